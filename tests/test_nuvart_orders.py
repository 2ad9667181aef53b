"""Foreign order entry against the scripted foreign trading server: the 210
packets of new orders, spreads, cancels, reductions and changes, plain and
signed, checked byte for byte with an encoder written here; each refusal;
signing and sending failures; what a failed write leaves behind."""

import struct
import types

import pytest

from certs_fixture import PASSWORD as CERT_PASSWORD
from certs_fixture import certs  # noqa: F401
from rigs.trading import (ACCOUNT, OTHER, PASSWORD, check_refusal, foreign_order_row,  # noqa: F401
                          make_foreign_rig, new_foreign_order, started, verify_signature, wait_for)
from sim.tcp import shift_right
from sim.trading import SEND210

MSG011, MSG012, MSG014, MSG005 = "不允許操作!", "超過每分鐘限制!", "尚未連線", "該帳號不允許操作!"
HEADER = ">c9s10s3s3s7sc14sH"


def sign_text(pkt):
    """The text to sign, from the packet as the server read it."""
    return "".join(pkt[n] + " " for n in SEND210 if n not in ("oridata", "signdata"))


def expected_frame_tail(seq, values):
    """What follows the time stamp in the plain frame of a 210 packet whose
    fields are `values` (in SEND210 order), by this test's own encoder."""
    body = b"".join(str(values[n]).encode("utf-8") + b"\x01" for n in SEND210)
    head = struct.pack(HEADER, b"0", b"000000000", seq.encode().ljust(10), b"210", b"API", b"0000000", b"1",
                       b" " * 14, len(body))
    return head[10:], body + b"\n"


def check_wire(frame, pkt):
    """The received frame is the rotated form of a header and body our own
    encoder builds from the packet."""
    assert frame.shifted and shift_right(frame.raw) == frame.plain
    head, stamp, *_ = struct.unpack(HEADER, frame.plain[:50])
    assert head == b"0" and stamp.isdigit()
    tail, body = expected_frame_tail(pkt["seq"], pkt)
    assert frame.plain[10:50] == tail and frame.plain[50:] == body


# ---------------------------------------------------------------- new orders

LEGS = dict(exchange="CME", symbol="ES", maturitymonthyear="202703", strikeprice="", side1="",
            maturitymonthyear2="", strikeprice2="", side2="")

# request fields, (productkind, opencloseflag)
NEW_ORDERS = [
    ("future", dict(putorcall="F", symbol2="", putorcall2=""), ("1", "0")),
    ("option call", dict(putorcall="C", symbol2="", putorcall2="F", strikeprice="5000"), ("2", "0")),
    ("lower-case f is no future", dict(putorcall="f", symbol2=""), ("2", "0")),
    ("empty kind", dict(putorcall="", symbol2=""), ("2", "0")),
    ("future spread", dict(putorcall="C", symbol2="ES", putorcall2="F", maturitymonthyear2="202706",
                           side1="B", side2="S"), ("3", "0")),
    ("option spread", dict(putorcall="F", symbol2="ES", putorcall2="P", strikeprice2="4900"), ("4", "0")),
    ("day trade", dict(putorcall="F", symbol2="", morpex="Y", opencloseflag="1"), ("1", "2")),
    ("lower-case y is no day trade", dict(putorcall="F", symbol2="", morpex="y", opencloseflag="1"), ("1", "1")),
]


@pytest.mark.parametrize("fields,expected", [c[1:] for c in NEW_ORDERS], ids=[c[0] for c in NEW_ORDERS])
def test_new_order_packets(make_foreign_rig, fields, expected):
    rig = make_foreign_rig()
    request = {**LEGS, "subactno": "S1", "note": "備註", "stopprice": "4990.5", **fields}
    resp, pkt = rig.place(**request)
    assert (resp.issend, resp.errorcode, resp.errormsg, resp.note, resp.seq) == (True, "", "", "備註", "AAAAA0003")
    obj = new_foreign_order(**request)
    want = {n: "" for n in SEND210}
    want.update({n: getattr(obj, n) for n in ("exchange", "symbol", "maturitymonthyear", "putorcall", "strikeprice",
                                              "side1", "symbol2", "maturitymonthyear2", "putorcall2",
                                              "strikeprice2", "side2", "bs", "ordertype", "price", "stopprice",
                                              "orderqty", "ordercondition", "note")})
    want.update(exectype="0", productkind=expected[0], brokerid="F002000", investoracno=ACCOUNT, subact="S1",
                opencloseflag=expected[1], odrsrc="s", order_src="A", infor_src="999", pricebase="0", id="N",
                aeflag="0", loginid="u123", seq="AAAAA0003")
    assert pkt == want
    check_wire(rig.srv.frames_of("210")[0], pkt)
    begin, sent = [x for x in rig.lines if x.startswith("order")]
    assert begin == f"order {obj} begin"
    assert sent == f"order -seq AAAAA0003 data {rig.srv.frames_of('210')[0].plain!r}"
    assert rig.named("on_error") == []


