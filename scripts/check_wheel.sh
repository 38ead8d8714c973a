#!/usr/bin/env bash
# Builds one wheel as a user's `pip wheel .` does, from a fresh venv with build
# isolation, so that the build requirements in pyproject.toml are the ones used,
# then installs it into another fresh venv and runs the module test against it.
# Everything lives in a scratch folder that is removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
bash scripts/setup_env.sh
# The interpreter that .venv was made from: the Python 3.13 with headers.
PY313=$(.venv/bin/python -c 'import sys; print(sys._base_executable)')
JOBS=${JOBS:-$(nproc)}

SCRATCH=$(mktemp -d)
trap 'rm -rf "$SCRATCH"' EXIT

echo "== wheel: build with isolation"
"$PY313" -m venv "$SCRATCH/build-env"
# A build folder of its own: the one in pyproject.toml may hold a cache that
# points at another environment's pybind11.
CMAKE_BUILD_PARALLEL_LEVEL=$JOBS "$SCRATCH/build-env/bin/python" -m pip wheel -q \
    --disable-pip-version-check --no-deps -w "$SCRATCH/dist" \
    --config-settings=build-dir="$SCRATCH/build" "$ROOT"
wheels=("$SCRATCH"/dist/*.whl)
[ ${#wheels[@]} -eq 1 ] || { echo "expected one wheel, found ${#wheels[@]}" >&2; exit 1; }
echo "built $(basename "${wheels[0]}")"

echo "== wheel: install into a scratch venv and run the module test"
"$PY313" -m venv "$SCRATCH/test-env"
TEST_PY="$SCRATCH/test-env/bin/python"
"$TEST_PY" -m pip install -q --disable-pip-version-check --no-deps "${wheels[0]}"
"$TEST_PY" -m pip install -q --disable-pip-version-check "$(grep -E '^pytest==' requirements-dev.txt)"
# The test must see the wheel's module, not one from the source tree or .venv.
(cd "$SCRATCH" && "$TEST_PY" -c '
import sys, _tavpy
if not _tavpy.__file__.startswith(sys.prefix):
    sys.exit("_tavpy imported from " + _tavpy.__file__ + ", not from the scratch venv")
print("imported", _tavpy.__file__)
')
"$TEST_PY" -m pytest -q -p no:cacheprovider tests/python/test_module.py
