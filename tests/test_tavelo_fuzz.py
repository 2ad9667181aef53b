"""Random and mutated securities frames, ASCII and Big5, into the message
handler: the process never crashes, and a good frame after each one still
delivers every one of its records."""

import os

import pytest

from conftest import spawn_fresh

CODE = r'''
import random, sys
sys.path.insert(0, sys.argv[1])
from rigs.fuzz import mutated
from sim.tavelo import base, big5, body, index, open_close, otc_base, record, tick
from sim.tcp import build_frame
import korvane.quote.tavelo as tavelo
svc = tavelo.Tavelo()
svc.logger = None
errors, got = [], []
svc.on_error = errors.append
for cb in ("on_base_data", "on_tick_data", "on_tick_data_open_close", "on_index_data", "on_otc_base_data",
           "on_otc_tick_data", "on_otc_tick_data_open_close", "on_otc_index_data"):
    setattr(svc, cb, got.append)
rng = random.Random(int(sys.argv[2]))
records = [record("1", base("2330", "宏碁")), record("22", otc_base("5483", "四維")), record("6", tick()),
           record("27", tick("5483")), record("12", open_close()), record("32", open_close("5483")),
           record("10", index()), record("33", index("IX0043"))]
good = build_frame(0xA8, body(*records), channel="tavelo")
seeds = [good, build_frame(0xA7, body(*records[:3]), channel="tavelo"),
         build_frame(0xA8, body(records[0], records[6], trailing_bar=True), channel="tavelo"),
         build_frame(0xA8, big5("1\x012330\x01台積電|四|碁"), channel="tavelo")]
alphabet = b"|\x01 0123456789.-\xaa\xa4\x7c\xf9\xd6\xa5\xff\x80"
for i in range(20000):
    frame = mutated(rng, seeds, alphabet, 120)
    svc._gavrel_on_message(frame)
    before = len(got)
    svc._gavrel_on_message(good)
    assert len(got) == before + 8, (frame, got[before:])
    while not svc.base_data_queue.empty() or not svc.tick_data_queue.empty():
        svc.base_data_queue.get_nowait() if not svc.base_data_queue.empty() else svc.tick_data_queue.get_nowait()
print("ok", len(errors))
'''


@pytest.mark.slow
def test_random_and_mutated_frames_never_stop_the_handler():
    procs = [spawn_fresh(CODE, os.path.dirname(__file__), seed) for seed in (1, 2)]     # side by side
    try:
        for proc in procs:
            out, err = proc.communicate(timeout=180)
            assert proc.returncode == 0 and out.startswith(b"ok"), err[-2000:].decode(errors="replace")
    finally:
        for proc in procs:
            proc.kill()
