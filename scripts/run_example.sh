#!/usr/bin/env bash
# Runs the main job on the shipped example: a full solve of a substituted
# rock-salt supercell.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build_module.sh
.venv/bin/python examples/run_solve.py examples/solve_example.json
