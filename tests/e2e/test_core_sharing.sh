#!/usr/bin/env bash
# How launchers of different programs share cores: unrelated programs spread over the cores
# instead of piling on the first, and a launcher waiting for a free core holds up nobody else.
source "$(dirname "$0")/lib.sh"
e2e_begin v1
cpus=$(pick_cpus 8)
read -ra cores <<<"${cpus//,/ }"
v1_make_vantrelset "$cpus"

bin=$E2E_WORK/bin
mkdir -p "$bin"
for n in 1 2 3 4 5 6 7 8; do ln -s "$(command -v sleep)" "$bin/task$n"; done

expected=$(printf '%s\n' "${cores[@]}" | sort -n | tr '\n' ' ')
for share in true false; do
  case_begin "eight different programs, sharing $share: one per core"
  rm -f /tmp/core_pids_*.lock
  write_config "Vantrel_ShareCore=$share"
  BURST=()
  for n in 1 2 3 4 5 6 7 8; do
    spawn_stopped_vantrel "$bin/task$n" 2
    BURST+=("$SPAWNED_PID")
  done
  release_pids "${BURST[@]}"
  placed=()
  for launcher in "${BURST[@]}"; do
    placed+=("$(selected_core_of "$(wait_for_child_of "$launcher")")")
  done
  for launcher in "${BURST[@]}"; do
    wait_vantrel "$launcher"
    assert_status 0 "exit status of launcher $launcher"
  done
  assert_eq "$expected" "$(printf '%s\n' "${placed[@]}" | sort -n | tr '\n' ' ')" "cores"
done

case_begin "a launcher waiting for a core does not hold up an unrelated one"
core=${cores[0]}
write_config "Vantrel_ShareCore=false" "Vantrel_CoreDistribution=sleep:$core;true:$core"
spawn_vantrel sleep 3
holder=$(wait_for_child_of "$SPAWNED_PID")
holder_launcher=$SPAWNED_PID
selected_core_of "$holder" >/dev/null
spawn_vantrel sleep 0.1
waiter_launcher=$SPAWNED_PID
waiter=$(wait_for_child_of "$waiter_launcher")
# The second sleep now waits for the core; true is not related to it and may run at once.
sleep 0.3
started=$(date +%s%N)
run_vantrel true
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
assert_status 0
[ "$elapsed_ms" -lt 1500 ] || fail "true waited ${elapsed_ms} ms behind the waiting launcher"
# Looked at before the holder is: while the holder ran, the waiting sleep had not started.
waiter_program=$(cat "/proc/$waiter/comm" 2>/dev/null || true)
alive "$holder" || fail "the holder ended before the check; the case proved nothing"

# The waiting sleep's placement comes after the holder's end. Its launcher's record of the end
# may come later: a command is over for the placements once it has left its cgroup, before its
# launcher reaps it.
E2E_CASE="two related launchers waiting for one core take it one after the other"
assert_eq vantrel "$waiter_program" "what the waiting launch ran while the holder ran"
wait_vantrel "$holder_launcher"
assert_status 0
assert_eq "$core" "$(selected_core_of "$waiter")" "the waiting sleep's core"
wait_vantrel "$waiter_launcher"
assert_status 0
assert_record_order "PID: $holder running on core: $core" "PID: $waiter running on core: $core"
