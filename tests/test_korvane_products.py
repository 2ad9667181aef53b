"""The client facade: error fan-in, product tables and getters, product
queries, against the loopback web API."""

import json
import urllib.parse

import pytest

from rigs.facade import *  # noqa: F401,F403
from rigs.facade import kv, log_lines, login_ok
from sim.http import HttpBroker, Reply
from sim.webapi import (BASE, DOMESTIC_PRODUCTS, EXCHANGES, FOREIGN_CONTRACTS, FOREIGN_PRODUCTS, FUTURES_CONTRACTS,
                        OPTION_CONTRACTS, login_settings, serve_webapi)

HANDLERS = ["morpex_on_error", "nuvart_on_error", "lumaro_on_error", "sevrin_on_error", "tavelo_on_error",
            "pexolm_on_error", "rindal_on_error"]


def tables():
    return kv.Belvorns.Belvorns, kv.Drovels.Drovels, kv.EXCHANGES.EXCHANGES


@pytest.fixture(autouse=True)
def fresh_tables():
    """The tables are process-wide: each test starts from empty ones and
    leaves them as it found them."""
    before = tables()
    kv.Belvorns.Belvorns, kv.Drovels.Drovels, kv.EXCHANGES.EXCHANGES = {}, {}, {}
    yield
    kv.Belvorns.Belvorns, kv.Drovels.Drovels, kv.EXCHANGES.EXCHANGES = before


def last_request(web):
    r = web.last
    return r.route.split(BASE, 1)[1], r.query, r.body


# ---------------------------------------------------------------------------
# Error fan-in.

@pytest.mark.parametrize("handler", HANDLERS)
def test_each_handler_labels_logs_and_forwards(k, web, logs, errors, handler):
    login_ok(k, web)
    getattr(k, handler)("不允許連線")
    getattr(k, handler)(error=ConnectionResetError("reset by peer"))
    getattr(k, handler)(42)
    label = handler + " "
    expected = [label + "不允許連線", label + "reset by peer", label + "42"]
    assert errors == expected and log_lines(logs)[-3:] == expected


def test_handler_with_log_only_forward_only_or_neither(k, web, logs, errors):
    k.pexolm_on_error("before login")
    assert errors == ["pexolm_on_error before login"] and logs == []
    login_ok(k, web)
    k.on_error = None
    k.rindal_on_error("logged only")
    assert log_lines(logs)[-1] == "rindal_on_error logged only" and errors == ["pexolm_on_error before login"]
    k.logout()
    k.sevrin_on_error("nowhere")
    assert "sevrin_on_error nowhere" not in log_lines(logs)


def test_handler_passes_failures_of_on_error_on(k):
    def boom(text):
        raise RuntimeError(text)

    k.on_error = boom
    with pytest.raises(RuntimeError, match="^morpex_on_error x$"):
        k.morpex_on_error("x")
    with pytest.raises(TypeError):
        k.morpex_on_error()


def test_callback(k, web, logs, recwarn):
    calls = []
    assert k._callback(None) is None
    k._callback(lambda *a: calls.append(a), 1, 2)
    k._callback(callback=lambda: calls.append("kw"))
    assert calls == [(1, 2), "kw"]
    login_ok(k, web)

    def fails(x):
        raise ValueError("bad " + x)

    k._callback(fails, "y")
    assert log_lines(logs)[-1] == "_callback bad y"
    with pytest.raises(KeyboardInterrupt):
        k._callback(lambda: (_ for _ in ()).throw(KeyboardInterrupt()))
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'callback'"):
        k._callback()
    with pytest.raises(TypeError, match="multiple values for argument 'callback'"):
        k._callback(print, callback=print)


def test_callback_without_a_log_goes_to_the_unraisable_hook(k, monkeypatch):
    seen = []
    monkeypatch.setattr("sys.unraisablehook", seen.append)

    def fails():
        raise ValueError("no log yet")

    assert k._callback(fails) is None
    assert len(seen) == 1 and str(seen[0].exc_value) == "no log yet"


# ---------------------------------------------------------------------------
# Tables and getters.

