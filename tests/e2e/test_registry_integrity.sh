#!/usr/bin/env bash
# The registries hold when the world around them does not: a full disk with someone taking every
# freed page, other local users locking or planting files at the registry paths, a configuration
# file that is a fifo, and quota cgroups of holders that have ended.
source "$(dirname "$0")/lib.sh"
e2e_begin v1
cpus=$(pick_cpus 2)
IFS=, read -r core_a core_b <<<"$cpus"
v1_make_vantrelset "$cpus"
nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
command -v setpriv >/dev/null || e2e_skip "setpriv is not installed"

# live_sleeper: starts a sleep that outlives the case; sets SLEEPER to "<pid>:<start time>".
live_sleeper() {
  sleep 300 >/dev/null &
  E2E_PIDS+=("$!")
  wait_until_exec "$!" sleep
  SLEEPER="$!:$(proc_start_time "$!")"
}

# on_small_disk <registry path> <content>: the registry file lives alone on a tiny file system
# that is then filled up; a competitor keeps taking every page that comes free.
on_small_disk() {
  local registry=$1 content=$2 disk=$E2E_WORK/disk.$RANDOM
  mkdir "$disk"
  mount -t tmpfs -o size=64k e2e-small "$disk"
  printf '%s' "$content" >"$disk/registry"
  chmod 600 "$disk/registry"
  : >"$registry"
  mount --bind "$disk/registry" "$registry"
  dd if=/dev/zero of="$disk/fill" bs=4096 2>/dev/null || true
  (
    n=0
    while :; do
      dd if=/dev/zero of="$disk/taker.$((n++ % 64))" bs=4096 count=1 2>/dev/null || true
    done
  ) &
  COMPETITOR=$!
  E2E_PIDS+=("$COMPETITOR")
  SMALL_DISK=$disk
}

leave_small_disk() {
  kill "$COMPETITOR" 2>/dev/null || true
  wait "$COMPETITOR" 2>/dev/null || true
  umount "$1"
  umount "$SMALL_DISK"
  rm -f "$1"
}

# padded_line <length> <pid:start>: a registry line of exactly that many bytes with its newline.
padded_line() {
  local length=$1 identity=$2 name
  name=$(printf '%*s' $((length - ${#identity} - 2)) '' | tr ' ' p)
  printf '%s:%s\n' "$name" "$identity"
}

case_begin "a full disk: pruning keeps every live entry"
live=()
for _ in 1 2 3; do
  live_sleeper
  live+=("$SLEEPER")
done
write_config "Vantrel_ShareCore=true" "Vantrel_CoreDistribution=true:$core_a"
registry=/tmp/core_pids_$core_a.lock
# A line of the launched name whose pid now names another process: the scan drops it.
content=$(printf 'sleep:%s\n' "${live[@]}"; echo "true:1:1")
on_small_disk "$registry" "$content"$'\n'
run_vantrel true
assert_status 0
expected=$(printf 'sleep:%s\n' "${live[@]}")
assert_eq "$expected" "$(head -n 3 "$registry")" "live entries after the pruning"
assert_match "^true:[0-9]+:[0-9]+$" "$(tail -n +4 "$registry")" "the new registration"
leave_small_disk "$registry"

case_begin "a full disk: an append that needs space fails and leaves the entries"
live_sleeper
# Nearly one page of live entries: the registration fits only in part, and a part would be a
# torn line after them.
on_small_disk "$registry" "$(padded_line 4090 "$SLEEPER")"$'\n'
before=$(cat "$registry")
run_vantrel true
assert_status 1
assert_record error "Failed to append to file: $registry: No space left on device"
assert_eq "$before" "$(cat "$registry")" "core registry"
leave_small_disk "$registry"

case_begin "a full disk: a rewrite that needs space fails and leaves the entries"
write_config "Vantrel_ManagedProcessCpuQuotaPercentage=10"
live_sleeper
holder=$SLEEPER
# One page exactly, so the new allocation needs a page the disk no longer has.
on_small_disk /tmp/vantrel_allocations.lock "$(padded_line 4096 "$holder")"
before=$(cat /tmp/vantrel_allocations.lock)
run_vantrel true
assert_status 1
assert_record error "Failed to write file: /tmp/vantrel_allocations.lock: No space left on device"
assert_eq "$before" "$(cat /tmp/vantrel_allocations.lock)" "allocation registry"
leave_small_disk /tmp/vantrel_allocations.lock

case_begin "registry files are the launchers' alone"
write_config "Vantrel_CoreDistribution=true:$core_b"
printf 'sleep:1:1\n' >"/tmp/core_pids_$core_b.lock"
chmod 644 "/tmp/core_pids_$core_b.lock"
run_vantrel true
assert_status 0
assert_eq 600 "$(stat -c %a "/tmp/core_pids_$core_b.lock")" "mode of an older registry file"
write_config "Vantrel_CoreDistribution=true:$core_a"
run_vantrel true
assert_eq 600 "$(stat -c %a "/tmp/core_pids_$core_a.lock")" "mode of a new registry file"
# Another user cannot even open the file, so cannot hold its lock to stall every launch.
"${nobody[@]}" flock -n "/tmp/core_pids_$core_b.lock" sleep 60 2>/dev/null &
locker=$!
E2E_PIDS+=("$locker")
sleep 0.2
alive "$locker" && fail "another user holds the registry lock"
write_config "Vantrel_CoreDistribution=true:$core_b" "Vantrel_ProcessExecutionTimeoutInSeconds=5"
run_vantrel true
assert_status 0

# plant <kind> <path>: what another user (or a careless host) leaves at a registry path.
plant() {
  local kind=$1 path=$2
  rm -rf "$path"
  case $kind in
    "a file") "${nobody[@]}" sh -c "echo 'sleep:1:1' >'$path'" ;;
    "a directory") "${nobody[@]}" mkdir "$path" ;;
    "a fifo") "${nobody[@]}" mkfifo "$path" ;;
    "a symbolic link") "${nobody[@]}" ln -s /etc/passwd "$path" ;;
    "a file with 2 links")
      printf 'keep me\n' >"$E2E_WORK/victim"
      ln "$E2E_WORK/victim" "$path"
      ;;
  esac
}

