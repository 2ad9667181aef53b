"""Product master records, their table holders and the plain-class twins."""
import ctypes
import dataclasses
import inspect
import sys
import typing

import pytest

from conftest import assert_exports, assert_same_dataclass, run_fresh
from korvane.product import belvorn, cestran, drovel, emvart, exchange, garnex, hulvor, x41, x42

# ---------------------------------------------------------------- tables
#
# Field = row key, declared type text, in declared order.

BELVORN_FIELDS = [
    ("kind_id", "str"), ("name", "str"), ("stock_id", "str"), ("subtype", "str"),
    ("contract_size", "float"), ("strike_price_decimal_locator", "int"),
]
BELVORN_INFO_FIELDS = [
    ("product_type", "str"), ("product_code", "str"), ("contract_type", "str"), ("contract_size", "str"),
    ("order_decimal_places", "str"), ("name", "str"), ("stock_code", "str"), ("initial_margin", "str"),
    ("currency", "str"), ("maintenance_margin", "str"), ("tickvalue", "Optional[float]"),
]
CESTRAN_FIELDS = [
    ("prod_id", "str"), ("month", "str"), ("cp", "str"), ("stikeprice", "float"),
    ("maxprice", "float"), ("minprice", "float"), ("premium", "float"), ("divdate", "str"),
]
DROVEL_FIELDS = [
    ("exchange", "str"), ("symbol", "str"), ("type", "str"), ("name", "str"),
    ("shortname", "str"), ("country", "str"), ("currency", "str"),
]
EMVART_FIELDS = [
    ("exchange", "str"), ("symbol", "str"), ("type", "str"), ("monthyear", "str"), ("strikeprice", "str"),
    ("cp", "str"), ("lasttradedate", "str"), ("firsttradedate", "str"), ("deliverydate", "str"),
]
EXCHANGE_FIELDS = [("exchange", "str"), ("name", "str"), ("country", "str"), ("currency", "str")]

# One row of each reply as the server sends it, decoded from JSON.
BELVORN_ROW = {"kind_id": "TXF", "name": "臺股期貨", "stock_id": "", "subtype": "I",
               "contract_size": 200, "strike_price_decimal_locator": 0}
BELVORN_INFO_ROW = {"product_type": "1", "product_code": "TXF", "contract_type": "I", "contract_size": "200",
                    "order_decimal_places": "0", "name": "臺股期貨", "stock_code": "",
                    "initial_margin": "184000", "currency": "TWD", "maintenance_margin": "141000",
                    "tickvalue": 1.0}
CESTRAN_ROW = {"prod_id": "TXFF4", "month": "202406", "cp": None, "stikeprice": 0, "maxprice": 22905,
               "minprice": 18741, "premium": 20823, "divdate": "20240619"}
DROVEL_ROW = {"exchange": "CBT", "symbol": "10Y", "type": "F", "name": "10年美國債",
              "shortname": "美10年債", "country": "US", "currency": "USD"}
EMVART_ROW = {"exchange": "CME", "symbol": "ES", "type": "F", "monthyear": "202409",
              "strikeprice": "0.0000000", "cp": "", "lasttradedate": "20240920",
              "firsttradedate": "20230616", "deliverydate": "20240920"}
EXCHANGE_ROW = {"exchange": "CME", "name": "芝加哥商業交易所", "country": "US", "currency": "USD",
                "shortname": "CME"}

# (class, fields, documentation text, row, text form) of every data-class record.
DATA_RECORDS = [
    (belvorn.Belvorn, BELVORN_FIELDS, "內期商品", BELVORN_ROW,
     "Belvorn(kind_id='TXF', name='臺股期貨', stock_id='', subtype='I', contract_size=200, "
     "strike_price_decimal_locator=0)"),
    (belvorn.BelvornInfo, BELVORN_INFO_FIELDS, "內期商品資訊", BELVORN_INFO_ROW,
     "BelvornInfo(product_type='1', product_code='TXF', contract_type='I', contract_size='200', "
     "order_decimal_places='0', name='臺股期貨', stock_code='', initial_margin='184000', currency='TWD', "
     "maintenance_margin='141000', tickvalue=1.0)"),
    (cestran.Cestran, CESTRAN_FIELDS, "內期商品合約檔", CESTRAN_ROW,
     "Cestran(prod_id='TXFF4', month='202406', cp=None, stikeprice=0, maxprice=22905, minprice=18741, "
     "premium=20823, divdate='20240619')"),
    (drovel.Drovel, DROVEL_FIELDS, "外期商品", DROVEL_ROW,
     "Drovel(exchange='CBT', symbol='10Y', type='F', name='10年美國債', shortname='美10年債', country='US', "
     "currency='USD')"),
    (emvart.Emvart, EMVART_FIELDS, "外期商品合約檔", EMVART_ROW,
     "Emvart(exchange='CME', symbol='ES', type='F', monthyear='202409', strikeprice='0.0000000', cp='', "
     "lasttradedate='20240920', firsttradedate='20230616', deliverydate='20240920')"),
]

