#!/bin/bash
# The cases of the machine with a make-up: qemu's two packages of two cores with two threads and
# a NUMA node each. The expected sets come from the guest's own sysfs, never from qemu's
# numbering. The helpers and the way of reporting are those of guest_cases.sh.
VM_CASES_LIBRARY=1
# shellcheck source=guest_cases.sh
source "$(dirname "$0")/guest_cases.sh"

SYS_CPU=/sys/devices/system/cpu

# The machine's facts of one CPU.
physical_core_of() { cat "$SYS_CPU/cpu$1/topology/core_cpus_list"; }
package_of() { cat "$SYS_CPU/cpu$1/topology/physical_package_id"; }
node_of() {
  local link
  for link in "$SYS_CPU/cpu$1"/node[0-9]*; do echo "${link##*/node}"; done
}
cpu_count() { ls -d "$SYS_CPU"/cpu[0-9]* | wc -l; }
all_cpus() { seq 0 $(($(cpu_count) - 1)) | tr '\n' ' '; }

# burst_cores: the cores of the children of the launchers in BURST, in launcher order.
burst_cores() {
  local launcher cores=()
  for launcher in "${BURST[@]}"; do
    cores+=("$(selected_core_of "$(wait_for_child_of "$launcher")" 60)")
  done
  echo "${cores[*]}"
}

# assert_spread <what> <cpu...>: each CPU on a physical core of its own, and the counts per
# package and per node differing by at most one.
assert_spread() {
  local what=$1 cpu
  shift
  local -A cores=() packages=() nodes=()
  for cpu; do
    cores[$(physical_core_of "$cpu")]=1
    packages[$(package_of "$cpu")]=$((${packages[$(package_of "$cpu")]:-0} + 1))
    nodes[$(node_of "$cpu")]=$((${nodes[$(node_of "$cpu")]:-0} + 1))
  done
  [ "${#cores[@]}" -eq "$#" ] || fail "$what: CPUs $* share physical cores"
  local level counts
  for level in packages nodes; do
    local -n per=$level
    counts=$(printf '%s\n' "${per[@]}" | sort -n | tr '\n' ' ')
    # Both domains of the level hold some, and their counts differ by at most one.
    [ "${#per[@]}" -eq 2 ] && [ $(($(echo "$counts" | awk '{ print $NF - $1 }'))) -le 1 ] ||
      fail "$what: CPUs $* are spread unevenly over the $level (${counts})"
  done
  e2e_say "$what: CPUs $*"
}

# end_burst: ends the commands of the launchers in BURST and waits for the launchers.
end_burst() {
  local launcher
  for launcher in "${BURST[@]}"; do
    kill "$(child_pid_of "$launcher")" 2>/dev/null || true
  done
  for launcher in "${BURST[@]}"; do wait "$launcher" 2>/dev/null || true; done
  return 0
}

# --- the cases -------------------------------------------------------------------------------------

# The boot gave the machine it asked for; otherwise every later case would prove nothing.
case_topology_machine() {
  local cpu packages=() cores=()
  for cpu in $(all_cpus); do
    packages+=("$(package_of "$cpu")")
    cores+=("$(physical_core_of "$cpu")")
  done
  assert_eq 8 "$(cpu_count)" "CPUs"
  assert_eq 2 "$(printf '%s\n' "${packages[@]}" | sort -u | wc -l)" "packages"
  assert_eq 4 "$(printf '%s\n' "${cores[@]}" | sort -u | wc -l)" "physical cores"
  assert_eq 2 "$(ls -d /sys/devices/system/node/node[0-9]* | wc -l)" "NUMA nodes"
  e2e_say "cores ${cores[*]}; packages ${packages[*]}"
}

case_topology_exclusive_one_name() {
  prepare_vantrelset --cpus 0-7
  write_config "Vantrel_ShareCore=false"
  burst 4 sleep 30
  read -ra placed <<<"$(burst_cores)"
  assert_spread "four exclusive sleeps" "${placed[@]}"
  end_burst
}

case_topology_exclusive_four_names() {
  local n
  prepare_vantrelset --cpus 0-7
  write_config "Vantrel_ShareCore=false"
  mkdir -p "$E2E_WORK/bin"
  BURST=()
  for n in 1 2 3 4; do
    printf '#!/bin/sh\nexec sleep 30\n' >"$E2E_WORK/bin/task$n"
    chmod 755 "$E2E_WORK/bin/task$n"
    spawn_stopped_vantrel "$E2E_WORK/bin/task$n"
    BURST+=("$SPAWNED_PID")
  done
  release_pids "${BURST[@]}"
  read -ra placed <<<"$(burst_cores)"
  assert_spread "four commands of four names" "${placed[@]}"
  end_burst
}

case_topology_exclusive_fill() {
  prepare_vantrelset --cpus 0-7
  write_config "Vantrel_ShareCore=false"
  burst 8 sleep 30
  read -ra placed <<<"$(burst_cores)"
  assert_eq "$(all_cpus | sorted_words -n)" "$(echo "${placed[*]}" | sorted_words -n)" \
    "the CPUs of eight exclusive sleeps"
  end_burst
}

case_topology_shared_one_name() {
  prepare_vantrelset --cpus 0-7
  write_config "Vantrel_ShareCore=true"
  burst 4 sleep 30
  read -ra placed <<<"$(burst_cores)"
  assert_spread "four shared sleeps" "${placed[@]}"
  end_burst
}

