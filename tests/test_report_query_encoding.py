"""The order and match queries of both trading services put every value
into the web API's query string percent-encoded."""

import json
import urllib.parse

import pytest

from rigs.trading import ACCOUNT, make_foreign_rig, make_rig, make_trading_rig  # noqa: F401
from sim.webapi import BASE


def query_of(rig):
    req = rig.web.requests[-1]
    return req, urllib.parse.urlsplit(req.path)


@pytest.mark.parametrize("value", ["a&b=c", "宏 碁/+%", "宏 碁/+%?#", "~-._AZaz09", 7, ""])
def test_query_values_are_percent_encoded(make_trading_rig, value):
    rig = make_trading_rig()
    orders, matches = rig.report_routes
    r = rig.svc.query_reply(ACCOUNT, 10, value, "e", "t1", "t2", value)
    assert r.ok is True
    req, url = query_of(rig)
    enc = urllib.parse.quote(str(value), safe="")
    assert (req.method, url.path) == ("POST", BASE + orders)
    assert url.query == (f"investorNo={ACCOUNT}&maxcount=10&networkid_st={enc}&networkid_ed=e"
                         f"&begin_order_time=t1&end_order_time=t2&workingorder={enc}")
    assert json.loads(req.body) == ""
    rig.svc.query_match(ACCOUNT, 0, "s", value, "m1", "m2")
    _, url = query_of(rig)
    assert url.path == BASE + matches
    assert url.query == (f"investorNo={ACCOUNT}&maxcount=0&networkid_st=s&networkid_ed={enc}"
                         f"&beginMatchTime=m1&endMatchTime=m2")
