# shellcheck shell=bash
# Shared harness of the end-to-end tests; each tests/e2e/test_*.sh sources it first.
#
# The test re-executes itself in a private mount namespace, where /tmp, /etc (an overlay),
# /dev (with /dev/log read by syslog_sink) and /sys/fs/cgroup are the test's own. On cgroup v1
# the cgroup tree is a subtree of the host hierarchies made for this test alone and removed when
# it ends; the v2 tree is a plain file tree on a tmpfs. Nothing outside the namespace and the
# test's own cgroup subtree changes.
#
# Environment: VANTREL (the launcher under test), VANTREL_STATUS (the status program under
# test), SYSLOG_SINK (the syslog_sink helper);
# E2E_STAGED_PROGRAMS may name further variables that hold programs the script runs, so that
# they are staged like these.
# Exit status: 0 pass, 1 fail, 77 skip.

set -o pipefail
set -o errtrace
set -u

E2E_NAME=$(basename "$0" .sh)
E2E_DIR=$(cd "$(dirname "$0")" && pwd)
# The host set-up script, which some tests run against their own cgroup tree.
SETUP_SCRIPT=$(readlink -f "$E2E_DIR/../../scripts/setup-vantrelset.sh")
E2E_SKIP_STATUS=77
E2E_CGROUP_PREFIX=vantrel-e2e-
E2E_HOST_CGROUP=/sys/fs/cgroup

e2e_say() { printf '%s: %s\n' "$E2E_NAME" "$*" >&2; }

# To standard error, so that a skip inside a command substitution is still seen.
e2e_skip() {
  printf 'SKIP: %s: %s\n' "$E2E_NAME" "$*" >&2
  exit "$E2E_SKIP_STATUS"
}

# --- the part outside the namespace --------------------------------------------------------------

# Kills every process that is still in the given cgroup directory tree (they were all put there
# by launchers this test started), moves stragglers back to the hierarchy root and removes the
# directories leaf first.
e2e_remove_cgroup_tree() {
  local root=$1 tree=$2
  [ -d "$tree" ] || return 0
  local pids="" pid
  for _ in $(seq 1 50); do
    pids=$(find "$tree" -name cgroup.procs -exec cat {} + 2>/dev/null | sort -u | tr '\n' ' ')
    [ -n "${pids// /}" ] || break
    # shellcheck disable=SC2086
    kill -KILL $pids 2>/dev/null
    sleep 0.1
  done
  for pid in $pids; do
    echo "$pid" >"$root/cgroup.procs" 2>/dev/null
  done
  find "$tree" -depth -type d -exec rmdir {} + 2>/dev/null
  if [ -d "$tree" ]; then
    e2e_say "could not remove the test cgroup $tree"
    return 1
  fi
  return 0
}

e2e_host_cpu_hierarchy() {
  local dir
  for dir in "$E2E_HOST_CGROUP/cpu" "$E2E_HOST_CGROUP/cpu,cpuacct"; do
    if [ -f "$dir/cpu.cfs_quota_us" ]; then
      readlink -f "$dir"
      return 0
    fi
  done
  return 1
}

# The v1 hierarchies of the job limits where the host has them: the pids hierarchy's root, and the
# memory cgroup this shell runs in (the machine's own limits on it stay in force below it).
e2e_host_limit_hierarchies() {
  local own
  [ -f "$E2E_HOST_CGROUP/pids/cgroup.procs" ] && echo "$E2E_HOST_CGROUP/pids"
  own=$(awk -F : '$2 == "memory" { print $3 }' /proc/self/cgroup)
  [ -n "$own" ] && [ -f "$E2E_HOST_CGROUP/memory$own/cgroup.procs" ] &&
    readlink -f "$E2E_HOST_CGROUP/memory$own"
  return 0
}