def test_tables_filled_at_login_and_read_by_the_getters(k, web, errors):
    assert [k.get_domestic_products(), k.get_foreign_products(), k.get_exchanges(), k.get_accounts()] == [None] * 4
    login_ok(k, web)
    dom, foreign, exch = tables()
    assert list(dom) == ["TXF", "MXF", "TXO"] and dom["TXF"] == kv.Belvorn(DOMESTIC_PRODUCTS[0])
    assert list(foreign) == ["CBT|10Y", "CME|ES"] and foreign["CBT|10Y"] == kv.Drovel(FOREIGN_PRODUCTS[0])
    assert list(exch) == ["CBT", "CME"] and vars(exch["CME"]) == EXCHANGES[1]
    assert k.get_domestic_products() is dom and k.get_foreign_products() is foreign
    assert k.get_exchanges() is exch
    assert k.get_accounts() == ["1234567", "7654321"]
    assert k.get_accounts() is not k.get_accounts()
    k.get_accounts().clear()
    assert k.get_accounts() == ["1234567", "7654321"]
    hulvor = [r for r in web.requests if "/hulvor" in r.path][0]
    assert hulvor.query == "brokerid=F002000&actno=1234567" and hulvor.body == b'""'
    assert errors == []
    k.logout()
    assert [k.get_domestic_products(), k.get_foreign_products(), k.get_exchanges(), k.get_accounts()] == [None] * 4
    assert tables()[0] is dom      # the tables outlive the logout


@pytest.mark.parametrize("nuvart, sevrin, foreign", [
    (True, True, True), (False, True, True), (True, False, True), (False, False, False), (None, 0, True),
    (False, None, True), (0, False, False),      # null is granted, as the services read it
])
def test_foreign_getters_follow_the_entitlements(k, in_tmp, nuvart, sevrin, foreign):
    with HttpBroker() as web:
        serve_webapi(web, login_settings(auth_nuvart=nuvart, auth_sevrin=sevrin, auth_lumaro=True))
        login_ok(k, web)
    assert k.get_domestic_products() is tables()[0]
    assert (k.get_foreign_products() is not None) == foreign
    assert (k.get_exchanges() is not None) == foreign
    assert tables()[1] != {}


def test_a_second_login_rebinds_the_tables(k, web):
    login_ok(k, web)
    first = k.get_domestic_products()
    first["mine"] = "changed by the script"
    assert k.get_domestic_products()["mine"] == "changed by the script"
    k.logout()
    other = kv.Korvane()
    other.on_error = None
    for name in ("morpex", "nuvart", "lumaro", "sevrin", "tavelo", "pexolm", "rindal"):
        setattr(other, name, getattr(k, name))
    login_ok(other, web)
    assert "mine" in first and "mine" not in other.get_domestic_products()
    assert other.get_domestic_products() is not first


@pytest.mark.parametrize("route, body, label, reason", [
    ("/X42", "not json", "x42", "Expecting value"),
    ("/X42", {"TXF": {}}, "x42", "the reply is not a list of rows (got dict)"),
    ("/X42", 7, "x42", "the reply is not a list of rows (got int)"),
    ("/X42", None, "x42", "the reply is not a list of rows (got NoneType)"),
    ("/X42", "", "x42", "the reply is not a list of rows (got str)"),
    ("/X42", [DOMESTIC_PRODUCTS[0], {"name": "no kind"}], "x42", "'kind_id'"),
    ("/X42", [DOMESTIC_PRODUCTS[0], [1, 2]], "x42", "Argument 'data' has incorrect type (expected dict, got list)"),
    ("/hulvor", [dict(FOREIGN_PRODUCTS[0], exchange=5)], "hulvor", "unsupported operand type(s) for +"),
    ("/exchange", {}, "exchange", "the reply is not a list of rows (got dict)"),
])
def test_a_bad_reply_is_reported_and_the_table_kept(k, web, logs, errors, route, body, label, reason):
    login_ok(k, web)
    k.logout()
    before = tables()
    reply = Reply(200, body) if isinstance(body, str) and body == "not json" else Reply.json(body)
    web.route(BASE + route, reply)
    errors.clear()
    login_ok(k, web)
    which = {"/X42": 0, "/hulvor": 1, "/exchange": 2}[route]
    assert tables()[which] is before[which] and len(before[which]) > 0
    assert [t is b for t, b in zip(tables(), before)].count(True) == 1
    [report] = errors
    assert report.startswith(f"_ini_products {label} -Exception ") and reason in report
    assert report in log_lines(logs)


