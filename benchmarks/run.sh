#!/usr/bin/env bash
# The performance suite in one command (as root): installs what it lacks, builds the launcher and
# the benchmarks, runs the micro-benchmarks and the whole-launch measurements (in a private mount
# namespace with a cgroup subtree of their own; the host's registries and cgroups stay as they
# are), then writes the results table and plot and prints the summary.
#
#   sudo benchmarks/run.sh                full sizes; results in benchmarks/results/
#   sudo benchmarks/run.sh --smoke        smallest sizes (seconds); results in a temporary folder
#
# Options: --out DIR (where the results go), --build-dir DIR (default build-bench), --prebuilt
# (no installing or building: the programs already built are measured; the variables VANTREL,
# SYSLOG_SINK, PAIR_TIMER, BURST_TIMER, FLOOR_LAUNCHER, MICRO_BENCHMARKS and
# PROCESS_WAIT_BENCHMARK may name them, otherwise they are taken from the build folder).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

smoke=false prebuilt=false out="" build_dir=build-bench
while [ "$#" -gt 0 ]; do
  case $1 in
    --smoke) smoke=true ;;
    --prebuilt) prebuilt=true ;;
    --out) out=$2; shift ;;
    --build-dir) build_dir=$2; shift ;;
    *) echo "usage: $0 [--smoke] [--out DIR] [--build-dir DIR] [--prebuilt]" >&2; exit 2 ;;
  esac
  shift
done
if [ "$(id -u)" -ne 0 ]; then
  echo "$0: needs root: the measurements use a mount namespace and cgroups" >&2
  exit 77
fi
if [ -z "$out" ]; then
  if $smoke; then out=$(mktemp -d /tmp/vantrel-bench-smoke.XXXXXX); else out=$root/benchmarks/results; fi
fi
mkdir -p "$out"
out=$(cd "$out" && pwd)

if ! $prebuilt; then
  # What is measured is what this checkout builds, whatever the environment names.
  unset VANTREL SYSLOG_SINK PAIR_TIMER BURST_TIMER FLOOR_LAUNCHER MICRO_BENCHMARKS \
    PROCESS_WAIT_BENCHMARK
  bash scripts/install-dependencies.sh
  # The plot; the table is written without it.
  if ! dpkg -s gnuplot-nox >/dev/null 2>&1; then
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y gnuplot-nox
  fi
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_BUILD_BENCHMARKS=ON >/dev/null
  # Everything: the namespace harness also stages the project's other programs.
  cmake --build "$build_dir" -j"$(nproc)"
fi
bin=$(cd "$build_dir" && pwd)
: "${VANTREL:=$bin/vantrel}" "${SYSLOG_SINK:=$bin/tests/e2e/syslog_sink}"
: "${PAIR_TIMER:=$bin/benchmarks/pair_timer}" "${BURST_TIMER:=$bin/benchmarks/burst_timer}"
: "${FLOOR_LAUNCHER:=$bin/benchmarks/floor_launcher}"
: "${MICRO_BENCHMARKS:=$bin/benchmarks/micro_benchmarks}"
: "${PROCESS_WAIT_BENCHMARK:=$bin/benchmarks/process_wait_benchmark}"
export VANTREL SYSLOG_SINK PAIR_TIMER BURST_TIMER FLOOR_LAUNCHER

# Earlier results, which this run replaces, do not count as a change of the measured code.
changes=""
git diff --quiet HEAD -- . ':!benchmarks/results' 2>/dev/null || changes=" (with local changes)"
{
  echo "run.commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)$changes"
  build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$bin/CMakeCache.txt" 2>/dev/null)
  echo "run.build_type=${build_type:-default}"
} >"$out/facts.txt"

echo "== micro-benchmarks"
micro_options=(--benchmark_color=false)
if $smoke; then
  micro_options+=(--benchmark_min_time=0.01)
fi
{
  "$MICRO_BENCHMARKS" "${micro_options[@]}"
  "$PROCESS_WAIT_BENCHMARK" --benchmark_color=false
} 2>&1 | tee "$out/micro.txt"

echo "== whole launches"
suite_options=(--out "$out")
$smoke && suite_options+=(--smoke)
bash benchmarks/launch_suite.sh "${suite_options[@]}"

echo "== results"
bash benchmarks/report.sh "$out"
