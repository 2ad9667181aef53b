"""Domestic order entry against the scripted trading server: the packets of a
new order and of the three changes, every refusal with its text and what is
(not) logged or sent, signing with a test certificate and with a failing
signer, requests whose write fails, and eight threads ordering at once."""

import threading
import types

import pytest

from certs_fixture import PASSWORD as CERT_PASSWORD
from certs_fixture import certs  # noqa: F401
from conftest import run_threads
from rigs.trading import (ACCOUNT, OTHER, PASSWORD, check_refusal, make_rig, new_order, order_row,  # noqa: F401
                          started, verify_signature)
from sim.trading import SEND200

MSG011, MSG012, MSG014, MSG005 = "不允許操作!", "超過每分鐘限制!", "尚未連線", "該帳號不允許操作!"


def sign_text(pkt):
    """The text to sign, from the packet as the server read it."""
    return "".join(pkt[n] + " " for n in SEND200 if n not in ("oridata", "signdata"))


# ---------------------------------------------------------------- packets

@pytest.mark.parametrize("morpex,flag,expected", [("Y", "1", "2"), ("N", "1", "1"), ("y", "0", "0"),
                                                  ("", "", ""), (None, "1", "1")])
def test_new_order_packet(make_rig, morpex, flag, expected):
    from korvane.core.common import Common
    rig = make_rig()
    resp, pkt = rig.place(morpex=morpex, opencloseflag=flag, subactno="S1", note="備註")
    assert (resp.issend, resp.errorcode, resp.errormsg, resp.note, resp.seq) == (True, "", "", "備註", "AAAAA0003")
    assert pkt == dict(exectype="0", orderno="", productkind=Common.get_productkind("TXFA6"), brokerid="F002000",
                       investoracno=ACCOUNT, subact="S1", productid="TXFA6", bs="B", ordertype="L", price="21730",
                       orderqty="10", ordercondition="R", opencloseflag=expected, ae="", odrsrc="s", odrmedia="",
                       order_src="A", infor_src="999", device="", flowgroup="", tradedate="", ip="", id="N",
                       oridata="", signdata="", note="備註", op="", aeflag="0", loginid="u123", seq="AAAAA0003")
    begin, sent = [x for x in rig.lines if x.startswith("order")]
    assert begin == f"order {new_order(morpex=morpex, opencloseflag=flag, subactno='S1', note='備註')} begin"
    plain = rig.srv.frames_of("200")[0].plain
    assert sent == f"order -seq AAAAA0003 data {plain!r}"
    assert rig.named("on_error") == []


# The tracked order is a reloaded row with nulls in fields the packet reads.
CHANGES = [
    ("4", {}, dict(ordertype="L", price="21730.0", orderqty="2", ordercondition="R")),
    ("5", dict(orderqty="1", ordertype="M", price="1"), dict(ordertype="L", price="21730.0", orderqty="1",
                                                             ordercondition="R")),
    ("m", dict(ordertype="M", price="21750", ordercondition="I", orderqty="9"),
     dict(ordertype="M", price="21750", orderqty="2", ordercondition="I")),
]


@pytest.mark.parametrize("kind,request_fields,expected", CHANGES, ids=["cancel", "reduce", "change"])
def test_change_packets_take_the_tracked_order(make_rig, kind, request_fields, expected):
    rig = make_rig(orders=[order_row(subact=None, productkind=None, investoracno=ACCOUNT, brokerid="F009")])
    resp, pkt = rig.replace(kind, "W1", note="c", **request_fields)
    common = dict(exectype=kind, orderno="W1", productkind="", brokerid="F009", investoracno=ACCOUNT, subact="",
                  productid="TXFA6", bs="B", opencloseflag="", note="c", loginid="u123", id="N")
    assert {k: pkt[k] for k in {**common, **expected}} == {**common, **expected}
    assert "None" not in rig.srv.frames_of("200")[0].body.decode()
    assert rig.lines[-1].startswith(f"replace_order -seq {resp.seq} data b'0")


# ---------------------------------------------------------------- refusals

def not_started(rig):
    pass


def limited(rig):
    rig.svc.order(new_order())


def unconnected(rig):
    rig.settings.morpex_default_serverip = None
    rig.svc.start()


def order_call(**kw):
    return lambda svc: svc.order(new_order(**kw))


def replace_call(kind, orderno="W1"):
    from korvane.trade.ulvada import DReplaceObject
    return lambda svc: svc.replace_order(DReplaceObject(replacetype=kind, orderno=orderno, actno=ACCOUNT, note="r"))


