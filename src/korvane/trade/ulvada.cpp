// Domestic futures trade records: the script's order and replace requests,
// the answer to a request, the tracked order and the fill that reports and
// queries give, and the reply records of the two queries.
#include "orderkit/kit.hpp"

namespace nb = nanobind;

namespace {

using orderkit::Init;
using orderkit::RecordField;
using orderkit::TradeRecord;

const RecordField kOrderObject[] = {
    {"actno", "str"}, {"subactno", "str"}, {"productid", "str"}, {"bs", "str"}, {"ordertype", "str"},
    {"price", "float"}, {"orderqty", "int"}, {"ordercondition", "str"}, {"opencloseflag", "str"},
    {"morpex", "str"}, {"note", "str"},
};

const RecordField kReplaceObject[] = {
    {"replacetype", "str"}, {"orderno", "str"}, {"orderqty", "int"}, {"actno", "str"}, {"note", "str"},
    {"ordertype", "str"}, {"price", "float"}, {"ordercondition", "str"},
};

const RecordField kOrderResponse[] = {
    {"issend", "bool", Init::False}, {"errorcode", "str"}, {"errormsg", "str"}, {"note", "str"}, {"seq", "str"},
};

const RecordField kOrderReply[] = {
    {"brokerid", "str"}, {"investoracno", "str"}, {"networkid", "str"}, {"ordertime", "str"},
    {"orderno", "str"}, {"subact", "str"}, {"productkind", "str"}, {"productid", "str"}, {"bs", "str"},
    {"ordertype", "str"}, {"price", "float"}, {"orderqty", "int", Init::Zero},
    {"nomatchqty", "int", Init::Zero}, {"matchqty", "int", Init::Zero}, {"delqty", "int", Init::Zero},
    {"ordercondition", "str"}, {"opencloseflag", "str"}, {"ae", "str"}, {"odrsrc", "str"}, {"odrmedia", "str"},
    {"order_src", "str"}, {"tradedate", "str"}, {"note", "str"}, {"op", "str"}, {"aeflag", "str"},
    {"loginid", "str"}, {"mdate", "str"}, {"orderstatus", "str"}, {"statuscode", "str"}, {"seq", "str"},
    {"rawstatus", "str"},
};

const RecordField kMatchReply[] = {
    {"brokerid", "str"}, {"investoracno", "str"}, {"networkid", "str"}, {"matchtime", "str"},
    {"orderno", "str"}, {"subact", "str"}, {"productkind", "str"}, {"productid", "str"}, {"bs", "str"},
    {"matchprice", "float"}, {"matchqty", "int"}, {"matchseq", "str"}, {"matchpricefoot1", "float"},
    {"matchpricefoot2", "float"}, {"note", "str"},
};

TradeRecord order_object{"DOrderObject", "下單物件", kOrderObject};
TradeRecord replace_object{"DReplaceObject", "改單物件", kReplaceObject};
TradeRecord order_response{"DOrderResponse", "下單回覆物件", kOrderResponse};
TradeRecord order_reply{"DOrderReply", "委託回報物件", kOrderReply};
TradeRecord match_reply{"DMatchReply", "成交回報物件", kMatchReply};

const kv::ReplySpec kReplies[] = {
    {"DQueryReplyResponse", "List[DOrderReply]", "委託查詢回覆物件"},
    {"DQueryMatchResponse", "List[DMatchReply]", "成交查詢回覆物件"},
};

}  // namespace

NB_MODULE(ulvada, m) {
    m.doc() = "內期交易物件";
    orderkit::define_trade_records<&order_object, &replace_object, &order_response, &order_reply, &match_reply>(
        m, kReplies);
}
