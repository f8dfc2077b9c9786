#!/usr/bin/env bash
# Quota admission on the real cgroup v1 kernel: launchers wait while the parent's CPUs carry no
# further quota, never more holders run than fit, and the cgroups and registry lines of ended
# holders are cleaned up by the next admission.
source "$(dirname "$0")/lib.sh"
e2e_begin v1
cpus=$(pick_cpus 2)
IFS=, read -r cpu_one _ <<<"$cpus"
stamps=$E2E_WORK/stamps
# The command notes when it starts and ends; bash runs under its own name, so the registry's
# name check holds for it.
holder_script='echo "$(date +%s%N) start $$" >>"$0"; sleep "$1"; echo "$(date +%s%N) end $$" >>"$0"'
# The same, running until the file $1 exists: a holder that ends when the test has seen enough,
# however slowly a loaded machine runs the steps before.
gated_script='echo "$(date +%s%N) start $$" >>"$0"; until [ -e "$1" ]; do sleep 0.05; done
  echo "$(date +%s%N) end $$" >>"$0"'

# max_concurrent: the largest number of holders between their start and end notes at once.
max_concurrent() {
  sort -n "$stamps" | awk '$2 == "start" { n++; if (n > max) max = n } $2 == "end" { n-- }
    END { print max + 0 }'
}

case_begin "capacity for one: the second launcher waits until the first command has ended"
v1_make_vantrelset "$cpu_one"
write_config "Vantrel_ManagedProcessCpuQuotaPercentage=100"
: >"$stamps"
first_may_end=$E2E_WORK/first-may-end
spawn_vantrel bash -c "$gated_script" "$stamps" "$first_may_end"
first=$SPAWNED_PID
first_child=$(wait_for_child_of "$first")
wait_for_record "^Executing: bash with PID: $first_child\\. Quota: 100%\$" >/dev/null
spawn_vantrel bash -c "$holder_script" "$stamps" 0.2
second=$SPAWNED_PID
second_child=$(wait_for_child_of "$second")
sleep 1
# While the first command runs, the second child waits, outside any quota cgroup.
assert_no_record "PID: $second_child assigned to quota cgroup"
assert_eq "$(proc_cgroup $$ cpuset)" "$(proc_cgroup "$second_child" cpuset)" "the waiting child's cgroup"
assert_eq "bash:$first_child:$(proc_start_time "$first_child")" "$(cat /tmp/vantrel_allocations.lock)" \
  "allocation registry while the second waits"
touch "$first_may_end"
wait_vantrel "$first"
assert_status 0 "exit status of the first launcher"
wait_vantrel "$second"
assert_status 0 "exit status of the second launcher"
first_end=$(awk -v p="$first_child" '$2 == "end" && $3 == p { print $1 }' "$stamps")
second_start=$(awk -v p="$second_child" '$2 == "start" && $3 == p { print $1 }' "$stamps")
[ -n "$first_end" ] && [ -n "$second_start" ] || fail "missing notes: $(cat "$stamps")"
[ "$second_start" -gt "$first_end" ] || fail "the second command started before the first ended"

case_begin "a burst never runs more holders than fit"
find "$CGROUP_CPUSET/vantrelset" "$CGROUP_CPU/vantrelset" -mindepth 1 -depth -type d -exec rmdir {} +
v1_make_vantrelset "$cpus"
: >"$stamps"
burst 5 bash -c "$holder_script" "$stamps" 1
for launcher in "${BURST[@]}"; do
  wait_vantrel "$launcher" 60
  assert_status 0 "exit status of launcher $launcher"
done
assert_eq 10 "$(grep -c . "$stamps")" "notes of five holders"
assert_eq 2 "$(max_concurrent)" "holders running at once (two fit)"

case_begin "the next admission removes the cgroups of ended holders and keeps the live ones"
write_config "Vantrel_ManagedProcessCpuQuotaPercentage=100"
spawn_quota_holder 100 sleep 30
live_launcher=$HOLDER_LAUNCHER live=$HOLDER live_name=$HOLDER_CGROUP
# A holder whose launcher was killed: the command ends with its parent-death signal, and nobody
# removed its cgroup.
spawn_quota_holder 100 sleep 30
ended=$HOLDER ended_name=$HOLDER_CGROUP
kill -KILL "$HOLDER_LAUNCHER"
wait_vantrel "$HOLDER_LAUNCHER"
end=$((SECONDS + 5))
while alive "$ended"; do
  [ "$SECONDS" -lt "$end" ] || fail "the holder outlived its killed launcher"
  sleep 0.02
done
[ -d "$CGROUP_CPU/vantrelset/$ended_name" ] || fail "the ended holder left no cgroup to clean up"
for name in 12-34 keepme 812- 1-2-3 8a2-907; do
  mkdir "$CGROUP_CPUSET/vantrelset/$name"
done
mkdir "$CGROUP_CPU/vantrelset/56-78"
# A line whose pid now belongs to another process is stale as well: the test shell's pid, with a
# start seconds before the shell's own, the way a pid comes back after its process ended.
printf 'garbage\nsleep:%s:%s\n' "$$" "$(($(proc_start_time $$) - 500))" >>/tmp/vantrel_allocations.lock
run_vantrel true
assert_status 0
child=$(last_child)
for hierarchy in "$CGROUP_CPUSET" "$CGROUP_CPU"; do
  [ -d "$hierarchy/vantrelset/$live_name" ] || fail "the live holder's cgroup went from $hierarchy"
  for name in "$ended_name" 12-34 56-78; do
    [ -d "$hierarchy/vantrelset/$name" ] && fail "the ended holder's cgroup $name stays in $hierarchy"
  done
done
for name in keepme 812- 1-2-3 8a2-907; do
  [ -d "$CGROUP_CPUSET/vantrelset/$name" ] || fail "the cgroup $name, not a holder's, was removed"
done
lines=$(cat /tmp/vantrel_allocations.lock)
assert_eq "sleep:$live:$(cut -d- -f3 <<<"$live_name")" "$(head -n 1 <<<"$lines")" \
  "allocation registry, live holder"
assert_match "^true:$child:[0-9]+$" "$(tail -n +2 <<<"$lines")" "allocation registry, the new holder"
kill "$live"
wait_vantrel "$live_launcher"

case_begin "a launch that finds no capacity until its time-out gives up and says why"
find "$CGROUP_CPUSET/vantrelset" "$CGROUP_CPU/vantrelset" -mindepth 1 -depth -type d -exec rmdir {} + 2>/dev/null || true
v1_make_vantrelset "$cpu_one"
write_config "Vantrel_ManagedProcessCpuQuotaPercentage=100"
spawn_quota_holder 100 sleep 30
write_config "Vantrel_ManagedProcessCpuQuotaPercentage=100" "Vantrel_ProcessExecutionTimeoutInSeconds=1"
clear_records
run_vantrel sh -c 'touch "$0"' "$E2E_WORK/ran"
assert_status 1
child=$(the_child)
assert_records_of "$child" "Unable to allocate CPU quota for: sh"
assert_no_record "exceeded timeout"
assert_stderr "vantrel: Unable to allocate CPU quota for: sh" \
  "vantrel: hint: the CPUs of vantrelset carried no further quota before the execution time-out; vantrel-status shows the quota holders"
[ -e "$E2E_WORK/ran" ] && fail "the command ran although it had no quota"
assert_eq "sleep:$HOLDER:$HOLDER_START" "$(cat /tmp/vantrel_allocations.lock)" \
  "allocation registry after the launch gave up"
kill "$HOLDER"
wait_vantrel "$HOLDER_LAUNCHER"
