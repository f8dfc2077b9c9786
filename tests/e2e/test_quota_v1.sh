#!/usr/bin/env bash
# Quota mode on the real cgroup v1 kernel: the child's own cgroup in both hierarchies, its
# bandwidth really capped, and the errors of a parent that cannot hold the quota.
source "$(dirname "$0")/lib.sh"
e2e_begin v1
cpus=$(pick_cpus 2)
v1_make_vantrelset "$cpus"

case_begin "a busy loop in its own quota cgroup"
write_config "Vantrel_ManagedProcessCpuQuotaPercentage=50"
spawn_quota_holder 50 bash -c 'while :; do :; done'
launcher=$HOLDER_LAUNCHER child=$HOLDER name=$HOLDER_CGROUP
start=$(proc_start_time "$child")
for controller in cpuset cpu; do
  assert_eq "/$E2E_CGROUP_NAME/vantrelset/$name" "$(proc_cgroup "$child" "$controller")" \
    "the child's $controller cgroup"
done
assert_eq "$child" "$(cat "$CGROUP_CPUSET/vantrelset/$name/cgroup.procs")" "cpuset members"
assert_eq "$child" "$(cat "$CGROUP_CPU/vantrelset/$name/cgroup.procs")" "cpu members"
assert_eq 50000 "$(cat "$CGROUP_CPU/vantrelset/$name/cpu.cfs_quota_us")" "cpu.cfs_quota_us"
assert_eq 100000 "$(cat "$CGROUP_CPU/vantrelset/$name/cpu.cfs_period_us")" "cpu.cfs_period_us"
assert_eq "$(cat "$CGROUP_CPUSET/vantrelset/cpuset.cpus")" \
  "$(cat "$CGROUP_CPUSET/vantrelset/$name/cpuset.cpus")" "the child cgroup's CPUs"
assert_eq "$(cat "$CGROUP_CPUSET/vantrelset/cpuset.mems")" \
  "$(cat "$CGROUP_CPUSET/vantrelset/$name/cpuset.mems")" "the child cgroup's memory nodes"
assert_eq "bash:$child:$start" "$(cat /tmp/vantrel_allocations.lock)" "allocation registry"
assert_eq "" "$(files_matching '/tmp/core_pids_*')" "core registry files"

# Two seconds of wall time: the loop would use all of it on a free CPU; the quota allows half.
ticks_before=$(proc_cpu_ticks "$child")
wall_before=$(date +%s%N)
sleep 2
ticks_after=$(proc_cpu_ticks "$child")
wall_after=$(date +%s%N)
share=$(awk -v t=$((ticks_after - ticks_before)) -v hz="$(getconf CLK_TCK)" \
  -v ns=$((wall_after - wall_before)) 'BEGIN { printf "%.2f", (t / hz) / (ns / 1e9) }')
e2e_say "the loop used $share of one CPU under a 50% quota"
awk -v s="$share" 'BEGIN { exit !(s >= 0.25 && s <= 0.70) }' ||
  fail "CPU share of the loop: $share, expected about 0.5"

kill -TERM "$child"
wait_vantrel "$launcher"
assert_status 143
assert_records_of "$child" \
  "PID: $child assigned to quota cgroup: $name with quota: 50%" \
  "Executing: bash with PID: $child. Quota: 50%"
assert_record info "Executing: bash with PID: $child. Quota: 50%"
assert_no_record "core"

case_begin "a quota that leaves part of the parent unused"
write_config "Vantrel_ManagedProcessCpuQuotaPercentage=150"
run_vantrel true
assert_status 0
assert_record info "CPU quota capacity leaves unused capacity for cgroup 'vantrelset'. Total capacity: 200%, quota: 150%, max active managed processes: 1, unused capacity: 50%. Consider fine-tuning Vantrel_ManagedProcessCpuQuotaPercentage if this is unexpected."

case_begin "a quota above the parent's capacity"
write_config "Vantrel_ManagedProcessCpuQuotaPercentage=201"
run_vantrel true
assert_status 1
child=$(the_child)
assert_records_of "$child" \
  "Vantrel_ManagedProcessCpuQuotaPercentage (201) exceeds available capacity for cgroup 'vantrelset' (200)."

case_begin "a parent without CPUs"
write_config "Vantrel_ManagedProcessCpuQuotaPercentage=50"
find "$CGROUP_CPUSET/vantrelset" "$CGROUP_CPU/vantrelset" -mindepth 1 -depth -type d -exec rmdir {} +
echo "" >"$CGROUP_CPUSET/vantrelset/cpuset.cpus"
run_vantrel true
assert_status 1
child=$(the_child)
assert_records_of "$child" \
  "Unable to read CPU list for cgroup 'vantrelset'. Reason: No CPUs assigned to cgroup: vantrelset"
assert_record error \
  "Unable to read CPU list for cgroup 'vantrelset'. Reason: No CPUs assigned to cgroup: vantrelset"

case_begin "no parent"
rmdir "$CGROUP_CPUSET/vantrelset" "$CGROUP_CPU/vantrelset"
run_vantrel true
assert_status 1
child=$(the_child)
assert_records_of "$child" \
  "Unable to read CPU list for cgroup 'vantrelset'. Reason: Invalid argument: /sys/fs/cgroup/cpuset/vantrelset/cpuset.cpus. Reason: The file specified doesn't exist"
assert_eq "" "$(ls "$CGROUP_CPUSET" | grep -v '^cgroup\.\|^cpuset\.\|^notify_on_release\|^tasks\|^release_agent')" \
  "cgroups made in the cpuset hierarchy"
