#!/usr/bin/env bash
# Prepares the managed cgroup "vantrelset" that every launcher places its children in. This is
# the host administrator's step: the launcher itself never creates or configures "vantrelset".
# Safe to run again: it changes only what differs and says what it did.
set -euo pipefail

# Installed as vantrel-setup, with the version written in; run from a checkout, the version is
# the project's.
me=vantrel-setup
version="@PROJECT_VERSION@"
if [[ $version == @* ]]; then
  version=$(sed -nE '/^ *VERSION [0-9.]+$/ { s/^ *VERSION //p; q }' \
    "$(dirname "$0")/../CMakeLists.txt" 2>/dev/null) || version=unknown
fi

# out <line>...: writes to standard output; a failed write (a full disk, a closed pipe) ends the
# set-up with status 1 and one line on standard error, as coreutils' programs do.
out() {
  local reason
  # fd 3 is standard output; the substitution catches what printf says of a failed write.
  if ! { reason=$(printf '%s\n' "$@" 2>&1 >&3); } 3>&1; then
    printf '%s: write error%s\n' "$me" "${reason:+: ${reason##*write error: }}" >&2
    exit 1
  fi
}

usage() {
  out "Usage: vantrel-setup [--cpus LIST] [--mems LIST] [--force]
       vantrel-setup --help | --version

Creates and configures the cgroup \"vantrelset\" for the launcher, on cgroup version 1 or 2. One
set-up serves both launcher modes: every command gets a cgroup of its own below vantrelset, on
its core in core mode, with its CPU quota in quota mode.

  --cpus LIST   CPUs of vantrelset, e.g. 2-5 or 0,2,4 (default: those it has, or all CPUs of
                the cgroup root for a new vantrelset). A list that drops a CPU to which a
                command in vantrelset is pinned is refused, naming the commands, and so is
                one (cgroup version 2) too short for the quotas of the holders running.
  --mems LIST   memory nodes of vantrelset (default: those it has, or all memory nodes of the
                cgroup root)
  --force       set such a --cpus list all the same; the kernel then spreads those commands
                over the CPUs left, or the quota holders share them, and the set-up names them
  --help        show this help and exit
  --version     show the version and exit

cgroup version 1: vantrelset is made in the cpuset hierarchy (with its CPUs and memory nodes), in
the cpu hierarchy (\"cpu\", else \"cpu,cpuacct\"), and in the memory and pids hierarchies where
the host mounts them (for the launcher's job limits).

cgroup version 2: the cpuset and cpu controllers are enabled in the root's cgroup.subtree_control,
vantrelset gets its CPUs and memory nodes, and the same two controllers are enabled in
vantrelset's own cgroup.subtree_control. memory and pids, for the launcher's job limits, are
enabled in both where the kernel has them. vantrelset itself holds no process, so commands of
both modes run side by side; with memory enabled below it the kernel refuses processes in
vantrelset itself, where launchers of earlier versions put their core-mode commands.

Either version: the set-up names each job-limit controller the commands' cgroups do not get
(\"job limits: no memory ...\"); vantrelset is ready all the same, and only a launch with that
limit set (Vantrel_ManagedProcessMemoryLimitInMegabytes, Vantrel_ManagedProcessTaskLimit)
fails.

Exit status: 0 when vantrelset is ready, 1 otherwise (the reason on standard error).
Environment: CGROUP_ROOT (default /sys/fs/cgroup). Needs root. See vantrel-setup(8)."
}

say() { out "$me: $*"; }
die() {
  printf '%s: error: %s\n' "$me" "$*" >&2
  exit 1
}

root=${CGROUP_ROOT:-/sys/fs/cgroup}
cpus="" mems="" force=no
while [ "$#" -gt 0 ]; do
  case $1 in
    --cpus) [ "$#" -ge 2 ] || die "--cpus needs a CPU list"; cpus=$2; shift 2 ;;
    --cpus=*) cpus=${1#*=}; shift ;;
    --mems) [ "$#" -ge 2 ] || die "--mems needs a list of memory nodes"; mems=$2; shift 2 ;;
    --mems=*) mems=${1#*=}; shift ;;
    # Earlier versions made a different set-up for each mode on version 2; one serves both now.
    --mode) [ "$#" -ge 2 ] || die "--mode needs core, quota or auto"; shift 2 ;;
    --mode=*) shift ;;
    --force) force=yes; shift ;;
    -h | --help) usage; exit 0 ;;
    --version)
      out "vantrel-setup (Vantrel) $version" \
        "License Apache-2.0: Apache License, Version 2.0 <https://www.apache.org/licenses/LICENSE-2.0>." \
        "This is free software: you are free to change and redistribute it." \
        "There is NO WARRANTY, to the extent permitted by law."
      exit 0
      ;;
    -*)
      printf "%s: unrecognized option '%s'\nTry 'vantrel-setup --help' for more information.\n" \
        "$me" "$1" >&2
      exit 1
      ;;
    *)
      printf "%s: extra operand '%s'\nTry 'vantrel-setup --help' for more information.\n" \
        "$me" "$1" >&2
      exit 1
      ;;
  esac
