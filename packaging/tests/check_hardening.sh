#!/usr/bin/env bash
# Checks that each program given was built hardened: position independent, read-only relocations bound at
# start, the stack protector, the checked (_chk) string and memory functions, and, on x86, control-flow
# protection markers in the code. Reads the files with binutils only, so it runs wherever the build does.
set -euo pipefail

status=0
for program in "$@"; do
    missing=()
    # Each listing is read whole first: grep -q would leave the lister writing to a closed pipe.
    header=$(readelf -h "$program")
    segments=$(readelf -lW "$program")
    dynamic=$(readelf -dW "$program")
    symbols=$(readelf --dyn-syms -W "$program")
    grep -q 'Type:[[:space:]]*DYN' <<<"$header" || missing+=("position independence (PIE)")
    grep -q 'GNU_RELRO' <<<"$segments" || missing+=("read-only relocations (RELRO)")
    grep -Eq '\(BIND_NOW\)|\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" ||
        missing+=("immediate binding (BIND_NOW)")
    grep -q '__stack_chk_fail' <<<"$symbols" || missing+=("the stack protector")
    grep -Eq '__[a-z_]+_chk(@|$| )' <<<"$symbols" || missing+=("checked functions (_FORTIFY_SOURCE)")
    if [ "$(uname -m)" = x86_64 ]; then
        # A branch-target marker starts each function of code built with it, thousands in these programs; the
        # C runtime's own objects bring a handful. Counted in the code, as a stripped program has no symbols.
        markers=$(objdump -d --no-show-raw-insn "$program" | grep -c endbr64 || true)
        [ "$markers" -ge 100 ] || missing+=("control-flow protection (-fcf-protection)")
    fi
    if [ ${#missing[@]} -eq 0 ]; then
        echo "$program: hardened"
    else
        printf '%s: not hardened: missing %s\n' "$program" "$(IFS=,; echo "${missing[*]}" | sed 's/,/, /g')" >&2
        status=1
    fi
done
exit $status
