"""A domestic or foreign account service wired to the loopback account query
service, with every callback and log line recorded in one list of events.

The log class the services build is replaced in the service module by a
recorder (the services look it up there at each start), so that the order of
reports and log lines can be checked; one test runs the real log file."""

import types

import pytest

from korvane.account import pexolm, rindal
from sim.http import AccountDesk, HttpBroker

# What differs between the two services, as a script sees it.
SERVICES = {
    "pexolm": types.SimpleNamespace(
        module=pexolm, cls=pexolm.Pexolm, log_file="pexolm.txt", auth="auth_pexolm",
        limit="pexolm_limit_counts", servers="pexolm_server_list", unknown_server="查無主機",
        no_address=[("error", "不允許連線"), ("log", "不允許連線")]),
    "rindal": types.SimpleNamespace(
        module=rindal, cls=rindal.Rindal, log_file="rindal.txt", auth="auth_rindal",
        limit="rindal_limit_counts", servers="rindal_server_list", unknown_server="不允許連線",
        no_address=[("log", "不允許連線"), ("error", "不允許連線")]),
}

ACCOUNT = types.SimpleNamespace(actno="0123456", company="F020000", groupno="G7")


def settings(address, **over):
    """The user settings the account services read, as the login fills them."""
    s = types.SimpleNamespace(
        rindal_default_serverip=address,
        pexolm_default_serverip="http://192.0.2.1:9",     # never used by either service
        pexolm_default_serverport="9", rindal_default_serverport="9",
        auth_pexolm=True, auth_rindal=True,
        pexolm_limit_counts=0, rindal_limit_counts=0,
        pexolm_server_list={}, rindal_server_list={},
        accounts={ACCOUNT.actno: ACCOUNT},
    )
    for k, v in over.items():
        setattr(s, k, v)
    return s


class Rig:
    def __init__(self, kind, monkeypatch, web):
        self.kind = kind
        self.info = SERVICES[kind]
        self.web = web
        self.desk = AccountDesk(web)
        self.events = []
        self.loggers = []
        rig = self

        class RecordingLogger:
            def __init__(self, directory, log_file_name="log.txt"):
                rig.loggers.append((directory, log_file_name))
                self.closed = 0

            def log(self, text):
                rig.events.append(("log", text))

            def close(self):
                self.closed += 1

        monkeypatch.setattr(self.info.module, "BackgroundLogger", RecordingLogger)
        self.svc = self.info.cls()
        self.settings = settings(self.desk.url)
        self.svc._usersettings = self.settings
        self.listen(self.svc)

    def listen(self, svc):
        svc.on_error = lambda error: self.events.append(("error", error))
        svc.on_connected = lambda: self.events.append(("connected",))
        svc.on_disconnected = lambda: self.events.append(("disconnected",))

    def entitle(self, value):
        setattr(self.settings, self.info.auth, value)

    def limit(self, n):
        setattr(self.settings, self.info.limit, n)

    def servers(self, table):
        setattr(self.settings, self.info.servers, table)

    def started(self):
        self.svc.start()
        self.events.clear()
        return self.svc

    def lines(self):
        return [e[1] for e in self.events if e[0] == "log"]

    def reports(self):
        return [e[1] for e in self.events if e[0] == "error"]


@pytest.fixture
def web(no_proxy):
    with HttpBroker() as broker:
        yield broker


def make_rig(kind, monkeypatch, web):
    return Rig(kind, monkeypatch, web)
