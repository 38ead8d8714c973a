#!/usr/bin/env bash
# Fuzzes every text reader, and the number conversions they share, with
# libFuzzer for a bounded time:
#   bash bench/fuzz/run.sh [seconds-per-target]   (default 60)
# Builds the readers and the targets in build/fuzz with clang under
# AddressSanitizer and UndefinedBehaviorSanitizer, runs each target on a copy
# of its seed corpus, and prints executions and findings per target. Findings
# (crash, sanitizer report, undocumented exception or text, half record,
# conversion that disagrees with the C library, hang, excess memory) are kept
# in build/fuzz/findings/<target>/. Exits 1 when any target found something.
# Needs clang++ with libFuzzer (on Debian: clang and libclang-rt-<version>-dev).
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
SECONDS_PER_TARGET=${1:-60}
OUT=$ROOT/build/fuzz
FUZZ_DIR=$ROOT/bench/fuzz
# One target per reader, and one for the number conversions they share.
READERS=(guider poscar wyc monte_carlo_spec)
SYMBOLS=(kGuider kPoscar kWyc kMonteCarloSpec)
TARGETS=("${READERS[@]}" conversions)

CXX=${TAV_FUZZ_CXX:-clang++}
command -v "$CXX" >/dev/null || { echo "clang++ not found (install clang and libclang-rt-*-dev)" >&2; exit 2; }
if [ -x "$ROOT/.venv/bin/python" ] && "$ROOT/.venv/bin/python" -m cmake --version >/dev/null 2>&1; then
    CMAKE=("$ROOT/.venv/bin/python" -m cmake)
else
    CMAKE=(cmake)
fi
GENERATOR=()
if [ -x "$ROOT/.venv/bin/ninja" ]; then
    GENERATOR=(-G Ninja -DCMAKE_MAKE_PROGRAM="$ROOT/.venv/bin/ninja")
elif command -v ninja >/dev/null; then
    GENERATOR=(-G Ninja)
fi

SANITIZE="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
echo "== building the readers with $CXX in $OUT"
"${CMAKE[@]}" -S . -B "$OUT/lib" "${GENERATOR[@]}" -DCMAKE_CXX_COMPILER="$CXX" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAV_BUILD_MODULE=OFF -DTAV_BUILD_TESTS=OFF \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $SANITIZE" >/dev/null
"${CMAKE[@]}" --build "$OUT/lib" --target tav_core -j 8 >/dev/null
for i in "${!READERS[@]}"; do
    "$CXX" -std=c++17 -O1 -g -Wall -Wextra -ffp-contract=off -fsanitize=fuzzer $SANITIZE \
        -I"$ROOT" -DTAV_FUZZ_READER="${SYMBOLS[$i]}" "$FUZZ_DIR/fuzz_reader.cpp" \
        "$OUT/lib/libtav_core.a" -o "$OUT/fuzz_${READERS[$i]}"
done
"$CXX" -std=c++17 -O1 -g -Wall -Wextra -ffp-contract=off -fsanitize=fuzzer $SANITIZE \
    -I"$ROOT" "$FUZZ_DIR/fuzz_conversions.cpp" "$OUT/lib/libtav_core.a" -o "$OUT/fuzz_conversions"

# The file each input is written to; in memory where the system offers it.
INPUT_ROOT=${TMPDIR:-/tmp}
if [ -d /dev/shm ] && [ -w /dev/shm ]; then INPUT_ROOT=/dev/shm; fi
TMP_INPUTS=$(mktemp -d "$INPUT_ROOT/tav_fuzz.XXXXXX")
trap 'rm -rf "$TMP_INPUTS"' EXIT

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TAV_FUZZ_TMPDIR=$TMP_INPUTS
total_findings=0
summary=()
for reader in "${TARGETS[@]}"; do
    corpus=$OUT/corpus/$reader
    findings=$OUT/findings/$reader
    mkdir -p "$corpus" "$findings"
    cat "$FUZZ_DIR/dict/numbers.dict" > "$OUT/$reader.dict"
    if [ -f "$FUZZ_DIR/dict/$reader.dict" ]; then cat "$FUZZ_DIR/dict/$reader.dict" >> "$OUT/$reader.dict"; fi
    log=$OUT/$reader.log
    echo "== fuzzing $reader for ${SECONDS_PER_TARGET} s (log: $log)"
    # New inputs go to the first corpus folder, so the seeds stay untouched.
    set +e
    "$OUT/fuzz_$reader" "$corpus" "$FUZZ_DIR/corpus/$reader" -dict="$OUT/$reader.dict" \
        -max_total_time="$SECONDS_PER_TARGET" -timeout=5 -rss_limit_mb=2048 -max_len=8192 \
        -artifact_prefix="$findings/" -print_final_stats=1 >"$log" 2>&1
    status=$?
    set -e
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    found=$(find "$findings" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'timeout-*' \
        -o -name 'oom-*' -o -name 'leak-*' -o -name 'slow-unit-*' \) | wc -l)
    if [ "$status" -ne 0 ] && [ "$found" -eq 0 ]; then
        found=1  # the target stopped on a fault without leaving an input
    fi
    if [ "$found" -gt 0 ]; then
        grep -m 3 -E 'READER FAULT|ERROR: |runtime error:' "$log" || tail -5 "$log"
    fi
    total_findings=$((total_findings + found))
    summary+=("$(printf '%-18s executions %-12s corpus %-6s findings %s' "$reader" \
        "${executions:-?}" "$(find "$corpus" -type f | wc -l)" "$found")")
done

echo "== fuzzing summary (${SECONDS_PER_TARGET} s per target)"
printf '%s\n' "${summary[@]}"
if [ "$total_findings" -gt 0 ]; then
    echo "findings are kept in $OUT/findings/"
    exit 1
fi
