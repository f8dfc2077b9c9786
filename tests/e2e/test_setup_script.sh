#!/usr/bin/env bash
# scripts/setup-vantrelset.sh, the host administrator's step: on the test's own cgroup v1
# subtree of the real kernel, and on fake cgroup v2 trees named by CGROUP_ROOT.
source "$(dirname "$0")/lib.sh"
e2e_begin v1
cpus=$(pick_cpus 2)
IFS=, read -r core other <<<"$cpus"

# run_setup [args...]: runs the script; sets SETUP_STATUS and SETUP_OUTPUT (both streams).
run_setup() {
  SETUP_STATUS=0
  SETUP_OUTPUT=$(CGROUP_ROOT=${ROOT:-/sys/fs/cgroup} bash "$SETUP_SCRIPT" "$@" 2>&1) ||
    SETUP_STATUS=$?
}

expect_output() {
  [[ $SETUP_OUTPUT == *"$1"* ]] || fail "the script's output lacks [$1]:
$SETUP_OUTPUT"
}

refute_output() {
  [[ $SETUP_OUTPUT != *"$1"* ]] || fail "the script's output holds [$1]:
$SETUP_OUTPUT"
}

# same_cpus <a> <b>: the two CPU lists name the same CPUs, however spelt.
same_cpus() {
  assert_eq "$(e2e_expand_cpus "$1")" "$(e2e_expand_cpus "$2")" "${3:-CPU list}"
}

case_begin "v1: creates vantrelset in both hierarchies"
run_setup --cpus "$cpus"
assert_eq 0 "$SETUP_STATUS" "status"
expect_output "created $CGROUP_CPUSET/vantrelset"
expect_output "created $CGROUP_CPU/vantrelset"
same_cpus "$cpus" "$(cat "$CGROUP_CPUSET/vantrelset/cpuset.cpus")" "vantrelset's CPUs"
assert_eq "$(cat "$CGROUP_CPUSET/cpuset.mems")" "$(cat "$CGROUP_CPUSET/vantrelset/cpuset.mems")" \
  "vantrelset's memory nodes"

# The test's tree has no memory or pids hierarchy: the job limits are named as not available.
expect_output "job limits: no memory (no memory hierarchy at /sys/fs/cgroup/memory): a launch with Vantrel_ManagedProcessMemoryLimitInMegabytes set fails"
expect_output "job limits: no pids (no pids hierarchy at /sys/fs/cgroup/pids): a launch with Vantrel_ManagedProcessTaskLimit set fails"

case_begin "v1: a second run changes nothing"
run_setup --cpus "$cpus"
assert_eq 0 "$SETUP_STATUS" "status"
expect_output "exists: $CGROUP_CPUSET/vantrelset"
expect_output "cpus already $cpus"
refute_output "created"
refute_output "set cpus"

case_begin "v1: the launcher runs in both modes on what the script made"
write_config "Vantrel_CoreDistribution=true:$core"
run_vantrel true
assert_status 0
assert_record info "Executing: true, PID: $(the_child). Selected core: $core"
case_begin "v1: quota mode on what the script made"
write_config "Vantrel_ManagedProcessCpuQuotaPercentage=50"
run_vantrel true
assert_status 0
assert_record info "Executing: true with PID: $(the_child). Quota: 50%"
write_config

