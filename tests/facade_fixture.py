"""Fixtures for the tests of the client facade.

    from facade_fixture import *  # noqa: F401,F403

`kv` is the module korvane.korvane.  The fixture `k` is a new
Korvane in a fresh working directory whose seven services are recorders and
whose on_error appends to `errors`; `logs` replaces the facade's log class
with one that keeps its lines in memory (the real log is tested on its own);
`web` is the loopback web API with every route.
"""

import functools

import pytest

from service_doubles import install_recorders

import korvane.korvane as kv
from sim.http import HttpBroker
from sim.webapi import serve_webapi


__all__ = ["kv", "RecordingLog", "no_proxy", "logs", "journal", "errors", "k", "web", "log_lines",
           "short_timeout", "login_ok"]


class RecordingLog:
    """The facade's log, kept in memory."""

    def __init__(self, folder, log_file_name="log.txt"):
        self.folder = folder
        self.log_file_name = log_file_name
        self.lines = []
        self.closed = False

    def log(self, line):
        self.lines.append(line)

    def close(self):
        self.closed = True


@pytest.fixture(autouse=True)
def no_proxy(monkeypatch):
    """A proxy from the environment would take loopback requests elsewhere."""
    for var in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
        monkeypatch.delenv(var, raising=False)


@pytest.fixture
def logs(monkeypatch):
    made = []

    def make(*args, **kw):
        log = RecordingLog(*args, **kw)
        made.append(log)
        return log

    monkeypatch.setattr(kv, "BackgroundLogger", make)
    return made


def log_lines(logs):
    return [line for log in logs for line in log.lines]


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