# (class, fields, documentation text, row, data-class counterpart or None) of every plain record.
PLAIN_RECORDS = [
    (exchange.EXCHANGE, EXCHANGE_FIELDS, "外期交易所物件 ", EXCHANGE_ROW, None),
    (x41.X41, CESTRAN_FIELDS, "內期商品合約檔", CESTRAN_ROW, cestran.Cestran),
    (x42.X42, BELVORN_FIELDS, "內期商品", BELVORN_ROW, belvorn.Belvorn),
    (garnex.GARNEX, EMVART_FIELDS, "外期商品合約檔", EMVART_ROW, emvart.Emvart),
    (hulvor.HULVOR, DROVEL_FIELDS, "外期商品", DROVEL_ROW, drovel.Drovel),
]

ALL_RECORDS = [(c, f, d, r) for c, f, d, r, _ in DATA_RECORDS + PLAIN_RECORDS]
RECORD_IDS = [c.__name__ for c, *_ in ALL_RECORDS]
DATA_IDS = [c.__name__ for c, *_ in DATA_RECORDS]
PLAIN_IDS = [c.__name__ for c, *_ in PLAIN_RECORDS]

# Public names of each module in the order the module defines them.
MODULES = [
    (belvorn, ["dataclass", "Optional", "Belvorns", "Belvorn", "BelvornInfo"]),
    (cestran, ["dataclass", "Cestran"]),
    (drovel, ["dataclass", "Drovels", "Drovel"]),
    (emvart, ["dataclass", "Emvart"]),
    (exchange, ["EXCHANGES", "EXCHANGE"]),
    (x41, ["X41"]),
    (x42, ["X42S", "X42"]),
    (garnex, ["GARNEX"]),
    (hulvor, ["HULVORS", "HULVOR"]),
]

# (holder class, its table attribute, built as a field-less data class)
HOLDERS = [
    (belvorn.Belvorns, "Belvorns", True),
    (drovel.Drovels, "Drovels", True),
    (exchange.EXCHANGES, "EXCHANGES", False),
    (x42.X42S, "X42S", False),
    (hulvor.HULVORS, "HULVORS", False),
]


def python_twin(cls, fields, doc):
    """A data class declared in Python from the field table, reading a row the documented way."""
    names = [n for n, _ in fields]

    def __init__(self, data: dict):
        for n in names:
            setattr(self, n, data.get(n) if n == "tickvalue" else data[n])

    return dataclasses.make_dataclass(cls.__name__, fields, namespace={"__doc__": doc, "__init__": __init__})


def without(row, *keys):
    return {k: v for k, v in row.items() if k not in keys}


# ---------------------------------------------------------------- modules


@pytest.mark.parametrize("module, names", MODULES, ids=[m.__name__ for m, _ in MODULES])
def test_module_public_names_in_order(module, names):
    assert_exports(module, names)
    assert module.__doc__ is None
    for n in names:
        obj = getattr(module, n)
        if n == "dataclass":
            assert obj is dataclasses.dataclass
        elif n == "Optional":
            assert obj is typing.Optional
        else:
            assert isinstance(obj, type) and obj.__name__ == obj.__qualname__ == n
            assert obj.__module__ == module.__name__ and obj.__bases__ == (object,)


def test_package_imports_by_dotted_path():
    import importlib
    for module, _ in MODULES:
        assert importlib.import_module(module.__name__) is module
        assert module.__name__.startswith("korvane.product.")


# ---------------------------------------------------------------- declarations


@pytest.mark.parametrize("cls, fields, doc, row", ALL_RECORDS, ids=RECORD_IDS)
def test_declared_fields_types_and_doc(cls, fields, doc, row):
    assert cls.__doc__ == doc
    assert list(cls.__annotations__.items()) == fields
    for name, _ in fields:
        assert not hasattr(cls, name), "no class-level default"
    assert cls.__init__.__name__ == "__init__"


