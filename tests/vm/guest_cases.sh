#!/bin/bash
# The cases that run inside the test machine, on a kernel with cgroup version 2 alone mounted at
# /sys/fs/cgroup. The machine is the test's own, so the cases use its real cgroup root, /tmp and
# /etc. Each case runs in a subshell of its own and reports one line on the console:
#   PASS <name> | FAIL <name> | SKIP <name>
# run_vm_tests.sh on the host reads these lines; a case that never reports is a failure there.
#
# The record and assertion helpers are those of the end-to-end tests; the guest needs none of
# their namespaces, so lib.sh is sourced as from inside one.
E2E_IN_NAMESPACE=1
# shellcheck source=../e2e/lib.sh
source "$(dirname "$0")/../e2e/lib.sh"
E2E_NAME=vm
# The cases report for themselves; lib.sh's end-of-test handling belongs to a test of its own.
trap - EXIT ERR

ROOT=/sys/fs/cgroup
PARENT=$ROOT/vantrelset
# USER_HZ: the unit of the CPU times in /proc/<pid>/stat, 100 on x86.
TICKS_PER_SECOND=100

# --- the machine between cases ---------------------------------------------------------------------

# Ends every process in vantrelset's tree and removes its child cgroups, the registry files and
# the configuration, so each case starts from the same machine.
guest_reset() {
  if [ -d "$PARENT" ]; then
    echo 1 >"$PARENT/cgroup.kill"
    for _ in $(seq 1 200); do
      grep -qx 'populated 0' "$PARENT/cgroup.events" && break
      sleep 0.01
    done
    find "$PARENT" -mindepth 1 -depth -type d -exec rmdir {} + 2>/dev/null
    # A case that failed half-way may have left a domain controller enabled below vantrelset.
    echo "-memory" >"$PARENT/cgroup.subtree_control" 2>/dev/null
  fi
  rm -f /tmp/core_pids_*.lock /tmp/vantrel_allocations.lock
  rm -rf /etc/quorvane.d
  # A case that took a CPU offline.
  for online in /sys/devices/system/cpu/cpu*/online; do
    echo 1 >"$online"
  done 2>/dev/null
}

# The state a host has before anyone ran the set-up script: no vantrelset, no controllers
# passed on by the root.
guest_unprepare() {
  guest_reset
  [ -d "$PARENT" ] && rmdir "$PARENT"
  echo "-cpuset -cpu -io -memory -pids" >"$ROOT/cgroup.subtree_control"
}

guest_case_cleanup() {
  local status=$? pid
  trap - ERR
  for pid in "${E2E_PIDS[@]}" $(jobs -p); do
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  exit "$status"
}

# run_case <name> <function>: runs one case in a subshell with the end-to-end tests' failure
# handling (a failed command or assertion ends the case with its dump) and reports it.
run_case() {
  local name=$1 function=$2 status=0
  guest_reset
  (
    E2E_MAIN_PID=$BASHPID
    trap 'e2e_on_error "$?" "$LINENO" "$BASH_COMMAND"' ERR
    trap guest_case_cleanup EXIT
    E2E_CASE=$name
    clear_records
    "$function"
  )
  status=$?
  case $status in
    0) echo "PASS $name" ;;
    "$E2E_SKIP_STATUS") echo "SKIP $name" ;;
    *) echo "FAIL $name" ;;
  esac
}

# --- helpers of the cases ------------------------------------------------------------------------

# run_setup [args...]: the host administrator's set-up script; sets SETUP_STATUS and SETUP_OUTPUT.
run_setup() {
  SETUP_STATUS=0
  SETUP_OUTPUT=$(bash "$SETUP_SCRIPT" "$@" 2>&1) || SETUP_STATUS=$?
}

# prepare_vantrelset [args...]: the set-up script with the given arguments, which must succeed.
prepare_vantrelset() {
  run_setup "$@"
  [ "$SETUP_STATUS" = 0 ] || fail "the set-up script failed with $SETUP_STATUS: $SETUP_OUTPUT"
}

# proc_cgroup2 <pid>: the process's cgroup in the unified hierarchy, e.g. /vantrelset.
proc_cgroup2() {
  sed -n 's/^0:://p' "/proc/$1/cgroup"
}

# sorted_words [sort option]: the words of standard input, sorted, on one line.
sorted_words() {
  tr ' ' '\n' | grep . | sort "$@" | tr '\n' ' ' | sed 's/ $//'
}

# cgroup_members <cgroup dir>: the pids in its cgroup.procs.
cgroup_members() {
  tr '\n' ' ' <"$1/cgroup.procs" | sorted_words -n
}

# controllers_of <file>: the controllers a cgroup.controllers or subtree_control file names.
controllers_of() {
  sorted_words <"$1"
}

# --- set-up ----------------------------------------------------------------------------------------

case_setup_fresh_host() {
  guest_unprepare
  run_setup --cpus 0-3
  assert_eq 0 "$SETUP_STATUS" "status of the set-up script"
  assert_match "cgroup version 2 at $ROOT" "$SETUP_OUTPUT" "the script's output"
  assert_eq "cpu cpuset memory pids" "$(controllers_of "$ROOT/cgroup.subtree_control")" "the root's subtree_control"
  assert_eq 0-3 "$(cat "$PARENT/cpuset.cpus")" "vantrelset's CPUs"
  assert_eq 0 "$(cat "$PARENT/cpuset.mems")" "vantrelset's memory nodes"
  assert_eq "cpu cpuset memory pids" "$(controllers_of "$PARENT/cgroup.subtree_control")" \
    "vantrelset's subtree_control"
  run_setup --cpus 0-3
  assert_eq 0 "$SETUP_STATUS" "status of the second run"
  [[ $SETUP_OUTPUT != *created* && $SETUP_OUTPUT != *"enabled +"* ]] ||
    fail "the second run changed the set-up: $SETUP_OUTPUT"
}

