import fcntl
import json
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))


def _import_unrewritten(name):
    """Import `name` past pytest's assertion rewriting.  pytest rewrites the
    asserts of every module of a plugin's package (hypothesis is one) as it
    is imported, and keeps no cache of the result where bytecode is not
    written: about two seconds in every process of a run (each worker, and
    the main process when it writes its summary).  Those asserts are the
    library's own; the tests' asserts are still rewritten."""
    hooks = [f for f in sys.meta_path if type(f).__name__ == "AssertionRewritingHook"]
    for hook in hooks:
        sys.meta_path.remove(hook)
    try:
        __import__(name)
    finally:
        sys.meta_path[0:0] = hooks


for _name in ("hypothesis", "hypothesis.internal.observability"):
    _import_unrewritten(_name)

from rigs.services import stand  # noqa: E402,F401  (fixture)


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    """Run the test with the working directory in a fresh temporary folder."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def keep_module(monkeypatch):
    """keep_module(mod) before a test changes the module `mod`: at its end,
    once the test's monkeypatching is undone, the module's names are exactly
    what they were, in their order.  A name deleted and set again moves to
    the end of the module's dict, and other tests read the names in order."""
    kept = []

    def keep(module):
        kept.append((module, list(vars(module).items())))
        return module

    yield keep
    monkeypatch.undo()
    for module, items in reversed(kept):
        names = vars(module)
        for name in set(names) - {name for name, _ in items}:
            del names[name]
        order = list(names)
        # From the first name out of place on, every name set again in turn.
        first = next((i for i, (name, _) in enumerate(items) if i >= len(order) or order[i] != name), len(items))
        for i, (name, value) in enumerate(items):
            if i >= first:
                names.pop(name, None)
            if names.get(name, names) is not value:
                names[name] = value


@pytest.fixture
def no_proxy(monkeypatch):
    """A proxy from the environment would take loopback requests elsewhere."""
    for var in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
        monkeypatch.delenv(var, raising=False)


@pytest.fixture
def web(no_proxy):
    """The loopback web server (tests/sim/http.py), without routes."""
    from sim.http import HttpBroker

    with HttpBroker() as broker:
        yield broker


@pytest.fixture
def refused_port():
    """A loopback port that refuses connections for the whole test: bound but
    not listening, so that no other process (a parallel test) takes it and a
    client's own port never equals it (a self-connect would be accepted)."""
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        yield s.getsockname()[1]


def fresh_env(env=None):
    """The environment of a fresh interpreter with this package (and these
    tests' helpers) on its path, updated with `env`."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    if env:
        full_env.update(env)
    return full_env


def run_fresh(code, *args, env=None, timeout=60, cwd=None, input=None):
    """Run `code` (dedented) in a fresh interpreter with this package on its
    path; returns the finished subprocess.CompletedProcess (text mode)."""
    import subprocess
    import textwrap

    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                          env=fresh_env(env), capture_output=True, text=True, timeout=timeout,
                          cwd=cwd, input=input)


def spawn_fresh(code, *args, env=None, **popen):
    """Start `code` (dedented) in a fresh interpreter with this package on its
    path, its output and errors piped; returns the subprocess.Popen."""
    import subprocess
    import textwrap

    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *map(str, args)], env=fresh_env(env),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, **popen)


def reap(proc):
    """Ends a process spawn_fresh started if it still runs, and closes its
    pipes."""
    if proc.poll() is None:
        proc.kill()
        proc.wait()
    proc.stdout.close()
    proc.stderr.close()


TWO_FIRST_CALLS = """
import threading, time
threads = [threading.Thread(target=call) for _ in range(2)]
threads[0].start()
time.sleep(0.3)
threads[1].start()
for t in threads:
    t.join()
