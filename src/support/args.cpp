/*
 * Turns a declared parameter list and a C++ body into a Python callable, and binds each vectorcall
 * to that list with the interpreter's own error texts. define() and init_method() build an Owned
 * record holding texts, parameters and body, and new_function() puts it in a Function object that
 * frees it on deallocation. A call enters through the stored vectorcall pointer; for a declared
 * function decl_call() fills a stack array through bind() or bind_rest() and passes it to the
 * body. Bound arguments are borrowed references, good for the duration of the call. The two
 * wordings have separate binders because they check errors in a different order as well as
 * phrasing them differently.
 */
#include "support/args.hpp"

#include <structmember.h>

#include <cstddef>
#include <string>
#include <vector>

namespace kv {

namespace {

// A key that is not a string counts as no match instead of an error, because the comparison needs
// a str object. The callers deal with such a key later.
bool same_name(PyObject *key, const char *name) {
    return PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0;
}

[[noreturn]] void type_error(const std::string &msg) { raise(PyExc_TypeError, msg); }

// ------------------------------------------------ the Python function wording

std::string quoted_list(const std::vector<const char *> &names) {
    // Follows the interpreter's punctuation: two names give "'a' and 'b'", three give "'a', 'b',
    // and 'c'", with the comma before "and" only from three names on.
    std::string s;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) s += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        s += "'";
        s += names[i];
        s += "'";
    }
    return s;
}

