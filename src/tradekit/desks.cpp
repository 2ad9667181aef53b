// What differs between the domestic and the foreign trading service, as
// data.
//
//                          domestic (Morpex)             foreign (Nuvart)
//   order logic, packet    Brisen, Send200               Ostrim, Send210
//   reports                300 / 301 (Response300/301)   310 / 311 (Response310/311)
//   frame handler's param  message                       msg
//   order answer "200"     every answer refuses          a code of "0" or all zeros accepts
//   new order              the product's kind (Common),  the legs tell the kind; stop price,
//                          one product id                price base 0, two legs
//   symbol check           none                          the first leg, before the limiter
//   signed packet's id     the settings' signid          "New"
//   failure texts          "order - " + text, logged     order: the text itself, reported
//                          first                         before it is logged
//   replace exception      "replace_order -Exception "   "orderSend -Exception "
//   query rows             30 / 15 keys                  42 / 23 keys
//   query failure          query_reply logs, then        both report, then log
//                          reports
//   reload normalises      price; four quantities        price, stop price; four quantities,
//                                                        price base
//   class constants        none                          the 36 of Ostrim
#include "tradekit/tradekit.hpp"

namespace kv::tradekit {
namespace {

constexpr const char *kDomesticNew[] = {"productid", "bs", "ordertype", "price", "orderqty", "ordercondition"};
constexpr const char *kDomesticTracked[] = {"subact", "productid", "bs"};

#define KV_LEGS                                                                                                      \
    "exchange", "symbol", "maturitymonthyear", "putorcall", "strikeprice", "side1", "symbol2", "maturitymonthyear2", \
        "putorcall2", "strikeprice2", "side2"

constexpr const char *kForeignNew[] = {KV_LEGS, "bs", "ordertype", "price", "stopprice", "orderqty", "ordercondition"};
constexpr const char *kForeignTracked[] = {"subact", KV_LEGS, "bs"};

constexpr const char *kDomesticReplyKeys[] = {
    "brokerid",    "investoracno", "networkid",   "ordertime",      "orderno",       "subact",
    "productkind", "productid",    "bs",          "ordertype",      "price",         "orderqty",
    "nomatchqty",  "matchqty",     "delqty",      "ordercondition", "opencloseflag", "ae",
    "odrsrc",      "odrmedia",     "order_src",   "tradedate",      "note",          "aeflag",
    "loginid",     "mdate",        "orderstatus", "statuscode",     "seq",           "rawstatus",
};
constexpr const char *kDomesticMatchKeys[] = {
    "brokerid",        "investoracno",    "networkid", "matchtime",  "orderno",  "subact",
    "productkind",     "productid",       "bs",        "matchprice", "matchqty", "matchseq",
    "matchpricefoot1", "matchpricefoot2", "note",
};

constexpr const char *kForeignReplyKeys[] = {
    "brokerid",
    "investoracno",
    "networkid",
    "ordertime",
    "orderno",
    "subact",
    "productkind",
    "exchange",
    "symbol",
    "maturitymonthyear",
    "putorcall",
    "strikeprice",
    "symbol2",
    "maturitymonthyear2",
    "putorcall2",
    "strikeprice2",
    "side1",
    "side2",
    "bs",
    "ordertype",
    "price",
    "stopprice",
    "orderqty",
    "nomatchqty",
    "matchqty",
    "delqty",
    "pricebase",
    "ordercondition",
    "opencloseflag",
    "ae",
    "odrsrc",
    "odrmedia",
    "order_src",
    "tradedate",
    "note",
    "aeflag",
    "loginid",
    "mdate",
    "orderstatus",
    "statuscode",
    "seq",
    "rawstatus",
};
constexpr const char *kForeignMatchKeys[] = {
    "brokerid",           "investoracno", "networkid",         "matchtime", "orderno",     "subact",
    "exchange",           "symbol",       "maturitymonthyear", "putorcall", "strikeprice", "symbol2",
    "maturitymonthyear2", "putorcall2",   "strikeprice2",      "side1",     "side2",       "bs",
    "matchprice",         "matchqty",     "matchseq",          "pricebase", "note",
};

constexpr const char *kDomesticFloats[] = {"price"};
constexpr const char *kDomesticNumbers[] = {"orderqty", "nomatchqty", "matchqty", "delqty"};
constexpr const char *kForeignFloats[] = {"price", "stopprice"};
constexpr const char *kForeignNumbers[] = {"orderqty", "nomatchqty", "matchqty", "delqty", "pricebase"};

}  // namespace

Desk domestic{
    .cls = "Morpex",
    .order_doc = "下單\nArgs:\n    obj (DOrderObject): 下單物件",
    .replace_doc = "改單\nArgs:\n    obj (DReplaceObject): 改單物件",
    .logic = "Brisen",
    .response = "DOrderResponse",
    .message_param = "message",
    .reply_code = "300",
    .reply_report = "Response300",
    .match_code = "301",
    .match_report = "Response301",
    .answers = AnswerRule::Every,
    .order = {"order", "order - ", "order - ", false, "orderSend -sign error ", "orderSend -Exception "},
    .replace = {"replace_order", "replace_order - ", "replace_order - ", false, "replace_order -sign error ",
                "replace_order -Exception "},
    .packet = "Send200",
    .symbol_check = false,
    .kind_rule = KindRule::Product,
    .new_fields = kDomesticNew,
    .tracked_fields = kDomesticTracked,
    .price_base = false,
    .signed_id = nullptr,
    .reply_query = {"query_reply", "query_reply - ", "&begin_order_time=", "&end_order_time=",
                    "/DOrderReply?investorNo=", "DOrderReply", "DQueryReplyResponse", kDomesticReplyKeys, false},
    .match_query = {"query_match", "query_match - Exception ", "&beginMatchTime=", "&endMatchTime=",
                    "/DMatchReply?investorNo=", "DMatchReply", "DQueryMatchResponse", kDomesticMatchKeys, true},
    .float_fields = kDomesticFloats,
    .number_fields = kDomesticNumbers,
    .carries_constants = false,
};

Desk foreign{
    .cls = "Nuvart",
    .order_doc = "下單\nArgs:\n    obj (FOrderObject): 下單物件",
    .replace_doc = "改單\nArgs:\n    obj (FReplaceObject): 改單物件",
    .logic = "Ostrim",
    .response = "FOrderResponse",
    .message_param = "msg",
    .reply_code = "310",
    .reply_report = "Response310",
    .match_code = "311",
    .match_report = "Response311",
    .answers = AnswerRule::CodeZero,
    .order = {"order", "order ", "", true, "orderSend -sign error ", "orderSend -Exception "},
    .replace = {"replace_order", "replace_order - ", "replace_order - ", false, "replace_order -sign error ",
                "orderSend -Exception "},
    .packet = "Send210",
    .symbol_check = true,
    .kind_rule = KindRule::Legs,
    .new_fields = kForeignNew,
    .tracked_fields = kForeignTracked,
    .price_base = true,
    .signed_id = "New",
    .reply_query = {"query_reply", "query_reply - ", "&begin_order_time=", "&end_order_time=",
                    "/FOrderReply?investorNo=", "FOrderReply", "FQueryReplyResponse", kForeignReplyKeys, true},
    .match_query = {"query_match", "query_match - Exception ", "&beginMatchTime=", "&endMatchTime=",
                    "/FMatchReply?investorNo=", "FMatchReply", "FQueryMatchResponse", kForeignMatchKeys, true},
    .float_fields = kForeignFloats,
    .number_fields = kForeignNumbers,
    .carries_constants = true,
};

}  // namespace kv::tradekit
