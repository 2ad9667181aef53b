"""How a connection's end meets the requests around it.

The client: a connection it gives up (the server closed it, or fell silent)
takes no more writes once the loss is told; connect() on a client that has
a connection tells its owner (`_on_ended`) once the old connection is shut
and before the new one is made.

The trading services, over the wire on both sides: a request on its way
when the script switches servers leaves its order as a lost connection
would, and the script hears no disconnection; a request whose connection
ends while it is signed is refused as one made while not connected, and
nothing of it is numbered, filed or written."""

import sys
import threading
from types import SimpleNamespace

import pytest

from korvane.core.gavrel import Gavrel
from korvane.core.zoltem import Server
from rigs.events import Events, wait_for
from rigs.reports import picture, sync
from rigs.trading import (ForeignRig, change_request, make_foreign_rig, make_rig,  # noqa: F401
                          make_trading_rig, new_foreign_order, new_order)
from sim.tcp import Broker, build_frame

FRAME = build_frame(0x23, b"late")
CONFIRMED = ("0000", "委託成功", 10, 0, 10, 0)
NOT_CONNECTED = "尚未連線"


# ---------------------------------------------------------------- the client

@pytest.fixture
def clients():
    made = []

    def make(port, **kw):
        ev = Events(unwrap=True)
        hooks = {name: ev.hook(name) for name in ("on_connected", "on_disonnected", "on_error")}
        g = Gavrel("127.0.0.1", port, **{**hooks, **kw})
        made.append(g)
        return g, ev

    yield make
    for g in made:
        g.close()


def closed_by_the_server(broker):
    broker.hangup()


def fallen_silent(broker):
    pass    # no keep-alive answer: the client gives the connection up


@pytest.mark.parametrize("end", [closed_by_the_server, fallen_silent])
def test_a_connection_given_up_takes_no_write_after_the_loss_is_told(clients, end):
    with Broker("trading") as b:
        g, ev = clients(b.port, alive_interval=0.5, reconnect_interval=0.2)
        g.connect()
        ev.wait("on_connected")
        old = g.socket
        end(b)
        ev.wait("on_disonnected", timeout=5)
        with pytest.raises(OSError):
            old.sendall(FRAME)
        assert [f for f in b.settle() if f.body == b"late"] == []


def test_connect_again_tells_the_owner_between_the_old_connection_and_the_new(clients):
    with Broker("trading") as first, Broker("trading") as second:
        told = []
        g, ev = clients(first.port)

        def ended():
            try:
                old.sendall(FRAME)
                wrote = True
            except OSError:
                wrote = False
            told.append((wrote, g.connected, len(ev.named("on_connected")), second.connections))

        g._on_ended = ended
        g.connect()
        ev.wait("on_connected")
        assert told == []           # nothing was ended
        old = g.socket
        g.port = second.port
        g.connect()
        # The old connection took no more, the new one was not made yet.
        assert told == [(False, False, 1, 0)]
        ev.wait("on_connected", 2)
        second.wait_connections(1)
        g.close()
        assert len(told) == 1 and ev.named("on_disonnected") == [] and ev.named("on_error") == []


def test_a_failing_owner_is_reported_and_the_new_connection_still_made(clients):
    with Broker("trading") as b:
        g, ev = clients(b.port)
        failure = RuntimeError("owner broke")

        def ended():
            raise failure

        g._on_ended = ended
        g.connect()
        ev.wait("on_connected")
        g.connect()
        ev.wait("on_connected", 2)
        b.wait_connections(2)
        assert ev.named("on_error") == [failure] and ev.named("on_disonnected") == []


# ---------------------------------------------------------------- the trading services

def confirmed_order(rig):
    """A1, placed at 23000 for 10 and confirmed; its record."""
    resp, pkt = rig.place(price="23000")
    a1 = rig.svc._replylogic._SeqData[resp.seq]
    rig.srv.send(rig.ack(pkt))
    rig.wait("on_reply")
    assert picture(a1) == CONFIRMED
    return a1


def back_again(rig, seen):
    """The client is connected again and subscribed; every frame sent so
    far is handled."""
    rig.srv.wait_subscriptions(seen + len(rig.settings.accounts))
    wait_for(lambda: rig.svc._gavrel.connected)
    sync(rig)


def disconnections(rig):
    rig.svc.on_disonnected = rig.hook("on_disonnected")
    return lambda: rig.named("on_disonnected")


