"""Order packets, numbering and the requests on their way, both sides.

Bytes are checked against the packet tables written out here, the frame
header with `struct`, and the body transform with the rotation rule written
out again in this file, never with the package's own code.
"""

import struct
import threading

import pytest

from conftest import assert_exports, rotate_body, run_threads
from korvane.trade import brisen, ostrim
from korvane.trade.brisen import Brisen
from korvane.trade.ostrim import Ostrim

# The packet tables: (field, default value as it appears on the wire).
SEND200 = [
    ("exectype", ""), ("orderno", ""), ("productkind", ""), ("brokerid", ""), ("investoracno", ""),
    ("subact", ""), ("productid", ""), ("bs", ""), ("ordertype", ""), ("price", "0"), ("orderqty", "0"),
    ("ordercondition", ""), ("opencloseflag", ""), ("ae", ""), ("odrsrc", "s"), ("odrmedia", ""),
    ("order_src", "A"), ("infor_src", "999"), ("device", ""), ("flowgroup", ""), ("tradedate", ""),
    ("ip", ""), ("id", "N"), ("oridata", ""), ("signdata", ""), ("note", ""), ("op", ""), ("aeflag", "0"),
    ("loginid", ""),
]
SEND210 = [
    ("exectype", ""), ("orderno", ""), ("productkind", ""), ("brokerid", ""), ("investoracno", ""),
    ("subact", ""), ("exchange", ""), ("symbol", ""), ("maturitymonthyear", ""), ("putorcall", ""),
    ("strikeprice", ""), ("side1", ""), ("symbol2", ""), ("maturitymonthyear2", ""), ("putorcall2", ""),
    ("strikeprice2", ""), ("side2", ""), ("bs", ""), ("ordertype", ""), ("price", "0"), ("stopprice", "0"),
    ("orderqty", "0"), ("ordercondition", ""), ("opencloseflag", ""), ("ae", ""), ("odrsrc", "s"),
    ("odrmedia", ""), ("order_src", "A"), ("infor_src", "999"), ("device", ""), ("pricebase", ""),
    ("tradedate", ""), ("ip", ""), ("id", "N"), ("oridata", ""), ("signdata", ""), ("note", ""), ("op", ""),
    ("aeflag", "0"), ("loginid", ""),
]
SIDES = {
    "domestic": (Brisen, Brisen.Send200, SEND200, "200"),
    "foreign": (Ostrim, Ostrim.Send210, SEND210, "210"),
}


def expected_body(table, **values):
    out = b""
    for name, default in table:
        v = values.get(name, default)
        out += (v if isinstance(v, str) else str(v)).encode("utf-8") + b"\x01"
    return out


def expected_sign(table, **values):
    return "".join((v if isinstance(v := values.get(n, d), str) else str(v)) + " "
                   for n, d in table if n not in ("oridata", "signdata"))


def unpack_frame(plain):
    head, _time, seq, function, system, code, encode, _data = struct.unpack_from("c9s10s3s3s7sc14s", plain)
    (length,) = struct.unpack_from(">H", plain, 48)
    return dict(head=head, seq=seq, function=function, system=system, encode=encode,
                body=plain[50:50 + length], end=plain[50 + length:])


@pytest.fixture(params=sorted(SIDES))
def side(request):
    return SIDES[request.param]


# ---------------------------------------------------------------- packets

PACKET_CASES = [
    ("empty", {}),
    ("numbers as str() gives them", {"price": 21730.0, "orderqty": 2}),
    ("integer price", {"price": 21730, "orderqty": 10}),
    ("float 12.5 and 100.0", {"price": 12.5, "orderqty": 100.0}),
    ("UTF-8 note", {"note": "測試"}),
    ("text quantity kept as given", {"orderqty": "3", "price": "21730"}),
    ("signed packet", {"id": "A123456789", "oridata": "x y ", "signdata": "c2ln"}),
]


@pytest.mark.parametrize("label,values", PACKET_CASES, ids=[c[0] for c in PACKET_CASES])
def test_packet_body_and_text_to_sign(side, label, values):
    engine_cls, packet_cls, table, _ = side
    packet = packet_cls()
    for k, v in values.items():
        setattr(packet, k, v)
    body = engine_cls().convert_to_bytes(packet)
    assert body == expected_body(table, **values)
    # Called through the class, whatever stands in the first place.
    for first in (None, object(), engine_cls()):
        assert engine_cls.convert_to_str(first, packet) == expected_sign(table, **values)