# Subtrees of earlier runs whose test shell is gone (a test killed from outside) are removed,
# so a crashed run does not leave the host changed for good.
e2e_sweep_stale_cgroups() {
  local hierarchy dir owner
  for hierarchy in "$E2E_HOST_CGROUP/cpuset" "$(e2e_host_cpu_hierarchy 2>/dev/null)" \
    $(e2e_host_limit_hierarchies); do
    [ -n "$hierarchy" ] && [ -d "$hierarchy" ] || continue
    for dir in "$hierarchy/$E2E_CGROUP_PREFIX"*; do
      [ -d "$dir" ] || continue
      owner=${dir##*"$E2E_CGROUP_PREFIX"}
      [[ $owner =~ ^[0-9]+$ ]] || continue
      [ -d "/proc/$owner" ] && continue
      e2e_remove_cgroup_tree "$hierarchy" "$dir" || true
    done
  done
}

e2e_kill_namespace() {
  local ns=$1 proc
  # Never the host's own namespace: that would end processes this test did not start.
  [ -n "$ns" ] && [ "$ns" != "$(readlink /proc/self/ns/mnt)" ] || return 0
  for proc in /proc/[0-9]*; do
    [ "$(readlink "$proc/ns/mnt" 2>/dev/null)" = "$ns" ] && kill -KILL "${proc#/proc/}" 2>/dev/null
  done
  return 0
}

e2e_run_in_namespace() {
  if [ "$(id -u)" -ne 0 ]; then
    e2e_skip "needs root (mount namespaces, cgroups)"
  fi
  command -v unshare >/dev/null || e2e_skip "unshare is not installed"
  if [ -z "${VANTREL:-}" ] || [ ! -x "$VANTREL" ]; then
    e2e_say "VANTREL must name the built launcher (got '${VANTREL:-}')"
    exit 1
  fi
  if [ -z "${SYSLOG_SINK:-}" ] || [ ! -x "$SYSLOG_SINK" ]; then
    e2e_say "SYSLOG_SINK must name the built syslog_sink (got '${SYSLOG_SINK:-}')"
    exit 1
  fi
  VANTREL=$(readlink -f "$VANTREL")
  SYSLOG_SINK=$(readlink -f "$SYSLOG_SINK")
  VANTREL_STATUS=$(readlink -f "${VANTREL_STATUS:-$(dirname "$VANTREL")/status/vantrel-status}")
  export VANTREL SYSLOG_SINK VANTREL_STATUS
  e2e_sweep_stale_cgroups

  E2E_IN_NAMESPACE=1 unshare -m --propagation private -- bash "$0" "$@" &
  local inner=$! own ns="" status=0 held=""
  trap 'kill -TERM "$inner" 2>/dev/null' TERM INT HUP
  own=$(readlink /proc/self/ns/mnt)
  # unshare execs the test shell, so the namespace is known by the inner pid once it exists. It
  # is held open until the end: the number of a namespace that nothing holds goes to the next
  # one made, and the sweep below would end the processes of another test's namespace.
  while :; do
    { exec {held}<"/proc/$inner/ns/mnt"; } 2>/dev/null || {
      held=""
      break
    }
    ns=$(readlink "/proc/self/fd/$held")
    [ "$ns" != "$own" ] && break
    exec {held}<&-
    held=""
    sleep 0.01
  done
  [ -n "$held" ] || ns=""
  while :; do
    wait "$inner" && status=0 || status=$?
    # A trapped signal interrupts wait; go on waiting for the test shell itself.
    kill -0 "$inner" 2>/dev/null || break
  done
  # Normally the test shell has cleaned up; this only matters when it was killed.
  e2e_kill_namespace "$ns"
  [ -z "$held" ] || exec {held}<&-
  local hierarchy
  for hierarchy in "$E2E_HOST_CGROUP/cpuset" "$(e2e_host_cpu_hierarchy 2>/dev/null)" \
    $(e2e_host_limit_hierarchies); do
    [ -n "$hierarchy" ] || continue
    e2e_remove_cgroup_tree "$hierarchy" "$hierarchy/$E2E_CGROUP_PREFIX$inner" || status=1
  done
  exit "$status"
}

if [ -z "${E2E_IN_NAMESPACE:-}" ]; then
  e2e_run_in_namespace "$@"
fi
unset E2E_IN_NAMESPACE

# --- inside the namespace -----------------------------------------------------------------------

E2E_MAIN_PID=$$
# A command killed by a signal must not leave a core file anywhere.
ulimit -c 0
E2E_WORK=""
E2E_SINK_PID=""
E2E_SINK_OUT=""
E2E_CGROUP_NAME=""
E2E_HOST_VIEW=""
E2E_HOST_CPUS=""
E2E_PIDS=()
declare -A E2E_OUTPUT=()
E2E_RUNS=0
RUN_STATUS=""
RUN_STDOUT=""
RUN_STDERR=""
RUN_STDERR_FILE=""
CONFIG_FILE=/etc/quorvane.d/agent.conf

e2e_dump() {
  {
    echo "---- records (syslog sink) ----"
    [ -n "$E2E_SINK_OUT" ] && [ -f "$E2E_SINK_OUT" ] && cat "$E2E_SINK_OUT"
    if [ -f "$CONFIG_FILE" ]; then
      echo "---- $CONFIG_FILE ----"
      cat "$CONFIG_FILE"
    fi
    echo "---- last run: status ${RUN_STATUS:-none} ----"
    [ -n "$RUN_STDOUT" ] && printf 'stdout: %s\n' "$RUN_STDOUT"
    [ -n "$RUN_STDERR" ] && printf 'stderr: %s\n' "$RUN_STDERR"
    local f
    for f in /tmp/core_pids_*.lock /tmp/vantrel_allocations.lock; do
      [ -s "$f" ] || continue
      echo "---- $f ----"
      cat "$f"
    done
    echo "-------------------------------"
  } >&2
}

# The current case of a table-driven test, named in every failure.
E2E_CASE=""

# case_begin <name>: a new case: its records start from nothing.
case_begin() {
  E2E_CASE=$1
  clear_records
}

fail() {
  printf 'FAIL: %s: %s%s\n' "$E2E_NAME" "${E2E_CASE:+[$E2E_CASE] }" "$*" >&2
  [ "$BASHPID" = "$E2E_MAIN_PID" ] && e2e_dump
  exit 1
}

e2e_on_error() {
  local status=$1 line=$2 command=$3
  trap - ERR
  # Inside a command substitution or a background subshell only that subshell ends, quietly; its
  # caller sees the failure and reports it at its own line.
  [ "$BASHPID" = "$E2E_MAIN_PID" ] || exit "$status"
  # A skip raised in a command substitution (pick_cpus, say) is a skip of the whole test.
  [ "$status" -ne "$E2E_SKIP_STATUS" ] || exit "$status"
  printf 'FAIL: %s: %sline %s: command failed with status %s: %s\n' "$E2E_NAME" \
    "${E2E_CASE:+[$E2E_CASE] }" "$line" "$status" "$command" >&2
  local frame=1
  while caller "$frame" >/dev/null 2>&1; do
    printf '  called from %s\n' "$(caller "$frame")" >&2
    frame=$((frame + 1))
  done
  e2e_dump
  exit 1
}
trap 'e2e_on_error "$?" "$LINENO" "$BASH_COMMAND"' ERR

# e2e_is_own_child <pid>: the process exists and this shell is its parent, so the pid is still
# the one this test started.
e2e_is_own_child() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  read -r _ parent _ <<<"$stat"
  [ "$parent" = "$E2E_MAIN_PID" ]
}

