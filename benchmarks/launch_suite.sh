#!/usr/bin/env bash
# Whole-process measurements of the built launcher against the real kernel, in a private mount
# namespace with a cgroup v1 subtree of its own (the end-to-end tests' harness), so the host's
# registries and cgroups are never touched:
#   - `vantrel /bin/true` in core mode against `timeout 900 taskset -c <core> /bin/true`, in
#     interleaved pairs, with 0 and more live registry entries on the candidate cores (of
#     another program, and of the launched program's own name with sharing on); and the floor
#     (a program that only forks, joins `vantrelset` and executes) against the same;
#   - bursts of launchers of `sleep 10` with sharing on: time until every child is placed, and
#     how many children each core got;
#   - quota mode with room for a few holders of `sleep 0.05`: admissions per second;
#   - a CPU-bound job launched while a busy loop that no launcher placed holds CPU 0, against
#     the same job without the launcher;
#   - `xargs -P 14` of short gzip commands: plain, in core mode and in quota mode.
# Writes key=value lines to <out>/measurements.txt and prints them.
#
#   launch_suite.sh [--smoke] --out DIR
#
# --smoke runs the smallest sizes (a few seconds), to show that the suite still works.
# Environment: VANTREL, SYSLOG_SINK, PAIR_TIMER, BURST_TIMER, FLOOR_LAUNCHER (the built programs);
# SUITE_PAIRS, SUITE_ENTRY_LEVELS, SUITE_BURST_SIZES, SUITE_ROUNDS, SUITE_QUOTA_LAUNCHES,
# SUITE_TREE_COMMANDS, SUITE_BUSY_ROUNDS, SUITE_GZIP_COMMANDS (below).
for variable in PAIR_TIMER BURST_TIMER FLOOR_LAUNCHER; do
  if [ -z "${!variable:-}" ] || [ ! -x "${!variable}" ]; then
    echo "launch_suite: $variable must name the built program (got '${!variable:-}')" >&2
    exit 1
  fi
  printf -v "$variable" '%s' "$(readlink -f "${!variable}")"
  export "${variable?}"
done
export E2E_STAGED_PROGRAMS="PAIR_TIMER BURST_TIMER FLOOR_LAUNCHER"
source "$(dirname "$0")/../tests/e2e/lib.sh"

smoke=false
out=""
while [ "$#" -gt 0 ]; do
  case $1 in
    --smoke) smoke=true ;;
    --out) out=$2; shift ;;
    *) fail "unknown option $1" ;;
  esac
  shift
done
[ -d "$out" ] || fail "--out must name an existing directory"

if $smoke; then
  core_count=4 pairs=3 warmup=1 entry_levels="0 10" burst_sizes="8" rounds=1
  quota_holders=2 quota_launches=8 tree_commands=10 busy_rounds=1 gzip_commands=28 gzip_rounds=1
else
  core_count=16 pairs=100 warmup=5 entry_levels="0 100 1000" burst_sizes="16 64 128 256" rounds=3
  quota_holders=4 quota_launches=96 tree_commands=1000 busy_rounds=7 gzip_commands=2000
  gzip_rounds=5
fi
# Part of the suite, for a quick look at one figure: each of these, when set (empty included),
# replaces its size above; an empty list or 0 launches leaves that part out.
pairs=${SUITE_PAIRS-$pairs} entry_levels=${SUITE_ENTRY_LEVELS-$entry_levels}
burst_sizes=${SUITE_BURST_SIZES-$burst_sizes} rounds=${SUITE_ROUNDS-$rounds}
quota_launches=${SUITE_QUOTA_LAUNCHES-$quota_launches}
tree_commands=${SUITE_TREE_COMMANDS-$tree_commands}
busy_rounds=${SUITE_BUSY_ROUNDS-$busy_rounds} gzip_commands=${SUITE_GZIP_COMMANDS-$gzip_commands}

# The output directory may lie below the /tmp that the namespace is about to hide.
exec {out_dir}<"$out"
e2e_begin v1
measurements=/proc/self/fd/$out_dir/measurements.txt
: >"$measurements"

# note <key> <value>: one measurement, kept and shown.
note() {
  printf '%s=%s\n' "$1" "$2" | tee -a "$measurements"
}

# value_of <key> <file>: the value of a key=value line.
value_of() {
  awk -F = -v key="$1" '$1 == key { sub(/^[^=]*=/, ""); print; exit }' "$2"
}

median() {
  tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 }
    END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

