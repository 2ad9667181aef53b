// Foreign futures trade records: the script's order and replace requests,
// the answer to a request, the tracked order and the fill that reports and
// queries give, and the reply records of the two queries.
#include "orderkit/kit.hpp"

namespace nb = nanobind;

namespace {

using kv::Start;
using kv::columns::arg;

// The eleven contract columns shared by the order, the tracked order and the fill. It is a macro
// because an array cannot be spliced into another's initializer. It ends without a comma, so each
// use adds its own; a column added here appears in all three records, in the middle of their
// lists.
#define KV_LEGS                                                                                                       \
    arg("exchange", "str"), arg("symbol", "str"), arg("maturitymonthyear", "str"), arg("putorcall", "str"),           \
        arg("strikeprice", "str"), arg("symbol2", "str"), arg("maturitymonthyear2", "str"), arg("putorcall2", "str"), \
        arg("strikeprice2", "str"), arg("side1", "str"), arg("side2", "str")

constexpr kv::Column kOrderObject[] = {
    arg("actno", "str"),
    arg("subactno", "str"),
    KV_LEGS,
    arg("bs", "str"),
    arg("ordertype", "str"),
    arg("price", "float"),
    arg("stopprice", "float"),
    arg("orderqty", "int"),
    arg("ordercondition", "str"),
    arg("opencloseflag", "str"),
    arg("morpex", "str"),
    arg("note", "str"),
};

// No contract columns and no bs: the request names its order by orderno alone, so it has no way to
// ask for another contract or side.
constexpr kv::Column kReplaceObject[] = {
    arg("replacetype", "str"),    arg("actno", "str"),     arg("orderno", "str"),
    arg("ordercondition", "str"), arg("ordertype", "str"), arg("price", "float"),
    arg("stopprice", "float"),    arg("orderqty", "int"),  arg("note", "str"),
};

constexpr kv::Column kOrderResponse[] = {
    arg("issend", "bool", Start::False),
    arg("errorcode", "str"),
    arg("errormsg", "str"),
    arg("note", "str"),
    arg("seq", "str"),
};

// The book writes the quantities and the status pair back here after each event that changes them.
// With 10 ordered, 4 filled and 6 working, a reduction that leaves 4 working makes delqty 10 - 4 -
// 4 = 2, while orderqty stays 10.
constexpr kv::Column kOrderReply[] = {
    arg("brokerid", "str"),
    arg("investoracno", "str"),
    arg("networkid", "str"),
    arg("ordertime", "str"),
    arg("orderno", "str"),
    arg("subact", "str"),
    arg("productkind", "str"),
    KV_LEGS,
    arg("bs", "str"),
    arg("ordertype", "str"),
    arg("price", "float"),
    arg("stopprice", "float"),
    arg("orderqty", "int", Start::Zero),
    arg("nomatchqty", "int", Start::Zero),
    arg("matchqty", "int", Start::Zero),
    arg("delqty", "int", Start::Zero),
    arg("pricebase", "int"),
    arg("ordercondition", "str"),
    arg("opencloseflag", "str"),
    arg("ae", "str"),
    arg("odrsrc", "str"),
    arg("odrmedia", "str"),
    arg("order_src", "str"),
    arg("tradedate", "str"),
    arg("note", "str"),
    arg("op", "str"),
    arg("aeflag", "str"),
    arg("loginid", "str"),
    arg("mdate", "str"),
    arg("orderstatus", "str"),
    arg("statuscode", "str"),
    arg("seq", "str"),
    arg("rawstatus", "str"),
};

// There is no execid, tradeseq or cumqty column. fill_event() reads those from the incoming
// report, so a repeated fill has to be recognised there and cannot be told by them from these
// records.
constexpr kv::Column kMatchReply[] = {
    arg("brokerid", "str"),  arg("investoracno", "str"), arg("networkid", "str"),   arg("matchtime", "str"),
    arg("orderno", "str"),   arg("subact", "str"),       arg("productkind", "str"), KV_LEGS,
    arg("bs", "str"),        arg("matchprice", "float"), arg("matchqty", "int"),    arg("matchseq", "str"),
    arg("pricebase", "int"), arg("note", "str"),         arg("mdate", "str"),
};

kv::Record order_object{.qualname = "FOrderObject", .doc = "海期下單物件", .columns = kOrderObject};
kv::Record replace_object{.qualname = "FReplaceObject", .doc = "海期改單物件", .columns = kReplaceObject};
kv::Record order_response{.qualname = "FOrderResponse", .doc = "海期下單回覆物件", .columns = kOrderResponse};
// nuvart.cpp names this class and FMatchReply as text in its profile, so a changed qualname must
// be changed there too.
kv::Record order_reply{.qualname = "FOrderReply", .doc = "海期委託回報物件", .columns = kOrderReply};
kv::Record match_reply{.qualname = "FMatchReply", .doc = "海期成交回報物件", .columns = kMatchReply};

const kv::ReplySpec kReplies[] = {
    {"FQueryReplyResponse", "List[FOrderReply]", "海期委託查詢回覆物件"},
    {"FQueryMatchResponse", "List[FMatchReply]", "海期成交查詢回覆物件"},
};

}  // namespace

NB_MODULE(yorvix, m) {
    m.doc() = "海期交易物件";
    // The position tells each record's role. All five pointers have the same type, so two swapped
    // by mistake may well compile.
    kv::orderkit::define_trade_records<&order_object, &replace_object, &order_response, &order_reply, &match_reply>(
        m, kReplies);
}
