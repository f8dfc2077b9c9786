#!/bin/bash
# The first process of vm_suite.sh's machine: a kernel with cgroup version 2 alone, busybox for
# the tools, the statically linked launcher, timers and system-log sink. Measures the launcher
# beside the same work without it, in this guest, and prints each figure on the console as
#   BENCH <key>=<value>
# for the host to collect; powers the machine off at the end, whatever happened.
#
# The kernel's command line names the sizes: vantrel.bench=full (the default) or smoke.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
ln -s /proc/self/fd /dev/fd
mount -t tmpfs -o mode=1777 tmpfs /tmp
mount -t cgroup2 cgroup2 /sys/fs/cgroup
# Kernel messages on the console would break into the lines the host reads.
echo 1 >/proc/sys/kernel/printk
export PATH=/vantrel/bin:/bin HOME=/root
trap 'echo "BENCH guest.status=$?"; echo "guest bench done"; poweroff -f' EXIT
set -u

VANTREL=/vantrel/bin/vantrel
ROOT=/sys/fs/cgroup
PARENT=$ROOT/vantrelset
CONFIG_FILE=/etc/quorvane.d/agent.conf
TRACING=/sys/kernel/tracing

say() { echo "BENCH $1=$2"; }
problem() {
  say guest.problem "$*"
  exit 1
}

size=$(sed -n 's/.*vantrel\.bench=\([a-z]*\).*/\1/p' /proc/cmdline)
if [ "$size" = smoke ]; then
  pairs=3 warmup=1 rounds=1 quota_launches=8 gzip_commands=16
else
  pairs=100 warmup=5 rounds=3 quota_launches=96 gzip_commands=${VM_GZIP_COMMANDS:-400}
fi
quota_holders=4
cpu_count=$(nproc)
last_cpu=$((cpu_count - 1))
# As on the host: the baseline pins to CPU 3 as a user's own command line would.
baseline_core=3
[ "$cpu_count" -gt 3 ] || baseline_core=$last_cpu
[ "$cpu_count" -ge "$quota_holders" ] || problem "needs $quota_holders CPUs, has $cpu_count"

# A line of its own, whatever the console holds before it.
echo
say guest.kernel "$(cat /proc/sys/kernel/osrelease)"
say guest.cpus "$cpu_count"
say guest.pairs "$pairs"
say guest.rounds "$rounds"
say guest.baseline_core "$baseline_core"

# value_of <key> <file>: the value of a timer's key=value line.
value_of() {
  awk -F = -v key="$1" '$1 == key { sub(/^[^=]*=/, ""); print; exit }' "$2"
}

median() {
  tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 }
    END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# seconds_since <start>: the wall time since an $EPOCHREALTIME.
seconds_since() {
  awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }'
}

write_config() {
  rm -rf /etc/quorvane.d
  [ "$#" -gt 0 ] || return 0
  mkdir -p /etc/quorvane.d
  printf '%s\n' "$@" >"$CONFIG_FILE"
}

# The launcher's records go where a host's would, to a system log that keeps them.
syslog_sink /dev/log /tmp/syslog.txt </dev/null &
for _ in $(seq 1 200); do
  [ -S /dev/log ] && break
  sleep 0.01
done
[ -S /dev/log ] || problem "the system-log sink did not start"

setup=$(bash /vantrel/scripts/setup-vantrelset.sh --cpus "0-$last_cpu" 2>&1) ||
  problem "the set-up script failed: $setup"

# Attachments of tasks to cgroups, counted by the kernel's own trace event where it has tracefs:
# a child started in its cgroup causes none, a write to cgroup.procs one.
attach_event=""
if mount -t tracefs tracefs "$TRACING" 2>/dev/null &&
  [ -d "$TRACING/events/cgroup/cgroup_attach_task" ]; then
  attach_event=$TRACING/events/cgroup/cgroup_attach_task
fi
say guest.tracefs "$([ -n "$attach_event" ] && echo yes || echo no)"

attach_begin() {
  [ -n "$attach_event" ] || return 0
  : >"$TRACING/trace"
  echo 1 >"$attach_event/enable"
}

# attach_end <key>: notes the events since attach_begin, and whether the trace lost any.
attach_end() {
  [ -n "$attach_event" ] || return 0
  echo 0 >"$attach_event/enable"
  say "$1" "$(grep -c ' cgroup_attach_task: ' "$TRACING/trace")"
  # One event as the kernel tells it (the task moved, by whom, and where to), for the reader.
  say "$1.first" "$(grep -m 1 ' cgroup_attach_task: ' "$TRACING/trace" | sed 's/^ *//; s/  */ /g')"
  # "# entries-in-buffer/entries-written: 96/96   #P:4": a full buffer drops the oldest events.
  awk '/^# entries-in-buffer/ { split($3, n, "/"); if (n[1] != n[2]) exit 1; exit }' \
    "$TRACING/trace" || say "$1.lost" yes
}

