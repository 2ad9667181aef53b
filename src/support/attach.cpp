// Per-instance records of the kits; see attach.hpp.
#include "support/attach.hpp"
#include "support/interp.hpp"
#include "support/support.hpp"

namespace kv::attach_detail {
namespace {

// The object: its head, the record's operations, whether the record is
// made, then the record at its alignment.
struct Box {
    PyObject_HEAD const Ops *ops;
    bool made;
};

std::size_t offset(const Ops &ops) { return (sizeof(Box) + ops.align - 1) / ops.align * ops.align; }

void *record(PyObject *o) {
    Box *b = reinterpret_cast<Box *>(o);
    return reinterpret_cast<char *>(o) + offset(*b->ops);
}

int box_traverse(PyObject *o, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(o));
    Box *b = reinterpret_cast<Box *>(o);
    if (!b->made) return 0;
    return b->ops->traverse(record(o), visit, arg);
}

int box_clear(PyObject *o) {
    Box *b = reinterpret_cast<Box *>(o);
    if (b->made) b->ops->clear(record(o));
    return 0;
}

void box_dealloc(PyObject *o) {
    PyTypeObject *tp = Py_TYPE(o);
    PyObject_GC_UnTrack(o);
    Box *b = reinterpret_cast<Box *>(o);
    if (b->made) b->ops->destroy(record(o));
    b->made = false;
    tp->tp_free(o);
    Py_DECREF(tp);
}

PyObject *make_type(const Ops &ops) {
    PyType_Slot slots[] = {
        {Py_tp_traverse, reinterpret_cast<void *>(box_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(box_clear)},
        {Py_tp_dealloc, reinterpret_cast<void *>(box_dealloc)},
        {0, nullptr},
    };
    PyType_Spec spec = {ops.name, int(offset(ops) + ops.size), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    PyObject *t = PyType_FromSpec(&spec);
    if (!t) throw_python();
    return t;
}

// A new record object of `type`.
nb::object make(const Ops &ops, PyObject *type) {
    PyObject *o = PyType_GenericAlloc(reinterpret_cast<PyTypeObject *>(type), 0);
    if (!o) throw_python();
    Box *b = reinterpret_cast<Box *>(o);
    b->ops = &ops;
    b->made = false;
    nb::object out = nb::steal(o);
    ops.construct(record(o));   // a failure frees the object unmade
    b->made = true;
    return out;
}

}  // namespace

void *of(const Ops &ops, PyObject *&type, PyObject *&registry, nb::handle owner) {
    if (!registry) {
        static PyObject *weak_dict = nullptr;
        kv::Owned made = call(imported(weak_dict, "weakref", "WeakKeyDictionary"), {});
        if (!registry) registry = made.release().ptr();   // kept for the process
    }
    if (!type) {
        PyObject *t = make_type(ops);
        if (!type)
            type = t;   // kept for the process
        else
            Py_DECREF(t);
    }
    nb::handle reg(registry);
    kv::Owned found = call_method(reg, "get", {owner});
    // Another thread may make one meanwhile: the first one stays.
    if (found.is_none()) found = call_method(reg, "setdefault", {owner, make(ops, type)});
    if (Py_TYPE(found.ptr()) != reinterpret_cast<PyTypeObject *>(type))
        raise(PyExc_TypeError, std::string("not a record of ") + ops.name);
    // The registry keeps the object as long as `owner` lives.
    return record(found.ptr());
}

}  // namespace kv::attach_detail
