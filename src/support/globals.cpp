#include "support/globals.hpp"
#include "support/owned.hpp"
#include "support/support.hpp"

namespace kv {

#if PY_VERSION_HEX >= 0x030C0000
namespace {

// What every extension module of the process shares: one dict watcher and
// the names it serves.  Kept in the interpreter's own state dictionary, so
// that each module (each with its own copy of this library) finds the one
// the first module made.  It lives as long as the process.
struct Hub {
    int layout;            // kHubLayout: the shape of Hub and Link
    int watcher_id;
    GlobalName::Link *head;
};

constexpr int kHubLayout = 1;
constexpr const char *kHubKey = "korvane.support.watched_globals";

int namespace_changed(PyDict_WatchEvent event, PyObject *dict, PyObject *, PyObject *);

// This module's pointer to the hub; null until the first bind().
Hub *hub_here = nullptr;

// The process's hub, made on first use; null with the error set.
Hub *hub() {
    if (hub_here) return hub_here;
    PyObject *state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!state) {
        PyErr_SetString(PyExc_RuntimeError, "no interpreter state dictionary");
        return nullptr;
    }
    PyObject *capsule = PyDict_GetItemString(state, kHubKey);
    if (capsule) {
        auto *h = static_cast<Hub *>(PyCapsule_GetPointer(capsule, kHubKey));
        if (!h) return nullptr;
        if (h->layout != kHubLayout) {
            PyErr_SetString(PyExc_RuntimeError, "korvane modules of different builds in one process");
            return nullptr;
        }
        return hub_here = h;
    }
    auto *h = new Hub{kHubLayout, -1, nullptr};
    PyObject *made = PyCapsule_New(h, kHubKey, nullptr);
    if (!made || PyDict_SetItemString(state, kHubKey, made) < 0) {
        Py_XDECREF(made);
        delete h;
        return nullptr;
    }
    Py_DECREF(made);
    hub_here = h;
    h->watcher_id = PyDict_AddWatcher(&namespace_changed);
    if (h->watcher_id < 0) PyErr_Clear();   // none left: every name is looked up at each call
    return h;
}

// Runs in the module that made the hub (so `hub_here` is set before any
// namespace is watched) and only reads the shared links.  A change of
// anything in a namespace makes each of its names be looked up again at its
// next use.
int namespace_changed(PyDict_WatchEvent, PyObject *dict, PyObject *, PyObject *) {
    for (GlobalName::Link *l = hub_here ? hub_here->head : nullptr; l; l = l->next)
        if (l->dict == dict) l->seen = nullptr;
    return 0;
}

}  // namespace
#endif

nb::object GlobalName::value() {
    PyObject *v = get();
    if (!v) throw_python();
    return nb::borrow(v);
}

void GlobalName::bind(nb::handle module, const char *name) {
    PyObject *dict = PyModule_GetDict(module.ptr());
    if (!dict) throw_python();
    nb::object builtins = nb::module_::import_("builtins");
    PyObject *interned = PyUnicode_InternFromString(name);
    if (!interned) throw_python();
    // A module whose initialisation failed may run it again: the link is
    // pointed at the new namespace and stays in the list once.
    [[maybe_unused]] const bool linked = link_.watched;
    Py_XSETREF(builtins_, Py_NewRef(PyModule_GetDict(builtins.ptr())));
    Py_XSETREF(link_.dict, Py_NewRef(dict));
    Py_XSETREF(link_.name, interned);
    link_.seen = nullptr;
    link_.watched = false;
#if PY_VERSION_HEX >= 0x030C0000
    Hub *h = hub();
    if (!h) throw_python();
    if (h->watcher_id >= 0) {
        if (PyDict_Watch(h->watcher_id, dict) < 0) {
            PyErr_Clear();   // looked up at every call
        } else {
            link_.watched = true;
            if (!linked) {
                link_.next = h->head;
                h->head = &link_;
            }
        }
    }
#endif
}

void ModuleGlobals::bind(nb::handle module, std::initializer_list<const char *> names) {
    module_ = module.ptr();
    for (const char *name : names) {
        auto [it, fresh] = names_.try_emplace(name);
        if (fresh) it->second.bind(module, name);
    }
}

nb::object ModuleGlobals::get(const char *name) {
    auto it = names_.find(std::string_view(name));
    if (it != names_.end()) return it->second.value();
    PyObject *v = PyDict_GetItemString(PyModule_GetDict(module_), name);
    if (!v) v = PyDict_GetItemString(PyEval_GetBuiltins(), name);
    if (!v) raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
    return nb::borrow(v);
}

nb::object ModuleGlobals::attr(const char *global, const char *name) {
    kv::Owned holder = get(global);
    PyObject *v = PyObject_GetAttrString(holder.ptr(), name);
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

// The name as module-level code resolves it: the module's namespace, then
// the builtins.  Only a value found in the namespace itself is remembered.
PyObject *GlobalName::lookup() {
    PyObject *v = PyDict_GetItemWithError(link_.dict, link_.name);
    if (v) {
        if (link_.watched) link_.seen = v;
        return v;
    }
    if (PyErr_Occurred()) return nullptr;
    v = PyDict_GetItemWithError(builtins_, link_.name);
    if (!v && !PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", link_.name);
    return v;
}

}  // namespace kv
