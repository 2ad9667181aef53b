"""A script's exit is clean whatever its daemon threads are doing in the library.

A script starts worker threads as daemons and lets them call the library
while its main thread ends.  The interpreter stops daemon threads where they
next ask for the GIL, which may be deep inside a library call, a callback
from a library thread, or a wait the library left without the GIL; none of
that may end the process by a signal or print anything of the runtime's.

Each run is a fresh interpreter: six daemon threads call operations picked
at random from OPERATIONS (every public operation of every service and of
the facade, on one Korvane) while the main thread ends in one of the ways of
ENDINGS.  The facade and its services are in one of the STATES: never
started, started but not entitled, started with no server to reach, or
logged in against the loopback broker (the servers live in this process and
the runs reach them by port).  A run must end with its own exit code (0, or
1 after an uncaught exception, whose traceback is the only thing allowed on
stderr), never by a signal, and print nothing of the runtime's
(FORBIDDEN) on stderr.  A run that fails is reported with the operations
its threads were in when it ended, the lines of its stderr that name what
went wrong, and the end of its stderr as written (the C library's or
OpenSSL's last words before an abort are on no list).

The suite runs ROUNDS runs of every state and ending (and ROUNDS times
CHURN runs of daemon threads that drop clients, ROUNDS times REPLACING runs
of each kind whose on_error replaces itself); `--exit-rounds N` (or
KORVANE_EXIT_ROUNDS=N) runs N of each, so that a fault that strikes one exit
in four cannot hide.  The runs inherit the environment: under the sanitizer
build (scripts/sanitize.sh) its reports end a run or show on its stderr.
"""

import array
import collections
import concurrent.futures
import os
import signal
import socket
import subprocess
import textwrap

import pytest

from conftest import run_fresh
from sim.world import World

ROUNDS = 2
WORKERS = 6
RUN_TIMEOUT = 60         # seconds; a run that hangs at exit fails too
ACCOUNT = "1234567"

# The runtime's own words for an exit gone wrong, and the sanitizers'.
FORBIDDEN = ("terminate called", "Fatal Python error", "Exception ignored", "runtime error:",
             "ERROR: AddressSanitizer")

# ---------------------------------------------------------------- the operations
#
# owner (the Korvane's attribute, "" for the facade itself), method, the
# call's arguments as the script writes them.  Where an operation needs
# something a run does not have (an order of its own to change, a server of
# that name), its arguments take the refusal road.

NQ = '"CME", "NQ", "202509", "", "F"'                  # exchange, symbol, ym, strike, cp
DAY = "datetime.datetime(2025, 6, 10, tzinfo=datetime.timezone.utc)"
SERVER_CALLS = [("get_server_list", ""), ("get_current_server", ""), ("set_sever_by_name", '"nowhere"')]
DOMESTIC_ORDER = (f'DOrderObject(actno="{ACCOUNT}", subactno="", productid="TXFA6", bs="B", ordertype="L", '
                  'price="21730", orderqty="1", ordercondition="R", opencloseflag="0", morpex="N", note="x")')
FOREIGN_ORDER = (f'FOrderObject(actno="{ACCOUNT}", subactno="", exchange="CME", symbol="NQ", '
                 'maturitymonthyear="202509", putorcall="F", strikeprice="", symbol2="", maturitymonthyear2="", '
                 'putorcall2="", strikeprice2="", side1="", side2="", bs="B", ordertype="L", price="21857.25", '
                 'stopprice="0", orderqty="1", ordercondition="R", opencloseflag="0", morpex="N", note="x")')
TRADING_CALLS = [
    ("query_reply", f'"{ACCOUNT}", 0, "", "", "", ""'),
    ("query_match", f'"{ACCOUNT}", 0, "", "", "", ""'),
    ("reload_working_orders", ""),
] + SERVER_CALLS