// Errors are tested in a fixed order: bad keywords, then too many positional arguments, then
// missing ones. A call with both an unknown keyword and a surplus argument therefore reports the
// keyword.
void bind_python(const Params &p, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **out) {
    const std::size_t nparams = p.names.size();
    const std::size_t npos = (std::size_t) nargs;
    // Every slot is written, so null reliably means "not given" below. Surplus positional
    // arguments are left out here and reported after the keywords.
    for (std::size_t i = 0; i < nparams; ++i) out[i] = i < npos ? args[i] : nullptr;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, j);
        std::size_t idx = nparams;
        for (std::size_t i = 0; i < nparams; ++i)
            if (same_name(key, p.names[i])) {
                idx = i;
                break;
            }
        // The key goes into the text as the interpreter formats it, so a
        // keyword without a UTF-8 form still gives the TypeError.
        if (idx == nparams) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", p.func, key);
            throw_python();
        }
        // A filled slot means the parameter was already given, by position or by an earlier
        // keyword.
        if (out[idx]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", p.func, key);
            throw_python();
        }
        // In vectorcall layout the keyword values follow the positional ones, in the order of
        // kwnames.
        out[idx] = args[nargs + j];
    }
    const std::string q = p.func;
    if (npos > nparams) {
        // self_count is added to all three numbers so that they agree. With two names, one
        // required, self_count 1 and three arguments passed, the text reads "takes from 2 to 3
        // positional arguments but 4 were given".
        const std::size_t given = npos + p.self_count;
        const std::size_t maxp = nparams + p.self_count, minp = p.required + p.self_count;
        std::string takes =
            minp == maxp ? std::to_string(maxp) + (maxp == 1 ? " positional argument" : " positional arguments")
                         : "from " + std::to_string(minp) + " to " + std::to_string(maxp) + " positional arguments";
        type_error(q + "() takes " + takes + " but " + std::to_string(given) +
                   (given == 1 ? " was given" : " were given"));
    }
    // Only required parameters are collected; an optional one stays null in `out` for the body to
    // test with Args::given().
    std::vector<const char *> missing;
    for (std::size_t i = 0; i < p.required; ++i)
        if (!out[i]) missing.push_back(p.names[i]);
    if (!missing.empty())
        type_error(q + "() missing " + std::to_string(missing.size()) + " required positional argument" +
                   (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
}

// ------------------------------------------- the compiled extension wording

[[noreturn]] void count_error(const char *func, bool exact, std::size_t min, std::size_t max, std::size_t found) {
    // Expects `found` to lie outside min..max. With min 1 and max 3, 0 found gives "at least 1
    // positional argument (0 given)" and 4 found gives "at most 3 positional arguments (4 given)".
    // When `exact` is set min equals max, so either branch yields the right number.
    std::size_t expected;
    const char *more_or_less;
    if (found < min) {
        expected = min;
        more_or_less = "at least";
    } else {
        expected = max;
        more_or_less = "at most";
    }
    if (exact) more_or_less = "exactly";
    type_error(std::string(func) + "() takes " + more_or_less + " " + std::to_string(expected) +
               " positional argument" + (expected == 1 ? "" : "s") + " (" + std::to_string(found) + " given)");
}

void bind_extension(const Params &p, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **out) {
    const std::size_t n = p.names.size();
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // Without parameters there is nothing to write, so `out` is left untouched. Keywords are
    // refused before positional arguments.
    if (n == 0) {
        if (nkw > 0) type_error(std::string(p.func) + "() takes no keyword arguments");
        if (nargs > 0) type_error(std::string(p.func) + "() takes no arguments (" + std::to_string(nargs) + " given)");
        return;
    }
    const bool exact = p.required == n;
    const std::size_t given = (std::size_t) nargs;
    // Must come before the slots are filled: past this point `given` is at most n.
    if (given > n) count_error(p.func, exact, p.required, n, given);
    for (std::size_t i = 0; i < n; ++i) out[i] = i < given ? args[i] : nullptr;
    if (nkw == 0) {
        if (given < p.required) count_error(p.func, exact, p.required, n, given);
        return;
    }
    // Marks the keywords that have found their parameter; whatever stays unmarked is an error,
    // sorted out after the loop.
    std::vector<bool> used((std::size_t) nkw, false);
    auto is_used = [&](Py_ssize_t j) { return (bool) used[(std::size_t) j]; };
    auto set_used = [&](Py_ssize_t j) { used[(std::size_t) j] = true; };
    // Starts after the positional arguments, so a keyword naming a parameter already filled by
    // position is never matched and stays unmarked. A missing parameter is reported first: with a
    // and b both required, f(1, a=2) gives "takes exactly 2 positional arguments (1 given)", not
    // the duplicate error.
    for (std::size_t i = given; i < n; ++i) {
        for (Py_ssize_t j = 0; j < nkw; ++j) {
            if (!is_used(j) && same_name(PyTuple_GET_ITEM(kwnames, j), p.names[i])) {
                out[i] = args[nargs + j];
                set_used(j);
                break;
            }
        }
        // The first required parameter still missing is reported with the
        // number of parameters bound before it.
        if (!out[i] && i < p.required) count_error(p.func, exact, p.required, n, i);
    }
    // The first unmarked keyword ends the call. It is not a string, repeats a parameter that
    // already has its value, or has an unknown name.
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        if (is_used(j)) continue;
        PyObject *key = PyTuple_GET_ITEM(kwnames, j);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", p.func);
            throw_python();
        }
        bool positional = false;
        for (std::size_t i = 0; i < given && i < n; ++i)
            if (same_name(key, p.names[i])) positional = true;
        // The name as given, whatever it holds (a lone surrogate has no UTF-8).
        PyErr_Format(PyExc_TypeError,
                     positional ? "%s() got multiple values for keyword argument '%U'"
                                : "%s() got an unexpected keyword argument '%U'",
                     p.func, key);
        throw_python();
    }
}

}  // namespace

void bind(const Params &p, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **out) {
    if (p.wording == Wording::Python)
        bind_python(p, args, nargs, kwnames, out);
    else
        bind_extension(p, args, nargs, kwnames, out);
}

