"""How long a quote query may wait, on the three quote services against the
loopback broker: a negative or NaN `timeoutinterval` is an error of the
query, and a query made on its own service's receive thread (from one of
its data callbacks), where nothing could decode its answer, fails at once;
the same query from another service's callback is answered."""

import struct
import time

import pytest

import rigs
from rigs.services import SERVICE
from sim import fquote, tavelo as tsim
from sim.tcp import Broker, build_frame


# ---------------------------------------------------------------- the three channels

def domestic_trade(pid):
    return [pid, "090000123", "17250.5", "3", "120", "40", "38", "090000120", "x", "2", "17251", "1", "17252.5",
            "4"]


def domestic_frame(head, text):
    return build_frame(head, text.encode(), channel="quote")


def domestic_answers(f):
    """Answers a domestic trade query with its product's trade and the end."""
    if f.head != 0x24:
        return None
    pid = f.body[3:].decode().strip()
    return [domestic_frame(0x24, "21" + "@".join(domestic_trade(pid))), domestic_frame(0x24, "21")]


NQ_Q = ("CME", "NQ", "202509", "", "F")

CHANNELS = {
    # service: broker channel, on_frame answering the query, the query, its
    # arguments, its label, a real-time frame, the callback it reaches,
    # the head of query frames
    "lumaro": ("quote", domestic_answers, "query_tick_data_trade", ("TXFA4",), "query_tickdatatrade",
               domestic_frame(0x23, "x|21" + "@".join(domestic_trade("TXFA4"))), "on_tick_data_trade", 0x24),
    "sevrin": ("quote", fquote.Responder({NQ_Q: ("P1",)}), "query_tick_data_trade", NQ_Q, "query_tickdatatrade",
               fquote.real_frame(fquote.body(fquote.package(fquote.contract(*NQ_Q),
                                                            fquote.element("P1", *fquote.sample_values("P1"))))),
               "on_tick_data_trade", fquote.ANSWER),
    "tavelo": ("tavelo", tsim.SecuritiesDesk({("6", "2330"): [tsim.record("6", tsim.tick("2330"))]}),
               "query_tick_data", ("2330",), "query_tick_data", tsim.real_frame(tsim.record("6", tsim.tick("2330"))),
               "on_tick_data", tsim.QUERY),
}


@pytest.fixture
def make(stand):
    """make(name, broker) -> (service, events), started and connected."""
    def build(name, broker):
        svc, ev = stand(SERVICE[name], hooks=("on_error", "on_connected"), events=rigs.Events(unwrap=True),
                        port=broker.port, userid="u123", lumrao_max_reg_counts=10)
        before = broker.connections
        svc.start()
        ev.wait("on_connected")
        broker.wait_connections(before + 1)     # the broker has taken it too: it can send
        return svc, ev

    return build


def queries_sent(broker, head):
    return [f for f in broker.received if f.head == head]


# ---------------------------------------------------------------- a negative or NaN wait

@pytest.mark.parametrize("name", CHANNELS)
def test_a_negative_or_nan_wait_is_an_error_of_the_query(make, name):
    channel, answers, query, args, label, _, _, qhead = CHANNELS[name]
    with Broker(channel, on_frame=answers) as b:
        svc, ev = make(name, b)
        for wait in (-1, -0.001, float("-inf"), float("nan"), -float("nan")):
            svc.timeoutinterval = wait
            t0 = time.monotonic()
            r = getattr(svc, query)(*args)
            assert time.monotonic() - t0 < 1
            assert r.ok is False and r.data is None and type(r.error) is ValueError
            assert str(r.error) == "'timeoutinterval' must be a non-negative number"
            assert ev.named("on_error")[-1] == f"{label} -Exception {r.error}" == svc.logger.lines[-1]
        assert queries_sent(b, qhead) == []               # nothing asked that nobody waits for
        # zero is no error: one look at the queue
        svc.timeoutinterval = 0
        assert getattr(svc, query)(*args).error in ("timeout", "")
        svc.timeoutinterval = 5
        r = getattr(svc, query)(*args)
        assert r.ok, r


# ---------------------------------------------------------------- the receive thread

@pytest.mark.parametrize("name", CHANNELS)
def test_a_query_on_its_own_receive_thread_fails_at_once(make, name):
    channel, answers, query, args, label, real, callback, qhead = CHANNELS[name]
    with Broker(channel, on_frame=answers) as b:
        svc, ev = make(name, b)
        svc.timeoutinterval = 3
        got = []

        def on_data(rec):
            t0 = time.monotonic()
            got.append((getattr(svc, query)(*args), time.monotonic() - t0))

        setattr(svc, callback, on_data)
        b.send(real)
        rigs.wait_for(lambda: got, 5)
        r, took = got[0]
        assert took < 1
        assert r.ok is False and r.data is None and type(r.error) is RuntimeError
        assert "receive thread" in str(r.error)
        assert ev.named("on_error") == [f"{label} -Exception {r.error}"] and \
            svc.logger.lines[-1] == f"{label} -Exception {r.error}"
        assert queries_sent(b, qhead) == []
        # the channel goes on: the next real-time frame is delivered, and the
        # same query from the script's thread is answered
        setattr(svc, callback, ev.hook(callback))
        b.send(real)
        ev.wait(callback)
        assert getattr(svc, query)(*args).ok


@pytest.mark.parametrize("name", CHANNELS)
def test_a_query_from_another_services_callback_is_answered(make, name):
    channel, answers, query, args, label, real, callback, qhead = CHANNELS[name]
    with Broker(channel, on_frame=answers) as asked, Broker(channel) as feeding:
        svc, _ = make(name, asked)
        feeder, _ = make(name, feeding)
        svc.timeoutinterval = 5
        got = []
        setattr(feeder, callback, lambda rec: got.append(getattr(svc, query)(*args)))
        feeding.send(real)
        rigs.wait_for(lambda: got, 6)
        assert got[0].ok and got[0].error == "", got[0]
        assert len(queries_sent(asked, qhead)) == 1
