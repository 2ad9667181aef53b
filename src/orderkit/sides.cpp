// What differs between the domestic and the foreign side, as data.
//
//                         domestic (Brisen)           foreign (Ostrim)
//   packet                Send200, 29 fields          Send210, 40 fields (legs, stop price, price base)
//   order function code   ServiceSpec.MORPEX_ORDER    ServiceSpec.NUVART_ORDER
//   product kind tracked  the packet's                told by the legs
//   reduce on its way     START / ORDERINGDEL         ORDEREDDEL_CODE / ORDERINGDEL
//   report lookup key     order report: its oriseq;   the header's sequence text as it arrives,
//                         fill: the header's text     then without white space
//                         without white space
//   history letters       1 2 3 4 5 E e (rule sets)   "2" per report
//   records               DOrderReply, DMatchReply    FOrderReply, FMatchReply
//   report application    domestic.cpp                foreign.cpp
//   repeated confirmation numbers and order terms     numbers and the sequence where
//                         where lacking               lacking; "2"
//   report lookup of the  its oriseq                  the header's sequence text
//   request it answers
//   the order's terms     price, type, condition,     price, stop price, type,
//   (order reports' word) open/close flag (stripped)  condition, open/close flag
//
// The signing id (`id`, "N" until signed) and the order answer are read the
// same way on both sides.
#include "orderkit/py.hpp"