e2e_cleanup() {
  local status=$?
  trap - ERR
  [ "$BASHPID" = "$E2E_MAIN_PID" ] || return 0
  local pid
  for pid in "${E2E_PIDS[@]}" $(jobs -p); do
    [ "$pid" = "$E2E_SINK_PID" ] && continue
    # A child already reaped may have passed its pid to a process of someone else.
    e2e_is_own_child "$pid" || continue
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  if [ -n "$E2E_CGROUP_NAME" ]; then
    local hierarchy
    for hierarchy in "$E2E_HOST_VIEW"/*; do
      [ -d "$hierarchy" ] || continue
      e2e_remove_cgroup_tree "$hierarchy" "$hierarchy/$E2E_CGROUP_NAME" || status=1
    done
  fi
  if [ -n "$E2E_SINK_PID" ]; then
    kill -TERM "$E2E_SINK_PID" 2>/dev/null
    wait "$E2E_SINK_PID" 2>/dev/null
  fi
  [ "$status" -eq 0 ] && printf 'PASS: %s\n' "$E2E_NAME"
  exit "$status"
}
trap e2e_cleanup EXIT

# Sets up the test's own /tmp, /etc, /dev with a system-log sink, and the cgroup tree:
#   e2e_begin v1   the real cgroup v1 kernel, a subtree of the test's own (skips without one)
#   e2e_begin v2   a fake cgroup v2 file tree on a tmpfs, no kernel involved
#   e2e_begin v1 cpu,cpuacct   as v1, with the cpu hierarchy named "cpu,cpuacct"
e2e_begin() {
  local cgroups=$1 cpu_dir_name=${2:-cpu}
  if [ "$cgroups" = v1 ]; then
    e2e_check_cgroup_v1
  fi
  E2E_HOST_CPUS=$(e2e_usable_cpus)

  # The checkout may itself live under /tmp, which the test's own tmpfs is about to hide; a
  # descriptor of the old /tmp still reaches what lies beneath the new mount.
  local old_tmp checkout
  checkout=$(cd "$E2E_DIR/../.." && pwd)
  exec {old_tmp}</tmp
  mount -t tmpfs -o mode=1777 e2e-tmp /tmp
  E2E_WORK=/tmp/.vantrel-e2e
  mkdir -m 700 "$E2E_WORK"
  e2e_keep_checkout "$old_tmp" "$checkout" "$(dirname "$VANTREL")"
  e2e_stage_programs "$old_tmp"
  exec {old_tmp}<&-

  # A host configuration file must not leak into the test, so the directory starts empty.
  mkdir "$E2E_WORK/etc-upper" "$E2E_WORK/etc-work"
  mount -t overlay e2e-etc -o "lowerdir=/etc,upperdir=$E2E_WORK/etc-upper,workdir=$E2E_WORK/etc-work" /etc
  rm -rf /etc/quorvane.d

  e2e_private_dev
  e2e_start_sink

  case $cgroups in
    v1) e2e_cgroup_v1 "$cpu_dir_name" ;;
    v2) e2e_cgroup_v2 ;;
    *) fail "e2e_begin: unknown cgroup kind '$cgroups'" ;;
  esac
  cd "$E2E_WORK" || fail "cannot enter $E2E_WORK"
}

# e2e_keep_checkout <old /tmp descriptor> <directory>...: a checkout or build below the old /tmp
# (a clone in /tmp/x) is mounted again at its own path in the test's /tmp, so that the tests
# that read the source tree or the build (the version, the install manifest, the scripts beside
# each other) find them where they were.
e2e_keep_checkout() {
  local old_tmp=$1 path top
  shift
  for path in "$@"; do
    case $path in
      /tmp/?*)
        top=${path#/tmp/}
        top=${top%%/*}
        [ -e "/tmp/$top" ] && continue
        mkdir "/tmp/$top"
        # Not canonicalized: the descriptor's path would name the new /tmp.
        mount --no-canonicalize --bind "/proc/self/fd/$old_tmp/$top" "/tmp/$top" ||
          fail "cannot keep /tmp/$top"
        ;;
    esac
  done
}

# Copies the programs under test that lived below the old /tmp into the test's own, so they
# stay reachable once the new /tmp is mounted.
e2e_stage_programs() {
  local old_tmp=$1 variable path bin=/tmp/.vantrel-e2e-bin
  # Readable by all: some tests run the programs as an unprivileged user.
  mkdir -m 755 "$bin"
  for variable in VANTREL VANTREL_STATUS SYSLOG_SINK SETUP_SCRIPT ${E2E_STAGED_PROGRAMS:-}; do
    path=${!variable}
    # What e2e_keep_checkout made reachable again stays where it is.
    [ -e "$path" ] && continue
    case $path in
      /tmp/*)
        cp -p "/proc/self/fd/$old_tmp/${path#/tmp/}" "$bin/$(basename "$path")" ||
          fail "cannot stage $path"
        printf -v "$variable" '%s' "$bin/$(basename "$path")"
        ;;
    esac
  done
  export VANTREL VANTREL_STATUS SYSLOG_SINK SETUP_SCRIPT
}

# The host's CPUs that this test may also run on: a launcher restricted by its own affinity (a
# CI runner under taskset, say) must pick its cores among these.
e2e_usable_cpus() {
  local host allowed cpu out=()
  read -ra host <<<"$(e2e_expand_cpus "$(e2e_host_cpuset_file cpuset.cpus)")"
  allowed=" $(e2e_expand_cpus "$(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status)") "
  for cpu in "${host[@]}"; do
    [[ $allowed == *" $cpu "* ]] && out+=("$cpu")
  done
  echo "${out[*]}"
}

e2e_host_cpuset_file() {
  local file=$1
  if [ -f "$E2E_HOST_CGROUP/cpuset/$file" ]; then
    head -n 1 "$E2E_HOST_CGROUP/cpuset/$file"
  elif [ -f "$E2E_HOST_CGROUP/$file.effective" ]; then
    head -n 1 "$E2E_HOST_CGROUP/$file.effective"
  elif [ "$file" = cpuset.cpus ]; then
    echo "0-$(($(nproc --all) - 1))"
  else
    echo 0
  fi
}

e2e_check_cgroup_v1() {
  local cpu
  [ "$(findmnt -n -o FSTYPE "$E2E_HOST_CGROUP/cpuset" 2>/dev/null)" = cgroup ] ||
    e2e_skip "no cgroup v1 cpuset hierarchy at $E2E_HOST_CGROUP/cpuset"
  cpu=$(e2e_host_cpu_hierarchy) || e2e_skip "no cgroup v1 cpu hierarchy under $E2E_HOST_CGROUP"
  [ -w "$E2E_HOST_CGROUP/cpuset/cgroup.procs" ] && [ -w "$cpu/cgroup.procs" ] ||
    e2e_skip "the cgroup v1 hierarchies are not writable"
}

e2e_private_dev() {
  local stage=$E2E_WORK/dev node
  mkdir "$stage"
  mount -t tmpfs -o mode=755 e2e-dev "$stage"
  for node in null zero full random urandom tty; do
    [ -e "/dev/$node" ] || continue
    touch "$stage/$node"
    mount --bind "/dev/$node" "$stage/$node"
  done
  ln -s /proc/self/fd "$stage/fd"
  ln -s /proc/self/fd/0 "$stage/stdin"
  ln -s /proc/self/fd/1 "$stage/stdout"
  ln -s /proc/self/fd/2 "$stage/stderr"
  if [ -d /dev/pts ]; then
    mkdir "$stage/pts"
    mount --bind /dev/pts "$stage/pts"
    ln -s pts/ptmx "$stage/ptmx"
  fi
  mkdir "$stage/shm"
  mount -t tmpfs -o mode=1777 e2e-shm "$stage/shm"
  mount --rbind "$stage" /dev
}

e2e_start_sink() {
  E2E_SINK_OUT=$E2E_WORK/syslog.txt
  "$SYSLOG_SINK" /dev/log "$E2E_SINK_OUT" </dev/null &
  E2E_SINK_PID=$!
  for _ in $(seq 1 200); do
    [ -S /dev/log ] && return 0
    kill -0 "$E2E_SINK_PID" 2>/dev/null || fail "syslog_sink did not start"
    sleep 0.01
  done
  fail "syslog_sink did not create /dev/log"
}

# The test's subtree in the host hierarchies gets all the host's CPUs and memory nodes, so a
# "vantrelset" below it may take any of them; it is bound over the hierarchy roots of the
# namespace's own /sys/fs/cgroup.
e2e_cgroup_v1() {
  local cpu_dir_name=$1 host_cpu
  host_cpu=$(e2e_host_cpu_hierarchy)
  E2E_CGROUP_NAME=$E2E_CGROUP_PREFIX$$
  E2E_HOST_VIEW=$E2E_WORK/host-cgroup
  mkdir -p "$E2E_HOST_VIEW/cpuset" "$E2E_HOST_VIEW/cpu"
  mount --bind "$E2E_HOST_CGROUP/cpuset" "$E2E_HOST_VIEW/cpuset"
  mount --bind "$host_cpu" "$E2E_HOST_VIEW/cpu"

  mkdir "$E2E_HOST_VIEW/cpuset/$E2E_CGROUP_NAME" "$E2E_HOST_VIEW/cpu/$E2E_CGROUP_NAME"
  head -n 1 "$E2E_HOST_VIEW/cpuset/cpuset.mems" >"$E2E_HOST_VIEW/cpuset/$E2E_CGROUP_NAME/cpuset.mems"
  head -n 1 "$E2E_HOST_VIEW/cpuset/cpuset.cpus" >"$E2E_HOST_VIEW/cpuset/$E2E_CGROUP_NAME/cpuset.cpus"

  # A test of the job limits (E2E_LIMIT_HIERARCHIES=1) gets the memory and pids hierarchies too.
  local limit limits=()
  if [ -n "${E2E_LIMIT_HIERARCHIES:-}" ]; then
    for limit in $(e2e_host_limit_hierarchies); do
      case $limit in */pids) limits+=(pids) ;; *) limits+=(memory) ;; esac
      mkdir -p "$E2E_HOST_VIEW/${limits[-1]}"
      mount --bind "$limit" "$E2E_HOST_VIEW/${limits[-1]}"
      mkdir "$E2E_HOST_VIEW/${limits[-1]}/$E2E_CGROUP_NAME"
    done
  fi

  mount -t tmpfs -o mode=755 e2e-cgroup "$E2E_HOST_CGROUP"
  mkdir "$E2E_HOST_CGROUP/cpuset" "$E2E_HOST_CGROUP/$cpu_dir_name"
  mount --bind "$E2E_HOST_VIEW/cpuset/$E2E_CGROUP_NAME" "$E2E_HOST_CGROUP/cpuset"
  mount --bind "$E2E_HOST_VIEW/cpu/$E2E_CGROUP_NAME" "$E2E_HOST_CGROUP/$cpu_dir_name"
  for limit in "${limits[@]}"; do
    mkdir "$E2E_HOST_CGROUP/$limit"
    mount --bind "$E2E_HOST_VIEW/$limit/$E2E_CGROUP_NAME" "$E2E_HOST_CGROUP/$limit"
  done
  CGROUP_CPUSET=$E2E_HOST_CGROUP/cpuset
  CGROUP_CPU=$E2E_HOST_CGROUP/$cpu_dir_name
}

