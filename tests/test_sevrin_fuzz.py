"""Random and mutated frames into the foreign quote handler: the process
never crashes, every failure is reported as a text, and a good frame after
each still delivers all of its elements."""

import random

import korvane.quote.sevrin as sevrin
import rigs
from rigs.log import RecordingLog
from sim.fquote import (ANSWER, CODES, REAL, body, contract, element, package, sample_values)
from sim.tcp import build_frame

CALLBACKS = ("on_tick_data_trade", "on_tick_data_bid", "on_tick_data_offer", "on_tick_data_implied",
             "on_tick_data_high_low", "on_tick_data_open_close", "on_tick_data_settle")
GOOD = build_frame(REAL, body(package(contract("CME", "NQ", "202509", "", "F"),
                                      *[element(c, *sample_values(c)) for c in CODES]), "PT").encode(),
                   channel="quote")
ALPHABET = b"|@\x01\nPT0123456789.-+ eE_" + bytes(range(0x50, 0x58)) + b"\xff\xc3\xa9"


def mutated(rng, frame):
    data = bytearray(frame)
    for _ in range(rng.randint(1, 8)):
        op = rng.randrange(4)
        at = rng.randrange(len(data) + 1)
        if op == 0 and data:
            del data[min(at, len(data) - 1)]
        elif op == 1:
            data.insert(at, rng.choice(ALPHABET))
        elif op == 2 and at < len(data):
            data[at] = rng.randrange(256)
        else:
            data[at:at + rng.randint(0, 20)] = b""
    return bytes(data)


def random_frame(rng):
    head = rng.choice([REAL, ANSWER, REAL, ANSWER, rng.randrange(256)])
    text = bytes(rng.choice(ALPHABET) for _ in range(rng.randint(0, 300)))
    return bytes([head]) + b" " * 49 + text + b"\n"


def test_random_and_mutated_frames_never_stop_the_handler():
    rng = random.Random(20261217)
    svc = sevrin.Sevrin()
    svc.logger = RecordingLog(".")
    ev = rigs.Events(flat=True)
    svc.on_error = ev.hook("on_error")
    for name in CALLBACKS:
        setattr(svc, name, ev.hook(name))
    for i in range(1500):
        frame = mutated(rng, GOOD) if i % 2 else random_frame(rng)
        if i % 3 == 0:
            frame = bytes([ANSWER]) + frame[1:]
        svc._gavrel_on_message(frame)
        assert all(isinstance(a[1], str) and a[1].startswith("gavrel_on_message -Exception ")
                   for a in ev.items if a[0] == "on_error")
        ev.items.clear()
        svc._gavrel_on_message(GOOD)
        assert [a[0] for a in ev.items] == list(CALLBACKS), i
        ev.items.clear()
