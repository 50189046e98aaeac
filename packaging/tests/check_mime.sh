#!/usr/bin/env bash
# Checks the application/x-varq rules against a private MIME database: a real encrypted file is recognised
# by its name and, named otherwise, by its content; random bytes are recognised by the name alone.
# usage: check_mime.sh VARQ_CLI MIME_XML
set -euo pipefail
cli=$1
xml=$2

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/data/mime/packages" "$tmp/work"
cp "$xml" "$tmp/data/mime/packages/varq.xml"
XDG_DATA_HOME="$tmp/data" update-mime-database "$tmp/data/mime"

cd "$tmp/work"
mkdir keys
"$cli" keygen -q --dir keys
printf 'a letter for the holder of the key\n' > letter.txt
"$cli" encrypt -q --key keys/public_key_*.pem letter.txt
cp letter.txt.varq letter.bin
head -c 4096 /dev/urandom > random.varq
head -c 4096 /dev/urandom > random.bin

# A clean environment: xdg-mime then takes its generic road (the shared-mime-info database) whatever
# desktop the tests are started from, and sees the private database before the system's.
filetype() {
    env -i PATH="$PATH" HOME="$tmp" XDG_DATA_HOME="$tmp/data" XDG_DATA_DIRS=/usr/local/share:/usr/share \
        xdg-mime query filetype "$1"
}

failed=0
expect() {  # expect FILE yes|no
    local got
    got=$(filetype "$1")
    if [[ ($2 == yes && $got != application/x-varq) || ($2 == no && $got == application/x-varq) ]]; then
        echo "FAIL: $1 is $got" >&2
        failed=1
    else
        echo "ok: $1 is $got"
    fi
}
expect letter.txt.varq yes  # name and content
expect letter.bin yes       # content alone: "gAAAAA" at offset 256
expect random.varq yes      # name alone
expect random.bin no        # neither
exit $failed