done
if [ "$(id -u)" -ne 0 ]; then
  die "must be run as root: it creates cgroups and writes their control files under $root"
fi

list_pattern='^[0-9]+(-[0-9]+)?(,[0-9]+(-[0-9]+)?)*$'
for list in "$cpus" "$mems"; do
  [ -z "$list" ] || [[ $list =~ $list_pattern ]] || die "not a CPU or node list: '$list' (e.g. 2-5 or 0,2,4)"
done

# "0-2,5" -> "0 1 2 5", sorted and without repeats, so lists compare whatever their spelling.
expand() {
  local entry entries=() numbers=()
  IFS=, read -ra entries <<<"${1//[[:space:]]/}"
  for entry in "${entries[@]}"; do
    [ -n "$entry" ] || continue
    if [[ $entry == *-* ]]; then
      mapfile -t -O "${#numbers[@]}" numbers < <(seq "${entry%-*}" "${entry#*-}")
    else
      numbers+=("$entry")
    fi
  done
  [ "${#numbers[@]}" -gt 0 ] || return 0
  printf '%s\n' "${numbers[@]}" | sort -nu | tr '\n' ' ' | sed 's/ $//'
}

first_line() { head -n 1 "$1" 2>/dev/null || true; }

# subset <list> <of list>: every number of the first list is in the second.
subset() {
  local n all
  all=" $(expand "$2") "
  for n in $(expand "$1"); do
    [[ $all == *" $n "* ]] || return 1
  done
  return 0
}

# set_list <file> <wanted list> <what> <chosen>: writes the list unless the file already holds
# it. A list the administrator did not choose on this run never replaces one already set, so
# running the script again keeps an earlier --cpus or --mems.
set_list() {
  local file=$1 wanted=$2 what=$3 chosen=$4 current reason
  current=$(first_line "$file")
  if [ "$chosen" = no ] && [ -n "$current" ]; then
    say "$what kept at $current ($file; choose others with --${what%% *})"
    return 0
  fi
  if [ "$(expand "$current")" = "$(expand "$wanted")" ]; then
    say "$what already $wanted ($file)"
    return 0
  fi
  reason=$(write_file "$file" "$wanted") || die "could not write $wanted to $file: $reason"
  say "set $what to $wanted ($file)"
}

