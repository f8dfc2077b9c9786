#!/usr/bin/env bash
# The launcher's own failures reach the terminal as "vantrel: <record>", with a hint line where
# the fix is plain, while the system-log records stay as they are; a run that succeeds, or a
# command that fails on its own, leaves standard output and error to the command alone.
source "$(dirname "$0")/lib.sh"
e2e_begin v1
core=$(pick_cpus 1)
v1_make_vantrelset "$core"
write_config "Vantrel_CoreDistribution=sleep:$core;sh:$core;true:$core;false:$core"

case_begin "success and the command's own failures are the command's business"
run_vantrel true
assert_status 0
assert_eq "" "$RUN_STDOUT" "standard output"
assert_stderr
run_vantrel sh -c 'echo out; echo err >&2; exit 3'
assert_status 3
assert_eq "out" "$RUN_STDOUT" "standard output"
assert_stderr "err"
run_vantrel false
assert_status 1
assert_eq "" "$RUN_STDOUT" "standard output"
assert_stderr
# The child's failure to start its command reaches the same terminal.
run_vantrel no-such-command-here
assert_status 1
assert_stderr "vantrel: cannot run 'no-such-command-here': No such file or directory"
assert_record error "execvp failed: No such file or directory"

case_begin "an invalid executable"
printf '#!/bin/sh\n' >"$E2E_WORK/not-executable.sh"
chmod 644 "$E2E_WORK/not-executable.sh"
run_vantrel ./not-executable.sh
assert_status 1
assert_eq "" "$RUN_STDOUT" "standard output"
assert_stderr "vantrel: Executable is not a valid file: ./not-executable.sh"
assert_records_of "$(record_pids_for "Executable is not a valid file: ./not-executable.sh")" \
  "Executable is not a valid file: ./not-executable.sh"

case_begin "an invalid configuration"
write_config "Vantrel_ManagedProcessCpuQuotaPercentage=0"
run_vantrel true
assert_status 1
assert_stderr "vantrel: Vantrel_ManagedProcessCpuQuotaPercentage must be greater than 0. Got: 0." \
  "vantrel: hint: vantrel-status --check shows what the launcher reads in its configuration file"
assert_record error "Vantrel_ManagedProcessCpuQuotaPercentage must be greater than 0. Got: 0."
write_config "Vantrel_CoreDistribution=sleep:$core;sh:$core;true:$core"

case_begin "permission denied on a cgroup file"
E2E_USER=(setpriv --reuid=65534 --regid=65534 --clear-groups)
E2E_RUNS=$((E2E_RUNS + 1))
RUN_STATUS=0
"${E2E_USER[@]}" "$VANTREL" true >"$E2E_WORK/user.out" 2>"$E2E_WORK/user.err" </dev/null ||
  RUN_STATUS=$?
RUN_STDERR=$(cat "$E2E_WORK/user.err")
sync_records
assert_status 1
child=$(the_child)
# The child chooses its core before it makes its cgroup, so the root-owned registry of that
# core is what refuses it first.
assert_match "^vantrel: Failed to open: /tmp/core_pids_[0-9]+\.lock: Permission denied" \
  "$RUN_STDERR" "standard error"
assert_match "^Failed to open: /tmp/core_pids_[0-9]+\.lock: Permission denied$" \
  "$(record_texts | grep "Failed to open" | head -n 1)" "the child's record"

case_begin "a core wait and a lock wait that give up"
write_config "Vantrel_ShareCore=false" "Vantrel_CoreDistribution=sleep:$core" \
  "Vantrel_ProcessExecutionTimeoutInSeconds=2"
# A related command that holds the only core.
sleep 30 &
holder=$!
E2E_PIDS+=("$holder")
printf 'sleep:%s:%s\n' "$holder" "$(proc_start_time "$holder")" >"/tmp/core_pids_$core.lock"
waits=("core" "lock")
for wait in "${waits[@]}"; do
  case_begin "a $wait wait that gives up"
  clear_records
  if [ "$wait" = lock ]; then
    flock "/tmp/core_pids_$core.lock" sleep 6 &
    locker=$!
    E2E_PIDS+=("$locker")
    while flock -n "/tmp/core_pids_$core.lock" true; do sleep 0.02; done
  fi
  run_vantrel sleep 0.1
  child=$(the_child)
  if [ "$wait" = core ]; then
    record="Unable to select a core for the child process with PID: $child"
    hint="vantrel: hint: no allowed core became free before the execution time-out (Vantrel_ProcessExecutionTimeoutInSeconds); vantrel-status shows what runs where, and Vantrel_ShareCore=true lets related commands share a core"
  else
    record=$(record_texts "$child" | grep '^Unexpected error: Timeout reached' || true)
    hint="vantrel: hint: other launchers held the registry lock until the execution time-out (Vantrel_ProcessExecutionTimeoutInSeconds); vantrel-status shows what they run"
  fi
  # The child's waits end at the run's deadline; the launcher lets it give up and say why
  # rather than stop it as a command that ran too long.
  assert_status 1
  [ -n "$record" ] || fail "the child recorded no lock time-out: $(record_texts "$child")"
  assert_stderr "vantrel: $record" "$hint"
  [ "$wait" = core ] || { kill "$locker" 2>/dev/null; wait "$locker" 2>/dev/null || true; }
done
kill "$holder" 2>/dev/null || true

case_begin "no vantrelset in core mode"
rmdir "$CGROUP_CPUSET/vantrelset" "$CGROUP_CPU/vantrelset"
hint="vantrel: hint: the cgroup vantrelset is missing: run vantrel-setup as root to prepare it"
write_config "Vantrel_CoreDistribution=true:$core"
run_vantrel true
assert_status 1
assert_stderr "vantrel: cgroup '/sys/fs/cgroup/cpuset/vantrelset/cgroup.procs' does not exist" "$hint"
case_begin "no vantrelset in quota mode"
write_config "Vantrel_ManagedProcessCpuQuotaPercentage=50"
run_vantrel true
assert_status 1
child=$(the_child)
[ "$(record_texts "$child" | wc -l)" = 1 ] || fail "records of the child: $(record_texts "$child")"
assert_stderr "vantrel: $(record_texts "$child")" "$hint"

case_begin "help"
run_vantrel --help
assert_status 0
assert_match "^Usage: $VANTREL \\[--\\] <command> \\[args\\.\\.\\.\\]
       $VANTREL --help \\| --version
" "$RUN_STDOUT" "usage lines"
assert_match "Settings: /etc/quorvane.d/agent.conf" "$RUN_STDOUT" "settings file"
assert_match "Records:  the system log, identity Vantrel" "$RUN_STDOUT" "where records go"
assert_stderr
assert_eq "" "$(record_texts)" "records"
