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
the same run, round by round on fresh order logic; each round also times bare
sendall() calls of the order's frame on a loopback connection of their own,
so that the order's ratio to that floor compares one moment.  The rounds
count the CPU time of the timing thread (trading_bench.clock); the end to
end rate is wall-clock time.  Each target is printed beside the median of
the rounds' figures (and the best).

    PYTHONPATH=build/dev-<tag>/pkg python3.12 bench/bench_morpex.py [--orders N] [--rounds R]
"""

import argparse
import contextlib
import os
import struct
import sys
import tempfile
import threading
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(1, os.path.join(os.path.dirname(HERE), "tests"))   # the report layouts of the loopback server


from bench_orders import PyBrisen  # noqa: E402
from trading_bench import (PyReport, clock, frame, launch_server, median, print_table,  # noqa: E402
                           print_target, start_service, timed_rounds)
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
    """New order logic numbering from the server's prefix, past the report
    subscription's number, as the twin's: the bench's reports then find the
    orders they answer."""
    svc._replylogic = Brisen()
    svc._replylogic.set_beginseq(PREFIX)
    svc._replylogic.getseq()      # the subscription's number
    return svc._replylogic


def order_frame_size():
    """The size of the frame order() writes for one of the bench's requests."""
    logic = Brisen()
    logic.set_beginseq(PREFIX)
    p = Brisen.Send200()
    p.exectype, p.productkind, p.brokerid, p.investoracno = "0", Common.get_productkind("TXFA6"), "F002000", ACCOUNT
    p.productid, p.bs, p.ordertype, p.price, p.orderqty = "TXFA6", "B", "L", "21730", "2"
    p.ordercondition, p.opencloseflag, p.note, p.loginid = "R", "0", "n0", "A123456789"
    return len(logic.order_send(p)[1])


class BareSendall:
    """Plain socket.sendall() of `size` bytes on a loopback connection of its
    own to the bench server (after its connecting frame): the floor order()
    shares.  Called with n, it makes n writes and returns the seconds."""

    def __init__(self, port, size):
        import socket
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.sendall(b"\x01" + b" " * 47 + b"\x00\x00\n")
        self.sock.recv(64)
        self.data = b"x" * size

    def __call__(self, n):
        send, data = self.sock.sendall, self.data
        t0 = clock()
        for _ in range(n):
            send(data)
        return clock() - t0

    def close(self):
        self.sock.close()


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
    ap.add_argument("--bursts", type=int, default=3, help="end-to-end bursts")
    a = ap.parse_args()
    n = a.orders
    work = tempfile.mkdtemp(prefix="bench-morpex-")
    frames_file = os.path.join(work, "frames.bin")
    burst = report_frames(a.burst)
    with open(frames_file, "wb") as f:
        f.write(b"".join(burst))
    server, port = launch_server(frames_file)
    devnull = open(os.devnull, "w")
    floor = None
    try:
        os.chdir(work)
        svc = morpex.Morpex()
        svc._usersettings = settings(port, "http://127.0.0.1:9")
        start_service(svc, PREFIX, devnull)
        twin = PyMorpex(svc)
        reqs = requests(n)
        floor = BareSendall(port, order_frame_size())

        def fresh(side, obj):
            if side == "kv":
                fresh_logic(svc)
            else:
                obj._replylogic = PyBrisen()
                obj._replylogic.set_beginseq(PREFIX)
                obj._replylogic.getseq()
        times = timed_rounds(svc, twin, reqs, report_frames(n), a.rounds, fresh, PREFIX, devnull, floor)

        # End to end: the burst's orders tracked first (not timed), then the
        # server writes every report frame at once.
        target = 2 * a.burst
        rates = []
        got = [0]
        done = threading.Event()

        def on_reply(_):
            got[0] += 1
            if got[0] == target:
                done.set()
        for _ in range(a.bursts):
            fresh_logic(svc)
            svc.on_reply, svc.on_match = None, None
            with contextlib.redirect_stdout(devnull):
                for r in requests(a.burst):
                    svc.order(r)
            got[0] = 0
            done.clear()
            svc.on_reply = on_reply
            t0 = time.perf_counter()
            server.stdin.write("burst\n")
            server.stdin.flush()
            if not done.wait(120):
                raise SystemExit(f"only {got[0]} of {target} reports arrived")
            rates.append(target / (time.perf_counter() - t0))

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
        if floor is not None:
            floor.close()
        server.kill()
        server.wait()
        devnull.close()

    ratios = print_table(times, n, a.rounds, 3.5, 5.0)
    print()
    print_target("order() against its plain twin", ratios["order"], 3.5)
    per_floor = [k / f for k, f in zip(times["order kv"], times["floor"])]
    floor_us = median(times["floor"]) / n * 1e6
    print_target(f"order() against one bare sendall of its frame on loopback ({floor_us:.2f} us median)",
                 per_floor, 3.0, at_least=False)
    print_target("report frame -> on_reply against its plain twin", ratios["reports"], 5.0)
    print_target(f"reports end to end ({target} reports a burst, {len(rates)} bursts)", rates, 100_000,
                 unit=" reports/s", fmt="{:,.0f}")
    for label, us in signed.items():
        print(f"signed order() with {label}: {us:.0f} us per order")


if __name__ == "__main__":
    main()
