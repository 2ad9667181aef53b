"""Steps of report sequences the trading server plays against an order a
rig has just placed: each step is step(rig, pkt), pkt the order's packet."""

from rigs.trading import ForeignRig


def state(order):
    return (order.statuscode, order.orderqty, order.matchqty, order.nomatchqty, order.delqty)


def ack_then(*steps):
    def run(rig, pkt):
        rig.srv.send(rig.ack(pkt))
        for step in steps:
            step(rig, pkt)
    return run


def fill(qty, leaves, cum, execid, seq=""):
    def step(rig, pkt):
        rig.srv.send(rig.srv.match(pkt, orderno="A1", exectype="1" if leaves else "2", matchqty=qty,
                                   leavesqty=leaves, cumqty=cum, execid=execid, networkid="NA1",
                                   matchprice=rig.matchprice, seq=seq))
    return step


def change(kind, answer, before_answer=None, **request):
    def step(rig, pkt):
        rig.wait("on_reply")
        _, cpkt = rig.replace(kind, "A1", **request)
        if before_answer:
            before_answer(rig, pkt)
        rig.srv.send(rig.srv.reply(cpkt, orderno="A1", exectype=kind, seq=cpkt["seq"], orderqty=10, **answer))
    return step


def changed_price(rig):
    """A new limit within the day's range of the rig's product."""
    return "5010" if isinstance(rig, ForeignRig) else "21740"


def price_change(rig, pkt):
    price = changed_price(rig)
    change("m", dict(leavesqty=10, price=price), ordertype="L", price=price, ordercondition="R")(rig, pkt)


def refused(rig, pkt):
    # The domestic server blank-fills the header number to ten.
    seq = pkt["seq"] if isinstance(rig, ForeignRig) else pkt["seq"] + " "
    rig.srv.send(rig.srv.answer(seq, "E000123", "價格超過漲跌停"))


def fill_first(rig, pkt):
    fill(3, 7, 3, "X1", seq=pkt["seq"])(rig, pkt)
    rig.srv.send(rig.ack(pkt))


def twice(rig, pkt):
    rig.srv.send(rig.ack(pkt))
    rig.srv.send(rig.ack(pkt))