OPERATIONS = [
    *[("lumaro", f"{verb}_{kind}", '"TXFA6"') for kind in ("trade_bid_offer", "high_low", "open", "settle")
      for verb in ("subscribe", "unsubscribe")],
    ("lumaro", "subscribe_index_data", '"9", "TSE01"'),
    ("lumaro", "unsubscribe_index_data", '"9", "TSE01"'),
    *[("lumaro", f"query_tick_data_{kind}", '"TXFA6"')
      for kind in ("trade", "bid_offer", "high_low", "open", "settle", "before_trade", "before_bid_offer")],
    ("lumaro", "query_index_data", '"TSE01"'),
    *[("lumaro", f"get_subscribe_{kind}", "") for kind in ("trade_bid_offer", "highlow", "open", "index_data")],
    ("lumaro", "get_history_bardata", f'"D", {DAY}, {DAY}, "1", "TXFA6", 5'),
    *[("lumaro", *call) for call in SERVER_CALLS],

    ("sevrin", "subscribe", '"CME", "NQ", "202509", "F", ""'),
    ("sevrin", "unsubscribe", '"CME", "NQ", "202509", "F", ""'),
    *[("sevrin", f"query_tick_data_{kind}", NQ)
      for kind in ("trade", "bid", "offer", "implied", "high_low", "open_close", "settle")],
    ("sevrin", "get_subscribe", ""),
    ("sevrin", "get_history_bardata", f'"D", {DAY}, {DAY}, "1", "CME", "NQ", "202509", "F", "", 5'),
    *[("sevrin", *call) for call in SERVER_CALLS],

    *[("tavelo", f"{verb}_{kind}", item) for kind, item in (("stock", '"2330"'), ("otc", '"5483"'),
                                                           ("index", '"IX0001"'), ("otc_index", '"IX0043"'))
      for verb in ("sub", "unsub")],
    *[("tavelo", f"query_{kind}", item)
      for kind, item in (("base_data", '"2330"'), ("tick_data", '"2330"'), ("tick_open_close", '"2330"'),
                         ("index_data", '"IX0001"'), ("otc_base_data", '"5483"'), ("otc_tick_data", '"5483"'),
                         ("otc_tick_open_close", '"5483"'), ("otc_index_data", '"IX0043"'))],
    ("tavelo", "get_subscribe", ""),
    *[("tavelo", *call) for call in SERVER_CALLS],

    ("morpex", "order", DOMESTIC_ORDER),
    ("morpex", "replace_order", f'DReplaceObject(replacetype="4", orderno="W1", actno="{ACCOUNT}", note="r")'),
    *[("morpex", *call) for call in TRADING_CALLS],

    ("nuvart", "order", FOREIGN_ORDER),
    ("nuvart", "replace_order", f'FReplaceObject(replacetype="4", orderno="W1", actno="{ACCOUNT}", note="r")'),
    *[("nuvart", *call) for call in TRADING_CALLS],

    ("pexolm", "get_margin", f'"{ACCOUNT}", "TWD"'),
    ("pexolm", "get_position", f'"{ACCOUNT}"'),
    ("pexolm", "get_unliquidation", f'"{ACCOUNT}"'),
    ("pexolm", "get_combine", f'"3", "{ACCOUNT}", "TXO", "202501", "21000", "C", "B", 1, "TXO", "202501", '
                              '"21000", "P", "S", 1'),
    ("pexolm", "get_net", f'"{ACCOUNT}"'),
    *[("pexolm", *call) for call in SERVER_CALLS],

    ("rindal", "get_margin", f'"{ACCOUNT}"'),
    ("rindal", "get_position", f'"{ACCOUNT}"'),
    ("rindal", "get_unliquidation", f'"{ACCOUNT}"'),
    *[("rindal", *call) for call in SERVER_CALLS],

    ("", "get_accounts", ""),
    ("", "get_domestic_products", ""),
    ("", "get_domestic_contracts", '"TXF", "F"'),
    ("", "get_domestic_product_info", '"TXF"'),
    ("", "get_exchanges", ""),
    ("", "get_foreign_products", ""),
    ("", "get_foreign_contracts", '"CME", "ES", "F"'),
    # The facade's handlers of its services' reports, which call its on_error.
    *[("", f"{name}_on_error", '"a worker\'s report"')
      for name in ("morpex", "nuvart", "lumaro", "sevrin", "tavelo", "pexolm", "rindal")],
]

