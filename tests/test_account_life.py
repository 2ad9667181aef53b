"""The account services' life cycle: construction, start from the user
settings, the connection test, server getters and switch, close, and
collection once dropped.  One family of tests over both services; what
differs between them is their rows of the service table (tests/rigs/)."""

import gc
import os
import types
import weakref

import pytest

from rigs.account import ACCOUNT, make_rig, settings, web  # noqa: F401 - fixture
from rigs.services import ACCOUNT_SERVICES, SERVICE
from conftest import assert_argument_errors_like, assert_exports, error_text
from korvane.core.hobrin import Hobrin, HttpResponse
from korvane.core.limiter import Limiter
from sim.http import AccountDesk, HttpBroker, Reply

KINDS = [row.name for row in ACCOUNT_SERVICES]


@pytest.fixture(params=KINDS)
def rig(request, monkeypatch, web):
    return make_rig(request.param, monkeypatch, web)


def ok_reply():
    return HttpResponse(True, 200, "", None)


@pytest.mark.parametrize("row", ACCOUNT_SERVICES, ids=str)
def test_construction_sets_the_members_in_order(row):
    svc = row.cls()
    assert list(vars(svc).items()) == row.attrs
    with pytest.raises(TypeError):
        row.cls(1)


def test_not_entitled(rig):
    rig.entitle(False)
    rig.svc.start()
    # start built the client, the log and the limiter all the same
    assert isinstance(rig.svc.hobrin, Hobrin) and rig.svc.hobrin.url == rig.desk.url
    assert rig.svc.hobrin.path == "/WS_GetJson"
    assert rig.loggers == [(os.getcwd() + "/logs", rig.info.log_file)]
    assert isinstance(rig.svc._limmiter, Limiter)
    assert rig.svc._limmiter._minute_MAX == 60000
    assert rig.events == [("error", "不允許連線")]
    assert rig.web.requests == []
    rig.events.clear()

    assert rig.svc.get_current_server() == (False, "不允許操作!")
    assert rig.svc.get_server_list() == (False, "不允許操作!")
    assert rig.svc.set_sever_by_name("main") is None
    assert rig.events == [("error", "不允許操作!"), ("error", "不允許操作!"),
                          ("log", "set_severbyname main begin"), ("error", "不允許連線")]


def test_entitled_without_an_address(rig):
    rig.settings.rindal_default_serverip = None
    other = AccountDesk(rig.web, prefix="/b")
    rig.servers({"b": types.SimpleNamespace(ip=other.url)})
    rig.svc.start()
    assert rig.events == rig.info.no_address
    assert rig.web.requests == []
    assert rig.svc.get_current_server() is None
    rig.events.clear()

    reply = rig.svc.set_sever_by_name("b")
    assert reply == ok_reply()
    assert rig.svc.get_current_server() == other.url
    assert rig.events == [("log", "set_severbyname b begin"), ("connected",), ("log", "set_severbyname OK")]


@pytest.mark.parametrize("head, outcome", [
    (Reply(200), [("connected",)]),
    (Reply(404), [("error", "連線失敗"), ("disconnected",)]),
])
def test_connection_test(rig, head, outcome):
    rig.desk.head = head
    rig.svc.start()
    reply = HttpResponse(head.status == 200, head.status, "", None)
    assert rig.events == outcome + [("log", f"connect server -{rig.desk.url} {reply}")]
    assert [(r.method, r.path) for r in rig.web.requests] == [("HEAD", "/")]
    assert rig.svc._enabled is True


def test_connection_test_on_an_empty_address_fails_and_is_logged(rig):
    rig.settings.rindal_default_serverip = ""
    rig.svc.start()
    assert rig.events[:2] == [("error", "連線失敗"), ("disconnected",)]
    (kind, line), = rig.events[2:]
    assert line.startswith("connect server - HttpResponse(ok=False, statuscode='', errormessage=")
    assert rig.svc._enabled is True


