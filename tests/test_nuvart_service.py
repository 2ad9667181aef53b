"""What the foreign trading service carries beyond the shared life cycle:
the order logic's constants on its class, its own order logic kept across
logins, and the reload that start runs only when it goes on to connect."""

from rigs.trading import ACCOUNT, foreign_order_row, make_foreign_rig  # noqa: F401


def test_the_class_carries_the_order_logic_constants_in_their_order():
    from korvane.trade.nuvart import Nuvart
    from korvane.trade.ostrim import Ostrim
    own = {k: v for k, v in vars(Nuvart).items() if k.isupper()}
    first, last = list(vars(Ostrim)).index("START"), list(vars(Ostrim)).index("INFOR_SRC")
    theirs = {k: getattr(Ostrim, k) for k in list(vars(Ostrim))[first:last + 1]}
    assert len(own) == 36 and list(own.items()) == list(theirs.items())
    assert (Nuvart.START, Nuvart.CHANGE_ORDER, Nuvart.INFOR_SRC) == ("STAR", "m", "999")


def test_the_order_logic_outlives_a_logout(make_foreign_rig):
    rig = make_foreign_rig(orders=[foreign_order_row()])
    logic = rig.svc._replylogic
    rig.svc.close()
    rig.svc._usersettings = rig.settings
    rig.svc.start()
    rig.srv.wait_subscriptions(4)
    assert rig.svc._replylogic is logic and "W1" in logic._ordernoData
    # The numbering went on under the second connection's prefix.
    assert rig.place()[1]["seq"] == "BBBBB0003"


def test_no_default_server_means_no_reload(make_foreign_rig):
    rig = make_foreign_rig(start=False, host=None, orders=[foreign_order_row()])
    rig.svc.start()
    assert rig.named("on_error") == ["不允許連線"] and rig.lines == ["不允許連線"]
    assert rig.web.requests == [] and rig.svc._replylogic._ordernoData == {}

