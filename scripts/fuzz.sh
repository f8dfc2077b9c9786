#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang under ASan and UBSan in build-fuzz/ and runs
# each for the given time, all at once, starting from its committed seeds (fuzz/corpus/<target>).
#   fuzz.sh [seconds [target...]]    30 seconds each and every target by default
# Inputs found along the way stay in build-fuzz/corpus/<target>; a crash, a sanitizer report, a
# broken property or an input slower than 10 s fails the run and leaves the input in
# build-fuzz/findings/<target>/, to be replayed with build-fuzz/fuzz/<target>_fuzzer <file>.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [seconds [target...]]" >&2
  exit 2
fi
if [ "$#" -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(cd fuzz && ls -- *_fuzzer.cpp | sed 's/_fuzzer\.cpp$//')
fi

build=build-fuzz
echo "== build ($build)"
# -O1 with assertions kept: the fuzzer wants speed, but an assertion is a finding too.
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DVANTREL_WARNINGS_AS_ERRORS=ON \
  -DVANTREL_BUILD_FUZZERS=ON -DVANTREL_BUILD_TESTS=OFF -DVANTREL_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target fuzzers -j"$(nproc)"

echo "== fuzzing (${seconds} s per target: ${targets[*]})"
declare -A runs
for target in "${targets[@]}"; do
  program=$build/fuzz/${target}_fuzzer
  if [ ! -x "$program" ]; then
    echo "no fuzz target: $target" >&2
    exit 2
  fi
  mkdir -p "$build/corpus/$target" "$build/findings/$target"
  options=(-max_total_time="$seconds" -timeout=10 -print_final_stats=1
    -artifact_prefix="$build/findings/$target/")
  if [ -f "fuzz/$target.dict" ]; then options+=(-dict="fuzz/$target.dict"); fi
  # New inputs go to the first folder, so the committed seeds are only read.
  "$program" "${options[@]}" "$build/corpus/$target" "fuzz/corpus/$target" \
    >"$build/$target.log" 2>&1 &
  runs[$target]=$!
done

failed=0
for target in "${targets[@]}"; do
  if wait "${runs[$target]}"; then
    echo "$target: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build/$target.log" |
      grep -o '[0-9]*$') inputs, no finding"
  else
    failed=1
    echo "$target: FINDING (log: $build/$target.log)" >&2
    tail -n 60 "$build/$target.log" >&2
  fi
done
exit "$failed"