usable=$(wc -w <<<"$E2E_HOST_CPUS")
[ "$usable" -ge "$core_count" ] || core_count=$usable
cpus=$(pick_cpus "$core_count")
read -ra cores <<<"${cpus//,/ }"
# The baseline pins to CPU 3 as a user's own command line would; any candidate does as well.
baseline_core=3
[[ " ${cores[*]} " == *" 3 "* ]] || baseline_core=${cores[0]}

note suite.mode "$($smoke && echo smoke || echo full)"
note suite.cores "$core_count"
note suite.pairs "$pairs"
note suite.rounds "$rounds"
note suite.baseline_core "$baseline_core"
note machine.cpu "$(awk -F ': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)"
note machine.cores "$(nproc --all)"
note machine.kernel "$(uname -r)"
note run.date "$(date -u '+%Y-%m-%d %H:%M UTC')"
note run.load_start "$(cut -d ' ' -f 1-3 /proc/loadavg)"

v1_make_vantrelset "$cpus"

# --- launch cost against live registry entries ------------------------------------------------

# The registry file of every candidate core.
registry_files=()
for core in "${cores[@]}"; do registry_files+=("/tmp/core_pids_$core.lock"); done

SLEEPERS=()
start_sleepers() {
  while [ "${#SLEEPERS[@]}" -lt "$1" ]; do
    sleep 3600 &
    SLEEPERS+=("$!")
    # Looked up at its start, as a launcher looks up the child it forks: a later launch then
    # confirms the entry by when its /proc directory was made.
    [ -e "/proc/$!" ]
  done
}

# write_live_entries <count> [name]: every candidate core's registry holds its share of <count>
# lines, each naming a running sleeper with its real start time, recorded under name ("sleep" by
# default: not the measured command's, so no entry keeps a launch of it waiting for a core).
write_live_entries() {
  local count=$1 name=${2:-sleep} file
  for file in "${registry_files[@]}"; do : >"$file"; done
  [ "$count" -gt 0 ] || return 0
  start_sleepers "$count"
  local stats=()
  for pid in "${SLEEPERS[@]:0:$count}"; do stats+=("/proc/$pid/stat"); done
  # A sleeper's command name holds no blank, so the start time is field 22.
  awk -v cores="${cores[*]}" -v name="$name" 'BEGIN { n = split(cores, core, " ") }
    { split(FILENAME, part, "/")
      print name ":" part[3] ":" $22 >>("/tmp/core_pids_" core[NR % n + 1] ".lock") }' \
    "${stats[@]}"
  local lines
  lines=$(cat "${registry_files[@]}" | wc -l)
  [ "$lines" -eq "$count" ] || fail "wrote $lines live entries, wanted $count"
}

# pairs_against_baseline <name> <command> [args...]: the command and the baseline in interleaved
# pairs; notes the medians <name>.command_us and <name>.baseline_us, and <name>.ratio.
pairs_against_baseline() {
  local name=$1 result=$E2E_WORK/pairs.$1
  shift
  "$PAIR_TIMER" "$pairs" "$warmup" "$@" -- timeout 900 taskset -c "$baseline_core" /bin/true \
    >"$result" || fail "the paired runs failed: $(cat "$result")"
  note "$name.command_us" "$(value_of a_median_us "$result")"
  note "$name.baseline_us" "$(value_of b_median_us "$result")"
  note "$name.ratio" "$(value_of ratio_median "$result")"
}

# count_system_calls <name> <command> [args...]: notes <name>.syscalls, the system calls of one
# run of the command with all its processes (strace -f), where strace is installed.
count_system_calls() {
  local name=$1 counts=$E2E_WORK/strace.$1
  shift
  command -v strace >/dev/null || return 0
  strace -f -c -o "$counts" "$@" >/dev/null
  note "$name.syscalls" "$(awk '$NF == "total" { print $4 }' "$counts")"
}

write_config
case_begin "the floor"
pairs_against_baseline floor "$FLOOR_LAUNCHER" "$CGROUP_CPUSET/vantrelset/cgroup.procs" /bin/true
count_system_calls floor "$FLOOR_LAUNCHER" "$CGROUP_CPUSET/vantrelset/cgroup.procs" /bin/true
count_system_calls baseline timeout 900 taskset -c "$baseline_core" /bin/true
for entries in $entry_levels; do
  case_begin "launch cost with $entries live entries"
  write_live_entries "$entries"
  pairs_against_baseline "launch.$entries" "$VANTREL" /bin/true
  count_system_calls "launch.$entries" "$VANTREL" /bin/true
  # The launches must have kept every live entry: otherwise the figure measures a pruning.
  left=$(cat "${registry_files[@]}" | grep -c '^sleep:' || true)
  assert_eq "$entries" "$left" "live entries after the launches"
