"""A quote service closed and started again works as a fresh one: its bar
history goes through a client of the new start, never through the client
that the close cancelled, and a start that stops short of making one (no
default quote server) leaves none, as a first start would."""

import contextlib
import datetime
import types

import pytest

from sim.http import HttpBroker, Reply
from sim.tcp import Broker
from rigs.events import Events
from rigs.services import SERVICE, settings, stand_up

MONDAY, FRIDAY = datetime.datetime(2026, 1, 5), datetime.datetime(2026, 1, 9)
BAR = {"success": True, "data": []}

# service, bar path, bar-history arguments (None: the service makes the
# client but has no bar-history query of its own yet)
SERVICES = [
    ("lumaro", "/Bar", ("D", MONDAY, FRIDAY, "1", "TXFA6", "10")),
    ("sevrin", "/Bar_fmarket", None),
]



@pytest.fixture
def quote(monkeypatch, in_tmp, no_proxy):
    """quote(name, bar_path) -> namespace of: make() a new service, start(svc, host)
    with or without a default quote server, web (the bar-history server)."""
    held = contextlib.ExitStack()

    def build(name, bar_path):
        row = SERVICE[name]
        tcp = held.enter_context(contextlib.closing(Broker("quote")))
        web = held.enter_context(contextlib.closing(HttpBroker()))
        web.route(bar_path, Reply.json(BAR), method="GET")

        def make():
            svc, ev, _ = stand_up(monkeypatch, row, events=Events(unwrap=True), hooks=("on_error", "on_connected"))
            svc.ev = ev
            held.callback(svc.close)
            return svc

        def start(svc, host):
            svc._usersettings = settings(row, host="127.0.0.1" if host else None, port=tcp.port,
                                         technical_analysis_ip=web.url, technical_analysis_token="tok",
                                         lumrao_max_reg_counts=10)
            seen = len(svc.ev.named("on_connected"))   # counted first: the client may connect at once
            svc.start()
            if host:
                svc.ev.wait("on_connected", seen + 1)
        return types.SimpleNamespace(make=make, start=start, web=web)

    with held:
        yield build


@pytest.mark.parametrize("name,bar_path,args", SERVICES, ids=[s[0] for s in SERVICES])
def test_a_restarted_service_asks_bar_history_as_a_fresh_one(quote, name, bar_path, args):
    q = quote(name, bar_path)
    svc = q.make()
    q.start(svc, host=True)
    old = svc.technicalanalysisclient
    assert args is None or svc.get_history_bardata(*args).ok
    svc.close()

    # Started again with a server: a client of its own, and the bars come.
    q.start(svc, host=True)
    assert svc.technicalanalysisclient is not old
    if args is not None:
        again = svc.get_history_bardata(*args)
        assert again.ok, again
    svc.close()

    # Started again without one: what a fresh service started so answers.
    fresh = q.make()
    q.start(fresh, host=False)
    q.start(svc, host=False)
    if args is not None:
        asked = len(q.web.requests)
        got, want = svc.get_history_bardata(*args), fresh.get_history_bardata(*args)
        assert "cancelled" not in str(got.error)
        assert got == want and got.ok is False
        assert svc.ev.named("on_error")[-1] == fresh.ev.named("on_error")[-1]
        assert len(q.web.requests) == asked
    assert not hasattr(svc, "technicalanalysisclient")