# One set-up serves both modes: with only threaded controllers (cpuset, cpu) enabled below it,
# vantrelset may still hold processes, so core-mode children join it and, once they have ended,
# quota-mode children get cgroups of their own below it, and the other way round.
case_setup_serves_both_modes() {
  guest_unprepare
  prepare_vantrelset --cpus 0-3
  run_vantrel sh -c 'cat /proc/$$/cgroup'
  assert_status 0 "core mode"
  assert_match "^0::/vantrelset/core[0-3]-$(last_child)-[0-9]+-sh\$" "$RUN_STDOUT" \
    "the core-mode child's cgroup"
  write_config "Vantrel_ManagedProcessCpuQuotaPercentage=50"
  run_vantrel sh -c 'cat /proc/$$/cgroup'
  assert_status 0 "quota mode"
  child=$(last_child)
  assert_match "^0::/vantrelset/quota-$child-[0-9]+-sh\$" "$RUN_STDOUT" \
    "the quota-mode child's cgroup"
  write_config
  run_vantrel true
  assert_status 0 "core mode after quota mode"
}

# A root that passes every controller on, as systemd sets it up on cgroup v2 hosts: vantrelset's
# own domain controllers do not matter, only those it passes on below.
case_setup_root_with_all_controllers() {
  guest_unprepare
  echo "+cpuset +cpu +io +memory +pids" >"$ROOT/cgroup.subtree_control"
  prepare_vantrelset --cpus 0-3
  [[ $SETUP_OUTPUT != *warning* ]] || fail "the set-up warned: $SETUP_OUTPUT"
  run_vantrel sh -c 'cat /proc/$$/cgroup'
  assert_status 0 "core mode"
  assert_match "^0::/vantrelset/core[0-3]-$(last_child)-[0-9]+-sh\$" "$RUN_STDOUT" \
    "the core-mode child's cgroup"
  write_config "Vantrel_ManagedProcessCpuQuotaPercentage=50"
  run_vantrel sh -c 'cat /proc/$$/cgroup'
  assert_status 0 "quota mode"
  assert_match "^0::/vantrelset/quota-$(last_child)-[0-9]+-sh\$" "$RUN_STDOUT" \
    "the quota-mode child's cgroup"
  guest_unprepare
}

# One mode at a time: the kernel takes no process into vantrelset while one of its child cgroups
# holds one, so a core-mode launch beside a running quota holder fails.
case_setup_core_launch_beside_quota_holder() {
  prepare_vantrelset --cpus 0-3
  write_config "Vantrel_ManagedProcessCpuQuotaPercentage=50"
  spawn_quota_holder 50 bash -c 'sleep 30; :'
  write_config
  clear_records
  # vantrelset itself holds no process in either mode, so one set-up serves both at once.
  run_vantrel sh -c 'cat /proc/$$/cgroup'
  assert_status 0
  assert_match "^0::/vantrelset/core[0-3]-$(the_child)-[0-9]+-sh\$" "$RUN_STDOUT" \
    "the core-mode child's cgroup"
  assert_eq "" "$(cat "$PARENT/cgroup.procs")" "vantrelset's members"
  alive "$HOLDER" || fail "the quota holder $HOLDER ended early"
}

# And the other way round: a vantrelset that holds processes and passes on threaded controllers
# becomes a thread root, below which the kernel places no process in a cgroup of its own, so a
# quota-mode launch beside a running core-mode child fails. The set-up script itself may enable
# the controllers with the child inside.
case_setup_quota_launch_beside_core_child() {
  prepare_vantrelset --cpus 0-3
  echo "-cpuset -cpu" >"$PARENT/cgroup.subtree_control"
  spawn_vantrel sleep 30
  core_child=$(wait_for_child_of "$SPAWNED_PID")
  selected_core_of "$core_child" >/dev/null
  # Without the cpuset controller for its children the command's cgroup holds it by affinity.
  assert_eq "" "$(cat "$PARENT/cgroup.procs")" "vantrelset's members"
  assert_match "^/vantrelset/core[0-3]-$core_child-[0-9]+-sleep\$" "$(proc_cgroup2 "$core_child")" \
    "the core-mode child's cgroup"
  run_setup
  assert_eq 0 "$SETUP_STATUS" "status of the set-up script with a process in vantrelset"
  assert_eq "cpu cpuset memory pids" "$(controllers_of "$PARENT/cgroup.subtree_control")" \
    "vantrelset's subtree_control"
  write_config "Vantrel_ManagedProcessCpuQuotaPercentage=50"
  run_vantrel true
  assert_status 0
  child=$(last_child)
  ls "$PARENT" | grep -qE "^quota-$child-" && fail "the cgroup of $child stays below vantrelset"
  alive "$core_child" || fail "the core-mode child $core_child ended early"
}

# A domain controller enabled below vantrelset brings the no-internal-process rule back: core
# mode then fails, and the script says so.
case_setup_domain_controller_below_vantrelset() {
  prepare_vantrelset --cpus 0-3
  echo +memory >"$ROOT/cgroup.subtree_control"
  echo +memory >"$PARENT/cgroup.subtree_control"
  # The command's own cgroup is a leaf, where a domain controller is no obstacle.
  run_vantrel true
  assert_status 0
  run_setup
  echo -memory >"$PARENT/cgroup.subtree_control"
  echo -memory >"$ROOT/cgroup.subtree_control"
  assert_match "note: .*memory" "$SETUP_OUTPUT" "the script's output"
}

# A shorter CPU list that cannot carry the quotas of the holders running is refused as one that
# unpins a command is: the holders would share fewer CPUs than they were admitted to. --force
# sets it, naming them.
case_setup_shrink_below_quota_holders() {
  local launchers=() named=() text said
  prepare_vantrelset --cpus 0-3
  write_config "Vantrel_ManagedProcessCpuQuotaPercentage=150"
  for _ in 1 2; do
    spawn_quota_holder 150 bash -c 'sleep 60; :'
    launchers+=("$HOLDER_LAUNCHER")
    named+=("bash (pid $HOLDER, quota 150%)")
  done
  # Three CPUs carry the 300 %.
  run_setup --cpus 0-2
  assert_eq 0 "$SETUP_STATUS" "status with 3 CPUs for 300%: $SETUP_OUTPUT"
  run_setup --cpus 1-2
  assert_eq 1 "$SETUP_STATUS" "status with 2 CPUs for 300%"
  assert_eq 0-2 "$(cat "$PARENT/cpuset.cpus")" "vantrelset's CPUs after the refusal"
  said=$SETUP_OUTPUT
  run_setup --cpus 1-2 --force
  assert_eq 0 "$SETUP_STATUS" "status with --force"
  assert_eq 1-2 "$(cat "$PARENT/cpuset.cpus")" "vantrelset's CPUs with --force"
  said+=$'\n'$SETUP_OUTPUT
  for text in "error: --cpus 1-2 carries 200% of CPU quota, less than the 300% that the quota holders running in $PARENT hold: " \
    "; let them end first, or give --force" \
    "warning: the quota holders running in $PARENT hold 300% of CPU quota, more than the 200% that CPUs 1-2 carry (--force): " \
    "${named[@]}"; do
    [[ $said == *"$text"* ]] || fail "the set-up did not say [$text]: $said"
  done
  kill -TERM "${launchers[@]}"
  for launcher in "${launchers[@]}"; do wait_vantrel "$launcher" 20; done
}

