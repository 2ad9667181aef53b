// The library's interned names; see names.hpp.
#include "support/names.hpp"

namespace kv {
namespace {

NameTable g_names;
// Set only after the last name is made, so a throw midway leaves it false and the next call starts
// the table over.
bool g_made = false;

}  // namespace

PyObject *intern(const char *text) {
    PyObject *o = PyUnicode_InternFromString(text);
    if (!o) throw nanobind::python_error();
    return o;
}

const NameTable &names() {
    if (!g_made) {
#define KV_INTERN(n) g_names.n = intern(#n);
        KV_NAMES(KV_INTERN)
#undef KV_INTERN
        g_made = true;
    }
    return g_names;
}

}  // namespace kv
