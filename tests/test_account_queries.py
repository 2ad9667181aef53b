"""Account queries against the loopback query envelope: what each query sends,
how each kind of answer comes back, the refusals before any request, the
strike texts of a combination request and the reports to on_error."""

import json
import math

import pytest

from rigs.account import ACCOUNT, make_rig, web  # noqa: F401 - fixture
from korvane.account import ulvada, yorvix
from korvane.core.hobrin import HttpResponse
from sim.http import Reply

A = ACCOUNT.actno
CO = ACCOUNT.company
E = ""

COMBINE_ARGS = ("3", A, "TXO", "202501", "21000", "C", "B", 1, "TXO", 202501, 21000.5, "P", "S", "2")

# kind, method, args, kwargs, function code, body in order, begin line
REQUESTS = [
    ("pexolm", "get_margin", (A, "TWD"), {}, "107",
     [("TAG0", A), ("TAG1", CO), ("TAG2", E), ("TAG3", E), ("TAG4", "TWD"), ("TAG5", E), ("TAG6", E)],
     f"get_margin actno{A} currencyTWD begin"),
    ("pexolm", "get_position", (A,), {"groupid": "g1", "trader": "t9"}, "103",
     [("TAG0", A), ("TAG1", CO), ("TAG2", E), ("TAG3", E), ("TAG4", E), ("TAG5", E)],
     f"get_position actno{A} groupidg1 tradert9 begin"),
    ("pexolm", "get_unliquidation", (A,), {}, "102",
     [("TAG0", A), ("TAG1", CO), ("TAG2", E), ("TAG3", E), ("TAG4", E), ("TAG5", "3"), ("TAG6", E),
      ("TAG7", E), ("TAG8", E)],
     f"get_unliquidation actno{A} currency action3 sort begin"),
    ("pexolm", "get_unliquidation", (A, "USD"), {"sort": "2", "action": 1}, "102",
     [("TAG0", A), ("TAG1", CO), ("TAG2", E), ("TAG3", E), ("TAG4", "USD"), ("TAG5", 1), ("TAG6", E),
      ("TAG7", E), ("TAG8", "2")],
     f"get_unliquidation actno{A} currencyUSD action1 sort2 begin"),
    ("pexolm", "get_combine", COMBINE_ARGS, {}, "119",
     [("TAG0", CO), ("TAG1", A), ("TAG2", "3"), ("TAG3", "0001"), ("TAG4", "0001"), ("TAG5", "TXO"),
      ("TAG6", "202501"), ("TAG7", "210000000"), ("TAG8", "C"), ("TAG9", "B"), ("TAG10", 1),
      ("TAG11", "TXO"), ("TAG12", 202501), ("TAG13", "210005000"), ("TAG14", "P"), ("TAG15", "S"),
      ("TAG16", "2"), ("TAG17", E), ("TAG18", E), ("TAG19", E)],
     f"get_combine actno{A} comno1TXO , comym1 202501, strikeprice121000 ,callput1C,bs1B,qty11,"
     f"comno2TXO,comym2202501,strikeprice221000.5,callput2P,bs2S,qty22 begin"),
    ("pexolm", "get_net", (A,), {}, "120",
     [("TAG0", CO), ("TAG1", A), ("TAG2", "2"), ("TAG3", "0001"), ("TAG4", "0001")]
     + [(f"TAG{i}", E) for i in range(5, 12)],
     f"get_net actno{A}  begin"),
    ("rindal", "get_margin", (A,), {}, "009",
     [("TAG0", A), ("TAG1", CO), ("TAG2", "G7"), ("TAG3", E)], f"get_margin actno{A} begin"),
    ("rindal", "get_position", (A, "g1", "t9"), {}, "002",
     [("TAG0", A), ("TAG1", CO), ("TAG2", "G7"), ("TAG3", E)], f"get_position actno{A} groupidg1 tradert9 begin"),
    ("rindal", "get_unliquidation", (), {"actno": A}, "021",
     [("TAG0", A), ("TAG1", CO), ("TAG2", "G7"), ("TAG3", E)], f"get_unliquidation actno{A}  begin"),
]

LABELS = {"get_margin": "margin", "get_position": "position", "get_unliquidation": "unliquidation",
          "get_combine": "combine", "get_net": "net"}