@pytest.mark.parametrize("cls, fields, doc, row, text", DATA_RECORDS, ids=DATA_IDS)
def test_data_record_matches_a_python_declared_twin(cls, fields, doc, row, text):
    twin = python_twin(cls, fields, doc)
    assert_same_dataclass(cls, twin)
    assert dataclasses.is_dataclass(cls(row))
    assert [(f.name, f.type) for f in dataclasses.fields(cls)] == fields
    assert cls.__match_args__ == tuple(n for n, _ in fields)

    rec, ref = cls(row), twin(row)
    assert repr(rec) == repr(ref) == text
    assert dataclasses.astuple(rec) == dataclasses.astuple(ref)
    assert dataclasses.asdict(rec) == dataclasses.asdict(ref) == {n: row.get(n) for n, _ in fields}
    assert rec != ref and ref != rec, "different classes never compare equal"


# ---------------------------------------------------------------- construction


@pytest.mark.parametrize("cls, fields, doc, row", ALL_RECORDS, ids=RECORD_IDS)
def test_row_values_stored_unchanged_extras_ignored(cls, fields, doc, row):
    marker = ["not", "a", "text"]
    data = dict(row, unrelated="x", **{fields[0][0]: marker})
    data[7] = "a key that is not text"
    rec = cls(data)
    assert list(vars(rec)) == [n for n, _ in fields]
    assert getattr(rec, fields[0][0]) is marker, "no conversion, no copy"
    for name, _ in fields[1:]:
        assert getattr(rec, name) is row[name]


@pytest.mark.parametrize("cls, fields, doc, row", ALL_RECORDS, ids=RECORD_IDS)
def test_data_by_keyword_and_records_stay_writable(cls, fields, doc, row):
    a, b = cls(row), cls(data=row)
    assert vars(a) == vars(b)
    a.name_that_is_not_a_field = 1
    setattr(b, fields[-1][0], "changed")
    assert getattr(b, fields[-1][0]) == "changed"


def test_numbers_keep_their_json_form():
    # Integral numbers stay integers even where float is declared.
    rec = belvorn.Belvorn(BELVORN_ROW)
    assert type(rec.contract_size) is int and rec.stock_id == ""
    opt = cestran.Cestran(dict(CESTRAN_ROW, prod_id="TXO20000F4", cp="C", stikeprice=20000,
                               maxprice=2905.0, minprice=0.1, premium=823.5))
    assert (opt.cp, opt.stikeprice, opt.minprice, opt.premium) == ("C", 20000, 0.1, 823.5)
    assert type(opt.stikeprice) is int and type(opt.maxprice) is float
    assert cestran.Cestran(CESTRAN_ROW).cp is None


@pytest.mark.parametrize("row, expected", [
    (BELVORN_INFO_ROW, 1.0),
    (dict(BELVORN_INFO_ROW, tickvalue=None), None),
    (without(BELVORN_INFO_ROW, "tickvalue"), None),
    (dict(BELVORN_INFO_ROW, tickvalue="0.5"), "0.5"),
], ids=["number", "null", "absent", "text"])
def test_tickvalue_defaults_to_none(row, expected):
    rec = belvorn.BelvornInfo(row)
    assert rec.tickvalue == expected and list(vars(rec))[-1] == "tickvalue"


FUTURES = EMVART_ROW
OPTIONS_CALL = dict(EMVART_ROW, symbol="ES", type="O", strikeprice="5500.0000000", cp="C")
OPTIONS_PUT = dict(OPTIONS_CALL, strikeprice="5450.2500000", cp="P")


@pytest.mark.parametrize("cls", [emvart.Emvart, garnex.GARNEX])
@pytest.mark.parametrize("row, kind, strike, cp", [
    (FUTURES, "F", "0.0000000", ""),
    (OPTIONS_CALL, "O", "5500.0000000", "C"),
    (OPTIONS_PUT, "O", "5450.2500000", "P"),
], ids=["futures", "call", "put"])
def test_foreign_contract_fields(cls, row, kind, strike, cp):
    rec = cls(row)
    assert (rec.type, rec.strikeprice, rec.cp) == (kind, strike, cp)
    assert (rec.monthyear, rec.lasttradedate, rec.firsttradedate, rec.deliverydate) == \
           ("202409", "20240920", "20230616", "20240920")
    assert not hasattr(rec, "stikeprice")


