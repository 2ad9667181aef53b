"""Trade records of korvane.trade.ulvada and korvane.trade.yorvix.

Each record is compared with a data class declared here in Python from this
file's own field tables: fields, defaults, text form, equality, signature
and argument errors.
"""

import dataclasses
import inspect

import pytest

from conftest import assert_same_dataclass

from korvane.trade import ulvada, yorvix

LEGS = ["exchange", "symbol", "maturitymonthyear", "putorcall", "strikeprice", "symbol2", "maturitymonthyear2",
        "putorcall2", "strikeprice2", "side1", "side2"]
QTY = {"orderqty": 0, "nomatchqty": 0, "matchqty": 0, "delqty": 0}

# (module, name, fields, starting values other than the empty text)
RECORDS = [
    (ulvada, "DOrderObject", ["actno", "subactno", "productid", "bs", "ordertype", "price", "orderqty",
                              "ordercondition", "opencloseflag", "morpex", "note"], {}),
    (ulvada, "DReplaceObject", ["replacetype", "orderno", "orderqty", "actno", "note", "ordertype", "price",
                                "ordercondition"], {}),
    (ulvada, "DOrderResponse", ["issend", "errorcode", "errormsg", "note", "seq"], {"issend": False}),
    (ulvada, "DOrderReply", ["brokerid", "investoracno", "networkid", "ordertime", "orderno", "subact",
                             "productkind", "productid", "bs", "ordertype", "price", "orderqty", "nomatchqty",
                             "matchqty", "delqty", "ordercondition", "opencloseflag", "ae", "odrsrc", "odrmedia",
                             "order_src", "tradedate", "note", "op", "aeflag", "loginid", "mdate", "orderstatus",
                             "statuscode", "seq", "rawstatus"], QTY),
    (ulvada, "DMatchReply", ["brokerid", "investoracno", "networkid", "matchtime", "orderno", "subact",
                             "productkind", "productid", "bs", "matchprice", "matchqty", "matchseq",
                             "matchpricefoot1", "matchpricefoot2", "note"], {}),
    (yorvix, "FOrderObject", ["actno", "subactno"] + LEGS + ["bs", "ordertype", "price", "stopprice", "orderqty",
                                                             "ordercondition", "opencloseflag", "morpex", "note"], {}),
    (yorvix, "FReplaceObject", ["replacetype", "actno", "orderno", "ordercondition", "ordertype", "price",
                                "stopprice", "orderqty", "note"], {}),
    (yorvix, "FOrderResponse", ["issend", "errorcode", "errormsg", "note", "seq"], {"issend": False}),
    (yorvix, "FOrderReply", ["brokerid", "investoracno", "networkid", "ordertime", "orderno", "subact",
                             "productkind", "exchange", "symbol", "maturitymonthyear", "putorcall", "strikeprice",
                             "symbol2", "maturitymonthyear2", "putorcall2", "strikeprice2", "side1", "side2", "bs",
                             "ordertype", "price", "stopprice", "orderqty", "nomatchqty", "matchqty", "delqty",
                             "pricebase", "ordercondition", "opencloseflag", "ae", "odrsrc", "odrmedia",
                             "order_src", "tradedate", "note", "op", "aeflag", "loginid", "mdate", "orderstatus",
                             "statuscode", "seq", "rawstatus"], QTY),
    (yorvix, "FMatchReply", ["brokerid", "investoracno", "networkid", "matchtime", "orderno", "subact",
                             "productkind"] + LEGS + ["bs", "matchprice", "matchqty", "matchseq", "pricebase", "note",
                                                     "mdate"], {}),
]


def twin(cls, names, starts):
    fields = [(n, cls.__annotations__[n], dataclasses.field(default=starts.get(n, ""))) for n in names]
    return dataclasses.make_dataclass(cls.__name__, fields, namespace={"__doc__": cls.__doc__})


@pytest.mark.parametrize("module,name,names,starts", RECORDS, ids=[r[1] for r in RECORDS])
def test_record_is_the_data_class_it_declares(module, name, names, starts):
    cls = getattr(module, name)
    other = twin(cls, names, starts)
    assert [f.name for f in dataclasses.fields(cls)] == names
    assert_same_dataclass(cls, other)
    assert cls.__module__ == module.__name__ and cls.__hash__ is None and cls.__doc__
    assert str(inspect.signature(cls)) == str(inspect.signature(other))

    blank = cls()
    assert dataclasses.asdict(blank) == {n: starts.get(n, "") for n in names}
    assert repr(blank) == repr(other()).replace(other.__qualname__, cls.__qualname__, 1)
    values = {n: f"v{i}" for i, n in enumerate(names)}
    assert cls(**values) == cls(*values.values()) and cls(**values) != blank
    assert repr(cls(**values)) == repr(other(**values)).replace(other.__qualname__, cls.__qualname__, 1)
    one = cls(**{names[0]: "x"})
    assert getattr(one, names[0]) == "x" and getattr(one, names[-1]) == starts.get(names[-1], "")
    one.extra = 1   # the order logic adds mdate to a DMatchReply
    for call in (lambda c: c(bogus=1), lambda c: c(*range(len(names) + 1)), lambda c: c(1, **{names[0]: 2})):
        with pytest.raises(TypeError) as ours:
            call(cls)
        with pytest.raises(TypeError) as theirs:
            call(other)
        assert str(ours.value) == str(theirs.value).replace("__create_fn__.<locals>.", "")


@pytest.mark.parametrize("module,name,data", [(ulvada, "DQueryReplyResponse", "List[DOrderReply]"),
                                              (ulvada, "DQueryMatchResponse", "List[DMatchReply]"),
                                              (yorvix, "FQueryReplyResponse", "List[FOrderReply]"),
                                              (yorvix, "FQueryMatchResponse", "List[FMatchReply]")])
def test_query_reply_records(module, name, data):
    cls = getattr(module, name)
    assert [(f.name, f.type) for f in dataclasses.fields(cls)] == [("ok", "bool"), ("error", "str"), ("data", data)]
    rec = cls(ok=True, error="", data=[])
    assert rec == cls(True, "", []) and repr(rec) == f"{name}(ok=True, error='', data=[])"
    with pytest.raises(TypeError):
        cls()