# One call of every query: kind, method, args, function code
CALLS = [
    ("pexolm", "get_margin", (A, "TWD"), "107"),
    ("pexolm", "get_position", (A,), "103"),
    ("pexolm", "get_unliquidation", (A,), "102"),
    ("pexolm", "get_combine", COMBINE_ARGS, "119"),
    ("pexolm", "get_net", (A,), "120"),
    ("rindal", "get_margin", (A,), "009"),
    ("rindal", "get_position", (A,), "002"),
    ("rindal", "get_unliquidation", (A,), "021"),
]
DATA_CALLS = [c for c in CALLS if c[1] not in ("get_combine", "get_net")]
ids = [f"{k}.{m}" for k, m, *_ in CALLS]
data_ids = [f"{k}.{m}" for k, m, *_ in DATA_CALLS]


@pytest.fixture
def rigs(monkeypatch, web):
    """kind -> a started rig (both on one loopback broker)."""
    made = {}

    def get(kind):
        if kind not in made:
            made[kind] = make_rig(kind, monkeypatch, web)
            made[kind].started()
            web.clear()
        return made[kind]
    return get


def call(rig, method, args, kwargs=None):
    return getattr(rig.svc, method)(*args, **(kwargs or {}))


def reply_class(kind, method):
    if method in ("get_combine", "get_net"):
        return ulvada.Response
    mod, pre = (ulvada, "D") if kind == "pexolm" else (yorvix, "F")
    return getattr(mod, pre + method[4:].capitalize() + "Response")


def row_class(kind, method):
    mod, pre = (ulvada, "D") if kind == "pexolm" else (yorvix, "F")
    return getattr(mod, pre + method[4:].capitalize())


# ---------------------------------------------------------------- requests

@pytest.mark.parametrize("kind, method, args, kwargs, code, body, begin", REQUESTS,
                         ids=[f"{r[0]}.{r[1]}" for r in REQUESTS])
def test_request_on_the_wire(rigs, kind, method, args, kwargs, code, body, begin):
    rig = rigs(kind)
    call(rig, method, args, kwargs)
    q, = rig.desk.queries
    assert q.function == code
    assert q.head["SYSTEMCODE"] == "API" and q.head["RETURECODE"] == ""
    assert list(q.body.items()) == body          # key order, texts and numbers as given
    # numbers stay numbers, texts stay texts on the wire
    assert json.dumps(dict(body)) in q.text
    label = LABELS[method]
    lines = rig.lines()
    assert lines[:2] == [begin, f"{label} -send {dict(body)}"]
    assert lines[2].startswith(f"{label} -response HttpResponse(ok=True, statuscode=200")


def test_missing_and_extra_arguments_raise(rigs):
    rig = rigs("pexolm")
    with pytest.raises(TypeError, match=r"get_margin\(\) missing 1 required positional argument: 'currency'"):
        rig.svc.get_margin(A)
    with pytest.raises(TypeError, match="unexpected keyword argument 'groupno'"):
        rig.svc.get_position(A, groupno="x")
    with pytest.raises(TypeError, match="takes 2 positional arguments but 3 were given"):
        rigs("rindal").svc.get_unliquidation(A, "x")
    assert rig.desk.queries == [] and rig.events == []


# ---------------------------------------------------------------- answers

ROW_D = {"total_count": "2", "current_count": "1", "actno": A, "exrate": "1.0"}


@pytest.mark.parametrize("kind, method, args, code", DATA_CALLS, ids=data_ids)
def test_rows_become_records(rigs, kind, method, args, code):
    rig = rigs(kind)
    rows = [dict(ROW_D, current_count=str(i + 1)) for i in range(3)]
    rig.desk.rows(code, rows)
    reply = call(rig, method, args)
    cls = row_class(kind, method)
    if (kind, method) == ("pexolm", "get_margin"):
        expected = cls(rows[0])                       # the first row only
    else:
        expected = [cls(r) for r in rows]
    assert reply == reply_class(kind, method)(ok=True, error="", data=expected)
    assert rig.reports() == []