e2e_cgroup_v2() {
  mount -t tmpfs -o mode=755 e2e-cgroup2 "$E2E_HOST_CGROUP"
  echo "cpuset cpu io memory pids" >"$E2E_HOST_CGROUP/cgroup.controllers"
  CGROUP_CPUSET=$E2E_HOST_CGROUP
  CGROUP_CPU=$E2E_HOST_CGROUP
}

# --- cgroup helpers -------------------------------------------------------------------------------

# "0-3,8" -> "0 1 2 3 8"
e2e_expand_cpus() {
  local entries=() entry out=()
  IFS=, read -ra entries <<<"$1"
  for entry in "${entries[@]}"; do
    if [[ $entry == *-* ]]; then
      mapfile -t -O "${#out[@]}" out < <(seq "${entry%-*}" "${entry#*-}")
    elif [ -n "$entry" ]; then
      out+=("$entry")
    fi
  done
  echo "${out[*]}"
}

# all_cpus: every CPU of the host, comma-separated.
all_cpus() {
  local cpus=() IFS=' '
  read -ra cpus <<<"$E2E_HOST_CPUS"
  IFS=,
  echo "${cpus[*]}"
}

# Chooses n of the host's CPUs, leaving the first two to the rest of the machine where it can;
# prints them comma-separated, e.g. "2,3,4,5".
pick_cpus() {
  local n=$1 cpus=()
  read -ra cpus <<<"$E2E_HOST_CPUS"
  local first=2
  [ "${#cpus[@]}" -ge $((n + first)) ] || first=0
  [ "${#cpus[@]}" -ge "$n" ] || e2e_skip "needs $n CPUs, the host has ${#cpus[@]}"
  local IFS=,
  echo "${cpus[*]:$first:$n}"
}

