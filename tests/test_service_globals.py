"""A service reads the names of its module's namespace the way code written
at module level reads them: a replacement is used from the next call on, a
name the module lacks comes from the builtins, and a name found in neither
is the interpreter's NameError."""

import builtins
import importlib

import pytest

REFUSAL = "不允許操作!"

# (module, class, a call that answers the refusal text of Error.MSG011
# without a connection, how the text is read from its answer)
CASES = [
    ("korvane.trade.morpex", "Morpex", lambda s: s.get_current_server(), lambda r: r[1]),
    ("korvane.trade.morpex", "Morpex", lambda s: s.query_reply("x", "1", "", "", "", ""), lambda r: r.error),
    ("korvane.trade.nuvart", "Nuvart", lambda s: s.get_server_list(), lambda r: r[1]),
    ("korvane.quote.lumaro", "Lumaro", lambda s: s.get_current_server(), lambda r: r[1]),
    ("korvane.quote.lumaro", "Lumaro", lambda s: s.subscribe_trade_bid_offer("TXFA4"), lambda r: r[1]),
    ("korvane.quote.sevrin", "Sevrin", lambda s: s.get_current_server(), lambda r: r[1]),
    ("korvane.quote.tavelo", "Tavelo", lambda s: s.get_current_server(), lambda r: r[1]),
    ("korvane.account.pexolm", "Pexolm", lambda s: s.get_current_server(), lambda r: r[1]),
    ("korvane.account.rindal", "Rindal", lambda s: s.get_current_server(), lambda r: r[1]),
]


class StandIn:
    MSG011 = "stand-in refusal"


@pytest.mark.parametrize("module,cls,call,text", CASES,
                         ids=[f"{c[1]}-{i}" for i, c in enumerate(CASES)])
def test_the_module_error_class_is_read_at_each_call(monkeypatch, keep_module, module, cls, call, text):
    mod = keep_module(importlib.import_module(module))
    svc = getattr(mod, cls)()
    assert text(call(svc)) == REFUSAL

    monkeypatch.setattr(mod, "Error", StandIn)
    assert text(call(svc)) == StandIn.MSG011

    # Gone from the module: the builtins are read next, as for module code.
    monkeypatch.delattr(mod, "Error")
    monkeypatch.setattr(builtins, "Error", StandIn, raising=False)
    assert text(call(svc)) == StandIn.MSG011

    monkeypatch.undo()
    assert text(call(svc)) == REFUSAL


@pytest.mark.parametrize("module,cls", [("korvane.trade.nuvart", "Nuvart"), ("korvane.quote.lumaro", "Lumaro"),
                                        ("korvane.account.rindal", "Rindal")])
def test_a_name_found_nowhere_is_a_name_error(monkeypatch, keep_module, module, cls):
    mod = keep_module(importlib.import_module(module))
    svc = getattr(mod, cls)()
    monkeypatch.delattr(mod, "Error")
    assert not hasattr(builtins, "Error")
    with pytest.raises(NameError, match=r"^name 'Error' is not defined$"):
        svc.get_current_server()