case_begin "v1: --cpus that drops the CPU of a pinned command is refused, naming it"
write_config "Vantrel_CoreDistribution=sleep:$other"
spawn_vantrel sleep 60
pinned_launcher=$SPAWNED_PID
pinned=$(wait_for_child_of "$pinned_launcher")
assert_eq "$other" "$(selected_core_of "$pinned")" "the pinned command's core"
wait_until_exec "$pinned" sleep
write_config "Vantrel_ManagedProcessCpuQuotaPercentage=50"
spawn_quota_holder 50 sleep 60
write_config
run_setup --cpus "$core"
assert_eq 1 "$SETUP_STATUS" "status"
expect_output "vantrel-setup: error: --cpus $core drops CPU $other of $CGROUP_CPUSET/vantrelset, to which placed commands are pinned: sleep (pid $pinned, CPU $other); let them end first, or give --force"
# The quota-mode command may run on every CPU of vantrelset: it has no pin to lose.
refute_output "pid $HOLDER"
same_cpus "$cpus" "$(cat "$CGROUP_CPUSET/vantrelset/cpuset.cpus")" "vantrelset's CPUs, kept"
assert_eq "$other" "$(proc_cpus_allowed "$pinned")" "the command's pin, kept"

case_begin "v1: with --force the list is set and the command that loses its pin is named"
run_setup --cpus "$core" --force
assert_eq 0 "$SETUP_STATUS" "status: $SETUP_OUTPUT"
expect_output "vantrel-setup: warning: sleep (pid $pinned, CPU $other) loses its pin: the kernel spreads it over CPUs $core (--force)"
same_cpus "$core" "$(cat "$CGROUP_CPUSET/vantrelset/cpuset.cpus")" "vantrelset's CPUs"
assert_eq "$core" "$(proc_cpus_allowed "$pinned")" "the CPUs the kernel left the command"
kill -TERM "$pinned_launcher" "$HOLDER_LAUNCHER"
wait_vantrel "$pinned_launcher"
wait_vantrel "$HOLDER_LAUNCHER"
run_setup --cpus "$cpus"
assert_eq 0 "$SETUP_STATUS" "status of widening the list again"

# A move to CPUs that vantrelset lacks: on version 1 a cgroup below vantrelset may hold only
# CPUs that vantrelset has, so the commands' cgroups cannot be given the new list first.
third=""
for cpu in $E2E_HOST_CPUS; do
  [ "$cpu" != "$core" ] && [ "$cpu" != "$other" ] && third=$cpu && break
done
if [ -n "$third" ]; then
  case_begin "v1: with --force the list moves to CPUs vantrelset lacked"
  write_config "Vantrel_CoreDistribution=sleep:$other"
  spawn_vantrel sleep 60
  pinned_launcher=$SPAWNED_PID
  pinned=$(wait_for_child_of "$pinned_launcher")
  wait_until_exec "$pinned" sleep
  write_config "Vantrel_ManagedProcessCpuQuotaPercentage=50"
  spawn_quota_holder 50 sleep 60
  write_config
  run_setup --cpus "$third" --force
  assert_eq 0 "$SETUP_STATUS" "status: $SETUP_OUTPUT"
  expect_output "vantrel-setup: warning: sleep (pid $pinned, CPU $other) loses its pin"
  same_cpus "$third" "$(cat "$CGROUP_CPUSET/vantrelset/cpuset.cpus")" "vantrelset's CPUs"
  for pid in "$pinned" "$HOLDER"; do
    assert_eq "$third" "$(proc_cpus_allowed "$pid")" "the CPUs the kernel left process $pid"
  done
  kill -TERM "$pinned_launcher" "$HOLDER_LAUNCHER"
  wait_vantrel "$pinned_launcher"
  wait_vantrel "$HOLDER_LAUNCHER"
  run_setup --cpus "$cpus"
  assert_eq 0 "$SETUP_STATUS" "status of moving the list back"
fi

case_begin "v1: without --cpus an existing vantrelset keeps its CPUs"
run_setup
assert_eq 0 "$SETUP_STATUS" "status"
expect_output "cpus kept at"
same_cpus "$cpus" "$(cat "$CGROUP_CPUSET/vantrelset/cpuset.cpus")" "vantrelset's CPUs"

