#!/usr/bin/env bash
# The launcher's command line by the conventions users know: "--" ends its options, an unknown
# option is refused before anything is placed or recorded, arguments after the command are the
# command's, a command that cannot be run is named, and output that cannot be written (a full
# disk, a closed descriptor) fails the run with one line on standard error.
source "$(dirname "$0")/lib.sh"
e2e_begin v1
core=$(pick_cpus 1)
v1_make_vantrelset "$core"
write_config "Vantrel_CoreDistribution=sh:$core;true:$core"

refused() {
  printf "vantrel: unrecognized option '%s'\nTry 'vantrel --help' for more information." "$1"
}

# Each case: the arguments (one per line), the status, standard output, standard error, and
# whether a launch is recorded.
names=()
declare -A argv=() status=() stdout=() stderr=() launches=()
add_case() {
  names+=("$1")
  argv[$1]=$2 status[$1]=$3 stdout[$1]=$4 stderr[$1]=$5 launches[$1]=$6
}
add_case "-- before the command" $'--\ntrue' 0 "" "" yes
add_case "-- before a command with arguments" $'--\nsh\n-c\nexit 3' 3 "" "" yes
add_case "dashes after the command are the command's" $'sh\n-c\necho "$0 $1 $2"\n-x\n--' \
  0 "-x -- " "" yes
add_case "a second -- goes to the command" $'--\nsh\n-c\necho "$0"\n--' 0 "--" "" yes
add_case "a long option" "--bogus" 1 "" "$(refused --bogus)" no
add_case "a short option" "-h" 1 "" "$(refused -h)" no
add_case "an option with a value" "--timeout=5"$'\n'"true" 1 "" "$(refused --timeout=5)" no
add_case "a lone dash" $'-\ntrue' 1 "" "$(refused -)" no
add_case "-- alone" "--" 1 "" "Usage: $VANTREL <command> [args...]" no
add_case "a command named like an option, after --" $'--\n--bogus' 1 "" \
  "vantrel: cannot run '--bogus': No such file or directory" yes
add_case "a command that is not there" "no-such-command" 1 "" \
  "vantrel: cannot run 'no-such-command': No such file or directory" yes
add_case "--version" "--version" 0 \
  "vantrel $(sed -n 's/^  VERSION //p' "$E2E_DIR/../../CMakeLists.txt")" "" no

for name in "${names[@]}"; do
  case_begin "$name"
  mapfile -t arguments <<<"${argv[$name]}"
  run_vantrel "${arguments[@]}"
  assert_status "${status[$name]}"
  assert_eq "${stdout[$name]}" "$RUN_STDOUT" "standard output"
  assert_eq "${stderr[$name]}" "$RUN_STDERR" "standard error"
  if [ "${launches[$name]}" = yes ]; then
    [ -n "$(record_texts | grep 'requesting execution' || true)" ] || fail "no launch recorded"
  else
    assert_eq "" "$(record_texts)" "records"
  fi
done

case_begin "the command that cannot be run keeps its record"
run_vantrel no-such-command
child=$(the_child)
assert_record error "execvp failed: No such file or directory"
assert_eq "$child" "$(record_pids_for "execvp failed: No such file or directory")" \
  "pid of the execvp record"
assert_record info "no-such-command with PID: $child, exited. Exit code: 1"

case_begin "a command without configured cores is a normal run, recorded at info level"
write_config "Vantrel_CoreDistribution=sh:$core"
run_vantrel true
assert_status 0
assert_record info \
  "No specific cores were assigned to true in the configuration file. Using all available cores."
assert_eq "" "$(records | awk -F '\t' '$2 == "error"')" "error records"

