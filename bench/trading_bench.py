"""What the trading service benches share: the loopback server process, the
shifted Big5 report frames, the plain-Python report record and quiet log,
the service start, the timed rounds and the table they print."""

import contextlib
import struct
import subprocess
import sys
import time

from korvane.core.common import Common


SERVER = r'''
import socket, struct, sys, threading, time
frames = open(sys.argv[1], "rb").read()
ls = socket.socket(); ls.bind(("127.0.0.1", 0)); ls.listen(4)
print(ls.getsockname()[1], flush=True)
conn = None
send_lock = threading.Lock()   # a keep-alive never cuts into the burst
ALIVE = struct.pack("c9s10s3s3s7sc14s", b"\x13", b"0" * 9, b" " * 10, b"   ", b"API", b"0000000", b"0",
                    b" " * 14) + b"\x00\x00\n"
def keep_alive():
    # The client declares a server that stays silent past its heartbeat
    # interval (30 s) lost, and the bench runs longer than that.
    while True:
        time.sleep(5)
        c = conn
        if c is not None:
            with send_lock:
                try:
                    c.sendall(ALIVE)
                except OSError:
                    pass
def drain(c):
    # The connecting frame is answered; everything after it is read and
    # dropped unparsed, so that the reader never holds the writer up.
    buf = b""
    while len(buf) < 51 or len(buf) < 51 + ((buf[48] << 8) | buf[49]):
        d = c.recv(1 << 16)
        if not d:
            return
        buf += d
    h = struct.pack("c9s10s3s3s7sc14s", b"\x02", b"0" * 9, b"BENCH".ljust(10), b"   ", b"API",
                    b"0000000", b"0", b" " * 14)
    with send_lock:
        c.sendall(h + b"\x00\x00\n")
    while True:
        try:
            if not c.recv(1 << 20):
                return
        except OSError:
            return
def accept():
    # The first connection is the service's: the burst goes there, whatever
    # other connection (a bare-write floor) comes later.
    global conn
    while True:
        c, _ = ls.accept()
        if conn is None:
            conn = c
        threading.Thread(target=drain, args=(c,), daemon=True).start()
threading.Thread(target=accept, daemon=True).start()
threading.Thread(target=keep_alive, daemon=True).start()
for line in sys.stdin:
    if line.strip() == "burst":
        with send_lock:
            conn.sendall(frames)
        print("sent", flush=True)
'''


def header(function, seq, encode):
    return struct.pack("c9s10s3s3s7sc14s", b"0", b"090000000", seq.encode().ljust(10), function.encode(), b"API",
                       b"0000000", encode, b" " * 14)


def frame(function, seq, texts):
    body = "\x01".join(texts).encode("big5")
    plain = header(function, seq, b"1") + struct.pack(">H", len(body)) + body + b"\n"
    return Common.bit_array_to_shift_left(50, plain)


class PyReport:
    def __init__(self, names, data, floats, numbers):
        for i, name in enumerate(names):
            v = data[i]
            if i in floats:
                v = Common.parse_float(v)
            elif i in numbers:
                v = Common.parse_number(v)
            setattr(self, name, v)


class NullLog:
    def log(self, line):
        pass

    def close(self):
        pass


