#!/usr/bin/env bash
# Builds every extension module with AddressSanitizer and
# UndefinedBehaviorSanitizer into its own build folder, then imports each
# module in a fresh interpreter with the sanitizer runtimes preloaded, then
# runs the fuzz pass (scripts/fuzz.py), the exit test with daemon threads
# (tests/test_exit_under_daemon_threads.py) and the log-line test
# (tests/test_hot_path_log_lines.py) the same way.  Any sanitizer report, an
# import that fails, a fuzz target, an exit run or a log-line case that
# fails, fails the script.
#   bash scripts/sanitize.sh            (build folder: build/asan)
#   SANITIZE_DIR=/tmp/x JOBS=2 bash scripts/sanitize.sh
#   EXIT_ROUNDS=5 bash scripts/sanitize.sh        (runs of each exit case; default 2)
set -euo pipefail
cd "$(dirname "$0")/.."

py=${PYTHON:-python3.12}
dir=${SANITIZE_DIR:-build/asan}
jobs=${JOBS:-$(nproc)}
cxx=${CXX:-g++}
started=$(date +%s)

# -O1 and line tables only (-g1) keep the build short and the reports
# readable; the checks stay the same.  RelWithDebInfo leaves the modules
# unstripped, so reports name functions and lines.  The modules are loaded into an interpreter that is
# not instrumented, so the runtimes come in through LD_PRELOAD below.
flags="-O1 -g1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined"
# CMake, Ninja and nanobind come with the test extra (pip puts the tools in
# the interpreter's scripts folder, which a pyenv shim may not cover yet).
PATH="$("$py" -c 'import sysconfig; print(sysconfig.get_path("scripts"))'):$PATH"
command -v cmake >/dev/null || { echo "sanitize: cmake not found" >&2; exit 1; }
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S . -B "$dir" "${generator[@]}" \
  -DPython_EXECUTABLE="$(command -v "$py")" \
  -DCMAKE_CXX_COMPILER="$(command -v "$cxx")" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$dir" -j"$jobs" >/dev/null
built=$(date +%s)

preload="$("$cxx" -print-file-name=libasan.so) $("$cxx" -print-file-name=libubsan.so)"
for lib in $preload; do
  [ -e "$lib" ] || { echo "sanitize: $lib not found" >&2; exit 1; }
done

# Dotted module names of everything built, the package root first.
pkg="$dir/pkg"
mapfile -t modules < <(cd "$pkg" && find korvane -name '*.so' | sort | sed -e 's/\.cpython[^/]*\.so$//' -e 's/\.so$//' -e 's#/#.#g' -e 's/\.__init__$//')
[ ${#modules[@]} -gt 0 ] || { echo "sanitize: no modules built in $pkg" >&2; exit 1; }

failed=0
log=$(mktemp)
trap 'rm -f "$log"' EXIT

# Runs a command with the sanitizer runtimes preloaded, its output in $log;
# a failing exit or any sanitizer report in the output fails `what` (the log
# is shown) and the script.  The interpreter's own allocations are never
# freed at exit: leaks are not what this looks for.
sanitized() {
  local what=$1
  shift
  if ! env LD_PRELOAD="$preload" \
      ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:handle_abort=1:exitcode=86 \
      UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=87 \
      PYTHONPATH="$pkg" PYTHONDONTWRITEBYTECODE=1 "$@" >"$log" 2>&1 \
    || grep -qE 'ERROR: AddressSanitizer|runtime error:' "$log"; then
    echo "sanitize: $what failed" >&2
    cat "$log" >&2
    failed=1
    return 1
  fi
}

for mod in "${modules[@]}"; do
  sanitized "import $mod" "$py" -c "import importlib, sys; importlib.import_module(sys.argv[1])" "$mod" || true
done
done_at=$(date +%s)
echo "sanitize: ${#modules[@]} modules imported; build $((built - started)) s, imports $((done_at - built)) s"

# The fuzz pass: every decoder and parser that reads a server's bytes, fed
# seeded hostile inputs (scripts/fuzz.py prints the count per target).
#   FUZZ_ARGS=--full bash scripts/sanitize.sh     (the larger counts, by hand)
sanitized "the fuzz pass" "$py" scripts/fuzz.py ${FUZZ_ARGS:-} && grep '^fuzz: ' "$log"
fuzzed=$(date +%s)
echo "sanitize: fuzz pass $((fuzzed - done_at)) s"

# The exit test: every public operation called by daemon threads while the
# script ends, in fresh interpreters that inherit the preloaded runtimes and
# their options, a few runs of each state and ending.  The test fails a run
# whose stderr holds a sanitizer report; the log is searched as well.
sanitized "the exit test" env KORVANE_EXIT_ROUNDS="${EXIT_ROUNDS:-2}" \
  "$py" -m pytest -q -n 0 -p no:cacheprovider tests/test_exit_under_daemon_threads.py && tail -n 1 "$log"
exited=$(date +%s)
echo "sanitize: exit test $((exited - fuzzed)) s"

# The log-line test: services log records and report bodies whose text the
# log's writer thread makes from snapshots, texts of any width one after
# another in one buffer.  The interpreter's own output is captured, not the
# process's stderr, so that a report of the writer thread reaches the log.
sanitized "the log-line test" \
  "$py" -m pytest -q -n 0 -p no:cacheprovider --capture=sys tests/test_hot_path_log_lines.py && tail -n 1 "$log"
echo "sanitize: log-line test $(($(date +%s) - exited)) s"
exit $failed
