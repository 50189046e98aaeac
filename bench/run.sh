#!/usr/bin/env bash
# Runs varq's benchmarks from a build made with -DVARQ_BUILD_BENCH=ON (make bench does this).
#   bench/run.sh BUILD_DIR [varq-bench options]
# Options after the build folder go to varq-bench, for example:
#   --json results.json    also write the figures as JSON
#   --dir /var/tmp         put the test files on disk instead of tmpfs
#   --sizes 1M,256M        other file sizes          --repeat 5    more runs per figure
#   --blocks-only          only the in-memory building blocks
#   --goals-only           only the goals: 1000 x 4 KiB through varq-cli beside gpg and openssl speed rsa2048,
#                          one 1 GiB file in memory beside openssl speed, and on disk beside dd + fsync; age
#                          beside both 1 GiB figures (each left out, with a note, when gpg or age is missing)
#   --quick                a short run (batch of 100, 64 MiB, one run each)
#   --disk-dir DIR         where the goals' large file goes on disk (default: the current folder)
# It reports and never fails on a figure; it exits non-zero only when it could not run.
set -euo pipefail

build=${1:?usage: bench/run.sh BUILD_DIR [varq-bench options]}
shift
bench="$build/bench/varq-bench"
driver="$build/bench/varq-bench-file"
cli="$build/cli/varq-cli"
for exe in "$bench" "$driver"; do
    [ -x "$exe" ] || { echo "run.sh: $exe is missing; build with -DVARQ_BUILD_BENCH=ON first" >&2; exit 2; }
done
args=(--driver "$driver")
[ -x "$cli" ] && args+=(--cli "$cli")
exec "$bench" "${args[@]}" "$@"
