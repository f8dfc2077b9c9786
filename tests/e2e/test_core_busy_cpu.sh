#!/usr/bin/env bash
# Load that no registry shows: a CPU kept busy by a program started without the launcher loses
# the tie to idle CPUs, so a CPU-bound command does not end up sharing it and takes about as
# long as it does under the kernel's own scheduler.
source "$(dirname "$0")/lib.sh"
e2e_begin v1
cpus=$(pick_cpus 4)
IFS=, read -r busy _ <<<"$cpus"
v1_make_vantrelset "$cpus"

# About half a second of one CPU in the shell.
job='i=0; while [ $i -lt 400000 ]; do i=$((i + 1)); done'

# seconds_since <start>: the wall time since an $EPOCHREALTIME, in seconds.
seconds_since() {
  awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }'
}

# idle_cpus <cpu...>: those of the CPUs that the kernel found idle at least half of the next half
# second.
idle_cpus() {
  local before after
  before=$(grep '^cpu[0-9]' /proc/stat)
  sleep 0.5
  after=$(grep '^cpu[0-9]' /proc/stat)
  awk -v wanted=" $* " '
    NR == FNR { for (i = 2; i <= 9; i++) total[$1] += $i; idle[$1] = $5 + $6; next }
    { t = 0; for (i = 2; i <= 9; i++) t += $i; cpu = substr($1, 4)
      if (index(wanted, " " cpu " ") && t > total[$1] && ($5 + $6 - idle[$1]) * 2 >= t - total[$1]) print cpu }
  ' <(echo "$before") <(echo "$after") | tr '\n' ' '
}

median_of_three() {
  printf '%s\n' "$@" | sort -n | sed -n 2p
}

case_begin "a busy loop on the first candidate CPU: the launched job takes another"
# On a host whose other work keeps every CPU busy there is no idle CPU to prefer, and no time
# without the launcher to compare with.
read -ra others <<<"${cpus#*,}"
others=("${others[@]//,/ }")
[ -n "$(idle_cpus ${others[*]})" ] ||
  e2e_skip "none of the CPUs ${others[*]} was idle half of the time: the host is too busy to measure"
taskset -c "$busy" sh -c 'while :; do :; done' &
loop=$!
E2E_PIDS+=("$loop")
# A launch leaves the kernel's CPU times for the launches after it; half a second later they
# show the loop.
run_vantrel true
assert_status 0
sleep 0.5
launched=() direct=()
for round in 1 2 3; do
  start=$EPOCHREALTIME
  run_vantrel sh -c "$job"
  launched+=("$(seconds_since "$start")")
  assert_status 0 "the launched job, round $round"
  core=$(selected_core_of "$(last_child)")
  [ "$core" != "$busy" ] || fail "round $round: the job shares CPU $busy with the busy loop"
  start=$EPOCHREALTIME
  sh -c "$job"
  direct+=("$(seconds_since "$start")")
done
with=$(median_of_three "${launched[@]}")
without=$(median_of_three "${direct[@]}")
e2e_say "the job took $with s launched (rounds ${launched[*]}), $without s without the launcher (${direct[*]})"
# Sharing the busy loop's CPU would double the job's time. The closeness of the two times is a
# figure of the performance suite, not a test: a loaded host moves it by more than the launcher.
awk -v a="$with" -v b="$without" 'BEGIN { exit !(a <= b * 1.5) }' ||
  fail "the launched job took $with s, half again its $without s without the launcher"
kill "$loop"
