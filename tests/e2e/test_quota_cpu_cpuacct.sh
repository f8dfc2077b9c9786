#!/usr/bin/env bash
# A host whose cpu controller is mounted only as "cpu,cpuacct" (no "cpu" directory): the set-up
# script and the launcher both find the hierarchy under that name.
source "$(dirname "$0")/lib.sh"
e2e_begin v1 cpu,cpuacct
[ ! -e /sys/fs/cgroup/cpu ] || fail "the test's cgroup tree should have no cpu directory"

case_begin "the set-up script makes vantrelset in cpu,cpuacct"
output=$(bash "$SETUP_SCRIPT" --cpus "$(pick_cpus 1)" 2>&1) || fail "set-up failed: $output"
[ -d "$CGROUP_CPU/vantrelset" ] || fail "no $CGROUP_CPU/vantrelset after the set-up: $output"

case_begin "the quota child's cgroup is made in cpu,cpuacct"
write_config "Vantrel_ManagedProcessCpuQuotaPercentage=50"
spawn_quota_holder 50 sleep 2
launcher=$HOLDER_LAUNCHER child=$HOLDER name=$HOLDER_CGROUP
assert_eq "/$E2E_CGROUP_NAME/vantrelset/$name" "$(proc_cgroup "$child" cpu)" "the child's cpu cgroup"
assert_eq 50000 "$(cat "/sys/fs/cgroup/cpu,cpuacct/vantrelset/$name/cpu.cfs_quota_us")" \
  "cpu.cfs_quota_us"
wait_vantrel "$launcher"
assert_status 0
