#!/usr/bin/env bash
# Boots Debian's kernel with cgroup version 2 alone under qemu (no KVM needed) and runs
# guest_cases.sh inside it against the statically linked launcher. Reads the cases' PASS/FAIL
# lines from the serial console and fails on a failed or missing case or a machine that does not
# power off in time. The host changes nothing but the cache folder.
#
# Environment: VANTREL and SYSLOG_SINK (the static launcher and sink), VM_CACHE (where the kernel
# is kept between runs), VM_TIME_LIMIT (seconds the machine may run, default 420), VM_BOOT (the
# machine: cgroup_v2, the default, four CPUs and guest_cases.sh; topology, two packages of two
# cores with two threads and a NUMA node each, and topology_cases.sh; isolcpus, the same with
# CPU 7 isolated, and isolcpus_cases.sh), NUMA_TOUCH (the static NUMA helper those two need),
# VANTREL_STATUS (the static status program, for the cases that run it).
# Exit status: 0 pass, 1 fail, 77 skip.
set -euo pipefail

boot=${VM_BOOT:-cgroup_v2}
me=vm.$boot
here=$(cd "$(dirname "$0")" && pwd)
source_root=$(cd "$here/../.." && pwd)
limit=${VM_TIME_LIMIT:-420}

skip() {
  printf 'SKIP: %s: %s\n' "$me" "$*" >&2
  exit 77
}
fail() {
  printf 'FAIL: %s: %s\n' "$me" "$*" >&2
  exit 1
}

[ -n "${VANTREL:-}" ] && [ -n "${SYSLOG_SINK:-}" ] ||
  skip "no statically linked launcher in this build (the sanitized build has none)"
[ -x "$VANTREL" ] && [ -x "$SYSLOG_SINK" ] || fail "VANTREL and SYSLOG_SINK must name built programs"
command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed (qemu-system-x86)"
dpkg -s busybox-static >/dev/null 2>&1 || skip "busybox-static is not installed"
[ -x /bin/bash-static ] || skip "bash-static is not installed"

# The machine of each boot: its cases, qemu's CPUs and memory, and the kernel's extra arguments.
# The two nodes have a memory backend each. Linux reads SMT siblings from the CPUID leaves an
# Intel processor has; with qemu64's own vendor it sees every thread as a core of its own.
two_sockets=(-cpu qemu64,vendor=GenuineIntel -smp 8,sockets=2,cores=2,threads=2
  -object memory-backend-ram,id=memory0,size=512M -object memory-backend-ram,id=memory1,size=512M
  -numa node,nodeid=0,cpus=0-3,memdev=memory0 -numa node,nodeid=1,cpus=4-7,memdev=memory1)
case $boot in
  cgroup_v2) cases=guest_cases.sh machine=(-smp 4) extra_append="" ;;
  topology) cases=topology_cases.sh machine=("${two_sockets[@]}") extra_append="" ;;
  isolcpus) cases=isolcpus_cases.sh machine=("${two_sockets[@]}") extra_append=" isolcpus=7" ;;
  *) fail "no boot named $boot" ;;
esac
if [ "$boot" != cgroup_v2 ]; then
  [ -n "${NUMA_TOUCH:-}" ] && [ -x "$NUMA_TOUCH" ] || skip "no static NUMA helper in this build"
fi
: "${VM_CACHE:?VM_CACHE must name a cache folder}"
mkdir -p "$VM_CACHE"

source "$here/kernel_image.sh"
kernel=$(kernel_image) ||
  skip "no kernel: the package lists name none for linux-image-amd64 (apt-get update) or its download failed ($VM_CACHE/download.log)"

