"""Records built by their class's own call entry, and order packets filled
from a table of their defaults.

A record built by its class's call (the entry that makes the instance and
fills it itself) is indistinguishable from one that the class's constructor
fills field by field when called on an instance the interpreter made: it
equals it, compares, prints, pickles and takes new attributes alike, and its
dictionary lists the same fields in the same order.  An order packet built
from its table of defaults matches a packet filled field by field.  A class
attribute that takes over a field (a property) is honoured, and the record
is as before once it goes.
"""

import copy
import pickle

import pytest

from korvane.quote import axmera, ulvada
from korvane.trade.brisen import Brisen
from korvane.trade.ostrim import Ostrim


def trade_row():
    row = ["TXFA6", "084500", "21730.5", "3", "120", "21731", "21729", "0", "1", "2", "21730", "1", "21731", "2"]
    return row + [""] * 4


def book_row():
    return ["TXFA6", "084500"] + [str(21700 + i) for i in range(40)]


def report_row(width):
    return [str(i + 1) for i in range(width)]


def tick_row():
    return [str(i + 1) for i in range(30)]


CASES = [
    ("DTickDataTrade", ulvada.DTickDataTrade, trade_row),
    ("DTickDataBidOffer", ulvada.DTickDataBidOffer, book_row),
    ("Response300", Brisen.Response300, lambda: report_row(40)),
    ("Response301", Brisen.Response301, lambda: report_row(40)),
    ("Response310", Ostrim.Response310, lambda: report_row(48)),
    ("Response311", Ostrim.Response311, lambda: report_row(48)),
    ("TickData", axmera.TickData, tick_row),
]
IDS = [c[0] for c in CASES]


def by_constructor(cls, data):
    """The record as its constructor fills it on an instance the interpreter made."""
    rec = object.__new__(cls)
    cls.__init__(rec, data)
    return rec


@pytest.mark.parametrize("name,cls,row", CASES, ids=IDS)
def test_a_record_from_the_template_is_one_built_by_its_class(name, cls, row):
    fast, slow = cls(row()), by_constructor(cls, row())
    assert type(fast) is cls
    assert list(vars(fast).items()) == list(vars(slow).items())
    if hasattr(cls, "__dataclass_fields__"):
        assert repr(fast) == repr(slow) and str(fast) == str(slow)
        assert fast == slow and not (fast != slow)
        other = cls(row())
        assert fast == other and fast is not other
    back = pickle.loads(pickle.dumps(fast))
    assert type(back) is cls and vars(back) == vars(fast)
    assert vars(copy.deepcopy(fast)) == vars(fast)
    fast.mine = 1
    assert fast.mine == 1 and "mine" not in vars(slow)
    # Each record owns its dictionary: a change to one is not seen in the next.
    first = next(iter(vars(fast)))
    setattr(fast, first, "changed")
    assert getattr(cls(row()), first) != "changed"


@pytest.mark.parametrize("name,cls,row", CASES, ids=IDS)
def test_a_field_taken_over_by_a_property_sees_the_store(monkeypatch, name, cls, row):
    first = next(iter(vars(cls(row()))))
    seen = []
    monkeypatch.setattr(cls, first, property(lambda self: "read", lambda self, v: seen.append(v)), raising=False)
    rec = cls(row())
    assert getattr(rec, first) == "read" and len(seen) == 1 and first not in vars(rec)
    monkeypatch.undo()
    rec = cls(row())
    assert first in vars(rec) and list(vars(rec)) == list(vars(by_constructor(cls, row())))


@pytest.mark.parametrize("engine", [Brisen, Ostrim], ids=["Brisen", "Ostrim"])
def test_a_packet_from_the_template_is_one_filled_field_by_field(monkeypatch, engine):
    packet_cls = engine.Send200 if engine is Brisen else engine.Send210
    fast = packet_cls()
    # A subclass with a field of its own in its instance first takes the
    # road of one store per field.
    slow = object.__new__(packet_cls)
    slow.__dict__["own"] = 1
    packet_cls.__init__(slow)
    del slow.__dict__["own"]
    assert list(vars(fast).items()) == list(vars(slow).items())
    assert (fast.odrsrc, fast.order_src, fast.id, fast.aeflag, fast.price) == ("s", "A", "N", "0", 0)
    # The class's constants are read at each build.
    monkeypatch.setattr(engine, "ODRSRC", "z")
    assert packet_cls().odrsrc == "z"
    # A packet built again by a second explicit call keeps what it holds.
    fast.extra = 5
    packet_cls.__init__(fast)
    assert fast.extra == 5


def test_a_replaced_record_class_is_still_called(monkeypatch):
    calls = []

    class Mine(ulvada.DTickDataTrade):
        def __init__(self, data):
            calls.append(len(data))
            super().__init__(data)

    rec = Mine(trade_row())
    assert calls == [len(trade_row())] and type(rec) is Mine
    assert vars(rec) == vars(ulvada.DTickDataTrade(trade_row()))
