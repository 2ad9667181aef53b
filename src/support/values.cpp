#include "support/values.hpp"
#include "support/args.hpp"

#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

namespace kv {

// ---------------------------------------------------------------- numbers

namespace {

// The white space that the interpreter's int() and float() strip from an
// ASCII text (Py_ISSPACE: blank, \t, \n, \v, \f, \r).
inline bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// [ws][+|-]digits[ws] with at most 18 digits: the value int(text) gives.
// False for any other text, which the caller hands to the interpreter.
bool short_int(const char *s, Py_ssize_t n, long long &out) {
    const char *p = s, *end = s + n;
    while (p < end && ascii_space(*p)) ++p;
    while (end > p && ascii_space(end[-1])) --end;
    bool neg = false;
    if (p < end && (*p == '+' || *p == '-')) neg = *p++ == '-';
    if (p == end || end - p > 18) return false;
    long long v = 0;
    for (; p < end; ++p) {
        const unsigned d = (unsigned char) *p - '0';
        if (d > 9) return false;
        v = v * 10 + d;
    }
    out = neg ? -v : v;
    return true;
}

// [ws][+|-]digits[.digits][ws] (digits on at least one side of the point)
// with at most 19 digits, whose digits read as one integer stay within 2^53
// and whose fraction has at most 22 digits.  Both the integer and the power
// of ten are then exact doubles, so their quotient is the correctly rounded
// value: exactly what float(text) gives.  False for any other text.
bool short_decimal(const char *s, Py_ssize_t n, double &out) {
    static const double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                    1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                    1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const char *p = s, *end = s + n;
    while (p < end && ascii_space(*p)) ++p;
    while (end > p && ascii_space(end[-1])) --end;
    bool neg = false;
    if (p < end && (*p == '+' || *p == '-')) neg = *p++ == '-';
    const char *const digits = p;
    unsigned long long w = 0;
    unsigned d;
    while (p < end && (d = (unsigned char) *p - '0') <= 9) {
        w = w * 10 + d;
        ++p;
    }
    Py_ssize_t count = p - digits, frac = 0;
    if (p < end && *p == '.') {
        const char *const fraction = ++p;
        while (p < end && (d = (unsigned char) *p - '0') <= 9) {
            w = w * 10 + d;
            ++p;
        }
        frac = p - fraction;
        count += frac;
    }
    // Anything left over ("1e5", "1_0", "nan"), no digit at all ("", "-",
    // "."), or too many digits: the interpreter's reader decides.
    if (p != end || count == 0 || count > 19 || frac > 22 || w > (1ULL << 53)) return false;
    const double v = frac ? double(w) / kPow10[frac] : double(w);
    out = neg ? -v : v;
    return true;
}

bool ascii_view(PyObject *s, const char *&p, Py_ssize_t &n) {
    if (!PyUnicode_IS_ASCII(s)) return false;
    p = static_cast<const char *>(PyUnicode_DATA(s));
    n = PyUnicode_GET_LENGTH(s);
    return true;
}

// True when the text is empty or holds only white space (the interpreter's
// own notion of white space, as str.isspace() has it).
bool is_blank(PyObject *s) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) return false;
    return true;
}

PyObject *type_error(const char *fn, PyObject *value) {
    PyErr_Format(PyExc_TypeError, "%s() argument must be str, int, float or None, not '%s'", fn,
                 Py_TYPE(value)->tp_name);
    return nullptr;
}

PyObject *not_whole(PyObject *value) {
    PyErr_Format(PyExc_ValueError, "parse_number(): not a whole number: %R", value);
    return nullptr;
}