@pytest.mark.parametrize("kind, method, args, code", DATA_CALLS, ids=data_ids)
def test_empty_row_list(rigs, kind, method, args, code):
    rig = rigs(kind)
    rig.desk.rows(code, [])
    reply = call(rig, method, args)
    if (kind, method) == ("pexolm", "get_margin"):
        # no row to build the margin from: an unexpected failure
        assert reply.ok is False and isinstance(reply.error, IndexError) and reply.data is None
        assert rig.reports() == [f"margin -Exception {reply.error}"]
        assert rig.lines()[-1] == f"margin -Exception {reply.error}"
    else:
        assert (reply.ok, reply.error, reply.data) == (True, "", [])
        assert rig.reports() == []


UNREADABLE = [("null", None, TypeError), ("mapping", {"0": {}}, TypeError),
              ("other keys", [{"zzz": 1}], KeyError), ("not a row", [ROW_D, "row"], TypeError)]
# The domestic margin reads the first row only, so a bad second row is no failure there.
UNREADABLE_CASES = [pytest.param(*c, data, err, id=f"{c[0]}.{c[1]}-{name}")
                    for c in DATA_CALLS for name, data, err in UNREADABLE
                    if not (c[:2] == ("pexolm", "get_margin") and name == "not a row")]


@pytest.mark.parametrize("kind, method, args, code, data, error_type", UNREADABLE_CASES)
def test_unexpected_answer_fails_through_the_guard(rigs, kind, method, args, code, data, error_type):
    rig = rigs(kind)
    rig.desk.rows(code, data)
    reply = call(rig, method, args)
    assert type(reply) is reply_class(kind, method)
    assert reply.ok is False and type(reply.error) is error_type and reply.data is None
    text = f"{LABELS[method]} -Exception {reply.error}"
    assert rig.reports() == [text]
    lines = rig.lines()
    assert len(lines) == 4 and lines[2].startswith(f"{LABELS[method]} -response ") and lines[3] == text


FAILED = [
    ("no data code", lambda d, c: d.refuse(c, "1"), "查無資料"),
    ("unknown code", lambda d, c: d.refuse(c, "404"), "錯誤代碼404"),
    ("code with body", lambda d, c: d.refuse(c, "998", body="後台忙碌中"), "後台忙碌中"),
    ("status 500", lambda d, c: d.reply(c, Reply(500, "server down")), "server down"),
    ("time-out", lambda d, c: d.reply(c, Reply(200, delay=3)), "Timeout"),
]


@pytest.mark.parametrize("kind, method, args, code", CALLS, ids=ids)
@pytest.mark.parametrize("name, script, text", FAILED, ids=[f[0] for f in FAILED])
def test_failed_reply(rigs, kind, method, args, code, name, script, text):
    rig = rigs(kind)
    rig.svc.hobrin.timeout = 0.3
    calls = []
    rig.svc.on_error = lambda *a, **kw: calls.append((a, kw))
    script(rig.desk, code)
    reply = call(rig, method, args)
    assert (reply.ok, reply.error) == (False, text)
    if method not in ("get_combine", "get_net"):
        assert reply.data is None
    by_keyword = (kind, method) == ("pexolm", "get_margin")
    assert calls == [((), {"error": text})] if by_keyword else [((text,), {})]
    lines = rig.lines()
    assert len(lines) == 3 and lines[2].startswith(f"{LABELS[method]} -response HttpResponse(ok=False")


def test_failed_reply_reaches_a_handler_named_error_either_way(rigs):
    for kind in ("pexolm", "rindal"):
        rig = rigs(kind)
        seen = []

        def on_error(error):
            seen.append(error)
        rig.svc.on_error = on_error
        rig.desk.refuse("107" if kind == "pexolm" else "009", "1")
        rig.svc.get_margin(A, "TWD") if kind == "pexolm" else rig.svc.get_margin(A)
        assert seen == ["查無資料"]


# ---------------------------------------------------------------- guards

@pytest.mark.parametrize("kind, method, args, code", CALLS, ids=ids)
def test_not_entitled(monkeypatch, web, kind, method, args, code):
    rig = make_rig(kind, monkeypatch, web)
    rig.limit(5)
    assert call(rig, method, args) == reply_class(kind, method)(ok=False, error="不允許操作!", **(
        {} if method in ("get_combine", "get_net") else {"data": None}))
    rig.started()
    rig.svc.close()
    rig.events.clear()
    reply = call(rig, method, args)
    assert (reply.ok, reply.error) == (False, "不允許操作!")
    assert rig.events == [("error", "不允許操作!")]
    assert rig.svc._limmiter._Countm == 0
    assert rig.desk.queries == []