def test_connection_test_time_out(rig, monkeypatch):
    # Every client the service makes gives up after 0.3 s instead of 30.
    monkeypatch.setattr(rig.info.module, "Hobrin",
                        lambda url, path: Hobrin(url, path, "API", 0.3))
    rig.desk.head = Reply(200, delay=3)
    rig.svc.start()
    assert rig.events == [("error", "連線失敗"), ("disconnected",),
                          ("log", f"connect server -{rig.desk.url} {HttpResponse(False, '', 'Timeout', None)}")]


def test_both_services_use_the_account_query_address(monkeypatch, web):
    rigs = [make_rig(kind, monkeypatch, web) for kind in KINDS]
    shared = rigs[0].settings
    for r in rigs:
        r.svc._usersettings = shared
        r.svc.start()
        assert r.svc.hobrin.url == shared.rindal_default_serverip != shared.pexolm_default_serverip


def test_callbacks_empty_give_the_same_answers_and_lines(rig):
    rig.svc.on_error = rig.svc.on_connected = rig.svc.on_disconnected = None
    rig.desk.head = Reply(500)
    rig.svc.start()
    assert rig.events == [("log", f"connect server -{rig.desk.url} {HttpResponse(False, 500, '', None)}")]
    assert rig.svc.set_sever_by_name("nowhere") is False
    rig.entitle(False)
    rig.svc.start()
    assert rig.svc.get_current_server() == (False, "不允許操作!")


def test_on_connected_that_raises_leaves_start(rig):
    def boom():
        raise RuntimeError("script failure")
    rig.svc.on_connected = boom
    with pytest.raises(RuntimeError, match="script failure"):
        rig.svc.start()
    assert rig.lines() == []
    assert rig.svc._enabled is True and isinstance(rig.svc._limmiter, Limiter)


def test_server_getters_when_entitled(rig):
    table = {"a": types.SimpleNamespace(ip="http://127.0.0.1:1")}
    rig.servers(table)
    svc = rig.started()
    assert svc.get_current_server() == rig.desk.url
    assert svc.get_server_list() is table
    assert rig.events == []


def test_switch_by_name(rig):
    with HttpBroker() as second:
        desk2 = AccountDesk(second, prefix="/api")
        rig.servers({"second": types.SimpleNamespace(ip=desk2.url)})
        svc = rig.started()
        rig.web.clear()

        # unknown name: refused, nothing sent, address kept
        assert svc.set_sever_by_name("third") is False
        assert rig.events == [("log", "set_severbyname third begin"), ("error", rig.info.unknown_server)]
        assert svc.get_current_server() == rig.desk.url
        rig.events.clear()

        # known name: two tests of the new server, the first decides the
        # reports, the second is returned
        answers = iter([Reply(503), Reply(200)])
        second.route("/", lambda req: next(answers), method="HEAD")
        reply = svc.set_sever_by_name("second")
        assert reply == ok_reply()
        assert rig.events == [("log", "set_severbyname second begin"), ("error", "連線失敗"),
                              ("disconnected",), ("log", "set_severbyname OK")]
        assert [(r.method, r.path) for r in second.requests] == [("HEAD", "/"), ("HEAD", "/")]
        assert rig.web.requests == []
        assert svc.get_current_server() == desk2.url

        # the next query goes to the new server, path kept
        svc.get_net(ACCOUNT.actno) if rig.kind == "pexolm" else svc.get_margin(ACCOUNT.actno)
        assert [r.path for r in second.requests][-1] == "/api/WS_GetJson"
        assert rig.web.requests == []


def test_switch_before_start_answers_as_not_entitled(rig):
    assert rig.svc.set_sever_by_name("main") is None
    assert rig.events == [("error", "不允許連線")]


def test_close(rig):
    svc = rig.started()
    logger = svc.logger
    hobrin, limiter = svc.hobrin, svc._limmiter
    assert svc.close() is None
    assert svc._enabled is False and logger.closed == 1
    assert svc._usersettings is rig.settings and svc.hobrin is hobrin and svc._limmiter is limiter
    assert svc.get_current_server() == (False, "不允許操作!")
    assert svc.set_sever_by_name("x") is None
    assert rig.events == [("error", "不允許操作!"), ("log", "set_severbyname x begin"), ("error", "不允許連線")]

    # next login: new client, log and limiter
    svc.start()
    assert svc.hobrin is not hobrin and svc._limmiter is not limiter and svc.logger is not logger


