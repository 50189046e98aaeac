#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given number of seconds.
#
#   scripts/fuzz.sh [SECONDS]      (default 60; `make test` runs it with 10)
#
# Build, seeds and the growing corpus live in build-fuzz/: seeds/ is made afresh from fuzz/make_corpus.py,
# corpus/ keeps what the fuzzer found interesting across runs. Inputs in fuzz/regressions/<target>/ are
# replayed first. Crashes are kept as files in build-fuzz/crashes/; the exit status is 1 when any target
# found one (or failed a regression), and each target's log is in build-fuzz/logs/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build=build-fuzz
# Longest input per target: enough for the seeds, small enough to keep each run fast.
declare -A max_len=([base64url_fuzz]=4096 [fernet_fuzz]=8192 [decrypt_fuzz]=16384 [key_file_fuzz]=8192)
targets=(base64url_fuzz fernet_fuzz decrypt_fuzz key_file_fuzz)

# The fuzz preset builds into build-fuzz/.
cmake --preset fuzz ${CMAKE_FLAGS:-} >/dev/null
cmake --build --preset fuzz -j2

rm -rf "$build/seeds"
/usr/bin/python3 fuzz/make_corpus.py "$build/seeds"
mkdir -p "$build/crashes" "$build/logs"

# The targets write their scratch files here; it goes away whatever happens to them.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/varq-fuzz-run.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

failed=()
for t in "${targets[@]}"; do
    bin="$build/fuzz/$t"
    log="$build/logs/$t.log"
    regressions="fuzz/regressions/$t"
    mkdir -p "$build/corpus/$t"
    opts=(-rss_limit_mb=2048 -timeout=10 -max_len="${max_len[$t]}" -artifact_prefix="$build/crashes/$t-"
          -print_final_stats=1)
    if [ -f "fuzz/$t.dict" ]; then opts+=(-dict="fuzz/$t.dict"); fi

    # Every input that once crashed must now pass, whatever its length.
    if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
        if ! TMPDIR="$scratch" "$bin" "${opts[@]}" "$regressions"/* >"$log.regressions" 2>&1; then
            echo "$t: a regression input fails again (see $log.regressions)"
            failed+=("$t")
            continue
        fi
    fi

    TIMEFORMAT="$t: %U s user + %S s system CPU"
    status=0
    time TMPDIR="$scratch" "$bin" "${opts[@]}" -max_total_time="$seconds" \
        "$build/corpus/$t" "$build/seeds/$t" >"$log" 2>&1 || status=$?
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)|^#[0-9]+[[:space:]]+DONE' "$log" | sed "s/^/$t: /" || true
    if [ "$status" -ne 0 ]; then
        echo "$t: FAILED with status $status; last lines of $log:"
        tail -n 30 "$log"
        failed+=("$t")
    fi
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzzing found problems in: ${failed[*]}"
    ls -l "$build/crashes"
    echo "replay one with: $build/fuzz/<target> <file>; once fixed, keep the file in fuzz/regressions/<target>/"
    exit 1
fi
echo "fuzzing: no crashes in ${#targets[@]} targets, ${seconds} s each"
