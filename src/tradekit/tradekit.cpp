// The trading core's glue: account lookup, the module's names, and the
// methods each service's class body gets from its desk.
#include "tradekit/tradekit.hpp"

#include "support/interp.hpp"
#include "tradekit/fast.hpp"

namespace kv::tradekit {

nb::object lookup(nb::handle mapping, nb::handle key) {
    PyObject *v = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (v) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) kv::throw_python();
    PyErr_Clear();
    return nb::none();
}

nb::object account_of(nb::handle settings, nb::handle actno) {
    nb::object accounts = kv::get(settings, names().accounts);
    nb::object found = lookup(accounts, actno);
    if (!found.is_none() || !PyUnicode_Check(actno.ptr())) return found;
    nb::object trimmed = call(get(actno, "strip"), {});
    if (compare(trimmed, actno, Py_EQ)) return found;
    return lookup(accounts, trimmed);
}

void bind(nb::module_ m, Desk &d) {
    // Lives as long as the process, as the class's methods do.
    d.globals = new kv::ModuleGlobals();
    d.globals->bind(m, {d.logic, "Common", d.response, "Error", "ServiceSpec", "Sign"});
    bind_fast(m, d);
}

namespace {

const char *const kQueryReplyDoc = "查詢委託回報";
const char *const kQueryMatchDoc = "查詢成交回報";

// The order logic's constants, from START to INFOR_SRC, in their order.
void copy_constants(nb::module_ m, nb::dict body, Desk &d) {
    nb::object cls = m.attr(d.logic);
    nb::object names = nb::steal(PySequence_List(get(cls, "__dict__").ptr()));
    if (!names.ptr()) kv::throw_python();
    bool inside = false;
    for (nb::handle name : nb::borrow<nb::list>(names)) {
        if (!inside && !compare(name, nb::str("START"), Py_EQ)) continue;
        inside = true;
        body[name] = get(cls, nb::borrow<nb::str>(name).c_str());
        if (compare(name, nb::str("INFOR_SRC"), Py_EQ)) break;
    }
}

}  // namespace

void define_methods(nb::module_ m, nb::dict body, Desk &d) {
    using kv::Kind;
    using kv::Wording;
    const Wording py = Wording::Python;
    if (d.carries_constants) copy_constants(m, body, d);
    kv::define_all(m, d.cls, body,
                   {
                       {{"_gavrel_on_message", {"self", d.message_param}, 2, py}, {d, &on_message}},
                       {{"order", {"self", "obj"}, 2, py, Kind::Method, d.order_doc}, {d, &order}},
                       {{"replace_order", {"self", "obj"}, 2, py, Kind::Method, d.replace_doc}, {d, &replace_order}},
                       {{"query_reply",
                         {"self", "actno", "num_of_query", "network_id_start", "network_id_end", "begin_order_time",
                          "end_order_time", "workingorder"},
                         7, py, Kind::Method, kQueryReplyDoc},
                        {d, &query_reply}},
                       {{"query_match",
                         {"self", "actno", "num_of_query", "network_id_start", "network_id_end", "begin_match_time",
                          "end_match_time"},
                         7, py, Kind::Method, kQueryMatchDoc},
                        {d, &query_match}},
                       {{"reload_working_orders", {"self"}, 1, py}, {d, &reload_working_orders}},
                       {{"_normalize_orderreply", {"self", "orderreply"}, 2, py}, {d, &normalize_orderreply}},
                   });
}

void reload_after_start(nb::handle self) {
    kv::call_method(self, "reload_working_orders", {});
}

}  // namespace kv::tradekit
