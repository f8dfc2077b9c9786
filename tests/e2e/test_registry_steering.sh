#!/usr/bin/env bash
# No one else steers the registries: a registry unlinked, renamed, emptied or replaced while a
# command runs and another launch waits, a process that renames the registries in a loop under
# their own locks, another user's plants at the registry names, a last line without its line feed
# and a cleaner of /tmp never lead to related commands on one core with sharing off, to more
# quota holders than capacity, or to a root launch that fails or waits. An agent file that
# others may write is refused, not applied.
#
# The cases that need the cgroup tree as the record (a registry deleted under running commands
# while no launch waits, with sharing on) are not here: the registry files alone cannot know
# what they lost when no launcher saw it.
source "$(dirname "$0")/lib.sh"
command -v setpriv >/dev/null || e2e_skip "setpriv is not installed"
command -v flock >/dev/null || e2e_skip "flock is not installed"
e2e_begin v1
read -ra four <<<"$(pick_cpus 4 | tr , ' ')"
core=${four[0]}
nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
registry=/tmp/core_pids_$core.lock
allocations=/tmp/vantrel_allocations.lock

# The commands people run: a link to sleep under a name of its own, so that the processes of
# this test are told from any other sleep on the host by their name alone.
name=solo_$$
mkdir -p "$E2E_WORK/bin"
ln -s "$(command -v sleep)" "$E2E_WORK/bin/$name"
solo=$E2E_WORK/bin/$name

# The commands that run: those still in a command's cgroup below vantrelset. A command that is
# ending has left its cgroup before it becomes a zombie (which its launcher reaps later still),
# and its core is free from then on: the next launch may take it while the process table still
# shows the old one.
running() {
  local count=0 pid
  for pid in $(pgrep -x --runstates D,R,S,T,t "$name"); do
    grep -q '/vantrelset/' "/proc/$pid/cgroup" 2>/dev/null && count=$((count + 1))
  done
  echo "$count"
}

