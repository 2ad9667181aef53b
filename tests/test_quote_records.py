"""Quote records of korvane.quote.ulvada, .yorvix and .axmera.

Each record class is checked against a data class declared here, in Python,
from this file's own field tables: same fields, types, options, text form and
equality.  The expected field values are worked out from the same tables with
the interpreter's own float() and int(), never with the package's code.
"""

import copy
import dataclasses
import inspect
import math
import pickle
import random
import sys
import types
import typing

import pytest

from conftest import assert_exports, assert_same_dataclass, run_fresh
from korvane.core import common as common_module
from korvane.core.common import Common
from korvane.quote import axmera, ulvada, yorvix

OWN_LINE = "\n    {}\n    ".format
# Each module's public names as loaded, before a test here replaces or removes
# one (putting a removed name back moves it to the end).
LOADED_NAMES = {m: [k for k in vars(m) if not k.startswith("_")] for m in (ulvada, yorvix, axmera)}
NOTE = "Subclasses of built-in types are refused here: pass a plain list."


# ---------------------------------------------------------------- helpers

def twin_of(name, fields, doc=None):
    """A data class declared in Python with the given (name, type) fields."""
    ns = {} if doc is None else {"__doc__": doc}
    return dataclasses.make_dataclass(name, fields, namespace=ns)


def assert_same_form(cls, twin, module):
    """`cls` is the data class that `twin` is, field by field, and stands in
    `module` under its own name."""
    assert_same_dataclass(cls, twin)
    assert cls.__doc__ == twin.__doc__
    assert cls.__name__ == cls.__qualname__ == twin.__name__
    assert cls.__module__ == module.__name__
    assert cls.__bases__ == (object,)
    assert getattr(module, cls.__name__) is cls


def assert_same_record(rec, twin, values):
    """`rec` holds `values` and behaves as the twin instance holding them."""
    other = twin(**values)
    assert vars(rec) == values and list(vars(rec)) == list(values)
    for name, value in values.items():
        assert type(getattr(rec, name)) is type(value), name
    assert repr(rec) == repr(other)
    assert rec != other and other != rec           # same values, another class
    assert rec == copy.copy(rec) and rec is not copy.copy(rec)
    assert pickle.loads(pickle.dumps(rec)) == rec
    with pytest.raises(TypeError, match="unhashable"):
        hash(rec)
    with pytest.raises(TypeError, match="unhashable"):
        {rec: 1}


# How a field's expected value is worked out from its list element: as it is,
# or by the interpreter's float() and int().  (The domestic and foreign records
# read their numbers through Common, which agrees with those on plain decimals.)
AS_IS, FLOAT, INT = None, "float", "int"
CONVERT = {AS_IS: lambda x: x, FLOAT: float, INT: int}


def expected(row, table):
    """Field values from a wire row by (name, type, index, conversion) rows."""
    return {name: CONVERT[conv](row[index]) for name, _, index, conv in table}


class ListKind(list):
    pass


class DictKind(dict):
    pass


REFUSED = [
    ((), "tuple", False),
    (None, "NoneType", False),
    (ListKind(), "ListKind", True),
    (DictKind(), "DictKind", False),
    ({}, "dict", False),
    ("abc", "str", False),
]


def assert_refused(make, value, type_name, noted):
    with pytest.raises(TypeError) as info:
        make(value)
    assert str(info.value) == f"Argument 'data' has incorrect type (expected list, got {type_name})"
    assert getattr(info.value, "__notes__", []) == ([NOTE] if noted else [])


# ================================================================ ulvada

TRADE_SCALARS = [
    ("commodityid", "str", 0, AS_IS), ("infotime", "str", 1, AS_IS), ("matchprice", "float", 2, FLOAT),
    ("matchquantity", "int", 3, INT), ("matchtotalqty", "int", 4, INT), ("matchbuycnt", "int", 5, INT),
    ("matchsellcnt", "int", 6, INT), ("matchtime", "str", 7, AS_IS),
]
BOOK = ([("commodityid", "str", 0, AS_IS)]
        + [(f"bp{k}", "float", 2 * k - 1, FLOAT) for k in range(1, 6)]
        + [(f"bq{k}", "int", 2 * k, INT) for k in range(1, 6)]
        + [(f"sp{k}", "float", 2 * k + 9, FLOAT) for k in range(1, 6)]
        + [(f"sq{k}", "int", 2 * k + 10, INT) for k in range(1, 6)])
SETTLE_FIELDS = [
    "period_high_price", "period_low_price", "daily_high_price", "daily_low_price", "open_price",
    "last_bid_price", "last_ask_price", "close_price", "total_bid_orders", "total_bid_volume",
    "total_ask_orders", "total_ask_volume", "total_trades", "total_trade_volume", "merged_bid_orders",
    "merged_bid_volume", "merged_ask_orders", "merged_ask_volume", "merged_volume", "settlement_price",
    "open_interest", "block_trade_volume",
]
SETTLE = [("commodityid", "str", 0, AS_IS)] + [
    (name, "float", i, FLOAT) if ("price" in name) else (name, "int", i, INT)
    for i, name in enumerate(SETTLE_FIELDS, 1)
]

BOOK_ROW = (["TXFG5"] + [x for k in range(5) for x in (f"{21820 - k}.00", str(3 + k))]
            + [x for k in range(5) for x in (f"{21821 + k}.00", str(4 + k))])

# class, docstring, field table, one real row
ULVADA_RECORDS = [
    ("DTickDataTrade", "成交價揭示", TRADE_SCALARS,
     ["TXFG5", "084500060000", "21820.00", "3", "159", "100", "90", "084500000000"]),
    ("DTickDataHighLow", "最高最低價揭示",
     [("commodityid", "str", 0, AS_IS), ("showtime", "str", 1, AS_IS),
      ("dayhighprice", "float", 2, FLOAT), ("daylowprice", "float", 3, FLOAT)],
     ["TXFG5", "093015250000", "21970.00", "21790.00\n"]),
    ("DTickDataBeforeTrade", "盤前揭示成交價揭示", TRADE_SCALARS,
     ["TXFG5", "084459000000", "21815.00", "12", "12", "0", "0", "084459000000"]),
    ("DIndexData", "現貨價",
     [("index_kind", "str", 0, AS_IS), ("index_time", "str", 1, AS_IS), ("index_value", "float", 2, FLOAT)],
     ["TXF", "090000000000", "22003.51"]),
    ("DTickDataBidOffer", "委託簿揭示", BOOK, BOOK_ROW),
    ("DTickDataBeforeBidOffer", "盤前委託簿揭示", BOOK, BOOK_ROW),
    ("DTickDataOpen", "開盤價揭示",
     [("commodityid", "str", 0, AS_IS), ("opentime", "str", 1, AS_IS),
      ("openprice", "float", 2, FLOAT), ("openquantity", "int", 3, INT)],
     ["TXFG5", "084500060000", "21820", "159\n"]),
    ("DTickDataSettle", OWN_LINE("收盤行情資料訊息含結算價及未平倉合約數"), SETTLE,
     ["TXFG5"] + [f"{21900 - i}.00" for i in range(8)] + [str(100 + i) for i in range(11)]
     + ["21833.00", "80000", "12"]),
]
ULVADA_EXTRA = {"DTickDataTrade": [("matchpricedata", "List[float]"), ("matchqtydata", "List[int]")]}