# How long each write to a cgroup.procs takes in the kernel (the function graph tracer's time of
# cgroup_procs_write), over one more pass of a part that is not counted in its figures, since
# the tracer slows what it watches. The write is where a child's move waits for the kernel.
# The filter holds the one function: tracing every function would take the emulated machine
# minutes just to switch on.
move_function=""
if [ -n "$attach_event" ] && grep -qx 'cgroup_procs_write' "$TRACING/available_filter_functions" 2>/dev/null &&
  grep -qw function_graph "$TRACING/available_tracers"; then
  move_function=cgroup_procs_write
fi

# move_times <key> <command> [args...]: runs the command, its output discarded, with the tracer
# on; notes <key>.moves, <key>.move_ms_median and <key>.move_ms_max.
move_times() {
  local key=$1
  shift
  [ -n "$move_function" ] || return 0
  echo "$move_function" >"$TRACING/set_ftrace_filter"
  # A write that sleeps comes as an opening line and a closing one with the time; the closing
  # line then names the function too.
  echo 1 >"$TRACING/options/funcgraph-tail"
  : >"$TRACING/trace"
  echo function_graph >"$TRACING/current_tracer"
  "$@" >/dev/null
  # A change of tracer empties the buffer, so it is read with tracing stopped first.
  echo 0 >"$TRACING/tracing_on"
  # " 0) * 18878.53 us |  cgroup_procs_write();" or " 1) * 18878.53 us |  } /* cgroup_procs_write */":
  # the duration stands before its unit.
  awk -v f="$move_function" '$NF == f "();" || ($NF == "*/" && $(NF - 1) == f) {
      for (i = 1; i < NF; i++) if ($(i + 1) == "us") print $i / 1000 }' \
    "$TRACING/trace" >"/tmp/moves.$key"
  echo nop >"$TRACING/current_tracer"
  : >"$TRACING/set_ftrace_filter"
  echo 1 >"$TRACING/tracing_on"
  say "$key.moves" "$(wc -l <"/tmp/moves.$key")"
  say "$key.move_ms_median" "$(median <"/tmp/moves.$key")"
  say "$key.move_ms_max" "$(sort -g "/tmp/moves.$key" | tail -n 1)"
}

# --- launch cost --------------------------------------------------------------------------------

# pairs_against_baseline <key> <command> [args...]
pairs_against_baseline() {
  local key=$1 result=/tmp/pairs.$1
  shift
  pair_timer "$pairs" "$warmup" "$@" -- timeout 900 taskset -c "$baseline_core" /bin/true \
    >"$result" 2>&1 || problem "the paired runs of $key failed: $(cat "$result")"
  say "$key.command_us" "$(value_of a_median_us "$result")"
  say "$key.baseline_us" "$(value_of b_median_us "$result")"
  say "$key.ratio" "$(value_of ratio_median "$result")"
}

write_config
attach_begin
pairs_against_baseline launch "$VANTREL" /bin/true
attach_end launch.attach_events
launches() {
  for _ in $(seq 1 20); do "$VANTREL" /bin/true; done
}
move_times launch launches
# The floor: fork, move the child into a cgroup by its cgroup.procs, execute. vantrelset enables
# domain controllers for its children, so it holds no process itself; the floor's cgroup is a
# leaf below it, as a command's is.
mkdir "$PARENT/floor"
pairs_against_baseline floor floor_launcher "$PARENT/floor/cgroup.procs" /bin/true
rmdir "$PARENT/floor"

# --- quota admissions ---------------------------------------------------------------------------

# Room for four holders: four CPUs of 100 % each.
echo "0-$((quota_holders - 1))" >"$PARENT/cpuset.cpus"
write_config "Vantrel_ManagedProcessCpuQuotaPercentage=100"
rates=() failed=0
attach_begin
for round in $(seq 1 "$rounds"); do
  result=/tmp/quota.$round
  burst_timer exited "$quota_launches" "$VANTREL" sleep 0.05 >"$result" 2>&1 ||
    problem "the quota launches failed: $(cat "$result")"
  rates+=("$(value_of per_second "$result")")
  failed=$((failed + $(value_of failed "$result")))
done
attach_end quota.attach_events
move_times quota burst_timer exited "$quota_launches" "$VANTREL" sleep 0.05
say quota.holders "$quota_holders"
say quota.launches "$quota_launches"
say quota.per_second "$(median <<<"${rates[*]}")"
say quota.rounds_per_second "${rates[*]}"
say quota.failed "$failed"

