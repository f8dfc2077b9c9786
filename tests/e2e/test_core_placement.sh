#!/usr/bin/env bash
# Core mode on the real cgroup v1 kernel: where one child runs, what the core registry holds, how
# stale registry lines are pruned, and a host without "vantrelset".
source "$(dirname "$0")/lib.sh"
e2e_begin v1
cpus=$(pick_cpus 3)
IFS=, read -r core_a core_b core_c <<<"$cpus"
v1_make_vantrelset "$cpus"
shell_cpu_cgroup=$(proc_cgroup $$ cpu)

case_begin "one run: records, cgroup, pinning and registry line"
write_config "Vantrel_CoreDistribution=sleep:$core_b"
spawn_vantrel sleep 3
launcher=$SPAWNED_PID
child=$(wait_for_child_of "$launcher")
assert_eq "$core_b" "$(selected_core_of "$child")" "selected core"
wait_until_exec "$child" sleep
own=core$core_b-$child-$(proc_start_time "$child")-sleep
assert_eq "/$E2E_CGROUP_NAME/vantrelset/$own" "$(proc_cgroup "$child" cpuset)" \
  "the child's cpuset cgroup"
assert_eq "$shell_cpu_cgroup" "$(proc_cgroup "$child" cpu)" "the child's cpu cgroup (untouched)"
assert_eq "$core_b" "$(proc_cpus_allowed "$child")" "the child's CPUs"
assert_eq "$core_b" "$(cat "$CGROUP_CPUSET/vantrelset/$own/cpuset.cpus")" "its cgroup's CPUs"
assert_eq "$(cat "$CGROUP_CPUSET/vantrelset/cpuset.mems")" \
  "$(cat "$CGROUP_CPUSET/vantrelset/$own/cpuset.mems")" "its cgroup's memory nodes"
assert_eq "" "$(cat "$CGROUP_CPUSET/vantrelset/cgroup.procs")" "members of vantrelset itself"
assert_eq "" "$(find "$CGROUP_CPU/vantrelset" -mindepth 1 -type d)" "cgroups in the cpu hierarchy"
assert_eq "sleep:$child:$(proc_start_time "$child")" "$(registry_lines "$core_b")" \
  "registry of core $core_b"
assert_eq "/tmp/core_pids_$core_b.lock" "$(files_matching '/tmp/core_pids_*.lock')" "registry files"
wait_vantrel "$launcher"
assert_status 0
assert_records_of "$launcher" \
  "sleep with PID: $child requesting execution" \
  "sleep with PID: $child, exited. Exit code: 0"
assert_records_of "$child" \
  "Executing: sleep, PID: $child. Selected core: $core_b" \
  "PID: $child running on core: $core_b"
# The line stays until a later scan; the command's cgroup goes with the run.
assert_match "^sleep:$child:[0-9]+$" "$(registry_lines "$core_b")" "registry after the run"
[ -d "$CGROUP_CPUSET/vantrelset/$own" ] && fail "the command's cgroup $own outlived the run"

case_begin "a command given as a path is registered by its base name; ended holders are pruned"
sleep_path=$(command -v sleep)
spawn_vantrel "$sleep_path" 2
launcher=$SPAWNED_PID
child=$(wait_for_child_of "$launcher")
assert_eq "$core_b" "$(selected_core_of "$child")" "selected core"
wait_until_exec "$child" sleep
assert_eq "sleep:$child:$(proc_start_time "$child")" "$(registry_lines "$core_b")" \
  "registry of core $core_b (the ended first run pruned)"
wait_vantrel "$launcher"
assert_status 0
assert_record info "Executing: $sleep_path, PID: $child. Selected core: $core_b"

case_begin "stale registry lines are pruned by the next run, live ones kept whatever their name"
write_config "Vantrel_ShareCore=true" "Vantrel_CoreDistribution=sleep:$core_c"
sleep 60 &
live=$!
E2E_PIDS+=("$live")
wait_until_exec "$live" sleep
live_start=$(proc_start_time "$live")
true &
dead=$!
wait "$dead"
printf '%s\n' \
  "sleep:$dead:12345" \
  "cat:$dead:12345" \
  "garbage" \
  "sleep:12" \
  "sleep:$live:$((live_start - 500))" \
  "cat:$live:$live_start" \
  ":$live:$live_start" \
  "sleep:$live:$live_start" >"/tmp/core_pids_$core_c.lock"
