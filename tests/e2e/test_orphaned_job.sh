#!/usr/bin/env bash
# What a SIGKILLed launcher leaves of its job: the command follows its launcher (parent-death
# signal), but what the command started runs on in the command's cgroup and holds the core; a
# command that ignores or lost that signal runs on itself. The next launch that looks at the core stops it, with one warning record, and runs at once. A live
# launcher that stops its command's leftovers keeps the command unreaped meanwhile, so a launch
# beside it does not take the job for an orphan.
E2E_RUN_LIMIT=30
source "$(dirname "$0")/lib.sh"
e2e_begin v1
core=$(pick_cpus 1)
v1_make_vantrelset "$core"

bin=$E2E_WORK/bin
mkdir -p "$bin"
# The script and the shell note the pid of their background child in the file named by $1/$0;
# the script without a file ends at once.
printf '#!/bin/sh\n[ -n "$1" ] || exit 0\nsleep 300 &\necho $! >"$1"\nsleep 300\n' >"$bin/job.sh"
chmod +x "$bin/job.sh"
shell_program=$(basename "$(readlink -f "$(command -v sh)")")

# orphan_records: how many records tell of a stopped orphaned job.
orphan_records() {
  records | awk -F '\t' '$3 ~ /^Stopping the orphaned job of cgroup / { n++ } END { print n + 0 }'
}

# The command itself outlives its SIGKILLed launcher when it ignores SIGTERM, or when executing a
# set-user-ID program cleared its parent-death signal. Its cgroup names the launcher it had, so
# the next launch on the core tells that no launcher attends to it any more.
cp "$(command -v sleep)" "$bin/nap-as-nobody"
chown nobody "$bin/nap-as-nobody"
chmod 4755 "$bin/nap-as-nobody"

# shape: "<registered name>|<program the child runs>|<long command, noting into $noted what
# outlives the launcher, or nothing: the command itself>|<next command on the core>": the next
# command is of the same name, or of another program, which looks at the core as well.
shapes=(
  "sh|$shell_program|sh -c 'sleep 300 & echo \$! >\"\$0\"; sleep 300' \$noted|sh -c 'exit 0'"
  "job.sh|$shell_program|$bin/job.sh \$noted|$bin/job.sh"
  "sh|$shell_program|sh -c 'sleep 300 & echo \$! >\"\$0\"; sleep 300' \$noted|true"
  "sh|$shell_program|sh -c 'trap \"\" TERM; while :; do sleep 1; done'|sh -c 'exit 0'"
  "nap-as-nobody|nap-as-nobody|$bin/nap-as-nobody 300|$bin/nap-as-nobody 0"
)
for shape in "${shapes[@]}"; do
  IFS='|' read -r name program long short <<<"$shape"
  noted=$E2E_WORK/noted
  eval "long=($long)"
  eval "short=($short)"
  outliver="what the command started"
  [[ " ${long[*]} " == *" $noted "* ]] || outliver="the command itself"
  case_begin "core mode, $name: the next launch ($(basename "${short[0]}")) stops $outliver, left by a killed launcher"
  rm -f /tmp/core_pids_*.lock "$noted"
  # Exclusive use of a single core: the leftovers would keep the next launch of the same name
  # waiting until its time-out.
  write_config "Vantrel_ShareCore=false" "Vantrel_CoreDistribution=$name:$core" \
    "Vantrel_ProcessExecutionTimeoutInSeconds=10"
  spawn_vantrel "${long[@]}"
  launcher=$SPAWNED_PID
  child=$(wait_for_child_of "$launcher")
  wait_until_exec "$child" "$program"
  start=$(proc_start_time "$child")
  cgroup=vantrelset/core$core-$child-$start-$name
  [ -d "$CGROUP_CPUSET/$cgroup" ] || fail "the job's cgroup $cgroup does not exist while it runs"
  if [ "$outliver" = "the command itself" ]; then
    left=$child
    kill -KILL "$launcher"
    wait "$launcher" 2>/dev/null || true
    # Time for a parent-death signal to end it, had it one that could.
    sleep 0.3
  else
    left=$(noted_pid "$noted")
    kill -KILL "$launcher"
    wait "$launcher" 2>/dev/null || true
    # The command follows its launcher; its background child runs on.
    gone_within_ms 1000 "$child"
  fi
  alive "$left" || fail "$outliver ($left) ended with the launcher"
  run_status
  assert_match "pid $child .*\\[orphaned: its launcher is gone" "$RUN_STDOUT" "vantrel-status on the job"

  clear_records
  started=$(date +%s%N)
  run_vantrel "${short[@]}"
  elapsed=$((($(date +%s%N) - started) / 1000000))
  assert_status 0
  [ "$elapsed" -le 1000 ] || fail "the next launch returned after $elapsed ms"
  gone_within_ms 100 "$left"
  next=$(the_child)
  assert_eq "$core" "$(selected_core_of "$next")" "core of the next launch"
  assert_record warning "Stopping the orphaned job of cgroup $cgroup: program: $name, PID: $child, its launcher is gone"
  assert_eq 1 "$(orphan_records)" "records of a stopped orphaned job"
  [ ! -d "$CGROUP_CPUSET/$cgroup" ] || fail "the orphaned job's cgroup $cgroup stays"
