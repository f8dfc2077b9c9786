#!/usr/bin/env bash
# Commands as people run them (directly, through a link of another name, a shell, a script with a
# shebang line, an interpreter) are placed as the same command run directly: launched together
# they spread over the candidate cores, and in quota mode no more of them run than fit.
source "$(dirname "$0")/lib.sh"
e2e_begin v1
cpus=$(pick_cpus 4)
read -ra cores <<<"${cpus//,/ }"
v1_make_vantrelset "$cpus"

bin=$E2E_WORK/bin
mkdir -p "$bin"
ln -s "$(command -v sleep)" "$bin/nap"
printf '#!/bin/sh\nsleep "$1"\n' >"$bin/job.sh"
chmod +x "$bin/job.sh"

# shape name: the command's base name (what the registry records) and the command itself.
declare -A shapes=(
  [sleep]="sleep 2"
  [nap]="$bin/nap 2"
  [sh]="sh -c 'sleep 2'"
  [job.sh]="$bin/job.sh 2"
)
python=$(PATH=/usr/local/bin:/usr/bin:/bin command -v python3 || true)
if [ -n "$python" ] && [ "$(head -c 2 "$python")" != "#!" ]; then
  shapes[python3]="$python -c 'import time; time.sleep(2)'"
else
  e2e_say "no python3 binary: the interpreter shape is left out"
fi

# place_shape <name> <share>: four launchers of the shape at once; prints "<core> ..." of their
# children after checking each child is pinned to the core it was given.
place_shape() {
  local name=$1 launcher child core placed=()
  local -a command
  eval "command=(${shapes[$name]})"
  burst "${#cores[@]}" "${command[@]}"
  for launcher in "${BURST[@]}"; do
    child=$(wait_for_child_of "$launcher")
    core=$(selected_core_of "$child")
    assert_eq "$core" "$(proc_cpus_allowed "$child")" "CPUs of child $child"
    placed+=("$core")
  done
  for launcher in "${BURST[@]}"; do
    wait_vantrel "$launcher"
    assert_status 0 "exit status of launcher $launcher"
  done
  printf '%s\n' "${placed[@]}" | sort -n | tr '\n' ' '
}

expected=$(printf '%s\n' "${cores[@]}" | sort -n | tr '\n' ' ')
for share in false true; do
  for name in "${!shapes[@]}"; do
    case_begin "$name, sharing $share: one launcher per core"
    rm -f /tmp/core_pids_*.lock
    write_config "Vantrel_ShareCore=$share" "Vantrel_CoreDistribution=$name:$cpus"
    assert_eq "$expected" "$(place_shape "$name")" "cores of the four children"
  done
done

case_begin "quota mode: eight shells on capacity for four"
write_config "Vantrel_ManagedProcessCpuQuotaPercentage=100"
burst 8 sh -c 'sleep 1'
most=0
while :; do
  running=0
  for procs in "$CGROUP_CPUSET"/vantrelset/*-*/cgroup.procs; do
    grep -q . "$procs" 2>/dev/null && running=$((running + 1))
  done
  [ "$running" -gt "$most" ] && most=$running
  any=""
  for launcher in "${BURST[@]}"; do alive "$launcher" && any=1; done
  [ -n "$any" ] || break
  sleep 0.02
done
[ "$most" -le 4 ] || fail "$most quota holders ran at once, capacity is 4"
[ "$most" -ge 2 ] || fail "only $most quota holder ran at a time"
for launcher in "${BURST[@]}"; do
  wait_vantrel "$launcher"
  assert_status 0 "exit status of launcher $launcher"
done
assert_eq 8 "$(records | grep -c 'assigned to quota cgroup')" "admissions"
