#!/usr/bin/env bash
# The job limits on the real cgroup v1 kernel: a command that takes more memory than its job may
# have is killed while its neighbour runs on, a fork loop stops at the task limit, and a limit
# that cannot be applied fails the launch before the command runs.
E2E_LIMIT_HIERARCHIES=1
source "$(dirname "$0")/lib.sh"
e2e_begin v1
[ -d "$E2E_HOST_CGROUP/memory" ] && [ -d "$E2E_HOST_CGROUP/pids" ] ||
  e2e_skip "the host has no memory and pids hierarchies"
cpus=$(pick_cpus 2)
v1_make_vantrelset "$cpus"
mkdir "$E2E_HOST_CGROUP/memory/vantrelset"

case_begin "a limit without its hierarchy fails the launch"
write_config "Vantrel_ManagedProcessTaskLimit=20"
run_vantrel sh -c 'echo ran'
assert_status 1
assert_eq "" "$RUN_STDOUT" "what the command printed"
child=$(the_child)
assert_match "Unable to apply the task limit to cgroup 'vantrelset/([a-z0-9]+-)?$child-[0-9]+(-[^']*)?'. Reason: the pids hierarchy has no cgroup /sys/fs/cgroup/pids/vantrelset" \
  "$RUN_STDERR" "standard error"

mkdir "$E2E_HOST_CGROUP/pids/vantrelset"

for mode in core quota; do
  quota=()
  [ "$mode" = quota ] && quota=("Vantrel_ManagedProcessCpuQuotaPercentage=50")

  case_begin "$mode mode: 200 MB against a 64 MB limit, beside a neighbour"
  write_config "${quota[@]}" "Vantrel_ShareCore=true" \
    "Vantrel_ManagedProcessMemoryLimitInMegabytes=64"
  spawn_vantrel sh -c 'sleep 3; echo neighbour done'
  neighbour=$SPAWNED_PID
  neighbour_child=$(wait_for_child_of "$neighbour")
  wait_for_record "^Executing: sh.* PID: $neighbour_child" >/dev/null
  # dd's buffer is the whole block, so the one read of /dev/zero touches all of it.
  run_vantrel dd if=/dev/zero of=/dev/null bs=200M count=1
  assert_status 137 "the oversized command, killed by the kernel"
  child=$(the_child 2>/dev/null || last_child)
  wait_vantrel "$neighbour" 20
  assert_status 0 "the neighbour"
  assert_eq "neighbour done" "$RUN_STDOUT" "the neighbour's output"

  case_begin "$mode mode: a fork loop against a task limit of 20"
  write_config "${quota[@]}" "Vantrel_ManagedProcessTaskLimit=20"
  # Each background sleep is a task of the job, and the shell itself is one too: dash gives up
  # at the first fork the kernel refuses.
  run_vantrel sh -c 'for i in $(seq 1 40); do sleep 5 & done; wait'
  assert_status 2 "the shell that could not fork"
  assert_match "Cannot fork" "$RUN_STDERR" "the refused fork"
done

case_begin "the limit cgroup holds the job while it runs, at most 20 tasks"
write_config "Vantrel_ManagedProcessTaskLimit=20"
# bash, unlike dash, goes on trying a fork the kernel refuses.
spawn_vantrel bash -c 'for i in $(seq 1 40); do sleep 30 & done 2>/dev/null; sleep 30'
launcher=$SPAWNED_PID
child=$(wait_for_child_of "$launcher")
start_time=$(proc_start_time "$child")
# The job's pids cgroup bears the name of its cgroup in the cpuset hierarchy.
for _ in $(seq 1 100); do
  job=$(proc_cgroup "$child" pids | sed "s|^/$E2E_CGROUP_NAME||")
  [[ $job == /vantrelset/* ]] && break
  sleep 0.02
done
assert_match "^/vantrelset/([a-z0-9]+-)?$child-$start_time(-.*)?\$" "$job" "the job's pids cgroup"
assert_eq "$(proc_cgroup "$child" cpuset)" "$(proc_cgroup "$child" pids)" \
  "the job's cgroups in the cpuset and pids hierarchies"
job=$E2E_HOST_CGROUP/pids$job
sleep 1
assert_eq 20 "$(cat "$job/pids.max")" "pids.max"
tasks=$(cat "$job/pids.current")
[ "$tasks" -le 20 ] || fail "the job holds $tasks tasks"
[ "$tasks" -ge 19 ] || fail "the job holds only $tasks tasks: the loop did not reach the limit"
kill -TERM "$launcher"
wait_vantrel "$launcher" 20

case_begin "a bad limit value refuses every launch"
write_config "Vantrel_ManagedProcessMemoryLimitInMegabytes=64M"
run_vantrel sh -c 'echo ran'
assert_status 1
assert_eq "" "$RUN_STDOUT" "what the command printed"
assert_match "Vantrel_ManagedProcessMemoryLimitInMegabytes must be a positive integer with no extra characters. Got: 64M." \
  "$RUN_STDERR" "standard error"