for kind in "a file" "a directory" "a fifo" "a symbolic link" "a file with 2 links"; do
  case_begin "root replaces $kind planted at a registry path"
  path=/tmp/core_pids_$core_b.lock
  plant "$kind" "$path"
  owner=$(stat -c %u "$path")
  write_config "Vantrel_CoreDistribution=true:$core_b"
  run_vantrel true
  assert_status 0
  if [ "$kind" = "a directory" ]; then
    # A directory may hold what is not ours to delete: it is kept aside under a name of its own.
    line=$(wait_for_record "^Set aside a directory owned by uid $owner \\(now $path\\.[A-Za-z0-9]+\\) at $path, which no launcher could use as its registry; creating it afresh\$")
    aside=${line#*(now }
    [ -d "${aside%%)*}" ] || fail "the directory was not kept aside: $line"
    rmdir "${aside%%)*}"
  else
    assert_record warning "Removed $kind owned by uid $owner at $path, which no launcher could use as its registry; creating it afresh"
  fi
  [ -f "$path" ] && [ ! -L "$path" ] || fail "$path is not a regular file now"
  assert_eq "0 1 600" "$(stat -c '%u %h %a' "$path")" "owner, links and mode of the new file"
  assert_match "^true:[0-9]+:[0-9]+$" "$(cat "$path")" "the registration"
done
assert_eq "keep me" "$(cat "$E2E_WORK/victim")" "the other name of the hard-linked file"
head -n 1 /etc/passwd | grep -q "^root:" || fail "/etc/passwd changed"

case_begin "a launcher that is not root keeps refusing what it cannot use"
users_bin=/tmp/.vantrel-e2e-bin
cp "$VANTREL" "$users_bin/vantrel-as-user"
chown 65534 "$CGROUP_CPUSET/vantrelset/cgroup.procs"
path=/tmp/core_pids_$core_b.lock
rm -f "$path"
mkfifo -m 666 "$path"
status=0
(cd / && "${nobody[@]}" timeout -s KILL 60 "$users_bin/vantrel-as-user" true </dev/null >/dev/null 2>&1) ||
  status=$?
assert_eq 1 "$status" "exit status"
assert_record error "Failed to open: $path: Invalid argument"
[ -p "$path" ] || fail "the fifo was removed by a launcher that is not root"
rm -f "$path"

case_begin "a configuration file that is a fifo does not hang the launcher"
rm -f "$CONFIG_FILE"
mkfifo "$CONFIG_FILE"
E2E_RUN_LIMIT=20 run_vantrel true
assert_status 1
assert_record error "Failed to open file: $CONFIG_FILE: Invalid argument"
rm -f "$CONFIG_FILE"

case_begin "a quota holder's cgroup goes when its launcher has reaped it"
write_config "Vantrel_ManagedProcessCpuQuotaPercentage=50"
for command in true "sh -c 'exit 3'" "sleep 0.2"; do
  eval "run_vantrel $command"
  child=$(last_child)
  for hierarchy in "$CGROUP_CPUSET" "$CGROUP_CPU"; do
    left=$(files_matching "$hierarchy/vantrelset/$child-*")
    [ -z "$left" ] || fail "the cgroup of $child ($command) stays: $left"
  done
done
write_config "Vantrel_ManagedProcessCpuQuotaPercentage=50" "Vantrel_ProcessExecutionTimeoutInSeconds=1" \
  "Vantrel_ProcessShutdownTimeoutInSeconds=1"
run_vantrel sh -c "trap '' TERM; sleep 30"
assert_status 124
child=$(last_child)
[ -z "$(files_matching "$CGROUP_CPUSET/vantrelset/$child-*")" ] ||
  fail "the cgroup of a killed holder stays"
