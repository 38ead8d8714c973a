#!/usr/bin/env bash
# Rounds per second of the pairwise swap loop and steps per second of the
# generalized swap loop on cells of 64, 216 and 512 sites.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup_env.sh
.venv/bin/python -m cmake -S . -B build/bench -G Ninja -DCMAKE_MAKE_PROGRAM="$(pwd)/.venv/bin/ninja" \
    -DCMAKE_BUILD_TYPE=Release -DTAV_BUILD_MODULE=OFF -DTAV_BUILD_BENCH=ON >/dev/null
.venv/bin/python -m cmake --build build/bench --target swap_loop_bench >/dev/null
build/bench/swap_loop_bench 4 20 20
build/bench/swap_loop_bench 6 10 10
build/bench/swap_loop_bench 8 4 4
