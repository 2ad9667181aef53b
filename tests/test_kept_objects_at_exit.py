"""A script that keeps the package's objects in its globals exits silently.

A thread still running when the interpreter exits is never unwound, so the
globals of the script it runs, and everything kept there, are never freed;
nothing leaked, and nothing may be reported.  The log keeps its promise all
the same: every line logged reaches the file.  Each case runs in a fresh
interpreter; the client cases against the loopback quote broker."""

import pytest

from conftest import run_fresh
from sim.tcp import Broker

THREAD_STILL_RUNNING = """
def wait_for_ever():
    while True:
        time.sleep(1)
threading.Thread(target=wait_for_ever, daemon=True).start()
"""

LOGGER = """
import sys, threading, time
from korvane.core.logger import BackgroundLogger
log = BackgroundLogger("logs", "kept.txt")
log.log("一 line")
"""

# A client and its socket kept too, its module loaded after the log's, so
# that its own exit work runs before the log's exit check.  (An open client
# keeps the script running: the interpreter waits for its threads.)
CLIENT = """
from korvane.core.gavrel import Gavrel
up = threading.Event()
client = Gavrel("127.0.0.1", int(sys.argv[1]), None, {b"#"}, on_connected=lambda m: up.set())
client.connect()
assert up.wait(10)
sock = client.socket
"""

CASES = {
    "logger, script ends": LOGGER,
    "logger, thread still running": LOGGER + THREAD_STILL_RUNNING,
    "only the logger kept by the thread": LOGGER + "del BackgroundLogger\n" + THREAD_STILL_RUNNING,
    "logger and closed client, thread still running": LOGGER + CLIENT + "client.close()\n" + THREAD_STILL_RUNNING,
}


@pytest.fixture(scope="module")
def broker():
    with Broker("quote") as b:
        yield b


@pytest.mark.parametrize("script", CASES.values(), ids=CASES.keys())
def test_kept_objects_leave_the_exit_silent(in_tmp, broker, script):
    r = run_fresh(script, broker.port, cwd=in_tmp)
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    text = (in_tmp / "logs" / "kept.txt").read_text(encoding="utf-8")
    assert text.endswith(" 一 line\n") and text.count("\n") == 1