# check_pins <cgroup dir> <its CPUs> <new CPUs>: a command pinned to a CPU that the new list
# drops would lose its pin, since the kernel then spreads it over the CPUs left while the
# registry still names its old core. Such a list is refused, naming the commands, unless
# --force is given; then the set-up says which commands lose their pin.
check_pins() {
  local dir=$1 current new n pid allowed cpus name dropped=() lost=()
  current=" $(expand "$2") "
  new=" $(expand "$3") "
  for n in $current; do
    [[ $new == *" $n "* ]] || dropped+=("$n")
  done
  [ "${#dropped[@]}" -gt 0 ] || return 0
  # Every process of the cgroup and of the cgroups the launchers made below it.
  for pid in $(find "$dir" -name cgroup.procs -exec cat {} + 2>/dev/null); do
    allowed=$(awk '/^Cpus_allowed_list:/ { print $2 }' "/proc/$pid/status" 2>/dev/null) || continue
    [ -n "$allowed" ] || continue
    if [[ $allowed =~ ^[0-9]+$ ]]; then cpus=" $allowed "; else cpus=" $(expand "$allowed") "; fi
    # A process allowed all of the cgroup's CPUs is not pinned (quota mode, say).
    [ "$cpus" != "$current" ] || continue
    for n in "${dropped[@]}"; do
      if [[ $cpus == *" $n "* ]]; then
        name=$(cat "/proc/$pid/comm" 2>/dev/null) || name="?"
        lost+=("$name (pid $pid, CPU $allowed)")
        break
      fi
    done
  done
  [ "${#lost[@]}" -gt 0 ] || return 0
  local list
  list=$(printf '%s, ' "${lost[@]}")
  list=${list%, }
  if [ "$force" = no ]; then
    die "--cpus $3 drops CPU ${dropped[*]} of $dir, to which placed commands are pinned: $list; let them end first, or give --force to spread them over the CPUs left"
  fi
  for n in "${lost[@]}"; do
    say "warning: $n loses its pin: the kernel spreads it over CPUs $3 (--force)"
  done
}

# check_pins_of <cgroup dir>: check_pins against the cgroup's CPUs, when --cpus was given.
check_pins_of() {
  local current
  [ "$cpus_chosen" = yes ] && [ -d "$1" ] || return 0
  current=$(first_line "$1/cpuset.cpus")
  [ -n "$current" ] || current=$(first_line "$1/cpuset.cpus.effective")
  [ -z "$current" ] || check_pins "$1" "$current" "$cpus"
}