def test_start_again_without_close_closes_the_previous_log(rig):
    rig.svc.start()
    first = rig.svc.logger
    rig.svc.start()            # a login tried again
    assert first.closed == 1 and rig.svc.logger is not first and rig.svc.logger.closed == 0


def test_close_never_started():
    for row in ACCOUNT_SERVICES:
        svc = row.cls()
        svc.close()
        svc.close()
        assert svc._enabled is False and svc.logger is None


def test_real_log_file(in_tmp, web):
    """The services write their own files under ./logs through the real log."""
    desk = AccountDesk(web)
    for row in ACCOUNT_SERVICES:
        svc = row.cls()
        svc._usersettings = settings(desk.url)
        svc.start()
        svc.set_sever_by_name("nowhere")
        svc.close()
        text = (in_tmp / "logs" / row.log_file).read_text("utf-8")
        lines = [line[24:] for line in text.splitlines()]
        assert lines == [f"connect server -{desk.url} {ok_reply()}", "set_severbyname nowhere begin"]


@pytest.mark.parametrize("kind", KINDS)
def test_started_closed_and_dropped_service_is_collected(kind, in_tmp, web):
    desk = AccountDesk(web)
    svc = SERVICE[kind].cls()
    svc._usersettings = settings(desk.url)
    # callbacks that hold the service: a cycle through its __dict__
    svc.on_error = svc.on_connected = svc.on_disconnected = lambda *a, _svc=svc: None
    svc.start()
    svc.get_margin(ACCOUNT.actno, "TWD") if kind == "pexolm" else svc.get_margin(ACCOUNT.actno)
    svc.close()
    ref = weakref.ref(svc)
    del svc
    gc.collect()
    assert ref() is None


# ---------------------------------------------------------------- module and calls

# The same signatures declared in Python: the life cycle both share, then
# each service's queries without defaults.
LIFE = '''
    def __init__(self): pass
    def start(self): pass
    def get_current_server(self): pass
    def get_server_list(self): pass
    def set_sever_by_name(self, servername): pass
    def close(self): pass
'''
TWINS = f'''
class Pexolm:{LIFE}
    def get_margin(self, actno, currency): pass
    def get_combine(self, type, actno, comno1, comym1, strikeprice1, callput1, bs1, qty1,
                    comno2, comym2, strikeprice2, callput2, bs2, qty2): pass
    def get_net(self, actno): pass

class Rindal:{LIFE}
    def get_margin(self, actno): pass
    def get_unliquidation(self, actno): pass
'''


def twins():
    ns = {}
    exec(TWINS, ns)
    return ns


@pytest.mark.parametrize("kind", KINDS)
def test_argument_errors_read_like_the_interpreters(kind):
    import inspect
    twin = twins()[SERVICE[kind].cls.__name__]
    for name, fn in vars(twin).items():
        if not callable(fn):
            continue
        params = list(inspect.signature(fn).parameters)[1:]
        if name == "__init__":
            assert_argument_errors_like(SERVICE[kind].cls, twin, params)
        else:
            assert_argument_errors_like(getattr(SERVICE[kind].cls(), name), getattr(twin(), name), params)
        # and called on the class without an instance
        assert error_text(lambda: getattr(SERVICE[kind].cls, name)()) == \
            error_text(lambda: getattr(twin, name)())


def test_module_names():
    from korvane.account import pexolm, rindal
    common = ["Hobrin", "HttpResponse", "Limiter", "BackgroundLogger", "Error", "Common", "function",
              "dataclass", "List"]
    assert_exports(pexolm, common + ["DMargin", "DPosition", "DUnliquidation", "DMarginResponse",
                                     "DPositionResponse", "DUnliquidationResponse", "Response", "Pexolm"])
    assert_exports(rindal, common + ["FMargin", "FPosition", "FUnliquidation", "FMarginResponse",
                                     "FPositionResponse", "FUnliquidationResponse", "Rindal"])