def test_empty_packet_sizes():
    assert len(Brisen().convert_to_bytes(Brisen.Send200())) == 38
    assert len(Brisen.convert_to_str(None, Brisen.Send200())) == 36
    assert len(Ostrim().convert_to_bytes(Ostrim.Send210())) == 50
    assert len(Ostrim.convert_to_str(None, Ostrim.Send210())) == 48
    note = Brisen.Send200()
    note.note = "測試"
    assert bytes.fromhex("e6b8ace8a9a601") in Brisen().convert_to_bytes(note)


@pytest.mark.parametrize("constant,field", [("ODRSRC", "odrsrc"), ("ODRMEDIA", "odrmedia"),
                                            ("ORDER_SRC", "order_src"), ("INFOR_SRC", "infor_src")])
def test_source_markers_are_read_at_each_build(side, monkeypatch, constant, field):
    engine_cls, packet_cls, table, _ = side
    before = packet_cls()
    monkeypatch.setattr(engine_cls, constant, "Q9")
    after = packet_cls()
    assert getattr(after, field) == "Q9"
    assert getattr(before, field) == dict(table)[field]
    assert engine_cls().convert_to_bytes(after) == expected_body(table, **{field: "Q9"})


def test_packet_errors(side):
    engine_cls, packet_cls, _, _ = side
    with pytest.raises(TypeError, match=r"takes 1 positional argument but 2 were given"):
        packet_cls(1)
    packet = packet_cls()
    del packet.loginid
    with pytest.raises(AttributeError):
        engine_cls().convert_to_bytes(packet)
    packet = packet_cls()
    packet.note = "\ud800"
    with pytest.raises(UnicodeEncodeError):
        engine_cls().convert_to_bytes(packet)


def test_order_frame_bytes(side):
    engine_cls, packet_cls, table, code = side
    engine = engine_cls()
    engine.set_beginseq("ABCDE")
    packet = packet_cls()
    packet.exectype = "9"   # tracked as nothing, still numbered and framed
    packet.note = "測試"
    seq, frame, plain = engine.order_send(packet)
    assert seq == "ABCDE0001"
    h = unpack_frame(plain)
    assert h["head"] == b"0" and h["seq"] == b"ABCDE0001 " and h["function"] == code.encode()
    assert h["system"] == b"API" and h["encode"] == b"1"
    assert h["body"] == expected_body(table, exectype="9", note="測試") and h["end"] == b"\n"
    assert frame == rotate_body(plain)
    assert engine._SeqData == {} and engine._NewSeqData == {}


def public(module):
    return [n for n in vars(module) if not n.startswith("_")]


@pytest.mark.parametrize("module,records,engine", [(brisen, "korvane.trade.ulvada", "Brisen"),
                                                   (ostrim, "korvane.trade.yorvix", "Ostrim")])
def test_module_names(module, records, engine):
    import importlib

    from korvane.core import common, gavrel
    taken = ["datetime", "threading"] + public(common) + public(gavrel) + public(importlib.import_module(records))
    assert_exports(module, list(dict.fromkeys(taken + [engine])), ordered=False)
    cls = getattr(module, engine)
    assert cls.__bases__ == (object,) and cls.__doc__ is None
    names = [n for n in vars(cls) if not n.startswith("__")]
    assert names[36:] == [SIDES["domestic" if engine == "Brisen" else "foreign"][1].__name__,
                          "Response300" if engine == "Brisen" else "Response310",
                          "Response301" if engine == "Brisen" else "Response311",
                          "set_beginseq", "order_send", "parse_reply", "parse_match", "parse_error",
                          "convert_to_bytes", "convert_to_str", "getseq"]
    assert [getattr(cls, n) for n in names[:3]] == ["STAR", "委託中", "取消中"]
    assert (cls.NEW_ORDER, cls.ERROR_REPLY, cls.INFOR_SRC, cls.ODRMEDIA) == ("0", "8", "999", "")


# ---------------------------------------------------------------- numbering

def test_numbering(side):
    engine = side[0]()
    assert [engine.getseq() for _ in range(2)] == ["0001", "0002"]
    for blank, expected in (("", "0003"), ("   ", "0004"), ("\t", "0005")):
        engine.set_beginseq(blank)
        assert engine.getseq() == expected
    engine = side[0]()
    engine.set_beginseq(" ABCDE ")
    assert engine._beginseq == "ABCDE"
    assert [engine.getseq() for _ in range(2)] == ["ABCDE0001", "ABCDE0002"]
    engine.set_beginseq("  ")
    assert engine.getseq() == "ABCDE0003"
    engine.set_beginseq("XYZ")
    assert engine.getseq() == "XYZ0001"
    engine._order_current_serial = 9999
    assert engine.getseq() == "XYZ10000"