// Text that int() refused: a plain decimal whose fraction is all zeros
// ("5.0000", "-3.", ".0") gives its whole part.  Returns 1 with `out` set,
// 0 when the text is no plain decimal at all, -1 with the error set (a
// decimal with a non-zero fraction).
int whole_decimal(PyObject *s, PyObject *&out) {
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    Py_ssize_t lo = 0, hi = PyUnicode_GET_LENGTH(s);
    while (lo < hi && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, lo))) ++lo;
    while (hi > lo && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, hi - 1))) --hi;

    Py_ssize_t i = lo;
    const Py_UCS4 first = i < hi ? PyUnicode_READ(kind, data, i) : 0;
    if (first == '+' || first == '-') ++i;
    const Py_ssize_t int_begin = i;
    for (; i < hi; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c < '0' || c > '9') break;
    }
    const Py_ssize_t int_end = i;
    if (i >= hi || PyUnicode_READ(kind, data, i) != '.') return 0;
    ++i;
    bool zero_fraction = true;
    const Py_ssize_t frac_begin = i;
    for (; i < hi; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c < '0' || c > '9') return 0;
        if (c != '0') zero_fraction = false;
    }
    if (int_end == int_begin && i == frac_begin) return 0;  // "." or "-."
    if (!zero_fraction) {
        not_whole(s);
        return -1;
    }
    if (int_end == int_begin) {
        out = PyLong_FromLong(0);
        return out ? 1 : -1;
    }
    PyObject *digits = PyUnicode_Substring(s, lo, int_end);
    if (!digits) return -1;
    out = PyLong_FromUnicodeObject(digits, 10);
    Py_DECREF(digits);
    return out ? 1 : -1;
}

}  // namespace

PyObject *parse_float(PyObject *v) {
    if (PyUnicode_Check(v)) {
        const char *p;
        Py_ssize_t n;
        double d;
        if (ascii_view(v, p, n) && short_decimal(p, n, d)) return PyFloat_FromDouble(d);
        if (is_blank(v)) return PyFloat_FromDouble(0.0);
        // The interpreter's own reader: strips white space (the frame's end
        // byte included) and rounds exactly as float() does.
        return PyFloat_FromString(v);
    }
    if (v == Py_None) return PyFloat_FromDouble(0.0);
    if (PyBool_Check(v)) return type_error("parse_float", v);
    if (PyFloat_Check(v) || PyLong_Check(v)) return PyNumber_Float(v);
    return type_error("parse_float", v);
}

PyObject *parse_number(PyObject *v) {
    if (PyUnicode_Check(v)) {
        const char *p;
        Py_ssize_t n;
        long long x;
        if (ascii_view(v, p, n) && short_int(p, n, x)) return PyLong_FromLongLong(x);
        if (is_blank(v)) return PyLong_FromLong(0);
        if (PyObject *r = PyLong_FromUnicodeObject(v, 10)) return r;
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) return nullptr;
        nb::object int_error = take_exception();
        PyObject *r = nullptr;
        const int got = whole_decimal(v, r);
        if (got != 0) return got > 0 ? r : nullptr;
        restore_exception(int_error);
        return nullptr;
    }
    if (v == Py_None) return PyLong_FromLong(0);
    if (PyBool_Check(v)) return type_error("parse_number", v);
    if (PyLong_CheckExact(v)) return Py_NewRef(v);
    if (PyLong_Check(v)) return PyNumber_Long(v);
    if (PyFloat_Check(v)) {
        const double d = PyFloat_AS_DOUBLE(v);
        if (!std::isfinite(d) || std::floor(d) != d) return not_whole(v);
        return PyLong_FromDouble(d);
    }
    return type_error("parse_number", v);
}

PyObject *int_of(PyObject *v) {
    if (PyLong_CheckExact(v)) return Py_NewRef(v);
    if (PyUnicode_CheckExact(v)) {
        const char *p;
        Py_ssize_t n;
        long long x;
        if (ascii_view(v, p, n) && short_int(p, n, x)) return PyLong_FromLongLong(x);
    }
    return PyNumber_Long(v);
}

PyObject *float_of(PyObject *v) {
    if (PyFloat_CheckExact(v)) return Py_NewRef(v);
    if (PyUnicode_CheckExact(v)) {
        const char *p;
        Py_ssize_t n;
        double d;
        if (ascii_view(v, p, n) && short_decimal(p, n, d)) return PyFloat_FromDouble(d);
    }
    return PyNumber_Float(v);
}

// ---------------------------------------------------------------- Common