def test_a_plain_connection_gets_the_same_packet(make_foreign_rig):
    # The server's frames are plain; what the client writes is rotated all
    # the same.
    rig = make_foreign_rig(shift=False)
    _, pkt = rig.place()
    check_wire(rig.srv.frames_of("210")[0], pkt)


# ---------------------------------------------------------------- changes

# The tracked order is a reloaded row with nulls in fields the packet reads.
TRACKED = foreign_order_row(subact=None, productkind=None, symbol2=None, putorcall2=None, side1=None,
                            brokerid="F009", price="5000.25", orderqty="2", ordertype=None, ordercondition=None)
CHANGES = [
    ("cancel", "4", dict(ordertype="M", price="1", orderqty="9", ordercondition="I"),
     dict(ordertype="", price="5000.25", orderqty="2", ordercondition="")),
    ("reduce", "5", dict(orderqty="1", ordertype="M", price="1", ordercondition="I"),
     dict(ordertype="", price="5000.25", orderqty="1", ordercondition="")),
    ("change", "m", dict(ordertype="M", price="5010", ordercondition="I", orderqty="9"),
     dict(ordertype="M", price="5010", orderqty="2", ordercondition="I")),
]


@pytest.mark.parametrize("kind,request_fields,expected", [c[1:] for c in CHANGES], ids=[c[0] for c in CHANGES])
def test_change_packets_take_the_tracked_order(make_foreign_rig, kind, request_fields, expected):
    rig = make_foreign_rig(orders=[TRACKED])
    resp, pkt = rig.replace(kind, "W1", note="c", stopprice="4000", **request_fields)
    # Nulls go out as empty fields; the legs, kind, broker and side come from
    # the tracked order, stop price and note from the request.
    want = {n: "" for n in SEND210}
    want.update(exectype=kind, orderno="W1", brokerid="F009", investoracno=ACCOUNT, exchange="CME", symbol="ES",
                maturitymonthyear="202703", putorcall="F", bs="B", stopprice="4000", odrsrc="s", order_src="A",
                infor_src="999", pricebase="0", id="N", aeflag="0", note="c", loginid="u123", seq=resp.seq,
                **expected)
    assert pkt == want
    frame = rig.srv.frames_of("210")[0]
    check_wire(frame, pkt)
    assert b"None" not in frame.body
    assert rig.lines[-1] == f"replace_order -seq {resp.seq} data {frame.plain!r}"


# ---------------------------------------------------------------- refusals

def not_started(rig):
    pass


def limited(rig):
    rig.svc.start()
    rig.srv.wait_subscriptions(2)
    wait_for(lambda: rig.svc._gavrel.connected)
    rig.svc.order(new_foreign_order())


def unconnected(rig):
    rig.settings.nuvart_default_serverip = None
    rig.svc.start()


def order_call(**kw):
    return lambda svc: svc.order(new_foreign_order(**kw))


def replace_call(kind, orderno="W1"):
    from korvane.trade.yorvix import FReplaceObject
    return lambda svc: svc.replace_order(FReplaceObject(replacetype=kind, orderno=orderno, actno=ACCOUNT,
                                                        note="r"))


