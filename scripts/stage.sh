#!/usr/bin/env bash
# Times the stages of `make test`: the wall-clock time and the CPU time (user + system) each one took.
#
#   scripts/stage.sh start           forget the times of an earlier run
#   scripts/stage.sh NAME CMD...     run CMD as the stage NAME and note its times
#   scripts/stage.sh report          print the table of the stages run since `start`
#
# CPU time counts every process the stage started, and is the steadier figure on a busy machine.
set -uo pipefail
cd "$(dirname "$0")/.."
times_file=build-times/stages

report() {
    [ -s "$times_file" ] || return 0
    echo
    echo "stage times (wall-clock; CPU = user + system, all processes):"
    awk -F'\t' '{ printf "  %-14s %7.1f s wall  %7.1f s CPU  %s\n", $1, $2, $3 + $4, $5; w += $2; c += $3 + $4 }
                END { printf "  %-14s %7.1f s wall  %7.1f s CPU\n", "total", w, c }' "$times_file"
}

case ${1:-} in
start)
    mkdir -p "$(dirname "$times_file")"
    rm -f "$times_file"
    ;;
report)
    report
    ;;
'')
    echo "usage: $0 start | report | NAME COMMAND..." >&2
    exit 2
    ;;
*)
    name=$1
    shift
    mkdir -p "$(dirname "$times_file")"
    # bash's `time` reports on fd 2, which is captured here; the command itself writes to the original
    # outputs, kept as fds 3 and 4.
    exec 3>&1 4>&2
    TIMEFORMAT='%R	%U	%S'
    status=0
    measured=$( { time "$@" 1>&3 2>&4 3>&- 4>&-; } 2>&1 ) || status=$?
    # The last line is the measurement; anything before it was printed by `time` itself (none expected).
    measured=$(printf '%s\n' "$measured" | tail -n 1)
    if [ "$status" -eq 0 ]; then result=ok; else result="FAILED ($status)"; fi
    printf '%s\t%s\t%s\n' "$name" "$measured" "$result" >> "$times_file"
    if [ "$status" -ne 0 ]; then report; fi
    exit "$status"
    ;;
esac
