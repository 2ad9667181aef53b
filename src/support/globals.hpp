// A module global read at the moment of use.
//
// Code written at module level sees a global as it is when the line runs: a
// script may replace `Common`, a record class or a callback in the module's
// namespace at any time, and the next call must use the replacement.  A
// `GlobalName` reads one name the way module-level code does (the module's
// namespace, then the builtins) at every get().
//
// On 3.12 and later the namespace is watched, so the name is looked up again
// only after the namespace changed; any number of names in any number of
// modules share one dict watcher for the whole process, whichever extension
// module made it first.  On 3.11 the name is looked up at every call.
// Call everything with the GIL held.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <map>
#include <string>

namespace kv {
namespace nb = nanobind;

class GlobalName {
public:
    // `name` in the namespace of `module`; call once, while the module
    // initialises.  The namespace is kept alive from then on.
    void bind(nb::handle module, const char *name);

    // The name's current value, borrowed (valid until the namespace or the
    // builtins change, so take a reference before running any Python
    // code), or null with the interpreter's NameError set.
    PyObject *get() {
        if (link_.seen) return link_.seen;
        return lookup();
    }

    // get() as a new reference; raises the NameError as a C++ exception.
    nb::object value();

    // The value as last looked up while the namespace has not changed since
    // (borrowed), or null: then get() must look it up.
    PyObject *cached() const { return link_.seen; }

    // The interned name.
    PyObject *name() const { return link_.name; }

    // One entry of the process-wide list of watched names; its layout is
    // shared by every extension module that links this library.
    struct Link {
        Link *next;
        PyObject *dict;   // the namespace (strong reference)
        PyObject *name;   // interned
        PyObject *seen;   // the value as last looked up, or null
        bool watched;
    };

private:
    PyObject *lookup();

    Link link_{nullptr, nullptr, nullptr, nullptr, false};
    PyObject *builtins_ = nullptr;
};

// The globals one module's code reads, by name.  The names given to bind()
// are each a GlobalName; any other name is looked up in the namespace and
// then the builtins at each use, as module-level code would.  Bind while the
// module initialises, and keep the object for the life of the process (its
// names stay watched); afterwards only get() is called, with the GIL held.
class ModuleGlobals {
public:
    void bind(nb::handle module, std::initializer_list<const char *> names);
    // The name's current value; raises the interpreter's NameError.
    nb::object get(const char *name);
    // `<global>.<name>`, read as it is now.
    nb::object attr(const char *global, const char *name);
    // `Error.<name>`, the module's message of that name.
    nb::object error_text(const char *name) { return attr("Error", name); }

private:
    PyObject *module_ = nullptr;   // lives as long as the process
    std::map<std::string, GlobalName, std::less<>> names_;
};

}  // namespace kv