@pytest.mark.parametrize("kind, method, args, code", CALLS, ids=ids)
def test_limit_and_unknown_account(rigs, kind, method, args, code):
    rig = rigs(kind)
    rig.svc._limmiter._Countm_MAX = 1
    other = tuple("9999999" if a == A else a for a in args)
    # an unknown account is refused after the limiter admitted the call
    reply = call(rig, method, other)
    assert (reply.ok, reply.error) == (False, "該帳號不允許操作!")
    assert rig.events[1:] == [("error", "該帳號不允許操作!")] and rig.events[0][0] == "log"
    rig.events.clear()
    # ... and that admission is gone
    reply = call(rig, method, args)
    assert (reply.ok, reply.error) == (False, "超過每分鐘限制!")
    assert rig.events[1:] == [("error", "超過每分鐘限制!")] and rig.events[0][0] == "log"
    assert rig.desk.queries == []


def test_limit_is_shared_by_all_queries_of_a_service(rigs):
    rig = rigs("pexolm")
    rig.svc._limmiter._Countm_MAX = 2
    rig.desk.rows("107", [ROW_D])
    assert rig.svc.get_margin(A, "TWD").ok
    assert rig.svc.get_position(A).ok
    assert rig.svc.get_net(A).error == "超過每分鐘限制!"
    assert len(rig.desk.queries) == 2


def test_on_error_raising_on_a_refusal_is_reported_once_more(monkeypatch, web):
    for kind in ("pexolm", "rindal"):
        rig = make_rig(kind, monkeypatch, web)
        rig.started()
        rig.entitle(False)
        rig.svc._enabled = False
        seen = []

        def once(error):
            seen.append(error)
            if len(seen) == 1:
                raise ValueError("handler broke")
        rig.svc.on_error = once
        reply = rig.svc.get_margin(A, "TWD") if kind == "pexolm" else rig.svc.get_margin(A)
        assert seen == ["不允許操作!", "margin -Exception handler broke"]
        assert reply.ok is False and isinstance(reply.error, ValueError) and reply.data is None
        assert rig.lines() == ["margin -Exception handler broke"]

        def always(error):
            raise LookupError("again")
        rig.svc.on_error = always
        with pytest.raises(LookupError, match="again"):
            rig.svc.get_unliquidation(A)


def test_interrupt_is_not_swallowed(rigs):
    rig = rigs("rindal")

    def stop(error):
        raise KeyboardInterrupt
    rig.svc.on_error = stop
    rig.desk.refuse("009", "1")
    with pytest.raises(KeyboardInterrupt):
        rig.svc.get_margin(A)


# ---------------------------------------------------------------- combination and offset

VERDICTS = [
    ("accepted", [{"TAG2": "00", "TAG3": "ignored"}, {"TAG2": "99"}], True, "", []),
    ("refused", [{"TAG2": "01", "TAG3": "無此組合商品"}], False, "無此組合商品", []),
    ("no rows", [], False, "沒有資料", ["沒有資料"]),
    ("null rows", None, False, "沒有資料", ["沒有資料"]),
]


@pytest.mark.parametrize("method, args, code", [("get_combine", COMBINE_ARGS, "119"), ("get_net", (A,), "120")])
@pytest.mark.parametrize("name, rows, ok, error, reports", VERDICTS, ids=[v[0] for v in VERDICTS])
def test_verdict(rigs, method, args, code, name, rows, ok, error, reports):
    rig = rigs("pexolm")
    rig.desk.rows(code, rows)
    reply = call(rig, method, args)
    assert reply == ulvada.Response(ok=ok, error=error)
    assert rig.reports() == reports
    assert len(rig.lines()) == 3


@pytest.mark.parametrize("rows", [[{"TAG3": "x"}], [{"TAG2": "01"}], ["00"]], ids=["no TAG2", "no TAG3", "not a row"])
def test_verdict_row_unreadable(rigs, rows):
    rig = rigs("pexolm")
    rig.desk.rows("120", rows)
    reply = rig.svc.get_net(A)
    assert reply.ok is False and isinstance(reply.error, (KeyError, TypeError))
    assert rig.reports() == [f"net -Exception {reply.error}"]
    assert rig.lines()[-1] == f"net -Exception {reply.error}"