Py_ssize_t bind_rest(const Params &p, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **out) {
    // `named` is the number of positional arguments that go to declared parameters. If that is all
    // of them there is no rest, and the call can be bound as it stands.
    const Py_ssize_t declared = Py_ssize_t(p.names.size());
    const Py_ssize_t named = nargs < declared ? nargs : declared;
    if (named == nargs) {
        bind(p, args, nargs, kwnames, out);
        return 0;
    }
    // The keyword values follow the positional ones in vectorcall layout.
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // Leaves out the surplus so that the keyword values again directly follow the positional ones,
    // as bind() expects. With two declared parameters, five positional arguments and one keyword,
    // `flat` holds args[0], args[1] and args[5], and the result is 3. `out` receives the object
    // pointers themselves, so it does not depend on `flat` afterwards.
    std::vector<PyObject *> flat(args, args + named);
    flat.insert(flat.end(), args + nargs, args + nargs + nkw);
    bind(p, flat.data(), named, kwnames, out);
    return nargs - named;
}

void bind(const Params &p, nb::handle args, nb::handle kwargs, PyObject **out) {
    // Lay the call out as a vectorcall and bind that.
    std::vector<PyObject *> flat;
    // A null handle stands for no positional arguments; anything else must be a tuple, since the
    // size macro does not check.
    const Py_ssize_t npos = args.ptr() ? PyTuple_GET_SIZE(args.ptr()) : 0;
    for (Py_ssize_t i = 0; i < npos; ++i) flat.push_back(PyTuple_GET_ITEM(args.ptr(), i));
    nb::object kwnames;
    if (kwargs.ptr() && !kwargs.is_none() && PyDict_GET_SIZE(kwargs.ptr()) > 0) {
        PyObject *names = PyTuple_New(PyDict_GET_SIZE(kwargs.ptr()));
        if (!names) throw_python();
        // Owned before it is filled, so an exception in the loop frees the partly filled tuple.
        kwnames = nb::steal(names);
        PyObject *key, *value;
        Py_ssize_t pos = 0, j = 0;
        while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", p.func);
                throw_python();
            }
            // The name and its value are added in the same step, which keeps name j paired with
            // flat[npos + j]. PyTuple_SET_ITEM takes over a reference, hence the new one for the
            // key; the value stays borrowed from the dict.
            PyTuple_SET_ITEM(names, j++, Py_NewRef(key));
            flat.push_back(value);
        }
    }
    bind(p, flat.data(), npos, kwnames.ptr(), out);
}

bool check_exact(PyObject *value, PyTypeObject *type, const char *argname, unsigned how) {
    // Compares the type itself, so True is refused where int is expected ("expected int, got
    // bool"). With kNoteSubclass that error also gets the note, because bool derives from int.
    if (Py_TYPE(value) == type) return true;
    if ((how & kOrNone) && value == Py_None) return true;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", argname,
                 type->tp_name, Py_TYPE(value)->tp_name);
    if ((how & kNoteSubclass) && PyObject_TypeCheck(value, type)) {
        // The pending error is taken out first, as add_note is a Python call and must not run with
        // an exception set. It is put back afterwards. If making or adding the note fails, that
        // newer error is the one left set, so false still comes with an error.
        nb::object exc = take_exception();
        PyObject *note = PyUnicode_FromFormat(kSubclassNote, type->tp_name);
        if (!note) return false;
        // The "N" format hands the reference to `note` over to the call, so it is not released
        // here.
        PyObject *r = PyObject_CallMethod(exc.ptr(), "add_note", "N", note);
        if (!r) return false;
        Py_DECREF(r);
        restore_exception(exc);
    }
    return false;
}

// ---------------------------------------------------------------- functions

