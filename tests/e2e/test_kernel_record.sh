#!/usr/bin/env bash
# The cgroup tree is the record of what runs where: every command has a cgroup of its own below
# vantrelset while it runs, and a launch counts what the tree shows whatever became of the
# registry files in /tmp, in whichever pid namespace the launchers run, with a zombie for an
# ended command and a pid forced back for another process.
source "$(dirname "$0")/lib.sh"
e2e_begin v1
cpus=$(pick_cpus 3)
IFS=, read -r core_a core_b core_c <<<"$cpus"
v1_make_vantrelset "$cpus"

# The commands people run, related through one application group: a shell, a script, a link.
script=$E2E_WORK/job.sh
printf '#!/bin/sh\nsleep "$1"\n' >"$script"
chmod 755 "$script"
link=$E2E_WORK/nap
ln -s "$(command -v sleep)" "$link"
group="Vantrel_ApplicationGroups=job:sh,job.sh,nap"
shapes=("sh -c 'sleep 30'" "$script 30" "$link 30")

# command_cgroup <pid>: the name of the process's own cgroup in the cpuset hierarchy.
command_cgroup() {
  local path
  path=$(proc_cgroup "$1" cpuset)
  echo "${path##*/}"
}

# start_trio <quota>: one launcher of each shape; sets TRIO_LAUNCHERS, TRIO (their children,
# placed) and TRIO_CGROUPS (their cgroups). A quota of 0 is core mode.
start_trio() {
  local quota=$1 shape launcher child
  TRIO_LAUNCHERS=() TRIO=() TRIO_CGROUPS=()
  for shape in "${shapes[@]}"; do
    eval "spawn_vantrel $shape"
    launcher=$SPAWNED_PID
    child=$(wait_for_child_of "$launcher")
    if [ "$quota" -eq 0 ]; then
      selected_core_of "$child" >/dev/null
    else
      wait_for_record "^PID: $child assigned to quota cgroup: " >/dev/null
    fi
    TRIO_LAUNCHERS+=("$launcher")
    TRIO+=("$child")
    TRIO_CGROUPS+=("$(command_cgroup "$child")")
  done
}

# stop_trio: ends the three commands, each once its sleep has ended, so that nothing of it is
# left in its cgroup; each launcher then removes its command's cgroup.
stop_trio() {
  local child launcher name
  for child in "${TRIO[@]}"; do
    if [ "$(readlink "/proc/$child/exe")" = "$(readlink -f "$(command -v sleep)")" ]; then
      kill -TERM "$child"
    else
      pkill -TERM -P "$child" 2>/dev/null || true
    fi
  done
  for launcher in "${TRIO_LAUNCHERS[@]}"; do wait_vantrel "$launcher" 20; done
  for name in "${TRIO_CGROUPS[@]}"; do
    [ -d "$CGROUP_CPUSET/vantrelset/$name" ] && fail "the cgroup $name outlived its command"
  done
  return 0
}

case_begin "core mode without sharing: a registry deleted under three running commands"
write_config "Vantrel_ShareCore=false" "$group"
start_trio 0
names=(sh job.sh nap)
for index in 0 1 2; do
  child=${TRIO[$index]} start=$(proc_start_time "${TRIO[$index]}")
  core=$(selected_core_of "$child")
  assert_eq "core$core-$child-$start-${names[$index]}" "${TRIO_CGROUPS[$index]}" \
    "the cgroup of ${names[$index]}"
  assert_eq "$core" "$(cat "$CGROUP_CPUSET/vantrelset/${TRIO_CGROUPS[$index]}/cpuset.cpus")" \
    "the CPUs of ${names[$index]}'s cgroup"
done
assert_eq "" "$(cat "$CGROUP_CPUSET/vantrelset/cgroup.procs")" "processes in vantrelset itself"
rm -f /tmp/core_pids_*.lock
write_config "Vantrel_ShareCore=false" "$group" "Vantrel_ProcessExecutionTimeoutInSeconds=2"
cores_of_trio=()
for child in "${TRIO[@]}"; do cores_of_trio+=("$(selected_core_of "$child")"); done
clear_records
run_vantrel "$link" 0
assert_status 1
assert_record error "Unable to select a core for: $link"
assert_no_record "Selected core"
for index in 0 1 2; do
  child=${TRIO[$index]}
  core=${cores_of_trio[$index]}
  assert_eq "${names[$index]}:$child:$(proc_start_time "$child")" "$(registry_lines "$core")" \
    "registry of core $core, written again"
done
stop_trio