# The same admissions without the launcher: as many shell loops as there are holders, each making
# a cgroup, moving a child into it by its cgroup.procs, executing the command there and removing
# the cgroup once it has ended.
plain_loop() {
  local worker=$1 count=$2 n cgroup
  for ((n = 0; n < count; n++)); do
    cgroup=$PARENT/plain-$worker-$n
    mkdir "$cgroup"
    (
      echo "$BASHPID" >"$cgroup/cgroup.procs"
      exec sleep 0.05
    )
    rmdir "$cgroup"
  done
}
plain_round() {
  local worker loops=()
  for worker in $(seq 1 "$quota_holders"); do
    plain_loop "$worker" $((quota_launches / quota_holders)) &
    loops+=("$!")
  done
  wait "${loops[@]}"
}
rates=()
attach_begin
for round in $(seq 1 "$rounds"); do
  start=$EPOCHREALTIME
  plain_round
  rates+=("$(awk -v n="$quota_launches" -v s="$(seconds_since "$start")" 'BEGIN { printf "%.1f", n / s }')")
done
attach_end quota_plain.attach_events
move_times quota_plain plain_round
say quota_plain.per_second "$(median <<<"${rates[*]}")"
say quota_plain.rounds_per_second "${rates[*]}"

# --- many short gzip commands -------------------------------------------------------------------

echo "0-$last_cpu" >"$PARENT/cpuset.cpus"
mkdir /tmp/gzip
for file in $(seq 1 16); do
  awk -v seed="$file" -v bytes=131072 'BEGIN { srand(seed)
    n = split("the of and to in a is that for it as was with be by on not he this are or his from at which but have an they you were her she there their one all we can been has", w, " ")
    while (size < bytes) { line = ""; for (i = 0; i < 12; i++) line = line w[int(rand() * n) + 1] " "
      print line; size += length(line) + 1 } }' >"/tmp/gzip/$file.txt"
done
for n in $(seq 1 "$gzip_commands"); do echo "/tmp/gzip/$((n % 16 + 1)).txt"; done >/tmp/gzip/list

# gzip_round <mode> [list]: one xargs of every command of the list (all by default); prints the
# commands per second.
gzip_round() {
  local start list=${2:-/tmp/gzip/list}
  case $1 in
    plain) write_config ;;
    core) write_config ;;
    quota) write_config "Vantrel_ManagedProcessCpuQuotaPercentage=100" ;;
  esac
  start=$EPOCHREALTIME
  # A failed launch is counted, not fatal: each says why in one line of its own on standard
  # error, and gzip says nothing.
  if [ "$1" = plain ]; then
    xargs -P "$cpu_count" -n 1 gzip -c <"$list" >/dev/null || problem "plain gzip failed"
  else
    xargs -P "$cpu_count" -n 1 "$VANTREL" gzip -c <"$list" >/dev/null 2>>"/tmp/gzip/errors.$1" || true
  fi
  awk -v n="$(wc -l <"$list")" -v s="$(seconds_since "$start")" 'BEGIN { printf "%.1f", n / s }'
}

# A first pass of a few commands in each mode reads the programs into the caches.
head -n $((2 * cpu_count)) /tmp/gzip/list >/tmp/gzip/warm-up
for mode in plain core quota; do
  gzip_round "$mode" /tmp/gzip/warm-up >/dev/null
done
rm -f /tmp/gzip/errors.*
declare -A gzip_rates=()
attach_begin
for round in $(seq 1 "$rounds"); do
  for mode in plain core quota; do
    gzip_rates[$mode]+="$(gzip_round "$mode") "
  done
done
attach_end gzip.attach_events
say gzip.commands "$gzip_commands"
say gzip.parallel "$cpu_count"
say gzip.file_kb 128
for mode in plain core quota; do
  say "gzip.$mode.per_second" "$(median <<<"${gzip_rates[$mode]}")"
  say "gzip.$mode.rounds_per_second" "${gzip_rates[$mode]% }"
  say "gzip.$mode.failed" "$(cat "/tmp/gzip/errors.$mode" 2>/dev/null | grep -c . || true)"
  [ ! -s "/tmp/gzip/errors.$mode" ] || say "gzip.$mode.first_error" "$(head -n 1 "/tmp/gzip/errors.$mode")"
done
# Each round's modes ran close together, so their ratio drifts less with the machine's other work
# than the medians do.
for mode in core quota; do
  say "gzip.$mode.ratio" "$(paste -d ' ' <(tr ' ' '\n' <<<"${gzip_rates[$mode]% }") \
    <(tr ' ' '\n' <<<"${gzip_rates[plain]% }") | awk '{ printf "%.3f ", $1 / $2 }' | median)"
done
write_config
exit 0
