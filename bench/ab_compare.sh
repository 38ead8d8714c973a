#!/usr/bin/env bash
# A/B of this tree against a git revision: builds the revision into a scratch
# folder, then runs the same solves, swap loops and generalized swaps with both
# builds, interleaved, and prints the median speed ratios. Fails when any
# returned energy, count, index or label differs between the two builds.
#
#   bash bench/ab_compare.sh [REVISION [REPETITIONS]]
#
# REVISION defaults to c338c33, the tree just before unscorable models were refused
# and the last long calls learned to end on Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
revision=${1:-c338c33}
repetitions=${2:-5}
bash scripts/build_module.sh >/dev/null 2>&1
commit=$(git rev-parse --short=12 "${revision}^{commit}")
scratch=${TMPDIR:-/tmp}/tavpy_ab_${commit}
if [ ! -f "$scratch/built" ]; then
    rm -rf "$scratch"
    mkdir -p "$scratch/source" "$scratch/module"
    git archive "$commit" | tar -x -C "$scratch/source"
    .venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
        --target "$scratch/module" "$scratch/source" >/dev/null 2>&1
    touch "$scratch/built"
fi
new_module=$(.venv/bin/python -c 'import os, _tavpy; print(os.path.dirname(_tavpy.__file__))')
.venv/bin/python bench/ab_compare.py --old "$scratch/module" --new "$new_module" \
    --old-label "$commit" --repetitions "$repetitions"
