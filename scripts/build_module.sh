#!/usr/bin/env bash
# Builds and installs the _tavpy module into .venv through scikit-build-core.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup_env.sh
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation \
    --no-deps --force-reinstall .
