// Domestic futures trade records: the script's order and replace requests,
// the answer to a request, the tracked order and the fill that reports and
// queries give, and the reply records of the two queries.
#include "orderkit/kit.hpp"

namespace nb = nanobind;

namespace {

using kv::Start;
using kv::columns::arg;

// order() copies these into the packet by name, with one exception: where morpex is "Y" the
// packet's opencloseflag is "2", whatever the script put in opencloseflag.
constexpr kv::Column kOrderObject[] = {
    arg("actno", "str"),         arg("subactno", "str"), arg("productid", "str"), arg("bs", "str"),
    arg("ordertype", "str"),     arg("price", "float"),  arg("orderqty", "int"),  arg("ordercondition", "str"),
    arg("opencloseflag", "str"), arg("morpex", "str"),   arg("note", "str"),
};

// Which columns count depends on replacetype: replace_order() takes orderqty from here only for a
// reduction, and ordertype, price and ordercondition only for a change. Otherwise the tracked
// order's values go out, so a price given with a cancellation has no effect.
constexpr kv::Column kReplaceObject[] = {
    arg("replacetype", "str"), arg("orderno", "str"),   arg("orderqty", "int"), arg("actno", "str"),
    arg("note", "str"),        arg("ordertype", "str"), arg("price", "float"),  arg("ordercondition", "str"),
};

// issend starts False, and send() turns it True only after sendall has returned. A refused request
// keeps False and carries errorcode and errormsg instead.
constexpr kv::Column kOrderResponse[] = {
    arg("issend", "bool", Start::False),
    arg("errorcode", "str"),
    arg("errormsg", "str"),
    arg("note", "str"),
    arg("seq", "str"),
};

// The four quantities start at 0, not null: balance() in the book returns early unless filled,
// working and removed are ints. It keeps orderqty = matchqty + nomatchqty + delqty, so 10 ordered,
// 3 filled and 5 working give 10 - 3 - 5 = 2 removed.
constexpr kv::Column kOrderReply[] = {
    arg("brokerid", "str"),
    arg("investoracno", "str"),
    arg("networkid", "str"),
    arg("ordertime", "str"),
    arg("orderno", "str"),
    arg("subact", "str"),
    arg("productkind", "str"),
    arg("productid", "str"),
    arg("bs", "str"),
    arg("ordertype", "str"),
    arg("price", "float"),
    arg("orderqty", "int", Start::Zero),
    arg("nomatchqty", "int", Start::Zero),
    arg("matchqty", "int", Start::Zero),
    arg("delqty", "int", Start::Zero),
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

constexpr kv::Column kMatchReply[] = {
    arg("brokerid", "str"),          arg("investoracno", "str"),      arg("networkid", "str"),
    arg("matchtime", "str"),         arg("orderno", "str"),           arg("subact", "str"),
    arg("productkind", "str"),       arg("productid", "str"),         arg("bs", "str"),
    arg("matchprice", "float"),      arg("matchqty", "int"),          arg("matchseq", "str"),
    arg("matchpricefoot1", "float"), arg("matchpricefoot2", "float"), arg("note", "str"),
};

kv::Record order_object{.qualname = "DOrderObject", .doc = "下單物件", .columns = kOrderObject};
kv::Record replace_object{.qualname = "DReplaceObject", .doc = "改單物件", .columns = kReplaceObject};
// new_response() finds this class by its qualname text and calls it with no arguments, so a column
// that had to be given would break order entry.
kv::Record order_response{.qualname = "DOrderResponse", .doc = "下單回覆物件", .columns = kOrderResponse};
kv::Record order_reply{.qualname = "DOrderReply", .doc = "委託回報物件", .columns = kOrderReply};
kv::Record match_reply{.qualname = "DMatchReply", .doc = "成交回報物件", .columns = kMatchReply};

// The list types are plain text: a record's qualname changed above must be changed here by hand.
const kv::ReplySpec kReplies[] = {
    {"DQueryReplyResponse", "List[DOrderReply]", "委託查詢回覆物件"},
    {"DQueryMatchResponse", "List[DMatchReply]", "成交查詢回覆物件"},
};

}  // namespace

NB_MODULE(ulvada, m) {
    m.doc() = "內期交易物件";
    kv::orderkit::define_trade_records<&order_object, &replace_object, &order_response, &order_reply, &match_reply>(
        m, kReplies);
}
