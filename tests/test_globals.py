"""Module globals read at the moment of use, looked up again only after the
module's namespace changed, in every module that reads them.

A key whose hash equals that of the name and that is probed before the real
entry counts every dictionary look-up of the name: none while the cached
value stands, one after any change of the namespace."""

import sys

import pytest

from conftest import run_fresh

pytestmark = pytest.mark.skipif(sys.version_info < (3, 12), reason="namespaces are watched from 3.12 on")

# The process has eight dictionary watchers; all but one are taken before the
# modules load, so the namespaces below must share that last one.
SCRIPT = r"""
import ctypes, sys, types

api = ctypes.pythonapi
CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.py_object, ctypes.py_object, ctypes.py_object)
api.PyDict_AddWatcher.argtypes = [CALLBACK]
api.PyDict_AddWatcher.restype = ctypes.c_int
api.PyDict_ClearWatcher.argtypes = [ctypes.c_int]
keep = CALLBACK(lambda *a: 0)
taken = []
while True:
    try:
        taken.append(api.PyDict_AddWatcher(keep))
    except RuntimeError:   # none left
        break
api.PyDict_ClearWatcher(taken.pop())   # exactly one left

from korvane.account import ulvada as account_ulvada, yorvix as account_yorvix
from korvane.core import hobrin, zoltem
from korvane.quenlo import jelvast, quenlo
from korvane.quote import ulvada, yorvix, axmera
from korvane.trade import brisen


class Replaced:
    @staticmethod
    def parse_float(value):
        return -1.0

    parse_number = staticmethod(int)

    @staticmethod
    def bit_array_to_shift_left(n, data):
        return b"replaced"


class AnyCode:
    def __getattr__(self, name):
        return -7


class OtherToolkit:
    @staticmethod
    def get_tesmor():
        return 99


contract = yorvix.FContract("CME", "NQ", "202509", "", "F", "1", "1")
J = jelvast.Jelvast
# (module, global, one call that reads it, the replacement)
CASES = [
    (ulvada, "Common", lambda: ulvada.DTickDataHighLow(["TXFG5", "084500", "21820.5", "21700"]).dayhighprice,
     Replaced),
    (yorvix, "Common", lambda: yorvix.FTickDataHighLow(contract, ["", "21820.5", "21700"]).High, Replaced),
    (zoltem, "Common", lambda: zoltem.ServiceSpec.connecting(b"user") == b"replaced", Replaced),
    (account_ulvada, "Common", lambda: account_ulvada.DPosition({"strike_price": "21820.5"}).strike_price,
     Replaced),
    (account_yorvix, "Common", lambda: account_yorvix.FPosition({"strike_price": "21820.5"}).strike_price,
     Replaced),
    (hobrin, "SystemCodeMapping", lambda: hobrin.map_return_code_to_contents("0"),
     [{"SYSTEMCODE": "0", "CONTENTS": "replaced"}]),
    (jelvast, "ErrCode", lambda: (J.parse_cert(), J.get_tesmor())[1], AnyCode()),
    (jelvast, "_local", lambda: J.get_tesmor(), types.SimpleNamespace(tesmor=42)),
    (quenlo, "Jelvast", lambda: quenlo.Quenlo.get_tesmor(), OtherToolkit),
    (brisen, "threading", lambda: type(brisen.Brisen()._lock).__name__,
     types.SimpleNamespace(Lock=lambda: "lock")),
]


class Probe:
    lookups = 0

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        Probe.lookups += 1
        return False


for mod, glob, build, replacement in CASES:
    name = mod.__name__.partition(".")[2] + ":" + glob
    ns = vars(mod)
    saved = ns.pop(glob)
    ns[Probe(glob)] = None      # probed first from now on
    ns[glob] = saved

    Probe.lookups = 0
    original = build()
    first = Probe.lookups
    for _ in range(20):
        build()
    # The first call looks the name up (more than once only if that call
    # itself changed the namespace); the next twenty use the cached value.
    print(name, "looked up", first >= 1, "again", Probe.lookups - first)

    setattr(mod, glob, replacement)
    print(name, "replaced", build())
    setattr(mod, glob, saved)
    print(name, "restored", build() == original)
"""


def test_every_module_keeps_the_cached_name_and_sees_a_replacement():
    r = run_fresh(SCRIPT)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.split("\n")
    for name, replaced in (("quote.ulvada:Common", -1.0), ("quote.yorvix:Common", -1.0),
                           ("core.zoltem:Common", True), ("account.ulvada:Common", -1.0),
                           ("account.yorvix:Common", -1.0), ("core.hobrin:SystemCodeMapping", "replaced"),
                           ("quenlo.jelvast:ErrCode", -7), ("quenlo.jelvast:_local", 42),
                           ("quenlo.quenlo:Jelvast", 99), ("trade.brisen:threading", "str")):
        assert f"{name} looked up True again 0" in lines, r.stdout
        assert f"{name} replaced {replaced}" in lines, r.stdout
        assert f"{name} restored True" in lines, r.stdout
