// The book of one tracked order: every report and request that reached it,
// each at its place in the order's natural order, the order in which the
// server applied them.
//
// Where an event stands is told by what it carries, never by when it came.
// The server applies one order's events one after the other, and each event
// that moves a quantity (a fill, a reduction, a cancellation) lowers what
// still works; a price change leaves it.  So every event has a level, the
// working quantity it found:
//   a fill             its working quantity left plus its own quantity
//   a reduction or     the working quantity before it (`befsqty`)
//   cancellation
//   a price change     the working quantity it left (`leavesqty`)
//   the new order's    the working quantity it shows (`leavesqty`), before
//   acknowledgement    anything else at that level
//   another record of  the working quantity it shows, before the script's
//   the order (a       changes and what moves it at that level
//   reload's row)
// and events sort by level (more working first), then those that leave the
// working quantity before the one that moves it.  At one level the new
// order's acknowledgement comes first, then another record's state, then
// the changes (the script's and those made elsewhere alike) in the order
// they arrived: one connection delivers an order's reports in the server's
// order.  A request on its way stands where the order was when
// it was sent; its acknowledgement puts it where the server applied it.
// What carries no quantity (an error report, a refusal, a report of another
// kind) stands where the order is when it arrives.  What cannot be told
// apart keeps the order of arrival.
//
// The order's status and quantities are those the report rules give when
// the events are applied in that order.  Each event keeps the state after
// it: an event that comes last is applied to the order as it is; one that
// comes before others (or a request whose answer moves it) has only the
// events from its place on applied again, from the state kept before them,
// and the result written to the order in one go, until the state comes
// back to the one kept there.  Where it differs from the kept one only in
// the history letters the domestic rules read ("2", "e"), an event whose
// outcome does not depend on them (a fill; an order report both rule sets
// answer alike) is not applied again: its kept state stands with the
// letters it leaves.  So a report costs what
// stands after its place, not the order's whole past; the look-ups a report
// needs (the request a sequence number names, the fills counted, the
// reports applied) are indexed.  The order's terms (its price, type,
// condition and the like) are those of the event that carries them and
// stands last among those that do: a new-order or change report, the
// script's change (on its way, or as answered), another record's state;
// where none of them carries a term any more (the request that did was
// refused, withdrawn or in doubt), the term the order had when the first
// of them came: the word of its first filing.  A book none of them ever
// reached keeps what the record holds.  Other fields that
// reports copy (times, numbers) are taken only from an event that comes
// last, or where the order has none.  A request whose write failed is
// taken out of its book when the trading service says so (`withdraw`),
// as if never sent; so is every request on its way when the connection
// it went out on drops (`withdraw_open`).  A request the server refuses
// (its order answer, or an error report naming it) stays in the book as
// refused, carrying no terms.  The history of letters (`rawstatus`) stays the history of
// arrivals; the rules read of the natural order's history only whether it
// holds "2" and "e", kept with each state.
#pragma once

#include "orderkit/py.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <string>
#include <vector>

