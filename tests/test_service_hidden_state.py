"""What a service keeps per instance out of a script's reach (its lock, the
kind each index was subscribed with, one query lock per reply kind) belongs
to that instance alone and goes with it."""

import gc
import threading
import time
import weakref

from test_lumaro import QUERY, fields_of, frame, make, responder  # noqa: F401  (make: fixture)
from rigs.events import Events
from rigs.services import SERVICE, settings
from sim.tcp import Broker

LUMARO = SERVICE["lumaro"]


def test_a_waiting_query_holds_up_only_its_own_service(make):
    data = fields_of("trade")
    answer = responder(lambda f: [frame(QUERY, "21" + "@".join([f.body[3:].decode().strip()] + data[1:])),
                                  frame(QUERY, "21")])
    with Broker("quote") as silent, Broker("quote", on_frame=answer) as answering:
        slow, _ = make(silent.port)
        fast, _ = make(answering.port)
        slow.timeoutinterval = 3
        waiting = threading.Thread(target=slow.query_tick_data_trade, args=("TXFA4",))
        waiting.start()
        silent.wait_frames(2)                      # the slow query is sent and holds its kind's lock
        started = time.monotonic()
        r = fast.query_tick_data_trade("MXFA4")
        assert r.ok and r.data.commodityid == "MXFA4"
        assert time.monotonic() - started < 1.5
        slow.close()
        waiting.join()


def test_the_hidden_state_goes_with_its_service(in_tmp):
    freed = []

    class Kind(str):
        def __del__(self):
            freed.append(str(self))

    with Broker("quote") as b:
        svc = LUMARO.cls()
        ev = Events()
        svc.on_connected = ev.hook("on_connected")
        svc._usersettings = settings(LUMARO, port=b.port, lumrao_max_reg_counts=10)
        svc.start()
        client, logger = svc._gavrel, svc.logger
        try:
            ev.wait("on_connected")
            svc.subscribe_index_data(Kind("9"), "TSE01")
            assert svc.i060_subscribes == ["TSE01"]
            svc.timeoutinterval = 0.05
            assert svc.query_tick_data_trade("TXFA4").error == "timeout"    # makes the query locks
        finally:
            # A client left running would keep the broker waiting for it.
            client.close()
            logger.close()
        ref = weakref.ref(svc)
        del svc, client, logger
        gc.collect()
        assert ref() is None
        assert freed == ["9"]



def _native_record(obj):
    """A record the library keeps beside a service: an object of a korvane
    type without attributes of its own."""
    module = type(obj).__dict__.get("__module__")
    return isinstance(module, str) and module.startswith("korvane.") and not hasattr(obj, "__dict__")


def _held_by_native_record(obj):
    """Whether the collector finds obj held by such a record, directly or
    through one container."""
    for holder in gc.get_referrers(obj):
        if _native_record(holder):
            return True
        if isinstance(holder, (dict, list)) and any(_native_record(h) for h in gc.get_referrers(holder)):
            return True
    return False


def test_the_collector_sees_through_the_hidden_state(make):
    """What a service keeps beside its attributes is seen by the collector,
    as an extension module's own state is: the kind an index was subscribed
    with and the query locks are found from the records that hold them."""
    class Kind(str):
        pass

    with Broker("quote") as b:
        svc, _ = make(b.port)
        try:
            kind = Kind("9")
            svc.subscribe_index_data(kind, "TSE01")
            assert _held_by_native_record(kind)
            lock_type = type(threading.Lock())
            before = {id(o) for o in gc.get_objects() if isinstance(o, lock_type)}
            svc.timeoutinterval = 0.05
            assert svc.query_tick_data_trade("TXFA4").error == "timeout"    # makes the query locks
            made = [o for o in gc.get_objects() if isinstance(o, lock_type) and id(o) not in before]
            assert made and all(_held_by_native_record(lock) for lock in made)
        finally:
            svc.close()