namespace {

// True when `fn` is the reader that korvane.core.common defined under
// `qualname` (and not a replacement put there before this module loaded).
bool is_common_reader(PyObject *fn, const char *qualname) {
    bool ok = false;
    PyObject *mod = PyObject_GetAttrString(fn, "__module__");
    PyObject *qual = PyObject_GetAttrString(fn, "__qualname__");
    if (mod && qual && PyUnicode_Check(mod) && PyUnicode_Check(qual))
        ok = PyUnicode_CompareWithASCIIString(mod, "korvane.core.common") == 0 &&
             PyUnicode_CompareWithASCIIString(qual, qualname) == 0;
    Py_XDECREF(mod);
    Py_XDECREF(qual);
    PyErr_Clear();
    return ok;
}

}  // namespace

#if PY_VERSION_HEX >= 0x030C0000
namespace {

// The record modules whose namespace this library watches, and the watcher
// that tells them of a change.  A change of anything in the namespace makes
// the next conversion look `Common` up again.
CommonRef *watching[4];
int watcher_id = -1;

int namespace_changed(PyDict_WatchEvent, PyObject *dict, PyObject *, PyObject *) {
    for (CommonRef *c : watching)
        if (c) c->forget(dict);
    return 0;
}

bool watch(CommonRef *c, PyObject *dict) {
    CommonRef **slot = nullptr;
    for (CommonRef *&w : watching)
        if (!w) {
            slot = &w;
            break;
        }
    if (!slot) return false;
    if (watcher_id < 0) {
        watcher_id = PyDict_AddWatcher(&namespace_changed);
        if (watcher_id < 0) {
            PyErr_Clear();  // none left: look the name up at every call
            return false;
        }
    }
    if (PyDict_Watch(watcher_id, dict) < 0) {
        PyErr_Clear();
        return false;
    }
    *slot = c;
    return true;
}

}  // namespace
#endif

void CommonRef::bind(nb::module_ m) {
    globals_ = PyModule_GetDict(m.ptr());
    nb::object builtins = nb::module_::import_("builtins");
    builtins_ = Py_NewRef(PyModule_GetDict(builtins.ptr()));
    name_ = PyUnicode_InternFromString("Common");
    float_name_ = PyUnicode_InternFromString("parse_float");
    number_name_ = PyUnicode_InternFromString("parse_number");
    if (!name_ || !float_name_ || !number_name_) throw_python();
#if PY_VERSION_HEX >= 0x030C0000
    watched_ = watch(this, globals_);
#endif

    PyObject *common = PyDict_GetItemWithError(globals_, name_);
    if (!common) {
        if (PyErr_Occurred()) throw_python();
        return;  // no Common to remember: every call goes by name
    }
    original_ = Py_NewRef(common);
    if (!PyType_Check(common)) return;
    PyObject *f = PyObject_GetAttr(common, float_name_);
    PyObject *n = f ? PyObject_GetAttr(common, number_name_) : nullptr;
    if (f && n && is_common_reader(f, "Common.parse_float") && is_common_reader(n, "Common.parse_number")) {
        float_fn_ = f;
        number_fn_ = n;
        tag_ = reinterpret_cast<PyTypeObject *>(common)->tp_version_tag;
        return;
    }
    PyErr_Clear();
    Py_XDECREF(f);
    Py_XDECREF(n);
}

// `common` is the module's original Common and its two readers are the
// originals.  The type version of the class changes with every assignment to
// one of its attributes, so the common case costs one comparison; after a
// change the readers are looked at once more, and a class whose readers were
// put back is trusted again.
bool CommonRef::intact(PyObject *common) {
    if (common != original_ || !float_fn_) return false;
    auto *tp = reinterpret_cast<PyTypeObject *>(common);
    if (tp->tp_version_tag != 0 && tp->tp_version_tag == tag_) return true;
    PyObject *f = PyObject_GetAttr(common, float_name_);
    PyObject *n = f ? PyObject_GetAttr(common, number_name_) : nullptr;
    const bool same = f == float_fn_ && n == number_fn_;
    Py_XDECREF(f);
    Py_XDECREF(n);
    PyErr_Clear();
    if (same) tag_ = tp->tp_version_tag;
    return same;
}

