// Foreign futures trade records: the script's order and replace requests,
// the answer to a request, the tracked order and the fill that reports and
// queries give, and the reply records of the two queries.
#include "orderkit/kit.hpp"

namespace nb = nanobind;

namespace {

using orderkit::Init;
using orderkit::RecordField;
using orderkit::TradeRecord;

#define KV_LEGS                                                                                            \
    {"exchange", "str"}, {"symbol", "str"}, {"maturitymonthyear", "str"}, {"putorcall", "str"},           \
        {"strikeprice", "str"}, {"symbol2", "str"}, {"maturitymonthyear2", "str"}, {"putorcall2", "str"}, \
        {"strikeprice2", "str"}, {"side1", "str"}, {"side2", "str"}

const RecordField kOrderObject[] = {
    {"actno", "str"}, {"subactno", "str"}, KV_LEGS, {"bs", "str"}, {"ordertype", "str"}, {"price", "float"},
    {"stopprice", "float"}, {"orderqty", "int"}, {"ordercondition", "str"}, {"opencloseflag", "str"},
    {"morpex", "str"}, {"note", "str"},
};

const RecordField kReplaceObject[] = {
    {"replacetype", "str"}, {"actno", "str"}, {"orderno", "str"}, {"ordercondition", "str"},
    {"ordertype", "str"}, {"price", "float"}, {"stopprice", "float"}, {"orderqty", "int"}, {"note", "str"},
};

const RecordField kOrderResponse[] = {
    {"issend", "bool", Init::False}, {"errorcode", "str"}, {"errormsg", "str"}, {"note", "str"}, {"seq", "str"},
};

const RecordField kOrderReply[] = {
    {"brokerid", "str"}, {"investoracno", "str"}, {"networkid", "str"}, {"ordertime", "str"},
    {"orderno", "str"}, {"subact", "str"}, {"productkind", "str"}, KV_LEGS, {"bs", "str"},
    {"ordertype", "str"}, {"price", "float"}, {"stopprice", "float"}, {"orderqty", "int", Init::Zero},
    {"nomatchqty", "int", Init::Zero}, {"matchqty", "int", Init::Zero}, {"delqty", "int", Init::Zero},
    {"pricebase", "int"}, {"ordercondition", "str"}, {"opencloseflag", "str"}, {"ae", "str"},
    {"odrsrc", "str"}, {"odrmedia", "str"}, {"order_src", "str"}, {"tradedate", "str"}, {"note", "str"},
    {"op", "str"}, {"aeflag", "str"}, {"loginid", "str"}, {"mdate", "str"}, {"orderstatus", "str"},
    {"statuscode", "str"}, {"seq", "str"}, {"rawstatus", "str"},
};

const RecordField kMatchReply[] = {
    {"brokerid", "str"}, {"investoracno", "str"}, {"networkid", "str"}, {"matchtime", "str"},
    {"orderno", "str"}, {"subact", "str"}, {"productkind", "str"}, KV_LEGS, {"bs", "str"},
    {"matchprice", "float"}, {"matchqty", "int"}, {"matchseq", "str"}, {"pricebase", "int"}, {"note", "str"},
    {"mdate", "str"},
};

TradeRecord order_object{"FOrderObject", "海期下單物件", kOrderObject};
TradeRecord replace_object{"FReplaceObject", "海期改單物件", kReplaceObject};
TradeRecord order_response{"FOrderResponse", "海期下單回覆物件", kOrderResponse};
TradeRecord order_reply{"FOrderReply", "海期委託回報物件", kOrderReply};
TradeRecord match_reply{"FMatchReply", "海期成交回報物件", kMatchReply};

const kv::ReplySpec kReplies[] = {
    {"FQueryReplyResponse", "List[FOrderReply]", "海期委託查詢回覆物件"},
    {"FQueryMatchResponse", "List[FMatchReply]", "海期成交查詢回覆物件"},
};

}  // namespace

NB_MODULE(yorvix, m) {
    m.doc() = "海期交易物件";
    orderkit::define_trade_records<&order_object, &replace_object, &order_response, &order_reply, &match_reply>(
        m, kReplies);
}
