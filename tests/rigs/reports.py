"""Steps for the report tests of both trading services: the picture an
order's record shows, a barrier after the frames sent so far, a server
hang-up, a fill, and an order placed with its record."""

from rigs.trading import wait_for


def picture(record):
    return (record.statuscode, record.orderstatus, record.orderqty, record.matchqty, record.nomatchqty,
            record.delqty)


def sync(rig):
    """Returns once every frame sent so far was handled: an answer to no
    request comes last and reaches on_reply as None."""
    before = rig.named("on_reply").count(None)
    rig.srv.send(rig.srv.answer("QQQQQ9999", "E000001", "sync"))
    wait_for(lambda: rig.named("on_reply").count(None) > before)


def reconnect(rig):
    """The server hangs up; the client comes back and subscribes again."""
    seen = len(rig.srv.subscriptions())
    rig.srv.reset()
    rig.srv.wait_subscriptions(seen + len(rig.settings.accounts))
    wait_for(lambda: rig.svc._gavrel.connected)


def fill(rig, pkt, qty, cum, execid, **kw):
    """A fill of `qty` of the ten ordered, `cum` filled in all, at the
    rig's match price."""
    values = dict(orderno="A1", exectype="1" if cum < 10 else "2", matchqty=qty, leavesqty=10 - cum, cumqty=cum,
                  execid=execid, networkid="NA1", matchprice=rig.matchprice)
    values.update(kw)
    return rig.srv.match(pkt, **values)


def order(rig):
    """Places an order; its record and the packet the server got."""
    resp, pkt = rig.place()
    return rig.svc._replylogic._SeqData[resp.seq], pkt


def made_elsewhere(rig, filled=0):
    """What an order report of a request made elsewhere carries on the rig's
    side beside the common fields: the domestic one names no packet, the
    foreign one carries the quantity filled."""
    return dict(oriseq="") if hasattr(rig.svc._replylogic, "Response300") else dict(cumqty=filled)