CLASSES = {"lumaro": ("korvane.quote.lumaro", "Lumaro"), "sevrin": ("korvane.quote.sevrin", "Sevrin"),
           "tavelo": ("korvane.quote.tavelo", "Tavelo"), "morpex": ("korvane.trade.morpex", "Morpex"),
           "nuvart": ("korvane.trade.nuvart", "Nuvart"), "pexolm": ("korvane.account.pexolm", "Pexolm"),
           "rindal": ("korvane.account.rindal", "Rindal"), "": ("korvane.korvane", "Korvane")}
# What the states and the endings call instead.
LIFE = {"start", "close", "login", "logout"}


# ---------------------------------------------------------------- a run

def label(owner, method):
    return f"{owner or 'korvane'}.{method}"


def expression(owner, method, args):
    return f"k.{owner + '.' if owner else ''}{method}({args})"


# Each worker writes the number of the operation it calls (negative once
# the call has returned) to its slot of the file IN_FLIGHT, mapped into
# memory: what is written survives the process, however it ends.
IN_FLIGHT = "in_flight"

RUN = """
import datetime, faulthandler, mmap, random, sys, threading, time, types
faulthandler.enable()
from korvane.korvane import Korvane
from korvane.trade.ulvada import DOrderObject, DReplaceObject
from korvane.trade.yorvix import FOrderObject, FReplaceObject

URL, REFUSED, SEED = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
STATE, SERVICE_NAMES, ACCOUNT, WORKERS = {state_name!r}, {names!r}, {account!r}, {workers!r}
OPERATIONS = {operations!r}
rng = random.Random(SEED)
k = Korvane()


def start_by_hand(how):
    # Every service started on one set of settings, as a login hands them
    # over; the account services read the address of the second.
    from rigs.services import SERVICES, settings
    s = types.SimpleNamespace()
    for row in SERVICES:
        vars(s).update(vars(settings(row, accounts={{ACCOUNT: dict(company="F002000", groupno="01")}},
                                     lumrao_max_reg_counts=50, sevirn_max_reg_counts=50,
                                     technical_analysis_token="t", **how(row))))
    for row in SERVICES:
        svc = getattr(k, row.name)
        svc._usersettings = s
        svc.start()


def set_up():
{state}


{set_up}


def hook(*args, **kwargs):
    pass


k.on_error = hook
for name in SERVICE_NAMES:
    svc = getattr(k, name)
    for attr in dir(svc):
        if attr.startswith("on_") and getattr(svc, attr) is None:
            setattr(svc, attr, hook)
    if hasattr(svc, "timeoutinterval"):
        svc.timeoutinterval = 0.05        # an unanswered quote query gives up soon

operations = [eval(compile("lambda: " + text, name, "eval")) for name, text in OPERATIONS]
with open({in_flight!r}, "w+b") as f:
    f.truncate(4 * WORKERS)
    in_flight = memoryview(mmap.mmap(f.fileno(), 4 * WORKERS)).cast("i")


def work(i):
    pick = random.Random(SEED * 100 + i)
    while True:
        n = pick.randrange(len(operations))
        in_flight[i] = n + 1
        try:
            operations[n]()
        except Exception:
            pass
        in_flight[i] = -(n + 1)


for i in range(WORKERS):
    threading.Thread(target=work, args=(i,), daemon=True).start()
time.sleep(rng.uniform(0.15, 0.25))
{ending}
"""

