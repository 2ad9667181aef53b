"""The servers a logged-in facade talks to on loopback, stood up in one
place: the web API with every route and the given report rows, the account
desk, the domestic trading server and both quote servers; the login's answer
in `settings` points every service at them (foreign trading and securities
quotes not entitled)."""

from .http import AccountDesk, HttpBroker
from .tcp import Broker
from .trading import TradingServer
from .webapi import loopback_settings, serve_reports, serve_webapi


class FacadeServers:
    def __init__(self, connected, orders=(), matches=()):
        self.web = HttpBroker()
        self.trading = TradingServer(connected=connected)
        self.quote = Broker("quote")
        self.fquote = Broker("quote")
        self.desk = AccountDesk(self.web)
        self.settings = loopback_settings(
            self.web, self.trading, self.quote, self.fquote,
            auth_tavelo=False, auth_nuvart=False)
        serve_webapi(self.web, self.settings)
        serve_reports(self.web, orders, matches)

    def close(self):
        for part in (self.web, self.trading, self.quote, self.fquote):
            part.close()
