"""Cost of the domestic trading service on its two hot paths, and reports per
second end to end over loopback.

  order()     a request record to bytes on the wire (checkmode "0"): the
              checks, the packet, numbering and tracking, the log line and
              the write, with the real logger, limiter and socket
  reports     a shifted Big5 order report (300) and match report (301) from
              the frame to on_reply / on_match, called the way the TCP
              client calls the frame handler
  end to end  a burst of report frames written by a separate server process
              over 127.0.0.1, until the last on_reply
  signed      order() with checkmode "1", absolute µs per order, for a
              2048-bit RSA and a P-256 certificate (the signer keeps the key)

order() and reports are timed against a twin written in plain Python in this
file from the same rules (the order logic's twin is bench_orders.PyBrisen),
sharing the same connection, logger, limiter, records and frame builder, in
the same run: best of several rounds on fresh order logic.

    PYTHONPATH=build/dev-<tag>/pkg python3.12 bench/bench_morpex.py [--orders N] [--rounds R]
"""

import argparse
import contextlib
import os
import struct
import subprocess
import sys
import tempfile
import threading
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(1, os.path.join(os.path.dirname(HERE), "tests"))   # the report layouts of the loopback server


from bench_orders import PyBrisen  # noqa: E402
from korvane.core.common import Common  # noqa: E402
from korvane.core.gavrel import Gavrel, Raw, ServiceSpec  # noqa: E402
from korvane.core.error import Error  # noqa: E402
from korvane.core.limiter import Limiter  # noqa: E402
from korvane.core.logger import BackgroundLogger  # noqa: E402
from korvane.trade import morpex  # noqa: E402
from korvane.trade.brisen import Brisen  # noqa: E402
from korvane.trade.ulvada import DOrderObject, DOrderResponse  # noqa: E402
from sim.trading import R300, R301  # noqa: E402

ACCOUNT = "1234567"
PREFIX = "BENCH"

# ---------------------------------------------------------------- the server process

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
    global conn
    while True:
        c, _ = ls.accept()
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


def report_frames(n):
    """An acknowledgement and a fill for each of the orders PREFIX0002..:
    shifted, Big5 bodies."""
    out = []
    for i in range(n):
        seq = f"{PREFIX}{i + 2:04d}"
        r = [""] * 36
        r[0], r[1], r[2], r[3], r[5], r[6], r[7], r[8] = str(i), f"N{i}", f"N{i}", "0", f"A{i:06d}", "1", \
            "F002000", ACCOUNT
        r[10], r[11], r[12], r[13], r[14], r[15], r[16], r[17], r[18] = "TXFA6", "B", "L", "21730.0", "2", "R", \
            "0", "0", "2"
        r[19], r[20], r[30], r[35] = "0000", "委託成功", "測試備註", seq
        m = [""] * 32
        m[0], m[1], m[3], m[5], m[7], m[8], m[10], m[11] = str(i), f"N{i}", "1", f"A{i:06d}", "F002000", ACCOUNT, \
            "TXFA6", "B"
        m[12], m[13], m[15], m[16], m[17], m[18] = "21731.0", "1", "2", "1", "1", f"E{i}"
        out.append(frame("300", seq + " ", r))
        out.append(frame("301", seq + " ", m))
    return out


# ---------------------------------------------------------------- plain Python twin

class PySend200:
    def __init__(self):
        for name, value in (("exectype", ""), ("orderno", ""), ("productkind", ""), ("brokerid", ""),
                            ("investoracno", ""), ("subact", ""), ("productid", ""), ("bs", ""),
                            ("ordertype", ""), ("price", 0), ("orderqty", 0), ("ordercondition", ""),
                            ("opencloseflag", ""), ("ae", ""), ("odrsrc", "s"), ("odrmedia", ""),
                            ("order_src", "A"), ("infor_src", "999"), ("device", ""), ("flowgroup", ""),
                            ("tradedate", ""), ("ip", ""), ("id", "N"), ("oridata", ""), ("signdata", ""),
                            ("note", ""), ("op", ""), ("aeflag", "0"), ("loginid", "")):
            setattr(self, name, value)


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