done

case_begin "quota mode: the next admission stops what the killed holder's launcher left"
rm -f /tmp/vantrel_allocations.lock "$noted"
# Capacity for one holder: the leftovers would keep the next admission waiting until its
# time-out.
write_config "Vantrel_ManagedProcessCpuQuotaPercentage=100" \
  "Vantrel_ProcessExecutionTimeoutInSeconds=10"
spawn_vantrel "$bin/job.sh" "$noted"
launcher=$SPAWNED_PID
child=$(wait_for_child_of "$launcher")
wait_for_record "^Executing: $bin/job.sh with PID: $child\\. Quota: 100%\$" >/dev/null
left=$(noted_pid "$noted")
cgroup=vantrelset/quota-$child-$(proc_start_time "$child")-job.sh
[ -d "$CGROUP_CPUSET/$cgroup" ] || fail "the holder's cgroup $cgroup does not exist while it runs"
kill -KILL "$launcher"
wait "$launcher" 2>/dev/null || true
gone_within_ms 1000 "$child"
alive "$left" || fail "the holder's background child $left ended with the holder"
clear_records
started=$(date +%s%N)
run_vantrel "$bin/job.sh"
elapsed=$((($(date +%s%N) - started) / 1000000))
assert_status 0
[ "$elapsed" -le 1000 ] || fail "the next admission returned after $elapsed ms"
gone_within_ms 100 "$left"
assert_record warning "Stopping the orphaned job of cgroup $cgroup: program: job.sh, PID: $child, its launcher is gone"
assert_eq 1 "$(orphan_records)" "records of a stopped orphaned job"
for hierarchy in "$CGROUP_CPUSET" "$CGROUP_CPU"; do
  [ ! -d "$hierarchy/$cgroup" ] || fail "the orphaned holder's cgroup $cgroup stays in $hierarchy"
done

case_begin "core mode: a live launcher stopping its command's leftovers is no orphan's"
rm -f /tmp/core_pids_*.lock
write_config "Vantrel_ShareCore=false" "Vantrel_CoreDistribution=sh:$core" \
  "Vantrel_ProcessExecutionTimeoutInSeconds=20" "Vantrel_ProcessShutdownTimeoutInSeconds=2"
clear_records
# The command ends once its member ignores SIGTERM (a loaded host may take its time to get
# there) and leaves it behind: its launcher waits the shutdown time-out, then kills it.
ready=$E2E_WORK/leftover_ready
rm -f "$ready"
spawn_vantrel sh -c '(trap "" TERM; : >"$1"; exec sleep 300) &
  while [ ! -e "$1" ]; do sleep 0.01; done' sh "$ready"
first=$SPAWNED_PID
wait_for_record "^PID: [0-9]+ has ended; stopping the 1 processes left in its cgroup " >/dev/null
run_status
case "$RUN_STDOUT" in *"[orphaned"*) fail "vantrel-status calls the live launcher's job orphaned" ;; esac
started=$(date +%s%N)
spawn_vantrel sh -c 'exit 0'
second=$SPAWNED_PID
wait_vantrel "$first" 20
assert_status 0 "status of the launcher that stopped the leftovers"
wait_vantrel "$second" 20
assert_status 0 "status of the launch beside it"
elapsed=$((($(date +%s%N) - started) / 1000000))
# It waited for the core until the first job's leftovers were gone.
[ "$elapsed" -ge 1000 ] || fail "the launch beside took the core after $elapsed ms"
assert_eq 0 "$(orphan_records)" "records of a stopped orphaned job"

