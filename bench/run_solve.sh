#!/usr/bin/env bash
# Solve benchmarks: candidates scored per second, time to the global minimum
# against pymatgen, peak memory with enumeration_save_memory. pymatgen lives
# only in bench/.venv, never in the test environment.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build_module.sh >/dev/null
if [ ! -x bench/.venv/bin/python ]; then
    .venv/bin/python -m venv bench/.venv
fi
bench/.venv/bin/python -c 'import pymatgen.transformations.standard_transformations' 2>/dev/null ||
    bench/.venv/bin/python -m pip install -q --disable-pip-version-check pymatgen
.venv/bin/python bench/bench_solve.py --pymatgen-python bench/.venv/bin/python