@pytest.mark.parametrize("route, which", [("/X42", 0), ("/hulvor", 1), ("/exchange", 2)])
def test_a_failed_download_is_silent(k, web, logs, errors, route, which):
    login_ok(k, web)
    before = tables()
    web.route(BASE + route, Reply(500, "down"))
    k.logout()
    login_ok(k, web)
    assert tables()[which] is before[which] and errors == []
    assert not any("_ini_products" in line for line in log_lines(logs))


def test_table_rows(k, web, errors):
    dup = dict(DOMESTIC_PRODUCTS[0], name="later")
    web.route(BASE + "/X42", Reply.json([DOMESTIC_PRODUCTS[0], DOMESTIC_PRODUCTS[1], dup]))
    web.route(BASE + "/exchange", Reply.json([]))
    kv.EXCHANGES.EXCHANGES = {"OLD": "row"}
    login_ok(k, web)
    assert list(tables()[0]) == ["TXF", "MXF"] and tables()[0]["TXF"].name == "later"
    assert tables()[2] == {} and errors == []


def test_login_without_accounts(k, in_tmp, logs, errors):
    with HttpBroker() as web:
        serve_webapi(web, login_settings(accounts=[]))
        login_ok(k, web)
        assert "/hulvor" not in " ".join(r.path for r in web.requests)
    assert errors == ["_ini_products hulvor -Exception "]
    assert "_ini_products hulvor -Exception " in log_lines(logs)
    assert len(tables()[0]) == 3 and tables()[1] == {} and len(tables()[2]) == 2
    assert k.get_accounts() == []


def test_account_codes_are_percent_encoded(k, in_tmp):
    accs = [{"company": "F&0=2 名", "actno": "12/3", "signid": "", "alloworder": True, "groupno": ""}]
    with HttpBroker() as web:
        serve_webapi(web, login_settings(accounts=accs))
        login_ok(k, web)
        [hulvor] = [r for r in web.requests if "/hulvor" in r.path]
    assert hulvor.query == "brokerid=F%260%3D2%20%E5%90%8D&actno=12%2F3"
    assert urllib.parse.parse_qs(hulvor.query) == {"brokerid": ["F&0=2 名"], "actno": ["12/3"]}


def test_a_failure_while_reporting_ends_the_downloads(k, web, logs):
    web.route(BASE + "/X42", Reply(200, "not json"))
    calls = []

    def once(text):
        calls.append(text)
        if len(calls) == 1:
            raise RuntimeError("script failed")

    k.on_error = once
    r = k.login(web.url, "u", "p", "", "")
    assert r.ok is False and str(r.error) == "script failed"
    assert [x.route.split(BASE)[1] for x in web.requests] == ["/login", "/X42"]


# ---------------------------------------------------------------------------
# Queries.

@pytest.fixture
def session(k, web, logs, errors):
    login_ok(k, web)
    logs[0].lines.clear()
    web.clear()
    return k


@pytest.mark.parametrize("call, error", [
    (lambda k: k.get_domestic_contracts("TXF", "F"), "尚未登入"),
    (lambda k: k.get_foreign_contracts("CME", "ES", "F"), "尚未登入或未有外期權限"),
    (lambda k: k.get_domestic_product_info("TXF"), "尚未登入"),
])
def test_queries_refuse_when_logged_out(k, web, logs, errors, call, error):
    r = call(k)
    assert (r.ok, r.error, r.data) == (False, error, None)
    login_ok(k, web)
    k.logout()
    web.clear()
    r = call(k)
    assert (r.ok, r.error, r.data) == (False, error, None)
    assert web.requests == [] and errors == [] and "logout" == log_lines(logs)[-1]