# The host administrator's "vantrelset" on the test's v1 subtree: both hierarchies, CPUs and
# memory nodes set (an empty CPU list is allowed, to test a parent without CPUs).
v1_make_vantrelset() {
  local list=$1
  mkdir -p "$CGROUP_CPUSET/vantrelset" "$CGROUP_CPU/vantrelset"
  head -n 1 "$CGROUP_CPUSET/cpuset.mems" >"$CGROUP_CPUSET/vantrelset/cpuset.mems"
  if [ -n "$list" ]; then
    echo "$list" >"$CGROUP_CPUSET/vantrelset/cpuset.cpus"
  fi
}

# On the fake v2 tree: a "vantrelset" with plain files.
v2_make_vantrelset() {
  local list=$1 mems=${2:-0}
  mkdir -p "$CGROUP_CPUSET/vantrelset"
  printf '%s\n' "$list" >"$CGROUP_CPUSET/vantrelset/cpuset.cpus"
  printf '%s\n' "$mems" >"$CGROUP_CPUSET/vantrelset/cpuset.mems"
  : >"$CGROUP_CPUSET/vantrelset/cgroup.procs"
}

# --- configuration ---------------------------------------------------------------------------------

# write_config "<line>" ...: the agent configuration, one argument per line; no argument
# removes the file (all defaults).
write_config() {
  if [ "$#" -eq 0 ]; then
    rm -f "$CONFIG_FILE"
    return 0
  fi
  mkdir -p "$(dirname "$CONFIG_FILE")"
  printf '%s\n' "$@" >"$CONFIG_FILE"
}

# --- running the launcher --------------------------------------------------------------------------