# setup, call, options, (errorcode, errormsg, note), text to on_error, begin line logged
REFUSALS = [
    ("not started", not_started, order_call(), {}, ("MSG011", MSG011, ""), "order " + MSG011, False),
    ("no symbol", started, order_call(symbol="", note="x"), {}, ("MSG012", "無此商品權限", ""),
     "order 無此商品權限", True),
    ("no exchange", started, order_call(exchange="", note="x"), {}, ("MSG012", "無此商品權限", ""),
     "order 無此商品權限", True),
    ("limit", limited, order_call(note="x"), dict(limit=1), ("MSG012", MSG012, ""), "order " + MSG012, True),
    ("not connected", unconnected, order_call(note="x"), {}, ("MSG014", MSG014, "x"), "order " + MSG014, True),
    ("unknown account", started, order_call(actno="0000001", note="x"), {}, ("MSG005", MSG005, "x"),
     "order " + MSG005, True),
    ("may not order", started, order_call(actno=OTHER, note="x"), {}, ("MSG016", "不允許下單", "x"),
     "order 不允許下單", True),
    ("replace not started", not_started, replace_call("4"), {}, ("MSG011", MSG011, ""),
     "replace_order - " + MSG011, False),
    ("replace limit", limited, replace_call("4"), dict(limit=1), ("MSG012", MSG012, ""),
     "replace_order - " + MSG012, True),
    ("replace not connected", unconnected, replace_call("4"), {}, ("MSG014", MSG014, "r"),
     "replace_order - " + MSG014, True),
    ("replace unknown order and kind", started, replace_call("M", "NOPE"), {}, ("MSG016", "委託單不存在", "r"),
     "replace_order - 委託單不存在", True),
    ("replace kind M", started, replace_call("M"), {}, ("MSG016", "修改方式不正確", "r"),
     "replace_order - 修改方式不正確", True),
    ("replace kind empty", started, replace_call(""), {}, ("MSG016", "修改方式不正確", "r"),
     "replace_order - 修改方式不正確", True),
]


@pytest.mark.parametrize("setup,call,opts,expected,reported,logged", [r[1:] for r in REFUSALS],
                         ids=[r[0] for r in REFUSALS])
def test_refusals(make_foreign_rig, setup, call, opts, expected, reported, logged):
    rig = make_foreign_rig(start=False, orders=[foreign_order_row()], **opts)
    check_refusal(rig, setup, call, expected, reported, logged)


def test_the_symbol_check_takes_no_admission_and_sees_only_the_first_leg(make_foreign_rig, monkeypatch):
    from korvane.trade import nuvart
    seen = []

    class Checking(nuvart.Common):
        @staticmethod
        def check_symbol(exchange, symbol):
            seen.append((exchange, symbol))
            return symbol != "NO"

    monkeypatch.setattr(nuvart, "Common", Checking)
    rig = make_foreign_rig()
    admissions = []
    rig.svc._limmiter = types.SimpleNamespace(check_count_by_minute=lambda: admissions.append(1) or True)
    refused = rig.svc.order(new_foreign_order(symbol="NO", symbol2="ES"))
    assert (refused.errorcode, refused.errormsg, refused.note) == ("MSG012", "無此商品權限", "")
    assert admissions == []
    rig.place(symbol="ES", symbol2="NO", putorcall2="F")
    assert seen == [("CME", "NO"), ("CME", "ES")] and admissions == [1]
    # A change makes no symbol check.
    rig.svc.replace_order(__import__("korvane.trade.yorvix", fromlist=["x"]).FReplaceObject(
        replacetype="4", orderno="A1", actno=ACCOUNT))
    assert len(seen) == 2


# ---------------------------------------------------------------- the separator

@pytest.mark.parametrize("call,field", [
    (lambda svc: svc.order(new_foreign_order(note="a\x01b")), "note"),
    (lambda svc: svc.order(new_foreign_order(symbol2="E\x01S", putorcall2="F")), "symbol2"),
    (lambda svc: svc.replace_order(__import__("korvane.trade.yorvix", fromlist=["x"]).FReplaceObject(
        replacetype="4", orderno="W1", actno=ACCOUNT, stopprice="1\x01")), "stopprice"),
], ids=["note", "second leg", "change's stop price"])
def test_a_field_with_the_separator_is_refused_before_anything_is_sent(make_foreign_rig, call, field):
    rig = make_foreign_rig(orders=[foreign_order_row()])
    tracked = rig.svc._replylogic._ordernoData["W1"]
    before = dict(vars(tracked))
    resp = call(rig.svc)
    assert (resp.issend, resp.errorcode) == (False, "MSG016")
    assert resp.errormsg.startswith("orderSend -Exception ") and "0x01" in resp.errormsg
    assert f"'{field}'" in resp.errormsg
    assert rig.srv.orders() == [] and rig.svc._replylogic._SeqData == {} and rig.svc._replylogic._NewSeqData == {}
    assert vars(tracked) == before
    # No number was used.
    assert rig.place()[1]["seq"] == "AAAAA0003"


