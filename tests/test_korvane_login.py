"""The client facade: module, construction, settings, login and logout,
against the loopback web API over HTTP and HTTPS."""

import base64
import dataclasses
import gc
import json
import os
import urllib.parse
import weakref

import pytest

from certs_fixture import PASSWORD, certs  # noqa: F401
from rigs.facade import *  # noqa: F401,F403
from rigs.facade import CLOSE_ORDER, START_ORDER, kv, log_lines, login_ok
from sim.certs import TestCA
from sim.http import HttpBroker, Reply
from sim.webapi import BASE, login_settings, serve_webapi

URL_ERROR = "無效的URL，必須以http://或https://開頭"
CERT_ERROR = "登入簽驗檢查:憑證有誤!請檢查憑證! "


def routes(web):
    return [r.route.split(BASE, 1)[1] for r in web.requests]


def started(journal):
    return [name for name, what, _ in journal if what == "start"]


def closed(journal):
    return [name for name, what, _ in journal if what == "close"]


# ---------------------------------------------------------------------------
# Module and records.

def test_module_names_and_definition_order():
    import korvane
    import korvane.core.error
    import korvane.core.hobrin
    names = list(vars(kv))
    own = ["LoginResponse", "CestranResponse", "EmvartResponse", "BelvornInfoResponse", "Korvane",
           "parse_version", "LoginData", "account", "UserSettings"]
    assert [n for n in names if n in own] == own
    assert kv.__version__ == korvane.__version__
    assert kv.Error is korvane.core.error.Error and kv.Hobrin is korvane.core.hobrin.Hobrin
    for carried in ("Server", "Gavrel", "QuoteSpec", "BackgroundLogger", "Sign", "aes256_encrypt", "Lumaro",
                    "Sevrin", "Tavelo", "Morpex", "Nuvart", "Pexolm", "Rindal", "FTickDataTrade",
                    "DTickDataTrade", "Belvorn", "Belvorns", "Cestran", "Drovel", "Drovels", "EXCHANGE",
                    "EXCHANGES", "Emvart", "BelvornInfo", "List", "base64", "urllib"):
        assert hasattr(kv, carried), carried
    assert kv.Korvane.__doc__ is None and kv.Korvane.__bases__ == (object,)
    assert kv.LoginData.__annotations__ == {"userid": str, "password": str}
    assert not hasattr(kv.LoginData, "__init__") or kv.LoginData.__init__ is object.__init__


def test_entry_module():
    import korvane.init as init
    assert init.__doc__ == "\nExpose as a single library for user to use\n\n"
    assert [n for n in vars(init) if not n.startswith("__")] == []


def test_login_response_is_the_record_a_data_class_makes():
    @dataclasses.dataclass
    class LoginResponse:
        ok: bool
        error: str

    LoginResponse.__qualname__ = "LoginResponse"
    failure = ValueError("v")
    for args, kw in [((True, ""), {}), ((), {"ok": False, "error": "x"}), ((False,), {"error": failure})]:
        mine, ref = kv.LoginResponse(*args, **kw), LoginResponse(*args, **kw)
        assert repr(mine) == repr(ref)
        assert (mine.ok, mine.error) == (ref.ok, ref.error)
        assert [f.name for f in dataclasses.fields(mine)] == [f.name for f in dataclasses.fields(ref)]
    assert repr(kv.LoginResponse(ok=True, error="")) == "LoginResponse(ok=True, error='')"
    assert kv.LoginResponse.__doc__ == "登入回覆物件"
    assert kv.LoginResponse(True, "") == kv.LoginResponse(ok=True, error="")
    assert kv.LoginResponse(True, "") != kv.LoginResponse(True, "x")
    with pytest.raises(TypeError):
        hash(kv.LoginResponse(True, ""))
    with pytest.raises(TypeError):
        kv.LoginResponse(True)
    for name, record in [("CestranResponse", "Cestran"), ("EmvartResponse", "Emvart"),
                         ("BelvornInfoResponse", "BelvornInfo")]:
        cls = getattr(kv, name)
        assert [f.name for f in dataclasses.fields(cls)] == ["ok", "error", "data"]
        assert repr(cls(ok=False, error="e", data=None)) == f"{name}(ok=False, error='e', data=None)"


# ---------------------------------------------------------------------------
# Construction.

