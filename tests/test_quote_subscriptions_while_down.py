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
    # service: (subscribe, unsubscribe, args, the register bodies of one subscription, whether it is listed)
    "lumaro": ("subscribe_high_low", "unsubscribe_high_low", ("TXFA4",), [domestic_body("21", "TXFA4")],
               lambda svc: svc.i021_subscribes == ["TXFA4"]),
    "sevrin": ("subscribe", "unsubscribe", ("CME", "NQ", "202509", "C", "21000"),
               [foreign_body("CME", "NQ", "202509", "C", "21000")],
               lambda svc: [(c.exchage, c.symbol, c.ym, c.cp, c.strike) for c in svc.subscribes]
               == [("CME", "NQ", "202509", "C", "21000")]),
}


@pytest.fixture(params=sorted(CASES))
def case(request):
    return request.param, CASES[request.param]


def test_a_subscription_made_while_reconnecting_is_registered_at_the_next_connection(stand, case):
    name, (sub, unsub, args, bodies, listed) = case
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
        assert listed(svc)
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
        assert not listed(svc)
        m = len(b.received)
        b.listen()
        ev.wait("on_connected", 3)
        got = b.wait_frames(m + 1)[m:]
        assert [f.head for f in got] == [0x01]
        assert ev.named("on_error").count("disconnected") <= 1


def test_a_service_with_no_server_answers_the_failure(stand, case):
    name, (sub, unsub, args, bodies, listed) = case
    svc, ev = stand(SERVICE[name], host=None, events=rigs.Events(unwrap=True), lumrao_max_reg_counts=10)
    svc.start()
    assert ev.named("on_error") == ["不允許連線"]
    ok, why = getattr(svc, sub)(*args)
    assert ok is False and why
    assert not listed(svc)


class StandIn:
    """A connection's socket as the service sees it: gated or not, its
    writes failing with `error` or recorded."""

    def __init__(self, gated=False, error=None):
        self._gated = gated
        self.error = error
        self.written = []

    def sendall(self, frame):
        if self.error:
            raise self.error
        self.written.append(frame)


@pytest.mark.parametrize("make_socket,listed_after,written", [
    (lambda: StandIn(gated=True), True, 0),                                # its walk has not run: listed only
    (lambda: StandIn(error=BrokenPipeError(32, "Broken pipe")), True, 0),  # going down: listed for the next walk
    (lambda: StandIn(error=ConnectionResetError(104, "reset")), True, 0),
    (lambda: StandIn(error=TimeoutError("timed out")), False, 0),          # a stuck peer is no lost connection
    (lambda: StandIn(), True, 1),
], ids=["gated", "broken-pipe", "reset", "timeout", "open"])
def test_a_write_on_a_connection_going_down_lists_the_change(stand, case, make_socket, listed_after, written):
    socket = make_socket()
    name, (sub, unsub, args, bodies, listed) = case
    with Broker("quote") as b:
        svc, ev = stand(SERVICE[name], events=rigs.Events(unwrap=True), port=b.port, lumrao_max_reg_counts=10,
                        hooks=("on_error", "on_connected"))
        svc.start()
        ev.wait("on_connected")
        real = svc._gavrel.socket
        svc._gavrel.socket = socket
        try:
            ok, why = getattr(svc, sub)(*args)
        finally:
            svc._gavrel.socket = real
        assert (ok, listed(svc)) == (listed_after, listed_after)
        assert ok or "timed out" in why
        assert len(socket.written) == written * len(bodies)
