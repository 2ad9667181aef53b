// Text forms made without the interpreter.
//
// A log line that shows a record or a bytes object in its text form need
// not be formatted while the caller holds the GIL: `RecordText` takes a
// snapshot of the record's field values (with the GIL held; only exact str,
// int, float and None qualify) or a copy of the bytes, and later, on any
// thread and without the GIL, writes the same text as repr() gives: the
// data class's "Name(field=value, ...)", each value as repr() writes it, or
// b'...'.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// repr(x) of a float: the shortest digits that read back as x, laid out as
// the interpreter lays them out ("1.0", "0.0001", "1e-05", "1e+16", "-0.0",
// "inf", "nan").
void append_float_repr(std::string &out, double x);

// repr(n) of an integer.
void append_int_repr(std::string &out, long long n);

// repr(s) of a text given by its code points (`width` bytes each, as the
// interpreter stores them, from any address): quoted with ' unless it holds
// ' and no ", backslash, quote and unprintable characters escaped.
void append_text_repr(std::string &out, const void *data, std::size_t length, int width);

// A report's fields as its log line shows them, in one pass over the
// decoded body `text` (UTF-8) whose fields 0x01 separates: "|" between
// fields; a backslash, a "|" and the control characters of a field escaped
// ("\\", "\|", "\xNN"), so that every field shows and the line stays one
// line.
void append_fields_text(std::string &out, std::string_view text);

// Header bytes (a function code) as text: printable ASCII as it is, any
// other byte (and the backslash) escaped.
void append_code_text(std::string &out, std::string_view code);

// str(b) of a bytes object: b'...' with the interpreter's quoting and
// escapes.
void append_bytes_repr(std::string &out, std::string_view bytes);

// The shown parts of a record class's text form, made once per class: its
// qualified name and its shown fields' names.  Shared by the snapshots
// taken of its records (they may outlive a change of the class).
struct RecordShape {
    std::string qualname;
    std::vector<std::string> names;
};

// A log line whose text is made later, on any thread and without the GIL:
// `head`, then a record's text form, a bytes object's or a list of texts',
// then `tail`.  What
// it needs is copied when it is taken (with the GIL held), so the line shows
// the values as they were then, whatever changes them afterwards.
class RecordText {
public:
    // The values of the fields `names` (interned, as many as the shape
    // names) of `obj`, read by the generic attribute protocol (the
    // instance's own values, its dictionary not made for it).  False when a
    // field is missing or a value is not an exact str, int (within 64 bits),
    // float or None: then the interpreter's own text form is the one to
    // use.  GIL held.
    bool take(std::shared_ptr<const RecordShape> shape, PyObject *obj, PyObject *const *names);

    // Instead of a record: `bytes`, shown as str() shows a bytes object.
    void take_bytes(std::string_view bytes);

    // Instead of a record: the list text.split("\x01") would give, shown as
    // str() shows it, for the exact str `text`.  GIL held.
    void take_fields(PyObject *text);

    // Text written before and after the record's text form.
    std::string head, tail;

    // Appends head, the text form and tail.  Needs no GIL.
    void append(std::string &out) const;

    // About how many bytes append() adds.
    std::size_t size_hint() const { return head.size() + tail.size() + 2 * data_.size() + 24 * fields_.size() + 8; }

private:
    enum class Kind : std::uint8_t { None, Int, Float, Text };
    enum class Mode : std::uint8_t { Record, Bytes, Fields };
    struct Field {
        Kind kind = Kind::None;
        std::uint8_t width = 1;   // bytes per code point of a text
        std::size_t length = 0;   // code points of a text
        std::size_t offset = 0;   // where they start in data_
        long long whole = 0;
        double real = 0;
    };
    Mode mode_ = Mode::Record;
    std::uint8_t width_ = 1;   // Fields: bytes per code point of the text
    std::shared_ptr<const RecordShape> shape_;
    std::vector<Field> fields_;
    std::string data_;  // the texts' code points as stored, one after another; or the bytes; or the text's code points
};

// The log's short road: a service hands a line to a `BackgroundLogger`
// without building a text object for it, or hands it a record snapshot
// whose text the log's writer thread makes.  The log module exports it as
// the capsule `_log_road` (name "korvane.core.logger._log_road").  The
// lines are stamped and queued exactly as `log()` queues them.
struct LogRoad {
    PyTypeObject *type;  // BackgroundLogger
    PyObject *log;  // its log method as made
    // Queues `line` (UTF-8, without the line end), taking its text.  GIL
    // held.  False (the line left as it was) when the logger was never
    // initialised: its log() says so.
    bool (*line)(PyObject *logger, std::string &line);
    // Queues the line `text` will make (stamped now, its text made by the
    // writer); takes it over (and drops it when returning false, as above).
    // GIL held.
    bool (*record)(PyObject *logger, RecordText *text);
};

// Whether `logger` is a BackgroundLogger whose `log` (looked up under the
// interned `log_name`) is the one the road stands for.
inline bool log_road_open(const LogRoad *road, PyObject *logger, PyObject *log_name) {
    return road && Py_TYPE(logger) == road->type && _PyType_Lookup(road->type, log_name) == road->log;
}

}  // namespace kv
