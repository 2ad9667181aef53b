// The order kit: the order logic that the domestic and the foreign trading
// services share.
//
// One engine class per side (korvane.trade.brisen.Brisen and
// korvane.trade.ostrim.Ostrim): the order-state vocabulary as class
// constants, the order packet and the two report records as nested classes,
// sequence numbers, the tracking of every order from request to final
// status, and the application of order, match and error reports.
//
// The two sides share their shape: a packet is a table of fields, numbering
// and the requests on their way follow one skeleton, an order answer is read
// the same way.  What differs is data in a `Side` (sides.cpp); only the
// report-application rules differ in code (domestic.cpp, foreign.cpp).
//
// Everything a script may see stays an interpreter object: the tables are
// dictionaries in the engine's instance attributes and the tracked orders
// are the trade records of korvane.trade.ulvada / .yorvix, both read by
// attribute at every use, so a script (or the working-order reload) may
// replace a table and the kit uses the new one.  Each operation runs with
// the GIL held and each single table step or field write is one interpreter
// operation, whole for the other threads; the steps of one operation may
// interleave with another thread's between them, as the order logic allows.
// The one lock is the engine's own `_lock`, taken (as `with self._lock:`)
// around the sequence prefix and serial only.
#pragma once

#include "support/args.hpp"
#include "support/globals.hpp"
#include "support/names.hpp"
#include "support/support.hpp"
#include "support/values.hpp"
#include "support/records.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace kv::orderkit {
namespace nb = nanobind;

// ---------------------------------------------------------------- packets

enum class Default : unsigned char {
    Text,      // ""
    Zero,      // the integer 0
    No,        // "N"
    ZeroText,  // "0"
    Class,     // the engine class's constant of the name in `constant`, read at each build
};

struct PacketField {
    const char *name;
    Default def = Default::Text;
    const char *constant = nullptr;
    bool signed_ = true;   // part of the text to sign
};

// ---------------------------------------------------------------- tracking

// Where a field of a new order's tracked record comes from.
enum class Src : unsigned char {
    Seq,          // the sequence number just given out
    Time,         // local time now, "%H:%M:%S"
    Stamp,        // local time now, "%Y-%m-%d %H:%M:%S"
    Date,         // local date now, "%Y%m%d"
    Packet,       // the packet's field of the same name
    Qty,          // the packet's field of the same name as a number (Common.parse_number)
    Price,        // the packet's field of the same name as a number (Common.parse_float)
    Zero,         // the integer 0
    Start,        // START
    Ordering,     // ORDERING
    One,          // "1"
    LegKind,      // the product kind told by the legs (foreign)
};

struct TrackField {
    const char *name;
    Src src;
};

// ---------------------------------------------------------------- repeated confirmations

// A new-order report on an order acknowledged before (sent again), or whose
// starting state holds it already (an order a reload filed), fills in what
// the order lacks (its numbers, times and terms) and moves nothing else
// (confirm.cpp).  What the sides do differently is data.

using Names = kv::NameTable;          // the library's interned names
using Name = PyObject *Names::*;

// The order filed in one of the engine's tables under a field of the report.
struct Filing {
    Name key;                         // the report's field
    Name table;                       // the engine's table
    bool even_empty = false;          // filed also under an empty key
};

// A field the report gives where the order has none.
struct Lacking {
    Name field;
    bool stripped = false;            // taken without the white space around it
};

struct LateConfirmation {
    std::span<const Filing> files;    // in this order
    std::span<const Lacking> lacking;
    bool seq_if_lacking;              // the report's sequence where the order has none
    bool marks_history;               // "2" appended to the history
};

// ---------------------------------------------------------------- sides

struct Engine;   // per-module runtime state (engine.cpp)

struct ReportRules;   // the side's report application (domestic.cpp, foreign.cpp)

struct Side {
    const char *engine;            // class name
    const char *records_module;    // the trade records the module takes in
    const char *packet;            // nested packet class
    const char *reply_report;      // nested order report class
    const char *match_report;      // nested match report class
    const char *order_record;      // tracked order record, a global of the module
    const char *match_record;      // fill record
    const char *order_function;    // name on ServiceSpec of the order function code
    std::span<const PacketField> packet_fields;
    std::span<const TrackField> new_order;
    const char *reduce_code;       // status code of a reduce request on its way
    bool numeric_prices;           // a price change's new price is tracked as a number
    bool reply_cum;                // the order report carries the filled quantity
    bool header_names_request;     // the header's sequence number names the request a report answers
    kv::RecordClass reply_class;   // makes the nested order report class
    kv::RecordClass match_class;   // makes the nested match report class
    const ReportRules *rules;
    LateConfirmation late;
    std::span<const Lacking> terms;   // the order's terms: the last word of the order reports carrying them
    Engine *state;
    kv::Record *reply_table = nullptr;   // the tables of the two report records
    kv::Record *match_table = nullptr;
};

// The short road from a trading service's report channel into the order
// logic: a report given as its wire fields is applied to the tracked order
// without the report record that nobody else would see.  The engine module
// exports it as the capsule `_report_road` (name "<module>._report_road").
//
// Each entry takes the engine class as the service's code sees it, the
// service's engine instance, the list of fields and the header's sequence
// text, and returns what `parse_reply` / `parse_match` would return (a new
// reference).  It returns null without an error when the road is closed:
// the class, its report record, its method or the instance's are not as
// the kit made them; then the caller builds the record and calls the method
// as usual.  Null with an error set is the failure the ordinary road would
// have raised.
//
// `withdraw` is the trading service's word that the write of the request
// sent under `seq` failed: the engine takes it out of its tables and its
// order's book at once.  It returns 1 when done, 0 when `logic` is not an
// engine the kit made (then the caller takes the entry out of the table
// itself), -1 with an error set when that failed.
struct ReportRoad {
    PyObject *(*reply)(PyObject *cls, PyObject *logic, PyObject *fields, PyObject *seq);
    PyObject *(*match)(PyObject *cls, PyObject *logic, PyObject *fields, PyObject *seq);
    int (*withdraw)(PyObject *logic, PyObject *seq);
    // Every cancel, reduction and change on its way is in doubt (the
    // connection dropped).  1 done, 0 not this module's engine, -1 raised.
    int (*withdraw_open)(PyObject *logic);
};

extern Side domestic;
extern Side foreign;

// Fills the engine module `m`: the names it takes in (the date-time class,
// threading, and every public name of the common module, the TCP client
// module and the side's trade records), then the engine class with its
// constants, nested records and methods.
void define_engine(nb::module_ m, Side &side);

// ---------------------------------------------------------------- trade records

// Makes each trade record of `R...` in `m`, in this order (data classes
// whose every field may be given by keyword, or by position in the declared
// order, and otherwise starts at its starting value), then the reply
// records of the two queries.
template <kv::Record *...R>
void define_trade_records(nb::module_ m, std::span<const kv::ReplySpec> replies) {
    kv::define_records<R...>(m);
    kv::define_replies(m, replies);
}

}  // namespace kv::orderkit