def test_construction(in_tmp, capsys):
    a = kv.Korvane()
    assert list(vars(a)) == ["on_error", "login_status_flag", "test_mode", "_usersettings", "logger", "hobrin",
                             *START_ORDER]
    assert (a.on_error, a._usersettings, a.logger, a.hobrin) == (None, None, None, None)
    assert a.login_status_flag is False and a.test_mode is False
    b = kv.Korvane()
    line = f"The package version is {kv.__version__}\n"
    assert capsys.readouterr().out == line * 2
    services = [getattr(o, n) for o in (a, b) for n in START_ORDER]
    assert len({id(s) for s in services}) == 14
    assert [type(getattr(a, n)).__name__ for n in START_ORDER] == [
        "Morpex", "Nuvart", "Lumaro", "Sevrin", "Tavelo", "Pexolm", "Rindal"]
    assert not os.path.exists("logs")


@pytest.mark.parametrize("args, kw, message", [
    ((1,), {}, "Korvane.__init__() takes 1 positional argument but 2 were given"),
    ((), {"x": 1}, "Korvane.__init__() got an unexpected keyword argument 'x'"),
])
def test_construction_refuses_arguments(capsys, args, kw, message):
    with pytest.raises(TypeError) as e:
        kv.Korvane(*args, **kw)
    assert str(e.value) == message
    assert capsys.readouterr().out == ""


def test_a_dropped_facade_is_collected(in_tmp, capsys):
    k = kv.Korvane()
    ref = weakref.ref(k)
    k.on_error = k.lumaro_on_error    # a cycle through a bound method
    del k
    gc.collect()
    assert ref() is None


# ---------------------------------------------------------------------------
# Settings.

def test_settings_from_a_full_reply():
    data = login_settings(api_currenversion="1.2.3", test_mode=True)
    s = kv.UserSettings(data)
    expected = ["url", "ca_path", "ca_password", "userid", "checkmode", "signid", "auth_pexolm", "auth_rindal",
                "auth_lumaro", "auth_sevrin", "auth_tavelo", "auth_morpex", "auth_nuvart", "morpex_limit_counts",
                "nuvart_limit_counts", "pexolm_limit_counts", "rindal_limit_counts", "lumrao_max_reg_counts",
                "sevirn_max_reg_counts", "accounts", "pexolm_server_list", "rindal_server_list",
                "morpex_server_list", "nuvart_server_list", "lumaro_server_list", "sevrin_server_list",
                "tavelo_server_list"]
    tail = ["pexolm", "rindal", "lumaro", "sevrin", "tavelo", "morpex", "nuvart"]
    expected += [f"{n}_default_server{p}" for n in tail for p in ("ip", "port")]
    expected += ["intervalSeconds", "api_currenvesion", "test_mode", "technical_analysis_ip",
                 "technical_analysis_token"]
    assert list(vars(s)) == expected
    assert (s.url, s.ca_path, s.ca_password) == ("", "", "")
    assert s.intervalSeconds == 60 and s.api_currenvesion == "1.2.3" and s.test_mode is True
    assert s.lumrao_max_reg_counts == 50 and s.sevirn_max_reg_counts == 50
    assert list(s.lumaro_server_list) == ["lumaro-1"] and list(s.sevrin_server_list) == ["sevrin-1"]
    server = s.morpex_server_list["morpex-1"]
    assert type(server) is kv.Server and (server.ip, server.port) == ("127.0.0.1", 9001)
    assert s.tavelo_server_list == {}
    acc = s.accounts["1234567"]
    assert type(acc) is kv.account
    assert vars(acc) == data["accounts"][0]
    # A plain class: no generated text form or equality.
    assert repr(s).startswith("<korvane.korvane.UserSettings object at ")
    assert s != kv.UserSettings(data)
    # The reply is not kept: changing it later changes nothing.
    data["accounts"].clear()
    assert list(s.accounts) == ["1234567", "7654321"]


def test_settings_edge_cases():
    s = kv.UserSettings(login_settings(tavelo_server_list=[{"name": "t", "ip": "x", "port": 1}]))
    assert s.tavelo_server_list == {}
    empty = kv.UserSettings(login_settings(accounts=[], pexolm_server_list=[], lumrao_server_list=[]))
    assert empty.accounts == {} and empty.pexolm_server_list == {} and empty.lumaro_server_list == {}
    accs = [{"company": c, "actno": a, "signid": "", "alloworder": True, "groupno": ""}
            for c, a in [("1", "A"), ("2", "B"), ("3", "A")]]
    s = kv.UserSettings(login_settings(accounts=accs))
    assert list(s.accounts) == ["A", "B"] and s.accounts["A"].company == "3"
    # Stored as read: nothing converted.
    s = kv.UserSettings(login_settings(auth_morpex="yes", morpex_default_serverport="9001"))
    assert s.auth_morpex == "yes" and s.morpex_default_serverport == "9001"
    s = kv.UserSettings(data=login_settings())
    assert s.userid == "A123456789"
    assert kv.account(data=login_settings()["accounts"][0]).actno == "1234567"


