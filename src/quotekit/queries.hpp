// The query engine of the quote services: a query writes one request and
// waits for the record that answers it in a reply queue that the service's
// decoder fills on the receive thread.
//
// Every query is one row of a table.  What the rows of one service share
// (their arguments, the shape of their log lines, how a record names the
// item it answers, the request builder, a product check) is one
// `QueryShape`; a row adds its queue, its reply record, its label and the
// data its request needs.
//
// The guarantees, the same for every row:
//   - queries of one reply queue run one at a time (a lock per queue, kept
//     beside the service, never held across a script callback);
//   - the queue is emptied just before the request is written, so what an
//     earlier query left there never answers this one;
//   - a record for another item is skipped while the deadline lasts;
//   - a `None` put into the queue (or an item of the shape's empty class
//     naming the query's item) answers at once with "查無資料";
//   - a close while a query waits answers it as a query made after the
//     close;
//   - a query made on the service's own receive thread (from one of its
//     callbacks), where its answer could never be decoded, and a negative
//     or NaN `timeoutinterval` fail at once, before anything is sent: the
//     failure is reported and logged, and the reply carries the error
//     object.
#pragma once

#include "support/args.hpp"
#include "support/globals.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace kv::quotekit {
namespace nb = nanobind;

struct Query;
struct Stream;

// The help text of a query made by queries_of: its Asking row's summary,
// its data typed as its kind's record.
std::string kind_query_doc(const Query &q);

// How the item named by a record is compared with the query's argument.
enum class Match {
    exact,     // equal as they are (texts of the wire compared as sent)
    trimmed,   // equal after stripping blanks at both ends (texts only)
};

// One field by which a record names its item: the record's attribute and
// the query argument (1 is the first after self) it must equal.  A record
// without the attribute, or a field that is not text, is taken as it is.
struct Naming {
    const char *attr;
    std::size_t arg;
};

// A piece of a query's log lines: a text, then the text form of an argument.
struct Piece {
    const char *text;
    std::size_t arg;
};

struct QueryShape {
    const char *owner;                     // the class, for argument errors ("Lumaro")
    std::vector<const char *> params;      // the parameters after self
    std::vector<Piece> pieces;             // begin and response lines: label, pieces, word
    const char *begin_word;                // " begin"
    std::vector<Naming> names;             // how a record names its item
    Match match;
    // Optional: after the connection guard, a refusal text that answers the
    // query without a report, or a null object to go on.
    nb::object (*check)(nb::handle self, Args a) = nullptr;
    // The request frame of row `q` for the arguments.
    nb::object (*request)(const Query &q, nb::handle self, nb::handle settings, Args a) = nullptr;
    // The help text of a row.
    std::string (*doc)(const Query &q) = kind_query_doc;
    kv::ModuleGlobals *globals = nullptr;  // the service module's names: `Error`, the reply records
    std::size_t queues = 0;                // reply queues, hence locks
    // Optional: a module class whose instance in a queue (naming its item)
    // says that the answer held no record of the kind, like None.
    const char *empty_class = nullptr;
    // The help texts' pieces (query_doc): the parameter rows, the head of the
    // answer's table, the service's name and the example's arguments.
    const char *doc_params = "";
    const char *doc_answer_head = "| 型別 | 說明 |\n|---|---|\n";
    const char *doc_service = "";
    const char *doc_example = "";
};

struct Query {
    const QueryShape *shape;
    const char *method;
    std::size_t slot;             // the index of its reply queue
    const char *queue;            // the reply queue attribute
    const char *response;         // the reply record class
    const char *label;            // "query_tickdatatrade": lines, time-out and failure texts
    const char *response_word;    // before the record in the response line (" response")
    const void *own = nullptr;    // the service's data for the request builder
    const Stream *kind = nullptr; // the kind it asks for
};

// A query row written against its kind: the kind row gives the reply queue
// (and the index of its lock), the reply record ("<record>Response") and
// the codes the request carries.
struct Asking {
    const QueryShape *shape;
    const char *method;
    std::size_t kind;             // the index of its kind among the service's kinds
    const char *label;            // "query_tickdatatrade": lines, time-out and failure texts
    const char *response_word;    // before the record in the response line (" response")
    const char *summary;          // the help text's summary
    const char *data_doc;         // what the answer's data is
};

// The queries of `asking` against the kinds `kinds` (each query's `own` is
// its Asking row); kept for the process.
std::span<const Query> queries_of(std::span<const Stream> kinds, std::span<const Asking> asking);

// The number of reply queues among `kinds` (a queue that several kinds
// share counts once).
std::size_t queues_of(std::span<const Stream> kinds);

// The help text of a query row: its summary, the shape's parameters, the
// answer record with its data, and an example call.
std::string query_doc(const Query &q, const char *summary, const char *data_type, const char *data_doc);

// Adds a method per row to a class body (or a class).
void define_queries(nb::module_ m, nb::handle body, std::span<const Query> rows);

// Adds the method `owner.method(self, *params)` running `fn` to a class
// body (or a class); an empty `doc` gives none.
void add_method(nb::module_ m, nb::handle body, const char *owner, const char *method,
                const std::vector<const char *> &params, const std::string &doc, kv::Body fn);

// Whether a query of reply queue `slot` is waiting on `self` now.  Call with
// the GIL held; the answer holds while it is held.
bool waiting(nb::handle self, std::size_t slot);

// Empties a queue.Queue without waiting.
void drain(nb::handle q);

}  // namespace kv::quotekit