class PyMorpex:
    """Order entry and the frame handler as plain Python, on the service's
    own connection, logger, limiter and settings."""

    def __init__(self, svc):
        self._usersettings = svc._usersettings
        self._gavrel = svc._gavrel
        self.logger = svc.logger
        self._limmiter = svc._limmiter
        self._enabled = True
        self._replylogic = PyBrisen()
        self.on_error = self.on_reply = self.on_match = None

    def order(self, obj):
        resp = DOrderResponse()
        label = "order"

        def refuse(code, msg):
            resp.errorcode, resp.errormsg = code, msg
            if self.on_error is not None:
                self.on_error(label + " - " + msg)
            return resp
        if self._enabled == False:  # noqa: E712
            return refuse("MSG011", Error.MSG011)
        self.logger.log("order " + str(obj) + " begin")
        if not self._limmiter.check_count_by_minute():
            return refuse("MSG012", Error.MSG012)
        resp.note = obj.note
        if not self._gavrel.connected:
            return refuse("MSG014", Error.MSG014)
        account = self._usersettings.accounts.get(obj.actno)
        if account is None:
            return refuse("MSG005", Error.MSG005)
        if account.alloworder == False:  # noqa: E712
            return refuse("MSG016", "不允許下單")
        p = PySend200()
        p.exectype = Brisen.NEW_ORDER
        p.orderno = ""
        p.productkind = Common.get_productkind(obj.productid)
        p.brokerid = account.company
        p.investoracno = obj.actno
        p.subact = obj.subactno
        p.productid = obj.productid
        p.bs, p.ordertype, p.price, p.orderqty = obj.bs, obj.ordertype, obj.price, obj.orderqty
        p.ordercondition = obj.ordercondition
        p.opencloseflag = "2" if obj.morpex == "Y" else obj.opencloseflag
        p.note = obj.note
        p.loginid = self._usersettings.userid
        if self._usersettings.checkmode in ("1", "2"):
            raise NotImplementedError("the twin does not sign")
        try:
            seq, data, plain = self._replylogic.order_send(p)
            self.logger.log("order -seq " + seq + " data " + str(plain))
            self._gavrel.socket.sendall(data)
            resp.issend, resp.seq = True, seq
        except Exception as e:
            resp.errorcode = "MSG016"
            return refuse("MSG016", "orderSend -Exception " + str(e))
        return resp

    def _gavrel_on_message(self, message):
        try:
            h = ServiceSpec.Header(*struct.unpack(ServiceSpec.HEADER_FORMAT, message[:Raw.HEADER_LENGTH]))
            if h.head == Raw.HEAD_CONNECTED:
                raise NotImplementedError("the bench sends reports only")
            if h.head != Raw.HEAD_VIPMSG:
                return
            if h.encode.decode("utf-8") == "1":
                message = Common.bit_array_to_shift_right(Raw.HEADER_LENGTH, message)
            fields = message[Raw.HEADER_LENGTH:-1].decode("big5").split("\x01")
            self.logger.log("gavrel_on_message -function " + str(h.function) + " reply " + str(fields))
            s = h.seq.decode("utf-8")
            fn = h.function.decode("utf-8")
            accounts = self._usersettings.accounts
            if fn == "300":
                order = self._replylogic.parse_reply(PyReport(R300, fields, {13}, {14, 17, 18}), s)
                if accounts.get(order.investoracno) is None:
                    return
                if self.on_reply is not None:
                    self.on_reply(order)
            elif fn == "301":
                pair = self._replylogic.parse_match(PyReport(R301, fields, {12, 22, 26}, {13, 15, 16, 17, 23, 27}),
                                                    s)
                if pair is None:
                    return
                order, fill = pair
                if accounts.get(order.investoracno) is None:
                    return
                if self.on_reply is not None:
                    self.on_reply(order)
                if self.on_match is not None:
                    self.on_match(fill)
            elif fn == "200":
                raise NotImplementedError("the bench sends no order answers")
        except Exception as e:
            text = "gavrel_on_message -Exception " + str(e)
            if self.on_error is not None:
                self.on_error(text)
            self.logger.log(text)