@pytest.mark.parametrize("data, key", [
    (login_settings(drop=["checkmode", "accounts"]), "checkmode"),
    (login_settings(drop=["lumrao_server_list"], lumaro_server_list=[]), "lumrao_server_list"),
    (login_settings(drop=["api_currenversion"], api_currenvesion="1"), "api_currenversion"),
    (login_settings(drop=["technical_analysis_token"]), "technical_analysis_token"),
    (login_settings(accounts=[{"company": "x", "actno": "1"}]), "signid"),
    (login_settings(morpex_server_list=[{"name": "x", "ip": "y"}]), "port"),
])
def test_settings_missing_key(data, key):
    with pytest.raises(KeyError) as e:
        kv.UserSettings(data)
    assert e.value.args == (key,)


class Subdict(dict):
    pass


@pytest.mark.parametrize("data, got", [
    ([], "list"), (None, "NoneType"), (Subdict(login_settings()), "Subdict"),
    (login_settings(accounts=[["x"]]), "list"), (login_settings(accounts={"A": {}}), "str"),
    (login_settings(rindal_server_list=[None]), "NoneType"),
])
def test_settings_refuse_what_is_not_a_dictionary(data, got):
    with pytest.raises(TypeError) as e:
        kv.UserSettings(data)
    assert str(e.value) == f"Argument 'data' has incorrect type (expected dict, got {got})"


@pytest.mark.parametrize("value", [None, 1, True])
def test_settings_refuse_a_list_that_cannot_be_walked(value):
    with pytest.raises(TypeError):
        kv.UserSettings(login_settings(accounts=value))


def test_settings_argument_errors():
    with pytest.raises(TypeError, match=r"UserSettings.__init__\(\) missing 1 required positional argument"):
        kv.UserSettings()
    with pytest.raises(TypeError, match=r"account.__init__\(\) takes 2 positional arguments but 3"):
        kv.account({}, {})


# ---------------------------------------------------------------------------
# Login over HTTP.

def test_login_request_and_session(k, web, logs, journal, errors):
    serve_webapi(web, prefix="/gw")
    r = k.login(web.url + "/gw", "A123456789", "pä$$ word", "cert.pfx", "cert-secret")
    assert r == kv.LoginResponse(ok=True, error="")
    assert routes(web) == ["/login", "/X42", "/hulvor", "/exchange"]
    req = web.requests[0]
    assert req.method == "POST" and req.path == "/gw" + BASE + "/login"
    assert req.body == json.dumps({
        "LoginIP": f"127.0.0.1:{web.port}/gw", "Userid": "A123456789",
        "Password": base64.b64encode("pä$$ word".encode()).decode(), "Version": kv.__version__,
        "Platform": "Python"}).encode()
    assert list(req.json()) == ["LoginIP", "Userid", "Password", "Version", "Platform"]
    s = k._usersettings
    assert (s.url, s.ca_path, s.ca_password) == (web.url + "/gw" + BASE, "cert.pfx", "cert-secret")
    assert k.login_status_flag is True and k.test_mode is False
    assert k.hobrin.url == web.url + "/gw" + BASE and k.hobrin.path == ""
    # Three passes: handlers, settings, then start in order.
    assert started(journal) == START_ORDER
    assert all(seen is s for _, _, seen in journal)
    for name in START_ORDER:
        svc = getattr(k, name)
        assert svc.on_error == getattr(k, name + "_on_error") and svc._usersettings is s
    [log] = logs
    assert (log.folder, log.log_file_name) == (os.getcwd() + "/logs", "korvane.txt")
    assert log.lines == [f"login -url {web.url}/gw userid A123456789 version {kv.__version__}", "login -OK"]
    assert errors == []


@pytest.mark.parametrize("tail, login_ip", [
    (":{port}", "127.0.0.1:{port}"),
    (":{port}/api/v1", "127.0.0.1:{port}/api/v1"),
    (":{port}/a//b", "127.0.0.1:{port}/a"),
])
def test_login_ip(k, web, tail, login_ip):
    k.login("http://127.0.0.1" + tail.format(port=web.port), "u", "p", "", "")
    assert web.requests[0].json()["LoginIP"] == login_ip.format(port=web.port)