# ---------------------------------------------------------------- signing

@pytest.mark.parametrize("mode,which", [("1", "rsa_p12"), ("2", "ec_p12")])
def test_signed_orders_carry_the_text_and_its_signature(make_foreign_rig, certs, tmp_path, mode, which):
    rig = make_foreign_rig(checkmode=mode, ca_path=getattr(certs, which), password=CERT_PASSWORD,
                           orders=[TRACKED])
    _, pkt = rig.place(note="簽", symbol2="NQ", putorcall2="F")
    assert pkt["id"] == "New" and pkt["pricebase"] == "0" and pkt["oridata"] == sign_text(pkt)
    assert " New " in pkt["oridata"] and pkt["oridata"].endswith(" u123 ")
    verify_signature(tmp_path, certs.ca_pem, pkt["signdata"], pkt["oridata"])
    check_wire(rig.srv.frames_of("210")[0], pkt)
    # A change of a reloaded order with nulls signs empty fields, not "None".
    _, cpkt = rig.replace("m", "W1", ordertype="L", price="5001", ordercondition="R")
    assert cpkt["oridata"] == sign_text(cpkt) and "None" not in cpkt["oridata"]
    verify_signature(tmp_path, certs.ca_pem, cpkt["signdata"], cpkt["oridata"])
    assert not any(CERT_PASSWORD in str(x) for x in rig.lines + rig.named("on_error"))


def test_without_signing_no_signer_is_built(make_foreign_rig, monkeypatch):
    from korvane.trade import nuvart
    monkeypatch.setattr(nuvart, "Sign", lambda: pytest.fail("built a signer"))
    rig = make_foreign_rig(checkmode="3")
    _, pkt = rig.place()
    assert (pkt["id"], pkt["oridata"], pkt["signdata"]) == ("N", "", "")


def journal(rig):
    """on_error texts, each with the log lines written before it."""
    seen = []
    rig.svc.on_error = lambda e: seen.append((e, list(rig.svc.logger.lines)))
    return seen


def test_a_failing_signer(make_foreign_rig, tmp_path):
    from korvane.trade.yorvix import FReplaceObject
    rig = make_foreign_rig(checkmode="1", ca_path=str(tmp_path / "missing.p12"), orders=[foreign_order_row()])
    seen = journal(rig)
    resp = rig.svc.order(new_foreign_order(note="x"))
    assert (resp.issend, resp.errorcode, resp.note) == (False, "MSG016", "x")
    assert resp.errormsg.startswith("orderSend -sign error ")
    # A new order's failure text goes to on_error as it is, before the log.
    (text, lines_then), = seen
    assert text == resp.errormsg and resp.errormsg not in lines_then and rig.lines[-1] == resp.errormsg
    seen.clear()
    resp = rig.svc.replace_order(FReplaceObject(replacetype="4", orderno="W1", actno=ACCOUNT))
    assert resp.errormsg.startswith("replace_order -sign error ")
    # A change's after the log, behind its label.
    (text, lines_then), = seen
    assert text == "replace_order - " + resp.errormsg and lines_then[-1] == resp.errormsg
    assert rig.srv.orders() == [] and rig.svc._replylogic._SeqData == {}
    assert not any(PASSWORD in str(x) for x in rig.lines + [s[0] for s in seen])


def test_the_signer_gets_its_arguments_and_only_true_counts(make_foreign_rig, monkeypatch):
    from korvane.trade import nuvart
    calls = []

    class FakeSign:
        def sign(self, *args):
            calls.append(args)
            return types.SimpleNamespace(isok=1 if len(calls) == 1 else "yes", sign_data="SIG", errorcode=7,
                                         errormsg="no key")
    monkeypatch.setattr(nuvart, "Sign", FakeSign)
    rig = make_foreign_rig(checkmode="2", ca_path="/x.p12")
    _, pkt = rig.place()
    assert pkt["signdata"] == "SIG"
    resp = rig.svc.order(new_foreign_order())
    assert resp.errormsg == "orderSend -sign error 7 no key"
    first, second = calls
    assert first[0] == "A123456789" and first[2:] == ("/x.p12", PASSWORD) and first[1] == pkt["oridata"]