# --- core mode -------------------------------------------------------------------------------------

case_core_child_in_vantrelset_on_its_core() {
  prepare_vantrelset --cpus 0-3
  spawn_vantrel sleep 5
  launcher=$SPAWNED_PID
  child=$(wait_for_child_of "$launcher")
  core=$(selected_core_of "$child")
  wait_until_exec "$child" busybox
  own=core$core-$child-$(proc_start_time "$child")-sleep
  assert_eq "/vantrelset/$own" "$(proc_cgroup2 "$child")" "the child's cgroup"
  assert_eq "$core" "$(cat "$PARENT/$own/cpuset.cpus")" "its cgroup's CPUs"
  assert_eq "" "$(cat "$PARENT/cgroup.procs")" "vantrelset's members"
  assert_eq "$core" "$(proc_cpus_allowed "$child")" "the child's CPUs"
  assert_eq "sleep:$child:$(proc_start_time "$child")" "$(registry_lines "$core")" \
    "registry of core $core"
  assert_records_of "$child" \
    "No specific cores were assigned to sleep in the configuration file. Using all available cores." \
    "Executing: sleep, PID: $child. Selected core: $core" \
    "PID: $child running on core: $core"
  kill "$child"
  wait_vantrel "$launcher"
  assert_status 143
  [ -d "$PARENT/$own" ] && fail "the command's cgroup $own outlived it"
  return 0
}

# exclusive_burst <command> [args...]: four launchers of the command at the same instant, sharing
# disabled: each child must get a core of its own, be pinned to it and hold its registry alone.
exclusive_burst() {
  local program=$1 launcher child core cores=()
  prepare_vantrelset --cpus 0-3
  write_config "Vantrel_ShareCore=false"
  burst 4 "$@"
  for launcher in "${BURST[@]}"; do
    child=$(wait_for_child_of "$launcher")
    core=$(selected_core_of "$child")
    assert_eq "$core" "$(proc_cpus_allowed "$child")" "CPUs of child $child"
    assert_eq "$program:$child:$(proc_start_time "$child")" "$(registry_lines "$core")" \
      "registry of core $core"
    cores+=("$core")
  done
  assert_eq "0 1 2 3" "$(echo "${cores[*]}" | sorted_words -n)" "the children's cores"
  for launcher in "${BURST[@]}"; do
    wait_vantrel "$launcher"
    assert_status 0 "exit status of launcher $launcher"
  done
}

# busybox's sleep and sh are links to one program, as on many small hosts.
# The commands outlast the checks by far: an emulated guest on a busy host is slow to look.
case_core_exclusive_sleep() { exclusive_burst sleep 8; }
case_core_exclusive_sh() { exclusive_burst sh -c 'sleep 8; :'; }
case_core_exclusive_bash() { exclusive_burst bash -c 'sleep 8; :'; }

# --- quota mode ------------------------------------------------------------------------------------

case_quota_child_cgroup() {
  prepare_vantrelset --cpus 1-2
  write_config "Vantrel_ManagedProcessCpuQuotaPercentage=50"
  spawn_quota_holder 50 bash -c 'sleep 30; :'
  dir=$PARENT/$HOLDER_CGROUP
  assert_eq "/vantrelset/$HOLDER_CGROUP" "$(proc_cgroup2 "$HOLDER")" "the child's cgroup"
  # The command's own children (the shell's sleep) are born into its cgroup.
  assert_eq "$(echo "$HOLDER $(cat "/proc/$HOLDER/task/$HOLDER/children")" | sorted_words -n)" \
    "$(cgroup_members "$dir")" "the child cgroup's members"
  assert_eq 1-2 "$(cat "$dir/cpuset.cpus")" "the child cgroup's CPUs"
  assert_eq 1-2 "$(cat "$dir/cpuset.cpus.effective")" "the child cgroup's effective CPUs"
  assert_eq 0 "$(cat "$dir/cpuset.mems")" "the child cgroup's memory nodes"
  assert_eq "50000 100000" "$(cat "$dir/cpu.max")" "cpu.max"
  assert_eq 1-2 "$(proc_cpus_allowed "$HOLDER")" "the child's CPUs"
  assert_eq "bash:$HOLDER:$HOLDER_START" "$(cat /tmp/vantrel_allocations.lock)" \
    "allocation registry"
  assert_records_of "$HOLDER" \
    "PID: $HOLDER assigned to quota cgroup: $HOLDER_CGROUP with quota: 50%" \
    "Executing: bash with PID: $HOLDER. Quota: 50%"
}

case_quota_bandwidth() {
  prepare_vantrelset --cpus 0-3
  write_config "Vantrel_ManagedProcessCpuQuotaPercentage=50"
  spawn_quota_holder 50 bash -c 'while :; do :; done'
  ticks_before=$(proc_cpu_ticks "$HOLDER")
  wall_before=$EPOCHREALTIME
  sleep 2
  ticks_after=$(proc_cpu_ticks "$HOLDER")
  wall_after=$EPOCHREALTIME
  share=$(awk -v t=$((ticks_after - ticks_before)) -v hz=$TICKS_PER_SECOND \
    -v a="$wall_before" -v b="$wall_after" 'BEGIN { printf "%.2f", (t / hz) / (b - a) }')
  e2e_say "the loop used $share of one CPU under a 50% quota"
  awk -v s="$share" 'BEGIN { exit !(s >= 0.35 && s <= 0.65) }' ||
    fail "CPU share of the loop: $share, expected about 0.5"
  kill "$HOLDER"
  wait_vantrel "$HOLDER_LAUNCHER"
  assert_status 143
}