# wait_until_named <pid>: waits until the process runs the command under the link's name.
wait_until_named() {
  local pid=$1 end=$((SECONDS + 20))
  until [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$name" ]; do
    [ "$SECONDS" -lt "$end" ] || fail "process $pid did not start $name"
    sleep 0.01
  done
}

# start_sampler: records the most commands of this test that ran at once, sampled every 10 ms,
# in $E2E_WORK/most; stop_sampler prints it.
start_sampler() {
  echo 0 >"$E2E_WORK/most"
  (
    most=0
    while :; do
      n=$(running)
      if [ "$n" -gt "$most" ]; then
        most=$n
        echo "$most" >"$E2E_WORK/most"
      fi
      sleep 0.01
    done
  ) &
  SAMPLER=$!
  E2E_PIDS+=("$SAMPLER")
}

stop_sampler() {
  kill "$SAMPLER" 2>/dev/null || true
  wait "$SAMPLER" 2>/dev/null || true
  cat "$E2E_WORK/most"
}

# start_renamer <file>...: every 20 ms, under the file's own lock, a copy of each file with its
# content is renamed over it, as a backup tool or an operator's script might.
start_renamer() {
  (
    while :; do
      for file in "$@"; do
        [ -f "$file" ] || continue
        flock "$file" sh -c 'cp -p "$1" "$1.copy" && mv -f "$1.copy" "$1"' sh "$file"
      done
      sleep 0.02
    done
  ) &
  RENAMER=$!
  E2E_PIDS+=("$RENAMER")
}

stop_renamer() {
  kill "$RENAMER" 2>/dev/null || true
  wait "$RENAMER" 2>/dev/null || true
}

# wait_all <status> <pid>...: every launcher ends with that status.
wait_all() {
  local expected=$1 pid
  shift
  for pid in "$@"; do
    wait_vantrel "$pid" 180
    assert_status "$expected" "exit status of launcher $pid"
  done
}

# A process that outlives the case; LIVE is "<pid>:<start time>".
live_sleeper() {
  sleep 300 >/dev/null &
  E2E_PIDS+=("$!")
  wait_until_exec "$!" sleep
  LIVE="$!:$(proc_start_time "$!")"
}

v1_make_vantrelset "$core"

# --- a renamer loop under 32 launchers -------------------------------------------------------------

case_begin "core mode, sharing off: a renamer loop under 32 launchers"
write_config "Vantrel_ShareCore=false"
run_vantrel true
assert_status 0
start_renamer "$registry"
start_sampler
burst 32 "$solo" 0.2
wait_all 0 "${BURST[@]}"
most=$(stop_sampler)
stop_renamer
assert_eq 1 "$most" "most commands of one name that ran at once on the one core"

case_begin "quota mode: a renamer loop under 32 launchers, capacity 4"
write_config "Vantrel_ManagedProcessCpuQuotaPercentage=25"
run_vantrel true
assert_status 0
start_renamer "$allocations"
start_sampler
burst 32 "$solo" 0.3
wait_all 0 "${BURST[@]}"
most=$(stop_sampler)
stop_renamer
[ "$most" -le 4 ] || fail "$most quota holders ran at once, capacity 4"
[ "$most" -ge 2 ] || fail "the holders never ran side by side ($most at most): the case proves nothing"

case_begin "core mode, sharing on: a renamer loop under 16 launchers on 4 cores"
v1_make_vantrelset "$(IFS=,; echo "${four[*]}")"
write_config "Vantrel_ShareCore=true"
for cpu in "${four[@]}"; do
  rm -f "/tmp/core_pids_$cpu.lock"
  run_vantrel true
done
files=()
for cpu in "${four[@]}"; do files+=("/tmp/core_pids_$cpu.lock"); done
start_renamer "${files[@]}"
burst 16 "$solo" 60
wait_for_record_count "^Executing: $solo, PID: [0-9]+\\. Selected core: [0-9]+\$" 16 60
stop_renamer
# Each placement goes to a core with the fewest commands of its name: 16 at once on 4 cores are
# 4 on each, unless a placement counted a registry that was not the one at the path.
for cpu in "${four[@]}"; do
  n=0
  for pid in $(pgrep -x "$name"); do
    [ "$(proc_cpus_allowed "$pid")" = "$cpu" ] && n=$((n + 1))
  done
  assert_eq 4 "$n" "commands on core $cpu"
done
pkill -x "$name" || true
wait_all 143 "${BURST[@]}"
v1_make_vantrelset "$core"

# --- a registry lost while a command runs and another launch waits ---------------------------------

# lose <how> <file>: what an operator or a cleaner does to the file.
lose() {
  local how=$1 file=$2
  case $how in
    unlinked) rm -f "$file" ;;
    "renamed away") mv "$file" "$file.moved" ;;
    truncated) : >"$file" ;;
    replaced)
      install -m 600 /dev/null "$file.new"
      mv -f "$file.new" "$file"
      ;;
  esac
}

for mode in core quota; do
  for how in unlinked "renamed away" truncated replaced; do
    case_begin "$mode mode: the registry $how while a command runs and another launch waits"
    if [ "$mode" = core ]; then
      write_config "Vantrel_ShareCore=false"
      file=$registry
    else
      write_config "Vantrel_ManagedProcessCpuQuotaPercentage=100"
      file=$allocations
    fi
    start_sampler
    spawn_vantrel "$solo" 2
    first=$SPAWNED_PID
    wait_until_named "$(wait_for_child_of "$first")"
    spawn_vantrel "$solo" 0.1
    second=$SPAWNED_PID
    second_child=$(wait_for_child_of "$second")
    # The second launch has made a pass and waits.
    sleep 0.3
    lose "$how" "$file"
    sleep 0.5
    alive "$first" || fail "the first command ended early"
    [ "$(running)" = 1 ] || fail "the waiting launch started its command beside the first"
    wait_all 0 "$first" "$second"
    assert_eq 1 "$(stop_sampler)" "most commands that ran at once"
    rm -f "$file.moved"
    [ -n "$second_child" ] || fail "no child of the second launch"
  done
done

# --- a last line without its line feed --------------------------------------------------------------

case_begin "core mode, sharing off: a last line without its line feed"
write_config "Vantrel_ShareCore=false"
live_sleeper
printf 'reserve:%s' "$LIVE" >"$registry"
chmod 600 "$registry"
spawn_vantrel "$solo" 30
first=$SPAWNED_PID
first_child=$(wait_for_child_of "$first")
wait_until_named "$first_child"
assert_eq "reserve:$LIVE
$name:$first_child:$(proc_start_time "$first_child")" "$(cat "$registry")" "registry"
write_config "Vantrel_ShareCore=false" "Vantrel_ProcessExecutionTimeoutInSeconds=2"
run_vantrel "$solo" 0
assert_status 1
assert_eq 1 "$(running)" "commands running"
kill "$first_child"
wait_vantrel "$first"

