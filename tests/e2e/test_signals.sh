#!/usr/bin/env bash
# Signals as users of timeout(1) expect them, case by case against the built launcher with real
# processes: whatever dispositions and mask the caller left, signals the caller ignored stay
# ignored, warnings of batch systems reach the job, every member of a job has the whole shutdown
# time-out, a stopped job can act on the stop, and a command's death by a signal is the
# launcher's own.
source "$(dirname "$0")/lib.sh"
e2e_begin v1
v1_make_vantrelset "$(all_cpus)"

# parent.py [ignore=NAME,...] [block=all] result=FILE -- argv...: the caller a daemon, nohup or a
# runner would be: it starts argv with every signal at its default but those ignored, or with
# every signal blocked, writes the
# launcher's pid to FILE.pid, and once it has ended "exit N" or "signal N" to FILE.
cat >"$E2E_WORK/parent.py" <<'EOF'
import os, signal, sys
settings, argv = sys.argv[1:sys.argv.index("--")], sys.argv[sys.argv.index("--") + 1:]
options = dict(setting.split("=", 1) for setting in settings)
pid = os.fork()
if pid == 0:
    # The test runs as a background job, with SIGINT and SIGQUIT ignored: the caller starts clean.
    for number in signal.valid_signals():
        try:
            signal.signal(number, signal.SIG_DFL)
        except (OSError, ValueError):
            pass
    signal.pthread_sigmask(signal.SIG_SETMASK, [])
    for name in filter(None, options.get("ignore", "").split(",")):
        signal.signal(getattr(signal, "SIG" + name), signal.SIG_IGN)
    if options.get("block") == "all":
        signal.pthread_sigmask(signal.SIG_BLOCK, signal.valid_signals())
    os.execvp(argv[0], argv)
with open(options["result"] + ".pid", "w") as out:
    out.write(str(pid))
_, status = os.waitpid(pid, 0)
text = "signal %d" % os.WTERMSIG(status) if os.WIFSIGNALED(status) else "exit %d" % os.WEXITSTATUS(status)
with open(options["result"], "w") as out:
    out.write(text)
EOF

# as_parent <settings...> -- <command...>: starts the launcher under parent.py in the background;
# LAUNCHER is its pid once it runs, RESULT the file of its end.
as_parent() {
  local settings=()
  while [ "$1" != -- ]; do
    settings+=("$1")
    shift
  done
  shift
  RESULT=$E2E_WORK/result.$((++E2E_RUNS))
  python3 "$E2E_WORK/parent.py" "${settings[@]}" "result=$RESULT" -- "$VANTREL" "$@" \
    >"$RESULT.out" 2>"$RESULT.err" </dev/null &
  E2E_PIDS+=("$!")
  local end=$((SECONDS + 20))
  until [ -s "$RESULT.pid" ]; do
    [ "$SECONDS" -lt "$end" ] || fail "the parent did not start the launcher"
    sleep 0.01
  done
  LAUNCHER=$(cat "$RESULT.pid")
  E2E_PIDS+=("$LAUNCHER")
}

# ended_as <expected> [limit]: the launcher ended as expected ("exit 0", "signal 2").
ended_as() {
  local end=$((SECONDS + ${2:-30}))
  until [ -s "$RESULT" ]; do
    [ "$SECONDS" -lt "$end" ] || fail "the launcher did not end"
    sleep 0.02
  done
  assert_eq "$1" "$(cat "$RESULT")" "how the launcher ended"
}

# the_command_runs: the launcher's child has started its command (runs another program).
the_command_runs() {
  local end=$((SECONDS + 20)) exe
  CHILD=$(wait_for_child_of "$LAUNCHER")
  while :; do
    exe=$(readlink "/proc/$CHILD/exe" 2>/dev/null) || exe=""
    [ -n "$exe" ] && [ "$exe" != "$VANTREL" ] && return 0
    [ "$SECONDS" -lt "$end" ] || fail "the command did not start"
    sleep 0.01
  done
}

write_config "Vantrel_ProcessExecutionTimeoutInSeconds=2" "Vantrel_ProcessShutdownTimeoutInSeconds=5"

# name | parent's settings | command | signal sent to the launcher | expected end | expected output
cases=(
  "SIGCHLD ignored by the parent|ignore=CHLD|true||exit 0|"
  "every signal blocked by the parent|block=all|sh -c 'exit 3'||exit 3|"
  "SIGHUP ignored (nohup): neither passed on nor acted on|ignore=HUP|sh -c 'sleep 1; echo done'|HUP|exit 0|done"
  "SIGINT and SIGQUIT ignored (a script's background job)|ignore=INT,QUIT|sh -c 'sleep 1; echo done'|INT|exit 0|done"
  "SIGUSR1 is passed on to the job|block=none|sh -c 'trap \"echo usr1; exit 5\" USR1; while :; do sleep 0.05; done'|USR1|exit 5|usr1"
  "SIGUSR2 is passed on to the job|block=none|sh -c 'trap \"echo usr2; exit 6\" USR2; while :; do sleep 0.05; done'|USR2|exit 6|usr2"
  "SIGALRM is passed on to the job|block=none|sh -c 'trap \"echo alrm; exit 7\" ALRM; while :; do sleep 0.05; done'|ALRM|exit 7|alrm"
  "SIGPIPE is ignored by the launcher|block=none|sh -c 'sleep 1; echo done'|PIPE|exit 0|done"
  "a command's death by SIGINT is the launcher's|block=none|sh -c 'kill -INT \$\$; sleep 5'||signal 2|"
  "a command's death by SIGSEGV is the launcher's|block=none|sh -c 'kill -SEGV \$\$; sleep 5'||signal 11|"
  "exit 130 is a code, not a signal|block=none|sh -c 'exit 130'||exit 130|"
  "SIGINT to the launcher ends it by SIGINT|block=none|sleep 30|INT|signal 2|"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name settings command signal expected output <<<"$entry"
  case_begin "$name"
  eval "words=($command)"
  # shellcheck disable=SC2086
  as_parent $settings -- "${words[@]}"
  if [ -n "$signal" ]; then
    the_command_runs
    sleep 0.2
    kill -s "$signal" "$LAUNCHER"
  fi
  ended_as "$expected"
  assert_eq "$output" "$(cat "$RESULT.out")" "the command's output"
done

case_begin "SIGTERM ignored by the parent still reaches the command at the time-out"
as_parent ignore=TERM -- sleep 30
ended_as "exit 124" 10
assert_no_record "did not exit gracefully"

case_begin "the time-out with every signal blocked by the parent"
as_parent block=all -- sleep 30
ended_as "exit 124" 10
assert_no_record "did not exit gracefully"

case_begin "a member that needs a second after SIGTERM gets it"
rm -f cleaned
as_parent block=none -- sh -c '(trap "sleep 1; echo cleaned >cleaned; exit 0" TERM; while :; do sleep 0.05; done) & exec sleep 30'
ended_as "exit 124" 15
assert_eq cleaned "$(cat cleaned 2>/dev/null)" "the member's cleanup"
assert_no_record "did not exit gracefully"

case_begin "a stopped job at the time-out gets SIGCONT and acts on SIGTERM"
rm -f got
as_parent block=none -- sh -c 'trap "echo term >got; exit 3" TERM; kill -STOP $$; sleep 30'
ended_as "exit 124" 15
assert_eq term "$(cat got 2>/dev/null)" "the stopped job's answer"
assert_no_record "did not exit gracefully"