# One CPU carries one quota of 100 %: the second launcher's child waits outside any quota cgroup
# until the first command has ended.
case_quota_admission_waits_for_capacity() {
  prepare_vantrelset --cpus 3
  write_config "Vantrel_ManagedProcessCpuQuotaPercentage=100"
  spawn_quota_holder 100 bash -c 'sleep 3; :'
  first_launcher=$HOLDER_LAUNCHER first=$HOLDER
  spawn_vantrel bash -c 'cat /proc/$$/cgroup'
  second_launcher=$SPAWNED_PID
  second=$(wait_for_child_of "$second_launcher")
  sleep 1
  assert_no_record "PID: $second assigned to quota cgroup"
  assert_eq / "$(proc_cgroup2 "$second")" "the waiting child's cgroup"
  wait_vantrel "$first_launcher"
  assert_status 0 "exit status of the first launcher"
  wait_vantrel "$second_launcher" 20
  assert_status 0 "exit status of the second launcher"
  assert_match "^0::/vantrelset/quota-$second-[0-9]+-bash\$" "$RUN_STDOUT" "the second child's cgroup"
  assert_record_order "bash with PID: $first, exited. Exit code: 0" \
    "PID: $second assigned to quota cgroup: ${RUN_STDOUT##*/} with quota: 100%"
}

# A CPU that went offline carries no quota: vantrelset keeps it in cpuset.cpus, not in its
# effective list, and three CPUs admit three holders of 100 %.
case_quota_offline_cpu_carries_none() {
  local launchers=()
  prepare_vantrelset --cpus 0-3
  echo 0 >/sys/devices/system/cpu/cpu3/online || e2e_skip "the machine cannot take CPU 3 offline"
  assert_eq 0-2 "$(cat "$PARENT/cpuset.cpus.effective")" "vantrelset's effective CPUs"
  write_config "Vantrel_ManagedProcessCpuQuotaPercentage=100"
  for _ in 1 2 3; do
    spawn_quota_holder 100 bash -c 'sleep 60; :'
    launchers+=("$HOLDER_LAUNCHER")
  done
  write_config "Vantrel_ManagedProcessCpuQuotaPercentage=100" "Vantrel_ProcessExecutionTimeoutInSeconds=2"
  run_vantrel sh -c 'echo ran'
  assert_status 1 "a fourth holder on three CPUs"
  assert_eq "" "$RUN_STDOUT" "what the fourth command printed"
  assert_match "Unable to allocate CPU quota for: sh" "$RUN_STDERR" "standard error"
  kill -TERM "${launchers[@]}"
  for launcher in "${launchers[@]}"; do wait_vantrel "$launcher" 20; done
  echo 1 >/sys/devices/system/cpu/cpu3/online
}

# An ended holder's cgroup is removed by the next admission; the kernel takes the rmdir once its
# last process has gone.
case_quota_ended_holder_cgroup_removed() {
  prepare_vantrelset --cpus 0-3
  write_config "Vantrel_ManagedProcessCpuQuotaPercentage=50"
  run_vantrel true
  assert_status 0
  ls "$PARENT" | grep -qE "^quota-$(last_child)-[0-9]+-" &&
    fail "the launcher left the cgroup of its ended holder"
  # A holder whose launcher was killed ends with its parent-death signal; its cgroup stays for
  # the next admission to remove.
  # busybox by its own name, so the holder is seen to run it; it dies of the signal itself.
  spawn_quota_holder 50 busybox sleep 30
  ended=$HOLDER ended_cgroup=$HOLDER_CGROUP
  kill -KILL "$HOLDER_LAUNCHER"
  wait_vantrel "$HOLDER_LAUNCHER"
  end=$((SECONDS + 5))
  while alive "$ended"; do
    [ "$SECONDS" -lt "$end" ] || fail "the holder outlived its killed launcher"
    sleep 0.05
  done
  [ -d "$PARENT/$ended_cgroup" ] || fail "no cgroup $ended_cgroup below vantrelset"
  run_vantrel true
  assert_status 0
  [ -d "$PARENT/$ended_cgroup" ] && fail "the ended holder's cgroup $ended_cgroup is still there"
  assert_match "^true:$(last_child):[0-9]+\$" "$(cat /tmp/vantrel_allocations.lock)" \
    "allocation registry"
}

# --- stopping the whole job ------------------------------------------------------------------------

# A job of two processes: a shell that notes the pid of its background sleep in a file and waits.
JOB_SCRIPT='sleep 60 & echo $! >"$0"; wait'

# use_mode <core|quota>: the configuration of that mode, with the given further lines.
use_mode() {
  local mode=$1
  shift
  if [ "$mode" = quota ]; then
    write_config "Vantrel_ManagedProcessCpuQuotaPercentage=50" "$@"
  else
    write_config "$@"
  fi
}

# job_member <file>: the pid the job's shell noted, once it has.
job_member() {
  local file=$1
  for _ in $(seq 1 500); do
    [ -s "$file" ] && break
    sleep 0.01
  done
  [ -s "$file" ] || fail "the job noted no background process in $file"
  cat "$file"
}

# assert_gone <pid> <what>: the process ends within two seconds.
assert_gone() {
  for _ in $(seq 1 100); do
    alive "$1" || return 0
    sleep 0.02
  done
  fail "$2 $1 still runs"
}

# timeout_stops_job <mode>: at the execution time-out the whole job gets the termination request.
timeout_stops_job() {
  prepare_vantrelset --cpus 0-3
  use_mode "$1" "Vantrel_ProcessExecutionTimeoutInSeconds=2" "Vantrel_ProcessShutdownTimeoutInSeconds=5"
  run_vantrel sh -c "$JOB_SCRIPT" "$E2E_WORK/member"
  assert_status 124
  child=$(the_child)
  assert_record error "PID: $child exceeded timeout, requesting a graceful shutdown..."
  assert_no_record "did not exit gracefully"
  assert_gone "$child" "the job's shell"
  assert_gone "$(job_member "$E2E_WORK/member")" "the job's background sleep"
}
case_stop_timeout_core() { timeout_stops_job core; }
case_stop_timeout_quota() { timeout_stops_job quota; }

# A job that ignores the termination request is killed whole after the shutdown time-out.
case_stop_timeout_kill() {
  prepare_vantrelset --cpus 0-3
  write_config "Vantrel_ProcessExecutionTimeoutInSeconds=1" "Vantrel_ProcessShutdownTimeoutInSeconds=1"
  run_vantrel bash -c "trap '' TERM; $JOB_SCRIPT" "$E2E_WORK/member"
  assert_status 124
  child=$(the_child)
  assert_record warning "PID: $child did not exit gracefully, sending SIGKILL..."
  assert_gone "$child" "the job's shell"
  assert_gone "$(job_member "$E2E_WORK/member")" "the job's background sleep"
}