def test_foreign_product_and_exchange_fields():
    p = drovel.Drovel(DROVEL_ROW)
    assert p.exchange + "|" + p.symbol == "CBT|10Y"
    ex = exchange.EXCHANGE(EXCHANGE_ROW)
    assert vars(ex) == without(EXCHANGE_ROW, "shortname")


# ---------------------------------------------------------------- missing keys

# (class, row, keys removed, the key reported)
MISSING = [
    (belvorn.Belvorn, BELVORN_ROW, ["name"], "name"),
    (belvorn.Belvorn, BELVORN_ROW, ["strike_price_decimal_locator", "stock_id", "name"], "name"),
    (belvorn.Belvorn, BELVORN_ROW, ["kind_id"], "kind_id"),
    (belvorn.BelvornInfo, BELVORN_INFO_ROW, ["currency"], "currency"),
    (belvorn.BelvornInfo, BELVORN_INFO_ROW, ["maintenance_margin", "tickvalue"], "maintenance_margin"),
    (cestran.Cestran, CESTRAN_ROW, ["stikeprice"], "stikeprice"),
    (cestran.Cestran, CESTRAN_ROW, ["divdate"], "divdate"),
    (drovel.Drovel, DROVEL_ROW, ["symbol"], "symbol"),
    (drovel.Drovel, DROVEL_ROW, ["currency", "shortname"], "shortname"),
    (emvart.Emvart, EMVART_ROW, ["deliverydate", "cp"], "cp"),
    (exchange.EXCHANGE, EXCHANGE_ROW, ["currency"], "currency"),
    (x41.X41, CESTRAN_ROW, ["stikeprice"], "stikeprice"),
    (x42.X42, BELVORN_ROW, ["subtype", "contract_size"], "subtype"),
    (garnex.GARNEX, EMVART_ROW, ["firsttradedate"], "firsttradedate"),
    (hulvor.HULVOR, DROVEL_ROW, ["exchange", "symbol"], "exchange"),
]


@pytest.mark.parametrize("cls, row, removed, key", MISSING,
                         ids=[f"{c.__name__}-{'+'.join(r)}" for c, _, r, _ in MISSING])
def test_missing_key_raises_keyerror_for_first_in_declared_order(cls, row, removed, key):
    with pytest.raises(KeyError) as e:
        cls(without(row, *removed))
    assert type(e.value) is KeyError and e.value.args == (key,)


@pytest.mark.parametrize("cls", [cestran.Cestran, x41.X41])
def test_strikeprice_spelled_in_full_is_not_the_domestic_key(cls):
    row = without(CESTRAN_ROW, "stikeprice")
    row["strikeprice"] = 0
    with pytest.raises(KeyError) as e:
        cls(row)
    assert e.value.args == ("stikeprice",)


def test_lookup_errors_of_the_key_pass_through():
    class Key(str):
        """A text key whose comparison fails, to show the lookup is a plain subscript."""
        def __eq__(self, other):
            raise ArithmeticError("compared")
        __hash__ = str.__hash__

    row = without(DROVEL_ROW, "exchange")
    row[Key("exchange")] = "CBT"
    with pytest.raises(ArithmeticError, match="compared"):
        drovel.Drovel(row)


# ---------------------------------------------------------------- argument errors


class DictSub(dict):
    pass


class ListSub(list):
    pass


REFUSED = [
    ((("exchange", "CME"),), "tuple", False),
    (ListSub([("exchange", "CME")]), "ListSub", False),
    (DictSub(EXCHANGE_ROW), "DictSub", True),
    (None, "NoneType", False),
    ("exchange", "str", False),
]


@pytest.mark.parametrize("cls", [c for c, *_ in ALL_RECORDS], ids=RECORD_IDS)
@pytest.mark.parametrize("value, type_name, noted", REFUSED, ids=[t for _, t, _ in REFUSED])
def test_data_must_be_exactly_a_dict(cls, value, type_name, noted):
    with pytest.raises(TypeError) as e:
        cls(value)
    assert type(e.value) is TypeError
    assert str(e.value) == f"Argument 'data' has incorrect type (expected dict, got {type_name})"
    notes = getattr(e.value, "__notes__", [])
    if noted:
        assert len(notes) == 1 and "subclasses of built-in types are refused" in notes[0].lower()
    else:
        assert notes == []


