"""Loopback broker: the web API a client logs in to and reads master data from.

Plain standard-library Python on top of `sim.http.HttpBroker`, written apart
from the korvane package.  Every route lives under BASE ("/QZVL_webapi"), the
path a client appends to the server address it is given:

    with HttpBroker() as web:
        serve_webapi(web)                         # every route, sample data
        ... client logs in to web.url ...
        [r.route for r in web.requests]           # what it asked, in order

    serve_webapi(web, login_settings(checkmode="1"))        # one key changed
    serve_webapi(web, login_settings(drop=["checkmode"]))   # one key removed
    web.route(BASE + "/X42", Reply(500, "down"))            # one route replaced

Routes:
    /login          POST, the settings of the login (JSON object)
    /VA             POST, the certificate check (body not read by clients)
    /X42            domestic products
    /hulvor         foreign products (?brokerid=&actno=)
    /exchange       foreign exchanges
    /X41MF, /X41M   domestic futures / options contracts (?kind_id=)
    /garnex         foreign contracts (?brokerid=&actno=&exchange=&symbol=&type=)
    /Q01            details of one domestic product (body {"product": ...})
"""

import copy

from .http import Reply

__all__ = [
    "BASE", "login_settings", "serve_webapi", "DOMESTIC_PRODUCTS", "FOREIGN_PRODUCTS", "EXCHANGES",
    "FUTURES_CONTRACTS", "OPTION_CONTRACTS", "FOREIGN_CONTRACTS", "PRODUCT_INFO", "serve_reports",
]

BASE = "/QZVL_webapi"

ACCOUNTS = [
    {"company": "F002000", "actno": "1234567", "signid": "A123456789", "alloworder": True, "groupno": "01"},
    {"company": "F002000", "actno": "7654321", "signid": "A123456789", "alloworder": False, "groupno": "02"},
]


def _servers(name, port):
    return [{"name": name, "ip": "127.0.0.1", "port": port}]


def login_settings(drop=(), **overrides):
    """The reply to /login: every key a client reads, as the server writes
    them (its own spellings "lumrao_...", "sevirn_...", "api_currenversion"
    included), then `overrides` applied and the keys in `drop` removed."""
    s = {
        "userid": "A123456789",
        "checkmode": "0",
        "signid": "A123456789",
        "auth_pexolm": True,
        "auth_rindal": True,
        "auth_lumaro": True,
        "auth_sevrin": True,
        "auth_tavelo": True,
        "auth_morpex": True,
        "auth_nuvart": True,
        "morpex_limit_counts": 0,
        "nuvart_limit_counts": 0,
        "pexolm_limit_counts": 0,
        "rindal_limit_counts": 0,
        "lumrao_max_reg_counts": 50,
        "sevirn_max_reg_counts": 50,
        "accounts": copy.deepcopy(ACCOUNTS),
        "pexolm_server_list": _servers("pexolm-1", 0),
        "rindal_server_list": _servers("rindal-1", 0),
        "morpex_server_list": _servers("morpex-1", 9001),
        "nuvart_server_list": _servers("nuvart-1", 9002),
        "lumrao_server_list": _servers("lumaro-1", 9003),
        "sevirn_server_list": _servers("sevrin-1", 9004),
        "pexolm_default_serverip": "",
        "pexolm_default_serverport": 0,
        "rindal_default_serverip": "",
        "rindal_default_serverport": 0,
        "lumaro_default_serverip": "",
        "lumaro_default_serverport": 0,
        "sevrin_default_serverip": "",
        "sevrin_default_serverport": 0,
        "tavelo_default_serverip": "",
        "tavelo_default_serverport": 0,
        "morpex_default_serverip": "",
        "morpex_default_serverport": 0,
        "nuvart_default_serverip": "",
        "nuvart_default_serverport": 0,
        "api_intervalseconds": 60,
        "api_currenversion": "0.0.1",
        "test_mode": False,
        "technical_analysis_ip": "",
        "technical_analysis_token": "token-for-tests",
    }
    s.update(overrides)
    for key in drop:
        s.pop(key, None)
    return s


DOMESTIC_PRODUCTS = [
    {"kind_id": "TXF", "name": "臺股期貨", "stock_id": "", "subtype": "I", "contract_size": 200.0,
     "strike_price_decimal_locator": 0},
    {"kind_id": "MXF", "name": "小型臺指", "stock_id": "", "subtype": "I", "contract_size": 50.0,
     "strike_price_decimal_locator": 0},
    {"kind_id": "TXO", "name": "臺指選擇權", "stock_id": "", "subtype": "I", "contract_size": 50.0,
     "strike_price_decimal_locator": 0},
]

