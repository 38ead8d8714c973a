#!/usr/bin/env bash
# Ordering problems on the crystal structures that pymatgen ships (LiFePO4,
# SrTiO3, TiO2): exhaustive solve against OrderDisorderedStructureTransformation,
# as one markdown table. pymatgen lives only in bench/.venv, never in the test
# environment.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build_module.sh >/dev/null
source bench/pymatgen_env.sh
.venv/bin/python bench/bench_real_structures.py --pymatgen-python bench/.venv/bin/python
