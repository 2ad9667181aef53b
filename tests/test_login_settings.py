"""The numeric settings of a login reply (report spacing, ports, limits).

The login reads each of them once: a number, or a short text that reads as
one, is taken and kept as a number; anything else fails the login with an
error that names the key and shows the value cut short, before anything
starts.  A service given such a value all the same (settings a script made)
reports the failure of its connection handler to on_error, never only to
the interpreter's unraisable hook."""

import sys
import time

import pytest

from rigs.facade import errors, journal, k, kv, log_lines, logs, web  # noqa: F401 - fixtures
from rigs.facade import START_ORDER
from sim.webapi import login_settings, serve_webapi
from rigs.services import TCP_SERVICES, stand  # noqa: F401 - fixture

HUGE = "9" * 5_000_000
SHORT = 200     # the most an error text may hold

BAD = [
    # report spacing
    ("api_intervalseconds", None, {}),
    ("api_intervalseconds", {"seconds": 30}, {}),
    ("api_intervalseconds", [30], {}),
    ("api_intervalseconds", HUGE, {}),
    ("api_intervalseconds", True, {}),
    ("api_intervalseconds", -1, {}),
    ("api_intervalseconds", "-0.5", {}),
    ("api_intervalseconds", float("nan"), {}),
    ("api_intervalseconds", float("inf"), {}),
    ("api_intervalseconds", "1e400", {}),
    ("api_intervalseconds", "thirty", {}),
    ("api_intervalseconds", "", {}),
    # ports of the TCP services
    ("morpex_default_serverport", 0, {"morpex_default_serverip": "127.0.0.1"}),
    ("lumaro_default_serverport", 65536, {}),
    ("sevrin_default_serverport", -1, {}),
    ("tavelo_default_serverport", 80.5, {}),
    ("nuvart_default_serverport", "80x", {}),
    ("morpex_default_serverport", False, {"morpex_default_serverip": "127.0.0.1"}),
    ("lumaro_default_serverport", None, {"lumaro_default_serverip": "127.0.0.1"}),
    ("lumaro_default_serverport", [9003], {}),
    ("morpex_default_serverport", HUGE, {}),
    # limits
    ("morpex_limit_counts", -1, {}),
    ("nuvart_limit_counts", None, {}),
    ("pexolm_limit_counts", "many", {}),
    ("rindal_limit_counts", {"n": 1}, {}),
    ("lumrao_max_reg_counts", True, {}),
    ("sevirn_max_reg_counts", float("-inf"), {}),
    # a server a service may switch to
    ("lumrao_server_list", [{"name": "q1", "ip": "127.0.0.1", "port": "x"}], {}),
    ("morpex_server_list", [{"name": "t" * 1000, "ip": "127.0.0.1", "port": 70000}], {}),
]


@pytest.mark.parametrize("key,value,more", BAD, ids=lambda v: repr(v)[:24])
def test_an_unusable_number_fails_the_login_naming_the_key(k, web, logs, journal, errors, key, value, more):
    serve_webapi(web, login_settings(**{key: value}, **more))
    r = k.login(web.url, "A123456789", "pw", "", "")
    assert r.ok is False and isinstance(r.error, ValueError)
    text = str(r.error)
    assert f'"{key}' in text and len(text) < SHORT, text[:300]
    line = "login -Exception " + text
    assert errors == [line] and log_lines(logs)[-1] == line
    # Nothing started, and no settings were taken over.
    assert journal == [] and k._usersettings is None and k.login_status_flag is False


GOOD = [
    ("api_intervalseconds", "30", "intervalSeconds", 30),
    ("api_intervalseconds", " 2.5 ", "intervalSeconds", 2.5),
    ("api_intervalseconds", 0, "intervalSeconds", 0),
    ("api_intervalseconds", 10 ** 30, "intervalSeconds", 10 ** 30),
    ("morpex_limit_counts", "5", "morpex_limit_counts", 5),
    ("lumrao_max_reg_counts", 20.0, "lumrao_max_reg_counts", 20.0),
    ("morpex_default_serverport", "9001", "morpex_default_serverport", 9001),
    ("morpex_default_serverport", 9001.0, "morpex_default_serverport", 9001),
    ("morpex_default_serverport", 65535, "morpex_default_serverport", 65535),
    ("morpex_default_serverport", "1", "morpex_default_serverport", 1),
]