namespace {

// A declaration's parameters with the text its messages name it by.
struct Owned {
    // params.func points into this string, so an Owned has to stay where it was allocated and must
    // not be copied or moved.
    std::string func;
    Params params;
    Body body;
    bool rest;
};

// The instance layout of every function made here. Which of `fn`, `body` and `params` is set goes
// with the vectorcall entry: entry_call uses `fn`, body_call uses `body`, decl_call uses `params`;
// the other two are null.
struct Function {
    PyObject_HEAD vectorcallfunc vectorcall;
    InitEntry fn;
    OpBody body;
    struct Owned *params;   // a declared function: its binding and body, freed with it
    bool binds;
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *annotations;
    PyObject *signature;
};

// The entry is called directly, without to_python, so it must report failure by returning null
// with the error set and let no C++ exception out. PyVectorcall_NARGS removes the flag bit that
// may be packed into the count.
PyObject *entry_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *f = reinterpret_cast<Function *>(self);
    return f->fn(nullptr, args, PyVectorcall_NARGS(nargsf), kwnames);
}

PyObject *body_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return to_python(
        [&] { return reinterpret_cast<Function *>(self)->body(args, PyVectorcall_NARGS(nargsf), kwnames); });
}

PyObject *decl_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *f = reinterpret_cast<Function *>(self);
    return to_python([&] {
        // Not initialized, because bind() writes one slot per declared parameter. The fixed size
        // relies on kMaxParams being enforced when the function is made.
        PyObject *bound[kMaxParams];
        const Owned &d = *f->params;
        const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        if (!d.rest) {
            bind(d.params, args, nargs, kwnames, bound);
            return d.body(Args(bound));
        }
        // The surplus arguments are the last `nrest` positional ones, so the body gets a pointer
        // into the caller's array, valid only during the call.
        const Py_ssize_t nrest = bind_rest(d.params, args, nargs, kwnames, bound);
        return d.body(Args(bound, args + (nargs - nrest), std::size_t(nrest)));
    });
}

PyObject *function_get(PyObject *self, PyObject *obj, PyObject *) {
    // `obj` is null when the function is read through the class, which gives the function itself.
    if (!reinterpret_cast<Function *>(self)->binds || !obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *function_repr(PyObject *self) {
    return PyUnicode_FromFormat("<function %U at %p>", reinterpret_cast<Function *>(self)->qualname, self);
}

// The collector sees every object a function holds: a function bound to an
// object that holds the function (a thread target, a callback) is a cycle
// like any other.
int function_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = reinterpret_cast<Function *>(self);
    // Instances of a heap type own a reference to their type, which the collector has to count.
    // function_dealloc gives it back.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->annotations);
    Py_VISIT(f->signature);
    return 0;
}

// Drops only the two members that are general containers. The names stay until deallocation, so
// function_repr, which needs `qualname`, still works on a function that has been cleared.
int function_clear(PyObject *self) {
    auto *f = reinterpret_cast<Function *>(self);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->signature);
    return 0;
}

void function_dealloc(PyObject *self) {
    auto *f = reinterpret_cast<Function *>(self);
    // The type is read before the memory is freed and released last, because tp_free is reached
    // through it. Untracking comes before any member is dropped, so that the collector never
    // visits a half-destroyed object.
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    function_clear(self);
    Py_XDECREF(f->name);
    Py_XDECREF(f->qualname);
    Py_XDECREF(f->module);
    Py_XDECREF(f->doc);
    delete f->params;
    tp->tp_free(self);
    Py_DECREF(tp);
}

