"""A subscription made while the quote connection is down is not lost: it is
listed (an unsubscription removed) and answered as a success, and the
re-registration at the next connection sends exactly what is listed.  A
service with no server to connect to answers the failure.

Each quote service is one row; the frames are read back by the loopback
broker and compared with bodies built here by the published layouts."""

import struct

import pytest

import rigs
from rigs.services import SERVICE
from sim.tcp import Broker

import korvane.core.common as common

REG = {"lumaro": 0x20, "sevrin": 0x50}


def domestic_body(code, pid):
    return struct.pack("2s1s20s", code.encode(), common.Common.get_productkind(pid).encode(), pid.encode().ljust(20))


def foreign_body(*fields):
    return "\x01".join(("PT",) + fields).encode()


CASES = {
    # service: (subscribe, unsubscribe, args, the register bodies of one subscription, lists holding it)
    "lumaro": ("subscribe_high_low", "unsubscribe_high_low", ("TXFA4",), [domestic_body("21", "TXFA4")],
               ("i021_subscribes",)),
}


def listed(svc, lists, args):
    return all(any(args[-1] == getattr(e, "symbol", e) or e == args[-1] for e in getattr(svc, n)) for n in lists)


@pytest.fixture(params=sorted(CASES))
def case(request):
    return request.param, CASES[request.param]


def test_a_subscription_made_while_reconnecting_is_registered_at_the_next_connection(stand, case):
    name, (sub, unsub, args, bodies, lists) = case
    with Broker("quote") as b:
        svc, ev = stand(SERVICE[name], hooks=("on_error", "on_connected", "on_disonnected"),
                        events=rigs.Events(unwrap=True), reconnect=0.6, port=b.port, lumrao_max_reg_counts=10,
                        technical_analysis_token="t")
        svc.start()
        ev.wait("on_connected")
        b.wait_frames(1)
        b.refuse()
        b.hangup()
        ev.wait("on_disonnected")
        n = len(b.received)
        assert getattr(svc, sub)(*args) == (True, "")
        assert listed(svc, lists, args)
        assert len(b.received) == n                          # nothing written into the outage
        b.listen()
        ev.wait("on_connected", 2)
        again = b.wait_frames(n + 1 + len(bodies))[n:]
        assert again[0].head == 0x01
        assert [(f.head, f.body) for f in again[1:]] == [(REG[name], body) for body in bodies]

        # and an unsubscription in the next outage is not registered again
        b.refuse()
        b.hangup()
        ev.wait("on_disonnected", 2)
        assert getattr(svc, unsub)(*args) == (True, "")
        assert not listed(svc, lists, args)
        m = len(b.received)
        b.listen()
        ev.wait("on_connected", 3)
        got = b.wait_frames(m + 1)[m:]
        assert [f.head for f in got] == [0x01]
        assert ev.named("on_error").count("disconnected") <= 1


def test_a_service_with_no_server_answers_the_failure(stand, case):
    name, (sub, unsub, args, bodies, lists) = case
    svc, ev = stand(SERVICE[name], host=None, events=rigs.Events(unwrap=True), lumrao_max_reg_counts=10)
    svc.start()
    assert ev.named("on_error") == ["不允許連線"]
    ok, why = getattr(svc, sub)(*args)
    assert ok is False and why
    assert not listed(svc, lists, args)
