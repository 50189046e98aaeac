#!/usr/bin/env bash
# Builds build-deb/varq_<version>-<revision>_<arch>.deb with CPack, using Debian's build flags (hardening).
# usage: build-deb.sh [extra cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-deb

# Reproducible dates (changelog, metainfo): the last commit's time unless the caller sets one.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s)
fi
export SOURCE_DATE_EPOCH

# dpkg-buildflags gives the hardening flags. CMake ignores CPPFLAGS (where _FORTIFY_SOURCE lives), so
# they are merged into CXXFLAGS. They are passed explicitly so that a reconfigure picks up changes.
export DEB_BUILD_MAINT_OPTIONS="${DEB_BUILD_MAINT_OPTIONS:-hardening=+all}"
# The packed programs are stripped (packaging/debian/strip.sh), which throws their debug information away:
# -g is left out rather than compiled for nothing. It changes no code, so the stripped programs are the same.
export DEB_CXXFLAGS_MAINT_STRIP="${DEB_CXXFLAGS_MAINT_STRIP--g}"
eval "$(dpkg-buildflags --export=sh)"
cxxflags="$CPPFLAGS $CXXFLAGS"

cmake -S . -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_INSTALL_PREFIX=/usr \
    "-DCMAKE_CXX_FLAGS=$cxxflags" \
    "-DCMAKE_EXE_LINKER_FLAGS=$LDFLAGS" \
    "-DCMAKE_SHARED_LINKER_FLAGS=$LDFLAGS" \
    "-DCMAKE_STRIP=$PWD/packaging/debian/strip.sh" \
    -DVARQ_WERROR=OFF \
    -DVARQ_BUILD_TESTS=OFF \
    -DVARQ_TEST_SWITCHES=OFF \
    -DVARQ_BUILD_APP=ON \
    -DVARQ_BUILD_CLI=ON \
    -DVARQ_DEBIAN_DOCS=ON \
    "$@"
cmake --build "$build"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB)
ls "$build"/*.deb
