#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, where the machine lacks them.
#   install-dependencies.sh          everything: the build's and the tests' packages (for CI)
#   install-dependencies.sh --build  only what building the launcher needs
set -euo pipefail

# The launcher and its manual pages; vantrel-status writes its JSON with nlohmann-json.
build_packages=(cmake g++ make gzip nlohmann-json3-dev)
# The tests and benchmarks, the formatting check, and the package check (cpack's dependency
# list, unpacking, the manual pages shown as man shows them, Debian's own package checks).
test_packages=(libgtest-dev libgmock-dev libbenchmark-dev clang-format util-linux git strace
  dpkg-dev file man-db jq lintian
  # the recipes of the README: GNU parallel beside xargs -P
  parallel
  # the fuzz targets: clang and its libFuzzer and sanitizer run-times
  clang libclang-rt-dev
  # the virtual machines of the cgroup v2 tests: busybox, and a Debian 12 made by mmdebstrap
  qemu-system-x86 busybox-static bash-static mmdebstrap e2fsprogs)

case ${1:-} in
  --build) packages=("${build_packages[@]}") ;;
  "") packages=("${build_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: $0 [--build]" >&2
    exit 2
    ;;
esac

missing=()
for package in "${packages[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
fi
