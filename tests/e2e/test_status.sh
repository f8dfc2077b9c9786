#!/usr/bin/env bash
# vantrel-status while launchers run: live entries with their pids and command lines, stale lines
# counted, quota holders with capacity, a registry a launcher keeps locked, the cgroup tree's
# commands against the registry lines (a registry deleted under a running command, a line of an
# earlier launcher without a cgroup); and it only reads:
# every registry file is byte for byte the same afterwards and none is created.
source "$(dirname "$0")/lib.sh"
e2e_begin v1
cpus=$(pick_cpus 2)
first=${cpus%,*} second=${cpus#*,}
v1_make_vantrelset "$cpus"

# registry_snapshot: every registry file with its mode and content, to compare before and after.
registry_snapshot() {
  local file
  for file in /tmp/core_pids_*.lock /tmp/vantrel_allocations.lock; do
    [ -e "$file" ] || continue
    printf '%s %s %s\n' "$file" "$(stat -c '%a %s %Y' "$file")" "$(sha256sum <"$file")"
  done
}

# json <filter>: applies a jq filter to the last run's standard output.
json() {
  jq -r "$1" <<<"$RUN_STDOUT"
}

case_begin "live and stale entries per core"
cat >"$E2E_WORK/job.sh" <<'SCRIPT'
#!/bin/sh
sleep 30
SCRIPT
chmod +x "$E2E_WORK/job.sh"
write_config "Vantrel_CoreDistribution=sleep:$first;job.sh:$second;true:$first"
spawn_vantrel sleep 30
sleeper=$(wait_for_child_of "$SPAWNED_PID")
wait_until_exec "$sleeper" sleep
# Its line stays behind on the core of sleep once it has ended.
run_vantrel true
assert_status 0
spawn_vantrel "$E2E_WORK/job.sh" "an argument"
script=$(wait_for_child_of "$SPAWNED_PID")
wait_until_exec "$script" dash
before=$(registry_snapshot)

run_status
assert_status 0
[ -z "$RUN_STDERR" ] || fail "standard error: $RUN_STDERR"
assert_match "Managed cgroup vantrelset \(cgroup v1\)" "$RUN_STDOUT" "heading"
kernel_cpus=$(cat "$CGROUP_CPUSET/vantrelset/cpuset.cpus")
assert_match "  CPUs:           $kernel_cpus
  memory nodes:   $(cat "$CGROUP_CPUSET/vantrelset/cpuset.mems")" "$RUN_STDOUT" "vantrelset"
assert_match "  quota mode:     ready" "$RUN_STDOUT" "quota controllers"
assert_match "  core $first: 1 live, 1 stale line
    sleep  pid $sleeper  running [0-9]+s  sleep 30" "$RUN_STDOUT" "core $first"
assert_match "  core $second: 1 live, 0 stale lines
    job.sh  pid $script  running [0-9]+s  /bin/sh $E2E_WORK/job.sh 'an argument'" \
  "$RUN_STDOUT" "core $second"

run_status --json
assert_status 0
assert_eq "$sleeper sleep 30" "$(json ".cores[] | select(.core == $first) | .live[0] |
  \"\(.pid) \(.commandLine | join(\" \"))\"")" "live entry of core $first"
assert_eq "1 1 read" "$(json ".cores[] | select(.core == $first) | \"\(.liveCount) \(.staleLines) \(.state)\"")" \
  "counts of core $first"
assert_eq "number number" "$(json ".cores[0].live[0].pid // 0, .cores[0].staleLines | type" | paste -sd ' ')" \
  "types of pid and count"
assert_eq "$script job.sh" "$(json ".cores[] | select(.core == $second) | .live[0] | \"\(.pid) \(.name)\"")" \
  "live entry of core $second"
assert_eq "$kernel_cpus" "$(json '.cgroup.cpus')" "cgroup CPUs"
assert_eq "$before" "$(registry_snapshot)" "registry files after the reports"
assert_eq "" "$(record_texts | grep -v 'requesting execution\|Executing:\|running on core\|exited' || true)" \
  "records of the reports"