def test_dict_subclass_refused_even_by_keyword():
    with pytest.raises(TypeError) as e:
        belvorn.BelvornInfo(data=DictSub(BELVORN_INFO_ROW))
    assert str(e.value).endswith("got DictSub)") and len(e.value.__notes__) == 1


# (positional, keywords, message); the row is put in where "ROW" stands.
CALLS = [
    ((), {}, "__init__() takes exactly 2 positional arguments (1 given)"),
    (("ROW", "ROW"), {}, "__init__() takes exactly 2 positional arguments (3 given)"),
    (("ROW", "ROW", "ROW"), {"data": "ROW"}, "__init__() takes exactly 2 positional arguments (4 given)"),
    ((), {"row": "ROW"}, "__init__() takes exactly 2 positional arguments (1 given)"),
    (("ROW",), {"data": "ROW"}, "__init__() got multiple values for keyword argument 'data'"),
    (("ROW",), {"Data": 1}, "__init__() got an unexpected keyword argument 'Data'"),
    ((), {"data": "ROW", "extra": 1}, "__init__() got an unexpected keyword argument 'extra'"),
    # a name without a UTF-8 form is reported all the same
    (("ROW",), {"\udc80": 1}, "__init__() got an unexpected keyword argument '\udc80'"),
]


@pytest.mark.parametrize("cls, fields, doc, row", ALL_RECORDS, ids=RECORD_IDS)
def test_argument_errors(cls, fields, doc, row):
    def put(v):
        return row if v == "ROW" else v

    for args, kwargs, message in CALLS:
        with pytest.raises(TypeError) as e:
            cls(*map(put, args), **{k: put(v) for k, v in kwargs.items()})
        assert str(e.value) == message, (args, kwargs)
    # The constructor called unbound: the instance is one of the positional arguments.
    with pytest.raises(TypeError, match=r"^__init__\(\) takes exactly 2 positional arguments \(0 given\)$"):
        cls.__init__(data=row)
    rec = cls(row)
    cls.__init__(rec, dict(row, **{fields[0][0]: "again"}))
    assert getattr(rec, fields[0][0]) == "again"


@pytest.mark.parametrize("cls, fields, doc, row", ALL_RECORDS, ids=RECORD_IDS)
def test_keyword_that_is_not_text(cls, fields, doc, row):
    # The interpreter refuses such a call itself; only a direct vectorcall from
    # compiled code can hand one over.
    call = ctypes.pythonapi.PyObject_Vectorcall
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t, ctypes.py_object]
    rec = cls(row)
    args = (ctypes.py_object * 3)(rec, row, 5)
    with pytest.raises(TypeError) as e:
        call(cls.__init__, args, 2, (1,))
    assert str(e.value) == "__init__() keywords must be strings"


@pytest.mark.parametrize("cls, fields, doc, row", ALL_RECORDS, ids=RECORD_IDS)
def test_constructor_signature_and_annotation(cls, fields, doc, row):
    init = cls.__init__
    assert str(inspect.signature(cls)) == "(data: 'dict')"
    assert str(inspect.signature(init)) == "(self, data: 'dict')"
    assert init.__annotations__ == {"data": "dict"}
    assert (init.__name__, init.__qualname__, init.__module__) == ("__init__", f"{cls.__name__}.__init__",
                                                                   cls.__module__)
    assert str(inspect.signature(cls(row).__init__)) == "(data: 'dict')"


@pytest.mark.parametrize("cls, fields, doc, row", ALL_RECORDS, ids=RECORD_IDS)
def test_constructor_read_and_stored_back(cls, fields, doc, row, monkeypatch):
    # Saving the constructor and putting it back (what monkeypatch does)
    # must leave the class as it was.
    monkeypatch.setattr(cls, "__init__", cls.__init__)
    rec = cls(row)
    assert list(vars(rec)) == [n for n, _ in fields]

    class Sub(cls):
        pass

    assert vars(Sub(row)) == vars(rec)
    other = dict(row, **{fields[0][0]: "again"})
    rec.__init__(other)
    assert getattr(rec, fields[0][0]) == "again"
    cls.__init__(rec, data=row)
    assert vars(rec) == vars(cls(row))


# ---------------------------------------------------------------- equality, hashing, text form


