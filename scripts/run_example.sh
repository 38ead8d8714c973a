#!/usr/bin/env bash
# Runs the main job on the shipped example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build_module.sh
.venv/bin/python examples/rocksalt_energy.py
