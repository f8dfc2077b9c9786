#!/usr/bin/env bash
# The job as its cgroup on the real cgroup v1 kernel: processes that left the command's process
# group (setsid, a daemon's double fork) are stopped with it at the time-out and on a signal to
# the launcher, and the launcher returns only once nothing of the job is left.
source "$(dirname "$0")/lib.sh"
e2e_begin v1
cpus=$(pick_cpus 2)
v1_make_vantrelset "$cpus"

# The scripts note the pid of the process that left their group in the file named by $0.
SETSID_JOB='setsid sleep 300 & echo $! >"$0"; sleep 300'
# A daemon: forks, the child starts a session of its own and forks again, the middle one exits.
DAEMON_JOB='sh -c '\''setsid sh -c "trap \"\" TERM; sleep 300 & echo \$! >$0; wait" &'\'' "$0"; sleep 300'
LEFTOVER_JOB='sleep 300 & echo $! >"$0"'

# gone_within <pid> <seconds>: the process ends within that time.
gone_within() {
  local end=$(($(date +%s%N) + $2 * 1000000000))
  while alive "$1"; do
    [ "$(date +%s%N)" -lt "$end" ] || fail "process $1 still runs after $2 s"
    sleep 0.02
  done
}

# The job's cgroup below vantrelset: the child's own, which every process of the job shares.
job_cgroup_of() {
  proc_cgroup "$1" cpuset | sed "s|^/$E2E_CGROUP_NAME||"
}

for mode in core quota; do
  config=("Vantrel_ProcessExecutionTimeoutInSeconds=2" "Vantrel_ProcessShutdownTimeoutInSeconds=2")
  [ "$mode" = quota ] && config+=("Vantrel_ManagedProcessCpuQuotaPercentage=50")
  write_config "${config[@]}"

  # A core-mode child in vantrelset itself shares its cgroup with every other one: only a
  # cgroup of the command's own can be stopped whole.
  spawn_vantrel sleep 5
  probe=$(wait_for_child_of "$SPAWNED_PID")
  wait_until_exec "$probe" sleep
  if [ "$(job_cgroup_of "$probe")" = /vantrelset ]; then
    kill -TERM "$SPAWNED_PID"
    wait_vantrel "$SPAWNED_PID" 20
    e2e_say "$mode mode: the command has no cgroup of its own here; its cases are left out"
    continue
  fi
  kill -TERM "$SPAWNED_PID"
  wait_vantrel "$SPAWNED_PID" 20

  for shape in setsid daemon; do
    case_begin "$mode mode: a $shape job at the time-out"
    script=$SETSID_JOB
    [ "$shape" = daemon ] && script=$DAEMON_JOB
    rm -f "$E2E_WORK/noted"
    start=$(date +%s%N)
    run_vantrel sh -c "$script" "$E2E_WORK/noted"
    assert_status 124
    left=$(noted_pid "$E2E_WORK/noted")
    # The time-out, then at most the shutdown time-out and a second.
    elapsed=$((($(date +%s%N) - start) / 1000000))
    [ "$elapsed" -le 5500 ] || fail "the launcher returned after $elapsed ms"
    gone_within "$left" 0
    child=$(the_child)
    assert_eq "" "$(find "$CGROUP_CPUSET/vantrelset" -mindepth 1 -name "*$child-*")" \
      "the job's cgroup after the launcher returned"

    case_begin "$mode mode: a $shape job when the launcher gets SIGTERM"
    rm -f "$E2E_WORK/noted"
    write_config "${config[@]/Vantrel_ProcessExecutionTimeoutInSeconds=2/Vantrel_ProcessExecutionTimeoutInSeconds=60}"
    spawn_vantrel sh -c "$script" "$E2E_WORK/noted"
    launcher=$SPAWNED_PID
    child=$(wait_for_child_of "$launcher")
    left=$(noted_pid "$E2E_WORK/noted")
    job=$(job_cgroup_of "$left")
    assert_eq "$(job_cgroup_of "$child")" "$job" "the cgroup of the process that left the group"
    [ -d "$CGROUP_CPUSET$job" ] || fail "the job's cgroup $job does not exist while it runs"
    start=$(date +%s%N)
    kill -TERM "$launcher"
    wait_vantrel "$launcher" 20
    assert_status 143
    elapsed=$((($(date +%s%N) - start) / 1000000))
    [ "$elapsed" -le 3500 ] || fail "the launcher returned $elapsed ms after SIGTERM"
    gone_within "$left" 0
    [ ! -d "$CGROUP_CPUSET$job" ] || fail "the job's cgroup $job is left after the launcher"
    write_config "${config[@]}"
  done

  case_begin "$mode mode: the launcher returns once the command's leftovers are gone"
  rm -f "$E2E_WORK/noted"
  run_vantrel sh -c "$LEFTOVER_JOB" "$E2E_WORK/noted"
  assert_status 0
  left=$(noted_pid "$E2E_WORK/noted")
  gone_within "$left" 0
  child=$(the_child)
  assert_match "^PID: $child has ended; stopping the 1 processes left in its cgroup vantrelset/" \
    "$(record_texts "$(the_launcher)" | grep 'left in its cgroup')" "the leftovers' record"
done