@pytest.mark.parametrize("cls, fields, doc, row, text", DATA_RECORDS, ids=DATA_IDS)
def test_data_record_equality_and_no_hashing(cls, fields, doc, row, text):
    a, b = cls(row), cls(dict(row))
    assert a == b and not (a != b)
    setattr(b, fields[-1][0], "other")
    assert a != b
    assert a.__eq__(object()) is NotImplemented and a != tuple(vars(a).values())

    class Sub(cls):
        pass

    assert Sub(row) != cls(row), "only exactly the same class compares"
    for use in (hash, lambda r: {r}, lambda r: {r: 1}):
        with pytest.raises(TypeError, match="unhashable type"):
            use(a)
    with pytest.raises(TypeError):
        a < b


def test_records_of_different_classes_never_equal():
    assert belvorn.Belvorn(BELVORN_ROW) != cestran.Cestran(CESTRAN_ROW)
    same_keys = dict(DROVEL_ROW, **EMVART_ROW)
    assert drovel.Drovel(same_keys) != emvart.Emvart(same_keys)


def test_structural_matching_by_position():
    match belvorn.Belvorn(BELVORN_ROW):
        case belvorn.Belvorn(kind, name, _, _, size, places):
            assert (kind, name, size, places) == ("TXF", "臺股期貨", 200, 0)
        case _:
            pytest.fail("no match")
    match emvart.Emvart(OPTIONS_PUT):
        case emvart.Emvart(exchange="CME", cp="P", strikeprice=strike):
            assert strike == "5450.2500000"
        case _:
            pytest.fail("no match")


@pytest.mark.parametrize("cls, fields, doc, row, counterpart", PLAIN_RECORDS, ids=PLAIN_IDS)
def test_plain_record_identity_semantics(cls, fields, doc, row, counterpart):
    a, b = cls(row), cls(row)
    assert not dataclasses.is_dataclass(cls)
    assert not hasattr(cls, "__match_args__") and not hasattr(cls, "__dataclass_fields__")
    assert a != b and a == a
    assert len({a, b, a}) == 2 and {a: 1}[a] == 1
    assert hash(a) == object.__hash__(a)
    assert repr(a) == object.__repr__(a)
    assert repr(a).startswith(f"<{cls.__module__}.{cls.__name__} object at 0x")
    if counterpart is not None:
        twin = counterpart(row)
        assert vars(a) == vars(twin)
        assert a != twin and twin != a
        with pytest.raises(TypeError):
            {twin}


# ---------------------------------------------------------------- table holders


@pytest.mark.parametrize("holder, attr, as_dataclass", HOLDERS, ids=[h.__name__ for h, *_ in HOLDERS])
def test_table_holders(holder, attr, as_dataclass):
    assert holder.__name__ == attr and type(vars(holder)[attr]) is dict
    assert dataclasses.is_dataclass(holder) is as_dataclass
    assert getattr(holder, "__annotations__", {}) == {}
    a, b = holder(), holder()
    if as_dataclass:
        assert dataclasses.fields(holder) == ()
        assert repr(a) == holder.__doc__ == f"{attr}()"
        assert a == b
        with pytest.raises(TypeError, match="unhashable"):
            hash(a)
        with pytest.raises(TypeError):
            holder({})
    else:
        assert holder.__doc__ is None
        assert a != b and repr(a) == object.__repr__(a) and hash(a) == object.__hash__(a)


@pytest.mark.parametrize("holder, attr, as_dataclass", HOLDERS, ids=[h.__name__ for h, *_ in HOLDERS])
def test_table_is_replaced_through_the_class_attribute(holder, attr, as_dataclass, monkeypatch):
    old = getattr(holder, attr)
    monkeypatch.setattr(holder, attr, {})
    table = getattr(holder, attr)
    table["k"] = 1
    assert getattr(holder, attr) is table and old is not table and "k" not in old
    module = sys.modules[holder.__module__]
    assert getattr(getattr(module, holder.__name__), attr) is table


def test_tables_start_empty_in_a_fresh_process():
    out = run_fresh("""
        from korvane.product import belvorn, drovel, exchange, x42, hulvor
        tables = [belvorn.Belvorns.Belvorns, drovel.Drovels.Drovels, exchange.EXCHANGES.EXCHANGES,
                  x42.X42S.X42S, hulvor.HULVORS.HULVORS]
        assert all(type(t) is dict and not t for t in tables), tables
        assert len({id(t) for t in tables}) == len(tables)
        print('ok')
    """, timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "ok\n"
