// The account services: one life cycle and one query engine for the
// domestic and the foreign account service, each described by a table.
//
// A service is a plain class whose methods are C++ functions; everything a
// script may read or replace (callbacks, settings, the HTTP client, the
// limiter, the log) lives in the instance's __dict__ and is read by
// attribute at each use.  The classes the engine builds (the HTTP client,
// the limiter, the log, the records) and the message texts are looked up in
// the service module's globals at each use, as module-level code would.
//
// Nothing here takes a lock or starts a thread: every operation runs on the
// caller's thread, and the HTTP client lets go of the GIL for its requests.
#pragma once

#include "support/args.hpp"
#include "support/globals.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace kv::accountkit {

namespace nb = nanobind;

// Where one member of a request body comes from.
enum class Src : unsigned char {
    Arg,      // the caller's argument `index`, unchanged
    Company,  // the account's `company`
    Groupno,  // the account's `groupno`
    Text,     // the fixed text `text`
    Strike,   // the strike text of strike check `index`
};

struct BodyKey {
    const char *key;
    Src src;
    int index = 0;
    const char *text = "";
};

// Body table makers.
namespace body {
inline BodyKey arg(const char *key, int i) { return {key, Src::Arg, i}; }
inline BodyKey company(const char *key) { return {key, Src::Company}; }
inline BodyKey groupno(const char *key) { return {key, Src::Groupno}; }
inline BodyKey text(const char *key, const char *t = "") { return {key, Src::Text, 0, t}; }
inline BodyKey strike(const char *key, int check) { return {key, Src::Strike, check}; }
}  // namespace body

// One piece of a begin line: `text`, then str() of argument `arg` (-1: none).
struct Piece {
    const char *text;
    int arg = -1;
};

// A strike price that must read as a number before anything is sent.
struct StrikeCheck {
    int arg;
    const char *refusal;   // answered when it does not
};

// How an accepted answer becomes the reply.
enum class Answer : unsigned char {
    First,     // one record of the first row
    Rows,      // a list, one record per row
    Verdict,   // the first row's "TAG2" decides; no data is returned
};

struct Service;

struct Param {
    const char *name;
    const char *fallback = nullptr;   // default text; null: required
};

struct Query {
    const char *name;                  // the method
    std::vector<Param> params;         // without the instance
    int actno;                         // the parameter that names the account
    std::vector<Piece> begin;          // the begin line
    const char *label;                 // "margin": "margin -send " ...
    const char *code;                  // the function code of the envelope
    std::vector<StrikeCheck> strikes;
    std::vector<BodyKey> body;         // in wire order
    Answer answer;
    const char *row;                   // row record class (null for Verdict)
    const char *reply;                 // reply record class
    bool error_by_keyword = false;     // a failed reply is reported as on_error(error=...)
    // The service whose table holds this query, set when its class is made.
    Service *service = nullptr;
};

struct Service {
    const char *name;                  // class name
    const char *log_file;              // "pexolm.txt"
    const char *auth;                  // entitlement setting
    const char *limit;                 // limit setting
    const char *servers;               // server table setting
    const char *unknown_server;        // answered by a switch to a name not in the table
    bool report_then_log;              // no base address: report before the log line
    const char *records;               // the record module imported by the service
    std::vector<Query> queries;

    // The module globals the engine reads, bound when the class is made.
    ModuleGlobals globals;
};

// ---------------------------------------------------------------- engine

// `args` holds one value per parameter of the query, defaults filled in.
nb::object run_query(Service &s, const Query &q, nb::handle self, const nb::handle *args);

// The strike text of a strike price: the price in units of 0.0001 as at
// least nine digits.  Null when the value is a text that does not read as a
// number, or a number that is negative, infinite or not a number; raises for
// a value that is neither a number nor a text.
nb::object strike_text(nb::handle value);

// ---------------------------------------------------------------- binding

enum class Op : unsigned char { Init, Start, CurrentServer, ServerList, Switch, Close };

const char *op_name(Op op);
nb::object run_op(Service &s, Op op, const nb::handle *args);

// The help text of a method, the same on both services.
const char *doc_of(const char *method);

// Builds the service class in `m` under `s.name`, one method per operation
// and per query of its table: the module imports the classes it uses and
// every public name of its record module first.  `s` lives as long as the
// module (its methods serve it).
void define_service(nb::module_ m, Service &s);

}  // namespace kv::accountkit
