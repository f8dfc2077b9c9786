#!/usr/bin/env bash
# The configuration file as the assembled program reads it: once, before the launcher's first
# record, and an invalid quota stops the program before anything starts.
source "$(dirname "$0")/lib.sh"
e2e_begin v1
core=$(pick_cpus 1)
v1_make_vantrelset "$core"

case_begin "configuration records come first, from the launcher only"
write_config \
  "Vantrel_ShareCore=true" \
  "Vantrel_ShareCore=false" \
  "Vantrel_ProcessExecutionTimeoutInSeconds=abc" \
  "Vantrel_CoreDistribution=true:$core"
run_vantrel true
assert_status 0
launcher=$(the_launcher)
child=$(the_child)
assert_records_of "$launcher" \
  "Duplicate configuration key found: Vantrel_ShareCore. Ignoring duplicate entry." \
  "Vantrel_ProcessExecutionTimeoutInSeconds expects a valid integer. Got: abc. Defaulting to 900 seconds." \
  "true with PID: $child requesting execution" \
  "true with PID: $child, exited. Exit code: 0"
assert_record warning "Duplicate configuration key found: Vantrel_ShareCore. Ignoring duplicate entry."
assert_record error \
  "Vantrel_ProcessExecutionTimeoutInSeconds expects a valid integer. Got: abc. Defaulting to 900 seconds."
assert_eq "Duplicate configuration key found: Vantrel_ShareCore. Ignoring duplicate entry." \
  "$(record_texts | head -n 1)" "the first record of the run"
# The child uses the configuration read before the fork; it reads nothing again.
assert_records_of "$child" \
  "Executing: true, PID: $child. Selected core: $core" \
  "PID: $child running on core: $core"

case_begin "the configured execution time-out applies"
write_config "Vantrel_ProcessExecutionTimeoutInSeconds=\"1\"" "Vantrel_CoreDistribution=sleep:$core"
started=$SECONDS
run_vantrel sleep 20
assert_status 124
[ $((SECONDS - started)) -lt 10 ] || fail "the run took $((SECONDS - started))s"

for value in abc 0 50% -1 4294967296; do
  case_begin "invalid quota $value"
  write_config "Vantrel_ManagedProcessCpuQuotaPercentage=$value"
  case $value in
    0) text="Vantrel_ManagedProcessCpuQuotaPercentage must be greater than 0. Got: $value." ;;
    -1 | 4294967296) text="Vantrel_ManagedProcessCpuQuotaPercentage value is out of range. Got: $value." ;;
    *) text="Vantrel_ManagedProcessCpuQuotaPercentage must be a positive integer with no extra characters. Got: $value." ;;
  esac
  run_vantrel true
  assert_status 1
  [[ $RUN_STDERR == *"$text"* ]] || fail "standard error [$RUN_STDERR] lacks [$text]"
  assert_records_of "$(record_pids_for "$text")" "$text"
  assert_record error "$text"
  assert_no_record "requesting execution"
done