def test_domestic_contracts(session, web, logs, errors):
    k = session
    r = k.get_domestic_contracts("TXF", "F")
    assert r == kv.CestranResponse(ok=True, error="", data=[kv.Cestran(row) for row in FUTURES_CONTRACTS])
    assert last_request(web) == ("/X41MF", "kind_id=TXF", b'""')
    r = k.get_domestic_contracts(symbol="TXO", type="O")
    assert r.data == [kv.Cestran(row) for row in OPTION_CONTRACTS]
    assert last_request(web) == ("/X41M", "kind_id=TXO", b'""')
    assert logs[0].lines == ["get_domestic_contracts -symbol TXF", "get_domestic_contracts -CestranResponse 2",
                             "get_domestic_contracts -symbol TXO", "get_domestic_contracts -CestranResponse 1"]
    assert errors == []


@pytest.mark.parametrize("symbol, type_, error", [
    ("TX", "F", "請輸入正確商品代碼"),
    ("TX", "X", "請輸入正確商品代碼"),
    ("TXF", "f", "請輸入正確類別"),
    ("TXF", "FO", "請輸入正確類別"),
    ("TXF", None, "請輸入正確類別"),
])
def test_domestic_contracts_argument_refusals(session, web, logs, symbol, type_, error):
    r = session.get_domestic_contracts(symbol, type_)
    assert (r.ok, r.error, r.data) == (False, error, None)
    assert web.requests == [] and logs[0].lines == ["get_domestic_contracts -symbol " + symbol]


def test_foreign_contracts(session, web, logs):
    r = session.get_foreign_contracts("CME", "E&S", "X")
    assert r.ok and r.data == [kv.Emvart(row) for row in FOREIGN_CONTRACTS]
    route, query, body = last_request(web)
    assert route == "/garnex" and body == b'""'
    assert query == "brokerid=F002000&actno=1234567&exchange=CME&symbol=E%26S&type=X"
    assert logs[0].lines == ["get_foreign_contracts -exchange CME symbol E&S type X",
                             "get_foreign_contracts -GarnexResponse 1"]


@pytest.mark.parametrize("nuvart, sevrin, allowed", [(False, True, True), (False, False, False), (False, None, True)])
def test_foreign_contracts_entitlement(k, in_tmp, nuvart, sevrin, allowed):
    with HttpBroker() as web:
        serve_webapi(web, login_settings(auth_nuvart=nuvart, auth_sevrin=sevrin))
        login_ok(k, web)
        r = k.get_foreign_contracts("CME", "ES", "F")
    assert r.ok is allowed and (allowed or r.error == "尚未登入或未有外期權限")


def test_foreign_contracts_without_accounts(k, in_tmp, logs, errors):
    with HttpBroker() as web:
        serve_webapi(web, login_settings(accounts=[]))
        login_ok(k, web)
        errors.clear()
        web.clear()
        r = k.get_foreign_contracts("CME", "ES", "F")
        assert web.requests == []
    assert r.ok is False and str(r.error) == "" and r.data is None
    assert errors == ["get_foreign_contracts -Exception "]
    assert log_lines(logs)[-2:] == ["get_foreign_contracts -exchange CME symbol ES type F",
                                    "get_foreign_contracts -Exception "]


def test_product_info(session, web, logs):
    r = session.get_domestic_product_info("  TXF \t")
    assert r.ok and r.data[0].product_code == "TXF" and r.data[0].tickvalue == 200.0
    assert last_request(web) == ("/Q01", "", b'{"product": "TXF"}')
    assert logs[0].lines == ["get_domestic_product_info -product TXF", "get_domestic_product_info -response 1"]
    row = {"product_type": "F", "product_code": "MXF", "contract_type": "I", "contract_size": "50",
           "order_decimal_places": "0", "name": "小型臺指", "stock_code": "", "initial_margin": "1",
           "currency": "TWD", "maintenance_margin": "1"}    # no "tickvalue"
    web.route(BASE + "/Q01", Reply.json([row]))
    assert session.get_domestic_product_info("MXF").data[0].tickvalue is None


@pytest.mark.parametrize("product", ["", "   ", None])
def test_product_info_refuses_an_empty_product(session, web, logs, product):
    r = session.get_domestic_product_info(product)
    assert (r.ok, r.error, r.data) == (False, "請輸入商品代碼", None)
    assert web.requests == [] and logs[0].lines == []


