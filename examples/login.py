"""Logs in to a broker running on this machine, reads the product tables,
asks for contracts and logs out.

The broker is the loopback broker of the test suite (tests/sim/), started
here on 127.0.0.1: its web API answers the login and the master data, an
account query desk answers the account services' connection test, and a
futures-quote channel accepts the connections of the domestic and foreign
quote services.
Against a real broker a script only needs the lines marked "a script".
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from sim import run_in_a_log_folder  # noqa: E402
from sim.http import AccountDesk, HttpBroker  # noqa: E402
from sim.tcp import Broker  # noqa: E402
from sim.webapi import login_settings, serve_webapi  # noqa: E402

from korvane.korvane import Korvane  # noqa: E402


def main():
    with HttpBroker() as web, HttpBroker() as desk, Broker("quote") as quote, Broker("quote") as fquote:
        AccountDesk(desk)
        serve_webapi(web, login_settings(
            auth_morpex=False, auth_nuvart=False, auth_tavelo=False,
            lumaro_default_serverip="127.0.0.1", lumaro_default_serverport=quote.port,
            sevrin_default_serverip="127.0.0.1", sevrin_default_serverport=fquote.port,
            pexolm_default_serverip=desk.url, rindal_default_serverip=desk.url))

        # --- a script ------------------------------------------------------
        k = Korvane()
        k.on_error = lambda text: print("error:", text)
        # Logged in, the services' clients keep the script running until
        # log-out, also when it ends in an exception: log out in `finally`.
        try:
            res = k.login(web.url, "A123456789", "password", "", "")
            print("login:", res)
            if not res.ok:
                return 1
            print("accounts:", k.get_accounts())
            for code, product in list(k.get_domestic_products().items())[:3]:
                print("domestic:", code, product.name, product.contract_size)
            for key, product in list(k.get_foreign_products().items())[:3]:
                print("foreign:", key, product.name, product.currency)
            for code, exchange in k.get_exchanges().items():
                print("exchange:", code, exchange.name)
            contracts = k.get_domestic_contracts("TXF", "F")
            print("contracts:", contracts.ok, contracts.error)
            for c in contracts.data or []:
                print("   ", c.prod_id, c.month, c.premium)
            print("details:", k.get_domestic_product_info("TXF").data)
        finally:
            k.logout()
        # --------------------------------------------------------------------
        print("logged out")
    return 0


if __name__ == "__main__":
    # The services write their logs to ./logs: in a folder of its own.
    sys.exit(run_in_a_log_folder(main))