namespace kv::orderkit {

namespace {

using namespace kv::columns;

// ---------------------------------------------------------------- packets

const PacketField kSend200[] = {
    {"exectype"},
    {"orderno"},
    {"productkind"},
    {"brokerid"},
    {"investoracno"},
    {"subact"},
    {"productid"},
    {"bs"},
    {"ordertype"},
    {"price", Default::Zero},
    {"orderqty", Default::Zero},
    {"ordercondition"},
    {"opencloseflag"},
    {"ae"},
    {"odrsrc", Default::Class, "ODRSRC"},
    {"odrmedia", Default::Class, "ODRMEDIA"},
    {"order_src", Default::Class, "ORDER_SRC"},
    {"infor_src", Default::Class, "INFOR_SRC"},
    {"device"},
    {"flowgroup"},
    {"tradedate"},
    {"ip"},
    {"id", Default::No},
    {"oridata", Default::Text, nullptr, false},
    {"signdata", Default::Text, nullptr, false},
    {"note"},
    {"op"},
    {"aeflag", Default::ZeroText},
    {"loginid"},
};

// Where kSend200 has one productid, this packet spells the product out as exchange and two legs,
// symbol to side1 and symbol2 to side2; it also adds stopprice and pricebase and has no flowgroup.
// The Src::Packet rows of kForeignNew use the same field names, so a name changed here must change
// there too.
const PacketField kSend210[] = {
    {"exectype"},
    {"orderno"},
    {"productkind"},
    {"brokerid"},
    {"investoracno"},
    {"subact"},
    {"exchange"},
    {"symbol"},
    {"maturitymonthyear"},
    {"putorcall"},
    {"strikeprice"},
    {"side1"},
    {"symbol2"},
    {"maturitymonthyear2"},
    {"putorcall2"},
    {"strikeprice2"},
    {"side2"},
    {"bs"},
    {"ordertype"},
    {"price", Default::Zero},
    {"stopprice", Default::Zero},
    {"orderqty", Default::Zero},
    {"ordercondition"},
    {"opencloseflag"},
    {"ae"},
    {"odrsrc", Default::Class, "ODRSRC"},
    {"odrmedia", Default::Class, "ODRMEDIA"},
    {"order_src", Default::Class, "ORDER_SRC"},
    {"infor_src", Default::Class, "INFOR_SRC"},
    {"device"},
    {"pricebase"},
    {"tradedate"},
    {"ip"},
    {"id", Default::No},
    {"oridata", Default::Text, nullptr, false},
    {"signdata", Default::Text, nullptr, false},
    {"note"},
    {"op"},
    {"aeflag", Default::ZeroText},
    {"loginid"},
};

// ---------------------------------------------------------------- new orders

const TrackField kDomesticNew[] = {
    {"seq", Src::Seq},
    {"ordertime", Src::Time},
    {"mdate", Src::Stamp},
    {"orderno", Src::Packet},
    {"productkind", Src::Packet},
    {"brokerid", Src::Packet},
    {"investoracno", Src::Packet},
    {"subact", Src::Packet},
    {"productid", Src::Packet},
    {"bs", Src::Packet},
    {"ordertype", Src::Packet},
    {"price", Src::Packet},
    {"orderqty", Src::Qty},
    {"ordercondition", Src::Packet},
    {"opencloseflag", Src::Packet},
    {"matchqty", Src::Zero},
    {"nomatchqty", Src::Zero},
    {"delqty", Src::Zero},
    {"statuscode", Src::Start},
    {"orderstatus", Src::Ordering},
    {"ae", Src::Packet},
    {"odrmedia", Src::Packet},
    {"order_src", Src::Packet},
    {"tradedate", Src::Date},
    {"op", Src::Packet},
    {"aeflag", Src::Packet},
    {"loginid", Src::Packet},
    {"note", Src::Packet},
    {"rawstatus", Src::One},
};

// Differs from kDomesticNew where the packet's value can't be taken over as it stands: productkind
// is worked out from the legs, and price and stopprice go through Src::Price, in step with
// numeric_prices on the foreign side. pricebase starts at zero although the packet has a field of
// that name. The matched, unmatched and deleted quantities start at zero as well.
const TrackField kForeignNew[] = {
    {"seq", Src::Seq},
    {"ordertime", Src::Time},
    {"mdate", Src::Stamp},
    {"orderno", Src::Packet},
    {"productkind", Src::LegKind},
    {"brokerid", Src::Packet},
    {"investoracno", Src::Packet},
    {"subact", Src::Packet},
    {"exchange", Src::Packet},
    {"symbol", Src::Packet},
    {"maturitymonthyear", Src::Packet},
    {"putorcall", Src::Packet},
    {"strikeprice", Src::Packet},
    {"side1", Src::Packet},
    {"symbol2", Src::Packet},
    {"maturitymonthyear2", Src::Packet},
    {"putorcall2", Src::Packet},
    {"strikeprice2", Src::Packet},
    {"side2", Src::Packet},
    {"bs", Src::Packet},
    {"ordertype", Src::Packet},
    {"price", Src::Price},
    {"stopprice", Src::Price},
    {"orderqty", Src::Qty},
    {"pricebase", Src::Zero},
    {"ordercondition", Src::Packet},
    {"opencloseflag", Src::Packet},
    {"matchqty", Src::Zero},
    {"nomatchqty", Src::Zero},
    {"delqty", Src::Zero},
    {"statuscode", Src::Start},
    {"orderstatus", Src::Ordering},
    {"ae", Src::Packet},
    {"odrmedia", Src::Packet},
    {"order_src", Src::Packet},
    {"tradedate", Src::Date},
    {"op", Src::Packet},
    {"aeflag", Src::Packet},
    {"loginid", Src::Packet},
    {"note", Src::Packet},
    {"rawstatus", Src::One},
    {"seq", Src::Seq},
};

// ---------------------------------------------------------------- reports

// The answered packet's sequence number, without surrounding white space.
bool stripped_oriseq(const kv::Sink &out, PyObject *data, PyObject *const *names, kv::CommonRef &) {
    // One constant serves two lookups: the item's place in the report list and the column's place
    // in k300, whose kept columns fill positions 0 to 34 and leave 35 to oriseq. A column added to
    // k300 ahead of oriseq would make names[index] the wrong name.
    constexpr Py_ssize_t index = 35;
    // PyList_GET_ITEM does no bounds check, so the length is tested first. A list of 35 items
    // fails and one of 36 passes; the error is the one Python itself gives for data[35].
    if (PyList_GET_SIZE(data) <= index) {
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        return false;
    }
    // Failure is told by returning false with the Python error pending, so an exception thrown by
    // strip() or by nanobind is turned back into that form here.
    try {
        // The list lends its item; nb::borrow takes a reference of its own, which keeps the item
        // alive while strip() works on it.
        Obj v = strip(nb::borrow(PyList_GET_ITEM(data, index)));
        // put() answers 0 for success, while this function answers true.
        return out.put(names[index], v.ptr()) == 0;
    } catch (nb::python_error &e) {
        e.restore();
        return false;
    }
}

// Each row ties an attribute name to an index of the incoming list: keep() for values taken as
// they are, price() and qty() for the numeric ones. oriseq comes last because stripped_oriseq
// fills it and counts on its position. There is no cumqty here, which is why the domestic side
// sets reply_cum to false.
constexpr kv::Column k300[] = {
    keep("tradeseq", 0),
    keep("networkid", 1),
    keep("orinetworkid", 2),
    keep("exectype", 3),
    keep("ordertime", 4),
    keep("orderno", 5),
    keep("productkind", 6),
    keep("brokerid", 7),
    keep("investoracno", 8),
    keep("subact", 9),
    keep("productid", 10),
    keep("bs", 11),
    keep("ordertype", 12),
    price("price", 13),
    qty("orderqty", 14),
    keep("ordercondition", 15),
    keep("opencloseflag", 16),
    qty("befsqty", 17),
    qty("leavesqty", 18),
    keep("statuscode", 19),
    keep("orderstatus", 20),
    keep("ordernoserialno", 21),
    keep("orderreplyserialno", 22),
    keep("ae", 23),
    keep("odrsrc", 24),
    keep("odrmedia", 25),
    keep("order_src", 26),
    keep("flowgroup", 27),
    keep("tradedate", 28),
    keep("acccountdate", 29),
    keep("note", 30),
    keep("op", 31),
    keep("aeflag", 32),
    keep("loginid", 33),
    keep("sourcecode", 34),
    own("oriseq", "str"),
};

// Indexes 0 to 19 describe the fill as a whole. Two groups of four follow, 20 to 23 and 24 to 27,
// each with product, side, price and quantity. No column needs its own reader, so r301 sets no
// `.own`.
constexpr kv::Column k301[] = {
    keep("tradeseq", 0),     keep("networkid", 1),  keep("orinetworkid", 2),   keep("exectype", 3),
    keep("matchtime", 4),    keep("orderno", 5),    keep("productkind", 6),    keep("brokerid", 7),
    keep("investoracno", 8), keep("subact", 9),     keep("productid", 10),     keep("bs", 11),
    price("matchprice", 12), qty("matchqty", 13),   keep("opencloseflag", 14), qty("befsqty", 15),
    qty("leavesqty", 16),    qty("cumqty", 17),     keep("execid", 18),        keep("ae", 19),
    keep("productid1", 20),  keep("bs1", 21),       price("matchprice1", 22),  qty("matchqty1", 23),
    keep("productid2", 24),  keep("bs2", 25),       price("matchprice2", 26),  qty("matchqty2", 27),
    keep("cuttype", 28),     keep("flowgroup", 29), keep("tradedate", 30),     keep("accountdate", 31),
};

// These eleven columns have fixed indexes, 9 to 19, so a table that uses the macro must end at
// index 8 before it and go on at 20 after it, as k310 and k311 do. The last entry has no comma;
// the table writes it.
#define KV_REPORT_LEGS                                                                                   \
    keep("exchange", 9), keep("symbol", 10), keep("maturitymonthyear", 11), keep("putorcall", 12),       \
        keep("strikeprice", 13), keep("side1", 14), keep("symbol2", 15), keep("maturitymonthyear2", 16), \
        keep("putorcall2", 17), keep("strikeprice2", 18), keep("side2", 19)

// Foreign reports have no orinetworkid, so from exectype on the indexes run one lower than in
// k300: exectype is 2 here and 3 there. The legs then take eleven places where k300 has productid
// alone. cumqty at 29 is what reply_cum on the foreign side refers to.
constexpr kv::Column k310[] = {
    keep("tradeseq", 0),       keep("networkid", 1),    keep("exectype", 2),   keep("ordertime", 3),
    keep("orderno", 4),        keep("productkind", 5),  keep("brokerid", 6),   keep("investoracno", 7),
    keep("subact", 8),         KV_REPORT_LEGS,          keep("bs", 20),        keep("ordertype", 21),
    price("price", 22),        price("stopprice", 23),  qty("orderqty", 24),   keep("ordercondition", 25),
    keep("opencloseflag", 26), qty("befsqty", 27),      qty("leavesqty", 28),  qty("cumqty", 29),
    keep("statuscode", 30),    keep("orderstatus", 31), keep("ae", 32),        keep("odrsrc", 33),
    keep("odrmedia", 34),      keep("order_src", 35),   keep("tradedate", 36), qty("pricebase", 37),
    keep("note", 38),          keep("op", 39),          keep("aeflag", 40),    keep("loginid", 41),
};

// Shares its layout with k310 up to bs at index 20, apart from matchtime standing where ordertime
// does. After that the two part: opencloseflag is 21 here and 26 there, so an index can't be
// carried over from one table to the other.
constexpr kv::Column k311[] = {
    keep("tradeseq", 0),
    keep("networkid", 1),
    keep("exectype", 2),
    keep("matchtime", 3),
    keep("orderno", 4),
    keep("productkind", 5),
    keep("brokerid", 6),
    keep("investoracno", 7),
    keep("subact", 8),
    KV_REPORT_LEGS,
    keep("bs", 20),
    keep("opencloseflag", 21),
    price("matchprice", 22),
    qty("matchqty", 23),
    qty("befsqty", 24),
    qty("leavesqty", 25),
    qty("cumqty", 26),
    keep("ae", 27),
    keep("exectranstype", 28),
    keep("execid", 29),
    keep("ordexecid", 30),
    keep("tradedate", 31),
    qty("pricebase", 32),
};

// One state object per side. Both report records of a side point at its `common`, and the Side
// points at the whole object, so the two sides share nothing through it. Static storage keeps
// these pointers valid for the life of the program.
Engine domestic_state;
Engine foreign_state;

// The report records: nested in the engine class, plain classes with their
// own constructor.
kv::Record r300{.qualname = "Brisen.Response300",
                .doc = "回報資料",
                .columns = k300,
                .own = &stripped_oriseq,
                .common = &domestic_state.common,
                .typed = true,
                .shape = kv::Shape::Plain};
// Like the other records, this must stay an object with static storage: its address is a template
// argument of kv::record_class in the Side below, besides being stored as match_table.
kv::Record r301{.qualname = "Brisen.Response301",
                .doc = "成回",
                .columns = k301,
                .common = &domestic_state.common,
                .typed = true,
                .shape = kv::Shape::Plain};
// Tied to foreign_state, not domestic_state; a record pointing at the other side's `common` would
// mix the two engines.
kv::Record r310{.qualname = "Ostrim.Response310",
                .doc = "回報資料",
                .columns = k310,
                .common = &foreign_state.common,
                .typed = true,
                .shape = kv::Shape::Plain};
kv::Record r311{.qualname = "Ostrim.Response311",
                .doc = "成回",
                .columns = k311,
                .common = &foreign_state.common,
                .typed = true,
                .shape = kv::Shape::Plain};

// ---------------------------------------------------------------- late confirmations

const Filing kDomesticFiling[] = {
    {&Names::orinetworkid, &Names::_NetWorkidData},
    {&Names::orderno, &Names::_ordernoData, /*even_empty=*/true},
};
// The order number is filed first and the network id second, the reverse of the domestic list. The
// id comes from networkid, since k310 has no orinetworkid column. The orderno row doesn't set
// even_empty, as the domestic one does.
const Filing kForeignFiling[] = {
    {&Names::orderno, &Names::_ordernoData},
    {&Names::networkid, &Names::_NetWorkidData},
};
// Only identifying numbers and times are filled in here; price, type and the other terms are left
// out, unlike in kDomesticLacking. The sequence isn't a row of this list but is switched on by
// seq_if_lacking in the foreign Side.
const Lacking kForeignNumbers[] = {{&Names::orderno}, {&Names::networkid}, {&Names::ordertime}, {&Names::tradedate}};
// Fifteen fields, each of them also a column of k300. networkid and odrsrc are not set by
// kDomesticNew, so an order tracked from its packet doesn't get them there. Quantities are not in
// the list, so this step doesn't fill them.
const Lacking kDomesticLacking[] = {
    {&Names::orderno},
    {&Names::networkid},
    {&Names::ordertime},
    {&Names::opencloseflag, /*stripped=*/true},
    {&Names::ordertype},
    {&Names::ordercondition},
    {&Names::price},
    {&Names::ae},
    {&Names::odrsrc},
    {&Names::odrmedia},
    {&Names::order_src},
    {&Names::tradedate},
    {&Names::op},
    {&Names::aeflag},
    {&Names::loginid},
};

// The order's terms, which new-order and change reports carry (and a
// reload's row, and the script's change).
const Lacking kDomesticTerms[] = {
    {&Names::price}, {&Names::ordertype}, {&Names::ordercondition}, {&Names::opencloseflag, /*stripped=*/true}};
// Each name is also a column of k310, where the order reports bring the values. stopprice has no
// domestic counterpart, and the open/close flag is not marked as stripped here.
const Lacking kForeignTerms[] = {
    {&Names::price}, {&Names::stopprice}, {&Names::ordertype}, {&Names::ordercondition}, {&Names::opencloseflag}};

}  // namespace

// The parts must agree with each other. engine and reply_report together spell r300's qualname,
// "Brisen" and "Response300"; reply_class and reply_table must name the same record, and so must
// match_class and match_table. numeric_prices is false because kDomesticNew takes the price
// straight from the packet. Designated initializers have to follow the order in which Side
// declares its members, so a new member goes in at its declared place.
Side domestic{
    .engine = "Brisen",
    .records_module = "korvane.trade.ulvada",
    .packet = "Send200",
    .reply_report = "Response300",
    .match_report = "Response301",
    .order_record = "DOrderReply",
    .match_record = "DMatchReply",
    .order_function = "MORPEX_ORDER",
    .packet_fields = kSend200,
    .new_order = kDomesticNew,
    .reduce_code = "STAR",
    .numeric_prices = false,
    .reply_cum = false,
    .header_names_request = false,
    .reply_class = &kv::record_class<&r300>,
    .match_class = &kv::record_class<&r301>,
    .rules = &domestic_rules,
    .late = {.files = kDomesticFiling, .lacking = kDomesticLacking, .seq_if_lacking = false, .marks_history = false},
    .terms = kDomesticTerms,
    .state = &domestic_state,
    .reply_table = &r300,
    .match_table = &r301,
};

// Three switches follow from the foreign tables: numeric_prices goes with Src::Price in
// kForeignNew, reply_cum with the cumqty column of k310, and header_names_request with k310 having
// no oriseq, so that the request is found by the header's sequence text. In `.late`,
// seq_if_lacking adds the sequence to the numbers of kForeignNumbers, and marks_history is on for
// this side alone.
Side foreign{
    .engine = "Ostrim",
    .records_module = "korvane.trade.yorvix",
    .packet = "Send210",
    .reply_report = "Response310",
    .match_report = "Response311",
    .order_record = "FOrderReply",
    .match_record = "FMatchReply",
    .order_function = "NUVART_ORDER",
    .packet_fields = kSend210,
    .new_order = kForeignNew,
    .reduce_code = "0001",
    .numeric_prices = true,
    .reply_cum = true,
    .header_names_request = true,
    .reply_class = &kv::record_class<&r310>,
    .match_class = &kv::record_class<&r311>,
    .rules = &foreign_rules,
    .late = {.files = kForeignFiling, .lacking = kForeignNumbers, .seq_if_lacking = true, .marks_history = true},
    .terms = kForeignTerms,
    .state = &foreign_state,
    .reply_table = &r310,
    .match_table = &r311,
};

}  // namespace kv::orderkit
