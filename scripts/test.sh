#!/usr/bin/env bash
# Builds and runs the whole test suite: a normal build, a clang build with the unit tests, then the
# same tests under AddressSanitizer and UndefinedBehaviorSanitizer, then 30 s of each fuzz target.
# --quick runs the normal build's tests alone. Needs root: the end-to-end tests use private mount
# namespaces and a cgroup subtree of their own, which lets all but the few that measure time or
# load run side by side.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/install-dependencies.sh

echo "== formatting"
mapfile -t sources < <(git ls-files '*.cpp' '*.h' 2>/dev/null || find . -name '*.cpp' -o -name '*.h')
clang-format --dry-run -Werror "${sources[@]}"

# run_suite <dir> <ctest options...> -- <cmake options...>: builds in dir and runs its tests.
run_suite() {
  local dir=$1 tests=()
  shift
  while [ "$1" != -- ]; do
    tests+=("$1")
    shift
  done
  shift
  echo "== build ($dir)"
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  echo "== tests ($dir)"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" "${tests[@]}")
}

# CI is strict where a user's build is not: warnings are errors, and nothing is left out for a
# missing library.
strict=(-DVANTREL_WARNINGS_AS_ERRORS=ON -DVANTREL_BUILD_TESTS=ON)
run_suite build -- -DCMAKE_BUILD_TYPE=RelWithDebInfo "${strict[@]}" -DVANTREL_BUILD_BENCHMARKS=ON
if [ "${1:-}" != "--quick" ]; then
  # clang as well as g++, each with its own warnings; the programs' behaviour is the g++ build's
  # to show end to end, so clang's build runs the unit tests and the fuzz seeds.
  run_suite build-clang -R '^(unit|fuzz)\.' -- -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "${strict[@]}" -DVANTREL_BUILD_BENCHMARKS=ON
  # Under the sanitizers, the tests that run the code: not the build as a user makes it, the
  # machines (which run statically linked programs, which this build has none of) or the package.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite build-sanitize -E '^(build\.|vm\.|e2e\.package$)' -- -DCMAKE_BUILD_TYPE=Debug \
    "${strict[@]}" -DVANTREL_SANITIZE=ON \
    -DVANTREL_BUILD_BENCHMARKS=OFF
  # The parsers of outside input, each fuzzed for a bounded time under the same sanitizers.
  bash scripts/fuzz.sh 30
fi