# run_vantrel <command> [args...]: runs the launcher as a user does and waits for it; sets
# RUN_STATUS, RUN_STDOUT, RUN_STDERR. The records it sent are in the sink when this returns.
run_vantrel() {
  E2E_RUNS=$((E2E_RUNS + 1))
  local stdout=$E2E_WORK/run.$E2E_RUNS.out stderr=$E2E_WORK/run.$E2E_RUNS.err
  RUN_STATUS=0
  # A hung launcher ends the test with 137, which no expected status equals.
  timeout -s KILL "${E2E_RUN_LIMIT:-120}" "$VANTREL" "$@" >"$stdout" 2>"$stderr" </dev/null ||
    RUN_STATUS=$?
  RUN_STDOUT=$(cat "$stdout")
  RUN_STDERR=$(cat "$stderr")
  RUN_STDERR_FILE=$stderr
  sync_records
}

# run_status [args...]: runs vantrel-status as a user does; sets RUN_STATUS, RUN_STDOUT,
# RUN_STDERR like run_vantrel.
run_status() {
  E2E_RUNS=$((E2E_RUNS + 1))
  local stdout=$E2E_WORK/status.$E2E_RUNS.out stderr=$E2E_WORK/status.$E2E_RUNS.err
  RUN_STATUS=0
  timeout -s KILL 60 "${E2E_STATUS_PREFIX[@]}" "$VANTREL_STATUS" "$@" >"$stdout" 2>"$stderr" \
    </dev/null || RUN_STATUS=$?
  RUN_STDOUT=$(cat "$stdout")
  RUN_STDERR=$(cat "$stderr")
  RUN_STDERR_FILE=$stderr
}
# A command that run_status puts before the program, such as setpriv to run it as another user.
E2E_STATUS_PREFIX=()

# spawn_vantrel <command> [args...]: starts the launcher in the background; sets SPAWNED_PID
# (the launcher's pid, which its records carry).
spawn_vantrel() {
  local base=$E2E_WORK/spawn.$((++E2E_RUNS))
  "$VANTREL" "$@" >"$base.out" 2>"$base.err" </dev/null &
  SPAWNED_PID=$!
  E2E_PIDS+=("$SPAWNED_PID")
  E2E_OUTPUT[$SPAWNED_PID]=$base
}

# spawn_stopped_vantrel <command> [args...]: as spawn_vantrel, but the process stops itself
# before it becomes the launcher; release_pids then starts a whole burst at the same instant.
spawn_stopped_vantrel() {
  local base=$E2E_WORK/spawn.$((++E2E_RUNS))
  (
    kill -STOP "$BASHPID"
    exec "$VANTREL" "$@"
  ) >"$base.out" 2>"$base.err" </dev/null &
  SPAWNED_PID=$!
  E2E_PIDS+=("$SPAWNED_PID")
  E2E_OUTPUT[$SPAWNED_PID]=$base
  wait_for_state "$SPAWNED_PID" T 10
}

release_pids() {
  kill -CONT "$@"
}

# burst <count> <command> [args...]: starts that many launchers of the command at the same
# instant; sets BURST to their pids.
burst() {
  local count=$1
  shift
  BURST=()
  for _ in $(seq 1 "$count"); do
    spawn_stopped_vantrel "$@"
    BURST+=("$SPAWNED_PID")
  done
  release_pids "${BURST[@]}"
}

# proc_state <pid>: the state letter of /proc/<pid>/stat, empty when the process is gone.
proc_state() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  echo "${stat%% *}"
}

wait_for_state() {
  local pid=$1 state=$2 limit=${3:-10} end
  end=$((SECONDS + limit))
  while [ "$(proc_state "$pid")" != "$state" ]; do
    [ "$SECONDS" -lt "$end" ] || fail "process $pid did not reach state $state within ${limit}s"
    sleep 0.01
  done
}

# alive <pid>: true while the process exists and is not a zombie.
alive() {
  local state
  state=$(proc_state "$1")
  [ -n "$state" ] && [ "$state" != Z ]
}

# gone_within_ms <limit> <pid> [when]: the process ends (a zombie counts as ended) within the
# limit; when says after what, in the failure.
gone_within_ms() {
  local limit=$1 pid=$2 when=${3:-on} started elapsed
  started=$(date +%s%N)
  while alive "$pid"; do
    elapsed=$((($(date +%s%N) - started) / 1000000))
    [ "$elapsed" -lt "$limit" ] || fail "process $pid still runs ${elapsed} ms $when"
    sleep 0.01
  done
}

# wait_vantrel <pid> [limit]: waits for a spawned launcher; sets RUN_STATUS and its output.
wait_vantrel() {
  local pid=$1 limit=${2:-120} end
  end=$((SECONDS + limit))
  while alive "$pid"; do
    [ "$SECONDS" -lt "$end" ] || fail "launcher $pid still runs after ${limit}s"
    sleep 0.05
  done
  RUN_STATUS=0
  wait "$pid" || RUN_STATUS=$?
  RUN_STDOUT=$(cat "${E2E_OUTPUT[$pid]}.out")
  RUN_STDERR=$(cat "${E2E_OUTPUT[$pid]}.err")
}

# --- records ------------------------------------------------------------------------------------------

# The filters below read their input to the end even after the first match: a reader that left
# early would end the writer with SIGPIPE, which pipefail turns into a failed command.

