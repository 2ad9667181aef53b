"""Account records: field lists and kinds, how a row fills them (missing,
extra and malformed values), conversions through the module's Common, and
the behaviour of a data class declared in Python."""

import dataclasses
import typing

import pytest

from conftest import assert_exports, assert_same_dataclass
from korvane.account import ulvada, yorvix

# The field lists as published, "name:kind" with i integer, d decimal, t text.
FIELDS = {
    (ulvada, "DMargin"): """total_count:i current_count:i network_id:t company:t actno:t account_date:t currency:t
        exrate:d lctdab:d ltdab:d dwamt:d osprtlos:d prtlos:d optosprtlos:d optprtlos:d tpremium:d orignfee:d
        ctaxamt:d ordpremium:d ctdab:d ordiamt:d iamt:d mamt:d ordcexcess:d bpremium:d spremium:d optequity:d
        inirate:d matrate:d liquidation_ratio:d twdoptequity:d twdinirate:t twdordexcess:d
        securities_payment_amount:d tmp1prices:d optrate:d update_date:t update_time:t securities_valuation:t
        excerciseprice:d transaction_total_quota:d excess_margin:d data_source_type:t
        night_session_closing_ctdab:d night_session_optrate:d night_session_optequity:d night_session_iamt:d
        night_session_mamt:d""",
    (ulvada, "DPosition"): """total_count:i current_count:i network_id:t company:t actno:t currency:t product:t
        month:t call_put:t strike_price:d ot_qty_b:i ot_qty_s:i noworder_qty_b:i noworder_qty_s:i
        nowmatch_qty_b:i nowmatch_qty_s:i today_close_position:i current_buy_open_position:i
        current_sell_open_position:i combined_buy_balance:d combined_sell_balance:d
        open_buy_position_average_cost:d open_sell_position_average_cost:d buyer_IAMT:d seller_IAMT:d
        buyer_MAMT:d seller_MAMT:d product_base_number:i reference_realPrice:d close_position_pnl:d
        product_name:t buy_spread_points:d sell_spread_points:d floating_pnl:d data_source_type:t
        productkind:t productid:t""",
    (ulvada, "DUnliquidation"): """total_count:i current_count:i network_id:t company:t actno:t productid:t bs:t
        totalotqty:i avgmatchprice:d realprice:d reftotalpl:d ctaxamt:d commission_fee:d net_profit_loss:d
        leg1_product_category:t leg1_product_date:t leg1_strike_price:t leg1_call_put:t leg1_buy_sell:t
        leg1_average_price:d leg2_product_category:t leg2_product_date:t leg2_strike_price:t leg2_call_put:t
        leg2_buy_sell:t leg2_average_price:d product_name:t leg1_productid:t leg2_productid:t multiname:t
        data_source_type:t""",
    (yorvix, "FMargin"): """total_count:i current_count:i web_code:t web_serial:t currency:t previous_day_balance:d
        commission:d exchange_rate:d futures_tax:d deposit_withdrawal_amount:d close_pnl:d unrealized_pnl:d
        buy_option_market_value:d sell_option_market_value:d order_withholding_premium:d
        today_premium_income_expense:d net_value:d original_margin:d maintenance_margin:d available_balance:d
        order_available_margin:d today_order_margin:d performance_pnl:d variable_premium:d marking_time:t
        additional_payment:d yesterday_unrealized_pnl:d today_intraday_unrealized_pnl:d
        sell_vertical_spread_market_value:d strike_payment:d today_balance:d account_total_market_value:d
        full_original_margin:d total_market_value_risk:d risk_coefficient:d maintenance_rate:d company_type:t
        account:t group:t trader:t""",
    (yorvix, "FPosition"): """total_count:i current_count:i web_code:t web_serial:t company_type:t client_account:t
        exchange:t trade_type:t product_code:t product_year_month:t strike_price:d buy_sell_option:t net_buy:i
        net_sell:i buyer_position:i seller_position:i buyer_transaction:i seller_transaction:i buyer_order:i
        seller_order:i delivery_date:t currency:t average_deal_price:d instant_price:d unrealized_pnl:d
        close_volume:i close_pnl:d group:t trader:t abbreviation:t price_base:t""",
    (yorvix, "FUnliquidation"): """total_count:i current_count:i company_type:t client_account:t exchange:t
        buy_sell_type_1:t trade_type_1:t product_code_1:t product_year_month_1:t strike_price_1:d
        buy_sell_option_1:t open_interest_1:i settlement_price_1:d spot_price_1:d unrealized_pnl_1:d
        initial_margin_1:d maintenance_margin_1:d currency_1:t deal_price_1:d broker_code:t
        unrealized_pnl_ntd_1:d commission_1:d business_tax_1:d net_open_interest_pnl_1:d
        net_open_interest_pnl_ntd_1:d group:t trader:t abbreviation:t backend_pricebase:t display_pricebase:t""",
}
KIND_TYPE = {"i": int, "d": float, "t": str}
DEFAULT = {"i": 0, "d": 0.0, "t": ""}
RECORDS = [pytest.param(mod, name, [tuple(f.split(":")) for f in spec.split()], id=name)
           for (mod, name), spec in FIELDS.items()]


