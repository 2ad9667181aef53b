#include "tradekit/fast.hpp"

#include "support/interp.hpp"

#include <memory>

namespace kv::tradekit {
namespace {

using kv::intern;

// A request record class of the library: its text form is the data class's
// "Name(field=value, ...)" over `fields`, while the class keeps the text
// form and attribute protocol it was made with.
struct Known {
    PyTypeObject *type;
    PyObject *repr;          // __repr__ as made
    reprfunc repr_slot;
    std::vector<PyObject *> fields;
    std::shared_ptr<const kv::RecordShape> shape;   // the qualified name and field names as shown
    unsigned int tag = 0;    // the type version last checked
    bool ok = false;         // ... and what the check found
};

struct DeskState {
    Fast fast;
    std::vector<Known> known;
};

DeskState g_states[2];
const Desk *g_desks[2] = {nullptr, nullptr};

DeskState &state(const Desk &d) {
    for (int i = 0; i < 2; ++i)
        if (g_desks[i] == &d) return g_states[i];
    for (int i = 0; i < 2; ++i)
        if (!g_desks[i]) {
            g_desks[i] = &d;
            return g_states[i];
        }
    kv::raise(PyExc_RuntimeError, "trading core: too many desks");
}

// The capsule `attr` of the module named `module`, or null (no road).
const void *capsule(nb::handle module_name, const char *attr) {
    std::string name = std::string(nb::str(module_name).c_str()) + "." + attr;
    void *p = PyCapsule_Import(name.c_str(), 0);
    if (!p) PyErr_Clear();
    return p;
}

bool check_known(Known &k) {
    PyTypeObject *tp = k.type;
    bool ok = tp->tp_getattro == PyObject_GenericGetAttr && tp->tp_str == PyBaseObject_Type.tp_str &&
              tp->tp_repr == k.repr_slot && _PyType_Lookup(tp, names().__repr__) == k.repr;
    for (std::size_t i = 0; ok && i < k.fields.size(); ++i) {
        PyObject *attr = _PyType_Lookup(tp, k.fields[i]);
        if (attr && Py_TYPE(attr)->tp_descr_set) ok = false;
    }
    // The qualified name as the text form shows it now (a script may have
    // changed it, which changes the type's version).
    PyObject *qualname = reinterpret_cast<PyHeapTypeObject *>(tp)->ht_qualname;
    Py_ssize_t qlen = 0;
    const char *q = ok && PyUnicode_CheckExact(qualname) ? PyUnicode_AsUTF8AndSize(qualname, &qlen) : nullptr;
    if (!q) {
        PyErr_Clear();
        ok = false;
    } else if (!k.shape || k.shape->qualname != std::string_view(q, (std::size_t) qlen)) {
        auto shape = std::make_shared<kv::RecordShape>();
        shape->qualname.assign(q, (std::size_t) qlen);
        for (PyObject *f : k.fields) shape->names.emplace_back(PyUnicode_AsUTF8(f));
        k.shape = std::move(shape);
    }
    k.tag = tp->tp_version_tag;
    k.ok = ok;
    return ok;
}

Known *known_of(DeskState &s, PyTypeObject *tp) {
    for (Known &k : s.known)
        if (k.type == tp) {
            if (k.tag != 0 && k.tag == tp->tp_version_tag) return k.ok ? &k : nullptr;
            return check_known(k) ? &k : nullptr;
        }
    return nullptr;
}

// The request record classes of the records module `module`: its data
// classes, as they are while the service module loads.
void collect_known(DeskState &s, nb::handle module) {
    nb::object name = nb::getattr(module, "__name__");
    nb::object fields_of = nb::module_::import_("dataclasses").attr("fields");
    nb::dict ns = nb::borrow<nb::dict>(nb::getattr(module, "__dict__"));
    for (auto [key, value] : ns) {
        if (!PyType_Check(value.ptr()) || !nb::hasattr(value, "__dataclass_fields__")) continue;
        nb::object owner = nb::getattr(value, "__module__", nb::none());
        if (!owner.equal(name)) continue;
        auto *tp = reinterpret_cast<PyTypeObject *>(value.ptr());
        PyObject *repr = _PyType_Lookup(tp, names().__repr__);
        if (!repr || repr == _PyType_Lookup(&PyBaseObject_Type, names().__repr__)) continue;
        Known k{tp, Py_NewRef(repr), tp->tp_repr, {}};
        Py_INCREF(value.ptr());
        for (nb::handle f : fields_of(value)) {
            if (!nb::cast<bool>(nb::getattr(f, "repr"))) continue;
            PyObject *fname = nb::getattr(f, "name").ptr();
            Py_INCREF(fname);
            PyUnicode_InternInPlace(&fname);
            k.fields.push_back(fname);
        }
        if (check_known(k)) s.known.push_back(std::move(k));
    }
}

nb::object logger_of(nb::handle self) { return kv::get(self, names().logger); }

}  // namespace

Fast &fast(const Desk &d) { return state(d).fast; }

void bind_fast(nb::module_ m, const Desk &d) {
    DeskState &s = state(d);
    Fast &f = s.fast;
    for (const char *name : d.new_fields) f.new_fields.push_back(intern(name));
    f.packet = intern(d.packet);
    f.reply_report = intern(d.reply_report);
    f.match_report = intern(d.match_report);
    nb::object logic = nb::getattr(m, d.logic, nb::none());
    if (!logic.is_none())
        f.reports =
            static_cast<const kv::orderkit::ReportRoad *>(capsule(nb::getattr(logic, "__module__"), "_report_road"));
    f.log = static_cast<const kv::LogRoad *>(capsule(nb::str("korvane.core.logger"), "_log_road"));
    nb::object response = nb::getattr(m, d.response, nb::none());
    if (!response.is_none()) {
        nb::object records = nb::module_::import_(nb::str(nb::getattr(response, "__module__")).c_str());
        collect_known(s, records);
    }
}

namespace {

// logger.log(line), the line made here.
void log_made(nb::handle logger, const std::string &line) {
    nb::object text = kv::own(PyUnicode_DecodeUTF8(line.data(), (Py_ssize_t) line.size(), "strict"));
    kv::call_method(logger, names().log, {text});
}

// Hands the library's log writer a line to make from `head` and what
// `fill` puts in; false when the logger is another one (or never
// initialised), and the caller makes the line itself.
template <class Fill>
bool to_writer(const Desk &d, nb::handle logger, std::string_view head, Fill &&fill) {
    const Fast &f = fast(d);
    if (!kv::log_road_open(f.log, logger.ptr(), names().log)) return false;
    auto snap = std::make_unique<kv::RecordText>();
    snap->head.assign(head);
    fill(*snap);
    return f.log->record(logger.ptr(), snap.release());
}

}  // namespace

void log_text(const Desk &d, nb::handle self, std::string &&line) {
    nb::object logger = logger_of(self);
    if (logger.is_none()) return;
    const Fast &f = fast(d);
    if (kv::log_road_open(f.log, logger.ptr(), names().log) && f.log->line(logger.ptr(), line)) return;
    log_made(logger, line);
}

void log_record(const Desk &d, nb::handle self, const char *head, nb::handle obj, const char *tail) {
    DeskState &s = state(d);
    nb::object logger = logger_of(self);
    if (!logger.is_none() && kv::log_road_open(s.fast.log, logger.ptr(), names().log)) {
        if (Known *k = known_of(s, Py_TYPE(obj.ptr()))) {
            auto snap = std::make_unique<kv::RecordText>();
            if (snap->take(k->shape, obj.ptr(), k->fields.data())) {
                snap->head = head;
                snap->tail = tail;
                if (s.fast.log->record(logger.ptr(), snap.release())) return;
            }
        }
    }
    // The record's own text form, made before the logger is called, as
    // `logger.log(head + str(obj) + tail)` makes it.
    nb::object line = kv::concat({nb::str(head), kv::text(obj), nb::str(tail)});
    if (logger.is_none()) return;
    kv::call_method(logger, names().log, {line});
}

void log_bytes(const Desk &d, nb::handle self, std::string_view head, std::string_view bytes) {
    nb::object logger = logger_of(self);
    if (logger.is_none()) return;
    if (to_writer(d, logger, head, [&](kv::RecordText &t) { t.take_bytes(bytes); })) return;
    // Another logger, or one never initialised (its log() says so).
    std::string line(head);
    kv::append_bytes_repr(line, bytes);
    log_made(logger, line);
}

void log_fields(const Desk &d, nb::handle self, std::string_view head, PyObject *text, PyObject *fields) {
    nb::object logger = logger_of(self);
    if (logger.is_none()) return;
    if (to_writer(d, logger, head, [&](kv::RecordText &t) { t.take_fields(text); })) return;
    // The same text made here, straight from the fields' own storage.
    std::string line(head);
    line.reserve(line.size() + 4 + (std::size_t) PyUnicode_GET_LENGTH(text) +
                 4 * (std::size_t) PyList_GET_SIZE(fields));
    line += '[';
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(fields); ++i) {
        PyObject *field = PyList_GET_ITEM(fields, i);
        if (i) line += ", ";
        kv::append_text_repr(line, PyUnicode_DATA(field), (std::size_t) PyUnicode_GET_LENGTH(field),
                             PyUnicode_KIND(field));
    }
    line += ']';
    log_made(logger, line);
}

}  // namespace kv::tradekit
