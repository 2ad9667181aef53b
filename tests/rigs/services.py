"""The service table: one row per service, what a test needs to stand the
service up against the loopback broker (module, class, channel, the
settings it reads) and what its tests expect of it, each column named after
the behaviour it describes.

    row = SERVICE["lumaro"]
    svc, ev = stand(row, port=broker.port)     # the fixture: recording log, quick client
    svc.start(); ev.wait("on_connected")
"""

import importlib
import types
from dataclasses import dataclass, field

import pytest

from rigs.events import Events
from rigs.log import record_logs

__all__ = ["Service", "SERVICES", "SERVICE", "TCP_SERVICES", "ACCOUNT_SERVICES", "QUEUE", "LIST", "BRISEN", "OSTRIM",
           "MSG011", "NOT_ALLOWED", "settings", "quick_client", "stand_up", "stand"]

MSG011 = "不允許操作!"
NOT_ALLOWED = "不允許連線"
QUEUE, LIST = object(), object()   # "a new queue.Queue", "a new empty list"
BRISEN = object()                  # a new order logic of its own
OSTRIM = object()                  # a new foreign order logic of its own


@dataclass
class Service:
    name: str                    # settings prefix and log file stem: "lumaro"
    path: str                    # the module's dotted name
    cls_name: str
    channel: str | None          # loopback broker channel; None: HTTP only
    callbacks: tuple             # the connection callbacks a script may set
    attrs: list = field(default_factory=list)   # constructor attributes, in order, with their initial values
    after_start: tuple = ()      # attributes that start adds, absent before
    entitled_only: tuple = ()    # ... of which only an entitled start with a server adds these
    error_label: str = ""        # a connection failure's report: label + the failure's text
    failure_order: tuple = ("log", "report")   # a connection failure: its log line and its report, in order
    unentitled_getters_refuse_silently: bool = False   # refuse while not entitled even with no on_error
    refused_switch: tuple = ()   # switching to "A" while not entitled: (log lines and reports in order, result)
    unknown_switch: tuple = ()   # switching to an unknown name: (report, result)
    switch_answer: object = True  # switching to a known name
    no_address_events: tuple = ()   # entitled, no address: log line and report in order
    list_getters: dict = field(default_factory=dict)   # getter -> (list, first line, count label, refusal)
    close_slots: tuple = ()      # attributes close sets to None
    close_lists: tuple = ()      # lists close replaces by new empty ones

    def __str__(self):
        return self.name

    @property
    def module(self):
        return importlib.import_module(self.path)

    @property
    def cls(self):
        return getattr(self.module, self.cls_name)

    @property
    def log_file(self):
        return f"{self.name}.txt"

    @property
    def auth(self):
        return f"auth_{self.name}"

    @property
    def limit(self):
        return f"{self.name}_limit_counts"

    @property
    def servers(self):
        return f"{self.name}_server_list"


def _quote_attrs(kinds, callbacks_on_instance=()):
    return ([("_usersettings", None), ("_gavrel", None), ("logger", None), ("_enabled", False),
             ("on_error", None)] + [(c, None) for c in callbacks_on_instance] + kinds
            + [("timeoutinterval", 30), ("last_disconnect_seconds", 0), ("last_disconnect_status", False)])


LUMARO_CODES = ("020", "021", "022", "023", "060", "080", "082", "072")
SEVRIN_KINDS = ("tickdatatrade", "tickdatabid", "tickdataoffer", "tickdataimplied", "tickdatahighlow",
                "tickdataopenclose", "tickdatasettle")
TRADING_ATTRS = [("_usersettings", None), ("_gavrel", None), ("logger", None), ("_enabled", False),
                 ("on_error", None), ("on_connected", None), ("on_disonnected", None), ("on_reply", None),
                 ("on_match", None), ("last_disconnect_seconds", 0), ("last_disconnect_status", False)]
ACCOUNT_ATTRS = [("on_error", None), ("on_connected", None), ("on_disconnected", None), ("_usersettings", None),
                 ("logger", None), ("_enabled", False)]
TCP_CALLBACKS = ("on_error", "on_connected", "on_disonnected")
SWITCH_BEGIN = ("log", "set_severbyname A begin")