# The script's request of A1 while the server reads nothing, and A1's status
# while it is on its way.
ON_ITS_WAY = {
    "a cancel": ("4", {}, "取消中"),
    "a price change": ("m", dict(price="23011", ordertype="L", ordercondition="R"), "改價中"),
}


@pytest.mark.parametrize("request_kind", list(ON_ITS_WAY))
def test_a_request_on_its_way_at_a_server_switch_leaves_the_server_s_picture(make_trading_rig, request_kind):
    rig = make_trading_rig()
    heard = disconnections(rig)
    a1 = confirmed_order(rig)
    service = "nuvart" if isinstance(rig, ForeignRig) else "morpex"
    servers = getattr(rig.settings, f"{service}_server_list")
    servers["again"] = Server({"name": "again", "ip": "127.0.0.1", "port": rig.srv.port})

    kind, terms, status = ON_ITS_WAY[request_kind]
    rig.srv.stall(True)
    resp = rig.svc.replace_order(change_request(rig, kind, "A1", note="", **terms))
    assert resp.issend and a1.orderstatus == status
    seen = len(rig.srv.subscriptions())
    assert rig.svc.set_sever_by_name("again") is True
    rig.srv.stall(False)
    back_again(rig, seen)

    assert picture(a1) == CONFIRMED and float(a1.price) == 23000
    assert resp.seq not in rig.svc._replylogic._NewSeqData
    assert heard() == []


def held_signer(monkeypatch, rig):
    """The service's signer replaced by one that signs at once, or, after
    hold(), waits in its next signing (the interpreter running on) until
    let go."""
    module = sys.modules[type(rig.svc).__module__]
    gate = SimpleNamespace(holding=False, entered=threading.Event(), release=threading.Event())

    class Signer:
        def sign(self, signid, oridata, ca_path, ca_password):
            if gate.holding:
                gate.holding = False
                gate.entered.set()
                assert gate.release.wait(10)
            return SimpleNamespace(isok=True, sign_data="c2lnbmVk", errorcode="", errormsg="")

    def hold():
        gate.holding = True

    monkeypatch.setattr(module, "Sign", Signer)
    gate.hold = hold
    return gate


def while_down(rig, heard):
    """The server closes the link; the client is told and waits to connect
    again."""
    rig.svc._gavrel.reconnect_interval = 0.5
    rig.srv.hangup()
    wait_for(lambda: heard() != [])


def connected_again(rig, heard):
    """The server resets the link; the client is told and is connected and
    subscribed again."""
    seen = len(rig.srv.subscriptions())
    rig.srv.reset()
    wait_for(lambda: heard() != [])
    rig.srv.wait_subscriptions(seen + len(rig.settings.accounts))
    wait_for(lambda: rig.svc._gavrel.connected)


def a_cancel(rig):
    return rig.svc.replace_order(change_request(rig, "4", "A1", note="")), "replace_order - "


def a_new_order(rig):
    if isinstance(rig, ForeignRig):
        return rig.svc.order(new_foreign_order(price="23000", orderqty="4")), "order "
    return rig.svc.order(new_order(price="23000", orderqty="4")), "order - "


@pytest.mark.parametrize("ended", [while_down, connected_again], ids=["while down", "connected again"])
@pytest.mark.parametrize("make", [a_cancel, a_new_order], ids=["a cancel", "a new order"])
def test_a_request_whose_connection_ends_while_it_is_signed_is_refused_as_not_connected(
        make_trading_rig, monkeypatch, make, ended):
    rig = make_trading_rig(checkmode="1")
    signer = held_signer(monkeypatch, rig)
    heard = disconnections(rig)
    a1 = confirmed_order(rig)
    logic = rig.svc._replylogic
    orders, sent = set(logic._SeqData), len(rig.srv.orders())

    signer.hold()
    answered = []
    caller = threading.Thread(target=lambda: answered.append(make(rig)))
    caller.start()
    assert signer.entered.wait(5)
    seen = len(rig.srv.subscriptions())
    ended(rig, heard)
    signer.release.set()
    caller.join(10)
    [(resp, refusal)] = answered

    assert (resp.issend, resp.seq, resp.errorcode, resp.errormsg) == (False, "", "MSG014", NOT_CONNECTED)
    assert rig.named("on_error")[-1] == refusal + NOT_CONNECTED
    back_again(rig, seen)
    assert picture(a1) == CONFIRMED
    assert logic._NewSeqData == {} and set(logic._SeqData) == orders
    assert len(rig.srv.orders()) == sent