case_begin "core mode with sharing: the next launch goes where the tree shows the fewest"
write_config "Vantrel_ShareCore=true" "$group" "Vantrel_CoreDistribution=nap:$core_a,$core_b"
start_trio 0
count_on() { grep -c . "/tmp/core_pids_$1.lock" 2>/dev/null || echo 0; }
rm -f /tmp/core_pids_*.lock
# sh and job.sh have no configured cores and went anywhere; only the lines on nap's cores count.
before_a=0 before_b=0 cores_of_trio=()
for child in "${TRIO[@]}"; do
  cores_of_trio+=("$(selected_core_of "$child")")
  case "${cores_of_trio[-1]}" in
    "$core_a") before_a=$((before_a + 1)) ;;
    "$core_b") before_b=$((before_b + 1)) ;;
  esac
done
clear_records
run_vantrel "$link" 0
assert_status 0
placed=$(selected_core_of "$(the_child)")
if [ "$before_a" -lt "$before_b" ]; then
  assert_eq "$core_a" "$placed" "core of the launch after the deletion"
elif [ "$before_b" -lt "$before_a" ]; then
  assert_eq "$core_b" "$placed" "core of the launch after the deletion"
fi
for index in 0 1 2; do
  child=${TRIO[$index]} core=${cores_of_trio[$index]}
  [ "$core" = "$core_a" ] || [ "$core" = "$core_b" ] || continue
  grep -qx "[a-z.]*:$child:$(proc_start_time "$child")" "/tmp/core_pids_$core.lock" ||
    fail "the line of $child is missing from core $core's registry: $(cat "/tmp/core_pids_$core.lock")"
done
stop_trio

case_begin "quota mode: an allocation registry deleted under three holders admits no fourth"
write_config "Vantrel_ManagedProcessCpuQuotaPercentage=100" "$group"
start_trio 100
for index in 0 1 2; do
  assert_match "^quota-${TRIO[$index]}-[0-9]+-(sh|job\\.sh|nap)$" "${TRIO_CGROUPS[$index]}" \
    "a holder's cgroup"
done
rm -f /tmp/vantrel_allocations.lock
write_config "Vantrel_ManagedProcessCpuQuotaPercentage=100" "$group" \
  "Vantrel_ProcessExecutionTimeoutInSeconds=2"
run_vantrel sh -c 'exit 0'
assert_status 1
assert_record error "Unable to allocate CPU quota for: sh"
assert_eq 3 "$(grep -c . /tmp/vantrel_allocations.lock)" "allocation lines written again"
for child in "${TRIO[@]}"; do
  grep -q ":$child:$(proc_start_time "$child")\$" /tmp/vantrel_allocations.lock ||
    fail "the holder $child is missing from the allocation registry"
done
stop_trio

case_begin "systemd-tmpfiles --clean with an age rule takes the registry of a long command"
if ! command -v systemd-tmpfiles >/dev/null; then
  printf 'SKIP (part): %s: systemd-tmpfiles is not installed\n' "$E2E_NAME"
else
  write_config "Vantrel_ShareCore=false" "Vantrel_CoreDistribution=sleep:$core_c"
  spawn_vantrel sleep 30
  long_launcher=$SPAWNED_PID long=$(wait_for_child_of "$long_launcher")
  selected_core_of "$long" >/dev/null
  # As Fedora, Arch and openSUSE clean /tmp: by age, here of the modification time alone.
  printf 'd /tmp 1777 root root m:1m\n' >"$E2E_WORK/tmp.conf"
  touch -m -d '-1 hour' "/tmp/core_pids_$core_c.lock"
  systemd-tmpfiles --clean "$E2E_WORK/tmp.conf"
  [ -e "/tmp/core_pids_$core_c.lock" ] && fail "the cleaner left the aged registry"
  write_config "Vantrel_ShareCore=false" "Vantrel_CoreDistribution=sleep:$core_c" \
    "Vantrel_ProcessExecutionTimeoutInSeconds=2"
  run_vantrel sleep 0
  assert_status 1
  assert_record error "Unable to select a core for: sleep"
  kill "$long"
  wait_vantrel "$long_launcher"
fi

case_begin "a zombie command is ended: the waiting launch takes its core without spinning"
write_config "Vantrel_ShareCore=false" "Vantrel_CoreDistribution=sleep:$core_c" \
  "Vantrel_ProcessExecutionTimeoutInSeconds=20"
spawn_vantrel sleep 1
stopped_launcher=$SPAWNED_PID zombie=$(wait_for_child_of "$stopped_launcher")
wait_until_exec "$zombie" sleep
# A launcher that is stopped reaps nothing: its command stays a zombie once it has ended.
kill -STOP "$stopped_launcher"
wait_for_state "$zombie" Z 10
started=$SECONDS
spawn_vantrel sleep 0
waiting=$SPAWNED_PID
wait_vantrel "$waiting" 15
assert_status 0
[ $((SECONDS - started)) -le 3 ] || fail "the launch waited $((SECONDS - started))s for a zombie"
kill -CONT "$stopped_launcher"
wait_vantrel "$stopped_launcher"
assert_status 0