@pytest.mark.parametrize("bad", [None, 5, b"ABCDE", type("S", (str,), {})("ABCDE")])
def test_set_beginseq_takes_exactly_text(side, bad):
    engine = side[0]()
    with pytest.raises(TypeError, match="Argument 'seq' has incorrect type"):
        engine.set_beginseq(bad)
    assert engine.getseq() == "0001"


def test_numbers_are_unique_across_threads(side):
    engine = side[0]()
    engine.set_beginseq("P")
    got = run_threads(8, lambda i: [engine.getseq() for _ in range(500)])
    flat = [s for chunk in got for s in chunk]
    assert len(set(flat)) == 4000 and engine._order_current_serial == 4000


def test_numbering_waits_for_a_held_lock(side):
    engine = side[0]()
    got = []
    with engine._lock:
        t = threading.Thread(target=lambda: got.append(engine.getseq()))
        t.start()
        t.join(0.2)
        assert t.is_alive() and got == []
    t.join(5)
    assert got == ["0001"]


# ---------------------------------------------------------------- requests on their way

def send_new(engine, packet_cls, **values):
    packet = packet_cls()
    packet.exectype = "0"
    for k, v in values.items():
        setattr(packet, k, v)
    return engine.order_send(packet)[0]


def test_new_order_is_tracked(side):
    engine_cls, packet_cls, _, _ = side
    engine = engine_cls()
    extra = {"productid": "TXFL4", "productkind": "1"} if engine_cls is Brisen else {"putorcall": "F", "symbol": "CL"}
    seq = send_new(engine, packet_cls, brokerid="F001", investoracno="123", price=21730.0, orderqty="2",
                   ordercondition="R", note="n", **extra)
    order = engine._SeqData[seq]
    assert (order.statuscode, order.orderstatus, order.rawstatus) == ("STAR", "委託中", "1")
    assert (order.orderqty, order.matchqty, order.nomatchqty, order.delqty) == (2, 0, 0, 0)
    assert order.price == 21730.0 and order.seq == seq and order.note == "n" and order.brokerid == "F001"
    assert order.networkid == "" and order.odrsrc == ""
    assert len(order.mdate) == 19 and len(order.ordertime) == 8 and len(order.tradedate) == 8
    assert engine._ordernoData == {}


@pytest.mark.parametrize("symbol2,putorcall,kind", [("", "F", "1"), ("", "C", "2"), (None, "F", "1"),
                                                    ("ES", "F", "3"), ("ES", "P", "4")])
def test_foreign_product_kind_told_by_legs(symbol2, putorcall, kind):
    engine = Ostrim()
    seq = send_new(engine, Ostrim.Send210, symbol2=symbol2, putorcall=putorcall, productkind="9")
    assert engine._SeqData[seq].productkind == kind


# (exectype, expected code by side, status text, history after, copied fields)
REQUESTS = [
    ("4", {"domestic": "0002", "foreign": "0002"}, "取消中", "1", {"note": "c"}),
    ("m", {"domestic": "0006", "foreign": "0006"}, "改價中", "1",
     {"note": "c", "price": 21800.0, "ordertype": "L", "ordercondition": "I"}),
    ("M", {"domestic": "0006", "foreign": "0006"}, "改價中", "1",
     {"note": "c", "price": 21800.0, "ordertype": "L", "ordercondition": "I"}),
    ("5", {"domestic": "STAR", "foreign": "0001"}, "減量中", "12", {"note": "c"}),
]


@pytest.mark.parametrize("exectype,codes,status,history,copied", REQUESTS, ids=[r[0] for r in REQUESTS])
@pytest.mark.parametrize("name", sorted(SIDES))
def test_request_on_its_way(name, exectype, codes, status, history, copied):
    engine_cls, packet_cls, _, _ = SIDES[name]
    engine = engine_cls()
    module = brisen if engine_cls is Brisen else ostrim
    order = (module.DOrderReply if engine_cls is Brisen else module.FOrderReply)()
    order.rawstatus, order.orderqty, order.nomatchqty, order.price = "12", 5, 5, 21730.0
    engine._ordernoData["A1"] = order
    packet = packet_cls()
    packet.exectype, packet.orderno, packet.orderqty = exectype, "A1", 1
    for k, v in copied.items():
        setattr(packet, k, v)
    seq = engine.order_send(packet)[0]
    assert engine._NewSeqData == {seq: order} and engine._SeqData == {}
    assert (order.statuscode, order.orderstatus, order.rawstatus) == (codes[name], status, history)
    for k, v in copied.items():
        assert getattr(order, k) == v
    assert (order.orderqty, order.nomatchqty) == (5, 5)


