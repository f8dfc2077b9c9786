#!/usr/bin/env bash
# Turns one run of the suite into its report: DIR/results.md (the tables, with the machine they
# ran on) and DIR/launch_cost.png (launch cost against live registry entries and burst size),
# and prints the summary lines. Reads DIR/measurements.txt (with the cgroup v2 machine's vm.*
# keys where that part ran), DIR/facts.txt and DIR/micro.txt.
#
#   report.sh DIR
set -euo pipefail
dir=${1:?usage: report.sh DIR}
measurements=$dir/measurements.txt
[ -f "$measurements" ] || { echo "report.sh: no $measurements" >&2; exit 1; }

get() {
  local key=$1 file
  for file in "$measurements" "$dir/facts.txt"; do
    [ -f "$file" ] || continue
    awk -F = -v key="$key" '$1 == key { sub(/^[^=]*=/, ""); print; found = 1; exit }
      END { exit !found }' "$file" && return 0
  done
  echo "?"
}

# calc <awk expression> [name=value...]: the expression's value, numbers formatted by the caller.
calc() {
  local expression=$1
  shift
  awk "$@" "BEGIN { print ($expression) }"
}

levels=$(sed -n 's/^launch\.\([0-9]*\)\.command_us=.*/\1/p' "$measurements" | sort -n | paste -sd ' ')
sizes=$(sed -n 's/^burst\.\([0-9]*\)\.elapsed_ms=.*/\1/p' "$measurements" | sort -n | paste -sd ' ')
related_levels=$(sed -n 's/^related\.\([0-9]*\)\.command_us=.*/\1/p' "$measurements" | sort -n | paste -sd ' ')
read -ra level_list <<<"$levels"
read -ra related_list <<<"$related_levels"
tree_levels=$(sed -n 's/^tree\.\([0-9]*\)\.command_us=.*/\1/p' "$measurements" | sort -n | paste -sd ' ')
read -ra tree_list <<<"$tree_levels"
read -ra size_list <<<"$sizes"
full=false
[ "$(get suite.mode)" = full ] && full=true
cores=$(get suite.cores)
pairs=$(get suite.pairs)
rounds=$(get suite.rounds)
baseline="timeout 900 taskset -c $(get suite.baseline_core) /bin/true"

# entry_table <first heading> <key prefix> <level...>: the launch against the baseline per level,
# without its closing line.
entry_table() {
  local heading=$1 prefix=$2 level
  shift 2
  echo "| $heading | \`vantrel /bin/true\` | \`$baseline\` | Ratio (median of pairs) | System calls of one launch |"
  echo "|---:|---:|---:|---:|---:|"
  for level in "$@"; do
    printf '| %s | %.2f ms | %.2f ms | %.2f | %s |\n' "$level" \
      "$(calc "$(get "$prefix.$level.command_us") / 1000")" \
      "$(calc "$(get "$prefix.$level.baseline_us") / 1000")" "$(get "$prefix.$level.ratio")" \
      "$(get "$prefix.$level.syscalls")"
  done
}

verdict() {
  if ! $full; then echo "(smoke run)"; elif [ "$(calc "$1")" = 1 ]; then echo "met"; else echo "not met"; fi
}

# has <key>: the run measured it.
has() {
  [ "$(get "$1")" != "?" ]
}

# vm_verdict <awk condition>: as verdict, for the figures of the cgroup v2 machine.
vm_verdict() {
  if [ "$(get vm.mode)" != full ]; then echo "(smoke run)"; elif [ "$(calc "$1")" = 1 ]; then echo "met"; else echo "not met"; fi
}

# gzip_rows <key prefix> <where>: the rows of the gzip table for one machine.
gzip_rows() {
  local prefix=$1 where=$2 mode against
  for mode in plain core quota; do
    against="1"
    [ "$mode" = plain ] || against=$(get "$prefix.$mode.ratio")
    echo "| $where | $mode | $(get "$prefix.$mode.per_second") | $(get "$prefix.$mode.rounds_per_second") | $against | $(get "$prefix.$mode.failed") |"
  done
}

