// Domestic account records: margin, positions and open-position summary,
// each built from one answer row of the account query service, the reply
// record of each query, and the reply of the combination and offset
// requests.
#include "accountkit/records.hpp"

namespace nb = nanobind;

namespace {

using namespace kv::accountkit;
using namespace kv::accountkit::kinds;

// Defines the domestic account record classes from constant column tables. Each table is wrapped
// in a kv::Record, and at import the module turns each record into a Python class and adds the
// reply classes that carry them. The three records point at this one object, which is also given
// to begin_record_module before any class is made. The class names are what the service table for
// domestic accounts refers to by text, so the two have to change together.
kv::CommonRef common;

// The kind of a column is set one by one and does not follow from its name: twdinirate is declared
// with a different kind than inirate, so the list cannot be made uniform by pattern.
constexpr kv::Column kDMargin[] = {
    I("total_count"),
    I("current_count"),
    T("network_id"),
    T("company"),
    T("actno"),
    T("account_date"),
    T("currency"),
    D("exrate"),
    D("lctdab"),
    D("ltdab"),
    D("dwamt"),
    D("osprtlos"),
    D("prtlos"),
    D("optosprtlos"),
    D("optprtlos"),
    D("tpremium"),
    D("orignfee"),
    D("ctaxamt"),
    D("ordpremium"),
    D("ctdab"),
    D("ordiamt"),
    D("iamt"),
    D("mamt"),
    D("ordcexcess"),
    D("bpremium"),
    D("spremium"),
    D("optequity"),
    D("inirate"),
    D("matrate"),
    D("liquidation_ratio"),
    D("twdoptequity"),
    T("twdinirate"),
    D("twdordexcess"),
    D("securities_payment_amount"),
    D("tmp1prices"),
    D("optrate"),
    T("update_date"),
    T("update_time"),
    T("securities_valuation"),
    D("excerciseprice"),
    D("transaction_total_quota"),
    D("excess_margin"),
    T("data_source_type"),
    D("night_session_closing_ctdab"),
    D("night_session_optrate"),
    D("night_session_optequity"),
    D("night_session_iamt"),
    D("night_session_mamt"),
};

// Mixed-case names such as buyer_IAMT and reference_realPrice stand as they are; another spelling
// would be another name to Python code, which is case-sensitive. product, product_name,
// productkind and productid are four separate columns.
constexpr kv::Column kDPosition[] = {
    I("total_count"),
    I("current_count"),
    T("network_id"),
    T("company"),
    T("actno"),
    T("currency"),
    T("product"),
    T("month"),
    T("call_put"),
    D("strike_price"),
    I("ot_qty_b"),
    I("ot_qty_s"),
    I("noworder_qty_b"),
    I("noworder_qty_s"),
    I("nowmatch_qty_b"),
    I("nowmatch_qty_s"),
    I("today_close_position"),
    I("current_buy_open_position"),
    I("current_sell_open_position"),
    D("combined_buy_balance"),
    D("combined_sell_balance"),
    D("open_buy_position_average_cost"),
    D("open_sell_position_average_cost"),
    D("buyer_IAMT"),
    D("seller_IAMT"),
    D("buyer_MAMT"),
    D("seller_MAMT"),
    I("product_base_number"),
    D("reference_realPrice"),
    D("close_position_pnl"),
    T("product_name"),
    D("buy_spread_points"),
    D("sell_spread_points"),
    D("floating_pnl"),
    T("data_source_type"),
    T("productkind"),
    T("productid"),
};

// The two leg strike prices are texts, unlike the strike of a position.
constexpr kv::Column kDUnliquidation[] = {
    I("total_count"),
    I("current_count"),
    T("network_id"),
    T("company"),
    T("actno"),
    T("productid"),
    T("bs"),
    I("totalotqty"),
    D("avgmatchprice"),
    D("realprice"),
    D("reftotalpl"),
    D("ctaxamt"),
    D("commission_fee"),
    D("net_profit_loss"),
    T("leg1_product_category"),
    T("leg1_product_date"),
    T("leg1_strike_price"),
    T("leg1_call_put"),
    T("leg1_buy_sell"),
    D("leg1_average_price"),
    T("leg2_product_category"),
    T("leg2_product_date"),
    T("leg2_strike_price"),
    T("leg2_call_put"),
    T("leg2_buy_sell"),
    D("leg2_average_price"),
    T("product_name"),
    T("leg1_productid"),
    T("leg2_productid"),
    T("multiname"),
    T("data_source_type"),
};

// The record refers to the column table and to common, both with static storage. It must have
// static storage itself, because its address is used below as a template argument.
kv::Record margin{.qualname = "DMargin", .doc = "國內保證金", .columns = kDMargin, .common = &common, .typed = true};
kv::Record position{
    .qualname = "DPosition", .doc = "國內即時部位", .columns = kDPosition, .common = &common, .typed = true};
// In this record's table the leg1 and leg2 columns run in parallel, except that leg1_productid and
// leg2_productid stand together after product_name, not inside their leg's block.
kv::Record unliquidation{.qualname = "DUnliquidation",
                         .doc = "國內未平倉彙總",
                         .columns = kDUnliquidation,
                         .common = &common,
                         .typed = true};

}  // namespace

NB_MODULE(ulvada, m) {
    m.doc() = "國內帳務物件";
    // Runs before the record classes are created and receives the same common object that their
    // records point at; keep it first.
    begin_record_module(m, common);
    m.attr("DMargin") = kv::record_class<&margin>(m);
    m.attr("DPosition") = kv::record_class<&position>(m);
    m.attr("DUnliquidation") = kv::record_class<&unliquidation>(m);
    // The margin reply is typed as a single DMargin, not a list, matching the Answer::First of
    // get_margin in the domestic service. The two replies below are typed as lists because their
    // queries use Answer::Rows.
    m.attr("DMarginResponse") = kv::make_reply_record(m, "DMarginResponse", "DMargin", "保證金查詢回覆物件", true);
    m.attr("DPositionResponse") =
        kv::make_reply_record(m, "DPositionResponse", "List[DPosition]", "即時部位查詢回覆物件", true);
    m.attr("DUnliquidationResponse") =
        kv::make_reply_record(m, "DUnliquidationResponse", "List[DUnliquidation]", "未平倉彙總查詢回覆物件", true);
    // Takes no record type: this is the reply named by get_combine and get_net, whose row is null.
    m.attr("Response") = make_plain_response(m, "申請結果回覆物件");
}
