"""A script that keeps what the HTTP client returned exits silently.

The interpreter never frees what a thread still running at exit can reach:
a daemon thread running a function of the script keeps the script's globals,
and so every reply kept there, alive for ever.  Whatever the client hands out
must be an object the interpreter owns outright, so that nothing counts it as
a leak when the process ends.  Each case runs in a fresh interpreter against
the loopback HTTP broker."""

import pytest

from conftest import run_fresh
from sim.http import HttpBroker, Reply

SCRIPT = """
import sys, threading, time
from korvane.core.hobrin import Hobrin
client = Hobrin(sys.argv[1], "")
r = {call}
raw = r.data
print(r.ok, raw.status_code, raw.content, raw.text, repr(raw))
{after}
"""

# A thread of the script's own, still running when the interpreter exits:
# its frame holds the script's globals, which are therefore never freed.
THREAD_STILL_RUNNING = """
def wait_for_ever():
    while True:
        time.sleep(1)
threading.Thread(target=wait_for_ever, daemon=True).start()
"""

CALLS = {"get": 'client.get("/r")', "post": 'client.post("/r", {})'}

AFTERS = {
    "script ends": "",
    "thread still running": THREAD_STILL_RUNNING,
    "only the raw reply kept": "del r, client\n" + THREAD_STILL_RUNNING,
}


@pytest.fixture(scope="module")
def web():
    with HttpBroker() as broker:
        broker.route("/r", Reply.json({"a": "名"}))
        yield broker


@pytest.mark.parametrize("after", AFTERS.values(), ids=AFTERS.keys())
@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_a_kept_reply_leaves_the_exit_silent(web, call, after):
    r = run_fresh(SCRIPT.format(call=call, after=after), web.url)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == "True 200 %r %s <RawReply [200]>\n" % ('{"a": "名"}'.encode(), '{"a": "名"}')