# Every record sent so far is in the sink's file once a marker sent after them has arrived: the
# socket delivers datagrams in order.
sync_records() {
  local token
  token="e2e-sync-$$-$RANDOM-$RANDOM"
  if ! logger -d -u /dev/log -t e2e-sync "$token" 2>/dev/null; then
    sleep 0.5
    return 0
  fi
  for _ in $(seq 1 500); do
    grep -qF "$token" "$E2E_SINK_OUT" && return 0
    sleep 0.01
  done
  fail "the syslog sink did not receive a marker record"
}

# records: the launcher's records in arrival order, one per line: pid TAB level TAB text.
records() {
  sed -nE 's/^<([0-9]+)>.{15} Vantrel\[([0-9]+)\]: (.*)$/\2\t\1\t\3/p' "$E2E_SINK_OUT" |
    awk -F '\t' 'BEGIN { OFS = "\t"; split("emerg alert crit error warning notice info debug", n, " ") }
      { p = $2 % 8; $2 = ($2 >= 8 && $2 < 16) ? n[p + 1] : "priority-" $2; print }'
}

# record_texts [pid]: the texts of all records, or of one process's records, in order.
record_texts() {
  if [ "$#" -eq 0 ]; then
    records | cut -f 3-
  else
    records | PID=$1 awk -F '\t' '$1 == ENVIRON["PID"]' | cut -f 3-
  fi
}

# record_pids_for <exact text>: the pids of the processes that wrote a record with this text.
record_pids_for() {
  records | TEXT=$1 awk -F '\t' '$3 == ENVIRON["TEXT"] { print $1 }'
}

# clear_records: forget the records so far (the next test case starts with none).
clear_records() {
  sync_records
  : >"$E2E_SINK_OUT"
}

# wait_for_record <ERE> [limit]: waits until a record's text matches; prints that record.
wait_for_record() {
  local pattern=$1 limit=${2:-20} end line
  end=$((SECONDS + limit))
  while :; do
    line=$(records | RE=$pattern awk -F '\t' '!found && $3 ~ ENVIRON["RE"] { print; found = 1 }')
    if [ -n "$line" ]; then
      printf '%s\n' "$line"
      return 0
    fi
    if [ "$SECONDS" -ge "$end" ]; then
      printf 'FAIL: %s: no record matching /%s/ within %ss\n' "$E2E_NAME" "$pattern" "$limit" >&2
      return 1
    fi
    sleep 0.02
  done
}

# wait_for_record_count <ERE> <count> [limit]: waits until that many records match.
wait_for_record_count() {
  local pattern=$1 count=$2 limit=${3:-20} end n
  end=$((SECONDS + limit))
  while :; do
    n=$(records | RE=$pattern awk -F '\t' '$3 ~ ENVIRON["RE"] { n++ } END { print n + 0 }')
    [ "$n" -ge "$count" ] && return 0
    if [ "$SECONDS" -ge "$end" ]; then
      printf 'FAIL: %s: %s of %s records matching /%s/ within %ss\n' "$E2E_NAME" "$n" "$count" \
        "$pattern" "$limit" >&2
      return 1
    fi
    sleep 0.02
  done
}

# child_pid_of <launcher pid>: the child's pid from the launcher's "requesting execution" record.
child_pid_of() {
  local launcher=$1
  records | awk -F '\t' -v pid="$launcher" \
    '!found && $1 == pid && $3 ~ / with PID: [0-9]+ requesting execution$/ {
       sub(/ requesting execution$/, "", $3); sub(/.* with PID: /, "", $3); print $3; found = 1 }'
}

# the_launcher / the_child: the pids of the one launcher run since the records were cleared.
the_launcher() {
  local pids
  pids=$(records | awk -F '\t' '$3 ~ / with PID: [0-9]+ requesting execution$/ { print $1 }')
  [ "$(printf '%s\n' "$pids" | grep -c .)" = 1 ] || fail "expected one launcher, found: [$pids]"
  echo "$pids"
}

the_child() {
  local launcher
  launcher=$(the_launcher)
  child_pid_of "$launcher"
}

# last_child: the child of the launcher whose "requesting execution" record came last.
last_child() {
  records | awk -F '\t' '$3 ~ / with PID: [0-9]+ requesting execution$/ { c = $3 }
    END { sub(/ requesting execution$/, "", c); sub(/.* with PID: /, "", c); print c }'
}

# wait_for_child_of <launcher pid>: waits for the "requesting execution" record; prints the pid.
wait_for_child_of() {
  local launcher=$1 end pid
  end=$((SECONDS + ${2:-20}))
  while :; do
    pid=$(child_pid_of "$launcher")
    if [ -n "$pid" ]; then
      echo "$pid"
      return 0
    fi
    if [ "$SECONDS" -ge "$end" ]; then
      printf 'FAIL: %s: launcher %s logged no child\n' "$E2E_NAME" "$launcher" >&2
      return 1
    fi
    sleep 0.02
  done
}

# selected_core_of <child pid>: waits for the child's core record; prints the core.
selected_core_of() {
  local child=$1 line
  line=$(wait_for_record "^Executing: .*, PID: $child\\. Selected core: [0-9]+\$" "${2:-20}")
  echo "${line##*Selected core: }"
}

# --- process facts ------------------------------------------------------------------------------------

