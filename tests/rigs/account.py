"""A domestic or foreign account service wired to the loopback account query
service, with every callback and log line recorded in one list of events.

The log class the services build is replaced in the service module by a
recorder (the services look it up there at each start), so that the order of
reports and log lines can be checked; one test runs the real log file."""

import types

from conftest import web  # noqa: F401  (fixture)
from rigs.events import Events
from rigs.services import SERVICE, stand_up
from rigs.services import settings as service_settings
from sim.http import AccountDesk

__all__ = ["SERVICES", "ACCOUNT", "settings", "Rig", "web", "make_rig"]


def _info(row):
    """What differs between the two services, as a script sees it."""
    return types.SimpleNamespace(
        module=row.module, cls=row.cls, log_file=row.log_file, auth=row.auth, limit=row.limit, servers=row.servers,
        unknown_server=row.unknown_switch[0],
        no_address=[("error" if kind == "report" else kind, text) for kind, text in row.no_address_events])


SERVICES = {name: _info(SERVICE[name]) for name in ("pexolm", "rindal")}

ACCOUNT = types.SimpleNamespace(actno="0123456", company="F020000", groupno="G7")


def settings(address, **over):
    """The user settings the account services read, as the login fills them:
    both services take the address of the second one."""
    s = service_settings(SERVICE["rindal"], host=address, port="9", accounts={ACCOUNT.actno: ACCOUNT})
    for k, v in vars(service_settings(SERVICE["pexolm"], host="http://192.0.2.1:9", port="9")).items():
        if k.startswith(("pexolm_", "auth_pexolm")):   # never used by either service for its address
            setattr(s, k, v)
    for k, v in over.items():
        setattr(s, k, v)
    return s


class Rig:
    def __init__(self, kind, monkeypatch, web):
        self.kind = kind
        self.info = SERVICES[kind]
        self.web = web
        self.desk = AccountDesk(web)
        self.settings = settings(self.desk.url)
        self.ev = Events(flat=True)
        self.events = self.ev.items
        self.svc, _, self._logs = stand_up(monkeypatch, SERVICE[kind], usersettings=self.settings, events=self.ev,
                                           hooks=(), journal=True)
        self.listen(self.svc)

    @property
    def loggers(self):
        return [(log.folder, log.log_file_name) for log in self._logs]

    def listen(self, svc):
        # As a script writes them: the report's parameter is named, as the
        # services may pass it by name.
        svc.on_error = lambda error: self.ev.record("error", error)
        svc.on_connected = lambda: self.ev.record("connected")
        svc.on_disconnected = lambda: self.ev.record("disconnected")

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


def make_rig(kind, monkeypatch, web):
    return Rig(kind, monkeypatch, web)