# signal_stops_job <mode> <signal> <number>: a signal sent to the launcher reaches the whole job,
# and the launcher ends as the job's shell did.
signal_stops_job() {
  local mode=$1 signal=$2 number=$3
  prepare_vantrelset --cpus 0-3
  use_mode "$mode"
  spawn_vantrel sh -c "$JOB_SCRIPT" "$E2E_WORK/member"
  launcher=$SPAWNED_PID
  child=$(wait_for_child_of "$launcher")
  member=$(job_member "$E2E_WORK/member")
  kill "-$signal" "$launcher"
  wait_vantrel "$launcher" 20
  assert_status $((128 + number))
  assert_gone "$child" "the job's shell"
  assert_gone "$member" "the job's background sleep"
}
case_stop_sigterm_core() { signal_stops_job core TERM 15; }
case_stop_sigterm_quota() { signal_stops_job quota TERM 15; }
# HUP, not INT: a shell without job control starts its background commands ignoring SIGINT.
case_stop_sighup_core() { signal_stops_job core HUP 1; }

# --- signals as the caller left them ---------------------------------------------------------------

# A caller that ignores SIGCHLD (some daemons and runners) leaves the launcher able to wait.
case_signals_sigchld_ignored_core() {
  prepare_vantrelset --cpus 0-3
  write_config
  local status=0
  sh -c "trap '' CHLD; exec $VANTREL sh -c 'exit 3'" </dev/null || status=$?
  assert_eq 3 "$status" "the launcher's status under a parent that ignores SIGCHLD"
}

# SIGUSR1, a batch system's warning, reaches the job, and supervision goes on.
case_signals_sigusr1_relayed_quota() {
  prepare_vantrelset --cpus 0-3
  use_mode quota
  spawn_vantrel sh -c 'trap "exit 5" USR1; while :; do sleep 0.05; done'
  launcher=$SPAWNED_PID
  wait_for_child_of "$launcher" >/dev/null
  sleep 0.5
  kill -USR1 "$launcher"
  wait_vantrel "$launcher" 20
  assert_status 5
}

# A member that needs a second after the time-out's SIGTERM gets it, through the job's cgroup
# as through its process group.
case_signals_member_grace_quota() {
  prepare_vantrelset --cpus 0-3
  use_mode quota "Vantrel_ProcessExecutionTimeoutInSeconds=1" "Vantrel_ProcessShutdownTimeoutInSeconds=5"
  rm -f "$E2E_WORK/cleaned"
  run_vantrel sh -c '(trap "sleep 1; echo cleaned >$0; exit 0" TERM; while :; do sleep 0.05; done) & exec sleep 30' "$E2E_WORK/cleaned"
  assert_status 124
  assert_eq cleaned "$(cat "$E2E_WORK/cleaned" 2>/dev/null)" "the member's cleanup"
  assert_no_record "did not exit gracefully"
}

# --- the job as its cgroup, and its limits ---------------------------------------------------------

# job_cgroups: the commands' cgroups below vantrelset, one per line.
job_cgroups() {
  find "$PARENT" -mindepth 1 -maxdepth 1 -type d | sort
}

# A process that left the command's group is stopped with it at the time-out, within the
# shutdown time-out and a second, and nothing of the job is left.
job_setsid_at_timeout() {
  prepare_vantrelset --cpus 0-3
  use_mode "$1" "Vantrel_ProcessExecutionTimeoutInSeconds=2" "Vantrel_ProcessShutdownTimeoutInSeconds=2"
  start=$(date +%s)
  # A pid an earlier case noted there is no process of this one.
  rm -f "$E2E_WORK/left"
  run_vantrel sh -c 'setsid sleep 300 & echo $! >"$0"; sleep 300' "$E2E_WORK/left"
  assert_status 124
  elapsed=$(($(date +%s) - start))
  [ "$elapsed" -le 6 ] || fail "the launcher returned after $elapsed s"
  assert_gone "$(noted_pid "$E2E_WORK/left")" "the process that called setsid"
  assert_eq "" "$(job_cgroups)" "the commands' cgroups after the launcher returned"
}

# The launcher returns once the command's leftovers are gone, with the command's own status.
job_leftovers() {
  prepare_vantrelset --cpus 0-3
  use_mode "$1"
  # A pid an earlier case noted there is no process of this one.
  rm -f "$E2E_WORK/left"
  run_vantrel sh -c 'sleep 300 & echo $! >"$0"; exit 3' "$E2E_WORK/left"
  assert_status 3
  left=$(noted_pid "$E2E_WORK/left")
  alive "$left" && fail "the leftover sleep $left still runs after the launcher returned"
  assert_eq "" "$(job_cgroups)" "the commands' cgroups after the launcher returned"
}

# use_single_placement <core|quota>: room for one sh at a time, on core 1 or as the one quota
# holder vantrelset's four CPUs carry, and a time-out of 10 s; sets PLACEMENT, the first part of
# its cgroup's name.
use_single_placement() {
  if [ "$1" = core ]; then
    PLACEMENT=core1
    write_config "Vantrel_ShareCore=false" "Vantrel_CoreDistribution=sh:1" \
      "Vantrel_ProcessExecutionTimeoutInSeconds=10"
  else
    PLACEMENT=quota
    write_config "Vantrel_ManagedProcessCpuQuotaPercentage=400" \
      "Vantrel_ProcessExecutionTimeoutInSeconds=10"
  fi
}