@pytest.mark.parametrize("mod, name, fields", RECORDS)
def test_fields_in_order_with_their_kinds(mod, name, fields):
    cls = getattr(mod, name)
    assert [(f.name, f.type) for f in dataclasses.fields(cls)] == [(n, KIND_TYPE[k]) for n, k in fields]


@pytest.mark.parametrize("mod, name, fields", RECORDS)
def test_a_row_of_texts(mod, name, fields):
    """Numbers arrive as texts: whole numbers, decimals, digit-only texts."""
    wire = {"i": "12", "d": "-3.25", "t": "0042"}
    row = {n: wire[k] for n, k in fields}
    row["not_a_field"] = "ignored"
    rec = getattr(mod, name)(row)
    want = {"i": 12, "d": -3.25, "t": "0042"}
    assert dataclasses.asdict(rec) == {n: want[k] for n, k in fields}
    assert all(type(getattr(rec, n)) is KIND_TYPE[k] for n, k in fields)


@pytest.mark.parametrize("mod, name, fields", RECORDS)
def test_missing_keys_take_the_kind_default(mod, name, fields):
    last, kind = fields[-1]
    rec = getattr(mod, name)({last: None})
    assert dataclasses.asdict(rec) == {n: DEFAULT[k] for n, k in fields}


@pytest.mark.parametrize("mod, name, fields", RECORDS)
def test_a_row_in_other_keys_is_refused(mod, name, fields):
    with pytest.raises(KeyError) as err:
        getattr(mod, name)({"TOTAL_COUNT": "1", "foo": 2})
    assert err.value.args == (fields[0][0],)


VALUES = [
    # kind, value given, value kept
    ("i", 7, 7), ("i", "7", 7), ("i", " 7 ", 7), ("i", "5.0000", 5), ("i", "", 0), ("i", None, 0), ("i", 5.0, 5),
    ("d", "1.5", 1.5), ("d", 2, 2.0), ("d", "", 0.0), ("d", None, 0.0), ("d", "1e3", 1000.0),
    ("t", "abc", "abc"), ("t", "", ""), ("t", None, ""), ("t", 123, "123"), ("t", 1.5, "1.5"),
]


@pytest.mark.parametrize("kind, given, kept", VALUES)
def test_values_by_kind(kind, given, kept):
    field = {"i": "ot_qty_b", "d": "strike_price", "t": "product"}[kind]
    value = getattr(ulvada.DPosition({field: given}), field)
    assert value == kept and type(value) is type(kept)


MALFORMED = [("ot_qty_b", "1.5", ValueError), ("ot_qty_b", "abc", ValueError), ("ot_qty_b", True, TypeError),
             ("strike_price", "21,000", ValueError), ("strike_price", [], TypeError),
             ("product", ["TXF"], TypeError), ("product", {"a": 1}, TypeError)]


@pytest.mark.parametrize("field, given, error", MALFORMED)
def test_malformed_values_name_their_field(field, given, error):
    with pytest.raises(error, match=rf"^DPosition\.{field}: "):
        ulvada.DPosition({field: given})