# ---------------------------------------------------------------- a write that fails

class FailingSocket:
    """Raises on the next write, after running `meanwhile` (a report that
    lands between numbering and the write)."""

    def __init__(self, real, meanwhile=None):
        self.real, self.meanwhile, self.armed = real, meanwhile, True

    def sendall(self, data):
        if self.armed:
            self.armed = False
            if self.meanwhile:
                self.meanwhile()
            raise OSError("Broken pipe")
        return self.real.sendall(data)


def test_a_new_order_whose_write_fails_is_not_left_on_its_way(make_foreign_rig):
    rig = make_foreign_rig()
    seen = journal(rig)
    g = rig.svc._gavrel
    g.socket = FailingSocket(g.socket)
    resp = rig.svc.order(new_foreign_order())
    assert (resp.issend, resp.errorcode, resp.errormsg, resp.seq) == (
        False, "MSG016", "orderSend -Exception Broken pipe", "")
    (text, lines_then), = seen
    assert text == resp.errormsg and resp.errormsg not in lines_then and rig.lines[-1] == resp.errormsg
    assert rig.svc._replylogic._SeqData == {}
    # The number is used up; the next order goes out under the next one.
    assert rig.place()[1]["seq"] == "AAAAA0004"


def live_order(rig):
    resp, pkt = rig.place(note="mine")
    rig.srv.send(rig.ack(pkt))
    (order,) = rig.wait("on_reply")
    return order, pkt


@pytest.mark.parametrize("kind,request_fields", [("4", {}), ("5", dict(orderqty="3")),
                                                 ("m", dict(ordertype="L", price="1", ordercondition="I"))],
                         ids=["cancel", "reduce", "change"])
def test_a_change_whose_write_fails_leaves_the_order_as_it_was(make_foreign_rig, kind, request_fields):
    from korvane.trade.yorvix import FReplaceObject
    rig = make_foreign_rig()
    order, _ = live_order(rig)
    before = dict(vars(order))
    g = rig.svc._gavrel
    g.socket = FailingSocket(g.socket)
    resp = rig.svc.replace_order(FReplaceObject(replacetype=kind, orderno="A1", actno=ACCOUNT, note="chg",
                                                **request_fields))
    assert (resp.issend, resp.errormsg) == (False, "orderSend -Exception Broken pipe")
    assert rig.named("on_error") == ["replace_order - orderSend -Exception Broken pipe"]
    assert vars(order) == before
    assert rig.svc._replylogic._NewSeqData == {}


def test_a_failed_write_keeps_what_a_report_wrote_meanwhile(make_foreign_rig):
    from korvane.trade.yorvix import FReplaceObject
    rig = make_foreign_rig()
    order, pkt = live_order(rig)
    fill = rig.srv.match(pkt, orderno="A1", exectype="1", matchqty=4, leavesqty=6, cumqty=4, execid="X1")
    g = rig.svc._gavrel
    g.socket = FailingSocket(g.socket, meanwhile=lambda: rig.svc._gavrel_on_message(fill))
    rig.svc.replace_order(FReplaceObject(replacetype="4", orderno="A1", actno=ACCOUNT, note="chg"))
    # The fill's status stays; the note the cancel wrote is taken back.
    assert (order.matchqty, order.nomatchqty, order.statuscode) == (4, 6, "0003")
    assert order.note == "mine"


def test_foreign_orders_example_runs(tmp_path):
    from conftest import run_example
    done = run_example("foreign_orders.py", tmp_path)
    assert done.returncode == 0, done.stderr
    out = done.stdout.splitlines()
    assert "login: LoginResponse(ok=True, error='')" in out and out[-1] == "logged out"
    assert "order: FOrderResponse(issend=True, errorcode='', errormsg='', note='example', seq='EXMPL0003')" in out
    assert out.index("reply: F0001 0000 委託成功 0 of 2") < out.index("reply: F0001 0004 完全成交 2 of 2")
    assert "match: F0001 2 at 12.5" in out
