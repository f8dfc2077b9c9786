#!/usr/bin/env bash
# Soak: 32 launchers at a time run a few hundred commands of every shape (direct, through a link
# of another name, shells, an interpreter that kills itself), first in core mode with sharing on
# and off, then in quota mode. Every launch returns its command's status; while they run, every
# command sits on one core of its candidates, no two related commands share a core when sharing
# is off, and no more quota holders run than fit; at the end the registries hold nothing but the
# line of the last launch and no quota cgroup is left.
source "$(dirname "$0")/lib.sh"
e2e_begin v1
cpus=$(pick_cpus 8)
read -ra cores <<<"${cpus//,/ }"
v1_make_vantrelset "$cpus"
narrow=$(IFS=,; echo "${cores[*]:0:4}")
workers=32
launches_per_worker=6
quota=200
capacity=$((${#cores[@]} * 100 / quota))

bin=$E2E_WORK/bin
mkdir -p "$bin"
ln -s "$(command -v sleep)" "$bin/nap"
ln -s "$(command -v sh)" "$bin/worker"
launcher_comm=$(basename "$VANTREL" | cut -c 1-15)
results=$E2E_WORK/results

# The shells form one group, so they count against each other; sleep and its link nap are
# confined to half the cores; true has no cores of its own and may use any.
settings=(
  "Vantrel_ApplicationGroups=shells:sh,worker,bash"
  "Vantrel_CoreDistribution=shells:$cpus;sleep:$narrow;nap:$narrow;false:$cpus"
  "Vantrel_ProcessExecutionTimeoutInSeconds=60"
)

# soak_command <n>: the n-th command of the mix; sets NAME (what the registry records), CODE
# (the status its launch must return) and COMMAND.
soak_command() {
  local n=$1 pause
  pause=0.$((1 + n % 3))
  case $((n % 8)) in
    0) NAME=sleep CODE=0 COMMAND=(sleep "$pause") ;;
    1) NAME=false CODE=1 COMMAND=(false) ;;
    2) NAME=sh CODE=$((2 + n % 120)) COMMAND=(sh -c "sleep $pause; exit $((2 + n % 120))") ;;
    3) NAME=nap CODE=0 COMMAND=("$bin/nap" "$pause") ;;
    4) NAME=worker CODE=42 COMMAND=("$bin/worker" -c "sleep $pause; exit 42") ;;
    5) NAME=bash CODE=143 COMMAND=(bash -c "sleep $pause; kill -TERM \$\$") ;;
    6) NAME=sh CODE=137 COMMAND=(sh -c "sleep $pause; kill -KILL \$\$") ;;
    7) NAME=true CODE=0 COMMAND=(true) ;;
  esac
}

