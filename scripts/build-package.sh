#!/usr/bin/env bash
# Builds the Debian package vantrel_<version>_<arch>.deb as Debian builds its packages: the
# programs are compiled and linked with the flags of dpkg-buildflags with all hardening on
# (fortified functions, stack protector, full RELRO with immediate binding, PIE), in a build
# folder of their own, and cpack makes the package of what the install rules lay down.
#   build-package.sh [BUILD_DIR]    default: build-package in the checkout
# Prints the package's path as its last line. Needs cmake, g++, dpkg-dev and file.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build-package}

for tool in cmake cpack dpkg-buildflags; do
  command -v "$tool" >/dev/null || {
    echo "$0: $tool is not installed (scripts/install-dependencies.sh)" >&2
    exit 1
  }
done

# As debhelper does for CMake: the preprocessor's flags join the compiler's, since CMake reads
# CXXFLAGS and LDFLAGS from the environment of its first configuration only.
# From the source root, as dpkg-buildpackage runs it: the flags map that folder to "." in the
# debugging data, and stay the same wherever this script is called from.
eval "$(cd "$repo" && DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
export CXXFLAGS="$CPPFLAGS $CXXFLAGS" LDFLAGS
flags="$CXXFLAGS | $LDFLAGS"
if [ -f "$build/CMakeCache.txt" ] && [ "$(cat "$build/buildflags" 2>/dev/null)" != "$flags" ]; then
  rm -rf "$build"
fi
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVANTREL_BUILD_TESTS=OFF \
  -DVANTREL_BUILD_BENCHMARKS=OFF >/dev/null
echo "$flags" >"$build/buildflags"
cmake --build "$build" -j"$(nproc)" >/dev/null
(cd "$build" && cpack -G DEB >/dev/null)
package=$(compgen -G "$build/vantrel_*_$(dpkg --print-architecture).deb" | head -n 1)
[ -n "$package" ] || {
  echo "$0: cpack made no package in $build" >&2
  exit 1
}
echo "$package"