# The body of set_up(): how the facade and its services come to the state.
STATES = {
    "never started": "pass",
    "not entitled": "start_by_hand(lambda row: dict(auth=False))",
    # The TCP services reconnect (quickly) to a port that refuses them and
    # report it; the account services' requests are refused.
    "no server": """
from rigs.services import SERVICES, quick_client
for row in SERVICES:
    if row.channel:
        row.module.Gavrel = quick_client(0.05)
start_by_hand(lambda row: dict(host="127.0.0.1" if row.channel else f"http://127.0.0.1:{REFUSED}", port=REFUSED,
                               url=f"http://127.0.0.1:{REFUSED}", technical_analysis_ip=f"http://127.0.0.1:{REFUSED}"))
""",
    "logged in": """
r = k.login(URL, "A123456789", "pw", "", "")
assert r.ok, r
""",
}

# A client started from the main thread keeps the script running until it
# is closed; one started from a daemon thread is closed at exit.  So the
# endings that log out set the state up on the main thread, the others on a
# daemon thread the main thread waits for.
ON_MAIN = "set_up()"
ON_DAEMON = """
up = threading.Thread(target=set_up, daemon=True)
up.start()
up.join()
"""

# ending: (where the state is set up, how the main thread ends)
ENDINGS = {
    "returns": (ON_DAEMON, ""),
    "logout, returns": (ON_MAIN, "k.logout()"),
    # A facade logs in while the main thread ends: the script's own where
    # it was never started, a second one otherwise.
    "login on a daemon thread, returns": (ON_DAEMON, """
other = k if STATE == "never started" else Korvane()
threading.Thread(target=other.login, args=(URL, "A123456789", "pw", "", ""), daemon=True).start()
time.sleep(rng.uniform(0, 0.2))
"""),
    "uncaught exception": (ON_DAEMON, 'raise RuntimeError("the script fails")'),
    "logout on another thread, returns": (ON_MAIN, "threading.Thread(target=k.logout).start()"),
}
EXIT_CODE = {"uncaught exception": 1}
OWN_EXCEPTION = {"uncaught exception": "RuntimeError: the script fails"}


def run_script(state, ending):
    set_up, end = ENDINGS[ending]
    return RUN.format(state=textwrap.indent(STATES[state].strip(), "    "), set_up=set_up.strip(),
                      ending=end.strip(), state_name=state, account=ACCOUNT, workers=WORKERS,
                      in_flight=IN_FLIGHT, names=[owner for owner in CLASSES if owner],
                      operations=[(label(owner, method), expression(owner, method, args))
                                  for owner, method, args in OPERATIONS])


def in_flight(cwd):
    """The operations the run's workers were in when it ended, and those
    they had just returned from."""
    try:
        slots = array.array("i", (cwd / IN_FLIGHT).read_bytes())
    except FileNotFoundError:
        return [], []
    names = [label(owner, method) for owner, method, _ in OPERATIONS]
    return [names[n - 1] for n in slots if n > 0], [names[-n - 1] for n in slots if n < 0]


def verdict(ending, r):
    """What is wrong with run `r` that ended by `ending`, or None."""
    if isinstance(r, subprocess.TimeoutExpired):
        return f"still running after {RUN_TIMEOUT} s"
    problems = []
    want = EXIT_CODE.get(ending, 0)
    if r.returncode < 0:
        try:
            name = signal.Signals(-r.returncode).name
        except ValueError:
            name = str(-r.returncode)
        problems.append(f"killed by {name}")
    elif r.returncode != want:
        problems.append(f"exit code {r.returncode}, not {want}")
    err = r.stderr
    own = OWN_EXCEPTION.get(ending)
    if own is not None:
        # Its own traceback, last: the runtime's words may not hide in it.
        head, found, tail = err.rpartition("Traceback (most recent call last):")
        if not (found and tail.rstrip().endswith(own)) or any(text in tail for text in FORBIDDEN):
            problems.append("its own traceback is not the last thing on stderr")
        err = head if found else err
    found = [text for text in FORBIDDEN if text in err]
    if found:
        problems.append(f"stderr holds {found}")
    if "Traceback" in err:
        problems.append("stderr holds a traceback")
    return "; ".join(problems) or None