// `__vectorcalloffset__` is the entry from which PyType_FromSpec learns where the call pointer
// lies. T_OBJECT_EX turns a null member into AttributeError, so a function made without a
// signature appears to have no `__signature__` at all.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Function, vectorcall), READONLY, nullptr},
    {"__name__", T_OBJECT_EX, offsetof(Function, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT_EX, offsetof(Function, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT_EX, offsetof(Function, module), READONLY, nullptr},
    {"__doc__", T_OBJECT_EX, offsetof(Function, doc), READONLY, nullptr},
    {"__annotations__", T_OBJECT_EX, offsetof(Function, annotations), READONLY, nullptr},
    {"__signature__", T_OBJECT_EX, offsetof(Function, signature), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// One type per extension module that links this file, kept for the life of
// the process, made twice from one description: a function that binds is a
// method descriptor (the interpreter may call it with the instance first
// without making a bound method), one that does not must never be.
PyTypeObject *make_function_type(bool binds) {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, (void *) function_dealloc}, {Py_tp_traverse, (void *) function_traverse},
        {Py_tp_clear, (void *) function_clear},     {Py_tp_call, (void *) PyVectorcall_Call},
        {Py_tp_repr, (void *) function_repr},       {Py_tp_descr_get, (void *) function_get},
        {Py_tp_members, function_members},          {0, nullptr},
    };
    // Instantiation from Python is disallowed because an object without its call pointer and names
    // set by new_function could not be called or printed.
    PyType_Spec spec = {
        "korvane.function",
        sizeof(Function),
        0,
        static_cast<unsigned int>(Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                                  Py_TPFLAGS_DISALLOW_INSTANTIATION | (binds ? Py_TPFLAGS_METHOD_DESCRIPTOR : 0)),
        slots,
    };
    PyObject *t = PyType_FromSpec(&spec);
    if (!t) throw_python();
    return reinterpret_cast<PyTypeObject *>(t);
}

PyTypeObject *function_type(bool binds) {
    // Both types are made on the first call, whichever is asked for. If making one throws, the
    // next call tries again.
    static PyTypeObject *binding = make_function_type(true);
    static PyTypeObject *plain = make_function_type(false);
    return binds ? binding : plain;
}

nb::object new_function(nb::module_ m, const FunctionSpec &spec, vectorcallfunc call, InitEntry fn, OpBody body,
                        Owned *params = nullptr, const char *doc = nullptr) {
    // PyObject_GC_New leaves the members beyond the object header uninitialized.
    auto *f = PyObject_GC_New(Function, function_type(spec.binds));
    if (!f) {
        delete params;
        throw_python();
    }
    // All pointers are nulled before `owned` takes the object: from then on an exception runs
    // function_dealloc, which releases whatever has been set so far, including `params`.
    f->name = f->qualname = f->module = f->doc = f->annotations = f->signature = nullptr;
    f->params = params;
    nb::object owned = nb::steal(reinterpret_cast<PyObject *>(f));
    // Tracking before the members are filled works because Py_VISIT skips null.
    PyObject_GC_Track(owned.ptr());
    f->vectorcall = call;
    f->fn = fn;
    f->body = body;
    f->binds = spec.binds;
    f->name = nb::str(spec.name).release().ptr();
    f->qualname = nb::str(spec.qualname.c_str()).release().ptr();
    f->module = nb::object(m.attr("__name__")).release().ptr();
    f->doc = doc ? PyUnicode_FromString(doc) : Py_NewRef(Py_None);
    if (!f->doc) throw_python();
    f->annotations = nb::object(spec.annotations).release().ptr();
    f->signature = spec.signature.ptr() ? nb::object(spec.signature).release().ptr() : nullptr;
    return owned;
}

}  // namespace

void Names::push(const char *name) {
    // Checked before the write, as the array has exactly kMaxParams places. The pointer is kept
    // and the text is not copied, so the name must outlive its use.
    if (count_ == kMaxParams) raise(PyExc_SystemError, std::string(name) + ": too many parameters for one declaration");
    names_[count_++] = name;
}

