// What a kit keeps per instance of an object beside its attributes, out of
// a script's reach: one typed native object per kit and instance, made at
// first use and gone with the instance, the way an extension module keeps
// its state in a typed record the collector traverses.
//
//     struct Replies {
//         static constexpr const char *kName = "korvane.quotekit.Replies";
//         std::vector<nb::object> locks;
//         int traverse(visitproc visit, void *arg) const;   // every object held
//         void clear();                                     // drops them
//     };
//     Replies &r = kv::Attached<Replies>::of(self);
//
// The record lives in an interpreter object of its own type (one type per
// record type and module), kept in a registry keyed weakly by the instance:
// the collector sees through it to every object it holds.  Call with the
// GIL held; the reference stays valid while the instance lives.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <new>

namespace kv {
namespace nb = nanobind;

namespace attach_detail {

struct Ops {
    const char *name;
    std::size_t size, align;
    void (*construct)(void *);                        // may throw nb::python_error
    void (*destroy)(void *) noexcept;
    int (*traverse)(const void *, visitproc, void *);
    void (*clear)(void *);
};

// The record of `ops` kept for `owner`, made at first use.  `type` and
// `registry` are the caller's slots, filled at the first call.
void *of(const Ops &ops, PyObject *&type, PyObject *&registry, nb::handle owner);

}  // namespace attach_detail

template <class T>
class Attached {
public:
    static T &of(nb::handle owner) {
        static PyObject *type = nullptr, *registry = nullptr;
        return *static_cast<T *>(attach_detail::of(ops, type, registry, owner));
    }

private:
    static constexpr attach_detail::Ops ops = {
        T::kName,
        sizeof(T),
        alignof(T),
        [](void *p) { new (p) T(); },
        [](void *p) noexcept { static_cast<T *>(p)->~T(); },
        [](const void *p, visitproc visit, void *arg) { return static_cast<const T *>(p)->traverse(visit, arg); },
        [](void *p) { static_cast<T *>(p)->clear(); },
    };
};

// Py_VISIT for an nb::object member.
inline int visit(const nb::object &o, visitproc visit, void *arg) { return o.ptr() ? visit(o.ptr(), arg) : 0; }

}  // namespace kv
