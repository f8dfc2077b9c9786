#!/usr/bin/env bash
# vantrel-status on the real cgroup v1 kernel shows each running command's cgroup with what the
# kernel counts there: its processes, its memory and its limits, in the text and in the JSON, for
# core-mode and quota-mode commands side by side; a figure the host does not count (CPU time
# without a cpuacct hierarchy, memory without a memory cgroup of the job, the task limit without
# a pids hierarchy) is unknown and null, never 0. It reads the cgroups and changes none.
E2E_LIMIT_HIERARCHIES=1
source "$(dirname "$0")/lib.sh"
e2e_begin v1
[ -d "$E2E_HOST_CGROUP/memory" ] && [ -d "$E2E_HOST_CGROUP/pids" ] ||
  e2e_skip "the host has no memory and pids hierarchies"
cpus=$(pick_cpus 2)

json() {
  jq -r "$1" <<<"$RUN_STDOUT"
}

# cgroup_snapshot: every cgroup of the test's tree with its limits, to compare before and after.
cgroup_snapshot() {
  find "$E2E_HOST_CGROUP" -mindepth 1 -type d | sort
  cat /tmp/core_pids_*.lock /tmp/vantrel_allocations.lock 2>/dev/null
  find "$E2E_HOST_CGROUP" -name memory.limit_in_bytes -o -name pids.max | sort | xargs cat
}

# spawn_job <mode> <config line>...: a job whose shell holds 8 MB in a variable, then waits for
# its background sleep; sets JOB_LAUNCHER and JOB (the shell's pid, once it holds the memory).
spawn_job() {
  local mode=$1 quota=()
  shift
  [ "$mode" = quota ] && quota=("Vantrel_ManagedProcessCpuQuotaPercentage=50")
  write_config "${quota[@]}" "$@"
  rm -f "$E2E_WORK/ready"
  spawn_vantrel sh -c 'x=$(head -c 8000000 /dev/zero | tr "\0" a); sleep 60 & echo $$ >"$0"; wait' \
    "$E2E_WORK/ready"
  JOB_LAUNCHER=$SPAWNED_PID
  JOB=$(noted_pid "$E2E_WORK/ready")
}

# the_command <pid>: the JSON of the running command with that pid, a core's or a quota holder's.
the_command() {
  json "[.cores[].live[], .quota.holders[]] | map(select(.pid == $1)) | first"
}

case_begin "the set-up makes vantrelset in the memory and pids hierarchies"
SETUP_OUTPUT=$(bash "$SETUP_SCRIPT" --cpus "$cpus" 2>&1) || fail "the set-up failed: $SETUP_OUTPUT"
[ -d "$E2E_HOST_CGROUP/memory/vantrelset" ] && [ -d "$E2E_HOST_CGROUP/pids/vantrelset" ] ||
  fail "no vantrelset in the memory and pids hierarchies: $SETUP_OUTPUT"
assert_match "job limits: memory and pids enabled for the commands' cgroups" "$SETUP_OUTPUT" \
  "the set-up's output"

case_begin "a core-mode and a quota-mode command, each with both limits"
limits=("Vantrel_ManagedProcessMemoryLimitInMegabytes=64" "Vantrel_ManagedProcessTaskLimit=20")
declare -A launcher child
for mode in core quota; do
  spawn_job "$mode" "${limits[@]}"
  launcher[$mode]=$JOB_LAUNCHER child[$mode]=$JOB
done
before=$(cgroup_snapshot)
run_status --json
assert_status 0
for mode in core quota; do
  command=$(the_command "${child[$mode]}")
  assert_match "^vantrelset/$mode[0-9]*-${child[$mode]}-[0-9]+-sh\$" "$(jq -r .cgroup <<<"$command")" \
    "the $mode-mode command's cgroup"
  # Its shell and the sleep; no cpuacct hierarchy here, so no CPU time.
  assert_eq "2 null 67108864 20" \
    "$(jq -r '"\(.processes) \(.cpuMicroseconds) \(.memoryLimitBytes) \(.taskLimit)"' <<<"$command")" \
    "the $mode-mode command's figures"
  memory=$(jq -r .memoryBytes <<<"$command")
  [ "$memory" -ge 8000000 ] && [ "$memory" -lt 67108864 ] ||
    fail "$mode mode: memory $memory shown, the job holds 8 MB and may have 64 MiB"
done
run_status
assert_status 0
assert_match "    sh  pid ${child[core]}  running [0-9]+s  sh -c [^
]*
      cgroup vantrelset/core[0-9]+-${child[core]}-[0-9]+-sh  2 processes  CPU unknown  memory [0-9.]+ MiB  limits: memory 64 MiB, tasks 20
" "$RUN_STDOUT" "the core-mode command in the text"
assert_match "
      cgroup vantrelset/quota-${child[quota]}-[0-9]+-sh  quota 50%  2 processes  CPU unknown  memory [0-9.]+ MiB  limits: memory 64 MiB, tasks 20(\$|
)" "$RUN_STDOUT" "the quota holder in the text"
assert_eq "$before" "$(cgroup_snapshot)" "the cgroups and registries after the reports"
for mode in core quota; do
  kill -TERM "${launcher[$mode]}"
  wait_vantrel "${launcher[$mode]}" 20
done

case_begin "a command without limits has none, and its memory is not counted"
spawn_job core
run_status --json
assert_status 0
assert_eq "2 null max max" \
  "$(the_command "$JOB" | jq -r '"\(.processes) \(.memoryBytes) \(.memoryLimitBytes) \(.taskLimit)"')" \
  "the figures of a command without limits"
run_status
assert_match "  2 processes  CPU unknown  memory unknown  limits: memory none, tasks none
" "$RUN_STDOUT" "the command in the text"

case_begin "a host without the pids hierarchy: the task limit is unknown"
umount "$E2E_HOST_CGROUP/pids"
run_status --json
assert_status 0
assert_eq "max null" "$(the_command "$JOB" | jq -r '"\(.memoryLimitBytes) \(.taskLimit)"')" \
  "the limits without a pids hierarchy"
run_status
assert_match "  limits: memory none, tasks unknown
" "$RUN_STDOUT" "the limits in the text"
kill -TERM "$JOB_LAUNCHER"
wait_vantrel "$JOB_LAUNCHER" 20
