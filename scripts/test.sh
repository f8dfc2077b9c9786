#!/usr/bin/env bash
# Builds and runs the whole test suite: a normal build, a clang build with the unit tests, the
# same tests under AddressSanitizer and UndefinedBehaviorSanitizer, and 30 s of each fuzz target.
# The parts run side by side, the Debian machine (the slowest test) from the start; the tests
# that must run alone (RUN_SERIAL: they measure time or load) run last, on a machine that nothing
# else keeps busy. Each part's output is shown whole when it ends, and any part's failure fails
# the command once every part has run. The output is kept in build-logs/.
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

# CI is strict where a user's build is not: warnings are errors, and nothing is left out for a
# missing library.
strict=(-DVANTREL_WARNINGS_AS_ERRORS=ON -DVANTREL_BUILD_TESTS=ON)
normal=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "${strict[@]}" -DVANTREL_BUILD_BENCHMARKS=ON)
sanitized=(-DCMAKE_BUILD_TYPE=Debug "${strict[@]}" -DVANTREL_SANITIZE=ON -DVANTREL_BUILD_BENCHMARKS=OFF)

configure() {
  local dir=$1
  shift
  echo "== configure ($dir)"
  cmake -S . -B "$dir" "$@" >/dev/null
}
# build <dir> [cmake --build options...], under the command in build_prefix, if any.
build_prefix=()
build() {
  local dir=$1
  shift
  echo "== build ($dir${*:+: $*})"
  "${build_prefix[@]}" cmake --build "$dir" -j"$jobs" "$@"
}
# run_tests <dir> <ctest options...>
run_tests() {
  local dir=$1
  shift
  echo "== tests ($dir${*:+: $*})"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" "$@")
}
# The sanitizers stop at their first finding.
sanitizer_tests() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_tests "$@"
}

if [ "${1:-}" = "--quick" ]; then
  configure build "${normal[@]}"
  build build
  run_tests build
  exit 0
fi

logs=build-logs
rm -rf "$logs"
mkdir -p "$logs"

# alone_pattern <dir>: a ctest pattern for that build's tests that must run alone, read from
# their RUN_SERIAL property; one that matches no test when there are none.
alone_pattern() {
  (cd "$1" && ctest --show-only=json-v1) | jq -r '[.tests[]
    | select(any(.properties[]?; .name == "RUN_SERIAL" and .value == true)) | .name
    | gsub("\\."; "\\.")] | if length > 0 then "^(" + join("|") + ")$" else "^$no-test" end'
}

# The parts. A part stops at its first failed command; a build that was made says so in
# build-logs/<dir>.built, so that its tests that run alone still run when others of its failed.
part_debian_vm() {
  # It needs no program of the build: the machine image and a package of its own. Its own
  # output (the image's and the machine's times, each case) is shown, as another ctest writes
  # the build's test log meanwhile.
  run_tests build -V -R '^vm\.debian$'
}
part_normal() {
  # The machines' programs first: the machines boot while the rest is built.
  if ! build build --target vm_programs; then
    echo failed >"$logs/vm-programs"
    return 1
  fi
  echo built >"$logs/vm-programs"
  build build
  touch "$logs/build.built"
  run_tests build -E "$(alone_pattern build)|^vm\\."
}
part_machines() {
  # Until the normal part has built them, or has ended without saying so.
  until [ -s "$logs/vm-programs" ] || ! kill -0 "${part_pid[normal]}" 2>/dev/null; do
    sleep 1
  done
  if [ "$(cat "$logs/vm-programs")" != built ]; then
    echo "the machines' programs were not built: see the normal build's output"
    return 1
  fi
  run_tests build -R '^vm\.' -E '^vm\.debian$'
}
part_sanitized() {
  configure build-sanitize "${sanitized[@]}"
  # Below the normal build, whose machines are the longest way to the end.
  build_prefix=(nice -n 10)
  build build-sanitize
  touch "$logs/build-sanitize.built"
  # Under the sanitizers, the tests that run the code: not the build as a user makes it, the
  # machines (which run statically linked programs, which this build has none of) or the package.
  sanitizer_tests build-sanitize -E "^(build\\.|vm\\.|e2e\\.package\$)|$(alone_pattern build-sanitize)"
}
part_clang() {
  # clang as well as g++, each with its own warnings; the programs' behaviour is the g++ build's
  # to show end to end, so clang's build runs the unit tests and the fuzz seeds.
  configure build-clang -DCMAKE_CXX_COMPILER=clang++ "${normal[@]}"
  build_prefix=(nice -n 10)
  build build-clang
  run_tests build-clang -R '^(unit|fuzz)\.'
  # The parsers of outside input, each fuzzed for a bounded time under the same sanitizers; its
  # build, too, below the normal build.
  nice -n 10 bash scripts/fuzz.sh 30
}

declare -A part_pid=() part_start=() part_of=()
failed=()
# start <name> <function>: runs the part in the background, its output to build-logs/<name>.log.
start() {
  part_start[$1]=$SECONDS
  ("$2") >"$logs/$1.log" 2>&1 &
  part_pid[$1]=$!
  part_of[$!]=$1
}

configure build "${normal[@]}"
echo "== side by side: debian-vm normal machines sanitized clang (each one's output follows when it ends)"
start debian-vm part_debian_vm
start normal part_normal
start machines part_machines
start sanitized part_sanitized
start clang part_clang

times=()
while [ "${#part_pid[@]}" -gt 0 ]; do
  status=0
  wait -n -p ended "${part_pid[@]}" || status=$?
  name=${part_of[$ended]}
  unset "part_pid[$name]"
  verdict="passed"
  [ "$status" -eq 0 ] || {
    verdict="FAILED (status $status)"
    failed+=("$name")
  }
  times+=("$name $((SECONDS - part_start[$name]))s")
  echo "==== $name: $verdict after $((SECONDS - part_start[$name]))s; its output:"
  cat "$logs/$name.log"
  echo "==== $name: $verdict"
done

# The tests that measure time or load, one build's after the other's, with nothing beside them.
for dir in build build-sanitize; do
  [ -f "$logs/$dir.built" ] || continue
  started=$SECONDS
  tester=run_tests
  [ "$dir" = build-sanitize ] && tester=sanitizer_tests
  "$tester" "$dir" -R "$(alone_pattern "$dir")" || failed+=("alone ($dir)")
  times+=("alone ($dir) $((SECONDS - started))s")
done

echo "== times: ${times[*]}; the whole command ${SECONDS}s"
if [ "${#failed[@]}" -gt 0 ]; then
  echo "FAILED: ${failed[*]}" >&2
  exit 1
fi
