"""User-facing message texts: Error and OrderError."""
import pytest

from korvane.core import error
from korvane.core.error import Error, OrderError

# Every text, in class-body order.  "!" is ASCII; the only full-width colon
# (U+FF1A) is in OrderError.MSG014; the list separators of OrderError.MSG013
# to MSG015 are the ideographic comma (U+3001).
ERROR_TEXTS = [
    ("MSG000", "登入成功!"),
    ("MSG001", "使用者密碼未設定!"),
    ("MSG002", "密碼不能為空!"),
    ("MSG003", "密碼錯誤,請重新輸入!"),
    ("MSG004", "查無此使用者,請重新輸入!"),
    ("MSG005", "該帳號不允許操作!"),
    ("MSG006", "登出成功!"),
    ("MSG007", "尚未登入!"),
    ("MSG008", "無法使用API!"),
    ("MSG009", "登入失敗!"),
    ("MSG010", "查無資料!"),
    ("MSG011", "不允許操作!"),
    ("MSG012", "超過每分鐘限制!"),
    ("MSG013", "超過商品數限制!"),
    ("MSG014", "尚未連線"),
]

ORDER_ERROR_TEXTS = [
    ("MSG000", "買賣別輸入錯誤!(B/S)"),
    ("MSG001", "委託種類輸入錯誤!(R/F/K)"),
    ("MSG002", "下單種類輸入錯誤!(Y/N/'')"),
    ("MSG003", "沖銷輸入錯誤!(Y/N)"),
    ("MSG004", "格式錯誤"),
    ("MSG005", "必輸欄位!"),
    ("MSG007", "超過委託筆數限制"),
    ("MSG008", "請輸入有效委託書號"),
    ("MSG009", "必須>0!"),
    ("MSG010", "超過單筆下單口數!"),
    ("MSG011", "CALL PUT 請輸入 期貨:空白 CALL:C PUT:P!"),
    ("MSG012", "履約價請輸入數值"),
    ("MSG013", "下單方式請輸入M:市價\u3001L:限價\u30013:停損市價\u30014:停損限價"),
    ("MSG014", "新平倉碼請輸入Y:新倉\u3001N\uff1a平倉"),
    ("MSG015", "當沖碼請輸入Y:當沖\u3001N:非當沖"),
    ("MSG016", "尚未連線"),
]

CLASSES = [(Error, ERROR_TEXTS), (OrderError, ORDER_ERROR_TEXTS)]


def constants(cls):
    return [(k, v) for k, v in vars(cls).items() if not k.startswith("__")]


@pytest.mark.parametrize("cls, table", CLASSES, ids=["Error", "OrderError"])
def test_texts_character_for_character_in_order(cls, table):
    assert constants(cls) == table
    for name, text in table:
        value = getattr(cls, name)
        assert type(value) is str
        # Compared code point by code point, so a look-alike shows up by name.
        assert [hex(ord(c)) for c in value] == [hex(ord(c)) for c in text], name


def test_punctuation_of_the_literal_table():
    # Guards the table above itself against look-alike characters.
    every = "".join(t for _, t in ERROR_TEXTS + ORDER_ERROR_TEXTS)
    assert "\uff01" not in every and "\uff0c" not in every  # full-width ! and ,
    assert every.count("\uff1a") == 1
    assert OrderError.MSG014.count("\uff1a") == 1 and OrderError.MSG014.count(":") == 1
    assert OrderError.MSG011.split(" ") == ["CALL", "PUT", "請輸入", "期貨:空白", "CALL:C", "PUT:P!"]
    assert all(c == " " for c in every if c.isspace())
    assert [OrderError.MSG013.count("、"), OrderError.MSG014.count("、"), OrderError.MSG015.count("、")] == [3, 1, 1]
    assert Error.MSG003.count(",") == 1 and Error.MSG004.count(",") == 1
    for name in ("MSG000", "MSG001", "MSG002", "MSG003"):
        assert "!(" in getattr(OrderError, name)
    without_bang = {("Error", n) for n, t in ERROR_TEXTS if "!" not in t} | \
                   {("OrderError", n) for n, t in ORDER_ERROR_TEXTS if "!" not in t}
    assert without_bang == {("Error", "MSG014")} | {
        ("OrderError", n) for n in ("MSG004", "MSG007", "MSG008", "MSG012", "MSG013", "MSG014", "MSG015", "MSG016")}


def test_shared_and_distinct_texts():
    assert Error.MSG014 == OrderError.MSG016 == "尚未連線"
    assert Error.MSG000 != OrderError.MSG000
    assert Error.MSG012 == "超過每分鐘限制!"


@pytest.mark.parametrize("cls, name", [(Error, "MSG015"), (Error, "MSG016"), (OrderError, "MSG006")])
def test_missing_constant_is_the_ordinary_attribute_error(cls, name):
    # The interpreter's own message, taken from a class it made itself.
    expected = type(cls.__name__, (), {})
    with pytest.raises(AttributeError) as ours:
        getattr(cls, name)
    with pytest.raises(AttributeError) as theirs:
        getattr(expected, name)
    assert str(ours.value) == str(theirs.value)


@pytest.mark.parametrize("cls, name", [(Error, "Error"), (OrderError, "OrderError")])
def test_plain_classes(cls, name):
    assert cls.__name__ == cls.__qualname__ == name
    assert cls.__module__ == "korvane.core.error"
    assert cls.__bases__ == (object,)
    assert not issubclass(cls, BaseException)
    assert cls.__doc__ is None
    assert not [k for k, v in vars(cls).items() if callable(v) and not k.startswith("__")]


def test_star_import_yields_exactly_the_two_classes():
    assert not hasattr(error, "__all__")
    assert [n for n in vars(error) if not n.startswith("_")] == ["Error", "OrderError"]
    ns = {}
    exec("from korvane.core.error import *", ns)
    assert set(ns) - {"__builtins__"} == {"Error", "OrderError"}
    assert ns["Error"] is Error and ns["OrderError"] is OrderError