ULVADA_REPLIES = [
    ("DTickDataSettleResponse", "DTickDataSettle", "收盤行情資料訊息含結算價及未平倉合約數回覆物件"),
    ("DTickDataTradeResponse", "DTickDataTrade", "成交價量查詢回覆物件"),
    ("DTickDataBeforeTradeResponse", "DTickDataBeforeTrade", "試撮成交價量查詢回覆物件"),
    ("DTickDataHighLowResponse", "DTickDataHighLow", "最高最低價查詢回覆物件"),
    ("DTickDataOpenResponse", "DTickDataOpen", "開盤價查詢回覆物件"),
    ("DIndexDataResponse", "DIndexData", "現貨價格查詢回覆物件"),
    ("DTickDataBidOfferResponse", "DTickDataBidOffer", "最佳買賣價查詢回覆物件"),
    ("DTickDataBeforeBidOfferResponse", "DTickDataBeforeBidOffer", "試撮最佳買賣價查詢回覆物件"),
]

BAR_FIELDS = [("productId", "str"), ("productkind", "str"), ("date", "str"), ("time", "str"),
              ("open", "float"), ("high", "float"), ("low", "float"), ("close", "float"), ("volume", "int")]
BAR_DEFAULTS = {"productId": "", "productkind": "", "date": "", "time": "",
                "open": 0.0, "high": 0.0, "low": 0.0, "close": 0.0, "volume": 0}


def test_ulvada_reply_text_form():
    rec = ulvada.DTickDataOpenResponse(True, "", ulvada.DTickDataOpen(["TXFG5", "084500060000", "21820", "159"]))
    assert repr(rec) == ("DTickDataOpenResponse(ok=True, error='', data=DTickDataOpen(commodityid='TXFG5', "
                         "opentime='084500060000', openprice=21820.0, openquantity=159))")


TRADE_HEAD = ["TXFG5", "084500060000", "21820.00", "3", "159", "100", "90", "084500000000"]


@pytest.mark.parametrize("tail, prices, qtys", [
    ([], [], []),                                           # 8 elements
    (["x", "3", "21821"], [], []),                          # 11: the count is not read
    (["", "1", "21821.5", "4"], [21821.5], [4]),            # 12
    (["", "2", "21821", "4", "21822"], [21821.0, 21822.0], [4]),    # 13: last price without quantity
    (["", "2", "21821", "4", "21822", "5", "x", "y"], [21821.0, 21822.0], [4, 5]),
    (["", "0", "21821", "4"], [], []),
    (["", "-2", "21821", "4"], [], []),
    (["", "", "21821", "4"], [], []),                       # a blank count reads as 0
    (["", "2.000", "21821", "4", "21822", "5"], [21821.0, 21822.0], [4, 5]),
    (["", "2", "21821", "4", "21822", "5\n"], [21821.0, 21822.0], [4, 5]),
], ids=["8", "11", "12-one", "13-no-last-qty", "extra", "zero", "negative", "blank", "decimal-count", "end-byte"])
def test_ulvada_trade_further_matches(tail, prices, qtys):
    rec = ulvada.DTickDataTrade(TRADE_HEAD + tail)
    assert rec.matchpricedata == prices and rec.matchqtydata == qtys
    assert all(type(p) is float for p in rec.matchpricedata)
    assert all(type(q) is int for q in rec.matchqtydata)
    assert rec.matchprice == 21820.0 and rec.matchtime == "084500000000"


@pytest.mark.parametrize("tail", [
    ["", "2", "21821", "4"],              # 12 elements, count 2: element 12 is missing
    ["", "5", "21821", "4", "21822"],
])
def test_ulvada_trade_count_beyond_the_list(tail):
    with pytest.raises(IndexError, match="list index out of range"):
        ulvada.DTickDataTrade(TRADE_HEAD + tail)


def test_ulvada_trade_lists_are_new_per_record():
    a = ulvada.DTickDataTrade(TRADE_HEAD)
    b = ulvada.DTickDataTrade(TRADE_HEAD)
    assert a.matchpricedata is not b.matchpricedata and a.matchqtydata is not b.matchqtydata
    a.matchpricedata.append(1.0)
    assert b.matchpricedata == []


# The highest index each record reads: one element fewer is an IndexError.
ULVADA_SHORT = {
    "DTickDataTrade": 7, "DTickDataHighLow": 3, "DTickDataBeforeTrade": 7, "DIndexData": 2,
    "DTickDataBidOffer": 20, "DTickDataBeforeBidOffer": 20, "DTickDataOpen": 3, "DTickDataSettle": 22,
}


def test_ulvada_tuple_is_refused_before_any_field_is_read():
    seen = []

    class Spy(str):
        def __float__(self):
            seen.append(self)
            return 1.0

    with pytest.raises(TypeError):
        ulvada.DTickDataOpen(("TXF", "0", Spy("1"), "2"))
    assert seen == []


def test_ulvada_equality():
    row = ["TXFG5", "084500060000", "21820", "159"]
    assert ulvada.DTickDataOpen(row) == ulvada.DTickDataOpen(list(row))
    assert ulvada.DTickDataOpen(row) != ulvada.DTickDataOpen(row[:3] + ["160"])
    trade = ulvada.DTickDataTrade(TRADE_HEAD)
    before = ulvada.DTickDataBeforeTrade(TRADE_HEAD)
    assert vars(before).items() <= vars(trade).items()
    assert trade != before and before != trade
    assert ulvada.DTickDataBidOffer(BOOK_ROW) != ulvada.DTickDataBeforeBidOffer(BOOK_ROW)


# Texts beyond the plain decimals: the record holds what Common gives.
TRICKY_TEXTS = ["", "  ", "\n", " 12 ", "+7", "-0", "007", "5.0000", "-3.", ".0", "1_000", "٣", "1e3",
                "21614.7500000", "0.1", "9007199254740993", "123456789012345678901234567890",
                "1.0000000000000002", "4.9e-324", "1e400", "-0.0", "\x1c5"]