case_begin "v1: without --cpus a new vantrelset gets all CPUs of the root"
find "$CGROUP_CPUSET/vantrelset" "$CGROUP_CPU/vantrelset" -depth -type d -exec rmdir {} +
run_setup
assert_eq 0 "$SETUP_STATUS" "status"
same_cpus "$(cat "$CGROUP_CPUSET/cpuset.cpus")" "$(cat "$CGROUP_CPUSET/vantrelset/cpuset.cpus")" \
  "vantrelset's CPUs"

for bad in 99999 abc 3-; do
  case_begin "v1: --cpus $bad is refused"
  run_setup --cpus "$bad"
  assert_eq 1 "$SETUP_STATUS" "status"
  expect_output "error:"
done

# Each argument vector with its status, the first line on standard output and all of standard
# error ("" for none), as the GNU programs answer them.
while IFS='|' read -r args status first_line stderr; do
  case_begin "vantrel-setup $args"
  read -ra argv <<<"$args"
  SETUP_STATUS=0
  stdout=$(bash "$SETUP_SCRIPT" "${argv[@]}" 2>"$E2E_WORK/setup.err") || SETUP_STATUS=$?
  assert_eq "$status" "$SETUP_STATUS" "status"
  assert_eq "$first_line" "$(head -n 1 <<<"$stdout")" "the first line on standard output"
  assert_eq "$stderr" "$(tr '\n' '~' <"$E2E_WORK/setup.err" | sed 's/~$//')" "standard error"
done <<EOF
--version|0|vantrel-setup (Vantrel) $("$VANTREL" --version | sed -n '1s/^vantrel //p')|
--help|0|Usage: vantrel-setup [--cpus LIST] [--mems LIST] [--force]|
--bogus|1||vantrel-setup: unrecognized option '--bogus'~Try 'vantrel-setup --help' for more information.
--cpus 2 extra|1||vantrel-setup: extra operand 'extra'~Try 'vantrel-setup --help' for more information.
EOF
assert_match "^License Apache-2.0: " "$(bash "$SETUP_SCRIPT" --version | sed -n 2p)" \
  "the licence line of --version"

for args in --help --version "--cpus $cpus"; do
  case_begin "vantrel-setup $args >/dev/full: status 1, one line on standard error"
  SETUP_STATUS=0
  read -ra argv <<<"$args"
  bash "$SETUP_SCRIPT" "${argv[@]}" >/dev/full 2>"$E2E_WORK/setup.err" || SETUP_STATUS=$?
  assert_eq 1 "$SETUP_STATUS" "status"
  assert_eq "vantrel-setup: write error: No space left on device" "$(cat "$E2E_WORK/setup.err")" \
    "standard error"
done

case_begin "refuses without root"
if command -v setpriv >/dev/null; then
  SETUP_STATUS=0
  SETUP_OUTPUT=$(setpriv --reuid=65534 --regid=65534 --clear-groups bash "$SETUP_SCRIPT" 2>&1) ||
    SETUP_STATUS=$?
  assert_eq 1 "$SETUP_STATUS" "status"
  expect_output "must be run as root"
fi

# A fake version 2 root: the files of a real one that the script reads and writes.
make_v2_root() {
  ROOT=$E2E_WORK/v2-$1
  mkdir -p "$ROOT"
  echo "${2:-cpuset cpu io memory pids}" >"$ROOT/cgroup.controllers"
  : >"$ROOT/cgroup.subtree_control"
  echo 0-7 >"$ROOT/cpuset.cpus.effective"
  echo 0 >"$ROOT/cpuset.mems.effective"
}

case_begin "v2: one set-up for both modes"
make_v2_root both
run_setup --cpus 2-3
assert_eq 0 "$SETUP_STATUS" "status"
assert_eq "+cpuset +cpu +memory +pids" "$(cat "$ROOT/cgroup.subtree_control")" "the root's subtree_control"
assert_eq 2-3 "$(cat "$ROOT/vantrelset/cpuset.cpus")" "vantrelset's CPUs"
assert_eq 0 "$(cat "$ROOT/vantrelset/cpuset.mems")" "vantrelset's memory nodes"
assert_eq "+cpuset +cpu +memory +pids" "$(cat "$ROOT/vantrelset/cgroup.subtree_control")" \
  "vantrelset's subtree_control"
