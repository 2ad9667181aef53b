/*
 * Joins C++ code to the interpreter: errors, texts, packed bytes, module set-up and class
 * creation. A failed interpreter call leaves an error pending; throw_python turns it into a C++
 * exception, which to_python puts back at the outermost frame. For packing, parse_layout turns a
 * format into items and pack walks them beside the values. Classes grow in steps: annotations
 * enter a namespace, make_class calls type on it, and as_dataclass registers the module before
 * decorating.
 */
#include "support/support.hpp"
#include "support/interp.hpp"

#include <cstring>
#include <string>
#include <system_error>
#include <ctime>
#include <sys/time.h>

namespace kv {

// ---------------------------------------------------------------- errors

void throw_python() { throw nb::python_error(); }

// nb::python_error takes over the pending error as it is constructed, so the indicator has to be
// set before the throw. throw_python leaves that step to its caller.
void raise(PyObject *type, const std::string &msg) {
    PyErr_SetString(type, msg.c_str());
    throw nb::python_error();
}

nb::handle imported(PyObject *&slot, const char *module, const char *attr) {
    // The slot owns the reference and callers get a borrowed handle, which they must not release.
    if (slot) return slot;
    nb::object value = nb::module_::import_(module);
    if (attr) value = value.attr(attr);
    // Two threads may both have imported; the first to get here keeps its
    // object, and nothing is released after the interpreter has gone.
    if (!slot) slot = value.release().ptr();
    return slot;
}

nb::handle struct_error() {
    static PyObject *err = nullptr;
    return imported(err, "struct", "error");
}

nb::object take_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return nb::steal(PyErr_GetRaisedException());
#else
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    // The fetched value may still be a bare argument or null rather than an exception instance.
    // Normalising makes it an instance, and the traceback, fetched separately, is then attached so
    // that it survives in the one object returned.
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return nb::steal(value);
#endif
}

void restore_exception(nb::handle exc) {
#if PY_VERSION_HEX >= 0x030C0000
    // The call steals a reference, so a new one is made and released into it; the caller's handle
    // stays valid.
    PyErr_SetRaisedException(nb::object(nb::borrow(exc)).release().ptr());
#else
    PyObject *value = nb::object(nb::borrow(exc)).release().ptr();
    PyObject *type = (PyObject *) Py_TYPE(value);
    Py_INCREF(type);
    // PyErr_Restore steals all three references. value and type were counted above, and
    // PyException_GetTraceback returns a new reference or null, which is accepted as no traceback.
    PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

void raise_object(nb::handle exc) {
    restore_exception(exc);
    throw nb::python_error();
}

nb::object os_error(int err, nb::handle filename) {
    const std::string why = std::generic_category().message(err);
    return call(PyExc_OSError, {nb::int_(err), nb::str(why.c_str()), filename});
}

// ---------------------------------------------------------------- calls

void py_print(nb::handle text) {
    static PyObject *print = nullptr;
    nb::handle fn = imported(print, "builtins", "print");
    PyObject *res = parked_on_exit([&] { return PyObject_CallOneArg(fn.ptr(), text.ptr()); });
    if (!res) throw_python();
    Py_DECREF(res);
}

// ---------------------------------------------------------------- texts

nb::str repr_of(nb::handle obj) {
    PyObject *s = parked_on_exit([&] { return PyObject_Repr(obj.ptr()); });
    if (!s) throw_python();
    return nb::steal<nb::str>(s);
}

void append_utf8(std::string &out, nb::handle text) {
    Py_ssize_t n = 0;
    // The UTF-8 buffer belongs to the text object, so the bytes are copied out at once and nothing
    // is freed here.
    if (const char *p = PyUnicode_AsUTF8AndSize(text.ptr(), &n)) {
        out.append(p, (std::size_t) n);
        return;
    }
    // Lone surrogates cannot be encoded strictly.
    PyErr_Clear();
    PyObject *b = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace");
    if (!b) throw_python();
    out.append(PyBytes_AS_STRING(b), (std::size_t) PyBytes_GET_SIZE(b));
    Py_DECREF(b);
}

// Writes exactly nine digits and no terminating zero, so the result must not be used as a C
// string. At 09:05:07 and 42999 microseconds, ms is 42 and the stamp is 090507042.
void stamp9(char out[9]) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    std::tm tm;
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &tm);
    unsigned ms = (unsigned) (tv.tv_usec / 1000);  // cut, never rounded up
    const unsigned v[3] = {(unsigned) tm.tm_hour, (unsigned) tm.tm_min, (unsigned) tm.tm_sec};
    for (int i = 0; i < 3; ++i) {
        out[2 * i] = char('0' + v[i] / 10);
        out[2 * i + 1] = char('0' + v[i] % 10);
    }
    out[6] = char('0' + ms / 100);
    out[7] = char('0' + ms / 10 % 10);
    out[8] = char('0' + ms % 10);
}