run_vantrel sleep 0.1
assert_status 0
child=$(the_child)
assert_eq "$core_c" "$(selected_core_of "$child")" "selected core (shared with the live sleep)"
lines=$(registry_lines "$core_c")
# Pid and start time name the process; the recorded name may differ from its executable's.
assert_eq "cat:$live:$live_start
:$live:$live_start
sleep:$live:$live_start" "$(head -n 3 <<<"$lines")" "first registry lines (the live process)"
assert_match "^sleep:$child:[0-9]+$" "$(tail -n +4 <<<"$lines")" "the rest (the new registration)"

case_begin "a launch confirms other launches' lines by their cgroup, a hand-written line by its pid"
# identity_attempt: one running launch and one sleeper whose line is written by hand long after
# its start; a traced launch must learn that the launch runs from its cgroup alone, never from
# /proc, and keep the sleeper's line, which has no cgroup, by its pid and start time. What any
# other process of the host does to /proc changes none of this. Sets why to what went wrong, or
# to nothing.
identity_attempt() {
  : >"/tmp/core_pids_$core_c.lock"
  spawn_vantrel sleep 30
  local placed_launcher=$SPAWNED_PID placed
  placed=$(wait_for_child_of "$placed_launcher")
  wait_until_exec "$placed" sleep
  sleep 60 &
  local late=$!
  why=""
  E2E_PIDS+=("$late")
  sleep 0.3
  printf 'sleep:%s:%s\n' "$late" "$(proc_start_time "$late")" >>"/tmp/core_pids_$core_c.lock"
  local trace=$E2E_WORK/identity.strace
  # The leak check of a sanitizer build cannot run under ptrace; it is left to the other runs.
  local placed_cgroup
  placed_cgroup=core$core_c-$placed-$(proc_start_time "$placed")-sleep
  if ! ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 \
    strace -f -qq -e trace=openat,newfstatat,statx -o "$trace" "$VANTREL" sleep 0; then
    why="the traced launch failed"
  elif grep -q "\"/proc/$placed[/\"]" "$trace"; then
    why="the placed command was looked up in /proc: $(grep "/proc/$placed" "$trace" | head -n 3)"
  elif ! grep -q "/vantrelset/$placed_cgroup/cgroup.procs\"" "$trace"; then
    why="the placed command's cgroup was not read"
  elif ! grep -q "\"/proc/$late[/\"]" "$trace"; then
    why="the late sleeper's line was not judged by its pid"
  elif [ "$(head -n 2 "/tmp/core_pids_$core_c.lock")" != "sleep:$placed:$(proc_start_time "$placed")
sleep:$late:$(proc_start_time "$late")" ]; then
    why="a live line was dropped: $(cat "/tmp/core_pids_$core_c.lock")"
  fi
  kill "$late" "$placed"
  wait_vantrel "$placed_launcher"
}
if command -v strace >/dev/null; then
  write_config "Vantrel_ShareCore=true" "Vantrel_CoreDistribution=sleep:$core_c"
  identity_attempt
  [ -z "$why" ] || fail "$why"
else
  echo "skip: strace is not installed"
fi

case_begin "exclusive use: a core held by a related process is never given"
write_config "Vantrel_ShareCore=false" "Vantrel_CoreDistribution=sleep:$core_c" \
  "Vantrel_ProcessExecutionTimeoutInSeconds=2"
printf 'sleep:%s:%s\n' "$live" "$live_start" >"/tmp/core_pids_$core_c.lock"
started=$SECONDS
run_vantrel sleep 0.1
# The child waits for a free core until the run's deadline, then gives up and says why; the
# launcher does not stop it as a command that ran too long. It never runs the command.
assert_status 1
child=$(the_child)
assert_records_of "$child" \
  "Unable to select a core for: sleep" \
  "Unable to select a core for the child process with PID: $child"
assert_no_record "exceeded timeout"
assert_no_record "Selected core"
[ $((SECONDS - started)) -ge 2 ] || fail "the child gave up after $((SECONDS - started))s, before its deadline"
assert_eq "sleep:$live:$live_start" "$(registry_lines "$core_c")" "registry (the live holder only)"
kill "$live"

case_begin "core mode without vantrelset"
write_config "Vantrel_CoreDistribution=true:$core_a"
rmdir "$CGROUP_CPUSET/vantrelset" "$CGROUP_CPU/vantrelset"
run_vantrel true
assert_status 1
launcher=$(the_launcher)
child=$(the_child)
assert_records_of "$child" "cgroup '/sys/fs/cgroup/cpuset/vantrelset/cgroup.procs' does not exist"
assert_record error "cgroup '/sys/fs/cgroup/cpuset/vantrelset/cgroup.procs' does not exist"
assert_records_of "$launcher" \
  "true with PID: $child requesting execution" \
  "true with PID: $child, exited. Exit code: 1"
assert_eq "" "$(registry_lines "$core_a")" "registry (nothing registered)"