@pytest.mark.parametrize("text", TRICKY_TEXTS)
def test_ulvada_conversions_are_common_s(text):
    """Each field holds exactly what Common gives for its element, or raises
    what Common raises."""
    def outcome(fn, *args):
        try:
            got = fn(*args)
        except Exception as exc:
            return type(exc), str(exc)
        return type(got), got, math.copysign(1, got)

    def price(t):
        return ulvada.DIndexData(["TXF", "0", t]).index_value

    def qty(t):
        return ulvada.DTickDataOpen(["TXF", "0", "1", t]).openquantity

    assert outcome(price, text) == outcome(Common.parse_float, text)
    assert outcome(qty, text) == outcome(Common.parse_number, text)


def test_ulvada_plain_decimals_read_as_float_reads_them():
    rng = random.Random(20260617)
    texts = []
    for _ in range(3000):
        whole = str(rng.randrange(10 ** rng.randrange(1, 17)))
        frac = "".join(rng.choice("0123456789") for _ in range(rng.randrange(0, 12)))
        sign = rng.choice(["", "", "-", "+"])
        texts.append(f"{sign}{whole}.{frac}" if rng.random() < 0.8 else f"{sign}{whole}")
    texts += ["9007199254740992", "9007199254740993.0", "0.30000000000000004", "1.7976931348623157",
              "99999999999999999999.5", "0.0000000000000000000001", "00000000000000000000000012.5"]
    for i in range(0, len(texts), 8):    # eight prices from element 1 of a settle list
        chunk = texts[i:i + 8]
        chunk += ["0"] * (8 - len(chunk))
        rec = ulvada.DTickDataSettle(["TXF"] + chunk + ["0"] * 14)
        got = [rec.period_high_price, rec.period_low_price, rec.daily_high_price, rec.daily_low_price,
               rec.open_price, rec.last_bid_price, rec.last_ask_price, rec.close_price]
        want = [float(t) for t in chunk]
        assert [(g, math.copysign(1, g)) for g in got] == [(w, math.copysign(1, w)) for w in want], chunk


# ---------------------------------------------------------------- Common at each call

class Recorder:
    """A stand-in for Common that records every call and answers its own way."""

    def __init__(self):
        self.calls = []
        outer = self

        class Fake:
            @staticmethod
            def parse_float(value):
                outer.calls.append(("f", value))
                return -1.5

            @staticmethod
            def parse_number(value):
                outer.calls.append(("n", value))
                return 7

        self.cls = Fake


def test_ulvada_takes_common_from_its_globals_at_each_call(monkeypatch):
    row = ["TXFG5", "084500060000", "21820", "159"]
    normal = ulvada.DTickDataOpen(row)
    fake = Recorder()
    monkeypatch.setattr(ulvada, "Common", fake.cls)
    rec = ulvada.DTickDataOpen(row)
    assert (rec.openprice, rec.openquantity) == (-1.5, 7)
    assert fake.calls == [("f", "21820"), ("n", "159")]
    # the element itself reaches the function, whatever it is
    fake.calls.clear()
    marker = object()
    ulvada.DTickDataOpen(["TXF", "0", marker, 5])
    assert fake.calls[0][1] is marker and fake.calls[1] == ("n", 5)
    monkeypatch.undo()
    assert ulvada.DTickDataOpen(row) == normal


def test_ulvada_sees_its_namespace_changed_directly():
    ns = vars(ulvada)
    saved = ns["Common"]
    fake = Recorder()
    row = ["TXF", "0", "1.25"]
    try:
        assert ulvada.DIndexData(row).index_value == 1.25
        ns["Common"] = fake.cls
        assert ulvada.DIndexData(row).index_value == -1.5
        # each module reads its own namespace
        assert yorvix.FTickDataHighLow(CONTRACT, ["H", "1.25", "2"]).High == 1.25
        ns.update(Common=saved)
        assert ulvada.DIndexData(row).index_value == 1.25
        del ns["Common"]
        with pytest.raises(NameError):
            ulvada.DIndexData(row)
        ns.setdefault("Common", fake.cls)
        assert ulvada.DIndexData(row).index_value == -1.5
    finally:
        ns["Common"] = saved
    assert ulvada.DIndexData(row).index_value == 1.25
    assert fake.calls == [("f", "1.25"), ("f", "1.25")]


def test_ulvada_trade_count_from_the_replaced_reader(monkeypatch):
    fake = Recorder()
    monkeypatch.setattr(ulvada, "Common", fake.cls)
    rec = ulvada.DTickDataTrade(TRADE_HEAD + ["", "x"] + ["p", "q"] * 7)
    assert rec.matchpricedata == [-1.5] * 7 and rec.matchqtydata == [7] * 7
    assert fake.calls[5:7] == [("n", "x"), ("f", "p")]

    class FloatCount(fake.cls):
        @staticmethod
        def parse_number(value):
            return 2.0

    monkeypatch.setattr(ulvada, "Common", FloatCount)
    with pytest.raises(TypeError, match="cannot be interpreted as an integer"):
        ulvada.DTickDataTrade(TRADE_HEAD + ["", "2", "1", "2", "3", "4"])


def test_ulvada_one_replaced_reader_takes_effect_and_the_original_returns(monkeypatch):
    row = ["TXFG5", "084500060000", "21820", "159"]
    seen = []
    original = Common.parse_number

    def counting(value):
        seen.append(value)
        return 1000 + original(value)

    monkeypatch.setattr(Common, "parse_number", staticmethod(counting))
    rec = ulvada.DTickDataOpen(row)
    assert (rec.openprice, rec.openquantity) == (21820.0, 1159) and seen == ["159"]
    assert yorvix.FTickDataTrade(CONTRACT, ["t", "5", "1.5", "2", "0"]).total == 1005
    monkeypatch.undo()
    assert Common.parse_number is original
    assert ulvada.DTickDataOpen(row).openquantity == 159
    assert seen == ["159", "5", "2"]
    # an unrelated attribute set on the class changes nothing
    monkeypatch.setattr(Common, "unrelated", 1, raising=False)
    assert ulvada.DTickDataOpen(row).openquantity == 159
    assert seen == ["159", "5", "2"]


def test_ulvada_errors_of_the_reader_pass_unchanged(monkeypatch):
    failure = LookupError("no such price")

    class Failing:
        @staticmethod
        def parse_float(value):
            if value == "bad":
                raise failure
            return 1.0

    monkeypatch.setattr(ulvada, "Common", Failing)
    with pytest.raises(LookupError) as info:
        ulvada.DIndexData(["TXF", "0", "bad"])
    assert info.value is failure
    with pytest.raises(AttributeError):   # this stand-in has no parse_number
        ulvada.DTickDataOpen(["TXF", "0", "1", "2"])


