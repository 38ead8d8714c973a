#!/usr/bin/env bash
# The guide on 10000 to 40000 random sites with the energy skipped: the time
# of its check that no two sites lie at one position. OLD_MODULES, module
# directories separated by spaces, are timed next to this tree's module.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build_module.sh >/dev/null
args=()
for module in ${OLD_MODULES:-}; do args+=(--module "$module"); done
.venv/bin/python bench/bench_guide_sites.py ${args[@]+"${args[@]}"}
