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
# Installs clang and its libFuzzer runtime from Debian when they are missing.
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

bash scripts/setup_env.sh  # .venv with cmake and ninja

# clang and its libFuzzer runtime, from Debian when missing.
apt_install() {
    command -v apt-get >/dev/null || return 0
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "[fuzz] apt-get install $*" >&2
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "$@" >/dev/null
}
has_libfuzzer() {
    echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
        "$CXX" -x c++ -fsanitize=fuzzer - -o "$OUT/libfuzzer_check" 2>/dev/null
}
CXX=${TAV_FUZZ_CXX:-clang++}
mkdir -p "$OUT"
command -v "$CXX" >/dev/null || apt_install clang
command -v "$CXX" >/dev/null || { echo "$CXX not found" >&2; exit 2; }
if ! has_libfuzzer; then
    apt_install "libclang-rt-$("$CXX" -dumpversion | cut -d. -f1)-dev"
    has_libfuzzer || { echo "$CXX cannot link libFuzzer" >&2; exit 2; }
fi
CMAKE=("$ROOT/.venv/bin/python" -m cmake)
GENERATOR=(-G Ninja -DCMAKE_MAKE_PROGRAM="$ROOT/.venv/bin/ninja")

SANITIZE="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
echo "== building the readers with $CXX in $OUT"
"${CMAKE[@]}" -S . -B "$OUT/lib" "${GENERATOR[@]}" -DCMAKE_CXX_COMPILER="$CXX" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAV_BUILD_MODULE=OFF -DTAV_BUILD_TESTS=OFF \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $SANITIZE" >/dev/null
"${CMAKE[@]}" --build "$OUT/lib" --target tav_core -j 8 >/dev/null
for i in "${!READERS[@]}"; do
    "$CXX" -std=c++17 -O1 -g -Wall -Wextra -ffp-contract=off -fsanitize=fuzzer $SANITIZE \
        -I"$ROOT/core" -I"$ROOT/inputs" -I"$ROOT/tests/cpp" -DTAV_FUZZ_READER="${SYMBOLS[$i]}" "$FUZZ_DIR/fuzz_reader.cpp" \
        "$OUT/lib/libtav_core.a" -o "$OUT/fuzz_${READERS[$i]}"
done
"$CXX" -std=c++17 -O1 -g -Wall -Wextra -ffp-contract=off -fsanitize=fuzzer $SANITIZE \
    -I"$ROOT/core" -I"$ROOT/inputs" -I"$ROOT/tests/cpp" "$FUZZ_DIR/fuzz_conversions.cpp" "$OUT/lib/libtav_core.a" -o "$OUT/fuzz_conversions"

# The file each input is written to; in memory where the system offers it.
INPUT_ROOT=${TMPDIR:-/tmp}
if [ -d /dev/shm ] && [ -w /dev/shm ]; then INPUT_ROOT=/dev/shm; fi
TMP_INPUTS=$(mktemp -d "$INPUT_ROOT/tav_fuzz.XXXXXX")
trap 'rm -rf "$TMP_INPUTS"' EXIT

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TAV_FUZZ_TMPDIR=$TMP_INPUTS
total_findings=0
summary=()
artifacts_since() {  # inputs the fuzzer left in folder $1 after marker file $2
    find "$1" -maxdepth 1 -type f -newer "$2" \( -name 'crash-*' -o -name 'timeout-*' \
        -o -name 'oom-*' -o -name 'leak-*' -o -name 'slow-unit-*' \)
}

for reader in "${TARGETS[@]}"; do
    corpus=$OUT/corpus/$reader
    findings=$OUT/findings/$reader
    mkdir -p "$corpus" "$findings"
    cat "$FUZZ_DIR/dict/numbers.dict" > "$OUT/$reader.dict"
    if [ -f "$FUZZ_DIR/dict/$reader.dict" ]; then cat "$FUZZ_DIR/dict/$reader.dict" >> "$OUT/$reader.dict"; fi
    log=$OUT/$reader.log
    : > "$log"
    echo "== fuzzing $reader for ${SECONDS_PER_TARGET} s (log: $log)"
    found=0
    stalls=0
    remaining=$SECONDS_PER_TARGET
    while [ "$remaining" -gt 0 ]; do
        marker=$(mktemp "$TMP_INPUTS/marker.XXXXXX")
        started=$SECONDS
        # New inputs go to the first corpus folder, so the seeds stay untouched.
        set +e
        "$OUT/fuzz_$reader" "$corpus" "$FUZZ_DIR/corpus/$reader" -dict="$OUT/$reader.dict" \
            -max_total_time="$remaining" -timeout=5 -rss_limit_mb=2048 -max_len=8192 \
            -artifact_prefix="$findings/" -print_final_stats=1 >>"$log" 2>&1
        status=$?
        set -e
        remaining=$((remaining - (SECONDS - started)))
        [ "$status" -eq 0 ] && break
        mapfile -t new < <(artifacts_since "$findings" "$marker")
        # A timeout whose input then runs at once was the host stalling the
        # process, not the reader: set it aside and fuzz on for the rest.
        if [ "${#new[@]}" -eq 1 ] && [[ $(basename "${new[0]}") == timeout-* ]] &&
            "$OUT/fuzz_$reader" -timeout=5 "${new[0]}" >>"$log" 2>&1; then
            mkdir -p "$findings/not_reproduced"
            mv "${new[0]}" "$findings/not_reproduced/"
            stalls=$((stalls + 1))
            continue
        fi
        found=${#new[@]}
        [ "$found" -eq 0 ] && found=1  # stopped on a fault without leaving an input
        grep -m 3 -E 'READER FAULT|CONVERSION FAULT|ERROR: |runtime error:' "$log" || tail -5 "$log"
        break
    done
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" |
        awk '{ n += $1 } END { print n + 0 }')
    total_findings=$((total_findings + found))
    note=""
    [ "$stalls" -gt 0 ] && note=" (timeouts not reproduced: $stalls)"
    summary+=("$(printf '%-18s executions %-12s corpus %-6s findings %s%s' "$reader" \
        "$executions" "$(find "$corpus" -type f | wc -l)" "$found" "$note")")
done

echo "== fuzzing summary (${SECONDS_PER_TARGET} s per target)"
printf '%s\n' "${summary[@]}"
if [ "$total_findings" -gt 0 ]; then
    echo "findings are kept in $OUT/findings/"
    exit 1
fi