def strike_reference(x):
    """The strike text as the rule states it: four decimals, at least nine
    characters, point removed, zeros on the left to nine."""
    return format(float(x), "09.4f").replace(".", "").rjust(9, "0")


STRIKES = [
    ("21000", "210000000"), (21000.5, "210005000"), ("500", "005000000"), ("17.25", "000172500"),
    ("0", "000000000"), (123456, "1234560000"), (" 21000 ", "210000000"), ("1e3", "010000000"),
    (0.00005, strike_reference(0.00005)), (99999.9999, "999999999"), (True, "000010000"),
    (-0.0, "000000000"), ("-0", "000000000"), ("+7", "000070000"),
]


@pytest.mark.parametrize("value, text", STRIKES, ids=[repr(s[0]) for s in STRIKES])
def test_strike_text(rigs, value, text):
    rig = rigs("pexolm")
    args = list(COMBINE_ARGS)
    args[4] = args[10] = value
    rig.svc.get_combine(*args)
    body = rig.desk.queries[-1].body
    assert body["TAG7"] == body["TAG13"] == text
    if not isinstance(value, str) or value.strip() not in ("-0",):
        assert text == strike_reference(abs(float(value)))


BAD_STRIKES = ["", "21,000", "abc", "1 000", -1, "-0.5", -0.00001, "inf", "-inf", "nan", math.inf, math.nan]


@pytest.mark.parametrize("bad", BAD_STRIKES, ids=[repr(b) for b in BAD_STRIKES])
@pytest.mark.parametrize("leg", [1, 2])
def test_strike_refused(rigs, bad, leg):
    rig = rigs("pexolm")
    args = list(COMBINE_ARGS)
    args[4 if leg == 1 else 10] = bad
    before = rig.svc._limmiter._Countm
    rig.svc._limmiter._Countm_MAX = 100
    reply = rig.svc.get_combine(*args)
    text = f"strikeprice{leg} 必須為數值"
    assert reply == ulvada.Response(ok=False, error=text)
    assert rig.reports() == [text]
    assert len(rig.lines()) == 1 and rig.lines()[0].startswith("get_combine actno")
    assert rig.desk.queries == []
    assert rig.svc._limmiter._Countm == before + 1


def test_both_strikes_bad_reports_the_first(rigs):
    rig = rigs("pexolm")
    args = list(COMBINE_ARGS)
    args[4], args[10] = "x", "y"
    assert rig.svc.get_combine(*args).error == "strikeprice1 必須為數值"


def test_strike_that_is_no_number_or_text_fails_through_the_guard(rigs):
    rig = rigs("pexolm")
    args = list(COMBINE_ARGS)
    args[4] = None
    reply = rig.svc.get_combine(*args)
    assert reply.ok is False and isinstance(reply.error, TypeError)
    assert rig.reports() == [f"combine -Exception {reply.error}"]
    assert rig.lines()[1:] == [f"combine -Exception {reply.error}"]
    assert rig.desk.queries == []


def test_response_line_holds_the_whole_reply(rigs):
    rig = rigs("rindal")
    rig.desk.refuse("002", "998", body="後台忙碌中")
    rig.svc.get_position(A)
    assert rig.lines()[2] == f"position -response {HttpResponse(False, 200, '後台忙碌中', None)}"


def test_threads_share_one_limit(rigs):
    from conftest import run_threads
    rig = rigs("rindal")
    rig.svc._limmiter._Countm_MAX = 5
    rig.desk.rows("002", [ROW_D])
    replies = run_threads(8, lambda i: rig.svc.get_position(A))
    assert sorted(r.error for r in replies) == [""] * 5 + ["超過每分鐘限制!"] * 3
    assert len(rig.desk.queries) == 5


@pytest.mark.parametrize("kind, method, args, code", CALLS, ids=ids)
def test_without_on_error_the_same_replies_and_lines(rigs, kind, method, args, code):
    rig = rigs(kind)
    outcomes = []
    for handler in (rig.svc.on_error, None):
        rig.svc.on_error = handler
        rig.events.clear()
        got = []
        for script in (lambda: rig.desk.refuse(code, "1"), lambda: rig.desk.rows(code, [{"zzz": 1}])):
            script()
            reply = call(rig, method, args)
            got.append((reply.ok, str(reply.error)))
        outcomes.append((got, rig.lines()))
    assert outcomes[0] == outcomes[1]
