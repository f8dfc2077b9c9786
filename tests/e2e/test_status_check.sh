#!/usr/bin/env bash
# vantrel-status --check on a table of files: the launcher's own records, the hints, and exit
# status 1 exactly when the launcher would refuse to start; a named file is read in place of the
# agent file, and nothing goes to the system log.
source "$(dirname "$0")/lib.sh"
e2e_begin v1
cpus=$(pick_cpus 2)
v1_make_vantrelset "$cpus"
first=${cpus%,*}
kernel_cpus=$(cat "$CGROUP_CPUSET/vantrelset/cpuset.cpus")
# The CPUs the program may run on, as the kernel writes such a list.
allowed=$(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status)
beyond=4095
# A CPU of the host outside vantrelset, when the host has one.
outside=$(for cpu in $E2E_HOST_CPUS; do [[ ,$cpus, == *,$cpu,* ]] || { echo "$cpu"; break; }; done)

candidate=$E2E_WORK/candidate.conf
cases=(clean misspelled trailing cores quota)
declare -A content=() output=() status=()

content[clean]='# shared with other programs
Other_Setting=1
Vantrel_ShareCore=true
Vantrel_ProcessExecutionTimeoutInSeconds="60"'
status[clean]=0
output[clean]="Checking $candidate
The launcher would start with this file (0 records, 0 hints)."

content[misspelled]='Vantrel_ShareCores=true
vantrel_sharecore=true
Vantrel_ShareCore = true
Vantrel_ShareCore=yes'
status[misspelled]=0
output[misspelled]="Checking $candidate
error: Vantrel_ShareCore expects 'true' or 'false'. Got: yes. Defaulting to 'false'.
hint: line 1: the launcher has no key \"Vantrel_ShareCores\" and ignores this line; did you mean Vantrel_ShareCore?
hint: line 2: the key \"vantrel_sharecore\" is not Vantrel_ShareCore (keys are case-sensitive), so the launcher ignores this line; write Vantrel_ShareCore=true
hint: line 3: the key \"Vantrel_ShareCore \" is not Vantrel_ShareCore (blanks around a key are part of it), so the launcher ignores this line; write Vantrel_ShareCore=true
The launcher would start with this file (1 record, 3 hints)."

content[trailing]='Vantrel_ProcessExecutionTimeoutInSeconds=2m
Vantrel_ProcessShutdownTimeoutInSeconds=10s
Vantrel_ProcessShutdownTimeoutInSeconds=3'
status[trailing]=0
output[trailing]="Checking $candidate
warning: Duplicate configuration key found: Vantrel_ProcessShutdownTimeoutInSeconds. Ignoring duplicate entry.
hint: line 1: Vantrel_ProcessExecutionTimeoutInSeconds=2m is read as 2 seconds: only the leading digits count, \"m\" is ignored
hint: line 2: Vantrel_ProcessShutdownTimeoutInSeconds=10s is read as 10 seconds: only the leading digits count, \"s\" is ignored
The launcher would start with this file (1 record, 2 hints)."

content[cores]="Vantrel_CoreDistribution=sleep:$first,$beyond${outside:+;web:$outside}"
status[cores]=0
output[cores]="Checking $candidate
hint: Vantrel_CoreDistribution: core $beyond for sleep is not a core of this host ($allowed): the launcher records an invalid core ID and places sleep on any core"
if [ -n "$outside" ]; then
  output[cores]+="
hint: Vantrel_CoreDistribution: core $outside for web is not a CPU of vantrelset ($kernel_cpus): a command placed there cannot be pinned to it and fails
The launcher would start with this file (0 records, 2 hints)."
else
  output[cores]+="
The launcher would start with this file (0 records, 1 hint)."
fi

content[quota]='Vantrel_ShareCore=true
Vantrel_ManagedProcessCpuQuotaPercentage=50%'
status[quota]=1
output[quota]="Checking $candidate
error: Vantrel_ManagedProcessCpuQuotaPercentage must be a positive integer with no extra characters. Got: 50%.
The launcher would refuse to start with this file (1 record, 0 hints)."

# The agent file would refuse to start; a named file must be read instead of it.
write_config "Vantrel_ManagedProcessCpuQuotaPercentage=0"
for name in "${cases[@]}"; do
  case_begin "$name"
  printf '%s\n' "${content[$name]}" >"$candidate"
  run_status --check "$candidate"
  assert_status "${status[$name]}"
  assert_eq "${output[$name]}" "$RUN_STDOUT" "output"
  assert_eq "" "$RUN_STDERR" "standard error"
  sync_records
  assert_eq "" "$(record_texts)" "records sent to the system log"
done

case_begin "the agent file by default"
run_status --check
assert_status 1
assert_eq "Checking /etc/quorvane.d/agent.conf
error: Vantrel_ManagedProcessCpuQuotaPercentage must be greater than 0. Got: 0.
The launcher would refuse to start with this file (1 record, 0 hints)." "$RUN_STDOUT" "output"
# The launcher agrees.
run_vantrel true
assert_status 1

case_begin "no agent file, and a named file that is not there"
write_config
run_status --check
assert_status 0
assert_eq "Checking /etc/quorvane.d/agent.conf
No such file: the launcher runs with all defaults." "$RUN_STDOUT" "output"
run_status --check "$E2E_WORK/missing.conf"
assert_status 2
assert_eq "vantrel-status: no such file: $E2E_WORK/missing.conf" "$RUN_STDERR" "standard error"

case_begin "usage"
for arguments in "--bogus" "--check a b" "--json extra"; do
  # shellcheck disable=SC2086
  run_status $arguments
  assert_status 2
  assert_match "^Usage: vantrel-status \[--json\]" "$RUN_STDERR" "usage for [$arguments]"
done
run_status --help
assert_status 0
assert_match "only reads" "$RUN_STDOUT" "help text"