# orphaned_job <mode> [command]: after a SIGKILL of the launcher, what its command started runs
# on in the command's cgroup, or with "command" the command itself, which ignores SIGTERM; the
# next launch on its core (or the next admission) kills it through cgroup.kill within a second,
# with one warning record, and runs.
orphaned_job() {
  local placement started elapsed
  prepare_vantrelset --cpus 0-3
  use_single_placement "$1"
  placement=$PLACEMENT
  # The file of an earlier case would name a process of its own.
  rm -f "$E2E_WORK/left"
  if [ "${2:-}" = command ]; then
    spawn_vantrel sh -c 'trap "" TERM; echo $$ >"$0"; while :; do sleep 1; done' "$E2E_WORK/left"
  else
    spawn_vantrel sh -c 'sleep 300 & echo $! >"$0"; sleep 300' "$E2E_WORK/left"
  fi
  launcher=$SPAWNED_PID
  child=$(wait_for_child_of "$launcher")
  # Noted once the command runs: killed before, the child would end by its parent-death signal.
  left=$(noted_pid "$E2E_WORK/left")
  cgroup=vantrelset/$placement-$child-$(proc_start_time "$child")-sh
  [ -d "$ROOT/$cgroup" ] || fail "the job's cgroup $cgroup does not exist while it runs"
  kill -KILL "$launcher"
  wait "$launcher" 2>/dev/null || true
  if [ "$left" = "$child" ]; then
    # Time for the parent-death signal, which this command ignores.
    sleep 0.3
  else
    assert_gone "$child" "the killed launcher's command"
  fi
  alive "$left" || fail "$left, which should outlive the launcher, ended with it"
  clear_records
  started=${EPOCHREALTIME/./}
  run_vantrel sh -c 'exit 0'
  elapsed=$(((${EPOCHREALTIME/./} - started) / 1000))
  assert_status 0
  e2e_say "$1 mode: the next launch returned after $elapsed ms"
  [ "$elapsed" -le 1000 ] || fail "the next launch returned after $elapsed ms"
  alive "$left" && fail "the orphaned job's $left still runs"
  assert_record warning "Stopping the orphaned job of cgroup $cgroup: program: sh, PID: $child, its launcher is gone"
  assert_eq 1 "$(records | awk '/Stopping the orphaned job/ { n++ } END { print n + 0 }')" \
    "records of a stopped orphaned job"
  [ ! -d "$ROOT/$cgroup" ] || fail "the orphaned job's cgroup $cgroup stays"
}
case_orphaned_job_core() { orphaned_job core; }
case_orphaned_job_quota() { orphaned_job quota; }
case_outliving_command_core() { orphaned_job core command; }
case_outliving_command_quota() { orphaned_job quota command; }

case_job_setsid_at_timeout_quota() { job_setsid_at_timeout quota; }
case_job_setsid_at_timeout_core() { job_setsid_at_timeout core; }
case_job_leftovers_quota() { job_leftovers quota; }
case_job_leftovers_core() { job_leftovers core; }

# A job may make cgroups of its own below its cgroup (a container runtime, a test harness): what
# runs there is the job's too. The file's pid is a member in <job>/sub, out of the command's
# process group, that notes the time-out's SIGTERM in the file.
SUB_CGROUP_JOB='sub=/sys/fs/cgroup$(sed -n "s/^0:://p" /proc/self/cgroup)/sub; mkdir "$sub"
  setsid sh -c "trap \"echo cleaned >\$0; exit 0\" TERM; while :; do sleep 0.05; done" "$0" &
  echo $! >"$sub/cgroup.procs"; echo $! >"$0.pid"; sleep 300'

# sub_cgroup_job <mode>: at the time-out the member in the sub-cgroup gets SIGTERM, and nothing
# of the job is left; after a SIGKILL of the launcher the next launch stops such a member as an
# orphaned job and removes the cgroups.
sub_cgroup_job() {
  local mode=$1 member
  prepare_vantrelset --cpus 0-3
  use_mode "$mode" "Vantrel_ProcessExecutionTimeoutInSeconds=2" "Vantrel_ProcessShutdownTimeoutInSeconds=5"
  rm -f "$E2E_WORK/sub" "$E2E_WORK/sub.pid"
  run_vantrel sh -c "$SUB_CGROUP_JOB" "$E2E_WORK/sub"
  assert_status 124
  member=$(noted_pid "$E2E_WORK/sub.pid")
  assert_eq cleaned "$(cat "$E2E_WORK/sub" 2>/dev/null)" "what the member in the sub-cgroup noted"
  assert_gone "$member" "the member in the sub-cgroup"
  assert_eq "" "$(job_cgroups)" "the commands' cgroups after the launcher returned"

  use_single_placement "$mode"
  rm -f "$E2E_WORK/sub" "$E2E_WORK/sub.pid"
  spawn_vantrel sh -c "$SUB_CGROUP_JOB" "$E2E_WORK/sub"
  launcher=$SPAWNED_PID
  child=$(wait_for_child_of "$launcher")
  member=$(noted_pid "$E2E_WORK/sub.pid")
  cgroup=vantrelset/$PLACEMENT-$child-$(proc_start_time "$child")-sh
  kill -KILL "$launcher"
  wait "$launcher" 2>/dev/null || true
  assert_gone "$child" "the killed launcher's command"
  alive "$member" || fail "the member $member in the sub-cgroup ended with the command"
  clear_records
  run_vantrel sh -c 'exit 0'
  assert_status 0
  assert_record warning "Stopping the orphaned job of cgroup $cgroup: program: sh, PID: $child, its launcher is gone"
  assert_gone "$member" "the orphaned member in the sub-cgroup"
  assert_eq "" "$(job_cgroups)" "the commands' cgroups after the next launch"
}
case_job_sub_cgroup_core() { sub_cgroup_job core; }
case_job_sub_cgroup_quota() { sub_cgroup_job quota; }

# A task limit of 20 holds against a fork loop; pids is enabled below vantrelset by the set-up.
case_limit_tasks_quota() {
  prepare_vantrelset --cpus 0-3
  use_mode quota "Vantrel_ManagedProcessTaskLimit=20"
  spawn_vantrel bash -c 'for i in $(seq 1 40); do sleep 30 & done 2>/dev/null; sleep 30'
  launcher=$SPAWNED_PID
  child=$(wait_for_child_of "$launcher")
  wait_for_record "^Executing: bash with PID: $child" >/dev/null
  sleep 2
  job=$ROOT$(proc_cgroup2 "$child")
  assert_eq 20 "$(cat "$job/pids.max")" "pids.max of the job's cgroup"
  tasks=$(cat "$job/pids.current")
  [ "$tasks" -le 20 ] || fail "the job holds $tasks tasks"
  [ "$tasks" -ge 19 ] || fail "the job holds only $tasks tasks"
  kill -TERM "$launcher"
  wait_vantrel "$launcher" 20
}