// The name as module-level code resolves it: the module's namespace, then
// the builtins.  Borrowed, or null with the error set.
PyObject *CommonRef::lookup() {
    if (seen_) return seen_;
    PyObject *common = PyDict_GetItemWithError(globals_, name_);
    if (common) {
        if (watched_) seen_ = common;
        return common;
    }
    if (PyErr_Occurred()) return nullptr;
    common = PyDict_GetItemWithError(builtins_, name_);
    if (!common && !PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name_);
    return common;
}

PyObject *CommonRef::convert(PyObject *value, bool number) {
    PyObject *common = lookup();
    if (!common) return nullptr;
    if (intact(common)) return number ? kv::parse_number(value) : kv::parse_float(value);
    Py_INCREF(common);
    PyObject *fn = PyObject_GetAttr(common, number ? number_name_ : float_name_);
    Py_DECREF(common);
    if (!fn) return nullptr;
    PyObject *r = PyObject_CallOneArg(fn, value);
    Py_DECREF(fn);
    return r;
}

// ---------------------------------------------------------------- records

bool require_list(PyObject *value, const char *argname) {
    return check_exact_noted(value, &PyList_Type, argname);
}

namespace {

PyObject *convert(Conv conv, PyObject *v, CommonRef &common) {
    switch (conv) {
        case Conv::Keep: return Py_NewRef(v);
        case Conv::ParseFloat: return common.parse_float(v);
        case Conv::ParseNumber: return common.parse_number(v);
        case Conv::Int: return int_of(v);
        case Conv::Float: return float_of(v);
    }
    return nullptr;
}

}  // namespace

bool fill_record(WireRecord &r, const Sink &out, PyObject *contract, PyObject *data, CommonRef &common) {
    PyObject *const *names = r.names;
    const std::size_t n = r.slots.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Slot &s = r.slots[i];
        PyObject *raw;
        if (s.from == From::List) {
            // The length is read at every step: a replaced reader may have
            // changed the list meanwhile.
            if (s.index >= PyList_GET_SIZE(data)) {
                PyErr_SetString(PyExc_IndexError, "list index out of range");
                return false;
            }
            raw = Py_NewRef(PyList_GET_ITEM(data, s.index));
        } else if (s.from == From::Contract) {
            raw = PyObject_GetAttr(contract, names[i]);
            if (!raw) return false;
        } else {
            continue;
        }
        PyObject *v = convert(s.conv, raw, common);
        Py_DECREF(raw);
        if (!v) return false;
        const int rc = out.put(names[i], v);
        Py_DECREF(v);
        if (rc < 0) return false;
    }
    return r.own ? r.own(out, data, names, common) : true;
}

namespace {

// The class is still as it was made: same __new__, same __init__, the
// generic attribute store.  Checked again only after its type version
// changed.
bool class_intact(WireRecord &r) {
    auto *tp = reinterpret_cast<PyTypeObject *>(r.cls);
    if (tp->tp_version_tag != 0 && tp->tp_version_tag == r.tag) return true;
    if (tp->tp_new != r.tp_new || tp->tp_setattro != PyObject_GenericSetAttr) return false;
    PyObject *init = PyObject_GetAttrString(r.cls, "__init__");
    const bool same = init == r.init;
    Py_XDECREF(init);
    PyErr_Clear();
    if (same) r.tag = tp->tp_version_tag;
    return same;
}

// type.__call__(cls, *args, **kwargs) from vectorcall arguments.
PyObject *generic_call(PyObject *cls, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *tuple = PyTuple_New(nargs);
    if (!tuple) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple, i, Py_NewRef(args[i]));
    PyObject *kwargs = nullptr;
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
        kwargs = PyDict_New();
        if (!kwargs) {
            Py_DECREF(tuple);
            return nullptr;
        }
        for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(kwnames); ++j)
            if (PyDict_SetItem(kwargs, PyTuple_GET_ITEM(kwnames, j), args[nargs + j]) < 0) {
                Py_DECREF(tuple);
                Py_DECREF(kwargs);
                return nullptr;
            }
    }
    PyObject *res = PyType_Type.tp_call(cls, tuple, kwargs);
    Py_DECREF(tuple);
    Py_XDECREF(kwargs);
    return res;
}

PyObject *empty_tuple() {
    static PyObject *t = PyTuple_New(0);
    return t;
}