def telling_lines(stderr, most=12):
    """The lines of a failed run's stderr that tell what happened."""
    lines = [line.strip() for line in stderr.splitlines()
             if any(text in line for text in FORBIDDEN + ("Traceback", "Error", "File \"<", "#"))]
    return list(dict.fromkeys(lines))[:most]


def stderr_tail(stderr, most_lines=60, most_chars=6000):
    """The end of a failed run's stderr, as it was written: what the C
    library, the C++ runtime or OpenSSL wrote before an abort is on no list."""
    tail = stderr[-most_chars:].splitlines()[-most_lines:]
    cut = len(stderr.splitlines()) - len(tail)
    return ([f"(the first {cut} lines left out)"] if cut > 0 else []) + tail


def failure(case, r, calling, returned):
    """What is wrong with the run of `case` (state, ending, round) whose
    result is `r` (a CompletedProcess, or the TimeoutExpired of one that
    hung), its threads in the operations `calling` and just back from those
    of `returned`, as the test reports it; None when it ended well."""
    state, ending, i = case
    problem = verdict(ending, r)
    if not problem:
        return None
    stderr = getattr(r, "stderr", "") or ""
    if isinstance(stderr, bytes):
        stderr = stderr.decode(errors="replace")
    return (f"{state} / {ending} (run {i}): {problem}\n"
            f"    threads in: {', '.join(calling) or '-'}; just back from: {', '.join(returned) or '-'}"
            + "".join(f"\n    | {line}" for line in telling_lines(stderr))
            + "\n    its stderr:" + ("".join(f"\n    > {line}" for line in stderr_tail(stderr)) or " (empty)"))


def cores():
    """Runs at once: one per usable core, at least two."""
    n = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 2)
    return max(2, n)


# ---------------------------------------------------------------- fixtures

