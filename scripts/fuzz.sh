#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given number of seconds.
#
#   scripts/fuzz.sh [SECONDS]      (default 60; `make test` runs it with 10)
#
# Build, seeds and the growing corpus live in build-fuzz/: seeds/ is made afresh from fuzz/make_corpus.py,
# corpus/ keeps what the fuzzer found interesting across runs. Inputs in fuzz/regressions/<target>/ are
# replayed first. A slow input is a finding like a crash: every input has a time limit (-timeout), 2 s for
# the key targets. Findings are kept as files in build-fuzz/crashes/; the exit status is 1 when any target
# found one (or failed a regression), and each target's log is in build-fuzz/logs/. For each target the
# run prints its executions, its coverage when the corpus was loaded and at the end, and its findings.
# FUZZ_TARGETS="a b" runs only those targets; they run as many at a time as there are processors (FUZZ_JOBS=N
# to choose).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build=build-fuzz
# Longest input per target: enough for the seeds (the key targets' include a 15 KB key of a giant modulus),
# small enough to keep each run fast.
declare -A max_len=([base64url_fuzz]=4096 [fernet_fuzz]=8192 [decrypt_fuzz]=16384 [key_file_fuzz]=20480
                    [protected_key_fuzz]=20480 [stream_fuzz]=16384 [passphrase_file_fuzz]=4096
                    [oaep_fuzz]=512 [token_handle_fuzz]=8192)
# Seconds one input may take before it counts as a finding. No key file may keep varq busy for more than
# about a second; the other targets' inputs take milliseconds.
declare -A time_limit=([base64url_fuzz]=5 [fernet_fuzz]=5 [decrypt_fuzz]=5 [key_file_fuzz]=2
                       [protected_key_fuzz]=2 [stream_fuzz]=5 [passphrase_file_fuzz]=5
                       [oaep_fuzz]=5 [token_handle_fuzz]=5)
read -r -a targets <<<"${FUZZ_TARGETS:-base64url_fuzz fernet_fuzz decrypt_fuzz key_file_fuzz protected_key_fuzz stream_fuzz passphrase_file_fuzz oaep_fuzz token_handle_fuzz}"

# The fuzz preset builds into build-fuzz/.
cmake --preset fuzz ${CMAKE_FLAGS:-} >/dev/null
cmake --build --preset fuzz -j2

rm -rf "$build/seeds"
/usr/bin/python3 fuzz/make_corpus.py "$build/seeds"
mkdir -p "$build/crashes" "$build/logs"

# The targets write their scratch files here; it goes away whatever happens to them.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/varq-fuzz-run.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# One line per target: executions, coverage (libFuzzer's "cov", edges reached) once the corpus was loaded and
# at the end, and the findings (crash, leak and slow-input files) this run wrote.
report() {
    local t=$1 log=$2 stamp=$3
    local runs start end findings
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    start=$(sed -n 's/^#[0-9]*[[:space:]]*INITED cov: \([0-9]*\).*/\1/p' "$log" | head -n 1)
    end=$(sed -n -E 's/^#[0-9]+[[:space:]]+(pulse|NEW|REDUCE|DONE|INITED)[[:space:]]+cov: ([0-9]+).*/\2/p' "$log" |
          tail -n 1)
    findings=$(find "$build/crashes" -name "$t-*" -newer "$stamp" | wc -l)
    echo "$t: ${runs:-0} executions, coverage ${start:-?} at start, ${end:-?} at end, $findings findings"
}

# One target: its regression inputs, then the timed run. Prints its lines; fails when it found something.
run_target() {
    local t=$1
    local bin="$build/fuzz/$t" log="$build/logs/$t.log" regressions="fuzz/regressions/$t" tmp="$scratch/$t"
    mkdir -p "$build/corpus/$t" "$tmp"
    local opts=(-rss_limit_mb=2048 -timeout="${time_limit[$t]}" -max_len="${max_len[$t]}"
                -artifact_prefix="$build/crashes/$t-" -print_final_stats=1)
    if [ -f "fuzz/$t.dict" ]; then opts+=(-dict="fuzz/$t.dict"); fi

    # Every input that once crashed must now pass, whatever its length.
    if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
        if ! TMPDIR="$tmp" "$bin" "${opts[@]}" "$regressions"/* >"$log.regressions" 2>&1; then
            echo "$t: a regression input fails again (see $log.regressions)"
            return 1
        fi
    fi

    TIMEFORMAT="$t: %U s user + %S s system CPU"
    local status=0 stamp="$build/logs/$t.start"
    touch "$stamp"
    time TMPDIR="$tmp" "$bin" "${opts[@]}" -max_total_time="$seconds" \
        "$build/corpus/$t" "$build/seeds/$t" >"$log" 2>&1 || status=$?
    report "$t" "$log" "$stamp"
    if [ "$status" -ne 0 ]; then
        echo "$t: FAILED with status $status; last lines of $log:"
        tail -n 30 "$log"
        return 1
    fi
}

# As many targets at a time as there are processors (FUZZ_JOBS to choose); their lines in the usual order.
jobs=${FUZZ_JOBS:-$(nproc)}
for t in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    { run_target "$t" >"$build/logs/$t.lines" 2>&1 && echo 0 || echo 1; } >"$build/logs/$t.status" &
done
wait
failed=()
for t in "${targets[@]}"; do
    cat "$build/logs/$t.lines"
    [ "$(cat "$build/logs/$t.status")" = 0 ] || failed+=("$t")
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzzing found problems in: ${failed[*]}"
    ls -l "$build/crashes"
    echo "replay one with: $build/fuzz/<target> <file>; once fixed, keep the file in fuzz/regressions/<target>/"
    exit 1
fi
echo "fuzzing: no findings in ${#targets[@]} targets, ${seconds} s each"