case_begin "a registry that a launcher keeps locked"
flock "/tmp/core_pids_$first.lock" sleep 5 &
locker=$!
E2E_PIDS+=("$locker")
while flock -n "/tmp/core_pids_$first.lock" true; do sleep 0.02; done
run_status --json
assert_status 0
assert_eq "locked" "$(json ".cores[] | select(.core == $first) | .state")" "state of the locked file"
assert_eq "read" "$(json ".cores[] | select(.core == $second) | .state")" "state of the other file"
run_status
assert_match "  core $first: not read: a launcher held its lock for more than 300 ms" "$RUN_STDOUT" \
  "locked core in the text"
kill "$locker" 2>/dev/null
wait "$locker" 2>/dev/null || true

case_begin "without root"
chmod 600 "/tmp/core_pids_$second.lock"
E2E_STATUS_PREFIX=(setpriv --reuid=65534 --regid=65534 --clear-groups)
run_status
E2E_STATUS_PREFIX=()
# A registry it could not read: the report is shown, and the status says the host is not ready.
assert_status 3
assert_match "  core $second: not read: Failed to open: /tmp/core_pids_$second.lock: Permission denied \(run vantrel-status as root\)" \
  "$RUN_STDOUT" "an unreadable registry"
assert_match "note: not running as root" "$RUN_STDOUT" "the note for other users"
chmod 644 "/tmp/core_pids_$second.lock"

case_begin "the cgroup tree against the registries: a deleted registry, a stale line, an earlier launcher's line"
# The tree still shows the script on its core after its registry is gone; a line with no
# cgroup, as an earlier launcher wrote them, is judged by its pid.
script_start=$(proc_start_time "$script")
# The locker's sleep holds the lock until it ends.
flock "/tmp/core_pids_$first.lock" true
rm "/tmp/core_pids_$second.lock"
sleep 30 &
earlier=$!
E2E_PIDS+=("$earlier")
echo "sleep:$earlier:$(proc_start_time "$earlier")" >>"/tmp/core_pids_$first.lock"
before=$(registry_snapshot)
run_status
assert_status 0
# A command in its cgroup has the cgroup's line below it; the line of an earlier launcher has none.
assert_match "  core $first: 2 live, 1 stale line; 1 not in the cgroup tree
    sleep  pid $sleeper  running [0-9]+s  sleep 30
      cgroup vantrelset/core$first-$sleeper-[0-9]+-sleep  1 process  [^
]*
    sleep  pid $earlier  running [0-9]+s  sleep 30  \[not in the cgroup tree: judged by its pid\]
" "$RUN_STDOUT" "core $first"
assert_match "  core $second: 1 live, no registry file; 1 with no registry line
    job.sh  pid $script  running [0-9]+s  /bin/sh $E2E_WORK/job.sh 'an argument'  \[no registry line\]
      cgroup vantrelset/core$second-$script-$script_start-job.sh  2 processes  [^
]*
" "$RUN_STDOUT" "core $second"
run_status --json
assert_status 0
assert_eq "missing 1 1 0 $script false true vantrelset/core$second-$script-$script_start-job.sh" \
  "$(json ".cores[] | select(.core == $second) |
    \"\(.state) \(.liveCount) \(.notInRegistry) \(.notInTree) \(.live[0] | \"\(.pid) \(.inRegistry) \(.inTree) \(.cgroup)\")\"")" \
  "core $second in the document"
assert_eq "2 1 0 1 null" \
  "$(json ".cores[] | select(.core == $first) | \"\(.liveCount) \(.staleLines) \(.notInRegistry) \(.notInTree) \(.live[1].cgroup)\"")" \
  "core $first in the document"
assert_eq "$before" "$(registry_snapshot)" "registry files after the reports"
kill "$earlier"
wait "$earlier" 2>/dev/null || true

case_begin "quota holders with their cgroups and the capacity used"
write_config "Vantrel_ManagedProcessCpuQuotaPercentage=50"
spawn_quota_holder 50 sleep 30
holder=$HOLDER holder_cgroup=$HOLDER_CGROUP
echo "sleep:999999:1" >>/tmp/vantrel_allocations.lock
before=$(registry_snapshot)
run_status --json
assert_status 0
assert_eq "50 $holder vantrelset/$holder_cgroup 50 200 1" \
  "$(json '.settings.quotaPercentage as $q | .quota | "\($q) \(.holders[0].pid) \(.holders[0].cgroup) \(.holders[0].quotaPercentage) \(.totalPercentage) \(.staleLines)"')" \
  "quota facts"
