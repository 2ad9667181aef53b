import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    """Run the test with the working directory in a fresh temporary folder."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def no_proxy(monkeypatch):
    """A proxy from the environment would take loopback requests elsewhere."""
    for var in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
        monkeypatch.delenv(var, raising=False)


def run_fresh(code, *args, env=None, timeout=60, cwd=None, input=None):
    """Run `code` (dedented) in a fresh interpreter with this package on its
    path; returns the finished subprocess.CompletedProcess (text mode)."""
    import subprocess
    import textwrap

    full_env = dict(os.environ)
    paths = [p for p in sys.path if p]
    full_env["PYTHONPATH"] = os.pathsep.join(paths)
    if env:
        full_env.update(env)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                          env=full_env, capture_output=True, text=True, timeout=timeout,
                          cwd=cwd, input=input)


def run_threads(n, fn, *, timeout=60):
    """Run fn(i) for i in range(n) on n threads started together; returns the
    results in order, re-raising the first exception of any thread."""
    import threading

    barrier = threading.Barrier(n)
    results = [None] * n
    errors = []

    def body(i):
        try:
            barrier.wait()
            results[i] = fn(i)
        except BaseException as exc:  # reported to the caller below
            errors.append(exc)

    threads = [threading.Thread(target=body, args=(i,), daemon=True) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
        if t.is_alive():
            raise TimeoutError(f"thread did not finish within {timeout} s")
    if errors:
        raise errors[0]
    return results