case_begin "core mode, sharing on: a last line without its line feed"
two="${four[0]},${four[1]}"
v1_make_vantrelset "$two"
write_config "Vantrel_ShareCore=true"
for cpu in "${four[0]}" "${four[1]}"; do
  printf 'reserve:%s' "$LIVE" >"/tmp/core_pids_$cpu.lock"
  chmod 600 "/tmp/core_pids_$cpu.lock"
done
spawn_vantrel "$solo" 30
first=$SPAWNED_PID
first_core=$(selected_core_of "$(wait_for_child_of "$first")")
spawn_vantrel "$solo" 30
second=$SPAWNED_PID
second_core=$(selected_core_of "$(wait_for_child_of "$second")")
[ "$first_core" != "$second_core" ] || fail "both commands went to core $first_core"
pkill -x "$name" || true
wait_all 143 "$first" "$second"
v1_make_vantrelset "$core"

# --- another user's plants ------------------------------------------------------------------------------

for mode in "core, sharing off" "core, sharing on" quota; do
  case $mode in
    quota)
      settings=("Vantrel_ManagedProcessCpuQuotaPercentage=50")
      file=$allocations
      ;;
    "core, sharing off") settings=("Vantrel_ShareCore=false") file=$registry ;;
    *) settings=("Vantrel_ShareCore=true") file=$registry ;;
  esac

  case_begin "$mode: a directory with content planted by another user"
  write_config "${settings[@]}"
  rm -rf "$file"
  "${nobody[@]}" mkdir "$file"
  "${nobody[@]}" touch "$file/theirs"
  run_vantrel sh -c 'exit 7'
  assert_status 7
  line=$(wait_for_record "^Set aside a directory owned by uid 65534 \\(now $file\\.[A-Za-z0-9]+\\) at $file, which no launcher could use as its registry; creating it afresh\$")
  aside=${line#*(now }
  aside=${aside%%)*}
  [ -f "$aside/theirs" ] || fail "what the directory held is gone"
  assert_eq "0 1 600" "$(stat -c '%u %h %a' "$file")" "owner, links and mode of the registry"
  rm -rf "$aside"

  case_begin "$mode: a symbolic link planted again and again by another user"
  write_config "${settings[@]}" "Vantrel_ProcessExecutionTimeoutInSeconds=10"
  rm -f "$file"
  "${nobody[@]}" sh -c 'while :; do ln -sfn /etc/passwd "$1" 2>/dev/null; done' sh "$file" &
  planter=$!
  E2E_PIDS+=("$planter")
  end=$((SECONDS + 10))
  until [ -L "$file" ]; do
    [ "$SECONDS" -lt "$end" ] || fail "the link was never planted"
    sleep 0.01
  done
  for round in $(seq 1 30); do
    run_vantrel "$solo" 0
    assert_status 0 "exit status of launch $round"
  done
  kill "$planter"
  wait "$planter" 2>/dev/null || true
  [ -f "$file" ] && [ ! -L "$file" ] || fail "$file is not a regular file"
  head -n 1 /etc/passwd | grep -q "^root:" || fail "/etc/passwd changed"

  case_begin "$mode: a registry readable by all, locked by another user"
  write_config "${settings[@]}" "Vantrel_ProcessExecutionTimeoutInSeconds=5"
  live_sleeper
  rm -f "$file"
  printf 'reserve:%s\n' "$LIVE" >"$file"
  chmod 644 "$file"
  "${nobody[@]}" flock -s "$file" sleep 60 &
  locker=$!
  E2E_PIDS+=("$locker")
  end=$((SECONDS + 10))
  until ! flock -xn "$file" true; do
    [ "$SECONDS" -lt "$end" ] || fail "the other user did not take the lock"
    sleep 0.01
  done
  started=$(date +%s%N)
  run_vantrel "$solo" 0
  elapsed=$((($(date +%s%N) - started) / 1000000))
  assert_status 0
  [ "$elapsed" -lt 3000 ] || fail "the launch waited ${elapsed} ms for another user's lock"
  assert_record warning "Replaced a file of mode 0644 owned by uid 0 with a copy of its lines at $file, which no launcher could use as its registry; creating it afresh"
  assert_eq "600" "$(stat -c %a "$file")" "mode of the registry"
  assert_eq "reserve:$LIVE" "$(head -n 1 "$file")" "the live line the file held"
  kill "$locker"