def test_login_answers_test_mode_and_reads_settings_keys_as_given(k, in_tmp):
    with HttpBroker() as web:
        serve_webapi(web, login_settings(test_mode=True, accounts=[]))
        login_ok(k, web)
        assert k.test_mode is True


@pytest.mark.parametrize("url", ["HTTP://127.0.0.1:1", "ftp://127.0.0.1", "127.0.0.1:80", ""])
def test_login_refuses_a_url_without_scheme(k, logs, errors, url):
    k.hobrin = before = object()
    assert k.login(url, "u", "p", "", "") == kv.LoginResponse(ok=False, error=URL_ERROR)
    assert logs == [] and errors == [] and k.logger is None and k.hobrin is before


@pytest.mark.parametrize("url", [5, None, b"http://127.0.0.1"])
def test_login_with_an_unusable_url_answers_without_a_log(k, logs, errors, url):
    r = k.login(url, "u", "p", "", "")
    assert r.ok is False and isinstance(r.error, (AttributeError, TypeError))
    assert errors == ["login -Exception " + str(r.error)]
    assert logs == [] and k.logger is None


@pytest.mark.parametrize("userid, password, error", [
    ("", "p", "使用者密碼未設定!"),
    ("", "", "使用者密碼未設定!"),
    ("u", "", "密碼不能為空!"),
])
def test_login_refuses_empty_identity(k, web, logs, errors, userid, password, error):
    r = k.login(web.url, userid, password, "", "")
    assert r == kv.LoginResponse(ok=False, error=error)
    assert log_lines(logs)[1:] == ["login -" + error] and errors == ["login -" + error]
    assert web.requests == [] and k.hobrin.url == web.url + BASE


def test_login_accepts_a_blank_userid(k, web):
    login_ok(k, web)
    k.logout()
    assert k.login(web.url, " ", "p", "", "").ok


@pytest.mark.parametrize("reply, error", [
    (Reply(500, "server down"), "server down"),
    (Reply(401, "帳號或密碼錯誤"), "帳號或密碼錯誤"),
])
def test_login_refused_by_the_server(k, web, logs, errors, journal, reply, error):
    web.route(BASE + "/login", reply)
    assert k.login(web.url, "u", "p", "", "") == kv.LoginResponse(ok=False, error=error)
    assert log_lines(logs)[-1] == "login -" + error and errors == ["login -" + error]
    assert routes(web) == ["/login"] and journal == [] and k._usersettings is None


def test_login_timeout(k, logs, errors, short_timeout):
    with HttpBroker() as web:
        web.route(BASE + "/login", Reply.json(login_settings(), delay=3))
        assert k.login(web.url, "u", "p", "", "") == kv.LoginResponse(ok=False, error="Timeout")
    assert errors == ["login -Timeout"]


@pytest.mark.parametrize("auths, refused", [
    ({}, False),
    ({"auth_lumaro": False, "auth_sevrin": False, "auth_morpex": False, "auth_nuvart": False}, True),
    ({"auth_lumaro": 0, "auth_sevrin": False, "auth_morpex": False, "auth_nuvart": 0}, True),
    # Only the quote and trading entitlements count; null does not take one away.
    ({"auth_lumaro": False, "auth_sevrin": False, "auth_morpex": False, "auth_nuvart": None}, False),
    ({"auth_lumaro": False, "auth_sevrin": False, "auth_morpex": False, "auth_nuvart": True}, False),
])
def test_login_entitlements(k, in_tmp, logs, errors, journal, auths, refused):
    others = {"auth_pexolm": True, "auth_rindal": True, "auth_tavelo": True}
    with HttpBroker() as web:
        serve_webapi(web, login_settings(**others, **auths))
        r = k.login(web.url, "u", "p", "", "")
    if refused:
        assert r == kv.LoginResponse(ok=False, error="無法使用API!")
        assert errors == ["login -無法使用API!"] and journal == []
        assert k._usersettings is not None and k.login_status_flag is False
    else:
        assert r.ok and started(journal) == START_ORDER


@pytest.mark.parametrize("data", [
    login_settings(drop=["checkmode"]),
    login_settings(accounts=[{"company": "x"}]),
])
def test_login_with_an_incomplete_reply(k, web, logs, errors, journal, data):
    web.route(BASE + "/login", Reply.json(data))
    r = k.login(web.url, "u", "p", "", "")
    assert r.ok is False and type(r.error) is KeyError
    line = "login -Exception " + str(r.error)
    assert line in ("login -Exception 'checkmode'", "login -Exception 'actno'")
    assert log_lines(logs)[-1] == line and errors == [line]
    assert journal == [] and k.login_status_flag is False


