"""A quote service closed and started again works as a fresh one: its bar
history goes through a client of the new start, never through the client
that the close cancelled, and a start that stops short of making one (no
default quote server) leaves none, as a first start would."""

import datetime
import types

import pytest

from sim.http import HttpBroker, Reply
from sim.tcp import Broker
from rigs.events import Events
from rigs.log import RecordingLog

MONDAY, FRIDAY = datetime.datetime(2026, 1, 5), datetime.datetime(2026, 1, 9)
BAR = {"success": True, "data": []}

# module, prefix of the settings keys, bar path, bar-history arguments (None:
# the service makes the client but has no bar-history query of its own yet)
SERVICES = [
    ("lumaro", "lumaro", "/Bar", ("D", MONDAY, FRIDAY, "1", "TXFA6", "10")),
    ("sevrin", "sevrin", "/Bar_fmarket", None),
]



@pytest.fixture
def quote(monkeypatch, in_tmp, no_proxy):
    """quote(name) -> namespace of: make() a new service, start(svc, host)
    with or without a default quote server, web (the bar-history server)."""
    closers, made = [], []

    def build(name, prefix, bar_path):
        import importlib
        from korvane.core.gavrel import Gavrel
        mod = importlib.import_module(f"korvane.quote.{name}")
        tcp, web = Broker("quote"), HttpBroker()
        closers.extend([tcp, web])
        web.route(bar_path, Reply.json(BAR), method="GET")
        monkeypatch.setattr(mod, "BackgroundLogger", RecordingLog)
        monkeypatch.setattr(mod, "Gavrel", lambda *a, **k: Gavrel(*a, reconnect_interval=0.05, **k))

        def make():
            svc = getattr(mod, name.capitalize())()
            made.append(svc)
            svc.ev = Events(unwrap=True)
            svc.on_error = svc.ev.hook("on_error")
            svc.on_connected = svc.ev.hook("on_connected")
            return svc

        def start(svc, host):
            svc._usersettings = types.SimpleNamespace(
                userid="u123", intervalSeconds=60, technical_analysis_ip=web.url, technical_analysis_token="tok",
                lumrao_max_reg_counts=10, **{f"auth_{prefix}": True,
                                             f"{prefix}_default_serverip": "127.0.0.1" if host else None,
                                             f"{prefix}_default_serverport": tcp.port,
                                             f"{prefix}_server_list": {}})
            seen = len(svc.ev.named("on_connected"))   # counted first: the client may connect at once
            svc.start()
            if host:
                svc.ev.wait("on_connected", seen + 1)
        return types.SimpleNamespace(make=make, start=start, web=web)

    yield build
    for svc in made:
        svc.close()
    for c in closers:
        c.close()


@pytest.mark.parametrize("name,prefix,bar_path,args", SERVICES, ids=[s[0] for s in SERVICES])
def test_a_restarted_service_asks_bar_history_as_a_fresh_one(quote, name, prefix, bar_path, args):
    q = quote(name, prefix, bar_path)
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
