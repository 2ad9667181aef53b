// The six operations of the certificate toolkit, described once for both
// classes that offer them: the working core `Jelvast` and the facade
// `Quenlo`.  Each row gives the operation's name, its parameters with the
// rule by which each is taken (which is also its annotation), how many are
// required and the declared result.  From it come the classes themselves
// (static operations with their annotations) and the taking of arguments,
// with the argument errors of compiled extension functions.
#pragma once

#include "support/args.hpp"
#include "support/interp.hpp"
#include "support/support.hpp"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

namespace kv::quenlo {
namespace nb = nanobind;

// How a parameter is taken, in the order the rules are applied: truth values
// first, then the others in declared order.
enum class Rule {
    Str,        // exactly the text type
    OptStr,     // exactly the text type, or None (the default)
    Truth,      // any object, reduced to True or False (default False)
    KeyLength,  // None (the default), an int, or a number converted as int() does
    OptDict,    // exactly the dictionary type, or None (the default)
};

inline const char *annotation_of(Rule r) {
    switch (r) {
        case Rule::Str: return "str";
        case Rule::OptStr: return "Optional[str]";
        case Rule::Truth: return "bool";
        case Rule::KeyLength: return "Optional[int]";
        case Rule::OptDict: return "Optional[dict]";
    }
    return "";
}

struct Param {
    const char *name;
    Rule rule;
};

struct Operation {
    const char *name;
    std::vector<Param> params;
    std::size_t required;
    const char *result;           // the result's annotation
    PyTypeObject *result_type;    // the type the facade accepts back (or None)
    kv::Params binding;

    Operation(const char *name_, std::initializer_list<Param> params_, std::size_t required_, const char *result_,
              PyTypeObject *result_type_)
        : name(name_),
          params(params_),
          required(required_),
          result(result_),
          result_type(result_type_),
          binding{name_, {}, required_} {
        for (const Param &p : params) binding.names.push_back(p.name);
    }
};

enum Op { SIGN_PKCS1, SIGN_PKCS7, PARSE_CERT, GENERATE_KEY_PAIR, GENERATE_CSR, GET_TESMOR, OP_COUNT };

// The table, in the order the classes define the operations.
inline const std::array<Operation, OP_COUNT> kOperations = {{
    {"sign_pkcs1",
     {{"pfx_file", Rule::Str}, {"pfx_password", Rule::Str}, {"hash_algorithm", Rule::Str}, {"plaintext", Rule::Str}},
     4,
     "str",
     &PyUnicode_Type},
    {"sign_pkcs7",
     {{"pfx_file", Rule::Str},
      {"pfx_password", Rule::Str},
      {"hash_algorithm", Rule::Str},
      {"plaintext", Rule::Str},
      {"detached", Rule::Truth}},
     4,
     "str",
     &PyUnicode_Type},
    {"parse_cert",
     {{"pfx_file", Rule::OptStr}, {"pfx_password", Rule::OptStr}, {"base64_cert", Rule::OptStr}},
     0,
     "dict",
     &PyDict_Type},
    {"generate_key_pair", {{"key_length", Rule::KeyLength}}, 0, "str", &PyUnicode_Type},
    {"generate_csr",
     {{"key_length", Rule::KeyLength}, {"hash_algorithm", Rule::OptStr}, {"subject", Rule::OptDict}},
     0,
     "str",
     &PyUnicode_Type},
    {"get_tesmor", {}, 0, "int", &PyLong_Type},
}};

constexpr std::size_t kMaxParams = 5;

// An operation's arguments once taken: one borrowed or held reference per
// parameter, in declared order, defaults filled in.
struct Args {
    PyObject *v[kMaxParams] = {};
    nb::object held[kMaxParams];   // values made here (converted key lengths)
    std::size_t n = 0;
    PyObject *operator[](std::size_t i) const { return v[i]; }
};

// None and integers as they are; another number converted as int() does
// (its own error when it has no integer value); anything else refused with
// "Argument 'key_length' has incorrect type (expected int, got T)".
inline nb::object key_length(PyObject *v, const char *name) {
    if (v == Py_None || PyLong_CheckExact(v)) return nb::borrow(v);
    PyNumberMethods *nm = Py_TYPE(v)->tp_as_number;
    if (nm && (nm->nb_int || nm->nb_index)) {
        PyObject *r = PyNumber_Long(v);
        if (!r) kv::throw_python();
        return nb::steal(r);
    }
    kv::raise(PyExc_TypeError, std::string("Argument '") + name + "' has incorrect type (expected int, got " +
                                   kv::type_name_of(nb::handle(v)) + ")");
}

// Binds the call's arguments to `op` and applies each parameter's rule.
// A refused argument raises before the operation starts.
inline Args take(Op which, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    const Operation &op = kOperations[which];
    Args a;
    a.n = op.params.size();
    kv::bind(op.binding, args, nargs, kwnames, a.v);
    // A truth value is taken before anything else is examined.
    for (std::size_t i = 0; i < a.n; ++i)
        if (op.params[i].rule == Rule::Truth) a.v[i] = a.v[i] && kv::truth(a.v[i]) ? Py_True : Py_False;
    for (std::size_t i = 0; i < a.n; ++i) {
        const Param &p = op.params[i];
        if (!a.v[i]) a.v[i] = Py_None;
        switch (p.rule) {
            case Rule::Str: kv::require_exact(nb::handle(a.v[i]), &PyUnicode_Type, p.name); break;
            case Rule::OptStr: kv::require_exact(nb::handle(a.v[i]), &PyUnicode_Type, p.name, kv::kOrNone); break;
            case Rule::OptDict: kv::require_exact(nb::handle(a.v[i]), &PyDict_Type, p.name, kv::kOrNone); break;
            case Rule::KeyLength:
                a.held[i] = key_length(a.v[i], p.name);
                a.v[i] = a.held[i].ptr();
                break;
            case Rule::Truth: break;
        }
    }
    return a;
}

// An operation's body: the vectorcall arguments in, a new reference out.
using Body = kv::OpBody;

// The class `cls` of the module `m`, its attributes the six operations in
// table order, each a static method whose function carries __name__,
// __qualname__ ("<cls>.<name>"), __module__, the annotations of its row and
// no docstring.
inline nb::object toolkit_class(nb::module_ m, const char *cls, const std::array<Body, OP_COUNT> &bodies) {
    nb::dict attrs;
    for (std::size_t i = 0; i < OP_COUNT; ++i) {
        const Operation &op = kOperations[i];
        nb::dict ann;
        for (const Param &p : op.params) ann[p.name] = nb::str(annotation_of(p.rule));
        ann["return"] = nb::str(op.result);
        const std::string qualname = std::string(cls) + "." + op.name;
        nb::object f = kv::make_function(m, kv::FunctionSpec{op.name, qualname, false, ann, nb::object()}, bodies[i]);
        PyObject *sm = PyStaticMethod_New(f.ptr());
        if (!sm) kv::throw_python();
        attrs[op.name] = nb::steal(sm);
    }
    return kv::make_class(m, cls, attrs);
}

}  // namespace kv::quenlo
