#!/usr/bin/env bash
# Add-sites Monte Carlo trials per second for cells of 64 to 512 sites, with
# the module built from this tree.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build_module.sh >/dev/null
.venv/bin/python bench/monte_carlo_trials.py