namespace kv::orderkit {

enum class Ev : unsigned char {
    NewAck,    // a new-order report
    Ack,       // a cancel, reduce or change report
    Error,     // an error report (the server's own status)
    Other,     // an order report of any other kind
    Fill,      // a match report
    Request,   // the script's cancel, change or reduction, and its acknowledgement
    Refusal,   // the server refused the new order
    Snapshot,  // what another record of the same order held (a reload's row) when they became one
};

enum class Kind { New, Cancel, Change, Reduce, Other };

// The side this module's engine serves (one per module).
extern const Side *g_side;
Kind kind_of(nb::handle exectype);

// What the rules change on an order.
struct State {
    Obj code, text, ordered, filled, working, removed;
    bool sure = true;          // the ordered quantity is the order's own: sent, a new-order report's or
                               // a reload's row's (not one another report carried)
    bool has2 = false;         // the history of the natural order holds "2" (a new-order report)
    bool has_e = false;        // ... and "e" (a fill before it, or since the last cancel or change)
    bool server_pair = false;  // the status pair is the server's own, as an error report gave it
    bool known = true;         // the working quantity is known (not a sent order nothing has reached)
    bool letters_free = false; // the event that led here (a fill, or an order report but a new-order
                               // one) gives this state, but for has2 and has_e, whatever those were
};

// Where an event stands in the natural order (see `before` in book.cpp).
struct Place {
    double level = 0;
    int phase = 0;
    long long arrival = 0;
};

// Places in the natural order (events of one book never share one).
struct Natural {
    bool operator()(const Place &a, const Place &b) const {
        if (a.level != b.level) return a.level > b.level;
        if (a.phase != b.phase) return a.phase < b.phase;
        return a.arrival < b.arrival;
    }
};

struct Event {
    Ev ev = Ev::Other;
    // Its place.
    double level = 0;      // the working quantity it found
    double after_level = 0;// the working quantity it left
    int phase = 0;         // -2 new order's acknowledgement, -1 another record's state, 0 leaves the
                           // working quantity, 1 moves it
    bool unplaced = false; // carries no place: stands where the order stands when it comes
    long long serial = 0;  // the script's request: its serial among the order's requests
    long long arrival = 0;
    // What the rules read of the report.
    Obj exectype, condition, ordered, before, leaves, cum_qty, qty, code, text;
    Obj identity;          // what tells it from another report (null: nothing)
    std::vector<Obj> terms;// the order's terms it carries, by the side's list (empty: none; null: not this one)
    // The script's request.
    Kind request = Kind::Other;
    Obj seq;               // its sequence number, without blanks
    Obj cut, price;        // what a reduction cuts, a change's new price
    // What it wrote on the record besides its status and terms (the history
    // and the note): each field's value before, and what it put there.
    // Its withdrawal writes a field back where the record still holds what
    // it put (nothing wrote the field after it).
    struct Written {
        Obj was, put;
    } history, note;
    bool acked = false;    // its acknowledgement came (its fields above)
    bool guessed = false;  // ... as a report naming none of the script's requests
    bool refused = false;  // the server refused it (`text`)
    std::shared_ptr<const State> snapshot;   // Snapshot: what the other record held
    State after;           // the order's state after it, by the natural order
};

struct Book {
    nb::object record;
    State base;                  // the order before its first event
    bool created = false;        // the first event makes the order (the order was learnt from a report)
    bool own = false;            // a new order this engine sent
    bool acknowledged = false;   // a new-order report is among the events
    double low = 0;              // the working quantity now, by the natural order
    bool low_known = false;
    double base_low = 0;         // the working quantity of the starting state: what stands above it is in it
    bool base_known = false;
    double base_cum = 0;         // fills up to this cumulative quantity are in the starting state
    long long arrivals = 0;      // events placed so far (another thread's placing shows here)
    long long requests = 0;      // the script's requests so far
    std::vector<Event> events;   // in the natural order, each with the state after it
    std::set<long long> open;    // the script's requests on their way (serials)
    std::map<double, std::set<long long>> changes_at;   // price changes sent, by new price (some may be answered)
    std::unordered_map<std::string, long long> by_seq;   // a request's sequence number -> its serial
    std::unordered_map<long long, Place> requests_at;    // where each of the script's requests stands
    std::vector<Obj> networks;   // network ids the order logic filed the order under
    std::unordered_set<long long> cums;   // cumulative quantities of the fills counted
    nb::object seen;             // identities of the reports applied (a set; null until the first)
    std::vector<Obj> base_terms; // the order's terms as the record held them at the start
    // Of each term, what the record held when the first event carrying it
    // came: the word of the order's first filing (its new-order report, a
    // reload's row, the report or fill that made it, or what a report gave
    // where it had none), written back when no event carries the term any
    // more (the request that did was refused, withdrawn or in doubt).
    std::vector<Obj> first_terms;
    // Of each term, the events that carry it by their places: the last one
    // is its word.
    std::vector<std::map<Place, Obj, Natural>> carried;
    Obj reload;                  // a new order this engine sent: the working-order reload's listing then
};

// The book of `order`, made at first use: its starting state read from the
// order as it is now.  `created`: the order was just made from a report.
Book &book_of(nb::handle self, nb::handle order, bool created = false);

// The order's state as it is now, with what the record does not show taken
// from the last event of `b`.
State read_state(nb::handle order, const Book &b);

// Marks `order` as a new order this engine sent.
void mark_own(nb::handle self, nb::handle order);

// `from`, another record of the order `into` is (a reload's row, or one made
// from reports before `into` learnt its number), becomes one with it: its
// starting state and its events taken into the book of `into`, and every
// table that held `from` holds `into`.
void absorb(const Side &s, nb::handle self, nb::handle into, nb::handle from);

// The first event of an order just made from a report: its book made and
// the event placed, then `then` run (what else the report writes, and the
// filing last); when any of it fails, the book is dropped again (nothing of
// the report stays behind).
void place_first(const Side &s, nb::handle self, nb::handle order, Event ev, const std::function<void()> &then);

// Whether `order` is a new order this engine sent.
bool is_own(nb::handle self, nb::handle order);

// Where an event went: last (its copied fields are then the order's),
// before others, or nowhere: the order's starting state holds it already
// (an order filed by a reload, or never seen being sent).
enum class Placed { Last, Before, Counted };

// Places `ev` in the book of `order` and brings the order to the state the
// natural order gives.  Nothing is written when the rules fail.
Placed place(const Side &s, nb::handle self, nb::handle order, Event ev);

// The script's request on its way: placed where the order is now.  Of
// `request`, its kind (`request`), sequence number, what it cuts, its new
// price, the order's terms it asks for (a price change's, by the side's
// list) and what it wrote besides are read.
void place_request(const Side &s, nb::handle self, nb::handle order, Event request);

// The write of the request sent under `seq` failed: it leaves the table it
// was filed in and its order's book (a new order its book), as if never
// sent.  False when nothing of the engine's is filed under `seq`.
bool withdraw(const Side &s, nb::handle self, nb::handle seq);

// The connection the script's requests went out on dropped: every cancel,
// reduction and change still on its way is in doubt, and leaves its order's
// book as a failed write does (a report naming it later is placed as any
// report).  A new order on its way keeps its record: its reports may still
// come.
void withdraw_open(const Side &s, nb::handle self);

// Whether the book of `order` holds an event carrying the order's terms:
// then they are the last word of those events, written with the state.
bool carries_terms(nb::handle self, nb::handle order);


// The acknowledgement of the script's request `seq` (or, when it names none
// of them, the oldest request on its way that it answers): its fields taken
// into that request, which moves to the acknowledgement's place.  False
// when no request of the order is answered; `again` when that request was
// acknowledged before (the report changes nothing).
bool acknowledge(const Side &s, nb::handle self, nb::handle order, Event ack, nb::handle seq, bool &again,
                 Placed &placed);

// A refusal of the request sent under `seq`, or of the new order: the
// order's status is the refusal from where the order stands now.
void refuse(const Side &s, nb::handle self, nb::handle order, nb::handle seq, nb::handle text);

// An error report (`report`) answering the script's request that `seq`
// names: that request is settled as refused, with the report's status.
void refused_by_report(const Side &s, nb::handle self, nb::handle order, nb::handle seq, const Event &report);

// Whether a report with this identity was applied to the order before.
bool applied_before(nb::handle self, nb::handle order, nb::handle identity);

// What tells a report from another: the server's own number of it
// (`tradeseq`) with its trading day where it gives one, else every field of
// the record (and, where the header names the request a report answers,
// the header's sequence number).
Obj report_identity(const Side &s, nb::handle obj, bool match, nb::handle header = nb::handle());

// Refuses (ValueError, naming the order number and the field) a report
// whose quantities cannot be: below 0, beyond 64 bits or not a finite
// number; a quantity above `ordered` (the order's own ordered quantity,
// when known): a fill's cumulative quantity or what it leaves, an order
// report's quantity before or left; a fill's cumulative quantity below its
// own (but for an empty one on the domestic side); a cancellation or
// reduction that leaves more than it found; an empty quantity its kind
// needs (a new-order report's ordered quantity, a fill's).
void check_quantities(const Side &s, nb::handle obj, nb::handle exectype, bool match, nb::handle ordered);

// The ordered quantity that is `order`'s own (what the script sent, its
// new-order report's or a reload's row's), or null: no order, or only
// another report's quantity known.
Obj own_ordered(nb::handle self, nb::handle order);

// Whether the fill `report` (of this identity) was applied to `order`
// before, or to the record filed under the fill's own account and order
// number: the same fill reached the order there before the two records
// became one (a fill with no header, then again under the script's
// sequence number while its acknowledgement was still to come).
bool fill_applied_before(nb::handle self, nb::handle order, nb::handle report, nb::handle identity);

// Whether a fill of cumulative quantity `cum` is counted already: in the
// order's starting state, or by another fill at the same cumulative
// quantity.
bool fill_counted(nb::handle self, nb::handle order, nb::handle cum);

// An order report on a tracked order: placed, or taken into the script's
// request that `request` names (or that it answers).  Nothing when it
// changes nothing more: a new-order report on an order acknowledged before,
// or held in the order's starting state (what the order lacks is filled
// in), or a report applied before.
std::optional<Placed> take_reply(const Side &s, nb::handle self, nb::handle order, nb::handle obj,
                                 nb::handle exectype, nb::handle request, nb::handle seq);

// The place of a report from the quantities it carries.
void place_by_quantities(Event &ev);

// The event of an order report of `exectype`, and of a match report.
Event reply_event(const Side &s, nb::handle obj, nb::handle exectype, nb::handle header = nb::handle());
Event fill_event(const Side &s, nb::handle obj);

// A number for placing; NaN when the value is none.
double number(nb::handle v);

// The status pair of `s` on a state (`report` for the server's own pair).
void set_state(State &st, Status s, const Event *report);

// Whatever the events, the status does not contradict the quantities, and
// (the working quantity known, an ordered quantity above 0) ordered =
// filled + working + removed, none below 0.
void settle(State &st);

// An order whose ordered quantity no report of its own gave shows what the
// reports tell of: filled + working + removed (not its own).
void ordered_as_shown(State &st);

}  // namespace kv::orderkit