def test_login_with_a_reply_that_is_not_json(k, web, errors):
    web.route(BASE + "/login", Reply(200, "<html>"))
    r = k.login(web.url, "u", "p", "", "")
    assert r.ok is False and isinstance(r.error, json.JSONDecodeError)


# ---------------------------------------------------------------------------
# Certificate check.

@pytest.fixture
def aes_key(monkeypatch):
    key = os.urandom(32)
    monkeypatch.setenv("KORVANE_AES256_KEY", key.hex())
    return key


@pytest.mark.parametrize("checkmode, checked", [("1", True), ("2", True), ("0", False), ("", False), (1, False)])
def test_certificate_check_only_for_checkmode_1_and_2(k, in_tmp, certs, aes_key, checkmode, checked):
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    from cryptography.hazmat.primitives.serialization import pkcs7

    with HttpBroker() as web:
        serve_webapi(web, login_settings(checkmode=checkmode, signid="A12345/678"))
        r = k.login(web.url, "u", "p", certs.rsa_p12, PASSWORD)
        assert r == kv.LoginResponse(ok=True, error="")
        if not checked:
            assert routes(web) == ["/login", "/X42", "/hulvor", "/exchange"]
            return
        assert routes(web) == ["/login", "/VA", "/X42", "/hulvor", "/exchange"]
        va = web.requests[1]
    body = va.json()
    assert list(body) == ["ori_data", "sign_data", "idno"]
    # ori_data and sign_data percent-encoded, "/" kept; idno as enciphered.
    assert body["ori_data"] == "A12345/678APILoginTrySign"
    assert "+" not in body["sign_data"] and "=" not in body["sign_data"]
    der = base64.b64decode(urllib.parse.unquote(body["sign_data"]))
    [signer] = pkcs7.load_der_pkcs7_certificates(der)
    assert signer == certs.rsa_cert
    raw = base64.b64decode(body["idno"])
    assert AESGCM(aes_key).decrypt(raw[:12], raw[12:], None) == b"A12345/678"


@pytest.mark.parametrize("how", ["wrong password", "missing file"])
def test_certificate_check_signing_fails(k, in_tmp, certs, aes_key, logs, errors, journal, how):
    path, password = (certs.rsa_p12, "wrong") if how == "wrong password" else ("nowhere.pfx", PASSWORD)
    with HttpBroker() as web:
        serve_webapi(web, login_settings(checkmode="1"))
        r = k.login(web.url, "u", "p", path, password)
        assert routes(web) == ["/login"]
    assert r.ok is False and r.error.startswith(CERT_ERROR) and len(r.error) > len(CERT_ERROR)
    assert errors == ["login -" + r.error] and log_lines(logs)[-1] == "login -" + r.error
    assert journal == []


def test_certificate_check_refused_by_the_server(k, in_tmp, certs, aes_key, errors, journal):
    with HttpBroker() as web:
        serve_webapi(web, login_settings(checkmode="2"), va=Reply(403, "簽章錯誤"))
        r = k.login(web.url, "u", "p", certs.rsa_p12, PASSWORD)
        assert routes(web) == ["/login", "/VA"]
    assert r == kv.LoginResponse(ok=False, error=CERT_ERROR + "簽章錯誤")
    assert errors == ["login -" + CERT_ERROR + "簽章錯誤"] and journal == []


def test_certificate_check_does_not_read_a_successful_reply(k, in_tmp, certs, aes_key):
    with HttpBroker() as web:
        serve_webapi(web, login_settings(checkmode="1"), va=Reply(200, "not json at all"))
        assert k.login(web.url, "u", "p", certs.rsa_p12, PASSWORD).ok


# ---------------------------------------------------------------------------
# Versions.

@pytest.mark.parametrize("mine, theirs, notice", [
    ("1.9", "1.10", True),
    ("1.2.10", "1.3.0", True),      # numbers compared one by one, not as 1210 and 130
    ("1.3.0", "1.3.0", False),
    ("1.3", "1.3.0", False),
    ("1.10", "1.9", False),
    ("1.3.1", "1.3.0", False),
    ("0.9.9", "1", True),
    ("2", "10", True),
    ("01.2", "1.2", False),
])
def test_update_notice(k, in_tmp, logs, errors, monkeypatch, mine, theirs, notice):
    monkeypatch.setattr(kv, "__version__", mine)
    with HttpBroker() as web:
        serve_webapi(web, login_settings(api_currenversion=theirs))
        r = k.login(web.url, "u", "p", "", "")
    assert r == kv.LoginResponse(ok=True, error="請更新使用目前版本" if notice else "")
    tail = ["login -OK", "login -請更新使用目前版本"] if notice else ["login -OK"]
    assert log_lines(logs)[-len(tail):] == tail
    assert errors == [] and k.login_status_flag is True