# soak_worker <id> <phase>: launches its share of commands one after the other and notes for
# each "<phase> <name> <expected status> <status>".
soak_worker() {
  local id=$1 phase=$2 i status
  for ((i = 0; i < launches_per_worker; i++)); do
    soak_command $((id * 3 + i * 5 + ${#phase}))
    status=0
    "$VANTREL" "${COMMAND[@]}" >/dev/null 2>>"$E2E_WORK/worker.$id.err" </dev/null || status=$?
    echo "$phase $NAME $CODE $status" >>"$results"
  done
}

# placed_children: one line "<pid> <start time> <name> <allowed CPUs>" for every command that a
# launcher has placed and started and that still runs: a process in a command's cgroup below
# vantrelset (or in vantrelset itself, where an earlier launcher put it) whose parent is
# a launcher and which no longer runs the launcher itself. The name is the base name of the
# parent's command word, as the registry records it. Processes end while they are read, so a
# file that cannot be read leaves its process out; each kind of file is read by one command for
# all processes at once, so that a sample is quick.
placed_children() {
  local pids=() pid parents=() files=() stats
  mapfile -t pids < <(cat "$CGROUP_CPUSET"/vantrelset/cgroup.procs \
    "$CGROUP_CPUSET"/vantrelset/*/cgroup.procs 2>/dev/null | sort -u)
  [ "${#pids[@]}" -gt 0 ] || return 0
  for pid in "${pids[@]}"; do files+=("/proc/$pid/stat"); done
  # "<pid> <parent> <start time>" of the processes that are no zombies.
  stats=$(cat "${files[@]}" 2>/dev/null |
    awk '{ line = $0; sub(/^.*\) /, "", line); n = split(line, f, " ")
           if (n >= 20 && f[1] != "Z") print $1, f[2], f[20] }' || true)
  [ -n "$stats" ] || return 0
  mapfile -t parents < <(awk '{ print "/proc/" $2 "/cmdline" }' <<<"$stats" | sort -u)
  {
    echo "#stat"
    echo "$stats"
    echo "#comm"
    awk '{ print "/proc/" $1 "/comm" }' <<<"$stats" | xargs grep -H '' 2>/dev/null || true
    echo "#cpus"
    awk '{ print "/proc/" $1 "/status" }' <<<"$stats" |
      xargs grep -H '^Cpus_allowed_list:' 2>/dev/null || true
    echo "#parents"
    grep -a -z -H '' "${parents[@]}" 2>/dev/null | tr '\0' '\n' || true
  } | awk -v launcher="$VANTREL" -v launcher_comm="$launcher_comm" '
    /^#/ { section = $0; next }
    # The file name of a grep line is /proc/<pid>/<file>: the pid is its third piece.
    function owner(line, parts) { split(line, parts, "/"); return parts[3] }
    function value(line) { sub(/^[^:]*:/, "", line); return line }
    section == "#stat" { parent[$1] = $2; start[$1] = $3; next }
    section == "#comm" { comm[owner($0)] = value($0); next }
    section == "#cpus" { v = value(value($0)); gsub(/[ \t]/, "", v); cpus[owner($0)] = v; next }
    section == "#parents" {
      p = owner($0); words[p]++
      if (words[p] == 1) first[p] = value($0)
      if (words[p] == 2) { name = value($0); sub(/^.*\//, "", name); command[p] = name }
    }
    END {
      for (pid in parent) {
        p = parent[pid]
        if (comm[pid] == "" || comm[pid] == launcher_comm || first[p] != launcher) continue
        if (command[p] == "" || cpus[pid] == "") continue
        print pid, start[pid], command[p], cpus[pid]
      }
    }'
}

# still_runs <pid> <start time>: the same process still runs (no zombie, no reused pid).
still_runs() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  read -ra fields <<<"$stat"
  [ "${fields[0]}" != Z ] && [ "${fields[19]}" = "$2" ]
}

# check_core_sample <share>: one look at the placed commands. Each runs on one CPU of its
# candidates; with sharing off, two related ones on one CPU that both still run afterwards
# were placed there together. Sets SAMPLE_SIZE.
check_core_sample() {
  local share=$1 sample pid start name cpu key
  local -A holder=()
  sample=$(placed_children)
  SAMPLE_SIZE=$(grep -c . <<<"$sample" || true)
  while read -r pid start name cpu; do
    [ -n "$pid" ] || continue
    case $name in
      sleep | nap) candidates=$narrow ;;
      *) candidates=$cpus ;;
    esac
    [[ ,$candidates, == *",$cpu,"* ]] ||
      fail "$name (pid $pid) runs on CPUs [$cpu], not on one of its cores $candidates"
    [ "$share" = false ] || continue
    case $name in
      sh | worker | bash) key=shells ;;
      *) key=$name ;;
    esac
    if [ -n "${holder[$key@$cpu]:-}" ]; then
      read -r other other_start other_name <<<"${holder[$key@$cpu]}"
      if still_runs "$other" "$other_start" && still_runs "$pid" "$start"; then
        fail "with sharing off, $other_name (pid $other) and $name (pid $pid) run on core $cpu together"
      fi
    fi
    holder[$key@$cpu]="$pid $start $name"
  done <<<"$sample"
}

# quota_holders: the number of quota cgroups that hold a process. Launchers remove the cgroups
# of their ended commands meanwhile, so a file that cannot be read counts as empty.
quota_holders() {
  local dirs=()
  mapfile -t dirs < <(files_matching "$CGROUP_CPUSET/vantrelset/quota-[0-9]*-[0-9]*-*"
    files_matching "$CGROUP_CPUSET/vantrelset/[0-9]*-[0-9]*")
  if [ "${#dirs[@]}" -eq 0 ]; then
    echo 0
    return 0
  fi
  { grep -l . "${dirs[@]/%//cgroup.procs}" 2>/dev/null || true; } | grep -c . || true
}

# run_phase <phase> <sampler> [args]: all workers at once; the sampler looks at the running
# commands until every worker is done. Sets MOST, the largest sample.
run_phase() {
  local phase=$1 sampler=$2 pids=() id pid running
  shift 2
  for ((id = 0; id < workers; id++)); do
    soak_worker "$id" "$phase" &
    pids+=("$!")
  done
  E2E_PIDS+=("${pids[@]}")
  MOST=0
  local end=$((SECONDS + 150)) samples=0
  while :; do
    "$sampler" "$@"
    samples=$((samples + 1))
    [ "$SAMPLE_SIZE" -gt "$MOST" ] && MOST=$SAMPLE_SIZE
    running=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && running=1 && break; done
    [ "$running" = 1 ] || break
    [ "$SECONDS" -lt "$end" ] || fail "the $phase launches still run after 150 s"
    sleep 0.02
  done
  for pid in "${pids[@]}"; do wait "$pid" || fail "a worker of the $phase phase failed"; done
  e2e_say "$phase: $samples samples, the largest holding $MOST commands"
  local expected=$((workers * launches_per_worker)) finished wrong leftover
  finished=$(awk -v p="$phase" '$1 == p' "$results" | grep -c .)
  assert_eq "$expected" "$finished" "launches of the $phase phase"
  wrong=$(awk -v p="$phase" '$1 == p && $3 != $4 { print $2 " expected " $3 " got " $4 }' "$results")
  [ -z "$wrong" ] || fail "launches of the $phase phase returned other statuses:
$wrong
$(cat "$E2E_WORK"/worker.*.err 2>/dev/null | head -n 20)"
  # Once no command runs, the commands' cgroups are gone and the pattern may name nothing.
  leftover=$(cat "$CGROUP_CPUSET"/vantrelset/cgroup.procs \
    "$CGROUP_CPUSET"/vantrelset/*/cgroup.procs 2>/dev/null || true)
  assert_eq "" "$leftover" "processes left in vantrelset and its cgroups after the $phase phase"
}

check_quota_sample() {
  SAMPLE_SIZE=$(quota_holders)
  [ "$SAMPLE_SIZE" -le "$capacity" ] ||
    fail "$SAMPLE_SIZE quota holders run at once, capacity is $capacity"
}

# registry_contents: every line of every core registry file.
registry_contents() {
  local core
  for core in "${cores[@]}"; do registry_lines "$core"; done
}

quota_cgroups() {
  local hierarchy
  for hierarchy in "$CGROUP_CPUSET" "$CGROUP_CPU"; do
    files_matching "$hierarchy/vantrelset/quota-[0-9]*-[0-9]*-*"
    files_matching "$hierarchy/vantrelset/[0-9]*-[0-9]*"
  done
}

: >"$results"
for share in true false; do
  case_begin "core mode, sharing $share: $((workers * launches_per_worker)) launches, $workers at a time"
  write_config "Vantrel_ShareCore=$share" "${settings[@]}"
  run_phase "share-$share" check_core_sample "$share"
  # On a slow build on a loaded host the sampler may catch too few commands at once to prove
  # anything; the phase then runs once more, with every check again.
  [ "$MOST" -ge 8 ] || run_phase "share-$share-again" check_core_sample "$share"
  [ "$MOST" -ge 8 ] || fail "at most $MOST placed commands were seen at once; the samples proved little"
done

# A launch prunes the cores it scans, and it stops at the first idle one, so lines of ended
# commands may stay on the others; none may name a process that still runs.
case_begin "core mode: once every launch has ended, no registry line names a running process"
run_vantrel true
assert_status 0
core_registries=$(registry_contents)
grep -qx "true:$(last_child):[0-9]*" <<<"$core_registries" ||
  fail "the last launch's line is missing: [$core_registries]"
while IFS=: read -r name pid start; do
  [ -n "$name" ] || continue
  ! still_runs "$pid" "$start" || fail "the line $name:$pid:$start names a running process"
done <<<"$core_registries"

case_begin "quota mode: $((workers * launches_per_worker)) launches, $workers at a time, capacity $capacity"
write_config "Vantrel_ManagedProcessCpuQuotaPercentage=$quota" "${settings[@]}"
run_phase quota check_quota_sample
[ "$MOST" -ge 2 ] || fail "at most $MOST quota holders were seen at once; the samples proved little"
assert_eq "" "$(quota_cgroups)" "quota cgroups once every holder has ended"

case_begin "quota mode: one more launch leaves only its own line in the allocation registry"
run_vantrel true
assert_status 0
assert_match "^true:$(last_child):[0-9]+\$" "$(cat /tmp/vantrel_allocations.lock)" "allocation registry"
assert_eq "" "$(quota_cgroups)" "quota cgroups after the last launch"
assert_eq "$core_registries" "$(registry_contents)" "core registries after the quota launches"