# Launch cost per live entry between no entries and the largest level.
first=${level_list[0]}
last=${level_list[${#level_list[@]} - 1]}
v_first=$(get "launch.$first.command_us")
per_entry=$(calc "($(get "launch.$last.command_us") - $v_first) / ($last - $first)")
# The same for entries of the launched program's own name, from the launch without entries.
per_related="?"
if [ "${#related_list[@]}" -gt 0 ]; then
  related_last=${related_list[${#related_list[@]} - 1]}
  per_related=$(calc "($(get "related.$related_last.command_us") - $v_first) / ($related_last - $first)")
fi
ratio_empty=$(get "launch.$first.ratio")
quota_rate=$(get quota.per_second)
# The median of the repetitions where there are several, else the one figure.
wait_lines=$(grep -E '^ProcessWaitLatency' "$dir/micro.txt" || true)
wait_line=$(grep -m 1 '_median ' <<<"$wait_lines" || head -n 1 <<<"$wait_lines")
wait_value=$(awk '{ print $2 " " $3 }' <<<"$wait_line")
wait_us=$(awk '{ v = $2; if ($3 == "ms") v *= 1000; if ($3 == "ns") v /= 1000; print v }' <<<"$wait_line")

{
  echo "# Launch performance"
  echo
  echo "Measured $(get run.date) on $(get machine.cpu), $(get machine.cores) cores, kernel" \
    "$(get machine.kernel); commit $(get run.commit), $(get run.build_type) build."
  echo "Load average (1, 5, 15 min) at the start: $(get run.load_start); at the end:" \
    "$(get run.load_end). Other work shared the machine, so the figures carry its noise."
  echo "Whole launches run in a private mount namespace with a cgroup v1 \`vantrelset\` of" \
    "$cores CPUs; every launch is timed from its spawn to its reaping."
  echo
  echo "## Launch cost against live registry entries"
  echo
  echo "Core mode, $cores candidate cores; medians of $pairs interleaved pairs. Live entries are" \
    "registry lines of running sleepers with their real start times, spread over the candidate cores."
  echo
  entry_table "Live entries" launch "${level_list[@]}"
  printf '| the floor: fork, join `vantrelset`, execute | %.2f ms | %.2f ms | %.2f | %s |\n' \
    "$(calc "$(get floor.command_us) / 1000")" "$(calc "$(get floor.baseline_us) / 1000")" \
    "$(get floor.ratio)" "$(get floor.syscalls)"
  echo
  steps=()
  for level in "${level_list[@]:1}"; do
    steps+=("$(printf '%.1f µs from %s to %s entries' \
      "$(calc "($(get "launch.$level.command_us") - $v_first) / ($level - $first)")" "$first" "$level")")
  done
  echo "Cost of one live entry: $(IFS=';'; echo "${steps[*]}" | sed 's/;/; /g')."
  echo
  if [ "${#related_list[@]}" -gt 0 ]; then
    echo "A launch checks only that the pid of another program's entry still exists (one" \
      "\`kill(pid, 0)\`). The entries it counts, those of its own name and of its application" \
      "groups, must be the recorded process: one status query of the process's /proc directory" \
      "confirms it when the directory was made at the process's start (a launcher looks up" \
      "the child it forks; so does this suite for its sleepers), and the stat line is read for" \
      "the start time otherwise. With the live entries named \`true\` and sharing on (so that" \
      "they load the cores but keep no launch waiting):"
    echo
    entry_table "Live entries of the launched name" related "${related_list[@]}"
    echo
    printf 'Cost of one live entry of the launched name: %.1f µs from %s to %s entries.\n' \
      "$per_related" "$first" "$related_last"
    echo
  fi
  if [ "${#tree_list[@]}" -gt 0 ]; then
    echo "Running commands as launchers leave them, each with its registry line and a cgroup of" \
      "its own below \`vantrelset\` that holds it (sleepers of another program's name, sharing off):"
    echo
    entry_table "Running commands' cgroups" tree "${tree_list[@]}"
    echo
  fi
  echo "The floor is a program that does no more than fork, move the child into \`vantrelset\`" \
    "and execute /bin/true, loading only the C library: what no launcher of this kind can" \
    "undercut. System calls are counted with \`strace -f\` over all processes of one run," \
    "/bin/true's own included; the baseline makes $(get baseline.syscalls)."
  echo
  echo "## Bursts with sharing on"
  echo
  echo "Launchers of \`sleep 10\` released at one instant on $cores cores; time until every child" \
    "runs its command, median of $rounds rounds; children per core in each round."
  echo
  echo "| Launchers | Until all placed | Rounds | Children per core (largest spread) | Failed launches |"
  echo "|---:|---:|---|---:|---:|"
  for size in "${size_list[@]}"; do
    printf '| %s | %.2f s | %s ms | %s | %s |\n' "$size" \
      "$(calc "$(get "burst.$size.elapsed_ms") / 1000")" "$(get "burst.$size.rounds_ms")" \
      "$(get "burst.$size.max_spread")" "$(get "burst.$size.failed")"
  done
  echo
  echo "## Quota admission"
  echo
  echo "| Capacity (holders) | Launches of \`sleep 0.05\` | Admissions per second (median of $rounds) | Rounds | Failed launches |"
  echo "|---:|---:|---:|---|---:|"
  echo "| $(get quota.holders) | $(get quota.launches) | $quota_rate | $(get quota.rounds_per_second) | $(get quota.failed) |"
  echo
  if has busy.ratio; then
    echo "## A busy CPU that the registries cannot see"
    echo
    echo "A busy loop started without the launcher holds CPU 0; \`vantrelset\` has CPUs" \
      "$(get busy.cpus). One CPU-bound job (a fixed count of the shell's arithmetic) is launched" \
      "in core mode and, in turn, run without the launcher; medians of $(get busy.rounds) rounds," \
      "each from the start to the end of the command, the launcher's own time included."
    echo
    echo "| The job | Median | Rounds | CPU it ran on (each round) |"
    echo "|---|---:|---|---|"
    echo "| \`vantrel sh -c ...\` | $(get busy.launched_s) s | $(get busy.rounds_launched_s) s | $(get busy.launched_cpus) |"
    echo "| \`sh -c ...\` without the launcher | $(get busy.direct_s) s | $(get busy.rounds_direct_s) s | $(get busy.direct_cpus) |"
    echo
    echo "Ratio of the medians: $(get busy.ratio); the launched job ran on CPU 0, the busy one, in" \
      "$(get busy.launched_on_busy_cpu) of $(get busy.rounds) rounds."
    echo
  fi
  if has gzip.plain.per_second || has vm.gzip.plain.per_second; then
    echo "## Many short gzip commands"
    echo
    echo "\`xargs -P N -n 1 gzip -c\` over text files of $(get gzip.file_kb) KB: plain, and with every" \
      "command launched in core mode and in quota mode (100 % each, so that \`vantrelset\`'s CPUs" \
      "hold N at once); the modes take turns in each round, after a warm-up pass, and a mode's" \
      "figure against plain is the median of the rounds' ratios. This machine (cgroup v1):" \
      "N = $(get gzip.parallel) on as many CPUs, $(get gzip.commands) commands, $(get gzip.rounds)" \
      "rounds, plain xargs under taskset on the same CPUs. The cgroup v2 machine (below):" \
      "N = $(get vm.gzip.parallel), its CPU count, $(get vm.gzip.commands) commands of busybox's" \
      "gzip, $(get vm.guest.rounds) rounds."
    echo
    echo "| Machine | Mode | Commands per second (median) | Rounds | Against plain | Failed launches |"
    echo "|---|---|---:|---|---:|---:|"
    has gzip.plain.per_second && gzip_rows gzip "this machine, cgroup v1"
    has vm.gzip.plain.per_second && gzip_rows vm.gzip "VM, cgroup v2"
    echo
    for key in gzip.core gzip.quota vm.gzip.core vm.gzip.quota; do
      has "$key.first_error" && echo "The first failed launch of $key: \`$(get "$key.first_error")\`" && echo
    done
  fi
  if has vm.launch.ratio; then
    echo "## In the cgroup v2 machine"
    echo
    echo "Measured $(get vm.run.date), commit $(get vm.run.commit), in a qemu guest ($(get vm.machine.qemu), $(get vm.machine.accelerator)," \
      "no KVM) of $(get vm.guest.cpus) CPUs on this machine, Debian's kernel $(get vm.guest.kernel) with" \
      "cgroup v2 alone, the statically linked launcher and timers, busybox for the tools" \
      "(\`timeout\`, \`taskset\`, \`true\` and \`gzip\` are busybox's); \`vantrelset\` made by the" \
      "set-up script. The emulated processor is several times slower than this machine's, so" \
      "only figures of the same guest compare. Host load average at the start:" \
      "$(get vm.run.host_load_start); at the end: $(get vm.run.host_load_end); the machine ran" \
      "$(get vm.run.seconds) s."
    echo
    vm_baseline="timeout 900 taskset -c $(get vm.guest.baseline_core) /bin/true"
    echo "| Launch, medians of $(get vm.guest.pairs) interleaved pairs | Command | \`$vm_baseline\` | Ratio (median of pairs) |"
    echo "|---|---:|---:|---:|"
    printf '| `vantrel /bin/true`, core mode | %.2f ms | %.2f ms | %s |\n' \
      "$(calc "$(get vm.launch.command_us) / 1000")" "$(calc "$(get vm.launch.baseline_us) / 1000")" \
      "$(get vm.launch.ratio)"
    printf '| the floor: fork, move the child into a cgroup, execute | %.2f ms | %.2f ms | %s |\n' \
      "$(calc "$(get vm.floor.command_us) / 1000")" "$(calc "$(get vm.floor.baseline_us) / 1000")" \
      "$(get vm.floor.ratio)"
    echo
    echo "Quota admissions: room for $(get vm.quota.holders) holders of \`sleep 0.05\`," \
      "$(get vm.quota.launches) launches a round, $(get vm.guest.rounds) rounds. The plain loop is" \
      "$(get vm.quota.holders) shell loops side by side, each making a cgroup below \`vantrelset\`," \
      "writing a child's pid to its \`cgroup.procs\`, executing the command there and removing" \
      "the cgroup. Moves are the kernel's \`cgroup_attach_task\` trace events during the part" \
      "(tracefs: $(get vm.guest.tracefs))."
    echo
    echo "| | Admissions per second (median) | Rounds | Moves into a cgroup | Failed launches |"
    echo "|---|---:|---|---:|---:|"
    echo "| \`vantrel sleep 0.05\`, quota mode | $(get vm.quota.per_second) | $(get vm.quota.rounds_per_second) | $(get vm.quota.attach_events) | $(get vm.quota.failed) |"
    echo "| plain shell loop | $(get vm.quota_plain.per_second) | $(get vm.quota_plain.rounds_per_second) | $(get vm.quota_plain.attach_events) | |"
    echo
    echo "Moves during the launch pairs: $(get vm.launch.attach_events); during the gzip rounds:" \
      "$(get vm.gzip.attach_events). The first move of the quota run, as the kernel traced it:" \
      "\`$(get vm.quota.attach_events.first)\`."
    echo
    if has vm.quota.move_ms_median; then
      echo "Time of one write to \`cgroup.procs\` in the kernel (\`cgroup_procs_write\` under the" \
        "function graph tracer, in one more pass of the part that the figures above leave out):"
      echo
      echo "| Pass | Writes | Median | Largest |"
      echo "|---|---:|---:|---:|"
      printf '| 20 launches of `vantrel /bin/true` | %s | %.2f ms | %.2f ms |\n' "$(get vm.launch.moves)" \
        "$(get vm.launch.move_ms_median)" "$(get vm.launch.move_ms_max)"
      printf '| %s quota launches | %s | %.2f ms | %.2f ms |\n' "$(get vm.quota.launches)" \
        "$(get vm.quota.moves)" "$(get vm.quota.move_ms_median)" "$(get vm.quota.move_ms_max)"
      printf '| the plain loop, %s commands | %s | %.2f ms | %.2f ms |\n' "$(get vm.quota.launches)" \
        "$(get vm.quota_plain.moves)" "$(get vm.quota_plain.move_ms_median)" "$(get vm.quota_plain.move_ms_max)"
      echo
    fi
  fi
  echo "## Against the targets"
  echo
  echo "| Target | Measured | |"
  echo "|---|---|---|"
  echo "| \`vantrel /bin/true\` at most 0.75 times the baseline | $ratio_empty | $(verdict "$ratio_empty <= 0.75") |"
  printf '| each live entry adds at most 10 µs: entries of another program | %.1f µs | %s |\n' \
    "$per_entry" "$(verdict "$per_entry <= 10")"
  if [ "$per_related" != "?" ]; then
    printf '| each live entry adds at most 10 µs: entries of the launched name | %.1f µs | %s |\n' \
      "$per_related" "$(verdict "$per_related <= 10")"
  fi
  big=${size_list[${#size_list[@]} - 1]}
  printf '| %s launchers placed within 1 s, per-core counts differing by at most one | %.2f s, spread %s | %s |\n' \
    "$big" "$(calc "$(get "burst.$big.elapsed_ms") / 1000")" "$(get "burst.$big.max_spread")" \
    "$(verdict "$(get "burst.$big.elapsed_ms") <= 1000 && $(get "burst.$big.max_spread") <= 1")"
  echo "| quota admissions at least 60 per second | $quota_rate | $(verdict "$quota_rate >= 60") |"
  echo "| a child's end noticed within 5 ms | ${wait_value:-?} | $(verdict "${wait_us:-1e9} <= 5000") |"
  if has busy.ratio; then
    echo "| beside a busy loop on CPU 0, a launched CPU-bound job within 10 % of its time without the launcher | $(get busy.ratio) | $(verdict "$(get busy.ratio) <= 1.10") |"
  fi
  if has vm.launch.ratio; then
    echo "| cgroup v2 VM: \`vantrel /bin/true\` at most 0.75 times the baseline | $(get vm.launch.ratio) | $(vm_verdict "$(get vm.launch.ratio) <= 0.75") |"
    echo "| cgroup v2 VM: no child moved into its cgroup during the quota run | $(get vm.quota.attach_events) moves | $(vm_verdict "$(get vm.quota.attach_events) == 0") |"
    echo "| cgroup v2: quota admissions at least 72 per second at full speed | VM (emulated, not full speed): $(get vm.quota.per_second), the plain loop $(get vm.quota_plain.per_second) | not measurable here |"
  fi
  if has vm.gzip.quota.ratio; then
    echo "| cgroup v2 VM: gzip in quota mode at least 0.85 of plain | $(get vm.gzip.quota.ratio) | $(vm_verdict "$(get vm.gzip.quota.ratio) >= 0.85") |"
  fi
  echo
  echo "![Launch cost against live registry entries and burst size](launch_cost.png)"
  echo
  echo "## Micro-benchmarks"
  echo
  echo "| Benchmark | Time | CPU | Iterations | |"
  echo "|---|---:|---:|---:|---|"
  # The figures only (the machine is described above); of repetitions the mean and median.
  grep -E '^[A-Za-z_]+(/[^ ]*)? +[0-9.]+ (ns|us|ms|s) ' "$dir/micro.txt" | grep -vE '_(stddev|cv) ' |
    awk '{ printf "| %s | %s %s | %s %s | %s | %s |\n", $1, $2, $3, $4, $5, $6, $7 }' |
    sed 's/ us / µs /g'
} >"$dir/results.md"

if command -v gnuplot >/dev/null; then
  data=$(mktemp -d)
  trap 'rm -rf "$data"' EXIT
  for level in "${level_list[@]}"; do
    echo "$level $(calc "$(get "launch.$level.command_us") / 1000") $(calc "$(get "launch.$level.baseline_us") / 1000")"
  done >"$data/entries"
  for level in "${related_list[@]}"; do
    echo "$level $(calc "$(get "related.$level.command_us") / 1000")"
  done >"$data/related"
  related_plot=""
  if [ "${#related_list[@]}" -gt 0 ]; then
    related_plot=", \"$data/related\" using 1:2 with linespoints lw 2 pt 9 title \"vantrel /bin/true, entries of its own name\""
  fi
  for size in "${size_list[@]}"; do
    echo "$size $(calc "$(get "burst.$size.elapsed_ms") / 1000")"
  done >"$data/bursts"
  gnuplot <<EOF
set terminal pngcairo size 1100,450 font "sans,10"
set output "$dir/launch_cost.png"
set multiplot layout 1,2 title "vantrel on $(get machine.cores) cores, $(get run.date)"
set grid
set key top left Left reverse box opaque
set title "One launch of /bin/true, core mode, $cores candidate cores"
set xlabel "live registry entries on the candidate cores"
set ylabel "median time per launch (ms)"
set yrange [0:*]
plot "$data/entries" using 1:2 with linespoints lw 2 pt 7 title "vantrel /bin/true", \
     "$data/entries" using 1:3 with linespoints lw 2 pt 5 title "$baseline", \
     $(calc "$(get floor.command_us) / 1000") with lines dt 2 lw 2 title "floor: fork, join vantrelset, execute"$related_plot
set title "Burst of launchers of sleep 10, sharing on"
set xlabel "launchers started at once"
set ylabel "time until all are placed (s)"
set xrange [0:$(calc "$big * 1.1")]
set yrange [0:$(calc "top > 1.2 ? top : 1.2" -v top="$(calc "$(get "burst.$big.elapsed_ms") / 1000 * 1.1")")]
plot "$data/bursts" using 1:2 with linespoints lw 2 pt 7 title "median of $rounds rounds", \
     1 with lines dt 2 lw 1 title "target: 1 s"
unset multiplot
EOF
else
  echo "report.sh: gnuplot is not installed; no plot" >&2
fi

echo "launch ratio, empty registries: $ratio_empty (vantrel $(get "launch.$first.command_us") us," \
  "baseline $(get "launch.$first.baseline_us") us)"
echo "floor ratio: $(get floor.ratio)"
printf 'launch cost per live entry: %.1f us\n' "$per_entry"
[ "$per_related" = "?" ] || printf 'launch cost per live entry of the launched name: %.1f us\n' "$per_related"
for size in "${size_list[@]}"; do
  echo "burst of $size: all placed after $(get "burst.$size.elapsed_ms") ms, per-core spread" \
    "$(get "burst.$size.max_spread")"
done
echo "quota admissions per second: $quota_rate"
echo "child end noticed after: ${wait_value:-?}"
if has busy.ratio; then
  echo "busy CPU 0: the launched job took $(get busy.ratio) times its time without the launcher" \
    "($(get busy.launched_s) s against $(get busy.direct_s) s)"
fi
if has gzip.plain.per_second; then
  echo "gzip: core mode $(get gzip.core.ratio), quota mode $(get gzip.quota.ratio) of plain xargs"
fi
if has vm.launch.ratio; then
  echo "cgroup v2 VM: launch ratio $(get vm.launch.ratio), floor $(get vm.floor.ratio); quota admissions" \
    "$(get vm.quota.per_second)/s (plain loop $(get vm.quota_plain.per_second)/s), moves $(get vm.quota.attach_events);" \
    "gzip core $(get vm.gzip.core.ratio), quota $(get vm.gzip.quota.ratio) of plain"
fi
echo "report: $dir/results.md"
