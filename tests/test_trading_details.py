"""Details both trading services share, on the loopback trading server: the
report line's form, the frame handler's parameter, a quantity that is not a
whole number, a refused report subscription, the sequence number a tracked
order keeps and the prices it holds as numbers."""

import time

import pytest

from rigs.trading import (ACCOUNT, OTHER, make_foreign_rig, make_rig, new_foreign_order,  # noqa: F401
                          new_order)

SERVICES = [pytest.param("make_rig", new_order, "message", id="domestic"),
            pytest.param("make_foreign_rig", new_foreign_order, "msg", id="foreign")]


def report_line(frame):
    """The report line as the interpreter prints the code bytes and the list
    of fields, made independently of the library."""
    raw = bytes(frame)
    body = raw[50:-1].decode("big5")
    return f"gavrel_on_message -function {raw[20:23]!r} reply {body.split(chr(1))!r}"


@pytest.mark.parametrize("maker,new,param", SERVICES)
def test_the_report_line_shows_the_code_bytes_and_the_fields_as_a_list(request, maker, new, param):
    rig = request.getfixturevalue(maker)(shift=False)
    odd = ["a'b", 'q"', "x\\y", "中文", "tab\tend", ""]
    frame = rig.srv.frame("777", "AAAAA0001", odd)
    rig.srv.send(frame)
    want = report_line(frame)
    assert want == "gavrel_on_message -function b'777' reply " + repr(odd)
    deadline = time.monotonic() + 5
    while want not in rig.lines and time.monotonic() < deadline:
        time.sleep(0.01)
    assert [x for x in rig.lines if x.startswith("gavrel_on_message -function")] == [want]


@pytest.mark.parametrize("maker,new,param", SERVICES)
def test_the_frame_handler_takes_its_frame_by_its_own_name(request, maker, new, param):
    rig = request.getfixturevalue(maker)(shift=False)
    frame = rig.srv.frame("777", "AAAAA0001", ["k"])
    rig.svc._gavrel_on_message(**{param: frame})
    assert report_line(frame) in rig.lines
    other = "message" if param == "msg" else "msg"
    with pytest.raises(TypeError):
        rig.svc._gavrel_on_message(**{other: frame})


@pytest.mark.parametrize("maker,new,param", SERVICES)
@pytest.mark.parametrize("qty", ["1.5", "abc"])
def test_an_order_quantity_that_is_not_a_whole_number_is_refused_by_name(request, maker, new, param, qty):
    rig = request.getfixturevalue(maker)()
    r = rig.svc.order(new(orderqty=qty))
    assert not r.issend and r.errorcode == "MSG016"
    assert r.errormsg == f"orderSend -Exception orderqty {qty!r} is not a whole number"
    assert rig.srv.orders() == []


@pytest.mark.parametrize("maker,new,param", SERVICES)
def test_a_refused_subscription_is_reported_with_its_account(request, maker, new, param):
    rig = request.getfixturevalue(maker)()
    (_, _, first), (_, _, second) = rig.srv.subscriptions()
    rig.srv.send(rig.srv.answer(second, "E000009", "帳號錯誤"))
    assert rig.wait("on_reply") == [None]
    text = f"gavrel_on_message -subscription refused actno {OTHER} E000009 帳號錯誤"
    assert rig.named("on_error") == [text] and text in rig.lines


@pytest.mark.parametrize("maker,new,param", SERVICES)
def test_a_tracked_order_keeps_the_sequence_number_it_was_sent_with(request, maker, new, param):
    rig = request.getfixturevalue(maker)()
    resp, pkt = rig.place()
    rig.srv.send(rig.ack(pkt))
    (order,) = rig.wait("on_reply")
    assert order.seq == resp.seq and len(resp.seq) == 9
    extra = {"stopprice": "0"} if param == "msg" else {}
    change, cpkt = rig.replace("m", "A1", ordertype="L", price="101", ordercondition="R", note="", **extra)
    assert change.seq != resp.seq
    rig.srv.send(rig.srv.reply(cpkt, exectype="m", orderno="A1", befsqty=10, leavesqty=10))
    rig.srv.send(rig.srv.match(pkt, exectype="1", orderno="A1", matchqty=1, leavesqty=9, cumqty=1, execid="X1",
                               matchprice=rig.matchprice))
    rig.wait("on_match")
    assert order.seq == resp.seq and order.statuscode == "0003"


def test_a_foreign_order_holds_its_prices_as_numbers_from_the_start(make_foreign_rig):
    rig = make_foreign_rig()
    resp, pkt = rig.place(price="5000.25", stopprice="4990.5")
    assert pkt["price"] == "5000.25"              # the packet carries the text as given
    order = rig.svc._replylogic._SeqData[resp.seq]
    assert (order.price, order.stopprice) == (5000.25, 4990.5)
    rig.srv.send(rig.ack(pkt))
    rig.wait("on_reply")
    rig.replace("m", "A1", ordertype="L", price="5001.5", ordercondition="R", stopprice="0", note="")
    assert order.price == 5001.5 and type(order.price) is float
    r = rig.svc.order(new_foreign_order(price="market"))
    assert not r.issend and r.errormsg == "orderSend -Exception price 'market' is not a number"
