#!/usr/bin/env bash
# A launcher killed with SIGKILL while its command runs (an out-of-memory kill, an operator's
# kill -9): the command gets its parent-death signal and is gone within a second, and the next
# launch prunes the line it left, so the core or the quota capacity is not lost.
E2E_RUN_LIMIT=30
source "$(dirname "$0")/lib.sh"
e2e_begin v1
core=$(pick_cpus 1)
v1_make_vantrelset "$core"

bin=$E2E_WORK/bin
mkdir -p "$bin"
ln -s "$(command -v sleep)" "$bin/nap"
printf '#!/bin/sh\nexec sleep "$1"\n' >"$bin/job.sh"
chmod +x "$bin/job.sh"
# sh is a link to the shell that runs (dash here): the child's executable has that name.
shell_program=$(basename "$(readlink -f "$(command -v sh)")")

# kill_launcher <launcher> <child>: SIGKILL to the launcher alone; its child must follow.
kill_launcher() {
  local launcher=$1 child=$2 status=0
  kill -KILL "$launcher"
  gone_within_ms 1000 "$child" "after its launcher died"
  wait "$launcher" 2>/dev/null || status=$?
  assert_eq 137 "$status" "status of the killed launcher"
}

# shape: "<registered name>|<program the child runs>|<long command>|<short command, same name>"
# The shell notes the signal it gets, which must be the parent-death signal.
shapes=(
  "sleep|sleep|sleep 60|sleep 0"
  "nap|sleep|$bin/nap 60|$bin/nap 0"
  "sh|$shell_program|sh -c 'trap \"echo TERM >signal; exit 0\" TERM; sleep 60 & echo \$! >grandchild; wait'|sh -c 'exit 0'"
  "job.sh|sleep|$bin/job.sh 60|$bin/job.sh 0"
)
for shape in "${shapes[@]}"; do
  IFS='|' read -r name program long short <<<"$shape"
  eval "long=($long)"
  eval "short=($short)"
  case_begin "core mode, $name: the command follows its killed launcher"
  rm -f /tmp/core_pids_*.lock grandchild signal
  # With exclusive use of a single core, a line that outlived its process would keep the next
  # launch of the same name waiting until its time-out.
  write_config "Vantrel_ShareCore=false" "Vantrel_CoreDistribution=$name:$core" \
    "Vantrel_ProcessExecutionTimeoutInSeconds=10"
  spawn_vantrel "${long[@]}"
  launcher=$SPAWNED_PID
  child=$(wait_for_child_of "$launcher")
  wait_until_exec "$child" "$program"
  assert_eq "$name:$child:$(proc_start_time "$child")" "$(registry_lines "$core")" \
    "registry while the command runs"
  if [ "$name" = sh ]; then
    # The shell has set its trap once it has started its own child.
    end=$((SECONDS + 20))
    until [ -s grandchild ]; do
      [ "$SECONDS" -lt "$end" ] || fail "the shell did not start its child"
      sleep 0.01
    done
  fi
  kill_launcher "$launcher" "$child"
  if [ "$name" = sh ]; then
    assert_eq TERM "$(cat signal 2>/dev/null)" "the signal the shell noted"
  fi
  if [ -f grandchild ]; then
    # The shell's own children are not the launcher's; the test ends the one it made.
    kill -KILL "$(cat grandchild)" 2>/dev/null || true
  fi

  E2E_CASE="core mode, $name: the next launch prunes the killed launcher's line"
  clear_records
  run_vantrel "${short[@]}"
  assert_status 0
  next=$(the_child)
  assert_eq "$core" "$(selected_core_of "$next")" "core of the next launch"
  assert_match "^$name:$next:[0-9]+\$" "$(registry_lines "$core")" "registry after the next launch"
done

case_begin "quota mode: the command follows its killed launcher"
rm -f /tmp/vantrel_allocations.lock
# Capacity for one holder: a line that outlived its process would keep the next launch
# waiting for capacity until its time-out.
write_config "Vantrel_ManagedProcessCpuQuotaPercentage=100" \
  "Vantrel_ProcessExecutionTimeoutInSeconds=10"
spawn_quota_holder 100 sleep 60
killed_cgroup=$HOLDER_CGROUP
assert_eq "sleep:$HOLDER:$HOLDER_START" "$(cat /tmp/vantrel_allocations.lock)" \
  "allocation registry while the command runs"
kill_launcher "$HOLDER_LAUNCHER" "$HOLDER"

E2E_CASE="quota mode: the next admission prunes the killed holder's line and cgroup"
clear_records
run_vantrel sleep 0
assert_status 0
next=$(the_child)
assert_match "^sleep:$next:[0-9]+\$" "$(cat /tmp/vantrel_allocations.lock)" \
  "allocation registry after the next launch"
for hierarchy in "$CGROUP_CPUSET" "$CGROUP_CPU"; do
  if [ -d "$hierarchy/vantrelset/$killed_cgroup" ]; then
    fail "the killed holder's cgroup $killed_cgroup stays in $hierarchy"
  fi
done
