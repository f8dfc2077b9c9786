#!/usr/bin/env bash
# A registry lock that another process holds past a launch's execution time-out: the launch
# gives up at its deadline with status 1 and says why, never starts the command, leaves the registries as
# they were and does not keep the next launch waiting once the lock is free.
# A launch that ignored its deadline would otherwise hold the test for the harness's two minutes.
E2E_RUN_LIMIT=20
source "$(dirname "$0")/lib.sh"
e2e_begin v1
core=$(pick_cpus 1)
v1_make_vantrelset "$core"
registry=/tmp/core_pids_$core.lock
allocations=/tmp/vantrel_allocations.lock
timeout_seconds=1
# The command leaves a mark when it starts, so a launch that gave up can be told from one that
# ran the command and was then stopped.
command=(sh -c 'touch started; sleep 30')

# hold_lock <file>: a root process takes the file's lock, as a hung launcher or an operator's
# flock would, and keeps it until the test ends it; sets LOCK_HOLDER.
hold_lock() {
  local file=$1
  (
    exec 9>>"$file"
    flock -x 9
    exec sleep 600
  ) &
  LOCK_HOLDER=$!
  E2E_PIDS+=("$LOCK_HOLDER")
  local end=$((SECONDS + 10))
  while flock -n "$file" true; do
    [ "$SECONDS" -lt "$end" ] || fail "the lock of $file was not taken"
    sleep 0.01
  done
}

release_lock() {
  kill -KILL "$LOCK_HOLDER"
  wait "$LOCK_HOLDER" 2>/dev/null || true
}

# expect_given_up <limit ms> <elapsed ms>: the one launch since the records were cleared gave
# up waiting for the lock at its deadline, said why and ended with status 1, before the child
# had a core or quota or ran the command.
expect_given_up() {
  local limit=$1 elapsed=$2 launcher child timed_out
  timed_out='Unexpected error: Timeout reached while trying to acquire lock on file descriptor: [0-9]+, errno: 11 \(Resource temporarily unavailable\)'
  assert_status 1
  [ "$elapsed" -lt "$limit" ] || fail "the launch took ${elapsed} ms, more than ${limit} ms"
  launcher=$(the_launcher)
  child=$(the_child)
  assert_records_of "$launcher" \
    "sh with PID: $child requesting execution" \
    "sh with PID: $child, exited. Exit code: 1"
  assert_match "^$timed_out\$" "$(record_texts "$child")" "the child's records"
  assert_record error "$(record_texts "$child")"
  assert_match "^vantrel: $timed_out
vantrel: hint: other launchers held the registry lock until the execution time-out" "$RUN_STDERR" \
    "standard error"
  alive "$child" && fail "the child $child still runs after the launch ended"
  [ -e started ] && fail "the command ran although its launch never got the lock"
  return 0
}

# timed_run <command> [args...]: run_vantrel, with the elapsed milliseconds in ELAPSED_MS.
timed_run() {
  local started
  started=$(date +%s%N)
  run_vantrel "$@"
  ELAPSED_MS=$((($(date +%s%N) - started) / 1000000))
}

for share in true false; do
  case_begin "core mode, sharing $share: the core's registry lock is held past the deadline"
  rm -f started "$registry"
  settings=("Vantrel_ShareCore=$share" "Vantrel_CoreDistribution=sh:$core;sleep:$core")
  # The registry as launchers leave it, with the line of a command that still runs.
  write_config "${settings[@]}"
  spawn_vantrel sleep 30
  live_launcher=$SPAWNED_PID
  live=$(wait_for_child_of "$live_launcher")
  wait_until_exec "$live" sleep
  live_line="sleep:$live:$(proc_start_time "$live")"
  assert_eq "$live_line" "$(registry_lines "$core")" "registry before the lock is taken"
  hold_lock "$registry"
  write_config "${settings[@]}" "Vantrel_ProcessExecutionTimeoutInSeconds=$timeout_seconds"
  clear_records
  timed_run "${command[@]}"
  expect_given_up 3500 "$ELAPSED_MS"
  assert_no_record "Selected core|running on core"
  assert_eq "$live_line" "$(registry_lines "$core")" "registry after the launch gave up"

  E2E_CASE="core mode, sharing $share: the next launch once the lock is free"
  release_lock
  kill "$live"
  wait_vantrel "$live_launcher"
  timed_run sh -c 'exit 5'
  assert_status 5
  [ "$ELAPSED_MS" -lt 2000 ] || fail "the launch after the release took ${ELAPSED_MS} ms"
  assert_match "^sh:$(last_child):[0-9]+\$" "$(registry_lines "$core")" "registry after the release"
done

case_begin "quota mode: the allocation registry's lock is held past the deadline"
rm -f started "$allocations"
write_config "Vantrel_ManagedProcessCpuQuotaPercentage=100"
# A holder started before the lock is taken, on a capacity for two, so the launch that gives up
# had room and waits for the lock alone.
v1_make_vantrelset "$(pick_cpus 2)"
spawn_quota_holder 100 sleep 30
live_launcher=$HOLDER_LAUNCHER live=$HOLDER live_cgroup=$HOLDER_CGROUP
live_line="sleep:$live:$HOLDER_START"
assert_eq "$live_line" "$(cat "$allocations")" "allocation registry before the lock is taken"
hold_lock "$allocations"
write_config "Vantrel_ManagedProcessCpuQuotaPercentage=100" \
  "Vantrel_ProcessExecutionTimeoutInSeconds=$timeout_seconds"
clear_records
timed_run "${command[@]}"
expect_given_up 3500 "$ELAPSED_MS"
assert_no_record "Quota:|assigned to quota cgroup"
assert_eq "$live_line" "$(cat "$allocations")" "allocation registry after the launch gave up"
assert_eq "$live_cgroup" "$(ls "$CGROUP_CPUSET/vantrelset" | grep -E '^quota-[0-9]+-[0-9]+-')" \
  "quota cgroups after the launch gave up"

E2E_CASE="quota mode: the next launch once the lock is free"
release_lock
timed_run sh -c 'exit 6'
assert_status 6
[ "$ELAPSED_MS" -lt 2000 ] || fail "the launch after the release took ${ELAPSED_MS} ms"
assert_match "^$live_line
sh:$(last_child):[0-9]+\$" "$(cat "$allocations")" "allocation registry after the release"
kill "$live"
wait_vantrel "$live_launcher"
