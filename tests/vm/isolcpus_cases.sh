#!/bin/bash
# The cases of the machine of topology_cases.sh booted with isolcpus=: the isolated CPUs are
# read from the guest's sysfs. The kernel starts init without them, so the launchers here run
# with every CPU in their affinity (taskset), as a launcher started by hand or by a service
# manager that resets affinity may: only then is an isolated CPU one the launcher could choose.
VM_CASES_LIBRARY_TOPOLOGY=1
# shellcheck source=topology_cases.sh
source "$(dirname "$0")/topology_cases.sh"

# A launcher with every CPU of the machine in its affinity.
make_wide_launcher() {
  mkdir -p "$E2E_WORK/bin"
  printf '#!/bin/sh\nexec taskset %x /vantrel/bin/vantrel "$@"\n' $(((1 << $(cpu_count)) - 1)) \
    >"$E2E_WORK/bin/vantrel-every-cpu"
  chmod 755 "$E2E_WORK/bin/vantrel-every-cpu"
  VANTREL=$E2E_WORK/bin/vantrel-every-cpu
}

case_isolcpus_machine() {
  assert_eq 7 "$(cat "$SYS_CPU/isolated")" "the isolated CPUs"
}

# Seven exclusive sleeps take the seven CPUs that are not isolated; an eighth waits.
case_isolcpus_never_chosen() {
  local isolated
  isolated=$(cat "$SYS_CPU/isolated")
  make_wide_launcher
  prepare_vantrelset --cpus 0-7
  write_config "Vantrel_ShareCore=false"
  burst 7 sleep 60
  read -ra placed <<<"$(burst_cores)"
  assert_eq "$(all_cpus | tr ' ' '\n' | grep -vx "$isolated" | sorted_words -n)" \
    "$(echo "${placed[*]}" | sorted_words -n)" "the CPUs of seven exclusive sleeps"
  spawn_vantrel sleep 30
  eighth=$(wait_for_child_of "$SPAWNED_PID" 60)
  sleep 3
  assert_no_record "PID: $eighth\\. Selected core"
  kill "$eighth"
  end_burst
}

# Named by the distribution, the isolated CPU is the program's as any other.
case_isolcpus_named_by_the_distribution() {
  local isolated
  isolated=$(cat "$SYS_CPU/isolated")
  make_wide_launcher
  prepare_vantrelset --cpus 0-7
  write_config "Vantrel_ShareCore=false" "Vantrel_CoreDistribution=sleep:$(all_cpus | tr ' ' ',')"
  burst 8 sleep 60
  read -ra placed <<<"$(burst_cores)"
  assert_eq "$(all_cpus | sorted_words -n)" "$(echo "${placed[*]}" | sorted_words -n)" \
    "the CPUs of eight exclusive sleeps"
  end_burst
}

isolcpus_main() {
  echo "cgroup root: $(cat "$ROOT/cgroup.controllers")"
  E2E_HOST_CPUS=$(e2e_usable_cpus)
  E2E_WORK=/tmp/.vantrel-e2e
  mkdir -m 700 "$E2E_WORK"
  e2e_start_sink

  run_case isolcpus.machine case_isolcpus_machine
  run_case isolcpus.never-chosen case_isolcpus_never_chosen
  run_case isolcpus.named-by-the-distribution case_isolcpus_named_by_the_distribution

  guest_reset
  kill -TERM "$E2E_SINK_PID" 2>/dev/null
  echo "guest cases done"
}

isolcpus_main
