"""A query that is waiting when its service closes: it answers within a
second with the refusal a call made after the close gets, for every query of
every service, whether it waits on the quote channel or on an HTTP request.
Below that, the HTTP client's cancellation itself: a request in flight ends
at once, later requests of that client fail without reaching the server,
other clients go on, and nothing piles up."""

import contextlib
import datetime
import threading
import time
import types

import pytest

from rigs import account as account_rig
import conftest
from korvane.core import hobrin
from rigs.facade import errors, journal, k, login_ok, logs  # noqa: F401 - fixtures
from rigs.trading import ACCOUNT as TRADE_ACCOUNT, make_rig as make_trading_rig  # noqa: F401 - fixture
from sim.http import HttpBroker, Reply
from sim.tcp import Broker
from sim.webapi import BASE, serve_webapi
from rigs.events import Events
from rigs.services import SERVICE, stand_up
from rigs.services import settings as service_settings

SLOW = 8.0          # seconds the loopback broker takes to answer, when it does
A = account_rig.ACCOUNT.actno
MONDAY, FRIDAY = datetime.datetime(2026, 1, 5), datetime.datetime(2026, 1, 9)

# service, query, arguments
CASES = [
    ("lumaro", "query_tick_data_trade", ("TXFA6",)),
    ("lumaro", "query_tick_data_high_low", ("TXOAX1234",)),
    ("lumaro", "query_tick_data_before_trade", ("TXFA6",)),
    ("lumaro", "query_tick_data_open", ("TXFA6",)),
    ("lumaro", "query_index_data", ("TXF",)),
    ("lumaro", "query_tick_data_bid_offer", ("TXFA6",)),
    ("lumaro", "query_tick_data_before_bid_offer", ("TXFA6",)),
    ("lumaro", "query_tick_data_settle", ("TXFA6",)),
    ("lumaro", "get_history_bardata", ("D", MONDAY, FRIDAY, "1", "TXFA6", "10")),
    ("morpex", "query_reply", (TRADE_ACCOUNT, 0, "", "", "", "")),
    ("morpex", "query_match", (TRADE_ACCOUNT, 0, "", "", "", "")),
    ("pexolm", "get_margin", (A, "TWD")),
    ("pexolm", "get_position", (A,)),
    ("pexolm", "get_unliquidation", (A,)),
    ("pexolm", "get_combine", ("3", A, "TXO", "202501", "21000", "C", "B", 1, "TXO", "202501", "21000", "P",
                               "S", 1)),
    ("pexolm", "get_net", (A,)),
    ("rindal", "get_margin", (A,)),
    ("rindal", "get_position", (A,)),
    ("rindal", "get_unliquidation", (A,)),
]



def paced(reply, pace):
    """A route that answers `reply` SLOW seconds late while pace.slow is set."""
    return lambda req: Reply(reply.status, reply.body, content_type=reply.content_type,
                             delay=SLOW if pace.slow else 0)