@pytest.mark.parametrize("theirs", ["1.x", "", "1..2", None, 130])
def test_unreadable_server_version_keeps_the_login(k, in_tmp, logs, errors, journal, theirs):
    with HttpBroker() as web:
        serve_webapi(web, login_settings(api_currenversion=theirs))
        r = k.login(web.url, "u", "p", "", "")
    assert r == kv.LoginResponse(ok=True, error="")
    assert k.login_status_flag is True and errors == [] and "close" not in [w for _, w, _ in journal]
    assert log_lines(logs)[-2] == "login -OK"
    assert log_lines(logs)[-1].startswith("login -版本無法比對 ")


@pytest.mark.parametrize("text, value", [("1.10", 110), ("1.9", 19), ("1.2.10", 1210), ("0.1.0", 10), ("7", 7)])
def test_parse_version(text, value):
    assert kv.parse_version(text) == value and type(kv.parse_version(version_str=text)) is int


@pytest.mark.parametrize("arg, exc", [("1.x", ValueError), ("", ValueError), (110, AttributeError)])
def test_parse_version_errors(arg, exc):
    with pytest.raises(exc):
        kv.parse_version(arg)


# ---------------------------------------------------------------------------
# Second login, failed logins, logout.

def test_second_login_is_refused_before_the_session_is_touched(k, web, logs, errors, journal):
    login_ok(k, web)
    live = (k.logger, k.hobrin, k._usersettings)
    with HttpBroker() as other:
        serve_webapi(other)
        r = k.login(other.url, "u", "p", "", "")
        assert other.requests == []
    assert r == kv.LoginResponse(ok=False, error="已經登入")
    assert (k.logger, k.hobrin, k._usersettings) == live and len(logs) == 1
    assert logs[0].lines[-1] == "login -已經登入" and errors == ["login -已經登入"]
    assert started(journal) == START_ORDER and closed(journal) == []
    # The product queries still go to the live session's server.
    web.clear()
    assert k.get_domestic_contracts("TXF", "F").ok and len(web.requests) == 1


@pytest.mark.parametrize("failing", ["morpex", "lumaro", "rindal"])
def test_login_failing_in_a_service_start_closes_the_services(k, web, logs, errors, journal, failing):
    getattr(k, failing).fail_start = RuntimeError("cannot start")
    r = k.login(web.url, "u", "p", "", "")
    assert r.ok is False and type(r.error) is RuntimeError
    assert errors == ["login -Exception cannot start"]
    upto = START_ORDER.index(failing) + 1
    assert [(n, w) for n, w, _ in journal] == [(n, "start") for n in START_ORDER[:upto]] + \
        [(n, "close") for n in CLOSE_ORDER]
    assert k.login_status_flag is False
    # A retry runs one session.
    getattr(k, failing).fail_start = None
    journal.clear()
    login_ok(k, web)
    assert started(journal) == START_ORDER and closed(journal) == []


@pytest.mark.parametrize("failure, report", [
    (RuntimeError("no start"), "raises"),      # the script's on_error fails while reporting
    (KeyboardInterrupt(), "interrupt"),        # passes on, the services are closed first
])
def test_login_cleanup_when_the_answer_itself_fails(k, web, journal, failure, report):
    def boom(text):
        raise ValueError("script failed")

    k.on_error = boom
    k.tavelo.fail_start = failure
    with pytest.raises(ValueError if report == "raises" else KeyboardInterrupt):
        k.login(web.url, "u", "p", "", "")
    assert closed(journal) == CLOSE_ORDER and k.login_status_flag is False


def test_login_cleanup_survives_a_failing_close(k, web, logs, errors, journal):
    k.sevrin.fail_start = RuntimeError("no start")
    k.nuvart.fail_close = OSError("no close")
    r = k.login(web.url, "u", "p", "", "")
    assert str(r.error) == "no start" and closed(journal) == CLOSE_ORDER
    assert "login -close nuvart -Exception no close" in log_lines(logs)


