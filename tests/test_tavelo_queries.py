"""The securities quote service's queries against the loopback broker's
securities desk: their exact requests (read back with `struct`), answers by
their own item's record only, refusals, time-outs and failures, and the help
texts of queries and subscriptions."""

import importlib
import struct
import threading
import time

import pytest

import rigs
from conftest import run_threads
from rigs.services import SERVICE
from sim.tavelo import QUERY, SecuritiesDesk, base, index, open_close, otc_base, record, reply_frame, tick
from sim.tcp import Broker

tavelo = importlib.import_module("korvane.quote.tavelo")
axmera = importlib.import_module("korvane.quote.axmera")
MSG011, MSG014 = "不允許操作!", "尚未連線"
ROW = SERVICE["tavelo"]

QUERIES = [
    # method, request code byte, record code, fields of item, record class, label, summary
    ("query_base_data", 0x01, "1", base, "BaseData", "query_base_data", "查詢普通個股基本資料"),
    ("query_tick_data", 0x06, "6", tick, "TickData", "query_tick_data", "查詢最後普通股競價交易即時行情資訊"),
    ("query_tick_open_close", 0x0C, "12", open_close, "TickDataOpenClose", "query_tick_open_close",
     "查詢最後普通股競價交易開(收)盤價資料資訊"),
    ("query_otc_base_data", 0x16, "22", otc_base, "OTCBaseData", "query_otc_base_data", "查詢otc普通個股基本資料"),
    ("query_otc_tick_data", 0x1B, "27", tick, "TickData", "query_otc_tick_data",
     "查詢otc最後普通股競價交易即時行情資訊"),
    ("query_otc_tick_open_close", 0x20, "32", open_close, "TickDataOpenClose", "query_otc_tick_open_close",
     "查詢otc最後普通股競價交易開(收)盤價資料資訊"),
    ("query_index_data", 0x0A, "10", index, "IndexData", "query_index_data", "查詢最後指數資料資訊"),
    ("query_otc_index_data", 0x21, "33", index, "IndexData", "query_index_data", "查詢最後櫃買指數資料資訊"),
]


@pytest.fixture
def make(stand):
    def build(port=None, *, start=True, **kw):
        svc, ev = stand(ROW, with_settings=port is not None, hooks=("on_error", "on_connected"),
                        events=rigs.Events(unwrap=True), port=port, userid="u123", **kw)
        if port is not None and start:
            svc.start()
            ev.wait("on_connected")
        return svc, ev

    return build


def item_of(fields_fn):
    return "IX0001" if fields_fn is index else "2330"


@pytest.mark.parametrize("method,code,rec_code,fields_fn,cls,label,summary", QUERIES)
def test_each_query_sends_its_request_and_answers_with_its_record(make, method, code, rec_code, fields_fn, cls,
                                                                   label, summary):
    item = item_of(fields_fn)
    fields = fields_fn(item)
    desk = SecuritiesDesk({(rec_code, item): [record(rec_code, fields)]})
    with Broker("tavelo", on_frame=desk) as b:
        svc, ev = make(b.port)
        r = getattr(svc, method)(item)
        want = getattr(axmera, cls)(list(fields))
        assert (r.ok, r.error, r.data) == (True, "", want)
        assert type(r) is getattr(axmera, cls + "Response") and type(r.data) is getattr(axmera, cls)
        q = [f for f in b.received if f.head == QUERY]
        assert [f.body for f in q] == [struct.pack("1s2s20s", bytes([code]), b"  ", item.encode().ljust(20))]
        assert struct.unpack(">c9s9s9s18s1s1sH", q[0].raw[:50])[4] == b"u123".ljust(18)
        assert svc.logger.lines[-2:] == [f"{label} item{item} begin", f"{label} item{item}  response{want}"]
        assert ev.named("on_error") == []
        r = getattr(svc, method)(item=item)                     # by keyword
        assert r.ok and r.data == want


def test_a_record_for_another_item_or_a_late_one_never_answers(make):
    def answers(code, item):
        if item == "SLOW":
            return None
        return [reply_frame(record("6", tick("9999")), record("27", tick("5483"))),      # another item's first
                reply_frame(record("6", tick(item.ljust(6), 5)))]                      # then its own, padded
    desk = SecuritiesDesk({("6", "2330"): answers, ("27", "2330"): answers})
    with Broker("tavelo", on_frame=desk) as b:
        svc, ev = make(b.port)
        svc.timeoutinterval = 0.3
        assert svc.query_tick_data("SLOW").error == "timeout"
        b.send(reply_frame(record("6", tick("SLOW"))))         # too late: waits in the queue
        time.sleep(0.1)
        svc.timeoutinterval = 5
        r = svc.query_otc_tick_data("2330")                     # shares the queue with the listed query
        assert r.ok and r.data.stock_code == "2330  " and r.data == axmera.TickData(tick("2330  ", 5))
        r = svc.query_tick_data("2330")
        assert r.ok and r.data.stock_code.strip() == "2330"


def test_queries_sharing_a_queue_on_two_threads_each_get_their_own(make):
    def answers(code, item):
        time.sleep(0.02)
        return [reply_frame(record("10" if code == "10" else "33", index(item)))]
    items = [f"IX{i:04d}" for i in range(6)]
    desk = SecuritiesDesk({(c, i): answers for c in ("10", "33") for i in items})
    with Broker("tavelo", on_frame=desk) as b:
        svc, ev = make(b.port)
        got = run_threads(6, lambda i: (svc.query_index_data if i % 2 else svc.query_otc_index_data)(items[i]))
        assert [r.data.index_code for r in got] == items


