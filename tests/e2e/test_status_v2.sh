#!/usr/bin/env bash
# vantrel-status on cgroup version 2 (a file tree of the test's own at /sys/fs/cgroup): the one
# path of vantrelset, the controllers quota mode needs in its cgroup.subtree_control, and a quota
# holder's bandwidth read from its cpu.max.
source "$(dirname "$0")/lib.sh"
e2e_begin v2
cpus=$(pick_cpus 2)
first=${cpus%,*}
parent=$CGROUP_CPUSET/vantrelset
v2_make_vantrelset "$cpus" 0

json() {
  jq -r "$1" <<<"$RUN_STDOUT"
}

case_begin "vantrelset without the controllers quota mode needs"
run_status --json
assert_status 0
assert_eq "2 true /sys/fs/cgroup/vantrelset /sys/fs/cgroup/vantrelset cpuset,cpu false" \
  "$(json '.cgroup | "\(.version) \(.exists) \(.cpusetPath) \(.cpuPath) \(.missingQuotaControllers | join(",")) \(.quotaControllersPresent)"')" \
  "cgroup facts"
echo "cpuset" >"$parent/cgroup.subtree_control"
run_status
assert_match "Managed cgroup vantrelset \\(cgroup v2\\)
  path:           /sys/fs/cgroup/vantrelset
  CPUs:           $cpus
  memory nodes:   0
  quota mode:     not ready, missing: cpu" "$RUN_STDOUT" "cgroup in the text"

case_begin "a core-mode command and a quota holder"
echo "cpu cpuset" >"$parent/cgroup.subtree_control"
# A core-mode command as a launcher leaves it (the plain files here take no launch): its line.
sleep 30 &
sleeper=$!
E2E_PIDS+=("$sleeper")
printf 'sleep:%s:%s\n' "$sleeper" "$(proc_start_time "$sleeper")" >"/tmp/core_pids_$first.lock"
chmod 600 "/tmp/core_pids_$first.lock"
# A holder as a quota-mode launcher leaves it: its registry line and its cgroup with cpu.max.
sleep 30 &
holder=$!
E2E_PIDS+=("$holder")
start=$(proc_start_time "$holder")
printf 'sleep:%s:%s\n' "$holder" "$start" >/tmp/vantrel_allocations.lock
mkdir "$parent/$holder-$start"
echo "150000 100000" >"$parent/$holder-$start/cpu.max"
run_status --json
assert_status 0
assert_eq "$sleeper" "$(json ".cores[] | select(.core == $first) | .live[0].pid")" "core-mode entry"
assert_eq "$holder vantrelset/$holder-$start 150 150 200" \
  "$(json '.quota | "\(.holders[0].pid) \(.holders[0].cgroup) \(.holders[0].quotaPercentage) \(.usedPercentage) \(.totalPercentage)"')" \
  "quota holder"
assert_eq "150000 100000" "$(cat "$parent/$holder-$start/cpu.max")" "the holder's cpu.max"

case_begin "the tree's commands without their registry lines"
# As a launcher of this version leaves them: a core-mode command's cgroup and a holder's, each
# populated, and neither registry holding their lines.
: >"/tmp/core_pids_$first.lock"
: >/tmp/vantrel_allocations.lock
core_cgroup=core$first-$sleeper-$(proc_start_time "$sleeper")-sleep
quota_cgroup=quota-$holder-$start-sleep
mkdir "$parent/$core_cgroup" "$parent/$quota_cgroup"
printf 'populated 1\nfrozen 0\n' >"$parent/$core_cgroup/cgroup.events"
printf 'populated 1\nfrozen 0\n' >"$parent/$quota_cgroup/cgroup.events"
echo "50000 100000" >"$parent/$quota_cgroup/cpu.max"
# An ended command's cgroup, not yet removed by its launcher, is no running command.
mkdir "$parent/core$first-1-1-true"
printf 'populated 0\nfrozen 0\n' >"$parent/core$first-1-1-true/cgroup.events"
run_status --json
assert_status 0
assert_eq "1 1 $sleeper false vantrelset/$core_cgroup" \
  "$(json ".cores[] | select(.core == $first) | \"\(.liveCount) \(.notInRegistry) \(.live[0].pid) \(.live[0].inRegistry) \(.live[0].cgroup)\"")" \
  "core-mode command"
assert_eq "1 $holder false 50 50" \
  "$(json '.quota | "\(.notInRegistry) \(.holders[0].pid) \(.holders[0].inRegistry) \(.holders[0].quotaPercentage) \(.usedPercentage)"')" \
  "quota holder"
