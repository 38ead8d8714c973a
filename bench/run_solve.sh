#!/usr/bin/env bash
# Solve benchmarks: candidates scored per second, time to the global minimum
# against pymatgen, peak memory with enumeration_save_memory. pymatgen lives
# only in bench/.venv, never in the test environment.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build_module.sh >/dev/null
source bench/pymatgen_env.sh
.venv/bin/python bench/bench_solve.py --pymatgen-python bench/.venv/bin/python
