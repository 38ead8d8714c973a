#!/usr/bin/env bash
# Runs every test: C++ tests (plain and under ASan/UBSan), the Python tests, and
# the module test against a wheel built with build isolation.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build_module.sh
PY=.venv/bin/python
JOBS=$(nproc)

cpp_tests() {
    local dir=$1; shift
    "$PY" -m cmake -S . -B "$dir" -G Ninja -DCMAKE_MAKE_PROGRAM="$(pwd)/.venv/bin/ninja" \
        -DTAV_BUILD_MODULE=OFF -DTAV_BUILD_TESTS=ON "$@" >/dev/null
    "$PY" -m cmake --build "$dir" -j "$JOBS"
    (cd "$dir" && ../../.venv/bin/ctest --output-on-failure -j "$JOBS" --timeout 600)
}

echo "== C++ tests"
cpp_tests build/cpp -DCMAKE_BUILD_TYPE=Release
echo "== C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    cpp_tests build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAV_SANITIZE=ON
echo "== Python tests"
# Every test has a bound of its own and pytest's exit has one (conftest.py);
# this one ends a run that hangs anywhere else.
PYTEST_BOUND_SEC=2400
status=0
timeout -k 10 "$PYTEST_BOUND_SEC" "$PY" -m pytest -q tests/python || status=$?
if [ "$status" -eq 124 ]; then
    echo "pytest did not end within $PYTEST_BOUND_SEC s" >&2
fi
[ "$status" -eq 0 ]
echo "== Wheel built with build isolation, installed into a scratch venv"
bash scripts/check_wheel.sh