@pytest.mark.parametrize("key,value,attribute,taken", GOOD, ids=lambda v: repr(v)[:24])
def test_a_number_or_a_text_that_reads_as_one_is_taken_as_a_number(k, web, journal, key, value, attribute, taken):
    host = {"morpex_default_serverip": "127.0.0.1"} if key == "morpex_default_serverport" else {}
    serve_webapi(web, login_settings(**{key: value}, **host))
    r = k.login(web.url, "A123456789", "pw", "", "")
    assert r == kv.LoginResponse(ok=True, error="")
    got = getattr(k._usersettings, attribute)
    assert got == taken and type(got) is type(taken)
    # The services are handed the settings holding the number.
    assert [name for name, what, _ in journal if what == "start"] == START_ORDER
    assert all(getattr(s, attribute) is got for _, _, s in journal)


def test_ports_of_the_server_lists_are_taken_as_numbers_and_no_default_server_keeps_port_0(k, web):
    serve_webapi(web, login_settings(
        lumrao_server_list=[{"name": "q1", "ip": "127.0.0.1", "port": "9003"}],
        morpex_server_list=[{"name": "t1", "ip": "127.0.0.1", "port": 9001.0}],
        # the account services' lists carry no port anybody reads
        pexolm_server_list=[{"name": "p1", "ip": "http://127.0.0.1", "port": "none"}],
        tavelo_default_serverip="", tavelo_default_serverport="0"))
    assert k.login(web.url, "A123456789", "pw", "", "").ok
    s = k._usersettings
    q1, t1 = s.lumaro_server_list["q1"], s.morpex_server_list["t1"]
    assert (q1.port, type(q1.port), t1.port, type(t1.port)) == (9003, int, 9001, int)
    assert s.pexolm_server_list["p1"].port == "none"
    assert s.tavelo_default_serverport == 0 and type(s.tavelo_default_serverport) is int


# ---------------------------------------------------------------- services


@pytest.fixture
def unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    return seen


@pytest.mark.parametrize("interval", [None, {"s": 1}, HUGE], ids=["null", "object", "5 MB text"])
@pytest.mark.parametrize("row", TCP_SERVICES, ids=str)
def test_a_failing_connection_handler_reports_to_on_error(stand, refused_port, unraisable, row, interval):
    svc, ev = stand(row, port=refused_port, interval=interval)
    svc.start()
    ev.wait("on_error")
    svc.close()
    texts = [a[0] for a in ev.named("on_error")]
    labels = ("gavrel_on_error -Exception ", "gavrel_on_disconnected -Exception ")
    assert texts and all(t.startswith(labels) and '"intervalSeconds"' in t for t in texts)
    assert max(len(t) for t in texts) < SHORT
    assert unraisable == []


@pytest.mark.parametrize("row", TCP_SERVICES, ids=str)
def test_a_failing_on_error_reaches_the_unraisable_hook(stand, refused_port, unraisable, row):
    calls = []

    def on_error(text):
        calls.append(text)
        raise RuntimeError("on_error fails")

    svc, ev = stand(row, port=refused_port, interval=None, on_error=False)
    svc.on_error = on_error
    svc.start()
    deadline = time.monotonic() + 5
    while not unraisable and time.monotonic() < deadline:
        time.sleep(0.01)
    svc.close()
    # What reaches the hook is the failure of on_error itself.
    assert calls and unraisable
    assert all(str(u.exc_value) == "on_error fails" for u in unraisable)


def test_the_orders_example_prints_no_error(tmp_path):
    from conftest import run_example
    done = run_example("orders.py", tmp_path)
    assert done.returncode == 0, done.stderr
    assert "error:" not in done.stdout and done.stderr == "", done.stdout
    assert done.stdout.splitlines()[-1] == "logged out"