@pytest.mark.parametrize("body", [[], {}, ""])
def test_query_with_an_empty_reply(session, logs, web, body):
    web.route(BASE + "/X41MF", Reply.json(body))
    r = session.get_domestic_contracts("TXF", "F")
    assert r == kv.CestranResponse(ok=True, error="", data=[])
    assert logs[0].lines[-1] == "get_domestic_contracts -CestranResponse 0"


@pytest.mark.parametrize("call, route, body, exc, text", [
    (lambda k: k.get_domestic_contracts("TXF", "F"), "/X41MF",
     [{key: v for key, v in FUTURES_CONTRACTS[0].items() if key != "divdate"}], KeyError, "'divdate'"),
    (lambda k: k.get_foreign_contracts("CME", "ES", "F"), "/garnex", [{"exchange": "CME"}], KeyError, "'symbol'"),
    (lambda k: k.get_domestic_contracts("TXF", "F"), "/X41MF", {"rows": []}, TypeError,
     "Argument 'data' has incorrect type (expected dict, got str)"),
    (lambda k: k.get_domestic_product_info("TXF"), "/Q01", "not json", json.JSONDecodeError, "Expecting value"),
    (lambda k: k.get_domestic_product_info("TXF"), "/Q01", 5, TypeError, "'int' object is not iterable"),
])
def test_query_exception_path(session, web, logs, errors, call, route, body, exc, text):
    web.route(BASE + route, Reply(200, body) if body == "not json" else Reply.json(body))
    r = call(session)
    assert r.ok is False and type(r.error) is exc and r.data is None
    label = {"/X41MF": "get_domestic_contracts", "/garnex": "get_foreign_contracts",
             "/Q01": "get_domestic_product_info"}[route] + " -Exception "
    assert errors == [label + str(r.error)] and logs[0].lines[-1] == label + str(r.error)
    assert text in str(r.error)


@pytest.mark.parametrize("call, label", [
    (lambda k: k.get_domestic_contracts(123, "F"), "get_domestic_contracts -Exception "),
    (lambda k: k.get_domestic_product_info(7), "get_domestic_product_info -Exception "),
])
def test_query_arguments_that_do_not_fit(session, web, errors, call, label):
    r = call(session)
    assert r.ok is False and isinstance(r.error, (TypeError, AttributeError)) and web.requests == []
    assert errors == [label + str(r.error)]


def test_query_http_failures(session, web, logs, errors, short_timeout):
    web.route(BASE + "/X41MF", Reply(500, "伺服器錯誤"))
    r = session.get_domestic_contracts("TXF", "F")
    assert (r.ok, r.error, r.data) == (False, "伺服器錯誤", None)
    assert logs[0].lines[-1] == "get_domestic_contracts -Exception 伺服器錯誤" and errors == []
    # The facade's client was made at login: a new login with the short time-out.
    session.logout()
    login_ok(session, web)
    web.route(BASE + "/Q01", Reply.json([], delay=3))
    r = session.get_domestic_product_info("TXF")
    assert (r.ok, r.error, r.data) == (False, "Timeout", None) and errors == []


def test_query_symbol_is_percent_encoded(session, web):
    session.get_domestic_contracts("T&X=F", "F")
    assert web.last.query == "kind_id=T%26X%3DF"


def test_query_with_on_error_unset_only_logs(session, web, logs):
    session.on_error = None
    web.route(BASE + "/X41MF", Reply(200, "oops"))
    r = session.get_domestic_contracts("TXF", "F")
    assert r.ok is False and logs[0].lines[-1].startswith("get_domestic_contracts -Exception ")


def test_a_listed_contract_twice_gives_two_equal_records(session, web):
    web.route(BASE + "/X41MF", Reply.json([FUTURES_CONTRACTS[0], FUTURES_CONTRACTS[0]]))
    a, b = session.get_domestic_contracts("TXF", "F").data
    assert a == b and a is not b


@pytest.mark.parametrize("method, args", [
    ("get_domestic_contracts", ("TXF",)), ("get_foreign_contracts", ("a", "b", "c", "d")),
    ("get_domestic_product_info", ()), ("get_accounts", (1,)), ("_ini_products", (1,)),
])
def test_query_argument_counts(k, method, args):
    with pytest.raises(TypeError, match=r"Korvane\.%s\(\)" % method):
        getattr(k, method)(*args)