# setup, call, options, (errorcode, errormsg, note), begin line logged
REFUSALS = [
    ("not started", not_started, order_call(), {}, ("MSG011", MSG011, ""), False),
    ("limit", started, order_call(note="x"), dict(limit=1), ("MSG012", MSG012, ""), True),
    ("not connected", unconnected, order_call(note="x"), {}, ("MSG014", MSG014, "x"), True),
    ("unknown account", started, order_call(actno="0000001", note="x"), {}, ("MSG005", MSG005, "x"), True),
    ("padded account", started, order_call(actno=ACCOUNT + " ", note="x"), {}, ("MSG005", MSG005, "x"), True),
    ("may not order", started, order_call(actno=OTHER, note="x"), {}, ("MSG016", "不允許下單", "x"), True),
    ("replace unknown order", started, replace_call("M", "NOPE"), {}, ("MSG016", "委託單不存在", "r"), True),
    ("replace kind M", started, replace_call("M"), {}, ("MSG016", "修改方式不正確", "r"), True),
    ("replace kind 1", started, replace_call("1"), {}, ("MSG016", "修改方式不正確", "r"), True),
    ("replace kind empty", started, replace_call(""), {}, ("MSG016", "修改方式不正確", "r"), True),
    ("replace not started", not_started, replace_call("4"), {}, ("MSG011", MSG011, ""), False),
]