# A 64 MB limit kills a command that takes 200 MB, while its neighbour runs on. Quota mode: its
# commands' cgroups may have the memory controller, which vantrelset then passes on to them.
case_limit_memory_quota() {
  prepare_vantrelset --cpus 0-3
  echo +memory >"$ROOT/cgroup.subtree_control" || fail "cannot enable memory below the root"
  echo +memory >"$PARENT/cgroup.subtree_control" || fail "cannot enable memory below vantrelset"
  use_mode quota "Vantrel_ManagedProcessMemoryLimitInMegabytes=64"
  spawn_vantrel sh -c 'sleep 4; echo neighbour done'
  neighbour=$SPAWNED_PID
  wait_for_child_of "$neighbour" >/dev/null
  run_vantrel dd if=/dev/zero of=/dev/null bs=200M count=1
  assert_status 137
  wait_vantrel "$neighbour" 20
  assert_status 0 "the neighbour"
  assert_eq "neighbour done" "$RUN_STDOUT" "the neighbour's output"
  echo -memory >"$PARENT/cgroup.subtree_control"
  echo -memory >"$ROOT/cgroup.subtree_control"
}

# A limit or a quota whose controller the commands' cgroups do not get fails the launch before
# the command, naming the controller: vantrelset itself is there.
case_limit_without_controller_quota() {
  local controller setting expected
  while IFS='|' read -r controller setting expected; do
    prepare_vantrelset --cpus 0-3
    # As an older set-up, or an administrator's write, left it.
    echo "-$controller" >"$PARENT/cgroup.subtree_control"
    use_mode quota $setting
    run_vantrel sh -c 'echo ran'
    assert_status 1 "without $controller"
    assert_eq "" "$RUN_STDOUT" "what the command printed without $controller"
    assert_match "$expected" "$RUN_STDERR" "standard error without $controller"
    [[ $RUN_STDERR != *"vantrelset is missing"* ]] || fail "without $controller: $RUN_STDERR"
    assert_eq "" "$(job_cgroups)" "the commands' cgroups without $controller"
    echo "+$controller" >"$PARENT/cgroup.subtree_control"
  done <<'ROWS'
memory|Vantrel_ManagedProcessMemoryLimitInMegabytes=64|Unable to apply the memory limit to cgroup 'vantrelset/.*the memory controller is not enabled
cpu||Unable to configure subcgroup 'quota-.*the cpu controller is not enabled for it \(no /sys/fs/cgroup/vantrelset/quota-[^ ]*/cpu.max\)
ROWS
}

# --- what vantrel-status shows of each command ----------------------------------------------------

# status_cgroup_line <cgroup>: the report's line of that cgroup, from the last run_status.
status_cgroup_line() {
  grep -E "^      cgroup vantrelset/$1  " <<<"$RUN_STDOUT" || fail "no line of $1 in the report: $RUN_STDOUT"
}

# cpu_usage <cgroup dir>: usage_usec of its cpu.stat.
cpu_usage() {
  awk '$1 == "usage_usec" { print $2 }' "$1/cpu.stat"
}

