#!/usr/bin/env bash
# Prepares a fresh machine: system packages, a .venv on Python 3.13 and the
# pinned build and test packages. Safe to run again; it only adds what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

log() { printf '[setup] %s\n' "$*" >&2; }

apt_updated=0
apt_install() {
    local missing=()
    for pkg in "$@"; do
        dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    if [ $apt_updated -eq 0 ]; then
        $sudo apt-get update -qq
        apt_updated=1
    fi
    log "apt-get install ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

has_headers() {
    "$1" - <<'PY' 2>/dev/null
import os, sys, sysconfig
ok = sys.version_info[:2] == (3, 13) and os.path.exists(
    os.path.join(sysconfig.get_paths()["include"], "Python.h"))
sys.exit(0 if ok else 1)
PY
}

find_python313() {
    local candidates=()
    command -v python3.13 >/dev/null 2>&1 && candidates+=("$(command -v python3.13)")
    local pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}"
    for dir in "$pyenv_root"/versions/3.13*; do
        [ -x "$dir/bin/python3.13" ] && candidates+=("$dir/bin/python3.13")
    done
    [ -x /usr/bin/python3.13 ] && candidates+=(/usr/bin/python3.13)
    for py in "${candidates[@]}"; do
        if has_headers "$py"; then
            echo "$py"
            return 0
        fi
    done
    return 1
}

apt_install build-essential libgtest-dev mpich libmpich-dev

PY313=$(find_python313 || true)
if [ -z "$PY313" ]; then
    apt_install python3.13-dev python3.13-venv
    PY313=$(find_python313)
fi
log "python: $PY313"

if [ ! -x "$ROOT/.venv/bin/python" ] || ! has_headers "$ROOT/.venv/bin/python"; then
    rm -rf "$ROOT/.venv"
    "$PY313" -m venv "$ROOT/.venv"
fi
stamp="$ROOT/.venv/.requirements-dev.stamp"
if ! cmp -s "$ROOT/requirements-dev.txt" "$stamp" 2>/dev/null; then
    "$ROOT/.venv/bin/python" -m pip install -q --disable-pip-version-check -r "$ROOT/requirements-dev.txt"
    cp "$ROOT/requirements-dev.txt" "$stamp"
fi
