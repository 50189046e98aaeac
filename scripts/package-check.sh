#!/usr/bin/env bash
# Checks the Debian package built by `make deb` as a user meets it: lintian, then a real system-wide install
# with apt-get, the programs, manual pages, file type and desktop entry in place, then a purge that must
# leave none of the package's files behind. The package is purged even when a step fails.
# Needs root (or sudo): it installs and removes the package `varq`.
set -euo pipefail
cd "$(dirname "$0")/.."

sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive

shopt -s nullglob
debs=(build-deb/varq_*.deb)
if [ ${#debs[@]} -ne 1 ]; then
    echo "package-check: expected one build-deb/varq_*.deb, found ${#debs[@]}; run 'make deb'" >&2
    exit 1
fi
deb=$PWD/${debs[0]}
echo "== $deb"

step() { echo "== $*"; }
fail() { echo "package-check: FAIL: $*" >&2; exit 1; }

installed() { dpkg-query -W -f='${Status}' varq 2>/dev/null | grep -qv 'not-installed'; }

step "lintian"
lintian --fail-on error,warning --suppress-tags initial-upload-closes-no-bugs --info "$deb"

if installed; then
    fail "a package named varq is installed already; remove it first (apt-get purge varq)"
fi

tmp=$(mktemp -d)
chmod 755 "$tmp"
cleanup() {
    local status=$?
    if installed; then
        echo "== purging varq after a failed step" >&2
        "${sudo[@]}" apt-get purge -y -q varq >&2 || status=1
    fi
    rm -rf "$tmp"
    exit $status
}
trap cleanup EXIT

# Minimal images tell dpkg to skip manual pages; the package's own pages must still be checked.
apt_options=()
if grep -qs '^path-exclude=/usr/share/man' /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d/*; then
    apt_options+=(-o "Dpkg::Options::=--path-include=/usr/share/man/man1/varq*")
fi

step "apt-get install ./$(basename "$deb")"
if ! "${sudo[@]}" apt-get install -y -q "${apt_options[@]}" "$deb"; then
    echo "== installing failed; updating the package lists and trying again"
    "${sudo[@]}" apt-get update -q
    "${sudo[@]}" apt-get install -y -q "${apt_options[@]}" "$deb"
fi

# What the package put on disk, for the purge check at the end.
mapfile -t files < <(dpkg-query -L varq | while read -r f; do [ -d "$f" ] || echo "$f"; done)
[ ${#files[@]} -gt 0 ] || fail "dpkg lists no files for varq"

step "varq-cli on PATH"
[ "$(command -v varq-cli)" = /usr/bin/varq-cli ] || fail "varq-cli is not /usr/bin/varq-cli on PATH"
varq-cli --version

step "no test-only switches in the programs"
for program in /usr/bin/varq /usr/bin/varq-cli; do
    if grep -q VARQ_TEST_ "$program"; then fail "$program holds the test-only switches (built with VARQ_TEST_SWITCHES)"; fi
done

step "hardening"
# Debian's own check, and ours, which also looks for control-flow protection in the code: Debian 12's C
# runtime files carry no control-flow marker, so no program linked with them can have the ELF note that
# hardening-check looks for, and it is only asked for where the C runtime has it.
hardening_options=()
crt=$(gcc -print-file-name=Scrt1.o)
if ! readelf -n "$crt" | grep -q 'x86 feature: IBT, SHSTK'; then
    echo "($crt has no control-flow marker: hardening-check's control flow line is not required)"
    hardening_options+=(--nocfprotection)
fi
hardening-check "${hardening_options[@]}" /usr/bin/varq /usr/bin/varq-cli || fail "hardening-check finds protections missing"
bash packaging/tests/check_hardening.sh /usr/bin/varq /usr/bin/varq-cli || fail "the installed programs are not hardened"

step "manual pages"
for page in varq varq-cli; do
    man -w "$page" || fail "man -w does not find $page"
done

step "file type"
# A clean environment, so that xdg-mime asks the shared-mime-info database whatever desktop runs this.
clean_env=(env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$tmp" XDG_DATA_DIRS=/usr/local/share:/usr/share)
(
    cd "$tmp"
    mkdir keys
    varq-cli keygen -q --dir keys
    printf 'for your eyes only\n' > note.txt
    varq-cli encrypt -q -k keys/public_key_*.pem note.txt
    cp note.txt.varq note.bin
)
for f in note.txt.varq note.bin; do
    type=$("${clean_env[@]}" xdg-mime query filetype "$tmp/$f")
    echo "$f: $type"
    [ "$type" = application/x-varq ] || fail "xdg-mime gives $type for $f"
done

step "desktop entry"
desktop=
for f in "${files[@]}"; do
    case $f in /usr/share/applications/*.desktop) desktop=$f ;; esac
done
[ -n "$desktop" ] || fail "the package installs no desktop entry"
desktop-file-validate "$desktop"
exec_line=$(sed -n 's/^Exec=//p' "$desktop")
icon=$(sed -n 's/^Icon=//p' "$desktop")
[ -e "/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "no icon named $icon"
case $exec_line in *%*) fail "the launcher passes a file or URL: Exec=$exec_line" ;; esac
# Start the window as the launcher does, off screen, and see that it stays up.
set +e
(cd "$tmp" && "${clean_env[@]}" QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$tmp" \
    timeout 5 sh -c "exec $exec_line" > "$tmp/window.log" 2>&1)
status=$?
set -e
if [ $status -ne 124 ]; then
    cat "$tmp/window.log" >&2
    fail "the window from $desktop ended with status $status instead of staying open"
fi
echo "Exec=$exec_line started the window and it stayed open"

step "apt-get purge varq"
"${sudo[@]}" apt-get purge -y -q varq
installed && fail "varq is still installed after the purge"
left=0
for f in "${files[@]}"; do
    if [ -e "$f" ] || [ -L "$f" ]; then
        echo "left behind: $f" >&2
        left=1
    fi
done
[ $left -eq 0 ] || fail "the purge left files behind"
[ ! -e /usr/share/mime/application/x-varq.xml ] || fail "the MIME database still knows application/x-varq"
echo "package-check: all checks passed"
