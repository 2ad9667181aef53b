"""The kind of a change is tested against the constants of `Brisen` as the
script's module holds it, each with the kind's own `==`: an object that is not
equal to itself (a NaN) names no kind even where it is the constant."""

import pytest

from rigs.trading import ACCOUNT, make_rig, order_row  # noqa: F401


@pytest.mark.parametrize("constant", ["CANCEL_ORDER", "DELETE_ORDER", "CHANGE_ORDER"])
def test_a_kind_not_equal_to_itself_is_refused(make_rig, monkeypatch, constant):
    from korvane.trade import morpex
    from korvane.trade.ulvada import DReplaceObject
    rig = make_rig(orders=[order_row()])
    nan = float("nan")
    monkeypatch.setattr(morpex, "Brisen", type("Brisen", (morpex.Brisen,), {constant: nan}))
    sent = len(rig.srv.orders())
    resp = rig.svc.replace_order(DReplaceObject(replacetype=nan, orderno="W1", actno=ACCOUNT, note="r"))
    assert (resp.issend, resp.errorcode, resp.errormsg) == (False, "MSG016", "修改方式不正確")
    assert len(rig.srv.orders()) == sent