case_begin "output that cannot be written"
for option in --version --help; do
  status=0
  "$VANTREL" "$option" >/dev/full 2>"$E2E_WORK/full.err" || status=$?
  assert_eq 1 "$status" "status of $option to a full disk"
  assert_eq "vantrel: write error: No space left on device" "$(cat "$E2E_WORK/full.err")" \
    "standard error of $option to a full disk"
  status=0
  "$VANTREL" "$option" >&- 2>"$E2E_WORK/closed.err" || status=$?
  assert_eq 1 "$status" "status of $option to a closed descriptor"
  assert_eq "vantrel: write error: Bad file descriptor" "$(cat "$E2E_WORK/closed.err")" \
    "standard error of $option to a closed descriptor"
done

# A daemon or a cron job may start the launcher with standard streams closed. The system-log
# connection and the files the launcher opens must not take a stream's number: its failure
# report would go to the log socket as a datagram without identity, or into a registry file.
case_begin "a launch with standard streams closed"
closed_run() {
  local closing=$1
  shift
  RUN_STATUS=0
  case $closing in
    stderr) "$VANTREL" "$@" 2>&- </dev/null >/dev/null || RUN_STATUS=$? ;;
    all) "$VANTREL" "$@" <&- >&- 2>&- || RUN_STATUS=$? ;;
  esac
  sync_records
}
# closing|error record|command
while IFS='|' read -r closing record command; do
  clear_records
  rm -f /tmp/core_pids_*.lock
  closed_run "$closing" "$command"
  assert_status 1 "status with $closing closed: $command"
  assert_record error "$record"
  foreign=$(grep -v -e '^<[0-9]*>.* Vantrel\[[0-9]*\]: ' -e ' e2e-sync' "$E2E_SINK_OUT" || true)
  assert_eq "" "$foreign" "system-log datagrams other than records, $closing closed: $command"
  for registry in /tmp/core_pids_*.lock; do
    [ -e "$registry" ] || continue
    assert_eq "" "$(grep -v -E '^[^:]*:[0-9]+:[0-9]+$' "$registry" || true)" \
      "lines of $registry, $closing closed: $command"
  done
done <<CASES
stderr|Executable is not a valid file: /no/such/program|/no/such/program
stderr|execvp failed: No such file or directory|no-such-command
all|execvp failed: No such file or directory|no-such-command
CASES
# What the caller closed stays closed for the command.
closed_run all sh -c 'for fd in 0 1 2; do [ -e /proc/self/fd/$fd ] && exit 9; done; exit 0'
assert_status 0 "status of a command that looks for its closed streams"

# vantrel-status by the same conventions: the GNU version, the help under its installed name,
# and a result that cannot be written fails with status 2 instead of passing for complete.
case_begin "vantrel-status --version and --help"
version=$(sed -n 's/^  VERSION //p' "$E2E_DIR/../../CMakeLists.txt")
run_status --version
assert_status 0
assert_eq "vantrel-status (Vantrel) $version" "$(head -1 <<<"$RUN_STDOUT")" "first line"
assert_match "
License Apache-2.0: .*
There is NO WARRANTY, to the extent permitted by law\.$" "$RUN_STDOUT" "licence lines"
run_status --help
assert_status 0
assert_match "^Usage: vantrel-status \[--json\]
       vantrel-status --check \[--strict\] \[FILE\]
       vantrel-status --help \| --version
" "$RUN_STDOUT" "usage under the installed name"

case_begin "vantrel-status output that cannot be written"
write_config "Vantrel_ShareCore=true"
for arguments in --help --version --json "" "--check"; do
  for target in /dev/full closed; do
    status=0
    if [ "$target" = closed ]; then
      # shellcheck disable=SC2086
      "$VANTREL_STATUS" $arguments >&- 2>"$E2E_WORK/status.err" || status=$?
      reason="Bad file descriptor"
    else
      # shellcheck disable=SC2086
      "$VANTREL_STATUS" $arguments >/dev/full 2>"$E2E_WORK/status.err" || status=$?
      reason="No space left on device"
    fi
    assert_eq 2 "$status" "status of [$arguments] to $target"
    assert_eq "vantrel-status: write error: $reason" "$(cat "$E2E_WORK/status.err")" \
      "standard error of [$arguments] to $target"
  done
done