// Binds (data) or (contract, data); false with the error set.
bool bind(const Signature &sig, bool takes_contract, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
          std::size_t skip, PyObject *&contract, PyObject *&data) {
    nb::handle a[3];
    try {
        bind_fast(sig, args, nargs, kwnames, std::span<nb::handle>(a, sig.names.size()));
    } catch (nb::python_error &e) {
        e.restore();
        return false;
    }
    if (takes_contract) {
        contract = a[skip].ptr();
        data = a[skip + 1].ptr();
    } else {
        data = a[skip].ptr();
    }
    return true;
}

}  // namespace

PyObject *record_call(WireRecord &r, CommonRef &common, PyObject *cls, PyObject *const *args, size_t nargsf,
                      PyObject *kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (cls != r.cls || !class_intact(r)) return generic_call(cls, args, nargs, kwnames);
    PyObject *contract = nullptr, *data;
    const Py_ssize_t want = r.takes_contract ? 2 : 1;
    if (nargs == want && !kwnames) {
        data = args[want - 1];
        contract = r.takes_contract ? args[0] : nullptr;
    } else if (!bind(r.call_sig, r.takes_contract, args, nargs, kwnames, 0, contract, data)) {
        return nullptr;
    }
    if (!require_list(data, "data")) return nullptr;
    auto *tp = reinterpret_cast<PyTypeObject *>(cls);
    PyObject *self = r.tp_new(tp, empty_tuple(), nullptr);
    if (!self) return nullptr;
    if (!fill_record(r, Sink{self, true}, contract, data, common)) {
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

PyObject *record_init(WireRecord &r, CommonRef &common, PyObject *const *args, Py_ssize_t nargs,
                      PyObject *kwnames) {
    PyObject *contract = nullptr, *data;
    if (!bind(r.init_sig, r.takes_contract, args, nargs, kwnames, 1, contract, data)) return nullptr;
    if (!require_list(data, "data")) return nullptr;
    if (!fill_record(r, Sink{args[0], false}, contract, data, common)) return nullptr;
    Py_RETURN_NONE;
}

namespace {

// The type that an annotation text names: "int", "FContract", "List[BarData]".
nb::object named_type(nb::module_ m, std::string_view text) {
    if (const auto open = text.find('['); open != std::string_view::npos && text.back() == ']') {
        nb::object outer = named_type(m, text.substr(0, open));
        nb::object inner = named_type(m, text.substr(open + 1, text.size() - open - 2));
        PyObject *t = PyObject_GetItem(outer.ptr(), inner.ptr());
        if (!t) throw_python();
        return nb::steal(t);
    }
    nb::str name(text.data(), text.size());
    nb::dict ns = nb::borrow<nb::dict>(m.attr("__dict__"));
    if (ns.contains(name)) return ns[name];
    return nb::module_::import_("builtins").attr(name);
}

}  // namespace

nb::object make_dataclass_of(nb::module_ m, const char *qualname, std::span<const Field> fields, const char *doc,
                             nb::handle init, bool typed) {
    register_module(m);
    nb::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = nb::str(qualname);
    if (doc) ns["__doc__"] = nb::str(doc);
    nb::dict ann;
    for (const Field &f : fields) ann[f.name] = typed ? named_type(m, f.type) : nb::str(f.type);
    ns["__annotations__"] = ann;
    if (init.ptr()) ns["__init__"] = init;
    const char *dot = std::strrchr(qualname, '.');
    nb::object type = nb::borrow(reinterpret_cast<PyObject *>(&PyType_Type));
    nb::object cls = type(nb::str(dot ? dot + 1 : qualname), nb::make_tuple(), ns);
    nb::object dataclass = nb::module_::import_("dataclasses").attr("dataclass");
    return dataclass(cls);
}

nb::object make_wire_record(nb::module_ m, WireRecord &r,
                            PyObject *(*init)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *),
                            vectorcallfunc call) {
    std::vector<Field> fields;
    for (const Slot &s : r.slots) fields.push_back({s.name, s.type});

    r.init_name = std::string(r.qualname) + ".__init__";
    if (r.takes_contract) {
        r.call_sig = Signature{r.init_name.c_str(), {"contract", "data"}, 2, 1};
        r.init_sig = Signature{r.init_name.c_str(), {"self", "contract", "data"}, 3};
    } else {
        r.call_sig = Signature{r.init_name.c_str(), {"data"}, 1, 1};
        r.init_sig = Signature{r.init_name.c_str(), {"self", "data"}, 2};
    }
    // The declared parameter types: (contract: FContract, data: list), as
    // types or as their texts like the fields.
    nb::object list_type = r.typed ? named_type(m, "list") : nb::str("list");
    nb::object fn = r.takes_contract
                        ? init_method(m, r.qualname, init,
                                      {{"self", {}},
                                       {"contract", r.typed ? named_type(m, "FContract") : nb::str("FContract")},
                                       {"data", list_type}})
                        : init_method(m, r.qualname, init, {{"self", {}}, {"data", list_type}});

    nb::object cls = make_dataclass_of(m, r.qualname, fields, r.doc, fn, r.typed);
    r.cls = nb::object(cls).release().ptr();
    r.init = fn.release().ptr();
    r.names = new PyObject *[r.slots.size()];
    for (std::size_t i = 0; i < r.slots.size(); ++i) {
        r.names[i] = PyUnicode_InternFromString(r.slots[i].name);
        if (!r.names[i]) throw_python();
    }
    auto *tp = reinterpret_cast<PyTypeObject *>(r.cls);
    r.tp_new = tp->tp_new;
    // One look-up gives the class its type version; from then on the call
    // entry trusts the class as long as that version holds.
    nb::object seen = cls.attr("__init__");
    if (seen.ptr() != r.init || tp->tp_setattro != PyObject_GenericSetAttr)
        raise(PyExc_RuntimeError, std::string(r.qualname) + ": record class not as made");
    r.tag = tp->tp_version_tag;
    tp->tp_vectorcall = call;
    return cls;
}

nb::object make_reply_record(nb::module_ m, const char *qualname, const char *data_type, const char *doc,
                             bool typed) {
    const Field fields[] = {{"ok", "bool"}, {"error", "str"}, {"data", data_type}};
    return make_dataclass_of(m, qualname, fields, doc, nb::handle(), typed);
}

// ---------------------------------------------------------------- bar record

namespace {

const Field kBarFields[] = {
    {"productId", "str"}, {"productkind", "str"}, {"date", "str"}, {"time", "str"},  {"open", "float"},
    {"high", "float"},    {"low", "float"},       {"close", "float"}, {"volume", "int"},
};
constexpr std::size_t kBarCount = sizeof(kBarFields) / sizeof(kBarFields[0]);

// Field names and default values, made once when the first bar class is.
PyObject *bar_names[kBarCount];
PyObject *bar_values[kBarCount];

PyObject *bar_init(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const Signature sig{"BarData.__init__", {"self"}, 1};
    nb::handle a[1];
    try {
        bind_fast(sig, args, nargs, kwnames, a);
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
    for (std::size_t i = 0; i < kBarCount; ++i)
        if (PyObject_SetAttr(args[0], bar_names[i], bar_values[i]) < 0) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace

nb::object make_bar_record(nb::module_ m, const char *doc, bool typed) {
    if (!bar_names[kBarCount - 1]) {
        PyObject *text = PyUnicode_FromString(""), *price = PyFloat_FromDouble(0.0), *volume = PyLong_FromLong(0);
        if (!text || !price || !volume) throw_python();
        for (std::size_t i = 0; i < kBarCount; ++i) {
            bar_values[i] = i < 4 ? text : i < 8 ? price : volume;
            bar_names[i] = PyUnicode_InternFromString(kBarFields[i].name);
            if (!bar_names[i]) throw_python();
        }
    }
    return make_dataclass_of(m, "BarData", kBarFields, doc, init_method(m, "BarData", &bar_init, {{"self", {}}}),
                             typed);
}

void define_replies(nb::module_ m, std::span<const ReplySpec> replies, bool typed) {
    for (const ReplySpec &r : replies) m.attr(r.name) = make_reply_record(m, r.name, r.data_type, r.doc, typed);
}

}  // namespace kv
