#!/usr/bin/env bash
# The cgroup version 2 paths, on a file tree of the test's own at /sys/fs/cgroup (a tmpfs with
# "cgroup.controllers" and "vantrelset", no kernel behind it): what the launcher writes, in which
# order. Children are not really moved here; they just run.
source "$(dirname "$0")/lib.sh"
e2e_begin v2
cpus=$(pick_cpus 2)
IFS=, read -r core _ <<<"$cpus"
parent=$CGROUP_CPUSET/vantrelset

# make_control_files: the kernel makes a new cgroup's control files; here the test has to, while
# the launcher's mkdir is held up by strace.
make_control_files() {
  (
    trap - ERR
    while :; do
      for dir in "$parent"/*/; do
        [ -d "$dir" ] || continue
        for file in cpuset.mems cpuset.cpus cpu.max cgroup.procs; do
          [ -e "$dir$file" ] || : >"$dir$file"
        done
      done
      sleep 0.01
    done
  ) &
  E2E_PIDS+=($!)
}

# traced_launch <command>: runs the launcher under strace, its mkdir held up for the files.
traced_launch() {
  trace=$E2E_WORK/strace.txt
  RUN_STATUS=0
  # LeakSanitizer cannot run under ptrace; a sanitized launcher keeps its other checks.
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    timeout -s KILL 60 strace -f -qq -o "$trace" -e trace=openat,mkdir,mkdirat \
    -e inject=mkdir,mkdirat:delay_exit=300000 "$VANTREL" "$@" >/dev/null 2>"$E2E_WORK/strace.err" ||
    RUN_STATUS=$?
  RUN_STDERR=$(cat "$E2E_WORK/strace.err")
  sync_records
}

v2_make_vantrelset "$cpus" 0
if ! command -v strace >/dev/null; then
  printf 'SKIP (part): %s: the child cgroups on version 2 need strace\n' "$E2E_NAME"
else
  case_begin "core mode gives the child a cgroup of its own on its core, vantrelset none"
  echo 111 >"$parent/cgroup.procs"
  write_config "Vantrel_CoreDistribution=true:$core"
  make_control_files
  traced_launch true
  assert_status 0
  child=$(the_child)
  assert_eq 111 "$(cat "$parent/cgroup.procs")" "vantrelset/cgroup.procs"
  name=$(grep -oE "\"$parent/core$core-$child-[0-9]+-true\"" "$trace" | head -n 1 | tr -d '"')
  [ -n "$name" ] || fail "no cgroup core$core-$child-<start>-true was made"
  name=${name##*/}
  assert_eq "$(printf '%s\n' cpuset.mems cpuset.cpus cgroup.procs)" \
    "$(grep -E "^$child +openat\\(AT_FDCWD, \"$parent/$name/[^\"]+\", O_WRONLY" "$trace" |
      sed -E 's|.*/([^/"]+)", O_WRONLY.*|\1|')" "files written in the child cgroup, in order"
  assert_eq 0 "$(cat "$parent/$name/cpuset.mems")" "cpuset.mems"
  assert_eq "$core" "$(cat "$parent/$name/cpuset.cpus")" "cpuset.cpus"
  assert_eq "$child" "$(cat "$parent/$name/cgroup.procs")" "cgroup.procs"
  assert_record info "Executing: true, PID: $child. Selected core: $core"
  kill "${E2E_PIDS[-1]}"
fi

case_begin "quota mode configures the child cgroup: memory nodes, CPUs, bandwidth, then the pid"
if ! command -v strace >/dev/null; then
  # The kernel makes a new cgroup's control files; here the test has to, while the launcher's
  # mkdir is held up, which needs strace.
  printf 'SKIP (part): %s: quota mode on version 2 needs strace\n' "$E2E_NAME"
else
  write_config "Vantrel_ManagedProcessCpuQuotaPercentage=50"
  make_control_files
  traced_launch true
  assert_status 0
  child=$(the_child)
  name=$(ls "$parent" | grep -E "^quota-$child-[0-9]+-true\$") ||
    fail "no child cgroup quota-$child-<start>-true in $parent"
  assert_eq "$(printf '%s\n' cpuset.mems cpuset.cpus cpu.max cgroup.procs)" \
    "$(grep -E "^$child +openat\\(AT_FDCWD, \"$parent/$name/[^\"]+\", O_WRONLY" "$trace" |
      sed -E 's|.*/([^/"]+)", O_WRONLY.*|\1|')" "files written in the child cgroup, in order"
  assert_eq 0 "$(cat "$parent/$name/cpuset.mems")" "cpuset.mems"
  assert_eq "$cpus" "$(cat "$parent/$name/cpuset.cpus")" "cpuset.cpus"
  assert_eq "50000 100000" "$(cat "$parent/$name/cpu.max")" "cpu.max"
  assert_eq "$child" "$(cat "$parent/$name/cgroup.procs")" "cgroup.procs"
  assert_eq "true:$child:$(cut -d- -f3 <<<"$name")" "$(cat /tmp/vantrel_allocations.lock)" \
    "allocation registry"
  assert_records_of "$child" \
    "PID: $child assigned to quota cgroup: $name with quota: 50%" \
    "Executing: true with PID: $child. Quota: 50%"
fi

case_begin "quota mode with a parent without CPUs"
write_config "Vantrel_ManagedProcessCpuQuotaPercentage=50"
echo "" >"$parent/cpuset.cpus"
run_vantrel true
assert_status 1
assert_records_of "$(the_child)" \
  "Unable to read CPU list for cgroup 'vantrelset'. Reason: No CPUs assigned to cgroup: vantrelset"

case_begin "quota mode without vantrelset"
rm -rf "$parent"
run_vantrel true
assert_status 1
assert_records_of "$(the_child)" \
  "Unable to read CPU list for cgroup 'vantrelset'. Reason: Invalid argument: /sys/fs/cgroup/vantrelset/cpuset.cpus. Reason: The file specified doesn't exist"

case_begin "core mode without vantrelset"
write_config "Vantrel_CoreDistribution=true:$core"
run_vantrel true
assert_status 1
assert_records_of "$(the_child)" "cgroup '/sys/fs/cgroup/vantrelset/cgroup.procs' does not exist"