@pytest.mark.parametrize("label,setup,call,opts,expected,logged", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals(make_rig, label, setup, call, opts, expected, logged):
    rig = make_rig(start=False, orders=[order_row()], **opts)
    head = "replace_order" if label.startswith("replace") else "order"
    check_refusal(rig, setup, call, expected, f"{head} - {expected[1]}", logged)


def test_refusal_without_on_error_and_a_raising_on_error(make_rig):
    rig = make_rig()
    rig.svc.on_error = None
    assert rig.svc.order(new_order(actno=OTHER)).errormsg == "不允許下單"

    def boom(text):
        raise RuntimeError("handler " + text)
    rig.svc.on_error = boom
    with pytest.raises(RuntimeError, match="handler order - 不允許下單"):
        rig.svc.order(new_order(actno=OTHER))


def test_a_request_missing_a_field_raises(make_rig):
    rig = make_rig()
    with pytest.raises(AttributeError):
        rig.svc.order(types.SimpleNamespace(actno=ACCOUNT, note=""))
    with pytest.raises(TypeError, match=r"order\(\) missing 1 required positional argument: 'obj'"):
        rig.svc.order()


def test_a_field_with_the_separator_is_refused_before_anything_is_sent(make_rig):
    rig = make_rig()
    resp = rig.svc.order(new_order(note="a\x01b"))
    assert (resp.issend, resp.errorcode) == (False, "MSG016")
    assert resp.errormsg.startswith("orderSend -Exception ") and "0x01" in resp.errormsg and "note" in resp.errormsg
    assert rig.named("on_error") == ["order - " + resp.errormsg] and rig.lines[-1] == resp.errormsg
    assert rig.srv.orders() == [] and rig.svc._replylogic._SeqData == {}
    # No number was used.
    assert rig.place()[1]["seq"] == "AAAAA0003"


# ---------------------------------------------------------------- signing

@pytest.mark.parametrize("mode,which", [("1", "rsa_p12"), ("2", "ec_p12")])
def test_signed_orders_carry_the_text_and_its_signature(make_rig, certs, tmp_path, mode, which):
    rig = make_rig(checkmode=mode, ca_path=getattr(certs, which), password=CERT_PASSWORD,
                   orders=[order_row(subact=None, aeflag=None, loginid=None)])
    _, pkt = rig.place(note="簽")
    assert pkt["id"] == "A123456789" and pkt["oridata"] == sign_text(pkt)
    verify_signature(tmp_path, certs.ca_pem, pkt["signdata"], pkt["oridata"])
    # A change of a reloaded order with nulls signs empty fields, not "None".
    _, cpkt = rig.replace("4", "W1")
    assert cpkt["oridata"] == sign_text(cpkt) and "None" not in cpkt["oridata"]
    verify_signature(tmp_path, certs.ca_pem, cpkt["signdata"], cpkt["oridata"])
    assert not any(CERT_PASSWORD in str(x) for x in rig.lines + rig.named("on_error"))


def test_a_failing_signer(make_rig, tmp_path):
    rig = make_rig(checkmode="1", ca_path=str(tmp_path / "missing.p12"))
    resp = rig.svc.order(new_order(note="x"))
    assert (resp.issend, resp.errorcode, resp.note) == (False, "MSG016", "x")
    assert resp.errormsg.startswith("orderSend -sign error ")
    assert rig.named("on_error") == ["order - " + resp.errormsg] and rig.lines[-1] == resp.errormsg
    assert rig.srv.orders() == [] and rig.svc._replylogic._SeqData == {}
    assert not any(PASSWORD in str(x) for x in rig.lines + rig.named("on_error"))


def test_the_signer_gets_the_password_and_its_answer_is_read(make_rig, monkeypatch):
    from korvane.trade import morpex
    calls = []

    class FakeSign:
        def sign(self, *args):
            calls.append(args)
            return types.SimpleNamespace(isok="yes", errorcode=7, errormsg="no key")
    monkeypatch.setattr(morpex, "Sign", FakeSign)
    rig = make_rig(checkmode="2", ca_path="/x.p12", orders=[order_row()])
    resp = rig.svc.replace_order(__import__("korvane.trade.ulvada", fromlist=["x"]).DReplaceObject(
        replacetype="4", orderno="W1", actno=ACCOUNT))
    # Only True counts as success.
    assert resp.errormsg == "replace_order -sign error 7 no key"
    assert rig.named("on_error") == ["replace_order - replace_order -sign error 7 no key"]
    (args,) = calls
    assert args[0] == "A123456789" and args[2:] == ("/x.p12", PASSWORD)
    assert args[1].startswith("4 W1 ")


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


def test_a_new_order_whose_write_fails_is_not_left_on_its_way(make_rig):
    rig = make_rig()
    g = rig.svc._gavrel
    g.socket = FailingSocket(g.socket)
    resp = rig.svc.order(new_order())
    assert (resp.issend, resp.errorcode, resp.errormsg) == (False, "MSG016", "orderSend -Exception Broken pipe")
    assert rig.named("on_error") == ["order - orderSend -Exception Broken pipe"]
    assert rig.svc._replylogic._SeqData == {}
    # The number is used up; the next order goes out under the next one.
    assert rig.place()[1]["seq"] == "AAAAA0004"


def live_order(rig):
    resp, pkt = rig.place(note="mine")
    rig.srv.send(rig.ack(pkt))
    (order,) = rig.wait("on_reply")
    return order, pkt


@pytest.mark.parametrize("kind,request_fields", [("4", {}), ("5", dict(orderqty="3")),
                                                 ("m", dict(ordertype="L", price="1", ordercondition="I"))])
def test_a_change_whose_write_fails_leaves_the_order_as_it_was(make_rig, kind, request_fields):
    from korvane.trade.ulvada import DReplaceObject
    rig = make_rig()
    order, _ = live_order(rig)
    before = dict(vars(order))
    g = rig.svc._gavrel
    g.socket = FailingSocket(g.socket)
    resp = rig.svc.replace_order(DReplaceObject(replacetype=kind, orderno="A1", actno=ACCOUNT, note="chg",
                                                **request_fields))
    assert (resp.issend, resp.errormsg) == (False, "replace_order -Exception Broken pipe")
    assert vars(order) == before   # not "取消中" / "改量中" / "改價中"
    assert rig.svc._replylogic._NewSeqData == {}


def test_a_failed_write_keeps_what_a_report_wrote_meanwhile(make_rig):
    from korvane.trade.ulvada import DReplaceObject
    rig = make_rig()
    order, pkt = live_order(rig)
    fill = rig.srv.match(pkt, orderno="A1", exectype="1", matchqty=4, leavesqty=6, cumqty=4, execid="X1")
    g = rig.svc._gavrel
    g.socket = FailingSocket(g.socket, meanwhile=lambda: rig.svc._gavrel_on_message(fill))
    rig.svc.replace_order(DReplaceObject(replacetype="4", orderno="A1", actno=ACCOUNT, note="chg"))
    # The fill's status stays; the note the cancel wrote is taken back.
    assert (order.matchqty, order.nomatchqty, order.statuscode) == (4, 6, "0003")
    assert order.note == "mine"


# ---------------------------------------------------------------- threads

def test_eight_threads_ordering_at_once(make_rig):
    rig = make_rig()
    per_thread = 25
    responses = []
    lock = threading.Lock()

    def worker(k):
        for i in range(per_thread):
            r = rig.svc.order(new_order(note=f"t{k}-{i}"))
            with lock:
                responses.append(r)

    run_threads(8, worker)
    n = 8 * per_thread
    assert all(r.issend for r in responses)
    pkts = rig.srv.wait_orders(n)   # each one a whole packet
    seqs = [p["seq"] for p in pkts]
    assert len(set(seqs)) == n and set(seqs) == {r.seq for r in responses}
    assert sorted(p["note"] for p in pkts) == sorted(f"t{k}-{i}" for k in range(8) for i in range(per_thread))
    rig.srv.send_frames([rig.ack(p, f"A{j}") for j, p in enumerate(pkts)])
    got = rig.wait("on_reply", n)
    assert len({id(o) for o in got}) == n
    assert all(o.statuscode == "0000" and o.nomatchqty == 10 for o in got)
    assert {o.seq for o in got} == set(seqs)


def test_orders_example_runs(tmp_path):
    from conftest import run_example
    done = run_example("orders.py", tmp_path)
    assert done.returncode == 0, done.stderr
    out = done.stdout.splitlines()
    assert "login: LoginResponse(ok=True, error='')" in out and out[-1] == "logged out"
    assert "order: DOrderResponse(issend=True, errorcode='', errormsg='', note='example', seq='EXMPL0003')" in out
    assert out.index("reply: A0001 0000 委託成功 0 of 2") < out.index("reply: A0001 0004 完全成交 2 of 2")
    assert "match: A0001 2 at 21730.0" in out