case_begin "a waiting launch does not spin on a zombie that holds no cgroup"
# A line by hand (an earlier launcher's) whose process is a zombie of this shell's: the pid
# exists until it is reaped, the command has ended.
# Its parent, a sleep, never reaps it.
sh -c 'sh -c "exit 0" & exec sleep 30' &
reaper=$!
E2E_PIDS+=("$reaper")
ghost=""
end=$((SECONDS + 10))
while [ -z "$ghost" ]; do
  [ "$SECONDS" -lt "$end" ] || fail "no zombie below $reaper"
  ghost=$(pgrep -P "$reaper" | head -n 1) || true
  sleep 0.01
done
wait_for_state "$ghost" Z 10
printf 'sleep:%s:%s\n' "$ghost" "$(proc_start_time "$ghost")" >"/tmp/core_pids_$core_c.lock"
write_config "Vantrel_ShareCore=false" "Vantrel_CoreDistribution=sleep:$core_c" \
  "Vantrel_ProcessExecutionTimeoutInSeconds=3"
run_vantrel sleep 0
assert_status 0
kill "$reaper"

# in_pid_namespace <command> [args...]: runs a launcher in a new pid namespace that shares /tmp
# and the cgroup tree with this shell, with a /proc of its own.
in_pid_namespace() {
  unshare -p --fork --mount-proc -- "$VANTREL" "$@"
}

for order in "new namespace first" "this namespace first"; do
  case_begin "two pid namespaces sharing /tmp: $order"
  rm -f /tmp/core_pids_*.lock
  write_config "Vantrel_ShareCore=false" "Vantrel_CoreDistribution=sleep:$core_c"
  if [ "$order" = "new namespace first" ]; then
    in_pid_namespace sleep 20 >/dev/null 2>&1 &
    first=$!
    E2E_PIDS+=("$first")
    end=$((SECONDS + 10))
    until grep -q . "/tmp/core_pids_$core_c.lock" 2>/dev/null; do
      [ "$SECONDS" -lt "$end" ] || fail "the launch in the new namespace was not placed"
      sleep 0.02
    done
    write_config "Vantrel_ShareCore=false" "Vantrel_CoreDistribution=sleep:$core_c" \
      "Vantrel_ProcessExecutionTimeoutInSeconds=3"
    run_vantrel sleep 0
  else
    spawn_vantrel sleep 20
    first=$SPAWNED_PID
    selected_core_of "$(wait_for_child_of "$first")" >/dev/null
    write_config "Vantrel_ShareCore=false" "Vantrel_CoreDistribution=sleep:$core_c" \
      "Vantrel_ProcessExecutionTimeoutInSeconds=3"
    RUN_STATUS=0
    in_pid_namespace sleep 0 >/dev/null 2>&1 || RUN_STATUS=$?
  fi
  assert_status 1
  # The one cgroup on the core is the first command's.
  assert_eq 1 "$(find "$CGROUP_CPUSET/vantrelset" -mindepth 1 -maxdepth 1 -type d \
    -name "core$core_c-*" | wc -l)" "commands on core $core_c"
  pkill -TERM -x sleep -P "$(pgrep -d, -f "$VANTREL sleep 20")" 2>/dev/null || true
  wait "$first" 2>/dev/null || true
done

case_begin "a pid forced back with ns_last_pid soon after its start is not the recorded process"
write_config "Vantrel_ShareCore=false" "Vantrel_CoreDistribution=sh:$core_c" \
  "Vantrel_ProcessExecutionTimeoutInSeconds=3"
rm -f /tmp/core_pids_*.lock
# In a pid namespace of its own, so the host's pids are untouched: a launch of sh records its
# child and ends; its pid is handed out again at once, a tick later, to a sleep; a new launch of
# sh must not wait for that sleep.
cat >"$E2E_WORK/forced.sh" <<EOF
"$VANTREL" sh -c 'exit 0' || exit 10
line=\$(cat /tmp/core_pids_$core_c.lock)
pid=\${line#*:}
pid=\${pid%%:*}
sleep 0.02
echo \$((pid - 1)) >/proc/sys/kernel/ns_last_pid
sleep 30 &
[ "\$!" = "\$pid" ] || exit 11
"$VANTREL" sh -c 'exit 0'
status=\$?
kill \$!
exit \$status
EOF
RUN_STATUS=0
unshare -p --fork --mount-proc -- bash "$E2E_WORK/forced.sh" || RUN_STATUS=$?
assert_status 0