def test_refusals_time_out_and_failures(make):
    svc, ev = make()
    for method, *_ in QUERIES:
        r = getattr(svc, method)("2330")
        assert (r.ok, r.error, r.data) == (False, MSG011, None)
    assert ev.named("on_error") == [MSG011] * len(QUERIES)

    with Broker("tavelo") as b:
        b.refuse()
        svc, ev = make(b.port, start=False)
        svc.start()
        r = svc.query_tick_open_close("2330")
        assert (r.ok, r.error, r.data) == (False, MSG014, None) and MSG014 in ev.named("on_error")
        assert svc.logger.lines[-1] == "query_tick_open_close item2330 begin"
        assert not [f for f in b.received if f.head == QUERY]

    with Broker("tavelo") as b:
        svc, ev = make(b.port)
        for interval, low in ((0.2, 0.15), (0, 0)):
            svc.timeoutinterval = interval
            t0 = time.monotonic()
            r = svc.query_otc_index_data("IX0043")
            assert low <= time.monotonic() - t0 < 2
            assert (r.ok, r.error, r.data) == (False, "timeout", None)
            assert ev.named("on_error")[-1] == "query_index_data -timeout" == svc.logger.lines[-1]
        svc.timeoutinterval = 5
        r = svc.query_base_data(2330)                           # no type check: the frame cannot be built
        assert r.ok is False and isinstance(r.error, Exception)      # the error object itself
        assert svc.logger.lines[-2] == "query_base_data item2330 begin"
        assert ev.named("on_error")[-1] == f"query_base_data -Exception {r.error}" == svc.logger.lines[-1]
        with pytest.raises(TypeError):
            svc.query_base_data()


def test_close_and_a_new_connection_empty_the_queues(make):
    with Broker("tavelo", answer_alive=True) as b:
        svc, ev = make(b.port, alive=0.4)
        svc._gavrel_on_message(reply_frame(record("10", index()), record("1", base())))
        assert svc.index_data_queue.qsize() == 1 and svc.base_data_queue.qsize() == 1
        b.hangup()
        ev.wait("on_connected", 2)
        assert svc.index_data_queue.empty() and svc.base_data_queue.empty()
        svc._gavrel_on_message(reply_frame(record("12", open_close())))
        svc.close()
        assert svc.tick_data_open_close_queue.empty()


def test_a_close_answers_a_waiting_query(make):
    with Broker("tavelo") as b:
        svc, ev = make(b.port)
        got = []
        t = threading.Thread(target=lambda: got.append(svc.query_tick_data("2330")))
        t.start()
        b.wait_frames(1, pred=lambda f: f.head == QUERY)
        svc.close()
        t.join(5)
        assert (got[0].ok, got[0].error) == (False, MSG011)


@pytest.mark.parametrize("method,code,rec_code,fields_fn,cls,label,summary", QUERIES)
def test_query_help_texts(method, code, rec_code, fields_fn, cls, label, summary):
    doc = getattr(tavelo.Tavelo, method).__doc__
    assert doc.startswith(summary + "\n")
    assert "##### 參數" in doc and "| item | str | 股票代碼 |" in doc
    assert f"##### 回傳值 {cls}Response" in doc and "| ok | bool | 是否成功 |" in doc
    assert f"| data | {cls} |" in doc and "##### 範例" in doc


@pytest.mark.parametrize("method,title,kind,names", [
    ("sub_stock", "註冊股票行情", "股票代碼", ()),
    ("unsub_stock", "反註冊", "股票代碼", ()),
    ("sub_otc", "註冊otc行情", "股票代碼", ()),
    ("unsub_otc", "反註冊", "股票代碼", ()),
    ("sub_index", "註冊指數資訊", "指數代碼", ("| 臺股指數 | IX0001 |", "| 臺灣50指數 | TW50 |")),
    ("unsub_index", "反註冊指數資訊", "指數代碼", ("| 臺股指數 | IX0001 |", "| 臺灣50指數 | TW50 |")),
    ("sub_otc_index", "註冊櫃買指數資訊", "指數代碼", ("| 櫃買指數 | IX0043 |", "| 富櫃五十指數 | GTSM50 |")),
    ("unsub_otc_index", "反註冊櫃買指數資訊", "指數代碼", ("| 櫃買指數 | IX0043 |", "| 富櫃五十指數 | GTSM50 |")),
])
def test_subscription_help_texts(method, title, kind, names):
    doc = getattr(tavelo.Tavelo, method).__doc__
    assert doc.startswith(title + "\n") and f"| item | str | {kind} |" in doc
    assert "| bool | 是否成功 |" in doc and "| str | 錯誤訊息 |" in doc
    for row in names:
        assert row in doc
    table = [line for line in doc.splitlines() if line.startswith("| ") and line.count("|") == 3
             and ("IX" in line or "50" in line)]
    assert len(table) == len(names)
    if names:
        assert "其餘" in doc
    assert tavelo.Tavelo.get_subscribe.__doc__.startswith("查詢已註冊商品") and \
        "註冊商品清單" in tavelo.Tavelo.get_subscribe.__doc__