expect_output "vantrelset is ready (cpus 2-3, mems 0)"
# The kernel lists enabled controllers without the plus sign.
expect_output "job limits: memory and pids enabled for the commands' cgroups"
echo "cpuset cpu memory pids" >"$ROOT/cgroup.subtree_control"
echo "cpuset cpu memory pids" >"$ROOT/vantrelset/cgroup.subtree_control"
run_setup --cpus 2-3
assert_eq 0 "$SETUP_STATUS" "status of the second run"
refute_output "created"
refute_output "enabled +"
expect_output "cpuset cpu memory pids already enabled for the children of $ROOT"
expect_output "cpuset cpu memory pids already enabled for the children of $ROOT/vantrelset"

case_begin "v2: a kernel without the memory controller: the set-up says the memory limit fails"
make_v2_root nomemory "cpuset cpu io pids"
run_setup
assert_eq 0 "$SETUP_STATUS" "status"
assert_eq "+cpuset +cpu +pids" "$(cat "$ROOT/vantrelset/cgroup.subtree_control")" \
  "vantrelset's subtree_control"
expect_output "job limits: no memory (the kernel has no memory controller): a launch with Vantrel_ManagedProcessMemoryLimitInMegabytes set fails"
refute_output "no pids"
expect_output "vantrelset is ready"

case_begin "v2: without --cpus a new vantrelset gets all CPUs of the root"
make_v2_root all
run_setup
assert_eq 0 "$SETUP_STATUS" "status"
assert_eq 0-7 "$(cat "$ROOT/vantrelset/cpuset.cpus")" "vantrelset's CPUs"

case_begin "v2: a vantrelset that holds processes is set up all the same"
make_v2_root busy
mkdir "$ROOT/vantrelset"
echo 4242 >"$ROOT/vantrelset/cgroup.procs"
run_setup
assert_eq 0 "$SETUP_STATUS" "status"
assert_eq "+cpuset +cpu +memory +pids" "$(cat "$ROOT/vantrelset/cgroup.subtree_control")" \
  "vantrelset's subtree_control"

# Scripts written for the earlier set-up of one mode at a time keep working.
for mode in core quota auto; do
  case_begin "v2: --mode $mode is accepted and makes the same set-up"
  make_v2_root "mode-$mode"
  run_setup --mode "$mode"
  assert_eq 0 "$SETUP_STATUS" "status"
  assert_eq "+cpuset +cpu +memory +pids" "$(cat "$ROOT/vantrelset/cgroup.subtree_control")" \
    "vantrelset's subtree_control"
done

case_begin "v2: a domain controller below vantrelset is named as what stops earlier launchers' core mode"
make_v2_root domain
mkdir "$ROOT/vantrelset"
echo "cpuset cpu pids memory" >"$ROOT/vantrelset/cgroup.subtree_control"
run_setup
assert_eq 0 "$SETUP_STATUS" "status"
expect_output "note: $ROOT/vantrelset/cgroup.subtree_control enables memory: the kernel then refuses processes in $ROOT/vantrelset itself, which this launcher never puts there but launchers of earlier versions did in core mode"
refute_output "warning"
make_v2_root threaded
run_setup
refute_output "warning"

case_begin "v2 without the cpuset controller"
make_v2_root nocpuset "cpu io memory"
run_setup
assert_eq 1 "$SETUP_STATUS" "status"
expect_output "the cpuset controller is not available"

case_begin "no cgroup file system at the root"
ROOT=$E2E_WORK/empty
mkdir "$ROOT"
run_setup
assert_eq 1 "$SETUP_STATUS" "status"
expect_output "neither cgroup version 2"