def launch_server(frames_file):
    """The server process writing the frames in `frames_file` on "burst", and
    the port it listens on."""
    server = subprocess.Popen([sys.executable, "-c", SERVER, frames_file], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    return server, int(server.stdout.readline())


def start_service(svc, prefix, devnull):
    """Start the service and wait until it is connected and numbering from
    the server's prefix."""
    with contextlib.redirect_stdout(devnull):
        svc.start()
    deadline = time.monotonic() + 10
    while svc._replylogic._beginseq != prefix or not svc._gavrel.connected:
        if time.monotonic() > deadline:
            raise SystemExit("the bench server did not answer")
        time.sleep(0.01)


# The rounds time the CPU time of the timing thread: on a machine that other
# work shares, the time this thread waits for a core does not count (the
# log's writer thread, which makes texts beside it, does not either, as on a
# machine with a core to spare).
clock = time.thread_time


def timed_rounds(svc, twin, reqs, frames, rounds, fresh, prefix, devnull, floor=None):
    """Times of order() over `reqs` and of the frame handler over `frames`,
    for the service ("kv") and its twin ("py"), each on fresh order logic
    from fresh(side, obj), one list per path with one entry per round; every
    other round with a log that drops its lines, to show what the log costs
    on both sides.  With `floor` (a function of n that returns the seconds
    of n bare writes of the order's frame), the floor is timed in each round
    with a real log too, so each round's ratio compares one moment."""
    n = len(reqs)
    counted = [0]

    def count(_):
        counted[0] += 1
    svc.on_reply = svc.on_match = twin.on_reply = twin.on_match = count
    times = {k: [] for k in ("order kv", "order py", "reports kv", "reports py", "quiet kv", "quiet py", "floor")}
    real_log = svc.logger
    for rnd in range(2 * rounds):
        quiet = rnd % 2 == 1
        svc.logger = twin.logger = NullLog() if quiet else real_log
        for side, obj in (("kv", svc), ("py", twin)):
            fresh(side, obj)
            place, handle = obj.order, obj._gavrel_on_message
            with contextlib.redirect_stdout(devnull):
                t0 = clock()
                for r in reqs:
                    place(r)
                t1 = clock()
            counted[0] = 0
            t2 = clock()
            for f in frames:
                handle(f)
            t3 = clock()
            assert counted[0] == 3 * n, (side, counted[0])
            # The order that order() tracked ("1": sent), confirmed and filled,
            # not one the reports had to create.
            order = obj._replylogic._SeqData[f"{prefix}0002"]
            assert (order.statuscode, order.matchqty, order.nomatchqty) == ("0003", 1, 1), (side, order)
            assert order.rawstatus.startswith("1"), (side, order.rawstatus)
            if quiet:
                times["quiet " + side].append(t1 - t0)
            else:
                times["order " + side].append(t1 - t0)
                times["reports " + side].append(t3 - t2)
        if floor is not None and not quiet:
            times["floor"].append(floor(n))
    svc.logger = twin.logger = real_log
    return times


def median(values):
    v = sorted(values)
    m = len(v) // 2
    return v[m] if len(v) % 2 else (v[m - 1] + v[m]) / 2


def verdict(value, target, at_least):
    met = value >= target if at_least else value <= target
    return "met" if met else "NOT met"


def print_target(label, ratios, target, at_least=True, unit="x", fmt="{:.1f}"):
    """One line: the median and best of per-round figures beside the
    target, and whether the median meets it."""
    med = median(ratios)
    best = max(ratios) if at_least else min(ratios)
    sign = ">=" if at_least else "<="
    print(f"{label}: median {fmt.format(med)}{unit}, best {fmt.format(best)}{unit} "
          f"(target {sign} {fmt.format(target)}{unit}, {verdict(med, target, at_least)})")


def print_table(times, n, rounds, order_target, reports_target):
    """Per-item cost (median of rounds) of each path on both sides, and the
    ratio of each round (twin over korvane, timed side by side) against its
    target, median and best."""
    print(f"{n} orders, {2 * n} report frames, {rounds} rounds (median of rounds; best beside it)")
    print(f"{'path':<10} {'korvane us':>11} {'python us':>10} {'ratio':>7} {'best':>6} {'target':>8}")
    ratios = {}
    for path, per, goal in (("order()", n, order_target), ("reports", 2 * n, reports_target)):
        key = "order" if path == "order()" else "reports"
        r = [p / k for k, p in zip(times[key + " kv"], times[key + " py"])]
        ratios[key] = r
        k, p = median(times[key + " kv"]) / per * 1e6, median(times[key + " py"]) / per * 1e6
        print(f"{path:<10} {k:>11.2f} {p:>10.2f} {median(r):>6.1f}x {max(r):>5.1f}x {'>= ' + str(goal) + 'x':>8} "
              f"{verdict(median(r), goal, True)}")
    k, p = median(times["quiet kv"]) / n * 1e6, median(times["quiet py"]) / n * 1e6
    print(f"order() with a log that drops its lines: {k:.2f} us against {p:.2f} us, {p / k:.1f}x")
    return ratios
