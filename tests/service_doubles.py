"""Recording stand-ins for the seven services, for tests of the facade.

A `Recorder` offers what the facade may rely on of a service: construction
without arguments, the attributes `on_error` and `_usersettings`, `start()`
and `close()`.  Each call is written to a shared journal as (name, what,
settings seen), so tests see the order of calls across services.  Set
`fail_start` / `fail_close` to an exception to make that call raise.

"""

SERVICES = [
    ("morpex", "korvane.trade.morpex", "Morpex"),
    ("nuvart", "korvane.trade.nuvart", "Nuvart"),
    ("lumaro", "korvane.quote.lumaro", "Lumaro"),
    ("sevrin", "korvane.quote.sevrin", "Sevrin"),
    ("tavelo", "korvane.quote.tavelo", "Tavelo"),
    ("pexolm", "korvane.account.pexolm", "Pexolm"),
    ("rindal", "korvane.account.rindal", "Rindal"),
]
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