def test_request_for_an_untracked_order_uses_up_its_number(side):
    engine_cls, packet_cls, _, _ = side
    engine = engine_cls()
    packet = packet_cls()
    packet.exectype, packet.orderno = "4", "nope"
    with pytest.raises(KeyError):
        engine.order_send(packet)
    assert engine.getseq() == "0002"
    assert engine._NewSeqData == {}


@pytest.mark.parametrize("prefixes,expected", [
    (["ABCDE", "ABCDE"], ["ABCDE0001", "ABCDE0002"]),
    (["ABCDE", " ABCDE "], ["ABCDE0001", "ABCDE0002"]),
    (["ABCDE", "BBBBB", "ABCDE"], ["ABCDE0001", "BBBBB0001", "ABCDE0002"]),
    (["ABCDE", "BBBBB", "BBBBB", "ABCDE", "CCCCC"], ["ABCDE0001", "BBBBB0001", "BBBBB0002", "ABCDE0002",
                                                     "CCCCC0001"]),
])
def test_a_prefix_given_again_continues_its_own_serial(side, prefixes, expected):
    engine_cls, packet_cls, _, _ = side
    engine = engine_cls()
    assert send_new(engine, packet_cls, note="bare") == "0001"
    sent = []
    for i, prefix in enumerate(prefixes):
        engine.set_beginseq(prefix)
        sent.append(send_new(engine, packet_cls, note=str(i)))
    assert sent == expected
    # No number given out twice: every sent order keeps its own entry.
    assert [engine._SeqData[seq].note for seq in sent] == [str(i) for i in range(len(prefixes))]
    assert engine._SeqData["0001"].note == "bare"


# ---------------------------------------------------------------- refusals before numbering

@pytest.mark.parametrize("field,value", [("note", "a\x01b"), ("productkind", "\x01"), ("price", "1\x012"),
                                          ("loginid", "u\x01")])
def test_separator_inside_a_field_is_refused_before_numbering(side, field, value):
    engine_cls, packet_cls, _, _ = side
    engine = engine_cls()
    packet = packet_cls()
    packet.exectype = "0"
    setattr(packet, field, value)
    with pytest.raises(ValueError, match=f"'{field}'.*0x01"):
        engine.order_send(packet)
    assert engine._order_current_serial == 0 and engine._SeqData == {}
    # The serialiser itself writes what it is given.
    assert engine.convert_to_bytes(packet).count(b"\x01") == len(side[2]) + 1


def test_number_longer_than_the_header_field_is_refused(side):
    engine_cls, packet_cls, table, _ = side
    engine = engine_cls()
    engine.set_beginseq("ABCDE")
    engine._order_current_serial = 99998
    assert send_new(engine, packet_cls) == "ABCDE99999"
    with pytest.raises(ValueError, match="ABCDE100000.*10-byte"):
        send_new(engine, packet_cls)
    assert list(engine._SeqData) == ["ABCDE99999"]
    assert engine._order_current_serial == 100000


def test_text_quantity_is_tracked_as_a_number(side):
    engine_cls, packet_cls, table, _ = side
    engine = engine_cls()
    packet = packet_cls()
    packet.exectype, packet.orderqty = "0", " 3 "
    seq, _, plain = engine.order_send(packet)
    assert engine._SeqData[seq].orderqty == 3
    assert unpack_frame(plain)["body"] == expected_body(table, exectype="0", orderqty=" 3 ")
    packet.orderqty = "three"
    with pytest.raises(ValueError):
        engine.order_send(packet)
    assert engine._order_current_serial == 1


def test_orders_sent_from_many_threads_are_each_tracked_under_their_own_number(side):
    engine_cls, packet_cls, _, _ = side
    engine = engine_cls()
    engine.set_beginseq("T")

    def send(i):
        got = []
        for k in range(300):
            packet = packet_cls()
            packet.exectype, packet.note = "0", f"{i}-{k}"
            seq, _, plain = engine.order_send(packet)
            assert unpack_frame(plain)["seq"] == seq.encode().ljust(10)
            got.append((seq, packet.note))
        return got

    sent = [pair for chunk in run_threads(4, send) for pair in chunk]
    assert len({seq for seq, _ in sent}) == 1200
    assert all(engine._SeqData[seq].note == note for seq, note in sent)


def test_a_dropped_engine_is_collected(side):
    import gc
    import weakref

    engine = side[0]()
    send_new(engine, side[1])
    ref = weakref.ref(engine)
    del engine
    gc.collect()
    assert ref() is None
