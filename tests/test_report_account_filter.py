"""Both trading services hand the script only its own accounts' reports,
and still book the others' in their tables."""

import pytest

from rigs.trading import ACCOUNT, make_foreign_rig, make_rig, make_trading_rig  # noqa: F401

# The rig of each service, and the network number its order reports carry.
SERVICES = [pytest.param("make_rig", dict(orinetworkid="NC1"), id="domestic"),
            pytest.param("make_foreign_rig", dict(networkid="NC1"), id="foreign")]


@pytest.mark.parametrize("maker,network", SERVICES)
def test_reports_for_another_account_update_the_tables_without_callbacks(request, maker, network):
    rig = request.getfixturevalue(maker)()
    rig.srv.send(rig.srv.reply(None, exectype="0", orderno="C1", investoracno="9999999", orderqty=5, leavesqty=5,
                               seq="ZZZZZ0001", **network))
    rig.srv.send(rig.srv.match(None, exectype="1", orderno="C1", investoracno="9999999", matchqty=1, leavesqty=4,
                               cumqty=1, execid="XC", seq="ZZZZZ0001"))
    # The order answer is not filtered: an unmatched refusal calls on_reply(None).
    rig.srv.send(rig.srv.answer("QQQQQ0001", "E000001", "x"))
    assert rig.wait("on_reply") == [None]
    order = rig.svc._replylogic._ordernoData["C1"]
    assert (order.orderqty, order.matchqty) == (5, 1)
    assert rig.named("on_match") == [] and rig.named("on_error") == []
    assert sum(1 for x in rig.lines if x.startswith("gavrel_on_message -function ")) == 3


def test_reports_for_a_padded_account_number_are_delivered(make_trading_rig):
    rig = make_trading_rig()
    resp, pkt = rig.place()
    rig.srv.send(rig.ack(pkt, investoracno=ACCOUNT + "  "))
    rig.srv.send(rig.srv.match(pkt, orderno="A1", exectype="2", matchqty=10, leavesqty=0, cumqty=10, execid="X",
                               investoracno=" " + ACCOUNT))
    rig.wait("on_reply", 2)
    assert len(rig.wait("on_match")) == 1