# check_quota <cgroup dir> <new CPUs>: on version 2 the launchers admit quota holders while the
# CPUs of vantrelset carry their quotas, 100 % each; a shorter list that carries less than the
# holders running hold would leave them sharing fewer CPUs than they were admitted to. It is
# refused, naming the holders, unless --force is given; then the set-up names them.
check_quota() {
  local dir=$1 holder max period pid held=0 carried names=()
  for holder in "$dir"/quota-*; do
    grep -qx 'populated 1' "$holder/cgroup.events" 2>/dev/null || continue
    read -r max period <"$holder/cpu.max" 2>/dev/null || continue
    [[ $max =~ ^[0-9]+$ && $period =~ ^[1-9][0-9]*$ ]] || continue
    held=$((held + max * 100 / period))
    # quota-<pid>-<start time>-<program>
    pid=${holder##*/quota-}
    pid=${pid%%-*}
    names+=("$(cat "/proc/$pid/comm" 2>/dev/null || echo "?") (pid $pid, quota $((max * 100 / period))%)")
  done
  carried=$(($(expand "$2" | wc -w) * 100))
  [ "$held" -gt "$carried" ] || return 0
  local list
  list=$(printf '%s, ' "${names[@]}")
  list=${list%, }
  if [ "$force" = no ]; then
    die "--cpus $2 carries $carried% of CPU quota, less than the $held% that the quota holders running in $dir hold: $list; let them end first, or give --force to have them share the CPUs left"
  fi
  say "warning: the quota holders running in $dir hold $held% of CPU quota, more than the $carried% that CPUs $2 carry (--force): $list"
}

# narrow_children <cgroup dir> <new CPUs>: on version 1 a cpuset cannot lose CPUs that a cpuset
# below it still has, so the cgroups the launchers made below vantrelset are narrowed first,
# deepest first: to the CPUs of the new list they had, or to all of it when they had none.
narrow_children() {
  local child current n list new keep reason
  new=" $(expand "$2") "
  while IFS= read -r child; do
    current=$(first_line "$child/cpuset.cpus")
    [ -n "$current" ] || continue
    keep=()
    for n in $(expand "$current"); do
      [[ $new != *" $n "* ]] || keep+=("$n")
    done
    list=$2
    [ "${#keep[@]}" -eq 0 ] || list=$(IFS=,; echo "${keep[*]}")
    [ "$(expand "$current")" != "$(expand "$list")" ] || continue
    reason=$(write_file "$child/cpuset.cpus" "$list") ||
      die "could not write $list to $child/cpuset.cpus: $reason"
    say "set cpus of $child to $list"
  done < <(find "$1" -depth -mindepth 1 -type d)
}

# widen_for_move <cgroup dir> <new CPUs>: on version 1 a cpuset may hold only CPUs that its
# parent has, so before the cgroups below vantrelset are given CPUs of the new list that
# vantrelset lacks, vantrelset takes them on beside its own; its list becomes the new one once
# they are narrowed.
widen_for_move() {
  local dir=$1 current union reason
  current=$(first_line "$dir/cpuset.cpus")
  [ -n "$current" ] && ! subset "$2" "$current" || return 0
  # A list that keeps all of vantrelset's CPUs is set as it is: the cgroups below keep theirs.
  ! subset "$current" "$2" || return 0
  union=$(expand "$current,$2" | tr ' ' ',')
  reason=$(write_file "$dir/cpuset.cpus" "$union") ||
    die "could not write $union to $dir/cpuset.cpus: $reason"
}

# write_file <file> <text>: writes the text; on failure prints the system's reason (what the
# shell said after its last colon: "Device or resource busy", "Read-only file system").
write_file() {
  local reason
  reason=$({ echo "$2" >"$1"; } 2>&1) && return 0
  echo "${reason##*: }"
  return 1
}

make_dir() {
  if [ -d "$1" ]; then
    say "exists: $1"
  else
    mkdir "$1" || die "could not create $1"
    say "created $1"
  fi
}

# Controller names of a cgroup.controllers or cgroup.subtree_control file, one per line.
controllers_in() {
  first_line "$1" | tr ' ' '\n' | sed 's/^+//' | grep -v '^$' || true
}

# The controllers of the launcher's job limits, and the settings that need them.
limit_controllers="memory pids"
declare -A limit_setting=([memory]=Vantrel_ManagedProcessMemoryLimitInMegabytes
  [pids]=Vantrel_ManagedProcessTaskLimit)
# Those the commands' cgroups do not get, each as "<controller> (<why>)".
limits_lacking=()

lacking() {
  local entry
  for entry in "${limits_lacking[@]}"; do
    [ "${entry%% *}" != "$1" ] || return 0
  done
  return 1
}

# enable_controllers <cgroup dir>: cpuset and cpu for the children of that cgroup, which neither
# mode works without, and memory and pids for the launcher's job limits where the kernel has them
# and the parent passed them on. One write enables all; when the kernel refuses it, cpuset and
# cpu must pass on their own, and each limit controller is tried alone so that the one refused is
# named. Both modes work without the limit controllers: only a launch with that limit set fails.
enable_controllers() {
  local dir=$1 control=$1/cgroup.subtree_control controller wanted=() missing=() optional=()
  local reason
  for controller in cpuset cpu $limit_controllers; do
    if [[ " $limit_controllers " == *" $controller "* ]]; then
      if ! controllers_in "$root/cgroup.controllers" | grep -qx "$controller"; then
        lacking "$controller" || limits_lacking+=("$controller (the kernel has no $controller controller)")
        continue
      fi
      ! lacking "$controller" || continue
    fi
    wanted+=("$controller")
    controllers_in "$control" | grep -qx "$controller" && continue
    if [[ " $limit_controllers " == *" $controller "* ]]; then
      optional+=("+$controller")
    else
      missing+=("+$controller")
    fi
  done
  if [ "$((${#missing[@]} + ${#optional[@]}))" -eq 0 ]; then
    say "${wanted[*]} already enabled for the children of $dir"
    return 0
  fi
  local all=("${missing[@]}" "${optional[@]}")
  if reason=$(write_file "$control" "${all[*]}"); then
    say "enabled ${all[*]} in $control"
    return 0
  fi
  if [ "${#missing[@]}" -gt 0 ]; then
    reason=$(write_file "$control" "${missing[*]}") ||
      die "could not enable ${missing[*]} in $control: $reason (a cgroup that holds processes cannot pass controllers to children on cgroup v2)"
    say "enabled ${missing[*]} in $control"
  fi
  for controller in "${optional[@]}"; do
    if reason=$(write_file "$control" "$controller"); then
      say "enabled $controller in $control"
      continue
    fi
    controller=${controller#+}
    # The kernel passes a domain controller on only from a cgroup without processes of its
    # own, the root aside (the only cgroup without a cgroup.type), and never from a threaded
    # subtree; processes beside threaded controllers make a cgroup such a subtree's root.
    if [ -f "$dir/cgroup.type" ] && [ -n "$(first_line "$dir/cgroup.procs")" ]; then
      reason="$reason: $dir holds processes of its own"
      [ "$dir" != "$cgroup" ] ||
        reason="$reason, which launchers of earlier versions put there in core mode; run the set-up again once they have ended"
    elif [[ $(first_line "$dir/cgroup.type") == *threaded* ]]; then
      reason="$reason: $dir is of type '$(first_line "$dir/cgroup.type")', below which the kernel passes on no domain controller"
    fi
    say "warning: could not enable $controller in $control: $reason"
    limits_lacking+=("$controller (not enabled in $control)")
  done
}

# Controllers that may share a cgroup with processes of its own on version 2.
threaded_controllers="cpuset cpu pids perf_event"

# report_limits: which job limits the commands' cgroups can have.
report_limits() {
  local lacking controller
  if [ "${#limits_lacking[@]}" -eq 0 ]; then
    say "job limits: memory and pids enabled for the commands' cgroups"
    return 0
  fi
  for lacking in "${limits_lacking[@]}"; do
    controller=${lacking%% *}
    say "job limits: no $lacking: a launch with ${limit_setting[$controller]} set fails"
  done
}

# note_domain_controllers <cgroup dir>: names the domain controllers its children get, since with
# any of them the kernel takes no process into the cgroup itself. This launcher never puts one
# there; earlier versions put their core-mode commands there.
note_domain_controllers() {
  local controller domain=()
  for controller in $(controllers_in "$1/cgroup.subtree_control"); do
    [[ " $threaded_controllers " == *" $controller "* ]] || domain+=("$controller")
  done
  [ "${#domain[@]}" -gt 0 ] || return 0
  say "note: $1/cgroup.subtree_control enables ${domain[*]}: the kernel then refuses processes in $1 itself, which this launcher never puts there but launchers of earlier versions did in core mode"
}

[ -d "$root" ] || die "no cgroup file system at $root"

if [ -f "$root/cgroup.controllers" ]; then
  say "cgroup version 2 at $root"
  for controller in cpuset cpu; do
    controllers_in "$root/cgroup.controllers" | grep -qx "$controller" ||
      die "the $controller controller is not available in $root (cgroup.controllers: $(first_line "$root/cgroup.controllers"))"
  done
  root_cpus=$(first_line "$root/cpuset.cpus.effective")
  [ -n "$root_cpus" ] || root_cpus="0-$(($(nproc --all) - 1))"
  root_mems=$(first_line "$root/cpuset.mems.effective")
  [ -n "$root_mems" ] || root_mems=0
  cpus_chosen=$([ -n "$cpus" ] && echo yes || echo no)
  mems_chosen=$([ -n "$mems" ] && echo yes || echo no)
  cpus=${cpus:-$root_cpus}
  mems=${mems:-$root_mems}
  subset "$cpus" "$root_cpus" || die "CPUs $cpus are not all among the host's CPUs $root_cpus"
  subset "$mems" "$root_mems" || die "memory nodes $mems are not all among the host's nodes $root_mems"

  cgroup=$root/vantrelset
  enable_controllers "$root"
  make_dir "$cgroup"
  set_list "$cgroup/cpuset.mems" "$mems" "mems" "$mems_chosen"
  check_pins_of "$cgroup"
  [ "$cpus_chosen" = no ] || check_quota "$cgroup" "$cpus"
  set_list "$cgroup/cpuset.cpus" "$cpus" "cpus" "$cpus_chosen"
  enable_controllers "$cgroup"
  note_domain_controllers "$cgroup"
  report_limits
  say "vantrelset is ready (cpus $(first_line "$cgroup/cpuset.cpus"), mems $(first_line "$cgroup/cpuset.mems"))"
  exit 0
fi

cpuset=$root/cpuset
[ -f "$cpuset/cpuset.cpus" ] || die "neither cgroup version 2 ($root/cgroup.controllers) nor a version 1 cpuset hierarchy ($cpuset) found"
say "cgroup version 1 at $root"
root_cpus=$(first_line "$cpuset/cpuset.cpus")
root_mems=$(first_line "$cpuset/cpuset.mems")
cpus_chosen=$([ -n "$cpus" ] && echo yes || echo no)
mems_chosen=$([ -n "$mems" ] && echo yes || echo no)
cpus=${cpus:-$root_cpus}
mems=${mems:-$root_mems}
[ -n "$cpus" ] || die "the cpuset root $cpuset has no CPUs"
subset "$cpus" "$root_cpus" || die "CPUs $cpus are not all among the root's CPUs $root_cpus"
subset "$mems" "$root_mems" || die "memory nodes $mems are not all among the root's nodes $root_mems"

make_dir "$cpuset/vantrelset"
# The kernel takes no process into a cpuset without memory nodes and CPUs; nodes first.
set_list "$cpuset/vantrelset/cpuset.mems" "$mems" "mems" "$mems_chosen"
check_pins_of "$cpuset/vantrelset"
if [ "$cpus_chosen" = yes ]; then
  widen_for_move "$cpuset/vantrelset" "$cpus"
  narrow_children "$cpuset/vantrelset" "$cpus"
fi
set_list "$cpuset/vantrelset/cpuset.cpus" "$cpus" "cpus" "$cpus_chosen"

# The launcher looks for the cpu hierarchy under these two names, in this order.
cpu_hierarchy=""
for dir in "$root/cpu" "$root/cpu,cpuacct"; do
  if [ -d "$dir" ]; then
    cpu_hierarchy=$dir
    break
  fi
done
if [ -n "$cpu_hierarchy" ]; then
  make_dir "$cpu_hierarchy/vantrelset"
else
  say "warning: no cpu hierarchy ($root/cpu or $root/cpu,cpuacct): quota mode will not work"
fi
# The hierarchies of the launcher's job limits, where the host mounts them: the launcher makes
# a job's cgroup below vantrelset in each for its limit.
for controller in $limit_controllers; do
  if [ -f "$root/$controller/cgroup.procs" ]; then
    make_dir "$root/$controller/vantrelset"
  else
    limits_lacking+=("$controller (no $controller hierarchy at $root/$controller)")
  fi
done
report_limits
say "vantrelset is ready (cpus $(first_line "$cpuset/vantrelset/cpuset.cpus"), mems $(first_line "$cpuset/vantrelset/cpuset.mems"))"