FOREIGN_PRODUCTS = [
    {"exchange": "CBT", "symbol": "10Y", "type": "F", "name": "10年美國公債", "shortname": "10Y",
     "country": "US", "currency": "USD"},
    {"exchange": "CME", "symbol": "ES", "type": "F", "name": "E-mini S&P 500", "shortname": "ES",
     "country": "US", "currency": "USD"},
]

EXCHANGES = [
    {"exchange": "CBT", "name": "芝加哥期貨交易所", "country": "US", "currency": "USD"},
    {"exchange": "CME", "name": "芝加哥商業交易所", "country": "US", "currency": "USD"},
]

FUTURES_CONTRACTS = [
    {"prod_id": "TXF", "month": "202601", "cp": None, "stikeprice": 0.0, "maxprice": 25300.0,
     "minprice": 20700.0, "premium": 23000.0, "divdate": "20260121"},
    {"prod_id": "TXF", "month": "202602", "cp": None, "stikeprice": 0.0, "maxprice": 25310.0,
     "minprice": 20710.0, "premium": 23010.0, "divdate": "20260218"},
]

OPTION_CONTRACTS = [
    {"prod_id": "TXO", "month": "202601", "cp": "C", "stikeprice": 23000.0, "maxprice": 2600.0,
     "minprice": 0.1, "premium": 310.0, "divdate": "20260121"},
]

FOREIGN_CONTRACTS = [
    {"exchange": "CME", "symbol": "ES", "type": "F", "monthyear": "202603", "strikeprice": "0.000000",
     "cp": "", "lasttradedate": "20260320", "firsttradedate": "20250320", "deliverydate": "20260320"},
]

PRODUCT_INFO = [
    {"product_type": "F", "product_code": "TXF", "contract_type": "I", "contract_size": "200",
     "order_decimal_places": "0", "name": "臺股期貨", "stock_code": "", "initial_margin": "167000",
     "currency": "TWD", "maintenance_margin": "128000", "tickvalue": 200.0},
]


def loopback_settings(web, trading, quote, fquote, **overrides):
    """The /login reply of a facade on the loopback servers: the domestic
    trading server `trading`, the domestic and foreign quote brokers `quote`
    and `fquote`, and the web API `web` for every HTTP service."""
    return login_settings(
        **overrides,
        morpex_default_serverip="127.0.0.1", morpex_default_serverport=trading.port,
        lumaro_default_serverip="127.0.0.1", lumaro_default_serverport=quote.port,
        sevrin_default_serverip="127.0.0.1", sevrin_default_serverport=fquote.port,
        pexolm_default_serverip=web.url, rindal_default_serverip=web.url,
        technical_analysis_ip=web.url)


def serve_webapi(web, settings=None, *, va=None, prefix=""):
    """Installs every route on `web` (an HttpBroker) under prefix + BASE:
    the login answers `settings` (login_settings() when None), /VA answers
    `va` (a plain 200 when None), the master-data routes answer the sample
    rows above."""
    routes = {
        "/login": Reply.json(login_settings() if settings is None else settings),
        "/VA": va if va is not None else Reply.json("OK"),
        "/X42": Reply.json(DOMESTIC_PRODUCTS),
        "/hulvor": Reply.json(FOREIGN_PRODUCTS),
        "/exchange": Reply.json(EXCHANGES),
        "/X41MF": Reply.json(FUTURES_CONTRACTS),
        "/X41M": Reply.json(OPTION_CONTRACTS),
        "/garnex": Reply.json(FOREIGN_CONTRACTS),
        "/Q01": Reply.json(PRODUCT_INFO),
    }
    for path, reply in routes.items():
        web.route(prefix + BASE + path, reply, method="POST")
    return web


def serve_reports(web, orders=(), matches=(), *, prefix="", foreign=False):
    """/DOrderReply and /DMatchReply (/FOrderReply and /FMatchReply with
    `foreign`): the rows of `orders` and `matches`
    (JSON objects) whose investoracno is the query's investorNo; a query with
    workingorder=Y gets only rows whose "nomatchqty" is not "0".  Each route
    records nothing beyond what the broker records."""
    import urllib.parse

    def pick(rows, working):
        def answer(req):
            q = urllib.parse.parse_qs(urllib.parse.urlsplit(req.path).query, keep_blank_values=True)
            actno = q.get("investorNo", [""])[0]
            out = [r for r in rows if r.get("investoracno") == actno]
            if working and q.get("workingorder", [""])[0] == "Y":
                out = [r for r in out if str(r.get("nomatchqty")) != "0"]
            return Reply.json(out)
        return answer

    side = "F" if foreign else "D"
    web.route(prefix + BASE + f"/{side}OrderReply", pick(list(orders), True), method="POST")
    web.route(prefix + BASE + f"/{side}MatchReply", pick(list(matches), False), method="POST")
    return web
