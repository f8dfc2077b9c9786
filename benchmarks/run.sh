#!/usr/bin/env bash
# The performance suite in one command (as root): installs what it lacks, builds the launcher and
# the benchmarks, runs the micro-benchmarks and the whole-launch measurements (in a private mount
# namespace with a cgroup subtree of their own; the host's registries and cgroups stay as they
# are), then the same kind of measurements in a cgroup v2 virtual machine (vm_suite.sh: qemu
# without KVM, about a minute and a half), then writes the results table and plot and prints the
# summary.
#
#   sudo benchmarks/run.sh                full sizes; results in benchmarks/results/
#   sudo benchmarks/run.sh --smoke        smallest sizes (seconds), no machine; results in a
#                                         temporary folder
#   sudo benchmarks/run.sh --vm           the cgroup v2 machine's measurements alone: they
#                                         replace the earlier ones (the vm.* keys) in the results,
#                                         the report is written anew with the others as they were
#
# Options: --out DIR (where the results go), --build-dir DIR (default build-bench), --no-vm (a
# full run without the machine), --prebuilt (no installing or building: the programs already
# built are measured; the variables VANTREL, SYSLOG_SINK, PAIR_TIMER, BURST_TIMER,
# FLOOR_LAUNCHER, MICRO_BENCHMARKS and PROCESS_WAIT_BENCHMARK may name them, and VM_VANTREL,
# VM_SYSLOG_SINK, VM_PAIR_TIMER, VM_BURST_TIMER and VM_FLOOR_LAUNCHER the statically linked
# ones of the machine; otherwise they are taken from the build folder). The machine keeps
# Debian's kernel in VM_CACHE (default: the build folder's tests/vm/cache, as the VM tests do);
# a machine without qemu, busybox-static or bash-static, or without the kernel, leaves it out
# with a note.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

smoke=false prebuilt=false out="" build_dir=build-bench vm="" vm_only=false
while [ "$#" -gt 0 ]; do
  case $1 in
    --smoke) smoke=true ;;
    --prebuilt) prebuilt=true ;;
    --out) out=$2; shift ;;
    --build-dir) build_dir=$2; shift ;;
    --vm) vm_only=true ;;
    --no-vm) vm=false ;;
    *) echo "usage: $0 [--smoke] [--vm | --no-vm] [--out DIR] [--build-dir DIR] [--prebuilt]" >&2; exit 2 ;;
  esac
  shift
done
# The machine takes a minute and more: a smoke run goes without it, unless it is all there is.
if $vm_only; then
  vm=true
elif [ -z "$vm" ]; then
  vm=$($smoke && echo false || echo true)
fi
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
    PROCESS_WAIT_BENCHMARK VM_VANTREL VM_SYSLOG_SINK VM_PAIR_TIMER VM_BURST_TIMER VM_FLOOR_LAUNCHER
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
: "${VM_VANTREL:=$bin/tests/vm/static/vantrel}" "${VM_SYSLOG_SINK:=$bin/tests/vm/static/syslog_sink}"
: "${VM_PAIR_TIMER:=$bin/benchmarks/static/pair_timer}"
: "${VM_BURST_TIMER:=$bin/benchmarks/static/burst_timer}"
: "${VM_FLOOR_LAUNCHER:=$bin/benchmarks/static/floor_launcher}" "${VM_CACHE:=$bin/tests/vm/cache}"

# run_vm: the cgroup v2 machine's measurements, into the results; a machine that lacks what it
# needs leaves them out.
run_vm() {
  local status=0 vm_options=(--out "$out")
  $smoke && vm_options+=(--smoke)
  echo "== the cgroup v2 machine"
  VANTREL=$VM_VANTREL SYSLOG_SINK=$VM_SYSLOG_SINK PAIR_TIMER=$VM_PAIR_TIMER \
    BURST_TIMER=$VM_BURST_TIMER FLOOR_LAUNCHER=$VM_FLOOR_LAUNCHER VM_CACHE=$VM_CACHE \
    bash benchmarks/vm_suite.sh "${vm_options[@]}" || status=$?
  [ "$status" -eq 0 ] || [ "$status" -eq 77 ] || return "$status"
  [ "$status" -eq 0 ] || echo "(the cgroup v2 machine is left out of this run)"
}

if $vm_only; then
  [ -f "$out/measurements.txt" ] ||
    { echo "$0: --vm adds to a run's results, and $out has none" >&2; exit 1; }
  run_vm
  echo "== results"
  bash benchmarks/report.sh "$out"
  exit 0
fi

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

if $vm; then
  run_vm
fi

echo "== results"
bash benchmarks/report.sh "$out"
