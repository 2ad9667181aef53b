"""The order and match report records called as a script calls them.

The four report records are plain classes nested in the engine classes, with
a constructor that takes one wire list.  Called through the class they
behave exactly as a class declared in Python with that constructor: the
same argument errors, a subclass and a replaced constructor or attribute
store take effect, and the class's own constructor serves again once it is
put back.
"""

import inspect

import pytest

from korvane.trade.brisen import Brisen
from korvane.trade.ostrim import Ostrim

REPORTS = [Brisen.Response300, Brisen.Response301, Ostrim.Response310, Ostrim.Response311]
IDS = [c.__qualname__ for c in REPORTS]
WIDTH = 48   # more elements than any report reads


def row():
    return ["1"] * WIDTH


def twin(cls):
    """A class declared in Python under the same qualified name, whose
    constructor takes (self, data: list)."""
    outer, inner = cls.__qualname__.split(".")
    ns = {}
    exec(f"class {outer}:\n class {inner}:\n  def __init__(self, data: list):\n   pass\n", ns)
    return getattr(ns[outer], inner)


CALLS = [
    ("no argument", lambda c: c()),
    ("two lists", lambda c: c(row(), row())),
    ("data twice", lambda c: c(row(), data=row())),
    ("unknown keyword", lambda c: c(data=row(), extra=1)),
    ("undecodable keyword", lambda c: c(row(), **{"\udc80": 1})),
]


@pytest.mark.parametrize("cls", REPORTS, ids=IDS)
@pytest.mark.parametrize("label,call", CALLS, ids=[c[0] for c in CALLS])
def test_argument_errors_are_those_of_a_python_constructor(cls, label, call):
    with pytest.raises(TypeError) as ours:
        call(cls)
    with pytest.raises(TypeError) as theirs:
        call(twin(cls))
    assert str(ours.value) == str(theirs.value)


@pytest.mark.parametrize("cls", REPORTS, ids=IDS)
def test_shape_of_the_class(cls):
    assert "__annotations__" not in vars(cls) and not hasattr(cls, "__dataclass_fields__")
    assert str(inspect.signature(cls)) == "(data: list)"
    init = cls.__init__
    assert (init.__qualname__, init.__module__) == (f"{cls.__qualname__}.__init__", cls.__module__)
    # By keyword, by position, and through the constructor on an existing
    # record: the same fields.
    made = cls(row())
    again = object.__new__(cls)
    cls.__init__(again, data=row())
    assert vars(cls(data=row())) == vars(made) == vars(again)


@pytest.mark.parametrize("cls", REPORTS, ids=IDS)
def test_a_subclass_and_a_replaced_constructor_or_store(cls, monkeypatch):
    plain = vars(cls(row()))

    class Mine(cls):
        pass

    rec = Mine(row())
    assert type(rec) is Mine and vars(rec) == plain

    class Own(cls):
        def __init__(self, data):
            self.seen = len(data)

    assert vars(Own(row())) == {"seen": WIDTH}

    original = cls.__init__
    monkeypatch.setattr(cls, "__init__", lambda self, data: setattr(self, "only", data[0]))
    assert vars(cls(row())) == {"only": "1"}
    monkeypatch.undo()
    assert cls.__init__ is original and vars(cls(row())) == plain

    stored = []
    monkeypatch.setattr(cls, "__setattr__", lambda self, k, v: stored.append(k), raising=False)
    assert vars(cls(row())) == {} and len(stored) == len(plain)
    monkeypatch.undo()
    assert vars(cls(row())) == plain
