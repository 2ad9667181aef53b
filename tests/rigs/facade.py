"""The client facade's tests: recording stand-ins for the seven services and
the fixtures around a Korvane.

A `Recorder` offers what the facade may rely on of a service: construction
without arguments, the attributes `on_error` and `_usersettings`, `start()`
and `close()`.  Each call is written to a shared journal as (name, what,
settings seen), so tests see the order of calls across services.  Set
`fail_start` / `fail_close` to an exception to make that call raise.

`kv` is the module korvane.korvane.  The fixture `k` is a new Korvane in a
fresh working directory whose seven services are recorders and whose
on_error appends to `errors`; `logs` lists the facade's logs, kept in memory;
`web` is the loopback web API with every route.
"""

import functools

import pytest

import korvane.korvane as kv
from rigs.log import RecordingLog, log_lines, record_logs
from rigs.services import SERVICES as _ROWS
from sim.http import HttpBroker
from sim.webapi import serve_webapi

__all__ = ["kv", "RecordingLog", "no_proxy", "logs", "journal", "errors", "k", "web", "log_lines",
           "short_timeout", "login_ok", "SERVICES", "START_ORDER", "CLOSE_ORDER", "Recorder", "recorder_class",
           "install_recorders"]

SERVICES = [(row.name, row.path, row.cls_name) for row in _ROWS]
START_ORDER = [name for name, _, _ in SERVICES]
CLOSE_ORDER = ["morpex", "nuvart", "pexolm", "rindal", "lumaro", "sevrin", "tavelo"]


class Recorder:
    name = "service"

    def __init__(self, journal=None):
        self.journal = [] if journal is None else journal
        self.on_error = None
        self._usersettings = None
        self.fail_start = None
        self.fail_close = None

    def start(self):
        self.journal.append((self.name, "start", self._usersettings))
        if self.fail_start is not None:
            raise self.fail_start

    def close(self):
        self.journal.append((self.name, "close", self._usersettings))
        if self.fail_close is not None:
            raise self.fail_close


def recorder_class(name):
    return type(name.capitalize(), (Recorder,), {"name": name})


def install_recorders(k, journal):
    """Replaces the seven services of a Korvane by recorders sharing `journal`."""
    for name in START_ORDER:
        setattr(k, name, recorder_class(name)(journal))
    return {name: getattr(k, name) for name in START_ORDER}


@pytest.fixture(autouse=True)
def no_proxy(no_proxy):
    """Every facade test talks to the loopback web API (conftest's no_proxy,
    made automatic)."""
    return no_proxy


@pytest.fixture
def logs(monkeypatch):
    return record_logs(monkeypatch, kv)


@pytest.fixture
def journal():
    return []


@pytest.fixture
def errors():
    return []


@pytest.fixture
def k(in_tmp, logs, journal, errors, capsys):
    obj = kv.Korvane()
    capsys.readouterr()
    install_recorders(obj, journal)
    obj.on_error = errors.append
    return obj


@pytest.fixture
def web():
    with HttpBroker() as broker:
        serve_webapi(broker)
        yield broker


@pytest.fixture
def short_timeout(monkeypatch):
    """The facade's HTTP client made with a short time-out."""
    monkeypatch.setattr(kv, "Hobrin", functools.partial(kv.Hobrin, timeout=0.3))


def login_ok(k, web, password="pw"):
    r = k.login(web.url, "A123456789", password, "", "")
    assert r == kv.LoginResponse(ok=True, error=""), r
    return r