@pytest.mark.parametrize("row", [None, [("total_count", 1)], "total_count", 5])
def test_a_row_that_is_no_mapping_is_refused(row):
    with pytest.raises(TypeError):
        yorvix.FMargin(row)


def test_constructor_arguments():
    assert ulvada.DMargin(data={"total_count": 1}).total_count == 1
    with pytest.raises(TypeError):
        ulvada.DMargin()
    with pytest.raises(TypeError):
        ulvada.DMargin({"total_count": 1}, {})


def test_conversions_go_through_the_modules_common(monkeypatch):
    class Loud:
        @staticmethod
        def parse_number(v):
            return ("n", v)

        @staticmethod
        def parse_float(v):
            return ("f", v)
    monkeypatch.setattr(yorvix, "Common", Loud)
    rec = yorvix.FPosition({"net_buy": "1", "strike_price": "2", "exchange": "CME"})
    assert (rec.net_buy, rec.strike_price, rec.exchange) == (("n", "1"), ("f", "2"), "CME")
    assert rec.total_count == 0          # a missing key is not converted


@pytest.mark.parametrize("mod, name, fields", RECORDS)
def test_record_is_the_data_class_its_python_twin_is(mod, name, fields):
    cls = getattr(mod, name)
    twin = dataclasses.make_dataclass(name, [(n, KIND_TYPE[k]) for n, k in fields])
    assert_same_dataclass(cls, twin)
    assert cls.__module__ == mod.__name__
    row = {fields[0][0]: "3", fields[-1][0]: "7"}
    ours = cls(row)
    assert repr(ours) == repr(twin(**dataclasses.asdict(ours)))
    assert ours == cls(dict(row)) and ours != cls({fields[0][0]: "4"})


def test_module_names():
    common = ["Common", "function", "dataclass", "List"]
    assert_exports(ulvada, common + ["DMargin", "DPosition", "DUnliquidation", "DMarginResponse",
                                     "DPositionResponse", "DUnliquidationResponse", "Response"])
    assert_exports(yorvix, common + ["FMargin", "FPosition", "FUnliquidation", "FMarginResponse",
                                     "FPositionResponse", "FUnliquidationResponse"])


@pytest.mark.parametrize("mod, name, data_type", [
    (ulvada, "DMarginResponse", ulvada.DMargin),
    (ulvada, "DPositionResponse", typing.List[ulvada.DPosition]),
    (ulvada, "DUnliquidationResponse", typing.List[ulvada.DUnliquidation]),
    (yorvix, "FMarginResponse", typing.List[yorvix.FMargin]),
    (yorvix, "FPositionResponse", typing.List[yorvix.FPosition]),
    (yorvix, "FUnliquidationResponse", typing.List[yorvix.FUnliquidation]),
])
def test_reply_records(mod, name, data_type):
    cls = getattr(mod, name)
    assert_same_dataclass(cls, dataclasses.make_dataclass(name, [("ok", bool), ("error", str), ("data", data_type)]))
    r = cls(ok=False, error="x", data=None)
    assert (r.ok, r.error, r.data) == (False, "x", None)
    with pytest.raises(TypeError):
        cls(ok=True, error="")


def test_response_keeps_ok_and_error_and_takes_data():
    R = ulvada.Response
    assert_same_dataclass(R, dataclasses.make_dataclass("Response", [("ok", bool), ("error", str)]))
    r = R(ok=False, error="無此組合商品")
    assert repr(r) == "Response(ok=False, error='無此組合商品')"
    assert R(ok=False, error="x", data=None) == R(False, "x")
    assert not hasattr(R(True, "", data=None), "data")
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'error'"):
        R(ok=True)


def test_services_import_the_record_modules():
    from korvane.account import pexolm, rindal
    for name in ("DMargin", "DPositionResponse", "Response"):
        assert getattr(pexolm, name) is getattr(ulvada, name)
    for name in ("FMargin", "FUnliquidationResponse"):
        assert getattr(rindal, name) is getattr(yorvix, name)