# The initramfs: busybox for the shell tools, bash for the set-up script and the cases, the
# launcher and the sink, and the scripts at their places in the source tree.
work=$(mktemp -d "$VM_CACHE/run.XXXXXX")
trap 'rm -rf "$work"' EXIT
image=$work/root
mkdir -p "$image"/{bin,dev,proc,sys,tmp,etc,root} "$image/vantrel"/{bin,scripts,tests/e2e,tests/vm}
cp /bin/busybox "$image/bin/busybox"
cp /bin/bash-static "$image/bin/bash"
cp "$VANTREL" "$image/vantrel/bin/vantrel"
cp "$SYSLOG_SINK" "$image/vantrel/bin/syslog_sink"
cp "$here/guest_logger.sh" "$image/vantrel/bin/logger"
cp "$here/guest_init.sh" "$image/init"
cp "$here"/*_cases.sh "$image/vantrel/tests/vm/"
[ -z "${NUMA_TOUCH:-}" ] || cp "$NUMA_TOUCH" "$image/vantrel/bin/numa_touch"
[ -z "${VANTREL_STATUS:-}" ] || cp "$VANTREL_STATUS" "$image/vantrel/bin/vantrel-status"
cp "$source_root/tests/e2e/lib.sh" "$image/vantrel/tests/e2e/"
cp "$source_root/scripts/setup-vantrelset.sh" "$image/vantrel/scripts/"
chmod 755 "$image/init" "$image/vantrel/bin"/*
(cd "$image" && find . | busybox cpio -o -H newc 2>/dev/null) | gzip -1 >"$work/initrd.gz"

expected=$(sed -nE 's/^ *run_case ([a-z0-9.-]+) .*/\1/p' "$here/$cases")
console=$work/console.log
# boot: runs the machine until it powers off, at most $limit seconds; sets status. The kernel
# reaches the initramfs's init in a few seconds even on a loaded host; a kernel that has not
# within a minute has hung in qemu's emulation before any case ran (seen once beside three
# builds: no line after "sched_clock: Marking stable" for minutes), and the boot ends there
# with status 124.
init_limit=60
boot() {
  status=0
  timeout -s KILL "$limit" qemu-system-x86_64 -nographic -no-reboot -nic none "${machine[@]}" \
    -m 1024 -kernel "$kernel" -initrd "$work/initrd.gz" \
    -append "console=ttyS0 cgroup_no_v1=all panic=-1 vantrel.cases=$cases$extra_append" \
    </dev/null >"$console" 2>&1 &
  local running=$! started=$SECONDS
  while kill -0 "$running" 2>/dev/null; do
    if [ $((SECONDS - started)) -ge "$init_limit" ] && ! grep -aq 'Run /init as init process' "$console"; then
      # timeout passes the signal on to qemu as SIGKILL.
      kill -TERM "$running"
      wait "$running" || true
      status=124
      return 0
    fi
    sleep 0.5
  done
  wait "$running" || status=$?
}

echo "booting $kernel with $(echo "$expected" | wc -l) cases, at most ${limit}s"
boot
if [ "$status" -eq 124 ]; then
  echo "the kernel did not reach init within ${init_limit}s; its last lines, then a second boot:"
  tr -d '\r' <"$console" | tail -n 5
  boot
fi

# The console ends its lines with CR LF.
results=$(tr -d '\r' <"$console" | grep -aE '^(PASS|FAIL|SKIP) [a-z0-9.-]+$' || true)
problems=()
if [ "$status" -eq 124 ]; then
  problems+=("the kernel did not reach init within ${init_limit}s, twice")
elif [ "$status" -ne 0 ]; then
  problems+=("the machine did not power off within ${limit}s (status $status)")
fi
grep -aq '^guest cases done' <(tr -d '\r' <"$console") || problems+=("the guest did not finish its cases")
for name in $expected; do
  line=$(grep -E "^(PASS|FAIL|SKIP) $name\$" <<<"$results" || true)
  case $line in
    "PASS $name" | "SKIP $name") ;;
    "FAIL $name") problems+=("case $name failed") ;;
    *) problems+=("case $name reported nothing") ;;
  esac
done

if [ "${#problems[@]}" -gt 0 ]; then
  echo "---- the guest's console (kernel boot lines left out) ----"
  # From the start of the guest's init on, or all of it when the kernel never got there.
  tr -d '\r' <"$console" | sed -n '/Run \/init as init process/,$p' | grep -a . ||
    tr -d '\r' <"$console"
  echo "----"
  for problem in "${problems[@]}"; do
    printf 'FAIL: %s: %s\n' "$me" "$problem" >&2
  done
  exit 1
fi
printf '%s\n' "$results"
echo "PASS: $me"