# Whole cores: with every physical core holding one sleep, a fifth waits, and takes the core
# whose sleep ends.
case_topology_reserve_siblings() {
  prepare_vantrelset --cpus 0-7
  write_config "Vantrel_ShareCore=false" "Vantrel_ReserveSmtSiblings=true"
  burst 4 sleep 60
  read -ra placed <<<"$(burst_cores)"
  assert_spread "four sleeps on reserved cores" "${placed[@]}"
  spawn_vantrel sleep 30
  fifth_launcher=$SPAWNED_PID
  fifth=$(wait_for_child_of "$fifth_launcher" 60)
  sleep 3
  assert_no_record "PID: $fifth\\. Selected core"
  first=$(child_pid_of "${BURST[0]}")
  kill "$first"
  core=$(selected_core_of "$fifth" 60)
  assert_eq "$(physical_core_of "${placed[0]}")" "$(physical_core_of "$core")" \
    "the physical core of the fifth sleep (CPU $core)"
  kill "$fifth" 2>/dev/null
  end_burst
}

# Load no registry shows: a loop pinned to CPU 0 without the launcher keeps a launched
# CPU-bound job off CPU 0. (The job's time against the kernel's own placement is measured on a
# real machine, test_core_busy_cpu.sh: an emulated guest's times follow the host's load.)
case_topology_busy_cpu() {
  local job='i=0; while [ $i -lt 20000 ]; do i=$((i + 1)); done'
  prepare_vantrelset --cpus 0-7
  taskset 1 sh -c 'while :; do :; done' &
  loop=$!
  E2E_PIDS+=("$loop")
  # A launch leaves the kernel's CPU times for the launches after it.
  run_vantrel true
  assert_status 0
  sleep 1
  for round in 1 2 3; do
    run_vantrel sh -c "$job"
    assert_status 0 "the launched job, round $round"
    core=$(selected_core_of "$(last_child)")
    [ "$core" != 0 ] || fail "round $round: the job shares CPU 0 with the busy loop"
  done
  kill "$loop"
}

# numa_pages <pid> <node>: the pages of the process on that node, from its numa_maps.
numa_pages() {
  awk -v key="N$2" '{ for (i = 1; i <= NF; i++) { split($i, f, "="); if (f[1] == key) n += f[2] } }
    END { print n + 0 }' "/proc/$1/numa_maps"
}

# wait_ready <file>: the pid the helper wrote once it touched its memory.
wait_ready() {
  for _ in $(seq 1 1000); do
    [ -s "$1" ] && break
    sleep 0.02
  done
  [ -s "$1" ] || fail "the helper wrote no $1"
  cat "$1"
}

# Memory follows the core: pinned before it starts, a command placed on a CPU of node 1 has its
# 50 MB on node 1; a memory policy its caller set (numactl --preferred=0) is kept.
case_topology_memory_follows_the_core() {
  local node1_cpu pid
  node1_cpu=$(sed 's/[-,].*//' /sys/devices/system/node/node1/cpulist)
  prepare_vantrelset --cpus 0-7
  write_config "Vantrel_CoreDistribution=numa_touch:$node1_cpu"
  spawn_vantrel numa_touch touch 50 "$E2E_WORK/local"
  launcher=$SPAWNED_PID
  pid=$(wait_ready "$E2E_WORK/local")
  assert_eq "$node1_cpu" "$(proc_cpus_allowed "$pid")" "the command's CPUs"
  on1=$(numa_pages "$pid" 1) on0=$(numa_pages "$pid" 0)
  e2e_say "placed on CPU $node1_cpu: $on1 pages on node 1, $on0 on node 0 (vantrelset's memory nodes: $(cat "$PARENT/cpuset.mems.effective"))"
  [ "$on1" -ge 12800 ] || fail "only $on1 pages of the command are on node 1 ($on0 on node 0)"
  kill "$pid"
  wait_vantrel "$launcher"

  numa_touch prefer 0 "$VANTREL" numa_touch touch 50 "$E2E_WORK/preferred" &
  launcher=$!
  E2E_PIDS+=("$launcher")
  pid=$(wait_ready "$E2E_WORK/preferred")
  assert_eq "$node1_cpu" "$(proc_cpus_allowed "$pid")" "the command's CPUs under the policy"
  on1=$(numa_pages "$pid" 1) on0=$(numa_pages "$pid" 0)
  e2e_say "placed on CPU $node1_cpu, node 0 preferred: $on0 pages on node 0, $on1 on node 1"
  [ "$on0" -ge 12800 ] || fail "only $on0 pages of the command are on node 0 ($on1 on node 1)"
  kill "$pid"
  wait "$launcher" 2>/dev/null || true
}

topology_main() {
  echo "cgroup root: $(cat "$ROOT/cgroup.controllers")"
  E2E_HOST_CPUS=$(e2e_usable_cpus)
  E2E_WORK=/tmp/.vantrel-e2e
  mkdir -m 700 "$E2E_WORK"
  e2e_start_sink

  run_case topology.machine case_topology_machine
  run_case topology.exclusive-one-name case_topology_exclusive_one_name
  run_case topology.exclusive-four-names case_topology_exclusive_four_names
  run_case topology.exclusive-fill case_topology_exclusive_fill
  run_case topology.shared-one-name case_topology_shared_one_name
  run_case topology.reserve-siblings case_topology_reserve_siblings
  run_case topology.busy-cpu case_topology_busy_cpu
  run_case topology.memory-follows-the-core case_topology_memory_follows_the_core

  guest_reset
  kill -TERM "$E2E_SINK_PID" 2>/dev/null
  echo "guest cases done"
}

[ -n "${VM_CASES_LIBRARY_TOPOLOGY:-}" ] || topology_main