def test_a_failing_on_error_while_reporting(k, web, logs):
    calls = []

    def once(text):
        calls.append(text)
        if len(calls) == 1:
            raise ValueError("script " + text)

    k.on_error = once
    r = k.login(web.url, "", "p", "", "")
    assert type(r.error) is ValueError and str(r.error) == "script login -使用者密碼未設定!"
    assert calls[1] == "login -Exception script login -使用者密碼未設定!"

    # A failure while the exception path reports reaches the script.
    def always(text):
        raise ValueError("script " + text)

    k.on_error = always
    with pytest.raises(ValueError, match="script login -Exception"):
        k.login(web.url, "", "p", "", "")


def test_logout(k, web, logs, journal):
    login_ok(k, web)
    hobrin = k.hobrin
    journal.clear()
    assert k.logout() is None
    assert closed(journal) == CLOSE_ORDER
    assert logs[0].lines[-1] == "logout" and logs[0].closed
    assert (k.login_status_flag, k._usersettings, k.logger, k.hobrin) == (False, None, None, hobrin)
    k.logout()
    assert closed(journal) == CLOSE_ORDER * 2 and logs[0].lines.count("logout") == 1
    # A new login is a first login: a new log, the same services started again.
    journal.clear()
    login_ok(k, web)
    assert len(logs) == 2 and started(journal) == START_ORDER


def test_logout_without_login(k, logs, journal):
    k.hobrin = h = object()
    k.logout()
    assert closed(journal) == CLOSE_ORDER and logs == [] and k.hobrin is h


def test_logout_closes_every_service_when_one_fails(k, web, logs, journal):
    login_ok(k, web)
    journal.clear()
    k.nuvart.fail_close = OSError("nuvart close")
    k.lumaro.fail_close = ValueError("lumaro close")
    with pytest.raises(OSError, match="nuvart close"):
        k.logout()
    assert closed(journal) == CLOSE_ORDER
    assert logs[0].closed and k.login_status_flag is False and k.logger is None
    assert "logout -close nuvart -Exception nuvart close" in logs[0].lines


@pytest.mark.parametrize("call", ["login", "logout"])
def test_argument_errors(k, call):
    with pytest.raises(TypeError, match=r"Korvane\.%s\(\)" % call):
        getattr(k, call)(*(["x"] * 6))
    if call == "login":
        with pytest.raises(TypeError, match="missing 1 required positional argument: 'ca_password'"):
            k.login("http://x", "u", "p", ca_path="")


def test_docs():
    assert kv.Korvane.login.__doc__.startswith("登入\n") and kv.Korvane.logout.__doc__.startswith("登出\n")
    for name, summary in [("get_domestic_products", "取得內期商品檔"), ("get_foreign_products", "取得外期商品檔"),
                          ("get_exchanges", "取得外期交易所"), ("get_accounts", "取得交易帳號"),
                          ("get_domestic_contracts", "取得內期合約檔"),
                          ("get_foreign_contracts", "取得外期商品檔"),
                          ("get_domestic_product_info", "查詢內期商品資訊。")]:
        assert getattr(kv.Korvane, name).__doc__.split("\n")[0] == summary


# ---------------------------------------------------------------------------
# The real log, HTTPS and secrets.

def read_log(path="logs/korvane.txt"):
    with open(path, encoding="utf-8") as f:
        return [line.rstrip("\n")[24:] for line in f]


def test_real_log_file_and_secrets_over_https(in_tmp, tmp_path, monkeypatch, certs, aes_key, capsys):
    files = TestCA("korvane facade CA").server_files(str(tmp_path))
    monkeypatch.setenv("SSL_CERT_FILE", files.ca_file)
    k = kv.Korvane()
    from rigs.facade import install_recorders
    install_recorders(k, [])
    texts = []
    k.on_error = texts.append
    secret = "s3cret-pässword"
    with HttpBroker(tls=(files.cert_file, files.key_file)) as web:
        serve_webapi(web, login_settings(checkmode="1"))
        answers = [k.login(web.url, "A123456789", secret, certs.rsa_p12, "wrong-" + PASSWORD)]
        answers.append(k.login(web.url, "A123456789", secret, certs.rsa_p12, PASSWORD))
        assert answers[-1] == kv.LoginResponse(ok=True, error="")
        assert web.url.startswith("https://") and routes(web)[-5:] == ["/login", "/VA", "/X42", "/hulvor",
                                                                        "/exchange"]
        answers.append(k.login(web.url, "A123456789", secret, certs.rsa_p12, PASSWORD))
        k.logout()
    lines = read_log()
    assert lines[0] == f"login -url {web.url} userid A123456789 version {kv.__version__}"
    assert "login -OK" in lines and lines[-1] == "logout"
    shown = "\n".join(lines + texts + [repr(a) for a in answers] + [capsys.readouterr().out])
    for s in (secret, PASSWORD, base64.b64encode(secret.encode()).decode()):
        assert s not in shown
    assert answers[0].ok is False and answers[0].error.startswith(CERT_ERROR)


