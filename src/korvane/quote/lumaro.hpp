// What the parts of the domestic quote module share.
#pragma once

#include "support/support.hpp"

#include <string>

namespace lumaro {
namespace nb = nanobind;

// The module's namespace (set once at load; the module lives as long as the process).
extern PyObject *g_module_dict;

// A name of the module's namespace, as module-level code would see it now.
nb::object global(const char *name);

nb::object get(nb::handle obj, const char *name);
void set(nb::handle obj, const char *name, nb::handle value);
nb::object call(nb::handle fn, std::initializer_list<nb::handle> args);
nb::object call_method(nb::handle obj, const char *name, std::initializer_list<nb::handle> args);
bool truth(nb::handle v);
bool equals_false(nb::handle v);
nb::str text(nb::handle v);
nb::object concat(std::initializer_list<nb::handle> parts);

// self.logger.log(line) when the service has a logger; self.on_error(value) when set.
void log(nb::handle self, nb::handle line);
void report(nb::handle self, nb::handle value);

// An identifier of more than five characters whose fifth, upper-cased, is "X".
bool is_x_product(nb::handle id);

// Empties a queue.Queue without waiting.
void drain(nb::handle q);

// Holds a threading.Lock for a scope.
struct Held {
    nb::object lock;
    explicit Held(nb::handle l);
    ~Held();
};

// The message kinds, in the order the decoder tests them.
struct Kind {
    const char *codes[3];   // kind codes, the X code among them; null-padded
    const char *record;     // record class name in the module's namespace
    const char *slot;       // pending reply
    const char *queue;      // reply queue
    const char *callback;   // data callback attribute
};
inline constexpr int kKinds = 8;
extern const Kind kKindTable[kKinds];
// The kind whose codes hold `code`, or -1.
int kind_of(std::string_view code);

// Empties every pending reply and reply queue: what an earlier connection
// left there can answer no later query.
void forget_replies(nb::handle self);

// Reads the record classes and `Common` of the record module as loaded.
void bind_records(nb::module_ records);

// Method bodies (args[0] is the instance).
nb::object on_message(nb::handle, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
void define_operations(nb::module_ m, nb::handle cls);

}  // namespace lumaro
