"""Module globals read at the moment of use, looked up again only after the
module's namespace changed, in every module that reads them.

A key whose hash equals that of "Common" and that is probed before the real
entry counts every dictionary look-up of the name: none while the cached
value stands, one after any change of the namespace."""

import sys

import pytest

from conftest import run_fresh

pytestmark = pytest.mark.skipif(sys.version_info < (3, 12), reason="namespaces are watched from 3.12 on")

# The process has eight dictionary watchers; all but one are taken before the
# modules load, so the five namespaces below must share that last one.
SCRIPT = r"""
import ctypes, sys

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
from korvane.core import zoltem
from korvane.quote import ulvada, yorvix, axmera


class Replaced:
    @staticmethod
    def parse_float(value):
        return -1.0

    parse_number = staticmethod(int)

    @staticmethod
    def bit_array_to_shift_left(n, data):
        return b"replaced"


contract = yorvix.FContract("CME", "NQ", "202509", "", "F", "1", "1")
# module -> what one call makes of its Common
CASES = {
    ulvada: lambda: ulvada.DTickDataHighLow(["TXFG5", "084500", "21820.5", "21700"]).dayhighprice,
    yorvix: lambda: yorvix.FTickDataHighLow(contract, ["", "21820.5", "21700"]).High,
    zoltem: lambda: zoltem.ServiceSpec.connecting(b"user") == b"replaced",
    account_ulvada: lambda: account_ulvada.DPosition({"strike_price": "21820.5"}).strike_price,
    account_yorvix: lambda: account_yorvix.FPosition({"strike_price": "21820.5"}).strike_price,
}


class Probe:
    lookups = 0

    def __hash__(self):
        return hash("Common")

    def __eq__(self, other):
        Probe.lookups += 1
        return False


for mod, build in CASES.items():
    name = mod.__name__.partition(".")[2]
    ns = vars(mod)
    saved = ns.pop("Common")
    ns[Probe()] = None      # probed first from now on
    ns["Common"] = saved

    Probe.lookups = 0
    original = build()
    first = Probe.lookups
    for _ in range(20):
        build()
    print(name, "first", first, "again", Probe.lookups - first)

    mod.Common = Replaced
    print(name, "replaced", build())
    mod.Common = saved
    print(name, "restored", build() == original)
"""


def test_every_record_module_keeps_the_cached_name_and_sees_a_replacement():
    r = run_fresh(SCRIPT)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.split("\n")
    for name, replaced in (("quote.ulvada", -1.0), ("quote.yorvix", -1.0), ("core.zoltem", True),
                           ("account.ulvada", -1.0), ("account.yorvix", -1.0)):
        assert f"{name} first 1 again 0" in lines, r.stdout
        assert f"{name} replaced {replaced}" in lines, r.stdout
        assert f"{name} restored True" in lines, r.stdout