done

# --- the cleaner of /tmp --------------------------------------------------------------------------------

case_begin "systemd-tmpfiles --clean with an age rule leaves the registries of running commands"
command -v systemd-tmpfiles >/dev/null || e2e_skip "systemd-tmpfiles is not installed"
write_config "Vantrel_ShareCore=false"
spawn_vantrel "$solo" 30
first=$SPAWNED_PID
first_child=$(wait_for_child_of "$first")
wait_until_named "$first_child"
line="$name:$first_child:$(proc_start_time "$first_child")"
touch /tmp/other.lock
# Fedora, Arch and openSUSE clean /tmp by age; this test's own work lies below /tmp too.
printf '%s\n' "d /tmp 1777 root root 1s" "x /tmp/.vantrel-e2e*" >"$E2E_WORK/age.conf"
sleep 2.2
systemd-tmpfiles --clean "$E2E_WORK/age.conf" "$E2E_DIR/../../packaging/vantrel-tmpfiles.conf" ||
  fail "systemd-tmpfiles --clean failed"
[ ! -e /tmp/other.lock ] || fail "the age rule removed nothing: the case proves nothing"
grep -qxF "$line" "$registry" 2>/dev/null || fail "the cleaning took the line [$line] of a running command"
kill "$first_child"
wait_vantrel "$first"

# --- an agent file others may write -------------------------------------------------------------------

agent=/etc/quorvane.d/agent.conf
# agent_case <name> <setup> <expected first line of standard error, empty when applied>
agent_case() {
  local what=$1 setup=$2 expected=$3
  case_begin "agent file: $what"
  rm -f "$agent"
  write_config "Vantrel_ShareCore=true"
  chmod 755 /etc/quorvane.d
  chown root /etc/quorvane.d
  eval "$setup"
  rm -f started
  run_vantrel sh -c 'touch started'
  if [ -z "$expected" ]; then
    assert_status 0
    [ -e started ] || fail "the command did not run"
    return 0
  fi
  assert_status 1
  assert_eq "vantrel: $expected" "$(head -n 1 "$RUN_STDERR_FILE")" "standard error"
  [ ! -e started ] || fail "the command ran with an agent file it should refuse"
  assert_record error "$expected"
  # The file in place is judged however its name is spelt, from its folder as from anywhere.
  local here=$PWD spelling
  cd /etc/quorvane.d
  for spelling in "" agent.conf ./agent.conf /etc/quorvane.d/./agent.conf ../quorvane.d/agent.conf; do
    run_status --check ${spelling:+"$spelling"}
    assert_status 1 "vantrel-status --check $spelling"
    assert_match "$(printf '%s' "$expected" | sed 's/[][().^$*+?{}|\\]/\\&/g')" "$RUN_STDOUT" \
      "vantrel-status --check $spelling"
  done
  cd "$here"
}

agent_case "root's, mode 0644" "chmod 644 $agent" ""
agent_case "writable by all" "chmod 666 $agent" \
  "$agent is not applied: it may be written by users other than root, mode 0666 (chmod go-w $agent)"
agent_case "owned by another user" "chown 65534 $agent" \
  "$agent is not applied: it is owned by uid 65534, not by root (chown root $agent)"
agent_case "in a folder writable by all" "chmod 777 /etc/quorvane.d" \
  "$agent is not applied: its folder /etc/quorvane.d may be written by users other than root, mode 0777 (chmod go-w /etc/quorvane.d)"
# Configuration tools keep the file elsewhere and link it into place: whoever may write the
# folder of the file the link leads to may put a file of their own there.
store=/etc/vantrel-e2e-store
link_setup="rm -rf $store; mkdir -p $store/v1; mv $agent $store/v1/agent.conf; ln -s $store/v1 $store/current"
link_setup="$link_setup; ln -s $store/current/agent.conf $agent"
agent_case "linked from root's folder" "$link_setup; chmod 755 $store/v1" ""
agent_case "linked from a folder writable by all" "$link_setup; chmod 777 $store/v1" \
  "$agent is not applied: the folder $store/current of its link target may be written by users other than root, mode 0777 (chmod go-w $store/current)"
rm -rf "$store"
agent_case "missing, in a folder writable by all" "rm -f $agent; chmod 777 /etc/quorvane.d" ""
chmod 755 /etc/quorvane.d