# In the order the facade starts them.
SERVICES = [
    Service("morpex", "korvane.trade.morpex", "Morpex", "trading", TCP_CALLBACKS,
            TRADING_ATTRS[:9] + [("_replylogic", BRISEN)] + TRADING_ATTRS[9:],
            after_start=("_limmiter", "hobrin"), error_label="_gavrel_on_error -Exception ",
            refused_switch=([SWITCH_BEGIN, ("report", NOT_ALLOWED)], None),
            unknown_switch=("不存在主機名稱", False)),
    Service("nuvart", "korvane.trade.nuvart", "Nuvart", "trading", TCP_CALLBACKS,
            TRADING_ATTRS[:9] + [("_replylogic", OSTRIM)] + TRADING_ATTRS[9:],
            after_start=("_limmiter", "hobrin"), error_label="_gavrel_on_error -Exception ",
            refused_switch=([SWITCH_BEGIN, ("report", NOT_ALLOWED)], None),
            unknown_switch=("不存在主機名稱", False)),
    Service("lumaro", "korvane.quote.lumaro", "Lumaro", "quote", TCP_CALLBACKS,
            _quote_attrs([(f"i{c}_queue", QUEUE) for c in LUMARO_CODES] + [(f"i{c}_temp", None) for c in LUMARO_CODES]
                         + [(f"i{c}_subscribes", LIST) for c in LUMARO_CODES]),
            after_start=("technicalanalysisclient",), entitled_only=("technicalanalysisclient",),
            error_label="gavrel_on_connected -Exception ", failure_order=("report", "log"),
            unentitled_getters_refuse_silently=True,
            refused_switch=([("report", MSG011)], (False, MSG011)),
            unknown_switch=("查無主機", (False, "查無主機")), switch_answer=(True, ""),
            list_getters={"get_subscribe_trade_bid_offer": ("i020_subscribes", "get_subscribe_tradebidoffer",
                                                            "get_subscribe_tradebidoffer", []),
                          "get_subscribe_highlow": ("i021_subscribes", "get_subscribe_highlow",
                                                    "get_subscribe_highlow", []),
                          "get_subscribe_index_data": ("i060_subscribes", "get_subscribe_indexdata",
                                                       "get_subscribe_indexdata", []),
                          "get_subscribe_open": ("i023_subscribes", "get_subscribe_open", "get_subscribe_open", [])},
            close_slots=tuple(f"i{c}_temp" for c in LUMARO_CODES),
            close_lists=tuple(f"i{c}_subscribes" for c in LUMARO_CODES)),
    Service("sevrin", "korvane.quote.sevrin", "Sevrin", "quote", TCP_CALLBACKS,
            _quote_attrs([(f"{k}_queue", QUEUE) for k in SEVRIN_KINDS] + [(f"{k}_temp", None) for k in SEVRIN_KINDS]
                         + [("subscribes", LIST)],
                         ["on_connected", "on_disonnected", "on_tick_data_trade", "on_tick_data_bid",
                          "on_tick_data_offer", "on_tick_data_implied", "on_tick_data_high_low",
                          "on_tick_data_open_close", "on_tick_data_settle"]),
            after_start=("technicalanalysisclient",), entitled_only=("technicalanalysisclient",),
            error_label="gavrel_on_message -Exception ",
            refused_switch=([SWITCH_BEGIN, ("report", MSG011)], None), unknown_switch=("查無主機", False),
            list_getters={"get_subscribe": ("subscribes", "get_subscribe begin", "get_subscribe", None)},
            close_slots=tuple(f"{k}_temp" for k in SEVRIN_KINDS), close_lists=("subscribes",)),
    Service("tavelo", "korvane.quote.tavelo", "Tavelo", "tavelo", TCP_CALLBACKS,
            _quote_attrs([(f"{k}_queue", QUEUE) for k in ("base_data", "otc_base_data", "tick_data",
                                                          "tick_data_open_close", "index_data")]
                         + [("subscribes", LIST)],
                         ["on_connected", "on_disonnected", "on_base_data", "on_tick_data", "on_tick_data_open_close",
                          "on_index_data", "on_otc_base_data", "on_otc_tick_data", "on_otc_tick_data_open_close",
                          "on_otc_index_data"]),
            error_label="gavrel_on_message -Exception ",
            refused_switch=([SWITCH_BEGIN, ("report", MSG011)], None), unknown_switch=("查無主機", False),
            list_getters={"get_subscribe": ("subscribes", "get_subscribe begin", "get_subscribe", None)},
            close_lists=("subscribes",)),
    Service("pexolm", "korvane.account.pexolm", "Pexolm", None, ("on_error", "on_connected", "on_disconnected"),
            ACCOUNT_ATTRS, unknown_switch=("查無主機", False),
            no_address_events=(("report", NOT_ALLOWED), ("log", NOT_ALLOWED))),
    Service("rindal", "korvane.account.rindal", "Rindal", None, ("on_error", "on_connected", "on_disconnected"),
            ACCOUNT_ATTRS, unknown_switch=(NOT_ALLOWED, False),
            no_address_events=(("log", NOT_ALLOWED), ("report", NOT_ALLOWED))),
]
SERVICE = {row.name: row for row in SERVICES}
TCP_SERVICES = [row for row in SERVICES if row.channel]
ACCOUNT_SERVICES = [row for row in SERVICES if row.channel is None]


