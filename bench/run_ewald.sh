#!/usr/bin/env bash
# Ewald benchmarks: full energy against pymatgen, swap cache against the full
# sum. pymatgen lives only in bench/.venv, never in the test environment.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup_env.sh
source bench/pymatgen_env.sh
.venv/bin/python -m cmake -S . -B build/bench -G Ninja -DCMAKE_MAKE_PROGRAM="$(pwd)/.venv/bin/ninja" \
    -DCMAKE_BUILD_TYPE=Release -DTAV_BUILD_MODULE=OFF -DTAV_BUILD_BENCH=ON >/dev/null
.venv/bin/python -m cmake --build build/bench --target ewald_bench >/dev/null
bench/.venv/bin/python bench/run_ewald.py build/bench/ewald_bench
