#!/usr/bin/env bash
# Runs the main job on the shipped example: a guider text file and its POSCAR
# (two Al3+ and one vacancy for three Mg2+ in a rock-salt MgO supercell) go
# through run; the lowest- and highest-energy supercells land in examples/out/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build_module.sh
.venv/bin/python examples/run_guider.py
