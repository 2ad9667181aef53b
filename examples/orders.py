"""Logs in, places a domestic futures order, watches its reports, queries the
working orders and logs out.

The broker is the loopback broker of the test suite (tests/sim/), started
here on 127.0.0.1: its web API answers the login and the order query, an
account query desk answers the account services' connection test, and a
scripted trading server confirms and fills the order.  Against a real broker
a script only needs the lines marked "a script".
"""

import os
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from sim import run_in_a_log_folder  # noqa: E402
from sim.http import AccountDesk, HttpBroker  # noqa: E402
from sim.trading import TradingServer  # noqa: E402
from sim.webapi import login_settings, serve_reports, serve_webapi  # noqa: E402

from korvane.korvane import Korvane  # noqa: E402
from korvane.trade.ulvada import DOrderObject  # noqa: E402


def main():
    with HttpBroker() as web, HttpBroker() as desk, TradingServer(connected="EXMPL") as trading:
        AccountDesk(desk)
        # The login entitles domestic trading and the two account services
        # (which every login starts): each of them has a server to reach.
        serve_webapi(web, login_settings(
            auth_lumaro=False, auth_sevrin=False, auth_tavelo=False, auth_nuvart=False,
            morpex_default_serverip="127.0.0.1", morpex_default_serverport=trading.port,
            pexolm_default_serverip=desk.url, rindal_default_serverip=desk.url))
        serve_reports(web)
        filled = threading.Event()

        # --- a script ------------------------------------------------------
        k = Korvane()
        k.on_error = lambda text: print("error:", text)

        def on_reply(order):
            # The order record the service tracks, which later reports
            # change in place; None for a refusal of a request it does not
            # track.  Runs on the service's own thread.
            if order is None:
                print("reply: a refusal of an untracked request")
                return
            print("reply:", order.orderno, order.statuscode, order.orderstatus, order.matchqty, "of", order.orderqty)
        k.morpex.on_reply = on_reply

        def on_match(fill):
            print("match:", fill.orderno, fill.matchqty, "at", fill.matchprice)
            filled.set()
        k.morpex.on_match = on_match
        # Logged in, the services' clients keep the script running until
        # log-out, also when it ends in an exception: log out in `finally`.
        try:
            res = k.login(web.url, "A123456789", "password", "", "")
            print("login:", res)
            if not res.ok:
                return 1
            trading.wait_subscriptions(2)
            resp = k.morpex.order(DOrderObject(actno="1234567", productid="TXFA6", bs="B", ordertype="L",
                                               price="21730", orderqty="2", ordercondition="R", opencloseflag="0",
                                               morpex="N", note="example"))
            print("order:", resp)
            # ----------------------------------------------------------------
            pkt = trading.wait_orders(1)[0]
            trading.send(trading.reply(pkt, exectype="0", orderno="A0001", orinetworkid="N1", befsqty=0, leavesqty=2))
            trading.send(trading.match(pkt, exectype="2", orderno="A0001", networkid="N1", matchprice="21730",
                                       matchqty=2, leavesqty=0, cumqty=2, execid="E1"))
            filled.wait(5)

            # --- a script --------------------------------------------------
            print("working orders:", k.morpex.query_reply("1234567", 0, "", "", "", "", "Y"))
        finally:
            k.logout()
        # --------------------------------------------------------------------
        print("logged out")
    return 0


if __name__ == "__main__":
    # The services write their logs to ./logs: in a folder of its own.
    sys.exit(run_in_a_log_folder(main))
