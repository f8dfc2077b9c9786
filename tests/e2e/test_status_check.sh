#!/usr/bin/env bash
# vantrel-status --check on a table of files: every finding as FILE:LINE: level: text (the
# launcher's own records, the form a bad value needs, the hints), exit status 1 when the launcher
# would refuse to start or, with --strict, on any error or hint; the same findings for the file
# written with CR LF line ends and a byte-order mark; every byte of the file that is shown is
# escaped; a named file is read in place of the agent file, and nothing goes to the system log.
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
cases=(clean warned misspelled trailing values cores quota bytes)
# Per case: the file, the findings (FILE: is added), the status without and with --strict.
declare -A content=() output=() status=() strict=()

content[clean]='# shared with other programs
Other_Setting=1
Vantrel_ShareCore=true
Vantrel_ProcessExecutionTimeoutInSeconds="60"'
output[clean]=": the launcher would start with this file (0 records, 0 hints)"
status[clean]=0 strict[clean]=0

content[warned]='Vantrel_ShareCore=true
Vantrel_ShareCore=false'
output[warned]=":2: warning: Duplicate configuration key found: Vantrel_ShareCore. Ignoring duplicate entry.
: the launcher would start with this file (1 record, 0 hints)"
status[warned]=0 strict[warned]=0

content[misspelled]='Vantrel_ShareCores=true
vantrel_sharecore=true
Vantrel_ShareCore = true
Vantrel_ShareCore=yes'
output[misspelled]=":1: hint: the launcher has no key \"Vantrel_ShareCores\" and ignores this line; did you mean Vantrel_ShareCore?
:2: hint: the key \"vantrel_sharecore\" is not Vantrel_ShareCore (keys are case-sensitive), so the launcher ignores this line; write Vantrel_ShareCore=true
:3: hint: the key \"Vantrel_ShareCore \" is not Vantrel_ShareCore (blanks around a key are part of it), so the launcher ignores this line; write Vantrel_ShareCore=true
:4: error: Vantrel_ShareCore expects 'true' or 'false'. Got: yes. Defaulting to 'false'.
:4: note: expected true or false, in any letter case
: the launcher would start with this file (1 record, 3 hints)"
status[misspelled]=0 strict[misspelled]=1

content[trailing]='Vantrel_ProcessExecutionTimeoutInSeconds=2m
Vantrel_ProcessShutdownTimeoutInSeconds=10s
Vantrel_ProcessShutdownTimeoutInSeconds=3'
output[trailing]=":1: hint: Vantrel_ProcessExecutionTimeoutInSeconds=2m is read as 2 seconds: only the leading digits count, \"m\" is ignored
:2: hint: Vantrel_ProcessShutdownTimeoutInSeconds=10s is read as 10 seconds: only the leading digits count, \"s\" is ignored
:3: warning: Duplicate configuration key found: Vantrel_ProcessShutdownTimeoutInSeconds. Ignoring duplicate entry.
: the launcher would start with this file (1 record, 2 hints)"
status[trailing]=0 strict[trailing]=1

content[values]='Vantrel_CoreDistribution=make:2,x,99
Vantrel_ProcessShutdownTimeoutInSeconds=-1
Vantrel_ApplicationGroups=build:make,,cc'
output[values]=":1: error: Vantrel_CoreDistribution - Invalid core ID defined at line: make:2,x,99
:1: note: expected NAME:CORE[,CORE...][;NAME:CORE[,CORE...]...], a name of a program or an application group, each core a decimal CPU number
:2: error: Vantrel_ProcessShutdownTimeoutInSeconds must be non-negative. Got: -1. Defaulting to 5 seconds.
:2: note: expected a whole number of seconds from 0 to 2147483647
:3: error: Vantrel_ApplicationGroups - Application name cannot be empty in configuration file at line: build:make,,cc
:3: note: expected GROUP:PROGRAM[,PROGRAM...][;GROUP:PROGRAM[,PROGRAM...]...]
: the launcher would start with this file (3 records, 0 hints)"
status[values]=0 strict[values]=1

content[cores]="# placement
Vantrel_CoreDistribution=sleep:$first,$beyond${outside:+;web:$outside}"
output[cores]=":2: hint: Vantrel_CoreDistribution: core $beyond for sleep is not a core of this host ($allowed): the launcher records an invalid core ID and places sleep on any core"
if [ -n "$outside" ]; then
  output[cores]+="
:2: hint: Vantrel_CoreDistribution: core $outside for web is not a CPU of vantrelset ($kernel_cpus): a command placed there cannot be pinned to it and fails
: the launcher would start with this file (0 records, 2 hints)"
else
  output[cores]+="
: the launcher would start with this file (0 records, 1 hint)"
fi
status[cores]=0 strict[cores]=1

content[quota]='Vantrel_ShareCore=true
Vantrel_ManagedProcessCpuQuotaPercentage=50%'
output[quota]=":2: error: Vantrel_ManagedProcessCpuQuotaPercentage must be a positive integer with no extra characters. Got: 50%.
:2: note: expected a whole number of percent of one CPU from 1 to 4294967295, with nothing after the digits
: the launcher would refuse to start with this file (1 record, 0 hints)"
status[quota]=1 strict[quota]=1

# An escape sequence, a bell, a tab, a stray Latin-1 byte and a C1 control in values.
content[bytes]=$'Vantrel_ShareCore=\e]0;owned\a\e[2J
Vantrel_ProcessExecutionTimeoutInSeconds=5\t\xe9\xc2\x9b'
output[bytes]=":1: error: Vantrel_ShareCore expects 'true' or 'false'. Got: \\x1B]0;owned\\x07\\x1B[2j. Defaulting to 'false'.
:1: note: expected true or false, in any letter case
:2: hint: Vantrel_ProcessExecutionTimeoutInSeconds=5\\x09\\xE9\\xC2\\x9B is read as 5 seconds: only the leading digits count, \"\\x09\\xE9\\xC2\\x9B\" is ignored
: the launcher would start with this file (1 record, 1 hint)"
status[bytes]=0 strict[bytes]=1

