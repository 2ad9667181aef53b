// Fixed-window request counter that a service asks before each request.
//
// The counter's state lives in four ordinary instance attributes, so a script
// sees it with vars() and the services may keep the object like any other.
// Every step is done with the interpreter's own operations on those objects
// (comparison, subtraction, str()), which keeps the numbers and the trace
// texts exactly what the interpreter itself would produce.  Nothing here
// releases the GIL before the trace line is handed on, so two threads asking
// one limiter never interleave their counting.
#include "support/args.hpp"
#include "support/interp.hpp"

namespace nb = nanobind;

namespace {

// The module's state: attribute names interned once and the time module,
// kept for the life of the process.
struct Names {
    PyObject *countm_max = PyUnicode_InternFromString("_Countm_MAX");
    PyObject *minute_max = PyUnicode_InternFromString("_minute_MAX");
    PyObject *countm = PyUnicode_InternFromString("_Countm");
    PyObject *start_time = PyUnicode_InternFromString("_start_time");
    PyObject *on_tracem = PyUnicode_InternFromString("onTracem");
    PyObject *time = PyUnicode_InternFromString("time");
    PyObject *time_module = nullptr;   // imported at the first clock reading
};

Names &names() {
    static Names n;
    return n;
}

// The wall clock in milliseconds since the epoch: time.time() * 1000.  The
// clock function is looked up on the time module at every call.
nb::object wall_clock_ms() {
    Names &n = names();
    kv::Owned clock = kv::get(kv::imported(n.time_module, "time").ptr(), n.time);
    kv::Owned seconds = kv::call(clock, {});
    return kv::multiply(seconds, nb::int_(1000));
}

void init(nb::handle self, nb::handle countm_max, nb::handle minute_max) {
    const Names &n = names();
    kv::set(self, n.countm_max, countm_max);
    kv::set(self, n.minute_max, minute_max);
    kv::set(self, n.countm, nb::int_(0));
    kv::set(self, n.start_time, nb::none());
}

bool check_count_by_minute(nb::handle self) {
    const Names &n = names();
    const nb::int_ zero(0), one(1);

    // No limit: nothing is counted, timed or printed.
    kv::Owned limit = kv::get(self, n.countm_max);
    if (kv::compare(limit, zero, Py_EQ)) return true;

    nb::object now = wall_clock_ms();
    if (kv::get(self, n.start_time).is_none()) kv::set(self, n.start_time, now);
    nb::object elapsed = kv::own(PyNumber_Subtract(now.ptr(), kv::get(self, n.start_time).ptr()));
    nb::object last = kv::own(PyNumber_Subtract(kv::get(self, n.minute_max).ptr(), one.ptr()));

    // The window has run out.
    if (kv::compare(elapsed, last, Py_GT)) {
        kv::set(self, n.countm, zero);
        kv::set(self, n.start_time, now);
        elapsed = zero;
    }
    // A window opens with this call.
    if (kv::compare(kv::get(self, n.countm), zero, Py_EQ)) {
        kv::set(self, n.start_time, now);
        elapsed = zero;
    }

    bool admitted;
    if (kv::compare(kv::get(self, n.countm), limit, Py_LT)) {
        if (kv::compare(elapsed, last, Py_GT)) {
            kv::set(self, n.countm, zero);
            kv::set(self, n.start_time, now);
            admitted = false;
        } else {
            kv::set(self, n.countm, kv::own(PyNumber_Add(kv::get(self, n.countm).ptr(), one.ptr())));
            admitted = true;
        }
    } else if (kv::compare(elapsed, last, Py_LE)) {
        admitted = false;   // limit reached: count and window start stay
    } else {
        kv::set(self, n.countm, zero);
        kv::set(self, n.start_time, now);
        admitted = true;
    }

    kv::Owned count = kv::get(self, n.countm);
    nb::object line = nb::steal(PyUnicode_FromFormat("ms : %S count = %S", elapsed.ptr(), count.ptr()));
    if (!line.ptr()) kv::throw_python();
    kv::call_method(self, n.on_tracem, {line});
    return admitted;
}

nb::object init_method(kv::Args a) {
    init(a[0], a[1], a[2]);
    return nb::none();
}

nb::object check_method(kv::Args a) { return nb::bool_(check_count_by_minute(a[0])); }

nb::object trace_method(kv::Args a) {
    kv::py_print(a[1]);
    return nb::none();
}

}  // namespace

NB_MODULE(limiter, m) {
    using kv::Wording;
    nb::dict attrs;
    kv::define_all(m, "Limiter", attrs,
                   {
                       {{"__init__", {"self", "countm_max", "minute_MAX"}, 3, Wording::Python}, init_method},
                       {{"check_count_by_minute", {"self"}, 1, Wording::Python}, check_method},
                       {{"onTracem", {"self", "message"}, 2, Wording::Python}, trace_method},
                   });
    m.attr("Limiter") = kv::make_class(m, "Limiter", attrs);
}
