#!/usr/bin/env bash
# Installs the Debian/Ubuntu packages that building and testing varq need, when any is missing.
set -euo pipefail

packages=(
    g++ cmake ninja-build make pkg-config
    libssl-dev                 # OpenSSL 3 libcrypto
    openssl                    # the key tests check fingerprints and protected keys with its command line
    libgtest-dev libgmock-dev  # tests
    qt6-base-dev               # the window
    libcli11-dev               # varq-cli
    libbenchmark-dev           # make bench
    clang libclang-rt-14-dev   # libFuzzer targets
    clang-format               # make format, make format-check
    nlohmann-json3-dev         # reading the published test vectors
    python3 python3-cryptography  # interoperability tests against an independent Fernet + RSA-OAEP
    nodejs                     # a second independent writer of encrypted files (tests/interop.mjs)
    desktop-file-utils appstream  # validating the desktop entry and the metainfo
    shared-mime-info xdg-utils libfile-mimeinfo-perl  # checking the file type against a private MIME database
    dpkg-dev                   # make deb: dpkg-buildflags, dpkg-shlibdeps
    exfatprogs exfat-fuse dosfstools fusefat  # tests on exFAT and FAT images, whose names ignore case
    libp11-kit-dev             # PKCS#11 modules registered with the system, and pkcs11: URIs
    softhsm2 opensc            # token tests: a software token, and pkcs11-tool to put keys on it
)
# make package-check installs the package system-wide and inspects it.
if [ "${1:-}" = --package-check ]; then
    packages+=(lintian man-db devscripts)  # devscripts: hardening-check
fi
# make bench times age and GnuPG beside varq; the tests never run them.
if [ "${1:-}" = --bench ]; then
    packages+=(age gnupg)
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q "${missing[@]}"