# with_prefix <file> <findings>: each finding line with the file's name in front.
with_prefix() {
  local line
  while IFS= read -r line; do printf '%s%s\n' "$1" "$line"; done <<<"$2"
}

# The agent file would refuse to start; a named file must be read instead of it.
write_config "Vantrel_ManagedProcessCpuQuotaPercentage=0"
for name in "${cases[@]}"; do
  for shape in LF "CR LF" "byte-order mark" "CR LF and a byte-order mark"; do
    case_begin "$name, $shape"
    case $shape in
      LF) printf '%s\n' "${content[$name]}" ;;
      "CR LF") printf '%s\n' "${content[$name]}" | sed 's/$/\r/' ;;
      "byte-order mark") printf '\xef\xbb\xbf%s\n' "${content[$name]}" ;;
      *) printf '\xef\xbb\xbf%s\n' "${content[$name]}" | sed 's/$/\r/' ;;
    esac >"$candidate"
    expected=$(with_prefix "$candidate" "${output[$name]}")
    run_status --check "$candidate"
    assert_status "${status[$name]}"
    assert_eq "$expected" "$RUN_STDOUT" "output"
    assert_eq "" "$RUN_STDERR" "standard error"
    run_status --check --strict "$candidate"
    assert_status "${strict[$name]}" "status with --strict"
    assert_eq "$expected" "$RUN_STDOUT" "output with --strict"
    run_status --check "$candidate" --strict
    assert_status "${strict[$name]}" "status with --strict after the file"
    sync_records
    assert_eq "" "$(record_texts)" "records sent to the system log"
  done
done

case_begin "the agent file by default"
run_status --check
assert_status 1
assert_eq "/etc/quorvane.d/agent.conf:1: error: Vantrel_ManagedProcessCpuQuotaPercentage must be greater than 0. Got: 0.
/etc/quorvane.d/agent.conf:1: note: expected a whole number of percent of one CPU from 1 to 4294967295, with nothing after the digits
/etc/quorvane.d/agent.conf: the launcher would refuse to start with this file (1 record, 0 hints)" \
  "$RUN_STDOUT" "output"
# The launcher agrees.
run_vantrel true
assert_status 1

case_begin "no agent file, and a named file that is not there"
write_config
run_status --check
assert_status 0
assert_eq "/etc/quorvane.d/agent.conf: note: no such file: the launcher runs with all defaults" \
  "$RUN_STDOUT" "output"
run_status --check --strict
assert_status 0 "status with --strict"
run_status --check "$E2E_WORK/missing.conf"
assert_status 2
assert_eq "vantrel-status: cannot read $E2E_WORK/missing.conf: No such file or directory" \
  "$RUN_STDERR" "standard error"

case_begin "a file that cannot be read: the launcher's own record, with the system's reason"
# The agent file itself, unreadable for another user: the check reports what the launcher run
# by that user reports on its standard error.
write_config "Vantrel_ShareCore=true"
chmod 600 "$CONFIG_FILE"
E2E_STATUS_PREFIX=(setpriv --reuid=65534 --regid=65534 --clear-groups)
run_status --check
E2E_STATUS_PREFIX=()
assert_status 1
check_output=$RUN_STDOUT
launcher_error=$(setpriv --reuid=65534 --regid=65534 --clear-groups "$VANTREL" true 2>&1 || true)
record=${launcher_error#vantrel: }
record=${record%%$'\n'*}
[ -n "$record" ] || fail "the launcher reported nothing for an unreadable agent file"
assert_eq "$CONFIG_FILE: error: $record
$CONFIG_FILE: the launcher would refuse to start with this file (1 record, 0 hints)" \
  "$check_output" "output for an unreadable file"
assert_eq "Failed to open file: $CONFIG_FILE: Permission denied" "$record" "the record"
run_status --check "$E2E_WORK"
assert_status 1
assert_eq "$E2E_WORK: error: Failed to open file: $E2E_WORK: Is a directory
$E2E_WORK: the launcher would refuse to start with this file (1 record, 0 hints)" \
  "$RUN_STDOUT" "output for a directory"
write_config

case_begin "usage"
for arguments in "--bogus" "--check a b" "--json extra" "--strict" "--check --json"; do
  # shellcheck disable=SC2086
  run_status $arguments
  assert_status 2
  assert_match "^vantrel-status: .*
Try 'vantrel-status --help' for more information\.$" "$RUN_STDERR" "usage for [$arguments]"
  assert_eq "" "$RUN_STDOUT" "standard output for [$arguments]"
done
run_status --bogus
assert_eq "vantrel-status: unrecognized option '--bogus'
Try 'vantrel-status --help' for more information." "$RUN_STDERR" "an unknown option"
run_status --help
assert_status 0
assert_match "^Usage: vantrel-status \[--json\]" "$RUN_STDOUT" "usage in the help"
assert_match "only reads" "$RUN_STDOUT" "help text"
assert_match "--strict" "$RUN_STDOUT" "--strict in the help"
# A file whose name begins with a dash follows "--".
printf 'Vantrel_ShareCore=true\n' >"$E2E_WORK/-dash.conf"
(cd "$E2E_WORK" && run_status --check -- -dash.conf && assert_status 0 &&
  assert_eq "-dash.conf: the launcher would start with this file (0 records, 0 hints)" \
    "$RUN_STDOUT" "a file named with a dash")