@pytest.fixture(scope="module")
def world():
    saved = {var: os.environ.pop(var, None) for var in
             ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY")}
    try:
        with World(entitle=("tavelo", "nuvart")) as w:
            # Quote packages flowing to the newest connection of each quote
            # server: a run's callbacks are under way at its exit.
            w.feed.run(rate=500)
            w.ffeed.run(rate=200)
            w.sfeed.run(rate=200)
            yield w
    finally:
        os.environ.update({var: value for var, value in saved.items() if value is not None})


@pytest.fixture(scope="module")
def refused_port():
    """A loopback port that refuses connections: bound, not listening."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        yield s.getsockname()[1]


@pytest.fixture
def rounds(request):
    given = request.config.getoption("--exit-rounds") or os.environ.get("KORVANE_EXIT_ROUNDS")
    return int(given) if given else ROUNDS


# ---------------------------------------------------------------- tests

def test_the_table_holds_every_public_operation():
    import importlib

    for owner, (module, name) in CLASSES.items():
        cls = getattr(importlib.import_module(module), name)
        public = {n for n in dir(cls) if not n.startswith("_") and callable(getattr(cls, n))} - LIFE
        assert sorted(method for o, method, _ in OPERATIONS if o == owner) == sorted(public), owner


def test_a_run_that_aborts_shows_its_last_words():
    # A child ends the way the C library ends one after a message of its own
    # (an assertion, "exception not rethrown"): a line on no list, then abort.
    last_words = "child: the last words before abort()"
    r = run_fresh(f"""
        import faulthandler, os, sys
        faulthandler.enable()
        sys.stderr.write({last_words!r} + "\\n")
        sys.stderr.flush()
        os.abort()
    """)
    message = failure(("a state", "returns", 0), r, ["rindal.get_margin"], [])
    # Under the sanitizer pass its runtime reports the abort, with its stack.
    assert "killed by SIGABRT" in message or "ERROR: AddressSanitizer: ABRT" in message, message
    assert "Fatal Python error: Aborted" in message, message
    assert f"> {last_words}" in message, message


def test_the_runtime_s_words_fail_a_run_that_exits_0():
    # A runtime that prints its last words and still exits 0 (an abort
    # caught by a handler of the script's, a sanitizer told to go on).
    r = run_fresh("""
        import sys
        sys.stderr.write("terminate called without an active exception\\n")
    """)
    assert r.returncode == 0, r.stderr
    message = failure(("a state", "returns", 0), r, [], [])
    assert message and "stderr holds ['terminate called']" in message, message


# Clients made, connected, closed and dropped by daemon threads while the
# main thread ends: a client's deallocation lets go of its threads, and a
# thread's own bookkeeping (a weak reference's callback) is Python code, in
# which the interpreter may end the daemon thread at exit.  A very short
# switch interval makes every thread give the GIL up often.  CHURN runs per
# round: the fault struck about one run in thirteen.
CHURN = 30
DROPPED_CLIENTS = """
import sys, threading, time
from korvane.core.gavrel import Gavrel

REFUSED = int(sys.argv[1])
sys.setswitchinterval(1e-6)


def churn():
    while True:
        client = Gavrel("127.0.0.1", REFUSED, None, [], reconnect_interval=0.05)
        try:
            client.connect()        # no new thread once the interpreter is finalising
        except RuntimeError:
            pass
        client.close()
        del client


for _ in range(6):
    threading.Thread(target=churn, daemon=True).start()
time.sleep(0.2)
"""


def children_end_well(runs, script, args, tmp_path, state, calling):
    """Runs `script` (with `args`) in `runs` fresh interpreters at once, as
    many as there are cores; fails with the first few that ended badly."""
    def run(i):
        try:
            return run_fresh(script, *args, cwd=tmp_path, timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired as exc:
            return exc

    with concurrent.futures.ThreadPoolExecutor(cores()) as pool:
        results = list(pool.map(run, range(runs)))
    failed = [problem for i, r in enumerate(results)
              if (problem := failure((state, "returns", i), r, calling, []))]
    assert not failed, f"{len(failed)} of {runs} runs ended badly\n" + "\n".join(failed[:3])


@pytest.mark.slow
def test_clients_dropped_by_daemon_threads_leave_the_exit_clean(refused_port, rounds, tmp_path):
    children_end_well(CHURN * rounds, DROPPED_CLIENTS, [refused_port], tmp_path, "clients dropped", ["Gavrel"])


# A script's on_error that sets a new one in its place while it runs, its
# class with a __del__: once replaced, what the library fetched to call is
# the last reference, and letting go of it runs the __del__, in which the
# interpreter may end the daemon thread at exit.  Four daemon threads report
# to on_error at once, over and over, under a very short switch interval.
# Each kind's operation is one that reports at once, with no server: a
# service refuses to switch servers before it is started; the facade's
# handler of its services' reports (what a service's on_error is once
# logged in) hands the report on.  REPLACING runs of each kind per round.
REPLACING = 5
REPLACED_ON_ERROR = """
import sys, threading, time
from {module} import {cls}

sys.setswitchinterval(1e-6)
owner = {cls}()


class Replacing:
    def __call__(self, *args, **kwargs):
        owner.on_error = Replacing()

    def __del__(self):
        pass


owner.on_error = Replacing()


def report():
    while True:
        try:
            owner.{call}
        except Exception:
            pass


for _ in range(4):
    threading.Thread(target=report, daemon=True).start()
time.sleep(0.2)
"""
# kind: (module, class, the call that reports to on_error)
REPORTERS = {
    "account service": ("korvane.account.pexolm", "Pexolm", 'set_sever_by_name("nowhere")'),
    "quote service": ("korvane.quote.lumaro", "Lumaro", 'set_sever_by_name("nowhere")'),
    "trading service": ("korvane.trade.morpex", "Morpex", 'set_sever_by_name("nowhere")'),
    "facade": ("korvane.korvane", "Korvane", 'pexolm_on_error("a worker\'s report")'),
}


@pytest.mark.slow
@pytest.mark.parametrize("kind", REPORTERS)
def test_an_on_error_that_replaces_itself_leaves_the_exit_clean(rounds, tmp_path, kind):
    module, cls, call = REPORTERS[kind]
    script = REPLACED_ON_ERROR.format(module=module, cls=cls, call=call)
    children_end_well(REPLACING * rounds, script, [], tmp_path, f"{kind}, on_error replaced", [f"{cls}.{call}"])


# A daemon thread ended inside Python code that the library runs: a
# subscription looks its contract up in the subscribed list, which compares
# contracts with their data class's __eq__.  Ended there, the thread must
# let go of nothing: the objects the library's frames hold may be released
# only with the GIL.  The main thread, finalising, lets the GIL go a while
# and then counts the references to the list the lookup holds.
ENDED_IN_A_COMPARISON = """
import os, sys, threading, time
from korvane.quote import sevrin
from rigs.services import SERVICE, quick_client, settings

sevrin.Gavrel = quick_client(0.05)
svc = sevrin.Sevrin()
svc._usersettings = settings(SERVICE["sevrin"], port=int(sys.argv[1]), lumrao_max_reg_counts=50,
                             sevirn_max_reg_counts=50)
up = threading.Thread(target=svc.start, daemon=True)     # its client is closed at exit
up.start()
up.join()
assert svc.subscribe("CME", "NQ", "202509", "F", "") == (True, "")

listed = svc.subscribes
inside = threading.Event()
references = []


def held_in_comparison(self, other):
    references.append(sys.getrefcount(listed))
    inside.set()
    while True:
        time.sleep(0.01)        # the GIL let go until the interpreter ends the thread


class Out:
    # Flushed once more as the interpreter finalises.
    def write(self, text):
        return len(text)

    def flush(self, finalizing=sys.is_finalizing, sleep=time.sleep, write=os.write, end=os._exit):
        if finalizing():
            sleep(0.5)
            if sys.getrefcount(listed) != references[0]:
                write(2, b"the thread the interpreter ended let go of the list it was looking in\\n")
                end(3)


sevrin.FContract.__eq__ = held_in_comparison
sys.stdout = Out()
threading.Thread(target=svc.subscribe, args=("CME", "ES", "202509", "F", ""), daemon=True).start()
inside.wait()
"""


def test_a_thread_ended_in_a_contract_comparison_of_a_subscription_lets_go_of_nothing(refused_port, tmp_path):
    try:
        r = run_fresh(ENDED_IN_A_COMPARISON, refused_port, cwd=tmp_path, timeout=RUN_TIMEOUT)
    except subprocess.TimeoutExpired as exc:
        r = exc
    problem = failure(("sevrin started on a daemon thread", "returns", 0), r, ["sevrin.subscribe"], [])
    assert problem is None, problem


# Each state is a test of its own, so that the states' runs spread over the
# suite's workers; what a run checks is its own process's exit.
@pytest.mark.slow
@pytest.mark.parametrize("state", STATES)
def test_the_exit_is_clean_whatever_the_daemon_threads_do(world, refused_port, rounds, tmp_path, state):
    runs = [(state, ending, i) for i in range(rounds) for ending in ENDINGS]

    def run(case):
        state, ending, i = case
        cwd = tmp_path / f"{list(STATES).index(state)}-{list(ENDINGS).index(ending)}-{i}"
        cwd.mkdir()
        try:
            r = run_fresh(run_script(state, ending), world.web.url, refused_port, i, cwd=cwd,
                          timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired as exc:
            r = exc
        return r, in_flight(cwd)

    with concurrent.futures.ThreadPoolExecutor(cores()) as pool:
        results = list(pool.map(run, runs))

    failed = []
    caught_in = collections.Counter()
    for case, (r, (calling, returned)) in sorted(zip(runs, results), key=lambda x: x[0]):
        problem = failure(case, r, calling, returned)
        if problem:
            caught_in.update(calling)
            failed.append(problem)
    assert not failed, (f"{len(failed)} of {len(runs)} runs ended badly; the operations their threads were in: "
                        + ", ".join(f"{name} {n}" for name, n in caught_in.most_common()) + "\n"
                        + "\n".join(failed))