print("both finished")
"""


def assert_two_first_calls_finish(setup, *args, timeout=20):
    """Runs `setup`, which defines call(), in a fresh interpreter, then call()
    from two threads, the second 0.3 s after the first: both must finish
    (no deadlock between the first calls)."""
    import subprocess
    import textwrap

    try:
        r = run_fresh(textwrap.dedent(setup) + TWO_FIRST_CALLS, *args, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail("the two threads deadlocked")
    assert r.returncode == 0, r.stderr
    assert "both finished" in r.stdout


def assert_exports(module, names, *, ordered=True, public=None):
    """`module`'s public names are `names` (in the order the module defines
    them, unless `ordered` is false), and a star import yields exactly those
    names, bound to the same objects.  `public` stands for the module's list
    of names where a test may have reordered it."""
    if public is None:
        public = [n for n in vars(module) if not n.startswith("_")]
    assert (public if ordered else set(public)) == (names if ordered else set(names))
    ns = {}
    exec(f"from {module.__name__} import *", ns)
    assert set(ns) - {"__builtins__"} == set(names)
    for name in names:
        assert ns[name] is getattr(module, name), name


def assert_same_dataclass(cls, twin):
    """`cls` is the data class that `twin`, declared in Python, is: the same
    fields with the same options, parameters and match arguments, no hashing."""
    import dataclasses

    def facts(c):
        return [(f.name, f.type, f.default, f.default_factory, f.init, f.repr, f.hash, f.compare, f.kw_only)
                for f in dataclasses.fields(c)]

    assert dataclasses.is_dataclass(cls)
    assert facts(cls) == facts(twin)
    assert repr(cls.__dataclass_params__) == repr(twin.__dataclass_params__)
    assert cls.__match_args__ == twin.__match_args__
    assert cls.__hash__ is None and twin.__hash__ is None


def error_text(call, exc=TypeError):
    """The text of the `exc` that call() raises."""
    with pytest.raises(exc) as info:
        call()
    return str(info.value)


def bad_calls(params):
    """Call shapes that every signature with these parameters refuses."""
    n = len(params)
    yield (), {"bogus": 1}
    yield tuple(range(n + 1)), {}
    yield tuple(range(n + 2)), {}
    yield tuple(range(n)), {"bogus": 1}
    yield tuple(range(n + 1)), {"bogus": 1}          # the keyword is reported first
    if n:
        yield (), {}
        yield tuple(range(n - 1)), {}
        yield (0,), {params[0]: 0}
        yield tuple(range(n + 1)), {params[0]: 0}
        yield (), {**{p: 0 for p in params}, "Bogus": 2}
    if n >= 2:
        yield (), {params[-1]: 0}
        yield (), {p: 0 for p in params[1:]}
    if n >= 3:
        yield (0,), {params[-1]: 0}


def assert_argument_errors_like(real, twin, params, *, untwin=lambda text: text):
    """Every call shape of bad_calls(params) fails on `real` with the text the
    interpreter gives for `twin`, the same signature declared in Python
    (`untwin` maps the twin's names to the real ones)."""
    seen = 0
    for args, kwargs in bad_calls(params):
        expected = untwin(error_text(lambda: twin(*args, **kwargs)))
        assert error_text(lambda: real(*args, **kwargs)) == expected, (args, kwargs)
        seen += 1
    assert seen >= 5


def rotate_body(frame, header_length=50, *, right=False):
    """The trading channel's frame transform written out by hand, apart from
    the package and the loopback broker: byte i past the header rotated left
    (or, with right=True, back right) by (i - header_length) % 7 + 1 bits."""
    out = bytearray(frame)
    for i in range(header_length, len(out)):
        r = (i - header_length) % 7 + 1
        if right:
            r = 8 - r
        out[i] = ((out[i] << r) | (out[i] >> (8 - r))) & 0xFF
    return bytes(out)


def run_threads(n, fn, *, timeout=60):
    """Run fn(i) for i in range(n) on n threads started together; returns the
    results in order, re-raising the first exception of any thread."""
    import threading

    barrier = threading.Barrier(n)
    results = [None] * n
    errors = []

    def body(i):
        try:
            barrier.wait()
            results[i] = fn(i)
        except BaseException as exc:  # reported to the caller below
            errors.append(exc)

    threads = [threading.Thread(target=body, args=(i,), daemon=True) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
        if t.is_alive():
            raise TimeoutError(f"thread did not finish within {timeout} s")
    if errors:
        raise errors[0]
    return results


def native_growth(cycle, per_batch, *, warm_up=200, batches=5):
    """Bytes of C heap that `per_batch` calls of cycle() leave in use: the
    median over `batches` batches, after `warm_up` calls have filled the
    allocator's pools and the caches.  A leak grows every batch alike; the
    allocator's own steps (a new arena or pool, a trim) move single batches
    either way."""
    import ctypes
    import gc

    class Mallinfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in
                    ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                     "uordblks", "fordblks", "keepcost")]

    libc = ctypes.CDLL(None)
    if not hasattr(libc, "mallinfo2"):
        pytest.skip("needs glibc's mallinfo2")
    libc.mallinfo2.restype = Mallinfo2

    def in_use():
        gc.collect()
        m = libc.mallinfo2()
        return m.uordblks + m.hblkhd

    for _ in range(warm_up):
        cycle()
    grown = []
    for _ in range(batches):
        before = in_use()
        for _ in range(per_batch):
            cycle()
        grown.append(in_use() - before)
    return sorted(grown)[batches // 2]


def plain_connection(broker):
    """One connection to the loopback broker from a plain socket, closed
    once the broker has it: the baseline of what the broker itself keeps per
    connection, for native_growth."""
    import socket

    n = broker.connections
    s = socket.create_connection(("127.0.0.1", broker.port))
    broker.wait_connections(n + 1)
    s.close()


def run_example(name, cwd, timeout=60):
    """Run examples/<name> as a user would, in a fresh interpreter with this
    package on its path, in the folder `cwd`."""
    import subprocess

    example = os.path.join(os.path.dirname(__file__), "..", "examples", name)
    # Its own temporary folder, which it must leave as it found it.
    temp = os.path.join(str(cwd), "example-tmp")
    os.mkdir(temp)
    env = dict(fresh_env(), TMPDIR=temp)
    done = subprocess.run([sys.executable, example], capture_output=True, text=True, timeout=timeout, cwd=cwd,
                          env=env)
    left = os.listdir(temp)
    assert left == [], f"{name} left {left} in its temporary folder"
    os.rmdir(temp)
    return done


# ---------------------------------------------------------------- running in parallel
#
# The suite runs on several worker processes (pytest-xdist, `-n auto` in
# pyproject.toml).  Tests marked `serial` measure what other tests running at
# the same time would disturb (CPU share, time taken); a test that measures
# only its own process (its memory, threads or descriptors) is not one: the
# other tests run in other processes.  The serial tests are held back until
# every other test of the run has finished, then one worker runs them one
# after another while the others end (see _SerialLastScheduling).  As a
# guard beside that order, every worker takes a shared lock on one file of
# the run for each test it runs, a serial test takes it exclusively; a second
# lock, the gate, lets a waiting serial test in before new tests start.

MAX_WORKERS = 12


@pytest.hookimpl(optionalhook=True)
def pytest_xdist_auto_num_workers(config):
    """Two workers per usable core, at most MAX_WORKERS: most tests
    wait on a socket or a child process, and a worker starts in a few seconds
    of a core (the asserts are rewritten once for all of them, see below).
    PYTEST_XDIST_AUTO_NUM_WORKERS still decides where it is set."""
    given = os.environ.get("PYTEST_XDIST_AUTO_NUM_WORKERS")
    if given:
        return int(given)
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    return max(2, min(2 * cores, MAX_WORKERS))


def _serial(item):
    return item.get_closest_marker("serial") is not None


def _slow(item):
    return item.get_closest_marker("slow") is not None


def pytest_collection_modifyitems(config, items):
    if hasattr(config, "workerinput"):
        # Stable: the order of the others is kept, and every worker sorts alike.
        items.sort(key=_serial)


class _RunLock:
    """The workers' shared/exclusive lock of one run (flock on two files in
    the run's temporary folder, which every worker's own folder sits in)."""

    def __init__(self, folder):
        self.folder = folder
        self.gate = os.open(os.path.join(folder, "serial.gate"), os.O_RDWR | os.O_CREAT, 0o600)
        self.main = os.open(os.path.join(folder, "serial.lock"), os.O_RDWR | os.O_CREAT, 0o600)

    def hold(self, exclusive):
        if exclusive:
            fcntl.flock(self.gate, fcntl.LOCK_EX)
            fcntl.flock(self.main, fcntl.LOCK_EX)
        else:
            fcntl.flock(self.gate, fcntl.LOCK_SH)   # waits while a serial test waits or runs
            fcntl.flock(self.gate, fcntl.LOCK_UN)
            fcntl.flock(self.main, fcntl.LOCK_SH)

    def release(self):
        fcntl.flock(self.main, fcntl.LOCK_UN)
        fcntl.flock(self.gate, fcntl.LOCK_UN)


def _marked_ids_path(folder, worker):
    return os.path.join(folder, f"marked-tests.{worker}.json")


def pytest_addoption(parser):
    parser.addoption("--system-kills", type=int, default=None,
                     help="broker connection kills in the system test under faults (its full count: 120)")
    parser.addoption("--exit-rounds", type=int, default=None,
                     help="runs of each state and ending in the exit test with daemon threads "
                          "(KORVANE_EXIT_ROUNDS too; by hand: 20)")


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    # The run's temporary folders (the workers' sit in it) in one folder of
    # its own, removed when the run ends: a run leaves nothing behind.
    if not hasattr(config, "workerinput") and not config.option.basetemp:
        import tempfile
        config.option.basetemp = config._korvane_basetemp = tempfile.mkdtemp(prefix="korvane-tests-")
    config.addinivalue_line("markers", "serial: measures CPU share or time taken; runs alone, after the others")
    config.addinivalue_line("markers", "slow: takes seconds; sent out first, shared among the workers")
    basetemp = getattr(config, "workerinput", None) and config.option.basetemp
    if basetemp:
        config._korvane_run_lock = _RunLock(os.path.dirname(os.path.abspath(basetemp)))
    rewritten = getattr(config, "workerinput", {}).get("korvane_rewritten")
    if rewritten:
        _read_rewritten_from(rewritten)


@pytest.hookimpl(tryfirst=True)
def pytest_collection_finish(session):
    """A worker tells the scheduler which of its tests are serial and which
    slow, before xdist sends it the worker's collection (both sides share the
    run's folder)."""
    lock = getattr(session.config, "_korvane_run_lock", None)
    if lock is None:
        return
    worker = session.config.workerinput["workerid"]
    path = _marked_ids_path(lock.folder, worker)
    with open(path + ".part", "w") as f:
        json.dump({"serial": [item.nodeid for item in session.items if _serial(item)],
                   "slow": [item.nodeid for item in session.items if _slow(item)]}, f)
    os.replace(path + ".part", path)


@pytest.hookimpl(tryfirst=True, optionalhook=True)
def pytest_xdist_make_scheduler(config, log):
    if config.getvalue("dist") != "load":
        return None
    return _SerialLastScheduling(config, log)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    lock = getattr(item.config, "_korvane_run_lock", None)
    if lock is None:
        yield
        return
    lock.hold(_serial(item))
    try:
        yield
    finally:
        lock.release()


try:
    from xdist.scheduler import LoadScheduling
except ImportError:     # without pytest-xdist the suite runs in one process
    LoadScheduling = object


class _SerialLastScheduling(LoadScheduling):
    """xdist's load scheduling, with the serial tests held back: they go
    out only once every other test has finished, all to one worker, while
    the other workers are shut down.  Without that, a worker that ran out of
    tests would start a serial test while others still had a queue of their
    own, and those queues would then wait on the serial tests one by one.
    The slow tests go out first, shared among the workers' first batches,
    so that none of them starts late and ends the run alone.

    (A worker runs a test only once it has the next one, or is told to shut
    down: so the last test of each other worker is let go by shutting that
    worker down, and the serial tests are sent once those have ended.)"""

    def __init__(self, config, log=None):
        super().__init__(config, log)
        self.serial = frozenset()       # indices of the serial tests
        self.slow = []                  # indices of the slow tests not yet sent
        self.slow_per_batch = 1
        self.serial_node = None         # the worker chosen to run them

    def schedule(self):
        if self.collection is None and self.collection_is_completed:
            self.serial, self.slow = self._marked_indices()
            self.slow_per_batch = max(1, -(-len(self.slow) // max(1, len(self.node2pending))))
        super().schedule()
        if self.pending and not self._others_left():
            self._start_serial()            # a run too small to have queues

    def _marked_indices(self):
        node, ids = next(iter(self.node2collection.items()))
        try:
            # where xdist puts the workers' own folders (pytest's, not public)
            folder = self.config._tmp_path_factory.getbasetemp()
            with open(_marked_ids_path(folder, node.gateway.id)) as f:
                marked = json.load(f)
        except (AttributeError, OSError):
            return frozenset(), []      # plain load scheduling; the run lock still keeps them alone
        serial, slow = set(marked["serial"]), set(marked["slow"])
        return (frozenset(i for i, nodeid in enumerate(ids) if nodeid in serial),
                [i for i, nodeid in enumerate(ids) if nodeid in slow and nodeid not in serial])

    def _held(self):
        return self.serial_node is None or self.serial_node not in self.node2pending

    def _others_left(self):
        return any(i not in self.serial for i in self.pending)

    def _send_tests(self, node, num):
        if not self._held():
            return super()._send_tests(node, num)
        chosen = [i for i in self.pending if i not in self.serial and i not in self.slow][:num]
        if self.slow and num:
            first, self.slow = self.slow[:min(num, self.slow_per_batch)], self.slow[min(num, self.slow_per_batch):]
            chosen = first + chosen[:num - len(first)]
        if chosen:
            taken = set(chosen)
            self.pending[:] = [i for i in self.pending if i not in taken]
            self.node2pending[node].extend(chosen)
            node.send_runtest_some(chosen)

    def check_schedule(self, node, duration=0):
        if self.pending and not self._others_left():
            self._start_serial()
        else:
            super().check_schedule(node, duration)

    def remove_node(self, node):
        crashed = super().remove_node(node)
        if self.pending and not self._others_left():
            self._start_serial()
        return crashed

    def _start_serial(self):
        """Once the other tests are all sent: choose the worker with the
        fewest left, shut the others down so that each runs its last test,
        and give the chosen one the serial tests once those have ended."""
        if self._held():
            if any(len(pending) > 1 for pending in self.node2pending.values()):
                return
            live = [n for n in self.node2pending if not n.shutting_down]
            if not live:
                return                  # a worker that starts later takes them
            self.serial_node = min(live, key=lambda n: len(self.node2pending[n]))
            for n in live:
                if n is not self.serial_node:
                    n.shutdown()
        if all(not pending for n, pending in self.node2pending.items() if n is not self.serial_node):
            super()._send_tests(self.serial_node, len(self.pending))
            self.serial_node.shutdown()


# ---------------------------------------------------------------- the asserts rewritten once
#
# pytest rewrites the asserts of every test module as it imports it, so that
# a failed assert shows its values: about three milliseconds an assert, some
# seven seconds for this suite, which every worker would spend again (no
# cache is kept where bytecode is not written, and a fresh clone has none).
# Before the workers start, the main process rewrites the run's test modules
# once, on as many processes as there will be workers, into a folder of the
# run that the workers then read them from.  pytest's own functions write
# and read those files, so a module runs exactly as the worker would have
# rewritten it; should they change, a worker finds no file it can use and
# rewrites the module itself, as before.

_rewrite_config = None      # the main process's config, for the forked rewriters


def _rewritten_dir(folder, source):
    """Where the rewritten form of the module `source` is kept in `folder`
    (the module's own folder, below `folder`: no two sources meet)."""
    import pathlib

    return pathlib.Path(folder).joinpath(*pathlib.Path(source).parts[1:-1])


def _read_rewritten_from(folder):
    """In a worker: pytest looks for rewritten modules in `folder`."""
    import functools

    from _pytest.assertion import rewrite

    rewrite.get_cache_dir = functools.partial(_rewritten_dir, folder)


def _modules_to_rewrite(config):
    """The test modules and conftest files under the run's arguments."""
    import fnmatch

    patterns = [*config.getini("python_files"), "conftest.py"]
    found = set()
    for arg in config.args:
        path = os.path.join(str(config.invocation_params.dir), arg.split("::")[0])
        if os.path.isfile(path):
            found.add(os.path.abspath(path))
            continue
        for folder, dirs, files in os.walk(path):
            dirs[:] = [d for d in dirs if not d.startswith((".", "__"))]
            found.update(os.path.abspath(os.path.join(folder, name)) for name in files
                         if name.endswith(".py") and any(fnmatch.fnmatch(name, p) for p in patterns))
    return sorted(found, key=os.path.getsize, reverse=True)     # the longest first, for balance


def _rewrite_into(job):
    """In a forked rewriter: rewrite one module into its file."""
    import pathlib

    from _pytest.assertion import rewrite

    source, pyc = job
    try:
        source_hash, code = rewrite._rewrite_test(pathlib.Path(source), _rewrite_config)
    except Exception:
        return      # the worker meets the fault itself, and reports it as pytest does
    part = f"{pyc}.{os.getpid()}"
    with open(part, "wb") as f:
        rewrite._write_pyc_fp(f, source_hash, code)
    os.replace(part, pyc)


@pytest.hookimpl(tryfirst=True)
def pytest_sessionstart(session):
    """In the main process of a parallel run, before the workers start:
    rewrite the run's test modules once, side by side."""
    global _rewrite_config
    import concurrent.futures
    import multiprocessing
    import shutil
    import tempfile

    config = session.config
    if hasattr(config, "workerinput") or config.pluginmanager.get_plugin("dsession") is None:
        return
    if config.getoption("assertmode", "rewrite") != "rewrite":
        return
    try:
        from _pytest.assertion import rewrite

        tail = rewrite.PYC_TAIL
        rewrite._rewrite_test, rewrite._write_pyc_fp, rewrite.get_cache_dir  # noqa: B018  (all there?)
    except (ImportError, AttributeError):
        return          # another pytest: every worker rewrites its modules
    modules = _modules_to_rewrite(config)
    if not modules:
        return
    folder = tempfile.mkdtemp(prefix="korvane-asserts-")
    jobs = []
    for source in modules:
        where = _rewritten_dir(folder, source)
        where.mkdir(parents=True, exist_ok=True)
        jobs.append((source, str(where / (os.path.basename(source)[:-3] + tail))))
    processes = min(len(jobs), max(1, config.getoption("numprocesses", 1) or 1), os.cpu_count() or 1)
    _rewrite_config = config
    try:
        # Forked, so that each rewriter has the run's settings; the main
        # process has no threads yet (the workers start after this hook).
        with concurrent.futures.ProcessPoolExecutor(processes, mp_context=multiprocessing.get_context("fork")) as pool:
            list(pool.map(_rewrite_into, jobs))
    except Exception:
        shutil.rmtree(folder, ignore_errors=True)
        return          # the workers rewrite their modules themselves
    finally:
        _rewrite_config = None
    config._korvane_rewritten = folder


@pytest.hookimpl(optionalhook=True)
def pytest_configure_node(node):
    folder = getattr(node.config, "_korvane_rewritten", None)
    if folder:
        node.workerinput["korvane_rewritten"] = folder


def pytest_unconfigure(config):
    import shutil

    folder = getattr(config, "_korvane_rewritten", None)
    if folder:
        shutil.rmtree(folder, ignore_errors=True)
    made = getattr(config, "_korvane_basetemp", None)
    if made:
        shutil.rmtree(made, ignore_errors=True)
