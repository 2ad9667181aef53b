"""Cost of BackgroundLogger.log() to its caller.

  back to back   lines logged one after the other
  with gaps      one line every GAP ms (like orders placed one by one), the
                 caller's thread busy in between (spinning, so that its
                 caches stay its own): the caller's time for each call,
                 median and 90th percentile

    PYTHONPATH=build/dev-<tag>/pkg python3.12 bench/bench_logger.py [--lines N] [--gap MS]
"""

import argparse
import statistics
import tempfile
import time

from korvane.core.logger import BackgroundLogger


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lines", type=int, default=200000)
    ap.add_argument("--gap", type=float, default=2.0, help="milliseconds between lines in the second part")
    ap.add_argument("--gapped", type=int, default=2000, help="lines in the second part")
    a = ap.parse_args()
    line = "order -seq BENCH0002 data b'0\\x01\\x01F\\x01F002000\\x011234567\\x01\\x01TXFA6\\x01B\\x01L\\x0121730'"
    with tempfile.TemporaryDirectory() as d:
        lg = BackgroundLogger(d, log_file_name="bench.txt")
        log = lg.log
        best = 1e9
        for _ in range(5):
            t0 = time.perf_counter()
            for _ in range(a.lines):
                log(line)
            best = min(best, time.perf_counter() - t0)
            time.sleep(0.2)
        print(f"back to back: {best / a.lines * 1e9:.0f} ns per line (best of 5 x {a.lines})")

        clock = time.perf_counter_ns
        per = []
        gap = int(a.gap * 1e6)
        for _ in range(a.gapped):
            t0 = clock() + gap
            while clock() < t0:
                pass
            t0 = clock()
            log(line)
            per.append(clock() - t0)
        per.sort()
        print(f"one line every {a.gap:g} ms: median {statistics.median(per):.0f} ns, "
              f"p90 {per[len(per) * 9 // 10]:.0f} ns per line ({a.gapped} lines)")
        lg.close()


if __name__ == "__main__":
    main()
