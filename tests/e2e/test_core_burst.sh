#!/usr/bin/env bash
# Launchers started at the same instant coordinate through the core registry alone: with sharing
# disabled each lands on a core of its own (and one too many waits for a core to free up); with
# sharing enabled they spread evenly.
source "$(dirname "$0")/lib.sh"
e2e_begin v1
cpus=$(pick_cpus 4)
read -ra cores <<<"${cpus//,/ }"
v1_make_vantrelset "$cpus"

# place_burst <count> <seconds>: a burst of launchers of "sleep <seconds>"; waits until each
# child runs the command and checks it is pinned where it says; sets CHILDREN and CORE_OF.
place_burst() {
  local count=$1 seconds=$2 launcher child core
  burst "$count" sleep "$seconds"
  CHILDREN=()
  declare -gA CORE_OF=()
  for launcher in "${BURST[@]}"; do
    child=$(wait_for_child_of "$launcher")
    core=$(selected_core_of "$child")
    wait_until_exec "$child" sleep
    assert_eq "$core" "$(proc_cpus_allowed "$child")" "CPUs of child $child"
    CHILDREN+=("$child")
    CORE_OF[$child]=$core
  done
}

finish_burst() {
  local launcher
  for launcher in "${BURST[@]}"; do
    wait_vantrel "$launcher"
    assert_status 0 "exit status of launcher $launcher"
  done
}

# count_per_core: "<core>:<children on it>" for every candidate core.
count_per_core() {
  local core child n out=()
  for core in "${cores[@]}"; do
    n=0
    for child in "${CHILDREN[@]}"; do
      [ "${CORE_OF[$child]}" = "$core" ] && n=$((n + 1))
    done
    out+=("$core:$n")
  done
  echo "${out[*]}"
}

expected_counts() {
  local core out=()
  for core in "${cores[@]}"; do out+=("$core:$1"); done
  echo "${out[*]}"
}

write_config "Vantrel_ShareCore=false" "Vantrel_CoreDistribution=sleep:$cpus"
for round in 1 2 3; do
  case_begin "exclusive burst of ${#cores[@]}, round $round"
  place_burst "${#cores[@]}" 2
  assert_eq "$(expected_counts 1)" "$(count_per_core)" "children per core"
  for child in "${CHILDREN[@]}"; do
    assert_eq "sleep:$child:$(proc_start_time "$child")" "$(registry_lines "${CORE_OF[$child]}")" \
      "registry of core ${CORE_OF[$child]}"
  done
  finish_burst
done

case_begin "exclusive burst of one more launcher than cores"
burst $((${#cores[@]} + 1)) sleep 2
# While the first children sleep, every core is taken once and the last launcher's child waits.
wait_for_record_count "running on core: " "${#cores[@]}"
sleep 0.5
running=$(records | grep -c "running on core: ")
assert_eq "${#cores[@]}" "$running" "children placed while every core is busy"
CHILDREN=()
declare -A CORE_OF=()
for launcher in "${BURST[@]}"; do
  child=$(wait_for_child_of "$launcher")
  CHILDREN+=("$child")
  CORE_OF[$child]=$(selected_core_of "$child" 20)
done
finish_burst
assert_match "^([0-9]+:[12] ?)+$" "$(count_per_core)" "children per core"
assert_eq $((${#cores[@]} + 1)) "$(records | grep -c "running on core: ")" "children placed"

write_config "Vantrel_ShareCore=true" "Vantrel_CoreDistribution=sleep:$cpus"
for round in 1 2; do
  case_begin "shared burst of $((2 * ${#cores[@]})), round $round"
  place_burst $((2 * ${#cores[@]})) 2
  assert_eq "$(expected_counts 2)" "$(count_per_core)" "children per core"
  for core in "${cores[@]}"; do
    assert_eq 2 "$(registry_lines "$core" | grep -c .)" "registry lines of core $core"
  done
  finish_burst
done