std::string type_name_of(nb::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

// ---------------------------------------------------------------- packing

static bool host_little() {
    const uint16_t one = 1;
    unsigned char b;
    std::memcpy(&b, &one, 1);
    return b == 1;
}

// Turns a format into one item per value that pack expects, plus the total byte count. ">2sH"
// gives order '>', the items {'s', 2} and {'H', 2}, and size 4. An empty format gives no items and
// native order.
Layout parse_layout(std::string_view fmt) {
    Layout l;
    std::size_t i = 0;
    if (!fmt.empty() && std::strchr("<>!=@", fmt[0])) l.order = fmt[i++];
    while (i < fmt.size()) {
        std::size_t count = 1;
        bool has_count = false;
        if (fmt[i] >= '0' && fmt[i] <= '9') {
            count = 0;
            has_count = true;
            while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') count = count * 10 + std::size_t(fmt[i++] - '0');
            if (i == fmt.size()) raise(struct_error().ptr(), "repeat count given without format specifier");
        }
        char c = fmt[i++];
        switch (c) {
            case 's':
                // For 's' the count is the width of a single item, whereas for the other codes it
                // repeats the item: "4s" takes one value and "4H" takes four. Hence "0s" still
                // takes a value, of width zero, while "0H" takes none.
                l.items.push_back({'s', has_count ? count : 1});
                l.size += has_count ? count : 1;
                break;
            case 'c':
            case 'h':
            case 'H':
                for (std::size_t k = 0; k < count; ++k) {
                    std::size_t w = c == 'c' ? 1 : 2;
                    l.items.push_back({c, w});
                    l.size += w;
                }
                break;
            default: raise(struct_error().ptr(), "bad char in struct format");
        }
    }
    return l;
}

// Tells whether a 16-bit number in host order must have its bytes exchanged to reach the requested
// order. '=' and '@' both mean the host's own order and fall to the default.
static bool swap_for(char order) {
    bool little = host_little();
    switch (order) {
        case '<': return !little;
        case '>':
        case '!': return little;
        default: return false;  // native
    }
}

static void put16(std::string &out, uint16_t x, bool swap) {
    if (swap) x = uint16_t((x >> 8) | (x << 8));
    char b[2];
    std::memcpy(b, &x, 2);
    out.append(b, 2);
}

void pack(const Layout &layout, std::initializer_list<PackArg> values, std::string &out) {
    if (values.size() != layout.items.size())
        raise(struct_error().ptr(), "pack expected " + std::to_string(layout.items.size()) +
                                        " items for packing (got " + std::to_string(values.size()) + ")");
    const bool swap = swap_for(layout.order);
    out.reserve(out.size() + layout.size);
    std::size_t k = 0;
    // Items are appended as they are checked, so if a later value raises, out already holds the
    // earlier ones. A caller that reuses the buffer after an error has to cut it back itself.
    for (const PackArg &v : values) {
        const auto &it = layout.items[k++];
        switch (it.code) {
            case 'c':
                if (v.numeric || v.bytes.size() != 1)
                    raise(struct_error().ptr(), "char format requires a bytes object of length 1");
                out.push_back(v.bytes[0]);
                break;
            case 's':
                if (v.numeric) raise(struct_error().ptr(), "argument for 's' must be a bytes object");
                append_fixed(out, v.bytes, it.width);
                break;
            case 'h':
                if (!v.numeric) raise(struct_error().ptr(), "required argument is not an integer");
                if (v.number < -32768 || v.number > 32767)
                    raise(struct_error().ptr(), "'h' format requires -32768 <= number <= 32767");
                // The range check above makes the narrowing exact; the second cast keeps the two's
                // complement bits. -2 becomes 0xFFFE, written as FF FE under '>'.
                put16(out, uint16_t(int16_t(v.number)), swap);
                break;
            case 'H':
                if (!v.numeric) raise(struct_error().ptr(), "required argument is not an integer");
                if (v.number < 0 || v.number > 65535)
                    raise(struct_error().ptr(), "'H' format requires 0 <= number <= 65535");
                put16(out, uint16_t(v.number), swap);
                break;
        }
    }
}

void append_length(std::string &out, std::size_t n) {
    if (n > 65535) raise(struct_error().ptr(), "'H' format requires 0 <= number <= 65535");
    // Opposite to the host's order: big-endian on little-endian hosts.
    put16(out, uint16_t(n), host_little());
}

// Inverse of append_length; two must point to at least two readable bytes. On a little-endian host
// a length of 300 is stored as 01 2C and read back as 1 * 256 + 44.
std::size_t read_length(const unsigned char *two) {
    return host_little() ? std::size_t(two[0]) * 256 + two[1] : two[0] + std::size_t(two[1]) * 256;
}

std::string ljust_utf8(nb::handle value, std::size_t chars) {
    PyObject *v = value.ptr();
    if (!PyUnicode_Check(v)) {
        // The same errors as value.ljust(n).encode("utf-8").
        const char *attr = PyBytes_Check(v) || PyByteArray_Check(v) ? "encode" : "ljust";
        raise(PyExc_AttributeError, "'" + type_name_of(value) + "' object has no attribute '" + attr + "'");
    }
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(v, &n);
    if (!p) throw_python();
    std::string out(p, (std::size_t) n);
    // Padding counts characters, not bytes: "é" padded to 3 gets two blanks and takes four bytes.
    // Longer text is left uncut, so the byte length may exceed chars and a fixed-width field still
    // needs append_fixed.
    std::size_t len = (std::size_t) PyUnicode_GET_LENGTH(v);
    if (len < chars) out.append(chars - len, ' ');
    return out;
}

// With width 4, "ab" gains two zero bytes and "abcde" loses its last byte. The cut is by bytes and
// can split a multi-byte UTF-8 character.
void append_fixed(std::string &out, std::string_view raw, std::size_t width) {
    if (raw.size() >= width) {
        out.append(raw.data(), width);
    } else {
        out.append(raw.data(), raw.size());
        out.append(width - raw.size(), '\0');
    }
}

// ---------------------------------------------------------------- results

void set_error_from_current() noexcept {
    // The bare throw rethrows the exception being handled, so this may only be called from inside
    // a catch block, as to_python does; elsewhere it ends the process. bad_alloc comes first
    // because the std::exception handler would also match it.
    try {
        throw;
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
}

// ---------------------------------------------------------------- modules

void reexport(nb::module_ m, const char *module) {
    nb::object src = nb::module_::import_(module);
    nb::object all = nb::getattr(src, "__all__", nb::none());
    if (!all.is_none()) {
        // Names listed in __all__ are copied even when they start with an underscore, and a listed
        // name that the module lacks raises AttributeError.
        for (nb::handle name : all) m.attr(name) = src.attr(name);
        return;
    }
    nb::dict d = nb::borrow<nb::dict>(src.attr("__dict__"));
    for (auto [k, v] : d) {
        if (!PyUnicode_Check(k.ptr())) continue;
        if (PyUnicode_READ_CHAR(k.ptr(), 0) == '_') continue;
        m.attr(k) = v;
    }
}

void register_module(nb::module_ m) {
    nb::dict mods = nb::borrow<nb::dict>(nb::module_::import_("sys").attr("modules"));
    nb::object name = m.attr("__name__");
    // An entry already present under this name is kept, so repeated calls, one per data class
    // made, change nothing.
    if (!mods.contains(name)) mods[name] = m;
}

// ---------------------------------------------------------------- records

static nb::object class_namespace(nb::module_ m, const char *qualname, const char *doc) {
    nb::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = nb::str(qualname);
    if (doc) ns["__doc__"] = nb::str(doc);
    return ns;
}

static const char *last_component(const char *qualname) {
    const char *dot = std::strrchr(qualname, '.');
    return dot ? dot + 1 : qualname;
}

nb::object make_class(nb::module_ m, const char *qualname, nb::dict attrs, const char *doc) {
    nb::dict ns = nb::borrow<nb::dict>(class_namespace(m, qualname, doc));
    // Copied after the standard entries, so an attribute such as __doc__ in attrs replaces the one
    // from class_namespace.
    for (auto [k, v] : attrs) ns[k] = v;
    nb::object type = nb::borrow((PyObject *) &PyType_Type);
    // Calling type with a name, no bases and a namespace is what a class statement does. For
    // "Outer.Inner" the class name is "Inner", while __qualname__ keeps the dotted text.
    return type(nb::str(last_component(qualname)), nb::make_tuple(), ns);
}

nb::object named_type(nb::module_ m, std::string_view text) {
    // Splits at the first '[' and the final ']', so nesting resolves from the outside in. For
    // "List[BarData]" open is 4 and the inner length is 13 - 4 - 2 = 7, which leaves "BarData".
    if (const auto open = text.find('['); open != std::string_view::npos && text.back() == ']') {
        nb::object outer = named_type(m, text.substr(0, open));
        nb::object inner = named_type(m, text.substr(open + 1, text.size() - open - 2));
        PyObject *t = PyObject_GetItem(outer.ptr(), inner.ptr());
        if (!t) throw_python();
        return nb::steal(t);
    }
    nb::str name(text.data(), text.size());
    nb::dict ns = nb::borrow<nb::dict>(m.attr("__dict__"));
    // The module's own names come first and hide builtins of the same name. A name found in
    // neither raises AttributeError from the lookup below.
    if (ns.contains(name)) return ns[name];
    return nb::module_::import_("builtins").attr(name);
}

nb::object as_dataclass(nb::module_ m, nb::object cls) {
    register_module(m);   // the decorator looks the module up by name
    return nb::module_::import_("dataclasses").attr("dataclass")(cls);
}

nb::object make_dataclass(nb::module_ m, const char *qualname, std::span<const Column> fields, const char *doc,
                          nb::handle init, bool typed, bool decorate) {
    nb::dict attrs;
    nb::dict ann;
    // The insertion order of this dictionary becomes the data class's field order. With typed,
    // each name is looked up now, so a class used as a field type must already be set on m.
    for (const Column &f : fields) ann[f.name] = typed ? named_type(m, f.type) : nb::str(f.type);
    attrs["__annotations__"] = ann;
    if (init.ptr()) attrs["__init__"] = init;
    nb::object cls = make_class(m, qualname, attrs, doc);
    return decorate ? as_dataclass(m, cls) : cls;
}

nb::object make_reply_record(nb::module_ m, const char *qualname, const char *data_type, const char *doc, bool typed) {
    const Column fields[] = {{"ok", "bool"}, {"error", "str"}, {"data", data_type}};
    return make_dataclass(m, qualname, fields, doc, nb::handle(), typed);
}

void define_replies(nb::module_ m, std::span<const ReplySpec> replies, bool typed) {
    // Each class is set on m before the next is made, so with typed a later entry's data_type may
    // name an earlier reply.
    for (const ReplySpec &r : replies) m.attr(r.name) = make_reply_record(m, r.name, r.data_type, r.doc, typed);
}

}  // namespace kv
