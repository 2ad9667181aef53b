/*
 * Cuts delimited text into fields and turns them into Python record objects. bind() prepares one
 * Entry per kind, with the record class, the callback name and the number of fields its columns
 * need, and has to run before build() or fast() use those entries. fast() fills a record directly
 * from the column table and returns an empty object when its conditions don't hold. build() then
 * makes a field list and calls the Python class instead.
 */
#include "quotekit/decoder.hpp"
#include "support/interp.hpp"
#include "support/names.hpp"

#include <stdexcept>

namespace kv::quotekit {

// Returns the number of pieces, or out.size() + 1 as soon as there are more than fit. "a,,b" gives
// three pieces with an empty one in the middle, and empty text gives one empty piece. The pieces
// are views into `text`, which must outlive them.
std::size_t cut(std::string_view text, char sep, std::span<std::string_view> out) {
    std::size_t n = 0, from = 0;
    for (;;) {
        if (n == out.size()) return n + 1;
        const std::size_t to = text.find(sep, from);
        if (to == std::string_view::npos) {
            out[n++] = text.substr(from);
            return n;
        }
        out[n++] = text.substr(from, to - from);
        from = to + 1;
    }
}

// The short road reads the bytes themselves; any other text goes to the
// reader of the text, which gives the same value or error as for the text of
// a list element.
nb::object float_from(std::string_view bytes) {
    double d;
    if (read_decimal(bytes, d)) return own(PyFloat_FromDouble(d));
    return own(parse_float(text_of(bytes).ptr()));
}

nb::object number_from(std::string_view bytes) {
    long long v;
    if (read_whole(bytes, v)) return own(PyLong_FromLongLong(v));
    return own(parse_number(text_of(bytes).ptr()));
}

namespace {

// int(text) and float(text) of a field's bytes.
nb::object int_from(std::string_view bytes) {
    long long v;
    if (read_whole(bytes, v)) return own(PyLong_FromLongLong(v));
    return own(PyNumber_Long(text_of(bytes).ptr()));
}

nb::object real_from(std::string_view bytes) {
    double d;
    if (read_decimal(bytes, d)) return own(PyFloat_FromDouble(d));
    return own(PyNumber_Float(text_of(bytes).ptr()));
}

nb::object value_from(Conv conv, std::string_view bytes) {
    switch (conv) {
        case Conv::ParseFloat: return float_from(bytes);
        case Conv::ParseNumber: return number_from(bytes);
        case Conv::Int: return int_from(bytes);
        case Conv::Float: return real_from(bytes);
        case Conv::Keep: break;
    }
    return text_of(bytes);
}

// The most fields a record of the fast road has.
constexpr std::size_t kMaxFields = 64;

}  // namespace

// Null entries in a kind's codes are skipped. The stored number is the kind's position, the same
// index that kinds_ and entries_ use.
CodeTable::CodeTable(std::span<const Kind> kinds) {
    for (std::size_t k = 0; k < kinds.size(); ++k)
        for (const char *c : kinds[k].codes)
            if (c) entries_.push_back({code_key(c), int(k)});
}

Decoder::Decoder(std::span<const Kind> kinds) : kinds_(kinds), codes_(kinds), entries_(new Entry[kinds.size()]) {
    if (kinds.size() > FrameCallbacks::kMaxKinds) throw std::length_error("more kinds than a frame's callbacks hold");
}

void Decoder::bind(nb::module_ service, nb::module_ records) {
    empty_ = PyTuple_New(0);
    if (!empty_) throw_python();
    common_.bind(records);
    PyObject *dict = PyModule_GetDict(records.ptr());
    for (std::size_t k = 0; k < kinds_.size(); ++k) {
        const Kind &kind = kinds_[k];
        Entry &e = entries_[k];
        e.cls.bind(service, kind.record);
        e.callback = kv::intern(kind.callback);
        e.made.qualname = kind.record;
        e.made.columns = kind.fields;
        e.fast = true;
        for (const Column &s : kind.fields) {
            // An index needs one field more than its value: a highest index of 35 means 36 fields.
            // Contract columns are counted apart, since they read the key's fields, not the
            // record's text.
            if (s.from == From::Contract && std::size_t(s.index) + 1 > e.need_key)
                e.need_key = std::size_t(s.index) + 1;
            if (s.from == From::List && std::size_t(s.index) + 1 > e.need) e.need = std::size_t(s.index) + 1;
        }
        if (e.need > kMaxFields) e.fast = false;
        PyObject *cls = PyDict_GetItemWithError(dict, e.cls.name());
        if (!cls && PyErr_Occurred()) throw_python();
        // A class that is missing from the records module or can't be adopted is no error; the
        // kind just loses its fast road.
        if (!cls || !adopt_record(e.made, cls)) e.fast = false;
    }
}

nb::object Decoder::fast(Entry &e, std::size_t limit, PyObject *cls, std::string_view detail, char sep,
                         const ContractKey &key) {
    // Checked for every record, because the class or the module's names may have been replaced
    // since bind().
    if (!e.fast || cls != e.made.cls || key.fields.size() < e.need_key || !record_intact(e.made) || !common_.current())
        return {};
    // Room for the most fields, left unfilled until cut() writes them (a
    // record reads a few; zeroing all of them would cost more than reading).
    union Fields {
        Fields() {}
        std::string_view at[kMaxFields];
    } room;
    std::string_view *const fields = room.at;
    const std::size_t n = cut(detail, sep, std::span<std::string_view>(fields, kMaxFields));
    // cut() answers kMaxFields + 1 when the text has too many fields. A limit of 0 means no upper
    // bound of the kind's own.
    if (n > kMaxFields || n < e.need || (limit && n > limit)) return {};
    // Calling tp_new directly leaves __init__ out, so the loop below has to set each column
    // itself.
    nb::object rec = nb::steal(e.made.tp_new(reinterpret_cast<PyTypeObject *>(cls), empty_, nullptr));
    if (!rec.ptr()) throw_python();
    const std::span<const Column> slots = e.made.columns;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const Column &s = slots[i];
        nb::object v;
        if (s.from == From::Own) {
            // A new list for each record, so that no two records share one.
            v = own(PyList_New(0));
        } else if (s.from == From::Contract) {
            // Each key field's column converts it alike in every record.
            nb::object &made = key.values[s.index];
            // Converted at first use and kept in the key, so later records with the same key share
            // the object.
            if (!made.is_valid()) made = value_from(s.conv, key.fields[s.index]);
            v = made;
        } else {
            v = value_from(s.conv, fields[s.index]);
        }
        if (PyObject_GenericSetAttr(rec.ptr(), e.made.names[i], v.ptr()) < 0) throw_python();
    }
    return rec;
}

nb::object Decoder::build(std::size_t k, std::string_view detail, char sep) {
    Entry &e = entries_[k];
    PyObject *found = e.cls.get();
    if (!found) throw_python();
    nb::object cls = nb::borrow(found);
    // The key is empty here, so a kind with contract columns fails the need_key test and is built
    // by calling its class.
    nb::object rec = fast(e, kinds_[k].fast_limit, cls.ptr(), detail, sep, ContractKey{});
    if (rec.is_valid()) return rec;
    nb::object fields = field_list(detail, sep);
    return call(cls, {fields});
}

nb::object Decoder::call_class(nb::handle cls, nb::handle contract, std::string_view detail, char sep) {
    nb::object fields = field_list(detail, sep);
    PyObject *argv[] = {contract.ptr(), fields.ptr()};
    return call_array(cls, argv, 2);
}

}  // namespace kv::quotekit
