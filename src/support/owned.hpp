// References to interpreter objects that C++ lets go of.
//
// Letting go of the last reference to an object may run Python code: a
// finaliser, a weak reference's callback (a threading.Thread's own
// bookkeeping is one), the locals of the frames an error's traceback holds.
// That code may give the GIL up and ask for it again, and at exit the
// interpreter ends the thread right there (wait.hpp).  nb::object lets go in
// its destructor and its assignments, which are noexcept: the thread ended
// inside them ends the process instead.  So whatever C++ keeps and may be
// the last to hold (a native object's members, an error held or caught, the
// object a replacement leaves behind) lets go through parked_on_exit:
//
//   struct Client {
//       kv::Owned thread, on_error;     // members of a native object
//   };
//   g.thread = start_thread(...);       // the previous thread let go, parked
//   kv::Owned previous = get(self, "_client");   // a local that may be the last
//   catch (nb::python_error &e) { ...; kv::let_go(e); }   // a caught error kept no longer
//
// An Owned is an nb::object everywhere one is read; only its release
// differs.  Assigned or moved into a plain nb::object it is released the
// plain way, so keep the type along the road.  Call with the GIL held.
#pragma once

#include <nanobind/nanobind.h>

#include "support/wait.hpp"

#include <utility>

namespace kv {
namespace nb = nanobind;

class Owned : public nb::object {
public:
    Owned() = default;
    Owned(nb::object o) noexcept : nb::object(std::move(o)) {}
    Owned(const Owned &o) = default;
    Owned(Owned &&o) noexcept = default;
    ~Owned() { reset(); }

    // The slot holds the new object before the old one is let go, so that
    // Python code run by the release sees the new one (as Py_SETREF does).
    Owned &operator=(nb::object o) noexcept {
        nb::handle old = m_ptr;
        m_ptr = o.release().ptr();
        let_go(old);
        return *this;
    }
    Owned &operator=(const Owned &o) noexcept { return *this = nb::object(o); }
    Owned &operator=(Owned &&o) noexcept { return *this = nb::object(std::move(o)); }

    // Empties the slot, then lets go of what it held.
    void reset() noexcept {
        nb::handle old = m_ptr;
        m_ptr = nullptr;
        let_go(old);
    }

private:
    // Py_DECREF, not nanobind's dec_ref: a call the compiler takes for one
    // that cannot unwind (noexcept) loses the park around it.
    static void let_go(nb::handle old) noexcept {
        if (PyObject *p = old.ptr()) parked_on_exit([&] { Py_DECREF(p); });
    }
};

// Lets go of the exception a caught error carries (see above); the error
// is empty afterwards and not raised again.  Call it last in a handler that
// ends the error's road, with no error indicator set.
inline void let_go(nb::python_error &e) noexcept {
    if (!e.value().ptr()) return;
    parked_on_exit([&] {
        e.restore();
        PyErr_Clear();
    });
}

}  // namespace kv