proc_start_time() {
  local stat
  stat=$(cat "/proc/$1/stat") || return 1
  stat=${stat##*) }
  echo "$stat" | awk '{ print $20 }'
}

# proc_cpu_ticks <pid>: user plus system time in clock ticks.
proc_cpu_ticks() {
  local stat
  stat=$(cat "/proc/$1/stat") || return 1
  stat=${stat##*) }
  echo "$stat" | awk '{ print $12 + $13 }'
}

proc_cpus_allowed() {
  awk '/^Cpus_allowed_list:/ { print $2 }' "/proc/$1/status"
}

# proc_cgroup <pid> <controller>: the process's cgroup path in that v1 hierarchy.
proc_cgroup() {
  awk -F : -v c="$2" '{ n = split($2, names, ","); for (i = 1; i <= n; i++) if (names[i] == c) print $3 }' \
    "/proc/$1/cgroup"
}

# noted_pid <file>: the pid a job's script noted in the file, once it has.
noted_pid() {
  for _ in $(seq 1 500); do
    [ -s "$1" ] && break
    sleep 0.01
  done
  [ -s "$1" ] || fail "the job noted no process in $1"
  cat "$1"
}

# wait_until_exec <pid> <basename>: waits until the process runs the named program.
wait_until_exec() {
  local pid=$1 name=$2 end exe
  end=$((SECONDS + ${3:-20}))
  while :; do
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || exe=""
    [ "${exe##*/}" = "$name" ] && return 0
    if [ "$SECONDS" -ge "$end" ]; then
      printf 'FAIL: %s: process %s did not start %s (exe: %s)\n' "$E2E_NAME" "$pid" "$name" "$exe" >&2
      return 1
    fi
    sleep 0.01
  done
}

# spawn_quota_holder <quota> <command> [args...]: starts a launcher in quota mode and waits
# until its child has its quota cgroup and runs the command; sets HOLDER_LAUNCHER, HOLDER (the
# child's pid), HOLDER_START (its start time) and HOLDER_CGROUP (its cgroup name,
# quota-<pid>-<start time>-<program>).
spawn_quota_holder() {
  local quota=$1
  shift
  spawn_vantrel "$@"
  HOLDER_LAUNCHER=$SPAWNED_PID
  HOLDER=$(wait_for_child_of "$HOLDER_LAUNCHER")
  wait_for_record "^Executing: $1 with PID: $HOLDER\\. Quota: $quota%\$" >/dev/null
  wait_until_exec "$HOLDER" "$(basename "$1")"
  HOLDER_START=$(proc_start_time "$HOLDER")
  HOLDER_CGROUP=quota-$HOLDER-$HOLDER_START-$(basename "$1")
}

# --- assertions --------------------------------------------------------------------------------------

assert_eq() {
  local expected=$1 actual=$2 what=${3:-value}
  [ "$expected" = "$actual" ] ||
    fail "$what: expected [$expected], got [$actual]"
}

assert_match() {
  local pattern=$1 actual=$2 what=${3:-value}
  [[ $actual =~ $pattern ]] || fail "$what: [$actual] does not match /$pattern/"
}

# assert_stderr <line>...: the last run wrote exactly these lines to standard error.
assert_stderr() {
  local expected
  expected=$(printf '%s\n' "$@")
  [ "$#" -gt 0 ] || expected=""
  assert_eq "$expected" "$RUN_STDERR" "standard error"
}

assert_status() {
  assert_eq "$1" "$RUN_STATUS" "${2:-exit status}"
}

# assert_record <level> <exact text>: some record has this text at this level.
assert_record() {
  local level=$1 text=$2
  records | LEVEL=$level TEXT=$text awk -F '\t' \
    '$2 == ENVIRON["LEVEL"] && $3 == ENVIRON["TEXT"] { found = 1 } END { exit !found }' ||
    fail "no $level record [$text]"
}

# assert_no_record <ERE>: no record's text matches.
assert_no_record() {
  local pattern=$1 hit
  hit=$(records | RE=$pattern awk -F '\t' '!found && $3 ~ ENVIRON["RE"] { print; found = 1 }')
  [ -z "$hit" ] || fail "unexpected record matching /$pattern/: $hit"
}

# assert_records_of <pid> <text>...: the process wrote exactly these records, in this order.
assert_records_of() {
  local pid=$1 expected actual
  shift
  expected=$(printf '%s\n' "$@")
  actual=$(record_texts "$pid")
  [ "$expected" = "$actual" ] ||
    fail "records of pid $pid differ:
expected:
$expected
actual:
$actual"
}

# assert_record_order <text>...: records with these exact texts exist and arrived in this order.
assert_record_order() {
  local texts position=0 text index
  texts=$(record_texts)
  for text in "$@"; do
    index=$(printf '%s\n' "$texts" | TEXT=$text awk -v after="$position" \
      '!found && NR > after && $0 == ENVIRON["TEXT"] { print NR; found = 1 }')
    [ -n "$index" ] || fail "record [$text] missing or not after the record before it in the order"
    position=$index
  done
}

# files_matching <glob>: the paths that match, one per line; nothing when none does.
files_matching() {
  compgen -G "$1" || true
}

# registry_lines <core>: the lines of that core's registry file (nothing when it is missing).
registry_lines() {
  cat "/tmp/core_pids_$1.lock" 2>/dev/null || true
}
