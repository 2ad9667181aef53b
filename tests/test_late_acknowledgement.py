"""An order the working-order reload listed before its acknowledgement came:
the acknowledgement finds the script's record, filed under the order number
by then, and takes it as a late one; the record still gets its working
quantity, so that ordered = filled + working + reduced holds.  Both sides."""

import pytest

from test_order_convergence import ACCOUNT, Domestic, Foreign, Sent, assert_sound, deliver, picture


@pytest.mark.parametrize("side", [Domestic, Foreign], ids=["domestic", "foreign"])
@pytest.mark.parametrize("listed_working", [10, 0])
def test_an_order_the_reload_listed_gets_its_working_quantity(side, listed_working):
    engine = side.engine()
    o = Sent(side, engine, "A1", 10, "ABCDE")
    assert picture(o.record)[4] == 0          # nothing working until it is acknowledged
    listed = type(o.record)(orderno="A1", investoracno=ACCOUNT, orderqty=10, nomatchqty=listed_working)
    engine._ordernoData = {"A1": listed}
    deliver(engine, side.ack(o))
    assert engine._ordernoData["A1"] is o.record
    assert picture(o.record)[:6] == ("0000", "委託成功", 10, 0, 10, 0)
    assert_sound(o.record)