done
# Entries of the launched program's own name are what a launch counts, so each is checked to be
# the recorded process; sharing is on, so that they load the cores without keeping it waiting.
write_config "Vantrel_ShareCore=true"
for entries in $entry_levels; do
  [ "$entries" -gt 0 ] || continue
  case_begin "launch cost with $entries live entries of the launched name"
  write_live_entries "$entries" true
  pairs_against_baseline "related.$entries" "$VANTREL" /bin/true
  count_system_calls "related.$entries" "$VANTREL" /bin/true
  # Besides the sleepers' lines only the last launch's own (ended) registration may be left.
  left=$(cat "${registry_files[@]}" | grep -c '^true:' || true)
  [ "$left" -ge "$entries" ] && [ "$left" -le $((entries + 1)) ] ||
    fail "$left entries of the launched name after the launches, wanted $entries and one more"
done
# Running commands as launchers leave them: a registry line and a cgroup of its own below
# vantrelset that holds the process, named for its core, pid, start time and program. With
# sharing off and another program's name, every core is locked and the whole tree listed, but
# no command keeps the launch waiting.
if [ "$tree_commands" -gt 0 ]; then
  write_config
  case_begin "launch cost with $tree_commands running commands' cgroups"
  write_live_entries "$tree_commands"
  tree_cgroups=()
  for file in "${registry_files[@]}"; do
    core=${file#/tmp/core_pids_} core=${core%.lock}
    while IFS=: read -r _ pid start; do
      cgroup=$CGROUP_CPUSET/vantrelset/core$core-$pid-$start-sleep
      mkdir "$cgroup"
      cat "$CGROUP_CPUSET/vantrelset/cpuset.mems" >"$cgroup/cpuset.mems"
      echo "$core" >"$cgroup/cpuset.cpus"
      echo "$pid" >"$cgroup/cgroup.procs"
      tree_cgroups+=("$cgroup")
    done <"$file"
  done
  pairs_against_baseline "tree.$tree_commands" "$VANTREL" /bin/true
  count_system_calls "tree.$tree_commands" "$VANTREL" /bin/true
  left=$(cat "${registry_files[@]}" | grep -c '^sleep:' || true)
  assert_eq "$tree_commands" "$left" "live entries after the launches"
  # Ended, and their cgroups gone, so that no later part finds them.
  kill "${SLEEPERS[@]:0:$tree_commands}"
  wait "${SLEEPERS[@]:0:$tree_commands}" 2>/dev/null || true
  SLEEPERS=("${SLEEPERS[@]:$tree_commands}")
  rmdir "${tree_cgroups[@]}"
  for file in "${registry_files[@]}"; do : >"$file"; done
fi
if [ "${#SLEEPERS[@]}" -gt 0 ]; then
  kill "${SLEEPERS[@]}"
  wait "${SLEEPERS[@]}" 2>/dev/null || true
fi

# --- bursts with sharing on -----------------------------------------------------------------

write_config "Vantrel_ShareCore=true"
for size in $burst_sizes; do
  case_begin "burst of $size"
  times=()
  spreads=()
  failed=0
  for round in $(seq 1 "$rounds"); do
    rm -f /tmp/core_pids_*.lock
    result=$E2E_WORK/burst.$size.$round
    "$BURST_TIMER" placed sleep "$size" "$VANTREL" sleep 10 >"$result" ||
      fail "the burst failed: $(cat "$result")"
    times+=("$(value_of elapsed_ms "$result")")
    failed=$((failed + $(value_of failed "$result")))
    placed_cores=$(grep -c '^core_' "$result" || true)
    counts=$(sed -n 's/^core_[^=]*=//p' "$result" | sort -n | paste -sd ' ')
    # A core without a child counts as none; every child must sit on one candidate core.
    while IFS='=' read -r key _; do
      [[ " ${cores[*]} " == *" ${key#core_} "* ]] || fail "a child ran on CPUs ${key#core_}"
    done < <(grep '^core_' "$result")
    [ "$placed_cores" -eq "${#cores[@]}" ] || counts="0 $counts"
    spreads+=("$(awk '{ print $NF - $1 }' <<<"$counts")")
    note "burst.$size.round_$round.per_core" "$counts"
  done
  note "burst.$size.elapsed_ms" "$(median <<<"${times[*]}")"
  note "burst.$size.rounds_ms" "${times[*]}"
  note "burst.$size.max_spread" "$(tr ' ' '\n' <<<"${spreads[*]}" | sort -n | tail -n 1)"
  note "burst.$size.failed" "$failed"
done
rm -f /tmp/core_pids_*.lock

# --- quota admission --------------------------------------------------------------------------

[ "$quota_launches" -gt 0 ] && {
case_begin "quota admissions"
v1_make_vantrelset "$(IFS=,; echo "${cores[*]:0:$quota_holders}")"
write_config "Vantrel_ManagedProcessCpuQuotaPercentage=100"
rates=()
failed=0
for round in $(seq 1 "$rounds"); do
  result=$E2E_WORK/quota.$round
  "$BURST_TIMER" exited "$quota_launches" "$VANTREL" sleep 0.05 >"$result" ||
    fail "the quota launches failed: $(cat "$result")"
  rates+=("$(value_of per_second "$result")")
  failed=$((failed + $(value_of failed "$result")))
done
note quota.holders "$quota_holders"
note quota.launches "$quota_launches"
note quota.per_second "$(median <<<"${rates[*]}")"
note quota.rounds_per_second "${rates[*]}"
note quota.failed "$failed"
}

# --- a CPU that no registry shows busy ---------------------------------------------------------

# A busy loop started without the launcher holds CPU 0, which vantrelset covers with the other
# candidates. The job is a fixed amount of work for one CPU, about 0.6 s of the shell's
# arithmetic; it ends by telling the CPU it last ran on. The launched job and the job without
# the launcher run in turn, each first in every other round.
[ "$busy_rounds" -gt 0 ] && {
case_begin "a busy CPU the registries cannot see"
if [[ " $E2E_HOST_CPUS " != *" 0 "* ]]; then
  note busy.skipped "CPU 0 is not among the CPUs this run may use"
else
  busy_cpus=(0)
  for core in "${cores[@]}"; do [ "$core" = 0 ] || busy_cpus+=("$core"); done
  v1_make_vantrelset "$(IFS=,; echo "${busy_cpus[*]}")"
  write_config
  job='i=0; while [ $i -lt 1000000 ]; do i=$((i + 1)); done; cut -d " " -f 39 /proc/$$/stat'
  taskset -c 0 sh -c 'while :; do :; done' &
  busy_loop=$!
  E2E_PIDS+=("$busy_loop")
  # The kernel's CPU times that a launch leaves are what the next one compares with; half a
  # second later they show the loop.
  "$VANTREL" true
  sleep 0.5
  # timed_job <result file> [launcher]: the job's wall time in seconds, then its CPU.
  timed_job() {
    local start=$EPOCHREALTIME cpu
    cpu=$("${@:2}" sh -c "$job" </dev/null) || fail "the job failed${2:+ under $2}"
    awk -v a="$start" -v b="$EPOCHREALTIME" -v cpu="$cpu" 'BEGIN { printf "%.3f %s\n", b - a, cpu }' >"$1"
  }
  launched=() direct=() launched_cpus=() direct_cpus=()
  for round in $(seq 1 "$busy_rounds"); do
    if [ $((round % 2)) = 1 ]; then
      timed_job "$E2E_WORK/busy.launched" "$VANTREL"
      timed_job "$E2E_WORK/busy.direct"
    else
      timed_job "$E2E_WORK/busy.direct"
      timed_job "$E2E_WORK/busy.launched" "$VANTREL"
    fi
    read -r seconds cpu <"$E2E_WORK/busy.launched"
    launched+=("$seconds") launched_cpus+=("$cpu")
    read -r seconds cpu <"$E2E_WORK/busy.direct"
    direct+=("$seconds") direct_cpus+=("$cpu")
  done
  kill "$busy_loop"
  wait "$busy_loop" 2>/dev/null || true
  with=$(median <<<"${launched[*]}")
  without=$(median <<<"${direct[*]}")
  note busy.cpus "$(IFS=,; echo "${busy_cpus[*]}")"
  note busy.rounds "$busy_rounds"
  note busy.launched_s "$with"
  note busy.direct_s "$without"
  note busy.ratio "$(awk -v a="$with" -v b="$without" 'BEGIN { printf "%.3f", a / b }')"
  note busy.rounds_launched_s "${launched[*]}"
  note busy.rounds_direct_s "${direct[*]}"
  note busy.launched_cpus "${launched_cpus[*]}"
  note busy.direct_cpus "${direct_cpus[*]}"
  note busy.launched_on_busy_cpu "$(tr ' ' '\n' <<<"${launched_cpus[*]}" | grep -cx 0 || true)"
fi
}

# --- many short gzip commands ---------------------------------------------------------------------

# xargs of gzip commands over a set of small text files, as a build or a test suite runs many
# short programs: commands per second plain, and with every command launched in core mode and in
# quota mode (100 % each, so vantrelset's CPUs hold as many as xargs runs at once). All three
# run on the same CPUs, plain xargs through taskset; the modes take turns in each round.
[ "$gzip_commands" -gt 0 ] && {
case_begin "xargs of short gzip commands"
gzip_parallel=14
[ "${#cores[@]}" -ge "$gzip_parallel" ] || gzip_parallel=${#cores[@]}
gzip_cpus=$(IFS=,; echo "${cores[*]:0:$gzip_parallel}")
v1_make_vantrelset "$gzip_cpus"
gzip_dir=$E2E_WORK/gzip
mkdir "$gzip_dir"
gzip_file_kb=128
for file in $(seq 1 16); do
  awk -v seed="$file" -v bytes=$((gzip_file_kb * 1024)) 'BEGIN { srand(seed)
    n = split("the of and to in a is that for it as was with be by on not he this are or his from at which but have an they you were her she there their one all we can been has", w, " ")
    while (size < bytes) { line = ""; for (i = 0; i < 12; i++) line = line w[int(rand() * n) + 1] " "
      print line; size += length(line) + 1 } }' >"$gzip_dir/$file.txt"
done
for n in $(seq 1 "$gzip_commands"); do echo "$gzip_dir/$((n % 16 + 1)).txt"; done >"$gzip_dir/list"
# gzip_round <mode> [list]: one xargs of every command of the list (all by default); prints the
# commands per second.
gzip_round() {
  local start launcher=() list=${2:-$gzip_dir/list}
  case $1 in
    plain) write_config ;;
    core) write_config; launcher=("$VANTREL") ;;
    quota) write_config "Vantrel_ManagedProcessCpuQuotaPercentage=100"; launcher=("$VANTREL") ;;
  esac
  start=$EPOCHREALTIME
  # A failed launch is counted, not fatal, as in the bursts: each says why in one line of its
  # own on standard error, and gzip says nothing.
  taskset -c "$gzip_cpus" xargs -P "$gzip_parallel" -n 1 "${launcher[@]}" gzip -c \
    <"$list" >/dev/null 2>>"$gzip_dir/errors.$1" || [ "$1" != plain ] ||
    fail "plain xargs of gzip failed: $(cat "$gzip_dir/errors.$1")"
  awk -v n="$(wc -l <"$list")" -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", n / (b - a) }'
}
# A first pass of a few commands in each mode reads the programs and files into memory.
head -n $((2 * gzip_parallel)) "$gzip_dir/list" >"$gzip_dir/warm-up"
for mode in plain core quota; do
  gzip_round "$mode" "$gzip_dir/warm-up" >/dev/null
