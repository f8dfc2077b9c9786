#!/usr/bin/env bash
# scripts/run.sh, the first command a new operator types: run as root without sudo, from a
# folder of the caller's, on a host without vantrelset (the test's own cgroup v1 subtree), with
# the caller's standard input. The launcher under test stands in for the build.
source "$(dirname "$0")/lib.sh"

# The scripts are read before the test's own /tmp hides a checkout that lives below /tmp.
scripts_dir=$(readlink -f "$E2E_DIR/../../scripts")
run_script=$(cat "$scripts_dir/run.sh")
setup_script=$(cat "$scripts_dir/setup-vantrelset.sh")

e2e_begin v1
repo=$E2E_WORK/checkout
mkdir -p "$repo/scripts" "$E2E_WORK/caller"
printf '%s\n' "$run_script" >"$repo/scripts/run.sh"
printf '%s\n' "$setup_script" >"$repo/scripts/setup-vantrelset.sh"
chmod 755 "$repo/scripts/run.sh" "$repo/scripts/setup-vantrelset.sh"
cd "$E2E_WORK/caller"

# run_script [args...]: runs scripts/run.sh as an operator does, standard input from RUN_INPUT;
# sets RUN_STATUS, RUN_STDOUT and RUN_STDERR.
run_script() {
  RUN_STATUS=0
  VANTREL=$VANTREL timeout -s KILL 60 "$repo/scripts/run.sh" "$@" \
    <<<"${RUN_INPUT:-}" >"$E2E_WORK/run.out" 2>"$E2E_WORK/run.err" || RUN_STATUS=$?
  RUN_STDOUT=$(cat "$E2E_WORK/run.out")
  RUN_STDERR=$(cat "$E2E_WORK/run.err")
}

# report <label>: the value of one line of the script's report on standard error.
report() {
  sed -n "s/^$1: *//p" <<<"$RUN_STDERR"
}

case_begin "a script of the caller's, on a host without vantrelset, reading standard input"
# It lives long enough for the script to see it run.
printf '#!/bin/sh\nread -r line\necho "got $line in $(pwd)"\nsleep 0.5\n' >job.sh
chmod 755 job.sh
RUN_INPUT=hello run_script ./job.sh
assert_status 0
assert_eq "got hello in $E2E_WORK/caller" "$RUN_STDOUT" "standard output (the command's alone)"
assert_match "created $CGROUP_CPUSET/vantrelset" "$RUN_STDERR" "the set-up's output"
child=$(the_child)
core=$(selected_core_of "$child")
assert_eq "$child" "$(report "command pid")" "reported pid"
assert_eq "$core (registry /tmp/core_pids_$core.lock)" "$(report core)" "reported core"
assert_eq "$core" "$(report "cpus allowed")" "reported CPUs"
# In vantrelset or in the command's own cgroup below it.
assert_match "cpuset:[^ ]*/vantrelset(/[^ /]+)?( |$)" "$(report cgroups)" "reported cgroups"
assert_eq 0 "$(report "exit status")" "reported exit status"

case_begin "a command that ends at once: its exit status, core and cgroup still reported"
run_script sh -c 'exit 3'
assert_status 3
assert_eq 3 "$(report "exit status")" "reported exit status"
core=$(selected_core_of "$(the_child)")
assert_eq "$core (registry /tmp/core_pids_$core.lock)" "$(report core)" "reported core"
assert_match "/vantrelset( |$)" "$(report cgroups)" "reported cgroups"

case_begin "quota mode: the command's own cgroup, no core"
write_config "Vantrel_ManagedProcessCpuQuotaPercentage=50"
# Its cgroup goes when it ends, so it lives long enough to be seen in it.
run_script sh -c 'echo quota; sleep 0.5'
assert_status 0
assert_eq quota "$RUN_STDOUT" "standard output"
child=$(the_child)
assert_match "/vantrelset/(quota-)?$child-[0-9]+" "$(report cgroups)" "reported cgroups"
assert_eq "" "$(report core)" "reported core"
write_config

case_begin "no command"
run_script
assert_status 2
assert_match "^usage: " "$RUN_STDERR" "standard error"
