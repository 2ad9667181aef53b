/*
 * Builds the `BarData` class from one static field table, with a constructor that sets shared
 * default objects, kept for the process, on each new instance.
 */
#include "quotekit/records.hpp"

#include <cstring>
#include <string_view>
#include <vector>

namespace kv {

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
    static const Params sig{"BarData.__init__", {"self"}, 1, Wording::Python};
    PyObject *a[1];
    try {
        bind(sig, args, nargs, kwnames, a);
    } catch (nb::python_error &e) {
        // A C++ exception must not cross into the interpreter's C code, so it becomes the pending
        // Python error.
        e.restore();
        return nullptr;
    }
    for (std::size_t i = 0; i < kBarCount; ++i)
        if (PyObject_SetAttr(args[0], bar_names[i], bar_values[i]) < 0) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace

nb::object make_bar_record(nb::module_ m, const char *doc, bool typed) {
    // The last name is filled last, so a null there means that no earlier call finished, and both
    // arrays are filled from the start.
    if (!bar_names[kBarCount - 1]) {
        PyObject *text = PyUnicode_FromString(""), *price = PyFloat_FromDouble(0.0), *volume = PyLong_FromLong(0);
        if (!text || !price || !volume) throw_python();
        for (std::size_t i = 0; i < kBarCount; ++i) {
            // Defaults go by index: 0 to 3 the empty text, 4 to 7 0.0, 8 the integer 0, so
            // reordering kBarFields means changing these bounds.
            bar_values[i] = i < 4 ? text : i < 8 ? price : volume;
            bar_names[i] = PyUnicode_InternFromString(kBarFields[i].name);
            if (!bar_names[i]) throw_python();
        }
    }
    return make_dataclass(m, "BarData", kBarFields, doc, init_method(m, "BarData", &bar_init, {{"self", {}}}),
                             typed);
}

}  // namespace kv