def test_ulvada_without_common(monkeypatch, keep_module):
    monkeypatch.delattr(keep_module(ulvada), "Common")
    with pytest.raises(NameError, match="name 'Common' is not defined"):
        ulvada.DIndexData(["TXF", "0", "1"])
    # as module code would, the name is then looked for among the builtins
    import builtins
    monkeypatch.setattr(builtins, "Common", Recorder().cls, raising=False)
    assert ulvada.DIndexData(["TXF", "0", "1"]).index_value == -1.5


def test_a_reader_replaced_before_the_module_loads():
    out = run_fresh("""
        from korvane.core.common import Common
        Common.parse_float = staticmethod(lambda value: 42.0)
        from korvane.quote import ulvada
        print(ulvada.DIndexData(["TXF", "0", "1"]).index_value)
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "42.0"


def test_ulvada_records_of_a_subclass_and_a_replaced_constructor(monkeypatch):
    row = ["TXFG5", "084500060000", "21820", "159"]

    class Mine(ulvada.DTickDataOpen):
        pass

    rec = Mine(row)
    assert type(rec) is Mine and vars(rec) == vars(ulvada.DTickDataOpen(row))
    assert repr(rec).startswith("test_ulvada_records_of_a_subclass_and_a_replaced_constructor.<locals>.Mine(")
    with pytest.raises(TypeError, match="expected list, got tuple"):
        Mine(tuple(row))

    # An __init__ put on the class in place of its own takes effect...
    def init(self, data):
        self.commodityid = "replaced"

    original = ulvada.DTickDataOpen.__init__
    monkeypatch.setattr(ulvada.DTickDataOpen, "__init__", init)
    assert vars(ulvada.DTickDataOpen(row)) == {"commodityid": "replaced"}
    # ...and the class's own one serves again once it is back.
    monkeypatch.undo()
    assert ulvada.DTickDataOpen.__init__ is original
    assert ulvada.DTickDataOpen(row) == ulvada.DTickDataOpen(list(row))
    assert ulvada.DTickDataOpen(row).openquantity == 159

    # An explicit call of the constructor on an existing record refills it.
    rec = ulvada.DTickDataOpen(row)
    ulvada.DTickDataOpen.__init__(rec, ["MXF", "1", "2", "3"])
    assert (rec.commodityid, rec.openprice, rec.openquantity) == ("MXF", 2.0, 3)


def test_ulvada_a_property_on_the_class_sees_the_assignment(monkeypatch):
    seen = []
    monkeypatch.setattr(ulvada.DIndexData, "index_kind",
                        property(lambda self: "read", lambda self, v: seen.append(v)), raising=False)
    rec = ulvada.DIndexData(["TXF", "0", "1"])
    assert seen == ["TXF"] and rec.index_kind == "read"


# ================================================================ yorvix

CONTRACT_FIELDS = [("exchage", str), ("symbol", str), ("ym", str), ("strike", str), ("cp", str),
                   ("display_denominator", float), ("display_multiply", float)]
QUOTE_CONTRACT = [("exchage", str), ("symbol", str), ("ym", str), ("cp", str), ("strike", str),
                  ("display_denominator", float), ("display_multiply", float)]
CONTRACT = yorvix.FContract("CME", "NQ", "202509", "", "F", "1", "1")


def levels(side):
    return [x for k in range(1, 11)
            for x in ((f"{side}DOM{k}Price", float, 2 * k - 1, FLOAT), (f"{side}DOM{k}Volume", int, 2 * k, INT))]


YORVIX_RECORDS = [
    ("FTickDataTrade", "即時成交價量",
     [("total", int, 1, INT), ("lastprice", float, 2, FLOAT), ("lastvolume", int, 3, INT), ("time", str, 4, AS_IS)],
     ["T", "18000", "21970.75", "3", "013502123"]),
    ("FTickDataBid", "即時最佳買進報價", levels("Bid"),
     ["B"] + [x for k in range(10) for x in (f"{21970 - k * 0.25}", str(k + 1))]),
    ("FTickDataOffer", "即時最佳賣出報價", levels("Offer"),
     ["O"] + [x for k in range(10) for x in (f"{21971 + k * 0.25}", str(k + 2))]),
    ("FTickDataImplied", "即時隱含買賣價量",
     [("ImpliedBidPrice", float, 1, FLOAT), ("ImpliedBidVolume", int, 2, INT),
      ("ImpliedOfferPrice", float, 3, FLOAT), ("ImpliedOfferVolume", int, 4, INT)],
     ["I", "21970.5", "4", "21971", "6"]),
    ("FTickDataHighLow", "即時最高最低價", [("High", float, 1, FLOAT), ("Low", float, 2, FLOAT)],
     ["H", "21970.75", "21790.0"]),
    ("FTickDataOpenclose", "即時開收盤價", [("Opening", float, 1, FLOAT), ("Closing", float, 2, FLOAT)],
     ["C", "21800.25", "21955.5"]),
    ("FTickDataSettle", "即時結算價", [("CurrStl", float, 1, FLOAT), ("NewStl", float, 2, FLOAT)],
     ["S", "21900", "21910.25"]),
]

YORVIX_REPLIES = [
    ("FTickDataTradeResponse", "FTickDataTrade", "成交價量查詢回覆物件"),
    ("FTickDataBidResponse", "FTickDataBid", "最佳買價量查詢回覆物件"),
    ("FTickDataOfferResponse", "FTickDataOffer", "最佳賣價量查詢回覆物件"),
    ("FTickDataImpliedResponse", "FTickDataImplied", "隱含價量查詢回覆物件"),
    ("FTickDataHighLowResponse", "FTickDataHighLow", "最高最低價查詢回覆物件"),
    ("FTickDataOpencloseResponse", "FTickDataOpenclose", "開收盤價查詢回覆物件"),
    ("FTickDataSettleResponse", "FTickDataSettle", "結算價查詢回覆物件"),
]


def contract_values(contract):
    return {"exchage": contract.exchage, "symbol": contract.symbol, "ym": contract.ym, "cp": contract.cp,
            "strike": contract.strike, "display_denominator": float(contract.display_denominator),
            "display_multiply": float(contract.display_multiply)}


def test_yorvix_contract_record():
    twin = twin_of("FContract", CONTRACT_FIELDS)
    assert_same_form(yorvix.FContract, twin, yorvix)
    assert yorvix.FContract.__doc__ == ("FContract(exchage: str, symbol: str, ym: str, strike: str, cp: str, "
                                        "display_denominator: float, display_multiply: float)")
    values = dict(zip([n for n, _ in CONTRACT_FIELDS], ["CME", "NQ", "202509", "", "F", "1", "1"]))
    assert_same_record(CONTRACT, twin, values)
    assert yorvix.FContract(*values.values()) == yorvix.FContract(**values)
    with pytest.raises(TypeError):
        yorvix.FContract("CME", "NQ", "202509", "", "F", "1")


@pytest.mark.parametrize("name, doc, table, row", YORVIX_RECORDS, ids=[r[0] for r in YORVIX_RECORDS])
def test_yorvix_element_0_plays_no_part(name, doc, table, row):
    cls = getattr(yorvix, name)
    rec = cls(CONTRACT, row)
    assert cls(CONTRACT, [12345] + row[1:] + ["x", "y"]) == rec
    # the contract record never equals a quote record
    assert CONTRACT != rec and rec != CONTRACT


def test_yorvix_text_form_of_a_high_low_record():
    rec = yorvix.FTickDataHighLow(CONTRACT, ["H", "21970.75", "21790.0"])
    assert repr(rec) == ("FTickDataHighLow(exchage='CME', symbol='NQ', ym='202509', cp='F', strike='', "
                         "display_denominator=1.0, display_multiply=1.0, High=21970.75, Low=21790.0)")


def test_yorvix_contract_fields_come_from_any_object():
    contract = types.SimpleNamespace(exchage="SGX", symbol="CN", ym="202510", strike="13000", cp="C",
                                     display_denominator=4, display_multiply=100.0)
    rec = yorvix.FTickDataTrade(contract, ["T", "10", "13512.25", "1", "000102003"])
    assert contract_values(contract) == {k: getattr(rec, k) for k in contract_values(contract)}
    assert (rec.display_denominator, rec.display_multiply) == (4.0, 100.0)
    assert type(rec.display_denominator) is float
    # prices are carried as they come, never scaled by the display numbers
    assert rec.lastprice == 13512.25
    assert rec.time == "000102003"
    for value in contract.exchage, contract.symbol, contract.ym, contract.cp, contract.strike:
        assert any(getattr(rec, k) is value for k in ("exchage", "symbol", "ym", "cp", "strike"))


@pytest.mark.parametrize("missing", [n for n, _ in CONTRACT_FIELDS])
def test_yorvix_contract_without_a_field(missing):
    values = {n: "1" for n, _ in CONTRACT_FIELDS}
    del values[missing]
    with pytest.raises(AttributeError, match=missing):
        yorvix.FTickDataHighLow(types.SimpleNamespace(**values), ["H", "1", "2"])


def test_yorvix_reads_the_contract_then_the_list_in_order(monkeypatch):
    order = []

    class Contract:
        def __getattr__(self, name):
            order.append(name)
            return {"display_denominator": "4", "display_multiply": "100"}.get(name, name)

    class Fake:
        @staticmethod
        def parse_float(value):
            order.append(("f", value))
            return 0.5

        @staticmethod
        def parse_number(value):
            order.append(("n", value))
            return 3

    monkeypatch.setattr(yorvix, "Common", Fake)
    rec = yorvix.FTickDataImplied(Contract(), ["I", "a", "b", "c", "d"])
    assert order == ["exchage", "symbol", "ym", "cp", "strike", "display_denominator", ("f", "4"),
                     "display_multiply", ("f", "100"), ("f", "a"), ("n", "b"), ("f", "c"), ("n", "d")]
    assert (rec.display_denominator, rec.ImpliedOfferVolume) == (0.5, 3)


YORVIX_SHORT = {"FTickDataTrade": 4, "FTickDataBid": 20, "FTickDataOffer": 20, "FTickDataImplied": 4,
                "FTickDataHighLow": 2, "FTickDataOpenclose": 2, "FTickDataSettle": 2}


# ================================================================ axmera

BASE_FIELDS = [
    ("stock_code", "str"), ("product_name", "str"), ("industry", "str"), ("security_type", "str"),
    ("stock_abnormal_code", "str"), ("stock_type", "str"), ("reference_price", "float"),
    ("upper_limit_price", "float"), ("lower_limit_price", "float"), ("non_10_denomination", "bool"),
    ("abnormal_recommendation_note", "str"), ("special_abnormal_security_note", "str"),
    ("day_trading_note", "str"), ("exempt_short_selling_note", "str"),
    ("exempt_borrowing_short_selling_note", "str"), ("matching_cycle_seconds", "int"),
    ("foreign_stock_identifier", "str"), ("trading_unit", "int"), ("trading_currency_code", "str"),
]
LISTED_BASE = [(n, t, i, AS_IS) for i, (n, t) in enumerate(f for f in BASE_FIELDS if f[0] != "stock_type")]
OTC_BASE = [(n, t, i, AS_IS)
            for i, (n, t) in enumerate(f for f in BASE_FIELDS if f[0] != "foreign_stock_identifier")]
TICK = ([("stock_code", "str", 0, AS_IS), ("match_time", "str", 1, AS_IS),
         ("limit_up_down_note", "str", 2, AS_IS), ("status_note", "str", 3, AS_IS),
         ("cumulative_volume", "int", 4, INT), ("trade_price", "float", 5, FLOAT),
         ("trade_volume", "int", 6, INT)]
        + [x for k in range(1, 6) for x in ((f"best_bid_price_{k}", "float", 5 + 2 * k, FLOAT),
                                            (f"best_bid_volume_{k}", "int", 6 + 2 * k, INT))]
        + [x for k in range(1, 6) for x in ((f"best_ask_price_{k}", "float", 15 + 2 * k, FLOAT),
                                            (f"best_ask_volume_{k}", "int", 16 + 2 * k, INT))])
OPEN_CLOSE = [("stock_code", "str", 0, AS_IS), ("open_price", "float", 1, FLOAT),
              ("high_price", "float", 2, FLOAT), ("low_price", "float", 3, FLOAT),
              ("last_trade_price", "float", 4, FLOAT), ("cumulative_volume", "int", 5, INT),
              ("time", "str", 6, AS_IS)]
INDEX = [("index_code", "str", 0, AS_IS), ("index_time", "str", 1, AS_IS), ("latest_index", "float", 2, FLOAT)]

LISTED_ROW = ["2330", "台積電" + " " * 10, "24", "  ", " ", "1055.0000", "1160.0000", "950.0000", " ", " ", " ",
              "A", "Y", "Y", "0", " ", "1000", "   "]
OTC_ROW = ["6488", "環球晶" + " " * 10, "24", "  ", " ", "02", "455.5000", "501.0000", "410.0000", " ", " ", " ",
           "A", "Y", "Y", "0", "1000", "   "]
TICK_ROW = (["2330", "133000000000", " ", " ", "23904", "1035.0", "3"]
            + [x for k in range(5) for x in (f"{1035 - k}.0000", str(100 + k))]
            + [x for k in range(5) for x in (f"{1040 + k}.0000", str(200 + k))])

AXMERA_RECORDS = [
    ("BaseData", OWN_LINE("個股基本資料回覆"), LISTED_BASE, LISTED_ROW),
    ("OTCBaseData", "\n   上櫃股票個股基本資料 \n    ", OTC_BASE, OTC_ROW),
    ("TickData", OWN_LINE("個股競價交易即時行情資訊"), TICK, TICK_ROW),
    ("TickDataOpenClose", OWN_LINE("個股競價交易開(收)盤價資料"), OPEN_CLOSE,
     ["2330", "1030.0000", "1045.0000", "1025.0000", "1035.0000", "23904", "999999999999"]),
    ("IndexData", OWN_LINE("指數資料"), INDEX, ["IX0001", "999999", "22003.5"]),
]
AXMERA_REPLIES = [
    ("BaseDataResponse", "BaseData", "查詢個股基本資料回覆物件"),
    ("TickDataResponse", "TickData", "查詢個股競價交易即時行情資訊回覆物件"),
    ("TickDataOpenCloseResponse", "TickDataOpenClose", "查詢個股競價交易開(收)盤價資料回覆物件"),
    ("IndexDataResponse", "IndexData", "查詢指數回覆物件"),
    ("OTCBaseDataResponse", "OTCBaseData", "查詢上櫃股票個股基本資料回覆物件"),
]
AXMERA_SHORT = {"BaseData": 17, "OTCBaseData": 17, "TickData": 26, "TickDataOpenClose": 6, "IndexData": 2}


def test_axmera_basic_data_keeps_every_element():
    rec = axmera.BaseData(LISTED_ROW)
    assert rec.reference_price == "1055.0000" and rec.trading_unit == "1000"
    assert rec.product_name == "台積電" + " " * 10 and rec.trading_currency_code == "   "
    assert all(getattr(rec, n) is LISTED_ROW[i] for n, _, i, _ in LISTED_BASE)
    numbers = [i * 1.5 if i % 2 else i for i in range(18)]
    rec = axmera.OTCBaseData(numbers)
    assert [getattr(rec, n) for n, *_ in OTC_BASE] == numbers


# Elements for an int field and a float field, with what int() and float()
# make of them: a value, or the exception class.
NUMBER_ELEMENTS = [
    "23904", " 23904 ", "+12", "-0", "007", "1_000", "٣٤", "23904.0", "", " ", "1e3", "0x10", "12a",
    "1035.0", "1035", "-0.0", ".5", "5.", "inf", "-Infinity", "nan", "1_0.5", "1e-7", "\t7\n",
    "123456789012345678901234567890", "1.00000000000000000000000001", "9007199254740993",
    5, 5.75, True, 2 ** 70, float("inf"), b"12", None, [1],
]


def outcome(fn, value):
    try:
        got = fn(value)
    except (ValueError, TypeError, OverflowError) as exc:
        return type(exc), str(exc)
    return type(got), got if got == got else "nan", math.copysign(1, got) if isinstance(got, float) else 0


@pytest.mark.parametrize("value", NUMBER_ELEMENTS, ids=[repr(v) for v in NUMBER_ELEMENTS])
def test_axmera_numbers_are_int_and_float_of_the_element(value):
    def as_int(v):
        return axmera.TickDataOpenClose(["2330", 1.0, 1.0, 1.0, 1.0, v, "0"]).cumulative_volume

    def as_float(v):
        return axmera.IndexData(["IX0001", "0", v]).latest_index

    assert outcome(as_int, value) == outcome(int, value)
    assert outcome(as_float, value) == outcome(float, value)


def test_axmera_exact_numbers_are_kept_as_they_are():
    big, price = 2 ** 80, 1035.25
    rec = axmera.TickDataOpenClose(["2330", price, price, price, price, big, "0"])
    assert rec.cumulative_volume is big and rec.open_price is price


def test_axmera_plain_decimals_read_as_float_reads_them():
    rng = random.Random(20260618)
    for _ in range(400):
        texts = []
        for _ in range(11):
            digits = "".join(rng.choice("0123456789") for _ in range(rng.randrange(1, 21)))
            cut = rng.randrange(len(digits) + 1)
            texts.append(rng.choice(["", "-", "+"]) + digits[:cut] + "." + digits[cut:])
        ints = [rng.choice(["", "-"]) + str(rng.randrange(10 ** rng.randrange(1, 20))) for _ in range(12)]
        row = ["2330", "0", " ", " ", ints[0], texts[0], ints[1]]
        row += [x for k in range(10) for x in (texts[k + 1], ints[k + 2])]
        rec = axmera.TickData(row)
        got = [getattr(rec, n) for n, *_ in TICK[4:]]
        want = [CONVERT[conv](row[i]) for _, _, i, conv in TICK[4:]]
        assert [(g, math.copysign(1, g)) for g in got] == [(w, math.copysign(1, w)) for w in want], row


@pytest.mark.parametrize("index", [4, 5, 17, 26])
def test_axmera_tick_with_an_empty_number_field(index):
    row = list(TICK_ROW)
    row[index] = ""
    with pytest.raises(ValueError):
        axmera.TickData(row)


def test_axmera_tick_records_keep_their_own_values():
    a = axmera.TickData(TICK_ROW)
    other = list(TICK_ROW)
    other[5] = "1036.0"
    b = axmera.TickData(other)
    assert a != b and a.trade_price == 1035.0 and b.trade_price == 1036.0
    assert axmera.TickData(list(TICK_ROW)) == a
    oc = axmera.TickDataOpenClose(["2330", "1", "2", "3", "4", "5", "6"])
    assert a != oc and oc != a


def test_axmera_index_reply_text_form():
    rec = axmera.IndexData(["IX0001", "999999", "22003.5"])
    assert repr(rec) == "IndexData(index_code='IX0001', index_time='999999', latest_index=22003.5)"
    reply = axmera.IndexDataResponse(ok=True, error="", data=rec)
    assert repr(reply) == ("IndexDataResponse(ok=True, error='', "
                           "data=IndexData(index_code='IX0001', index_time='999999', latest_index=22003.5))")
    with pytest.raises(TypeError):
        axmera.IndexDataResponse(True, "")


def test_axmera_calls_no_common(monkeypatch, keep_module):
    monkeypatch.delattr(keep_module(axmera), "Common")
    assert axmera.TickData(TICK_ROW).trade_price == 1035.0


# ================================================================ all three

def leading(cls):
    """What a record's constructor takes before the list: the foreign
    records' contract."""
    return {"contract": CONTRACT} if cls.__module__ == yorvix.__name__ else {}


def build(cls, data):
    return cls(*leading(cls).values(), data)


# Names a quote module takes from elsewhere.
IMPORTED = {"List": typing.List, "Common": Common, "function": common_module.function,
            "dataclass": dataclasses.dataclass}
MODULE_DOCS = {ulvada: "內期行情物件", yorvix: "外期行情物件"}
# Each module's public names, in the order it defines them.
QUOTE_MODULES = [
    (ulvada, ["List", "Common", "function", "dataclass"]
     + [name for name, *_ in ULVADA_RECORDS] + [name for name, *_ in ULVADA_REPLIES]
     + ["BarData", "BarDataResponse"]),
    (yorvix, ["Common", "function", "dataclass", "List", "FContract"]
     + [name for name, *_ in YORVIX_RECORDS] + [name for name, *_ in YORVIX_REPLIES]
     + ["BarData", "BarDataResponse"]),
    (axmera, ["Common", "function", "dataclass"]
     + [name for name, *_ in AXMERA_RECORDS] + [name for name, *_ in AXMERA_REPLIES]),
]


@pytest.mark.parametrize("module, names", QUOTE_MODULES, ids=[m.__name__ for m, _ in QUOTE_MODULES])
def test_module_contents(module, names):
    if module in MODULE_DOCS:
        assert module.__doc__ == MODULE_DOCS[module]
    assert_exports(module, names, public=LOADED_NAMES[module])
    for name in names:
        if name in IMPORTED:
            assert getattr(module, name) is IMPORTED[name], name


# (class, fields before the list's, its documentation, the list's fields, fields
# it adds after them, one real row)
FROM_ROWS = (
    [(getattr(ulvada, name), [], doc, table, ULVADA_EXTRA.get(name, []), row)
     for name, doc, table, row in ULVADA_RECORDS]
    + [(getattr(yorvix, name), QUOTE_CONTRACT, doc, table, [], row) for name, doc, table, row in YORVIX_RECORDS]
    + [(getattr(axmera, name), [], doc, table, [], row) for name, doc, table, row in AXMERA_RECORDS]
)


def record_id(cls):
    return f"{cls.__module__.rsplit('.', 1)[1]}.{cls.__name__}"


@pytest.mark.parametrize("cls, head, doc, table, tail, row", FROM_ROWS, ids=[record_id(r[0]) for r in FROM_ROWS])
def test_record_from_a_real_row(cls, head, doc, table, tail, row):
    twin = twin_of(cls.__name__, head + [(n, t) for n, t, *_ in table] + tail, doc)
    assert_same_form(cls, twin, sys.modules[cls.__module__])
    values = contract_values(CONTRACT) if head else {}
    values.update(expected(row, table))
    values.update({n: [] for n, _ in tail})
    rec = build(cls, row)
    assert_same_record(rec, twin, values)
    lead = leading(cls)
    assert cls(**lead, data=list(row)) == cls(data=row, **lead) == rec
    # further elements are ignored
    assert build(cls, row + ["9", "x", ""]) == rec
    # fields can be reassigned
    first = (head or table)[0][0]
    setattr(rec, first, "MXFG5")
    assert getattr(rec, first) == "MXFG5" and rec != build(cls, row)


def reply_fields(data_type, *, as_text=True):
    return ([("ok", "bool"), ("error", "str"), ("data", data_type)] if as_text
            else [("ok", bool), ("error", str), ("data", data_type)])


# (reply class, its fields as declared, its documentation)
REPLIES = (
    [(getattr(ulvada, name), reply_fields(data), OWN_LINE(doc)) for name, data, doc in ULVADA_REPLIES]
    + [(ulvada.BarDataResponse, reply_fields("List[BarData]"), "K線資料回覆物件")]
    + [(getattr(yorvix, name), reply_fields(getattr(yorvix, data), as_text=False), doc)
       for name, data, doc in YORVIX_REPLIES]
    + [(yorvix.BarDataResponse, reply_fields(typing.List[yorvix.BarData], as_text=False), "K線資料回覆物件")]
    + [(getattr(axmera, name), reply_fields(data), OWN_LINE(doc)) for name, data, doc in AXMERA_REPLIES]
)


@pytest.mark.parametrize("cls, fields, doc", REPLIES, ids=[record_id(r[0]) for r in REPLIES])
def test_reply_records(cls, fields, doc):
    twin = twin_of(cls.__name__, fields, doc)
    assert_same_form(cls, twin, sys.modules[cls.__module__])
    settle = yorvix.FTickDataSettle(CONTRACT, ["S", "1", "2"])
    for values in ({"ok": True, "error": "", "data": None}, {"ok": False, "error": "timeout", "data": None},
                   {"ok": False, "error": "timeout", "data": settle}):
        assert_same_record(cls(*values.values()), twin, values)
        assert cls(**values) == cls(*values.values())
    failure = RuntimeError("boom")
    assert cls(ok=False, error=failure, data=None).error is failure
    for args, kwargs in [((True, ""), {}), ((True, "", None, 1), {}), ((), {"ok": True, "error": ""})]:
        with pytest.raises(TypeError):
            cls(*args, **kwargs)


@pytest.mark.parametrize("cls, fields", [
    (ulvada.BarData, BAR_FIELDS),
    (yorvix.BarData, [(n, {"str": str, "float": float, "int": int}[t]) for n, t in BAR_FIELDS]),
], ids=["ulvada", "yorvix"])
def test_bar_data(cls, fields):
    assert ulvada.BarData is not yorvix.BarData
    twin = twin_of("BarData", fields, "K線資料物件")
    assert_same_form(cls, twin, sys.modules[cls.__module__])
    bar = cls()
    assert_same_record(bar, twin, BAR_DEFAULTS)
    assert type(bar.volume) is int and type(bar.open) is float
    bar.close = None      # a null value of the reply row
    assert bar.close is None
    for args, kwargs in [((1,), {}), (("TXF",), {}), ((), {"productId": "TXF"})]:
        with pytest.raises(TypeError):
            cls(*args, **kwargs)


# (record class, the highest index it reads: one element fewer is an IndexError)
TOPS = ([(getattr(ulvada, name), top) for name, top in ULVADA_SHORT.items()]
        + [(getattr(yorvix, name), top) for name, top in YORVIX_SHORT.items()]
        + [(getattr(axmera, name), top) for name, top in AXMERA_SHORT.items()])
TOP_IDS = [record_id(cls) for cls, _ in TOPS]


@pytest.mark.parametrize("cls, top", TOPS, ids=TOP_IDS)
def test_short_lists(cls, top):
    row = [str(i) for i in range(top + 1)]
    build(cls, row)
    build(cls, row * 10)
    for n in (0, 1, top):
        with pytest.raises(IndexError, match="list index out of range"):
            build(cls, row[:n])


@pytest.mark.parametrize("value, type_name, noted", REFUSED, ids=[r[1] for r in REFUSED])
@pytest.mark.parametrize("cls, top", TOPS, ids=TOP_IDS)
def test_refuses_anything_but_a_list(cls, top, value, type_name, noted):
    if noted:
        value = ListKind(str(i) for i in range(30))   # a full row: refused all the same
    lead = leading(cls)
    assert_refused(lambda v: build(cls, v), value, type_name, noted)
    assert_refused(lambda v: cls(**lead, data=v), value, type_name, noted)
    if lead:
        # the list is tested before the contract is read
        assert_refused(lambda v: cls(object(), v), value, type_name, noted)


@pytest.mark.parametrize("cls, call, message", [
    (ulvada.DTickDataOpen, lambda c: c(), "DTickDataOpen.__init__() missing 1 required positional argument: 'data'"),
    (ulvada.DTickDataOpen, lambda c: c([], []),
     "DTickDataOpen.__init__() takes 2 positional arguments but 3 were given"),
    (ulvada.DTickDataOpen, lambda c: c(rows=[]), "DTickDataOpen.__init__() got an unexpected keyword argument 'rows'"),
    (ulvada.DTickDataOpen, lambda c: c([], data=[]), "DTickDataOpen.__init__() got multiple values for argument 'data'"),
    (ulvada.DTickDataOpen, lambda c: c([], **{"\udc80": 1}),
     "DTickDataOpen.__init__() got an unexpected keyword argument '\udc80'"),
    (ulvada.DTickDataOpen, lambda c: c(**{"\udc80": 1}, data=[]),
     "DTickDataOpen.__init__() got an unexpected keyword argument '\udc80'"),
    (ulvada.DTickDataOpen, lambda c: c([], data=[], **{"\udc80": 1}),
     "DTickDataOpen.__init__() got multiple values for argument 'data'"),
    (ulvada.DTickDataOpen, lambda c: c.__init__(c(["TXF", "0", "1", "2"]), **{"\udc80": 1}),
     "DTickDataOpen.__init__() got an unexpected keyword argument '\udc80'"),
    (yorvix.FTickDataTrade, lambda c: c(CONTRACT),
     "FTickDataTrade.__init__() missing 1 required positional argument: 'data'"),
    (yorvix.FTickDataTrade, lambda c: c(),
     "FTickDataTrade.__init__() missing 2 required positional arguments: 'contract' and 'data'"),
    (yorvix.FTickDataTrade, lambda c: c(CONTRACT, [], 1),
     "FTickDataTrade.__init__() takes 3 positional arguments but 4 were given"),
    (yorvix.FTickDataTrade, lambda c: c(CONTRACT, data=[], extra=1),
     "FTickDataTrade.__init__() got an unexpected keyword argument 'extra'"),
    (yorvix.FTickDataTrade, lambda c: c(CONTRACT, contract=CONTRACT),
     "FTickDataTrade.__init__() got multiple values for argument 'contract'"),
    (yorvix.FTickDataTrade, lambda c: c(CONTRACT, [], **{"\udc80": 1}),
     "FTickDataTrade.__init__() got an unexpected keyword argument '\udc80'"),
    (axmera.IndexData, lambda c: c(), "IndexData.__init__() missing 1 required positional argument: 'data'"),
    (axmera.IndexData, lambda c: c([], []), "IndexData.__init__() takes 2 positional arguments but 3 were given"),
    (axmera.IndexData, lambda c: c(item=[]), "IndexData.__init__() got an unexpected keyword argument 'item'"),
    (axmera.IndexData, lambda c: c(data=[], **{"\udc80": 1}),
     "IndexData.__init__() got an unexpected keyword argument '\udc80'"),
])
def test_wrong_arguments(cls, call, message):
    with pytest.raises(TypeError) as info:
        call(cls)
    assert str(info.value) == message


# (class, its signature, the annotations of its constructor)
CONSTRUCTORS = (
    [(getattr(ulvada, name), "(data: 'list')", {"data": "list"}) for name in ULVADA_SHORT]
    + [(getattr(yorvix, name), "(contract: korvane.quote.yorvix.FContract, data: list)",
        {"contract": yorvix.FContract, "data": list}) for name in YORVIX_SHORT]
    + [(getattr(axmera, name), "(data: 'list')", {"data": "list"}) for name, *_ in AXMERA_RECORDS]
    + [(ulvada.BarData, "()", {}), (yorvix.BarData, "()", {})]
)
CONSTRUCTOR_IDS = [f"{c.__module__.rsplit('.', 1)[1]}.{c.__name__}" for c, *_ in CONSTRUCTORS]


@pytest.mark.parametrize("cls, signature, annotations", CONSTRUCTORS, ids=CONSTRUCTOR_IDS)
def test_constructor_signature_and_annotations(cls, signature, annotations):
    init = cls.__init__
    assert str(inspect.signature(cls)) == signature
    assert str(inspect.signature(init)) == "(self" + (", " if signature != "()" else "") + signature[1:]
    assert init.__annotations__ == annotations
    assert (init.__name__, init.__qualname__, init.__module__) == ("__init__", f"{cls.__name__}.__init__",
                                                                   cls.__module__)


def test_constructor_read_and_stored_back(monkeypatch):
    """Saving a constructor and putting it back (what monkeypatch does)
    leaves the class as it was: for the class, a subclass and a bound call."""
    row = ["TXFG5", "084500060000", "21820", "159"]
    cases = [
        (ulvada.DTickDataOpen, (row,), (["MXF", "1", "2", "3"],)),
        (yorvix.FTickDataHighLow, (CONTRACT, ["H", "1", "2"]), (CONTRACT, ["H", "3", "4"])),
        (axmera.IndexData, (["IX0001", "0", "1.5"],), (["IX0002", "1", "2.5"],)),
        (ulvada.BarData, (), ()),
        (yorvix.BarData, (), ()),
    ]
    for cls, args, other in cases:
        monkeypatch.setattr(cls, "__init__", cls.__init__)

    for cls, args, other in cases:
        rec = cls(*args)

        class Sub(cls):
            pass

        assert vars(Sub(*args)) == vars(rec)
        rec.__init__(*other)
        assert rec == cls(*other)
        cls.__init__(rec, *args)
        assert rec == cls(*args)

def test_records_need_the_common_module():
    out = run_fresh("""
        import sys
        sys.modules["korvane.core.common"] = None      # as if it could not be imported
        for name in ("ulvada", "yorvix", "axmera"):
            try:
                __import__("korvane.quote." + name)
            except ImportError:
                print(name, "ImportError")
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:3] == ["ulvada ImportError", "yorvix ImportError", "axmera ImportError"]