assert_eq "50" "$(json '.quota.usedPercentage')" "capacity used"
run_status
assert_match "Quota holders: 1 live, 1 stale line; capacity used 50% of 200%
    sleep  pid $holder  running [0-9]+s  sleep 30
      cgroup vantrelset/$holder_cgroup  quota 50%" "$RUN_STDOUT" "quota holders"
assert_eq "$before" "$(registry_snapshot)" "registry files after the reports"
[ -d "$CGROUP_CPU/vantrelset/$holder_cgroup" ] || fail "the holder's cgroup is gone"
# A holder whose line is gone still takes its quota.
rm /tmp/vantrel_allocations.lock
run_status --json
assert_status 0
assert_eq "missing 1 50 false vantrelset/$holder_cgroup" \
  "$(json '.quota | "\(.state) \(.notInRegistry) \(.usedPercentage) \(.holders[0].inRegistry) \(.holders[0].cgroup)"')" \
  "a holder without its registry"
assert_eq "" "$(files_matching /tmp/vantrel_allocations.lock)" "registry created by the report"

case_begin "the document's own fields"
run_status --json
assert_status 0
assert_eq "1 number" "$(json '"\(.formatVersion) \(.formatVersion | type)"')" "formatVersion"
assert_eq "$(cat /proc/sys/kernel/hostname)" "$(json '.host')" "host"
generated=$(json '.generatedAt')
assert_match '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$' "$generated" "generatedAt"
age=$(($(date +%s) - $(date -d "$generated" +%s)))
[ "$age" -ge 0 ] && [ "$age" -le 60 ] || fail "generatedAt $generated is $age s from now"
# The document's own fields lead; the facts follow them.
assert_eq "formatVersion generatedAt host runsAsRoot cgroup settings cores" \
  "$(json 'keys_unsorted[0:7] | join(" ")')" "leading top-level fields in order"

case_begin "a host whose settings the launcher refuses is not ready"
write_config "Vantrel_ManagedProcessCpuQuotaPercentage=0"
run_status
assert_status 3
assert_match "the launcher refuses to start" "$RUN_STDOUT" "the refusal in the report"
write_config

case_begin "a host without vantrelset and without registries"
e2e_remove_cgroup_tree "$CGROUP_CPUSET" "$CGROUP_CPUSET/vantrelset"
e2e_remove_cgroup_tree "$CGROUP_CPU" "$CGROUP_CPU/vantrelset"
rm -f /tmp/core_pids_*.lock /tmp/vantrel_allocations.lock
run_status --json
assert_status 3
assert_eq "false missing 1" "$(json '"\(.cgroup.exists) \(.quota.state) \(.cgroup.version)"')" \
  "facts without vantrelset"
assert_eq "" "$(files_matching '/tmp/*.lock')" "registry files created by the report"
run_status
assert_status 3
assert_match "Managed cgroup vantrelset \(cgroup v1\)" "$RUN_STDOUT" "heading without vantrelset"

case_begin "a host without a cgroup file system"
# An empty directory over the cgroup mount, in a namespace of its own: what a container without
# cgroups shows.
RUN_STATUS=0
unshare -m sh -c 'mount -t tmpfs none /sys/fs/cgroup && exec "$0" --json' "$VANTREL_STATUS" \
  >"$E2E_WORK/nocgroup.out" 2>"$E2E_WORK/nocgroup.err" || RUN_STATUS=$?
RUN_STDOUT=$(cat "$E2E_WORK/nocgroup.out")
assert_status 3
assert_eq "" "$(cat "$E2E_WORK/nocgroup.err")" "standard error"
assert_eq "null false" "$(json '"\(.cgroup.version) \(.cgroup.exists)"')" "no version guessed"
assert_match "no cgroup file system" "$(json '.cgroup.problems[0]')" "the problem"
RUN_STATUS=0
unshare -m sh -c 'mount -t tmpfs none /sys/fs/cgroup && exec "$0"' "$VANTREL_STATUS" \
  >"$E2E_WORK/nocgroup.out" 2>&1 || RUN_STATUS=$?
assert_status 3
assert_match "^Managed cgroup vantrelset \(no cgroup file system\)" "$(cat "$E2E_WORK/nocgroup.out")" \
  "heading without a cgroup file system"
