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
# record modules load, so every module must share that last one.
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

from korvane.core.common import Common
from korvane.quote import ulvada, yorvix, axmera

contract = yorvix.FContract("CME", "NQ", "202509", "", "F", "1", "1")
CASES = {
    "ulvada": (ulvada, lambda: ulvada.DTickDataHighLow(["TXFG5", "084500", "21820.5", "21700"]), "dayhighprice"),
    "yorvix": (yorvix, lambda: yorvix.FTickDataHighLow(contract, ["", "21820.5", "21700"]), "High"),
}


class Probe:
    lookups = 0

    def __hash__(self):
        return hash("Common")

    def __eq__(self, other):
        Probe.lookups += 1
        return False


for name, (mod, build, field) in CASES.items():
    ns = vars(mod)
    saved = ns.pop("Common")
    ns[Probe()] = None      # probed first from now on
    ns["Common"] = saved

    Probe.lookups = 0
    assert getattr(build(), field) == 21820.5
    first = Probe.lookups
    for _ in range(20):
        build()
    print(name, "first", first, "again", Probe.lookups - first)

    class Replaced:
        @staticmethod
        def parse_float(value):
            return -1.0

        parse_number = staticmethod(int)

    mod.Common = Replaced
    print(name, "replaced", getattr(build(), field))
    mod.Common = saved
    print(name, "restored", getattr(build(), field))
"""


def test_every_record_module_keeps_the_cached_name_and_sees_a_replacement():
    r = run_fresh(SCRIPT)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.split("\n")
    for name in ("ulvada", "yorvix"):
        assert f"{name} first 1 again 0" in lines, r.stdout
        assert f"{name} replaced -1.0" in lines, r.stdout
        assert f"{name} restored 21820.5" in lines, r.stdout
