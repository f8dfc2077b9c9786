#!/usr/bin/env bash
# The program's exit status and the records around it, for each way a command can end.
source "$(dirname "$0")/lib.sh"
e2e_begin v1
# Any core may be chosen here, so the managed cgroup holds them all.
v1_make_vantrelset "$(all_cpus)"

# expect_exit_line <code>: the launcher's last record is the exit line of its child.
expect_exit_line() {
  local launcher child
  launcher=$(the_launcher)
  child=$(the_child)
  assert_eq "$1 with PID: $child, exited. Exit code: $2" "$(record_texts "$launcher" | tail -n 1)" \
    "the launcher's last record"
  assert_record info "$1 with PID: $child, exited. Exit code: $2"
}

case_begin "the command exits with 0"
run_vantrel true
assert_status 0
expect_exit_line true 0

case_begin "the command exits with 3"
run_vantrel sh -c 'exit 3'
assert_status 3
expect_exit_line sh 3

case_begin "a signal ends the command"
run_vantrel sh -c 'kill -SEGV $$'
assert_status 139
expect_exit_line sh 139

case_begin "the command gets its arguments unchanged, the command word as argument 0"
run_vantrel bash -c 'tr "\0" "\n" </proc/$$/cmdline' zero 'a b' '' '*' '-x'
assert_status 0
assert_eq "$(printf '%s\n' bash -c 'tr "\0" "\n" </proc/$$/cmdline' zero 'a b' '' '*' '-x')" \
  "$RUN_STDOUT" "the command's argument vector"

case_begin "the command stops on the termination request after the time-out"
write_config "Vantrel_ProcessExecutionTimeoutInSeconds=1" "Vantrel_ProcessShutdownTimeoutInSeconds=5"
started=$SECONDS
run_vantrel sleep 30
assert_status 124
launcher=$(the_launcher)
child=$(the_child)
assert_records_of "$launcher" \
  "sleep with PID: $child requesting execution" \
  "PID: $child exceeded timeout, requesting a graceful shutdown..."
assert_record error "PID: $child exceeded timeout, requesting a graceful shutdown..."
alive "$child" && fail "the stopped child $child still runs"
[ $((SECONDS - started)) -lt 10 ] || fail "stopping took $((SECONDS - started))s"

case_begin "the command ignores the termination request and is killed"
write_config "Vantrel_ProcessExecutionTimeoutInSeconds=1" "Vantrel_ProcessShutdownTimeoutInSeconds=1"
run_vantrel sh -c 'trap "" TERM; exec sleep 30'
assert_status 124
launcher=$(the_launcher)
child=$(the_child)
assert_records_of "$launcher" \
  "sh with PID: $child requesting execution" \
  "PID: $child exceeded timeout, requesting a graceful shutdown..." \
  "PID: $child did not exit gracefully, sending SIGKILL..."
assert_record error "PID: $child exceeded timeout, requesting a graceful shutdown..."
assert_record warning "PID: $child did not exit gracefully, sending SIGKILL..."
# The launcher does not wait for the killed child; it must still be gone at once.
for _ in $(seq 1 100); do
  alive "$child" || break
  sleep 0.02
done
alive "$child" && fail "the killed child $child still runs"
write_config

# Commands that the launcher refuses before starting anything.
printf '#!/bin/sh\nexit 0\n' >"$E2E_WORK/not-executable"
chmod 0644 "$E2E_WORK/not-executable"
for command in "$E2E_WORK/not-executable" "$E2E_WORK" ./no-such-file /no/such/dir/prog; do
  case_begin "invalid executable $command"
  run_vantrel "$command" arg
  assert_status 1
  assert_records_of "$(record_pids_for "Executable is not a valid file: $command")" \
    "Executable is not a valid file: $command"
  assert_record error "Executable is not a valid file: $command"
  assert_eq 1 "$(records | grep -c .)" "number of records (no child may start)"
done

case_begin "a bare name that no program has"
run_vantrel vantrel-e2e-no-such-program
assert_status 1
launcher=$(the_launcher)
child=$(the_child)
assert_record error "execvp failed: No such file or directory"
assert_eq "$child" "$(record_pids_for "execvp failed: No such file or directory")" \
  "pid of the execvp record"
expect_exit_line vantrel-e2e-no-such-program 1

case_begin "no command"
run_vantrel
assert_status 1
printf 'Usage: %s <command> [args...]\n' "$VANTREL" | cmp -s - "$RUN_STDERR_FILE" ||
  fail "standard error [$RUN_STDERR] is not the usage line and a line feed"
assert_eq "" "$RUN_STDOUT" "standard output"
assert_eq "" "$(records)" "records"
