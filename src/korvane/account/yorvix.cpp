// Foreign account records: margin, positions and open-position summary,
// each built from one answer row of the account query service, and the
// reply record of each query.
#include "accountkit/records.hpp"

namespace nb = nanobind;

namespace {

using namespace kv::accountkit;
using namespace kv::accountkit::kinds;

// Defines the foreign account record classes in the same way as the domestic ones: constant column
// tables, one kv::Record for each, and Python classes made from them at import. The three records
// share this one object, and begin_record_module receives it before the classes are built. The
// reply classes are then added under the names that the foreign service table refers to by text.
kv::CommonRef common;

// Several texts hold digits only (serial numbers, account numbers, months,
// price bases); they stay texts.
constexpr kv::Column kFMargin[] = {
    I("total_count"),
    I("current_count"),
    T("web_code"),
    T("web_serial"),
    T("currency"),
    D("previous_day_balance"),
    D("commission"),
    D("exchange_rate"),
    D("futures_tax"),
    D("deposit_withdrawal_amount"),
    D("close_pnl"),
    D("unrealized_pnl"),
    D("buy_option_market_value"),
    D("sell_option_market_value"),
    D("order_withholding_premium"),
    D("today_premium_income_expense"),
    D("net_value"),
    D("original_margin"),
    D("maintenance_margin"),
    D("available_balance"),
    D("order_available_margin"),
    D("today_order_margin"),
    D("performance_pnl"),
    D("variable_premium"),
    T("marking_time"),
    D("additional_payment"),
    D("yesterday_unrealized_pnl"),
    D("today_intraday_unrealized_pnl"),
    D("sell_vertical_spread_market_value"),
    D("strike_payment"),
    D("today_balance"),
    D("account_total_market_value"),
    D("full_original_margin"),
    D("total_market_value_risk"),
    D("risk_coefficient"),
    D("maintenance_rate"),
    T("company_type"),
    T("account"),
    T("group"),
    T("trader"),
};

// The account column is client_account here and in the summary table, but plain account in the
// margin table, so code that handles several of these records cannot use one name for it. The
// buyer and seller columns come in pairs, buyer first.
constexpr kv::Column kFPosition[] = {
    I("total_count"),
    I("current_count"),
    T("web_code"),
    T("web_serial"),
    T("company_type"),
    T("client_account"),
    T("exchange"),
    T("trade_type"),
    T("product_code"),
    T("product_year_month"),
    D("strike_price"),
    T("buy_sell_option"),
    I("net_buy"),
    I("net_sell"),
    I("buyer_position"),
    I("seller_position"),
    I("buyer_transaction"),
    I("seller_transaction"),
    I("buyer_order"),
    I("seller_order"),
    T("delivery_date"),
    T("currency"),
    D("average_deal_price"),
    D("instant_price"),
    D("unrealized_pnl"),
    I("close_volume"),
    D("close_pnl"),
    T("group"),
    T("trader"),
    T("abbreviation"),
    T("price_base"),
};

// Unlike the domestic summary, where leg strikes are texts, strike_price_1 has the same column
// kind as strike_price in the position table. Many names end in _1 although no _2 columns exist,
// and the suffix is part of the name. This table has no web_code or web_serial, so its columns do
// not line up with those of the other two tables.
constexpr kv::Column kFUnliquidation[] = {
    I("total_count"),
    I("current_count"),
    T("company_type"),
    T("client_account"),
    T("exchange"),
    T("buy_sell_type_1"),
    T("trade_type_1"),
    T("product_code_1"),
    T("product_year_month_1"),
    D("strike_price_1"),
    T("buy_sell_option_1"),
    I("open_interest_1"),
    D("settlement_price_1"),
    D("spot_price_1"),
    D("unrealized_pnl_1"),
    D("initial_margin_1"),
    D("maintenance_margin_1"),
    T("currency_1"),
    D("deal_price_1"),
    T("broker_code"),
    D("unrealized_pnl_ntd_1"),
    D("commission_1"),
    D("business_tax_1"),
    D("net_open_interest_pnl_1"),
    D("net_open_interest_pnl_ntd_1"),
    T("group"),
    T("trader"),
    T("abbreviation"),
    T("backend_pricebase"),
    T("display_pricebase"),
};

// margin, position and unliquidation are also the names used by the domestic records. The unnamed
// namespace gives them internal linkage, so the two sets stay apart even if both sources are
// linked into one program.
kv::Record margin{.qualname = "FMargin", .doc = "國外保證金", .columns = kFMargin, .common = &common, .typed = true};
kv::Record position{
    .qualname = "FPosition", .doc = "國外即時部位", .columns = kFPosition, .common = &common, .typed = true};
// A distinct object is needed for each class, since record_class takes the record's address as a
// template argument and so gets a separate instantiation for each.
kv::Record unliquidation{.qualname = "FUnliquidation",
                         .doc = "國外未平倉彙總",
                         .columns = kFUnliquidation,
                         .common = &common,
                         .typed = true};

}  // namespace

// This name forms the PyInit_ symbol and is also the last part of korvane.account.yorvix, the
// module path written in the foreign service table. Renaming the module means changing both.
NB_MODULE(yorvix, m) {
    m.doc() = "國外帳務物件";
    // Has to stay ahead of the record_class calls, whose records all point at this common object.
    begin_record_module(m, common);
    m.attr("FMargin") = kv::record_class<&margin>(m);
    m.attr("FPosition") = kv::record_class<&position>(m);
    m.attr("FUnliquidation") = kv::record_class<&unliquidation>(m);
    // Foreign margin is typed as a list of FMargin, whereas the domestic reply holds a single
    // DMargin. This follows Answer::Rows in the foreign get_margin, so callers cannot treat the
    // two margin replies alike.
    m.attr("FMarginResponse") =
        kv::make_reply_record(m, "FMarginResponse", "List[FMargin]", "保證金查詢回覆物件", true);
    m.attr("FPositionResponse") =
        kv::make_reply_record(m, "FPositionResponse", "List[FPosition]", "即時部位查詢回覆物件", true);
    m.attr("FUnliquidationResponse") =
        kv::make_reply_record(m, "FUnliquidationResponse", "List[FUnliquidation]", "未平倉彙總查詢回覆物件", true);
}