done
rm -f "$gzip_dir"/errors.*
declare -A gzip_rates=()
for round in $(seq 1 "$gzip_rounds"); do
  for mode in plain core quota; do
    gzip_rates[$mode]+="$(gzip_round "$mode") "
  done
done
write_config
note gzip.commands "$gzip_commands"
note gzip.rounds "$gzip_rounds"
note gzip.parallel "$gzip_parallel"
note gzip.file_kb "$gzip_file_kb"
for mode in plain core quota; do
  note "gzip.$mode.per_second" "$(median <<<"${gzip_rates[$mode]}")"
  note "gzip.$mode.rounds_per_second" "${gzip_rates[$mode]% }"
  note "gzip.$mode.failed" "$(cat "$gzip_dir/errors.$mode" 2>/dev/null | grep -c . || true)"
  [ ! -s "$gzip_dir/errors.$mode" ] || note "gzip.$mode.first_error" "$(head -n 1 "$gzip_dir/errors.$mode")"
done
# Each round's modes ran close together, so their ratio drifts less with the machine's other work
# than the medians do.
for mode in core quota; do
  note "gzip.$mode.ratio" "$(paste -d ' ' <(tr ' ' '\n' <<<"${gzip_rates[$mode]% }") \
    <(tr ' ' '\n' <<<"${gzip_rates[plain]% }") | awk '{ printf "%.3f ", $1 / $2 }' | median)"
done
}
note run.load_end "$(cut -d ' ' -f 1-3 /proc/loadavg)"