nb::object define(nb::module_ m, const char *owner, const Decl &d, Body body) {
    // bind_python indexes `names` up to `required`, so a larger count would read past the end.
    if (d.required > d.params.size())
        raise(PyExc_SystemError, std::string(d.name) + ": more required parameters than parameters");
    const std::string qualname = owner ? std::string(owner) + "." + d.name : std::string(d.name);
    // The messages of the Python wording name the function by its qualified
    // name, those of the extension wording by its name alone.
    auto *owned = new Owned{
        d.wording == Wording::Python ? qualname : std::string(d.name),
        Params{nullptr, std::vector<const char *>(d.params.begin(), d.params.end()), d.required, d.wording, 0}, body,
        d.rest};
    // Set only now that the string is at its final address; a pointer taken earlier could have
    // gone stale.
    owned->params.func = owned->func.c_str();
    FunctionSpec spec{d.name, qualname, d.kind == Kind::Method, nb::dict(), nb::object()};
    nb::object f = new_function(m, spec, decl_call, nullptr, nullptr, owned, d.doc);
    if (d.kind != Kind::Static) return f;
    // The staticmethod wrapper is what gets stored; reading it through the class or an instance
    // gives back the function.
    PyObject *sm = PyStaticMethod_New(f.ptr());
    if (!sm) throw_python();
    return nb::steal(sm);
}

void define_all(nb::module_ m, const char *owner, nb::handle target, std::initializer_list<Def> defs) {
    for (const Def &d : defs) {
        nb::object f = define(m, owner, d.decl, d.body);
        // A dict is written as a class body in the making; anything else is set by attribute,
        // since the `__dict__` of a finished class is read-only. A later entry replaces an earlier
        // one of the same name, and a failure leaves the entries already stored in place.
        const int rc = PyDict_Check(target.ptr()) ? PyDict_SetItemString(target.ptr(), d.decl.name, f.ptr())
                                                  : PyObject_SetAttrString(target.ptr(), d.decl.name, f.ptr());
        if (rc < 0) throw_python();
    }
}

nb::object make_function(nb::module_ m, const FunctionSpec &spec, InitEntry fn, const char *doc) {
    return new_function(m, spec, entry_call, fn, nullptr, nullptr, doc);
}

nb::object make_function(nb::module_ m, const FunctionSpec &spec, OpBody body) {
    return new_function(m, spec, body_call, nullptr, body);
}

namespace {

// The parameters of a record's __init__ as inspect shows them: their
// signature, and their annotations.
FunctionSpec init_spec(const char *owner, std::initializer_list<InitParam> params) {
    // Builds real inspect objects, so inspect reports the parameters although there is no Python
    // code behind the function.
    nb::object inspect = nb::module_::import_("inspect");
    nb::object parameter = inspect.attr("Parameter");
    nb::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
    nb::list declared;
    nb::dict annotations;
    // For (self, code: str), with self not annotated, the signature shows both parameters while
    // the annotations dict holds only "code".
    for (const InitParam &p : params) {
        if (p.annotation.ptr()) {
            declared.append(parameter(nb::str(p.name), kind, nb::arg("annotation") = p.annotation));
            annotations[p.name] = p.annotation;
        } else {
            declared.append(parameter(nb::str(p.name), kind));
        }
    }
    return FunctionSpec{"__init__", std::string(owner) + ".__init__", true, annotations,
                        inspect.attr("Signature")(declared)};
}

}  // namespace

nb::object init_method(nb::module_ m, const char *owner, InitEntry fn, std::initializer_list<InitParam> params) {
    return make_function(m, init_spec(owner, params), fn);
}

nb::object init_method(nb::module_ m, const char *owner, Body body, std::initializer_list<InitParam> params) {
    FunctionSpec spec = init_spec(owner, params);
    // The instance is among the names and `required` covers all of them, so self_count stays 0 and
    // the counts in the messages already include it.
    auto *owned = new Owned{spec.qualname, Params{nullptr, {}, params.size(), Wording::Python, 0}, body, false};
    for (const InitParam &p : params) owned->params.names.push_back(p.name);
    owned->params.func = owned->func.c_str();
    // This list does not pass through Names, so its length is checked here; a longer one would
    // overrun the array in decl_call. `owned` has no other owner yet and is deleted by hand.
    if (params.size() > kMaxParams) {
        delete owned;
        raise(PyExc_SystemError, spec.qualname + ": too many parameters");
    }
    return new_function(m, spec, decl_call, nullptr, nullptr, owned);
}

}  // namespace kv
