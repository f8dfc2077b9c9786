#!/usr/bin/env bash
# The launch measurements on cgroup version 2: boots Debian's kernel with cgroup v2 alone under
# qemu (the machine of the VM tests, without KVM) and runs vm_guest.sh in it against the
# statically linked launcher and timers. In the guest, side by side with the same work without
# the launcher:
#   - `vantrel /bin/true` in core mode against `timeout 900 taskset -c 3 /bin/true`, interleaved
#     pairs, and the floor (fork, move the child into a cgroup, execute) against the same;
#   - quota admissions with room for four holders of `sleep 0.05`, and four plain shell loops
#     that make a cgroup, move a child in by its cgroup.procs and execute the command;
#   - the kernel's cgroup_attach_task events during each part (tracefs);
#   - `xargs -P <guest CPUs>` of short gzip commands: plain, in core mode and in quota mode.
# The guest's figures go to <out>/measurements.txt as vm.<key>=<value> lines, replacing those of
# an earlier run and leaving the others; they are printed too. The host changes nothing but the
# kernel cache.
#
#   vm_suite.sh [--smoke] --out DIR
#
# Environment: VANTREL, SYSLOG_SINK, PAIR_TIMER, BURST_TIMER, FLOOR_LAUNCHER (the statically
# linked programs: build/tests/vm/static and build/benchmarks/static); VM_CACHE (the kernel
# cache, shared with the VM tests); VM_CPUS (the guest's CPUs, default 4); VM_TIME_LIMIT
# (seconds the machine may run, default 900); VM_GZIP_COMMANDS (default 400).
# Exit status: 0 done, 1 failed, 77 the machine lacks what it needs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_root=$(cd "$here/.." && pwd)

smoke=false out=""
while [ "$#" -gt 0 ]; do
  case $1 in
    --smoke) smoke=true ;;
    --out) out=$2; shift ;;
    *) echo "usage: $0 [--smoke] --out DIR" >&2; exit 2 ;;
  esac
  shift
done
[ -d "$out" ] || { echo "vm_suite: --out must name an existing directory" >&2; exit 2; }
out=$(cd "$out" && pwd)

skip() {
  printf 'vm_suite: skipped: %s\n' "$*" >&2
  exit 77
}
fail() {
  printf 'vm_suite: %s\n' "$*" >&2
  exit 1
}

for variable in VANTREL SYSLOG_SINK PAIR_TIMER BURST_TIMER FLOOR_LAUNCHER; do
  [ -n "${!variable:-}" ] && [ -x "${!variable}" ] ||
    skip "$variable must name a statically linked program (got '${!variable:-}')"
done
command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed (qemu-system-x86)"
dpkg -s busybox-static >/dev/null 2>&1 || skip "busybox-static is not installed"
[ -x /bin/bash-static ] || skip "bash-static is not installed"
: "${VM_CACHE:?VM_CACHE must name a cache folder}"
mkdir -p "$VM_CACHE"
cpus=${VM_CPUS:-4}
limit=${VM_TIME_LIMIT:-900}

source "$source_root/tests/vm/kernel_image.sh"
kernel=$(kernel_image) ||
  skip "no kernel: the package lists name none for linux-image-amd64 (apt-get update) or its download failed ($VM_CACHE/download.log)"

# The initramfs: busybox for the tools (gzip, xargs, taskset and timeout among them), bash, the
# programs, and the set-up script an administrator runs.
work=$(mktemp -d "$VM_CACHE/bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
image=$work/root
mkdir -p "$image"/{bin,dev,proc,sys,tmp,etc,root} "$image/vantrel"/{bin,scripts}
cp /bin/busybox "$image/bin/busybox"
cp /bin/bash-static "$image/bin/bash"
cp "$VANTREL" "$image/vantrel/bin/vantrel"
cp "$SYSLOG_SINK" "$image/vantrel/bin/syslog_sink"
cp "$PAIR_TIMER" "$image/vantrel/bin/pair_timer"
cp "$BURST_TIMER" "$image/vantrel/bin/burst_timer"
cp "$FLOOR_LAUNCHER" "$image/vantrel/bin/floor_launcher"
cp "$here/vm_guest.sh" "$image/init"
cp "$source_root/scripts/setup-vantrelset.sh" "$image/vantrel/scripts/"
chmod 755 "$image/init" "$image/vantrel/bin"/*
(cd "$image" && find . | busybox cpio -o -H newc 2>/dev/null) | gzip -1 >"$work/initrd.gz"

size=full
$smoke && size=smoke
console=$work/console.log
host_load_start=$(cut -d ' ' -f 1-3 /proc/loadavg)
started=$(date -u '+%Y-%m-%d %H:%M UTC')
echo "vm_suite: booting $kernel with $cpus CPUs ($size sizes), at most ${limit}s"
status=0
begin=$SECONDS
timeout -s KILL "$limit" qemu-system-x86_64 -nographic -no-reboot -nic none -smp "$cpus" \
  -m 1024 -kernel "$kernel" -initrd "$work/initrd.gz" \
  -append "console=ttyS0 cgroup_no_v1=all panic=-1 quiet vantrel.bench=$size${VM_GZIP_COMMANDS:+ VM_GZIP_COMMANDS=$VM_GZIP_COMMANDS}" \
  </dev/null >"$console" 2>&1 || status=$?
elapsed=$((SECONDS - begin))

# The console ends its lines with CR LF; the first line may follow what the firmware left.
figures=$(tr -d '\r' <"$console" | sed -n 's/^.*BENCH \([a-z_.0-9]*=.*\)$/\1/p')
problem=$(sed -n 's/^guest\.problem=//p' <<<"$figures")
if [ "$status" -ne 0 ] || [ -n "$problem" ] || ! grep -qx 'guest.status=0' <<<"$figures"; then
  echo "---- the guest's console ----" >&2
  tr -d '\r' <"$console" | sed -n '/Run \/init as init process/,$p' | grep . >&2 ||
    tr -d '\r' <"$console" >&2
  echo "----" >&2
  [ "$status" -eq 0 ] || fail "the machine did not power off within ${limit}s (status $status)"
  fail "the guest's measurements failed${problem:+: $problem}"
fi

{
  echo "mode=$size"
  changes=""
  git -C "$source_root" diff --quiet HEAD -- . ':!benchmarks/results' 2>/dev/null ||
    changes=" (with local changes)"
  echo "run.commit=$(git -C "$source_root" rev-parse --short HEAD 2>/dev/null || echo unknown)$changes"
  echo "run.date=$started"
  echo "run.seconds=$elapsed"
  echo "run.host_load_start=$host_load_start"
  echo "run.host_load_end=$(cut -d ' ' -f 1-3 /proc/loadavg)"
  echo "machine.qemu=$(qemu-system-x86_64 --version | head -n 1)"
  echo "machine.accelerator=tcg"
  grep -v '^guest\.status=' <<<"$figures"
} | sed 's/^/vm./' >"$work/new"
measurements=$out/measurements.txt
touch "$measurements"
grep -v '^vm\.' "$measurements" >"$work/kept" || true
cat "$work/kept" "$work/new" >"$measurements"
cat "$work/new"
