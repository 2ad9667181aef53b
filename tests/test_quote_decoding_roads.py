"""The domestic quote decoder fills records straight from the frame bytes
only while the record class and the record module's `Common` are as the
record module made them.  A change made in place (on the class itself, or
`Common` taken out of the record module) sends it back to the class call, so
the script gets what calling the class with the field list gives, error
included; once the change is undone the records are the plain ones again."""

import importlib

import pytest

from sim.tcp import build_frame

lumaro = importlib.import_module("korvane.quote.lumaro")
ulvada = importlib.import_module("korvane.quote.ulvada")

REAL = 0x23
FIELDS = ["TXFA4", "084500", "17200.5", "55"]


def decode(fields):
    svc = lumaro.Lumaro()
    seen = []
    svc.on_tick_data_open = seen.append
    svc.on_error = seen.append
    svc._gavrel_on_message(build_frame(REAL, ("x|26" + "@".join(fields)).encode(), channel="quote"))
    assert len(seen) == 1
    return seen[0]


def by_class(fields):
    try:
        return ulvada.DTickDataOpen(list(fields))
    except Exception as exc:
        return "gavrel_on_message -Exception " + str(exc)


def own_init(monkeypatch):
    def init(self, data):
        self.opentime = "mine:" + data[1]
    monkeypatch.setattr(ulvada.DTickDataOpen, "__init__", init)


def own_setattr(monkeypatch):
    def setattr_(self, name, value):
        object.__setattr__(self, name, ("seen", value))
    monkeypatch.setattr(ulvada.DTickDataOpen, "__setattr__", setattr_, raising=False)


def no_common(monkeypatch):
    monkeypatch.delattr(ulvada, "Common")


@pytest.mark.parametrize("change", [own_init, own_setattr, no_common])
def test_a_change_in_place_is_honoured_and_undone(keep_module, change):
    keep_module(ulvada)
    plain = decode(FIELDS)
    with pytest.MonkeyPatch.context() as mp:
        change(mp)
        got, want = decode(FIELDS), by_class(FIELDS)
        if isinstance(want, str):
            assert got == want
        else:
            assert type(got) is type(want) and vars(got) == vars(want) != vars(plain)
    again = decode(FIELDS)
    assert again == plain == by_class(FIELDS)
    assert [type(v) for v in vars(again).values()] == [str, str, float, int]
