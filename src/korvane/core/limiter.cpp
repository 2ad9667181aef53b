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

nb::object get(nb::handle obj, PyObject *name) {
    PyObject *r = PyObject_GetAttr(obj.ptr(), name);
    if (!r) kv::throw_python();
    return nb::steal(r);
}

void set(nb::handle obj, PyObject *name, nb::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) kv::throw_python();
}

// `a <op> b` taken as a truth value, as an `if` statement would.
bool holds(nb::handle a, nb::handle b, int op) {
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) kv::throw_python();
    int t = PyObject_IsTrue(r);
    Py_DECREF(r);
    if (t < 0) kv::throw_python();
    return t != 0;
}

nb::object number(PyObject *r) {
    if (!r) kv::throw_python();
    return nb::steal(r);
}

// The wall clock in milliseconds since the epoch: time.time() * 1000.  The
// clock function is looked up on the time module at every call.
nb::object wall_clock_ms() {
    Names &n = names();
    nb::object clock = get(kv::imported(n.time_module, "time").ptr(), n.time);
    nb::object seconds = number(PyObject_CallNoArgs(clock.ptr()));
    return number(PyNumber_Multiply(seconds.ptr(), nb::int_(1000).ptr()));
}

void init(nb::handle self, nb::handle countm_max, nb::handle minute_max) {
    const Names &n = names();
    set(self, n.countm_max, countm_max);
    set(self, n.minute_max, minute_max);
    set(self, n.countm, nb::int_(0));
    set(self, n.start_time, nb::none());
}

bool check_count_by_minute(nb::handle self) {
    const Names &n = names();
    const nb::int_ zero(0), one(1);

    // No limit: nothing is counted, timed or printed.
    nb::object limit = get(self, n.countm_max);
    if (holds(limit, zero, Py_EQ)) return true;

    nb::object now = wall_clock_ms();
    if (get(self, n.start_time).is_none()) set(self, n.start_time, now);
    nb::object elapsed = number(PyNumber_Subtract(now.ptr(), get(self, n.start_time).ptr()));
    nb::object last = number(PyNumber_Subtract(get(self, n.minute_max).ptr(), one.ptr()));

    // The window has run out.
    if (holds(elapsed, last, Py_GT)) {
        set(self, n.countm, zero);
        set(self, n.start_time, now);
        elapsed = zero;
    }
    // A window opens with this call.
    if (holds(get(self, n.countm), zero, Py_EQ)) {
        set(self, n.start_time, now);
        elapsed = zero;
    }

    bool admitted;
    if (holds(get(self, n.countm), limit, Py_LT)) {
        if (holds(elapsed, last, Py_GT)) {
            set(self, n.countm, zero);
            set(self, n.start_time, now);
            admitted = false;
        } else {
            set(self, n.countm, number(PyNumber_Add(get(self, n.countm).ptr(), one.ptr())));
            admitted = true;
        }
    } else if (holds(elapsed, last, Py_LE)) {
        admitted = false;   // limit reached: count and window start stay
    } else {
        set(self, n.countm, zero);
        set(self, n.start_time, now);
        admitted = true;
    }

    nb::object count = get(self, n.countm);
    nb::object line = nb::steal(PyUnicode_FromFormat("ms : %S count = %S", elapsed.ptr(), count.ptr()));
    if (!line.ptr()) kv::throw_python();
    number(PyObject_CallMethodOneArg(self.ptr(), n.on_tracem, line.ptr()));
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