# ---------------------------------------------------------------- set-up

def settings(port, url, checkmode="0", ca_path="", password=""):
    acct = types.SimpleNamespace(company="F002000", actno=ACCOUNT, alloworder=True)
    return types.SimpleNamespace(
        userid="A123456789", intervalSeconds=60, url=url, auth_morpex=True, morpex_default_serverip="127.0.0.1",
        morpex_default_serverport=port, morpex_limit_counts=0, morpex_server_list={}, checkmode=checkmode,
        signid="A123456789", ca_path=ca_path, ca_password=password, accounts={ACCOUNT: acct})


def requests(n):
    return [DOrderObject(actno=ACCOUNT, productid="TXFA6", bs="B", ordertype="L", price="21730", orderqty="2",
                         ordercondition="R", opencloseflag="0", morpex="N", note=f"n{i}") for i in range(n)]


def fresh_logic(svc):
    svc._replylogic = Brisen()
    svc._replylogic.set_beginseq(PREFIX)
    svc._replylogic.getseq()      # the subscription's number
    return svc._replylogic


def certificates(folder):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import ec, rsa
    from cryptography.hazmat.primitives.serialization import BestAvailableEncryption, pkcs12
    from cryptography.x509.oid import NameOID
    import datetime as dt
    out = {}
    for label, key in (("RSA-2048", rsa.generate_private_key(public_exponent=65537, key_size=2048)),
                       ("P-256", ec.generate_private_key(ec.SECP256R1()))):
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "A123456789")])
        now = dt.datetime.now(dt.timezone.utc)
        cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
                .serial_number(x509.random_serial_number()).not_valid_before(now - dt.timedelta(days=1))
                .not_valid_after(now + dt.timedelta(days=30)).sign(key, hashes.SHA256()))
        path = os.path.join(folder, label + ".p12")
        with open(path, "wb") as f:
            f.write(pkcs12.serialize_key_and_certificates(b"u", key, cert, None, BestAvailableEncryption(b"pw")))
        out[label] = path
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--orders", type=int, default=5000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--burst", type=int, default=50000, help="orders whose two reports the server sends at once")
    a = ap.parse_args()
    n = a.orders
    work = tempfile.mkdtemp(prefix="bench-morpex-")
    frames_file = os.path.join(work, "frames.bin")
    burst = report_frames(a.burst)
    with open(frames_file, "wb") as f:
        f.write(b"".join(burst))
    server = subprocess.Popen([sys.executable, "-c", SERVER, frames_file], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    devnull = open(os.devnull, "w")
    try:
        port = int(server.stdout.readline())
        os.chdir(work)
        svc = morpex.Morpex()
        svc._usersettings = settings(port, "http://127.0.0.1:9")
        with contextlib.redirect_stdout(devnull):
            svc.start()
        deadline = time.monotonic() + 10
        while svc._replylogic._beginseq != PREFIX or not svc._gavrel.connected:
            if time.monotonic() > deadline:
                raise SystemExit("the bench server did not answer")
            time.sleep(0.01)
        twin = PyMorpex(svc)
        reqs = requests(n)
        frames = report_frames(n)
        counted = [0]

        def count(_):
            counted[0] += 1
        svc.on_reply = svc.on_match = twin.on_reply = twin.on_match = count
        best = {k: 1e9 for k in ("order kv", "order py", "reports kv", "reports py", "quiet kv", "quiet py")}
        real_log = svc.logger
        for rnd in range(2 * a.rounds):
            # Every other round with a log that drops its lines, to show
            # what the log costs on both sides.
            quiet = rnd % 2 == 1
            svc.logger = twin.logger = NullLog() if quiet else real_log
            for side, obj in (("kv", svc), ("py", twin)):
                if side == "kv":
                    fresh_logic(svc)
                else:
                    obj._replylogic = PyBrisen()
                    obj._replylogic.set_beginseq(PREFIX)
                    obj._replylogic.getseq()
                place, handle = obj.order, obj._gavrel_on_message
                with contextlib.redirect_stdout(devnull):
                    t0 = time.perf_counter()
                    for r in reqs:
                        place(r)
                    t1 = time.perf_counter()
                counted[0] = 0
                t2 = time.perf_counter()
                for f in frames:
                    handle(f)
                t3 = time.perf_counter()
                assert counted[0] == 3 * n, (side, counted[0])
                order = obj._replylogic._SeqData[f"{PREFIX}0002"]
                assert (order.statuscode, order.matchqty, order.nomatchqty) == ("0003", 1, 1), (side, order)
                if quiet:
                    best["quiet " + side] = min(best["quiet " + side], t1 - t0)
                else:
                    best["order " + side] = min(best["order " + side], t1 - t0)
                    best["reports " + side] = min(best["reports " + side], t3 - t2)
        svc.logger = twin.logger = real_log

        # End to end: the burst's orders tracked first (not timed), then the
        # server writes every report frame at once.
        fresh_logic(svc)
        with contextlib.redirect_stdout(devnull):
            for r in requests(a.burst):
                svc.order(r)
        done = threading.Event()
        target = 2 * a.burst
        got = [0]

        def on_reply(_):
            got[0] += 1
            if got[0] == target:
                done.set()
        svc.on_reply, svc.on_match = on_reply, None
        t0 = time.perf_counter()
        server.stdin.write("burst\n")
        server.stdin.flush()
        if not done.wait(120):
            raise SystemExit(f"only {got[0]} of {target} reports arrived")
        e2e = time.perf_counter() - t0

        # Signed orders.
        signed = {}
        for label, path in certificates(work).items():
            s = settings(port, "http://127.0.0.1:9", "1", path, "pw")
            svc._usersettings = s
            fresh_logic(svc)
            m = min(200, n)
            with contextlib.redirect_stdout(devnull):
                r = svc.order(reqs[0])   # the signer reads the file once and keeps the key
                assert r.issend, r
                t0 = time.perf_counter()
                for r in reqs[:m]:
                    svc.order(r)
                signed[label] = (time.perf_counter() - t0) / m * 1e6
        svc.close()
    finally:
        server.kill()
        server.wait()
        devnull.close()

    print(f"{n} orders, {2 * n} report frames, best of {a.rounds} rounds")
    print(f"{'path':<10} {'korvane us':>11} {'python us':>10} {'ratio':>7} {'target':>7}")
    for path, per in (("order()", n), ("reports", 2 * n)):
        key = "order" if path == "order()" else "reports"
        k, p = best[key + " kv"] / per * 1e6, best[key + " py"] / per * 1e6
        print(f"{path:<10} {k:>11.2f} {p:>10.2f} {p / k:>6.1f}x {4.0:>6.1f}x")
    k, p = best["quiet kv"] / n * 1e6, best["quiet py"] / n * 1e6
    print(f"{'order() with a log that drops its lines':<10}: {k:.2f} us against {p:.2f} us, {p / k:.1f}x")
    print(f"end to end: {target} reports over loopback in {e2e * 1e3:.0f} ms = {target / e2e:,.0f} reports/s "
          f"(target 80,000/s)")
    for label, us in signed.items():
        print(f"signed order() with {label}: {us:.0f} us per order")


if __name__ == "__main__":
    main()
