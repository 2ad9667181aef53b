// The quote services' hooks on the shared life cycle; see service.hpp.
#include "quotekit/service.hpp"

#include "support/args.hpp"
#include "support/interp.hpp"
#include "support/names.hpp"
#include "support/outcome.hpp"
#include "support/wait.hpp"

#include <string>

namespace kv::quotekit {
namespace {

using kv::service::Profile;

const QuoteProfile &quote(const Profile &p) { return *static_cast<const QuoteProfile *>(p.own); }

void methods(const Profile &p, nb::module_ m, nb::dict body) {
    const QuoteProfile &q = quote(p);
    q.methods(m, body);
    add_method(m, body, p.cls, "_gavrel_on_message", {"message"}, {}, q.on_message);
}

// A login retried after a failure starts again: the bar-history client of
// an earlier start, which that start's close cancelled, goes; this start
// makes a new one, or, where it stops short of that, leaves none, as on a
// first start.
void restarting(const Profile &p, nb::handle self) {
    if (!quote(p).bar_path) return;
    if (PyObject_DelAttrString(self.ptr(), "technicalanalysisclient") < 0) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) kv::throw_python();
        PyErr_Clear();
    }
}

void connecting(const Profile &p, nb::handle self, nb::handle settings) {
    const QuoteProfile &q = quote(p);
    if (!q.bar_path) return;
    kv::set(
        self, "technicalanalysisclient",
        kv::call(q.module->globals.get("Hobrin"), {kv::get(settings, "technical_analysis_ip"), nb::str(q.bar_path)}));
}

void registering(const Profile &p, nb::handle self, nb::handle userid, nb::handle sock) {
    const QuoteProfile &q = quote(p);
    if (q.walk.spec) register_again(q.walk, self, userid, sock);
}

void connected(const Profile &p, nb::handle self) { quote(p).module->forget_replies(self); }

// Bar-history requests waiting answer now, as ones made after the close; the
// subscription lists are emptied.
void closing(const Profile &p, nb::handle self) {
    if (quote(p).bar_path) kv::cancel_requests(kv::get_or_none(self, "technicalanalysisclient"));
    std::vector<const char *> lists;
    for (const kv::service::Stream &k : p.streams)
        if (k.subscribes) lists.push_back(k.subscribes);
    if (p.subscribes) lists.push_back(p.subscribes);
    if (!lists.empty()) forget_subscriptions(self, lists);
}

void closed(const Profile &p, nb::handle self) { quote(p).module->forget_replies(self); }

}  // namespace

bool is_x_product(nb::handle id) {
    Py_ssize_t n = PyObject_Length(id.ptr());
    if (n < 0) kv::throw_python();
    if (n <= 5) return false;
    nb::object ch = kv::own(PySequence_GetItem(id.ptr(), 4));
    return kv::compare(kv::call(kv::get(ch, "upper"), {}), nb::str("X"), Py_EQ);
}

void Module::report_failure(nb::handle self, nb::python_error &e) const {
    kv::report_failure(self, nb::handle(failure_label), e);
}

void Module::forget_replies(nb::handle self) const {
    for (PyObject *s : slots)
        if (s) kv::set(self, s, nb::none());
    for (PyObject *q : queues)
        if (q) drain(kv::get(self, q));
}

void define_module(nb::module_ m, Module &out, const kv::service::Profile &p, QuoteProfile &q, const Loading &l) {
    kv::register_module(m);
    for (const char *mod : l.reexports) kv::reexport(m, mod);
    out.globals.bind(m, l.names);
    out.streams = q.streams;
    q.module = &out;
    q.walk.globals = &out.globals;
    // Both live as long as the process, as the class's methods do.
    auto *full = new kv::service::Profile(p);
    full->streams = service_streams(q.streams);
    define_format(m, q.streams, q.format_order);
    kv::service::define_service(m, *full);
    const std::span<const Kind> kinds = kinds_of(q.streams);
    out.decoder = new Decoder(kinds);
    out.decoder->bind(m, nb::module_::import_(l.records));
    for (const Kind &k : kinds) {
        out.slots.push_back(k.slot ? kv::intern(k.slot) : nullptr);
        out.queues.push_back(k.queue ? kv::intern(k.queue) : nullptr);
    }
    out.failure_label = kv::intern("gavrel_on_message -Exception ");
}

namespace {
// A text made at load and kept for the process, as the profile is.
const char *kept(std::string text) { return (new std::string(std::move(text)))->c_str(); }
}  // namespace

kv::service::Profile quote_profile(const char *name, QuoteProfile &q, kv::service::Profile p) {
    const std::string n = name;
    p.module = kept("korvane.quote." + n);
    p.log_file = kept(n + ".txt");
    p.auth = kept("auth_" + n);
    p.host_key = kept(n + "_default_serverip");
    p.port_key = kept(n + "_default_serverport");
    p.servers_key = kept(n + "_server_list");
    p.hooks = quote_hooks();
    p.own = &q;
    return p;
}

kv::service::Profile one_list(const char *doc, kv::service::Profile p) {
    p.subscribes = "subscribes";
    p.timeoutinterval = 30;
    p.error_label = "gavrel_on_message -Exception ";
    p.error_logs_first = true;
    p.getters_refuse_always = false;
    p.switch_ = {.checks_first = false, .pairs = false, .refusal = nullptr, .unknown = "查無主機"};
    p.getters = {{"get_subscribe", "subscribes", "get_subscribe begin", "get_subscribe", false, doc}};
    return p;
}

kv::service::Hooks quote_hooks() {
    return {.methods = methods,
            .restarting = restarting,
            .connecting = connecting,
            .connected = connected,
            .registering = registering,
            .closing = closing,
            .closed = closed};
}

}  // namespace kv::quotekit