def wait_until(pred, what, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not pred():
        assert time.monotonic() < deadline, what
        time.sleep(0.005)


@pytest.fixture
def stand(monkeypatch, in_tmp, no_proxy, make_trading_rig):
    """stand(service) -> namespace of:
        svc           the service, started against a loopback broker that
                      answers its queries SLOW seconds late (HTTP) or never
                      (the quote channel)
        reports()     what on_error got, in order
        in_flight(n)  waits until the broker has received n queries
        restart()     starts the closed service again (a new login), with
                      the broker now answering at once"""
    held = contextlib.ExitStack()
    pace = types.SimpleNamespace(slow=True)

    def quote():
        tcp = held.enter_context(contextlib.closing(Broker("quote")))
        web = held.enter_context(contextlib.closing(HttpBroker()))
        web.route("/Bar", paced(Reply.json({"success": True, "data": []}), pace), method="GET")
        row = SERVICE["lumaro"]
        svc, ev, _ = stand_up(monkeypatch, row, events=Events(unwrap=True), hooks=("on_error", "on_connected"))
        held.callback(svc.close)
        settings = service_settings(row, port=tcp.port, lumrao_max_reg_counts=10, technical_analysis_ip=web.url,
                                    technical_analysis_token="tok")

        def start(times):
            svc._usersettings = settings
            svc.start()
            ev.wait("on_connected", times)
        start(1)

        def in_flight(n):
            wait_until(lambda: len([f for f in tcp.received if f.head == 0x24]) + len(web.requests) >= n,
                       "the query never reached the broker")
        return types.SimpleNamespace(svc=svc, reports=lambda: ev.named("on_error"), in_flight=in_flight,
                                     restart=lambda: start(2))

    def trading():
        rig = make_trading_rig()
        rig.web.route(BASE + "/DOrderReply", paced(Reply.json([]), pace), method="POST")
        rig.web.route(BASE + "/DMatchReply", paced(Reply.json([]), pace), method="POST")
        before = len(rig.web.requests)

        def restart():
            rig.svc._usersettings = rig.settings
            rig.svc.start()
            wait_until(lambda: rig.svc._gavrel.connected, "no connection")
        return types.SimpleNamespace(svc=rig.svc, reports=lambda: rig.named("on_error"),
                                     in_flight=lambda n: rig.web.wait_requests(before + n), restart=restart)

    def account(kind):
        web = held.enter_context(contextlib.closing(HttpBroker()))
        rig = account_rig.make_rig(kind, monkeypatch, web)
        for code in ("107", "103", "102", "119", "120", "009", "002", "021"):
            rig.desk.reply(code, paced(Reply.json(rig.desk.envelope(code, "0", {"DATA": []})), pace))
        svc = rig.started()
        held.callback(svc.close)
        before = len(rig.desk.queries)
        return types.SimpleNamespace(
            svc=svc, reports=rig.reports, restart=svc.start,
            in_flight=lambda n: wait_until(lambda: len(rig.desk.queries) >= before + n,
                                           "the query never reached the broker"))

    def build(service):
        if service == "lumaro":
            st = quote()
        elif service == "morpex":
            st = trading()
        else:
            st = account(service)
        inner = st.restart

        def restart():
            pace.slow = False
            inner()
        st.restart = restart
        return st

    with held:
        yield build


def call_in_thread(fn, *args):
    """Runs fn(*args) on a thread; returns a namespace that gets .result
    (or .error) and .done (time.monotonic() at the end)."""
    out = types.SimpleNamespace(result=None, error=None, done=None)

    def run():
        try:
            out.result = fn(*args)
        except BaseException as e:      # noqa: BLE001 - handed to the test
            out.error = e
        out.done = time.monotonic()

    out.thread = threading.Thread(target=run, daemon=True)
    out.thread.start()
    return out


@pytest.mark.parametrize("service,query,args", CASES, ids=[f"{s}.{q}" for s, q, _ in CASES])
def test_a_waiting_query_answers_the_closed_refusal_within_a_second(stand, service, query, args):
    st = stand(service)
    threads = threading.active_count()
    call = call_in_thread(getattr(st.svc, query), *args)
    st.in_flight(1)
    time.sleep(0.3)                 # well into its wait
    assert call.done is None
    before = len(st.reports())
    closed_at = time.monotonic()
    st.svc.close()
    call.thread.join(SLOW)
    assert call.error is None, call.error
    assert call.done is not None and call.done - closed_at < 1.0, "the query outlived its service"
    waiting = st.reports()[before:]

    # Exactly what a call made after the close answers and reports.
    after = getattr(st.svc, query)(*args)
    assert call.result == after
    assert after.ok is False and after.error == "不允許操作!"
    assert waiting == st.reports()[before + len(waiting):]
    assert threading.active_count() <= threads

    # Started again (a new login), the service's queries reach the server:
    # what the close cancelled stays with the closed session.
    if service != "lumaro" or query == "get_history_bardata":
        st.restart()
        again = getattr(st.svc, query)(*args)
        assert again.error != "不允許操作!" and "cancelled" not in str(again.error), again


def test_queries_of_one_kind_waiting_in_turn_all_answer_the_close(stand):
    # The second query of a kind waits for the first to finish before it
    # sends; the close ends both waits.
    st = stand("lumaro")
    calls = [call_in_thread(st.svc.query_tick_data_trade, pid) for pid in ("TXFA6", "MXFA6", "TXFB6")]
    st.in_flight(1)
    time.sleep(0.3)
    closed_at = time.monotonic()
    st.svc.close()
    for c in calls:
        c.thread.join(SLOW)
        assert c.done is not None and c.done - closed_at < 1.0
        assert (c.result.ok, c.result.error, c.result.data) == (False, "不允許操作!", None)


# ---------------------------------------------------------------- the facade's product queries

PRODUCT_QUERIES = [
    # query, arguments, route, refusal after logout
    ("get_domestic_contracts", ("TXF", "F"), "/X41MF", "尚未登入"),
    ("get_foreign_contracts", ("CME", "ES", "F"), "/garnex", "尚未登入或未有外期權限"),
    ("get_domestic_product_info", ("TXF",), "/Q01", "尚未登入"),
]


@pytest.mark.parametrize("query,args,route,refusal", PRODUCT_QUERIES, ids=[q for q, *_ in PRODUCT_QUERIES])
def test_a_product_query_waiting_at_logout_answers_the_logged_out_refusal(k, no_proxy, query, args, route,
                                                                         refusal):
    with HttpBroker() as web:
        serve_webapi(web)
        login_ok(k, web)
        web.route(BASE + route, Reply.json([], delay=SLOW), method="POST")
        seen = len(web.requests)
        call = call_in_thread(getattr(k, query), *args)
        wait_until(lambda: len(web.requests) > seen, "the query never reached the broker")
        time.sleep(0.3)
        logged_out_at = time.monotonic()
        k.logout()
        call.thread.join(SLOW)
        assert call.done is not None and call.done - logged_out_at < 1.0, "the query outlived the login"
        assert call.result == getattr(k, query)(*args)
        assert (call.result.ok, call.result.error, call.result.data) == (False, refusal, None)

        # Logged in again, the facade queries the server anew.
        web.route(BASE + route, Reply.json([]), method="POST")
        login_ok(k, web)
        assert getattr(k, query)(*args).ok is True


# ---------------------------------------------------------------- the HTTP client's cancellation

@pytest.fixture
def web(no_proxy):
    with HttpBroker() as broker:
        yield broker


def test_a_cancelled_client_ends_its_request_at_once_and_refuses_later_ones(web):
    web.route("/slow", Reply(200, "late", delay=SLOW))
    web.route("/fast", Reply(200, "ok"))
    mine, other = hobrin.Hobrin(web.url, ""), hobrin.Hobrin(web.url, "")
    waiting = call_in_thread(mine.post, "/slow", "")
    bystander = call_in_thread(other.post, "/slow", "")
    web.wait_requests(2)
    cancelled_at = time.monotonic()
    hobrin._cancel_requests(mine)
    waiting.thread.join(SLOW)
    assert waiting.done - cancelled_at < 0.5
    r = waiting.result
    assert (r.ok, r.statuscode, r.data) == (False, "", None) and "cancelled" in r.errormessage
    assert bystander.done is None                  # another client's request goes on

    # Later requests of the cancelled client fail without reaching the server.
    seen = len(web.requests)
    for op in (lambda: mine.post("/fast", ""), lambda: mine.get("/fast"), lambda: mine.query("107", {}),
               mine.connect_test):
        r = op()
        assert r.ok is False and r.statuscode == ""
    assert len(web.requests) == seen
    # A client made afterwards, on the same handles, works.
    assert hobrin.Hobrin(web.url, "").post("/fast", "").ok is True
    hobrin._cancel_requests(None)                  # a client of any kind: nothing in flight, nothing happens


def test_cancelled_requests_leave_no_handles_or_threads_behind(web):
    # The client runs in a fresh interpreter, so that its descriptors and
    # threads are counted apart from the loopback broker's.
    web.route("/slow", Reply(200, "late", delay=SLOW))
    web.route("/fast", Reply(200, "ok"))
    code = """
        import os, sys, threading, time
        from korvane.core import hobrin
        url = sys.argv[1]

        def round_trip():
            client = hobrin.Hobrin(url, "")
            t = threading.Thread(target=client.post, args=("/slow", ""))
            t.start()
            time.sleep(0.05)
            hobrin._cancel_requests(client)
            t.join(5)
            assert not t.is_alive()
            assert hobrin.Hobrin(url, "").post("/fast", "").ok is True

        for _ in range(3):
            round_trip()
        fds, threads = len(os.listdir("/proc/self/fd")), threading.active_count()
        for _ in range(20):
            round_trip()
        print(len(os.listdir("/proc/self/fd")) - fds, threading.active_count() - threads)
    """
    done = conftest.run_fresh(code, web.url, timeout=60)
    assert done.returncode == 0, done.stderr
    fds, threads = map(int, done.stdout.split())
    assert fds <= 0 and threads <= 0
