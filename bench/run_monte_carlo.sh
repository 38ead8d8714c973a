#!/usr/bin/env bash
# Reports add-sites Monte Carlo trials per second for cells of 64 to 512 sites.
set -euo pipefail
cd "$(dirname "$0")/.."
.venv/bin/python bench/monte_carlo_trials.py