def test_a_log_that_cannot_be_opened(in_tmp, web, journal, capsys):
    from rigs.facade import install_recorders
    (in_tmp / "logs").write_text("a file where the log folder should be")
    k = kv.Korvane()
    install_recorders(k, journal)
    texts = []
    k.on_error = texts.append
    r = k.login(web.url, "u", "p", "", "")
    assert r.ok is False and isinstance(r.error, OSError)
    assert texts == ["login -Exception " + str(r.error)] and k.logger is None and journal == []


def test_a_password_that_cannot_be_encoded_is_not_shown(k, web, logs, errors):
    r = k.login(web.url, "u", "secret\udc80word", "", "")
    assert r.ok is False and type(r.error) is UnicodeEncodeError
    shown = "\n".join([repr(r), str(r.error), repr(r.error.object)] + errors + log_lines(logs))
    assert "secret" not in shown and "word" not in shown and web.requests == []


def test_https_with_an_unknown_ca_fails_as_a_refusal(k, in_tmp, tmp_path, monkeypatch, errors):
    files = TestCA("trusted by nobody").server_files(str(tmp_path))
    monkeypatch.delenv("SSL_CERT_FILE", raising=False)
    monkeypatch.setenv("SSL_CERT_FILE", TestCA("another").write_ca(str(tmp_path), "other.pem"))
    with HttpBroker(tls=(files.cert_file, files.key_file)) as web:
        serve_webapi(web)
        r = k.login(web.url, "u", "p", "", "")
    assert r.ok is False and r.error and errors == ["login -" + r.error]


# ---------------------------------------------------------------------------
# With the real services.

def test_real_services_are_wired_started_and_closed(in_tmp, capsys):
    from sim.http import AccountDesk
    from sim.tcp import Broker

    with HttpBroker() as web, HttpBroker() as accounts, Broker("quote") as quote:
        AccountDesk(accounts)
        off = {f"auth_{n}": False for n in ("morpex", "nuvart", "sevrin", "tavelo")}
        serve_webapi(web, login_settings(**off, lumaro_default_serverip="127.0.0.1",
                                         lumaro_default_serverport=quote.port,
                                         pexolm_default_serverip=accounts.url,
                                         rindal_default_serverip=accounts.url))
        for round_ in range(2):      # a second Korvane in the same process works too
            k = kv.Korvane()
            texts = []
            k.on_error = texts.append
            login_ok(k, web)
            for name in START_ORDER:
                svc = getattr(k, name)
                assert svc.on_error == getattr(k, name + "_on_error")
                assert svc._usersettings is k._usersettings
            quote.wait_connections(round_ + 1)
            assert len([r for r in accounts.requests if r.method == "HEAD"]) == 2 * (round_ + 1)
            k.logout()
            quote.wait_disconnects(round_ + 1)
            assert k.lumaro._usersettings is None and texts == []
            assert os.path.exists("logs/lumaro.txt") and "logout" in read_log()[-1]
            # A service's report after logout reaches the script, labelled,
            # and writes no line to the closed log.
            k.lumaro.get_current_server()
            assert texts == ["lumaro_on_error 不允許操作!"] and read_log()[-1] == "logout"


def test_reports_from_many_threads_reach_the_real_log(in_tmp, web, capsys):
    from conftest import run_threads
    from rigs.facade import install_recorders
    k = kv.Korvane()
    install_recorders(k, [])
    errors = []
    k.on_error = errors.append
    login_ok(k, web)
    handlers = [k.morpex_on_error, k.lumaro_on_error, k.pexolm_on_error, k.rindal_on_error]
    run_threads(8, lambda i: [handlers[i % 4](f"t{i}-{n}") for n in range(200)])
    k.logout()
    lines = read_log()
    assert len(errors) == 1600 and sorted(errors) == sorted(lines[2:-1])


def test_login_example_runs(tmp_path):
    from conftest import run_example
    done = run_example("login.py", tmp_path)
    assert done.returncode == 0, done.stderr
    out = done.stdout.splitlines()
    assert "login: LoginResponse(ok=True, error='')" in out and out[-1] == "logged out"
    assert "domestic: TXF 臺股期貨 200.0" in out and "contracts: True " in out
    assert "error:" not in done.stdout and done.stderr == ""