def settings(row, *, auth=True, host="127.0.0.1", port=1, servers=None, interval=60, userid="u123", limit=0,
             accounts=None, **more):
    """A stand-in for the login's settings with what `row`'s service reads.
    `servers` maps a name to (ip, port), or to a ready entry; `accounts` maps
    an account number to its attributes (or to a ready entry); `more` sets
    further attributes."""
    from korvane.core.zoltem import Server

    def entry(n, value):
        if isinstance(value, tuple):
            return Server({"name": n, "ip": value[0], "port": value[1]})
        return value

    s = types.SimpleNamespace(userid=userid, intervalSeconds=interval, url="http://127.0.0.1:9",
                              technical_analysis_ip="http://127.0.0.1:9",
                              accounts={a: types.SimpleNamespace(actno=a, **v) if isinstance(v, dict) else v
                                        for a, v in (accounts or {}).items()})
    setattr(s, row.auth, auth)
    setattr(s, f"{row.name}_default_serverip", host)
    setattr(s, f"{row.name}_default_serverport", port)
    setattr(s, row.limit, limit)
    setattr(s, row.servers, {n: entry(n, v) for n, v in (servers or {}).items()})
    for k, v in more.items():
        setattr(s, k, v)
    return s


def quick_client(reconnect=0.05, alive=None):
    """The service's TCP client with the reconnect pause (and, when given,
    the quiet period before a probe) made small."""
    from korvane.core.gavrel import Gavrel

    extra = {"reconnect_interval": reconnect}
    if alive is not None:
        extra["alive_interval"] = alive
    return lambda *a, **kw: Gavrel(*a, **extra, **kw)


def stand_up(monkeypatch, row, *, usersettings=None, events=None, hooks=None, journal=False, reconnect=0.05,
             alive=None):
    """A new service of `row` with a recording log (its lines also in
    `events` as "log" with `journal`) and, with a TCP channel, a client that
    reconnects at once; the callbacks `hooks` (the row's connection callbacks
    unless given) recorded in `events`.  Returns (service, events, logs)."""
    mod = row.module
    events = Events() if events is None else events
    logs = record_logs(monkeypatch, mod, events if journal else None)
    if row.channel:
        monkeypatch.setattr(mod, "Gavrel", quick_client(reconnect, alive))
    svc = row.cls()
    for name in row.callbacks if hooks is None else hooks:
        setattr(svc, name, events.hook(name))
    if usersettings is not None:
        svc._usersettings = usersettings
    return svc, events, logs


@pytest.fixture
def stand(monkeypatch, in_tmp):
    """stand(row, *, with_settings=True, on_error=True, hooks=None,
    events=None, journal=False, reconnect=0.05, alive=None, **settings) ->
    (service, events): a service of `row` with a recording log and its
    connection callbacks (or `hooks`) recorded, on_error too unless on_error
    is false; closed after the test."""
    made = []

    def build(row, *, with_settings=True, on_error=True, hooks=None, events=None, journal=False, reconnect=0.05,
              alive=None, **kw):
        hooks = [h for h in (row.callbacks if hooks is None else hooks) if on_error or h != "on_error"]
        svc, ev, _ = stand_up(monkeypatch, row, usersettings=settings(row, **kw) if with_settings else None,
                              events=events, hooks=hooks, journal=journal, reconnect=reconnect, alive=alive)
        made.append(svc)
        return svc, ev

    yield build
    for svc in made:
        svc.close()