# vantrel-setup passes memory and pids on below vantrelset, so the limits of the agent file hold a
# core-mode and a quota-mode command at the same time, and vantrel-status shows each command's
# cgroup with what the kernel counts there: its processes, CPU time and memory, and its limits.
case_status_job_usage_and_limits() {
  local mode dir line before after shown memory
  declare -A launcher child cgroup
  VANTREL_STATUS=/vantrel/bin/vantrel-status
  [ -x "$VANTREL_STATUS" ] || e2e_skip "the machine has no vantrel-status"
  guest_unprepare
  prepare_vantrelset --cpus 0-3
  assert_eq "cpu cpuset memory pids" "$(controllers_of "$ROOT/cgroup.subtree_control")" \
    "the root's subtree_control"
  assert_eq "cpu cpuset memory pids" "$(controllers_of "$PARENT/cgroup.subtree_control")" \
    "vantrelset's subtree_control"
  assert_match "job limits: memory and pids enabled for the commands' cgroups" "$SETUP_OUTPUT" \
    "the script's output"
  # Each job holds 8 MB in a shell variable and spends some CPU time before it says it is ready;
  # its shell and a sleep are left.
  for mode in core quota; do
    use_mode "$mode" "Vantrel_ManagedProcessMemoryLimitInMegabytes=64" \
      "Vantrel_ManagedProcessTaskLimit=20"
    spawn_vantrel sh -c 'x=$(head -c 8000000 /dev/zero | tr "\0" a); i=0
      while [ $i -lt 20000 ]; do i=$((i + 1)); done; sleep 60 & echo $$ >"$0"; wait' \
      "$E2E_WORK/ready-$mode"
    launcher[$mode]=$SPAWNED_PID
    child[$mode]=$(job_member "$E2E_WORK/ready-$mode")
    cgroup[$mode]=${mode/core/core[0-3]}-${child[$mode]}-$(proc_start_time "${child[$mode]}")-sh
  done
  for mode in core quota; do
    dir=$ROOT$(proc_cgroup2 "${child[$mode]}")
    assert_match "^$PARENT/${cgroup[$mode]}\$" "$dir" "the $mode-mode command's cgroup"
    assert_eq 67108864 "$(cat "$dir/memory.max")" "memory.max in $mode mode"
    assert_eq 20 "$(cat "$dir/pids.max")" "pids.max in $mode mode"
    before=$(cpu_usage "$dir")
    run_status
    assert_status 0 "vantrel-status"
    after=$(cpu_usage "$dir")
    line=$(status_cgroup_line "${cgroup[$mode]}")
    e2e_say "$mode mode: $line"
    assert_match "  2 processes  CPU [0-9]+\.[0-9]{2}s  memory [0-9.]+ MiB  limits: memory 64 MiB, tasks 20\$" \
      "$line" "the $mode-mode command's figures"
    # The CPU time is the cgroup's, to the hundredth of a second, as it stood when read.
    shown=$(sed -E 's/.*  CPU ([0-9]+)\.([0-9]{2})s  .*/\1\2/' <<<"$line")
    shown=$((10#$shown))
    [ "$shown" -ge "$((before / 10000))" ] && [ "$shown" -le "$((after / 10000))" ] ||
      fail "$mode mode: CPU time shown ${shown}0 ms, the cgroup's went from $before to $after us"
    [ "$shown" -ge 1 ] || fail "$mode mode: no CPU time shown: $line"
    memory=$(sed -E 's/.*  memory ([0-9.]+) MiB  .*/\1/' <<<"$line")
    # 8,000,000 bytes are 7.63 MiB.
    awk -v m="$memory" 'BEGIN { exit !(m >= 7.6 && m < 64) }' ||
      fail "$mode mode: memory $memory MiB shown, the job holds 8 MB and may have 64 MiB"
  done
  run_status --json
  assert_eq 2 "$(grep -c '"memoryLimitBytes": 67108864,' <<<"$RUN_STDOUT")" \
    "the memory limits in the document"
  assert_eq 2 "$(grep -cE '"taskLimit": 20,?$' <<<"$RUN_STDOUT")" "the task limits in the document"
  # The limit holds in each mode while a command of the other runs on.
  for mode in core quota; do
    use_mode "$mode" "Vantrel_ManagedProcessMemoryLimitInMegabytes=64"
    run_vantrel dd if=/dev/zero of=/dev/null bs=200M count=1
    assert_status 137 "200 MB against 64 MB in $mode mode"
  done
  for mode in core quota; do
    alive "${child[$mode]}" || fail "the $mode-mode command ${child[$mode]} ended early"
    kill -TERM "${launcher[$mode]}"
    wait_vantrel "${launcher[$mode]}" 20
  done
}

# The kernel passes memory on only from a cgroup without processes of its own: with a process in
# vantrelset, as launchers of earlier versions put core-mode commands there, the set-up enables
# the rest, names memory as a limit the commands do not get and why, and enables it on a run
# once the process has gone.
case_setup_memory_refused_beside_a_process_in_vantrelset() {
  guest_unprepare
  prepare_vantrelset --cpus 0-3
  echo -memory >"$PARENT/cgroup.subtree_control"
  sleep 60 &
  local old=$!
  E2E_PIDS+=("$old")
  echo "$old" >"$PARENT/cgroup.procs"
  run_setup
  assert_eq 0 "$SETUP_STATUS" "status of the set-up script: $SETUP_OUTPUT"
  # The process beside threaded controllers makes vantrelset a thread root, which the kernel
  # gives as the reason ("Operation not supported"); the process is the cause.
  assert_match "warning: could not enable memory in $PARENT/cgroup.subtree_control: [A-Za-z ]+: $PARENT holds processes of its own, which launchers of earlier versions put there in core mode; run the set-up again once they have ended" \
    "$SETUP_OUTPUT" "the script's warning"
  assert_match "job limits: no memory \\(not enabled in $PARENT/cgroup.subtree_control\\): a launch with Vantrel_ManagedProcessMemoryLimitInMegabytes set fails" \
    "$SETUP_OUTPUT" "the script's job limits"
  assert_eq "cpu cpuset pids" "$(controllers_of "$PARENT/cgroup.subtree_control")" \
    "vantrelset's subtree_control"
  kill -KILL "$old"
  wait "$old" 2>/dev/null || true
  run_setup
  assert_eq "cpu cpuset memory pids" "$(controllers_of "$PARENT/cgroup.subtree_control")" \
    "vantrelset's subtree_control once the process has gone"
  assert_match "job limits: memory and pids enabled" "$SETUP_OUTPUT" "the second run's output"
}

# --- the cases, in order -----------------------------------------------------------------------------

guest_main() {
  echo "cgroup root: $(cat "$ROOT/cgroup.controllers")"
  E2E_HOST_CPUS=$(e2e_usable_cpus)
  E2E_WORK=/tmp/.vantrel-e2e
  mkdir -m 700 "$E2E_WORK"
  e2e_start_sink

  run_case setup.fresh-host case_setup_fresh_host
  run_case setup.serves-both-modes case_setup_serves_both_modes
  run_case setup.root-with-all-controllers case_setup_root_with_all_controllers
  run_case setup.core-launch-beside-quota-holder case_setup_core_launch_beside_quota_holder
  run_case setup.quota-launch-beside-core-child case_setup_quota_launch_beside_core_child
  run_case setup.domain-controller-below-vantrelset case_setup_domain_controller_below_vantrelset
  run_case setup.shrink-below-quota-holders case_setup_shrink_below_quota_holders
  run_case core.child-in-vantrelset-on-its-core case_core_child_in_vantrelset_on_its_core
  run_case core.exclusive-sleep case_core_exclusive_sleep
  run_case core.exclusive-sh case_core_exclusive_sh
  run_case core.exclusive-bash case_core_exclusive_bash
  run_case quota.child-cgroup case_quota_child_cgroup
  run_case quota.bandwidth case_quota_bandwidth
  run_case quota.admission-waits-for-capacity case_quota_admission_waits_for_capacity
  run_case quota.ended-holder-cgroup-removed case_quota_ended_holder_cgroup_removed
  run_case quota.offline-cpu-carries-none case_quota_offline_cpu_carries_none
  run_case stop.timeout-core case_stop_timeout_core
  run_case stop.timeout-quota case_stop_timeout_quota
  run_case stop.timeout-kill case_stop_timeout_kill
  run_case stop.sigterm-core case_stop_sigterm_core
  run_case stop.sigterm-quota case_stop_sigterm_quota
  run_case stop.sighup-core case_stop_sighup_core
  run_case job.setsid-at-timeout-quota case_job_setsid_at_timeout_quota
  run_case job.leftovers-quota case_job_leftovers_quota
  run_case job.setsid-at-timeout-core case_job_setsid_at_timeout_core
  run_case job.leftovers-core case_job_leftovers_core
  run_case job.orphaned-core case_orphaned_job_core
  run_case job.orphaned-quota case_orphaned_job_quota
  run_case job.outliving-command-core case_outliving_command_core
  run_case job.outliving-command-quota case_outliving_command_quota
  run_case job.sub-cgroup-core case_job_sub_cgroup_core
  run_case job.sub-cgroup-quota case_job_sub_cgroup_quota
  run_case limit.tasks-quota case_limit_tasks_quota
  run_case limit.memory-quota case_limit_memory_quota
  run_case limit.without-controller-quota case_limit_without_controller_quota
  run_case status.job-usage-and-limits case_status_job_usage_and_limits
  run_case setup.memory-refused-beside-a-process case_setup_memory_refused_beside_a_process_in_vantrelset
  run_case signals.sigchld-ignored-core case_signals_sigchld_ignored_core
  run_case signals.sigusr1-relayed-quota case_signals_sigusr1_relayed_quota
  run_case signals.member-grace-quota case_signals_member_grace_quota

  guest_reset
  kill -TERM "$E2E_SINK_PID" 2>/dev/null
  echo "guest cases done"
}

# The cases of the other boots source this file for its helpers.
[ -n "${VM_CASES_LIBRARY:-}" ] || guest_main
