#!/usr/bin/env bash
# The command and everything it starts in its process group form one job: the time-out and the
# stop signals a launcher receives end the whole job, the command starts with a clean signal
# state, and on a terminal the job holds the foreground while it runs.
E2E_STAGED_PROGRAMS=CLEAN_START
source "$(dirname "$0")/lib.sh"
e2e_begin v1
v1_make_vantrelset "$(all_cpus)"

# gone_within <seconds> <pid>...: each process has ended (zombies count as ended) in time.
gone_within() {
  local limit=$1 pid end
  shift
  end=$((SECONDS + limit))
  for pid in "$@"; do
    while alive "$pid"; do
      [ "$SECONDS" -lt "$end" ] || fail "process $pid still runs"
      sleep 0.02
    done
  done
}

# wait_for_text <file> <text> <what>: until the terminal's transcript in file shows text.
wait_for_text() {
  local end=$((SECONDS + 20))
  until grep -qF -- "$2" "$1"; do
    [ "$SECONDS" -lt "$end" ] || fail "$3: $(cat "$1")"
    sleep 0.02
  done
}

# wait_for_file <path>: until the file has content; prints it.
wait_for_file() {
  local end=$((SECONDS + 20))
  until [ -s "$1" ]; do
    [ "$SECONDS" -lt "$end" ] || fail "$1 was not written"
    sleep 0.02
  done
  cat "$1"
}

case_begin "time-out: a background grandchild ends with the job"
write_config "Vantrel_ProcessExecutionTimeoutInSeconds=1" "Vantrel_ProcessShutdownTimeoutInSeconds=5"
rm -f grandchild
run_vantrel sh -c 'sleep 60 & echo $! >grandchild; sleep 60'
assert_status 124
grandchild=$(wait_for_file grandchild)
gone_within 2 "$grandchild"
assert_no_record "did not exit gracefully"

case_begin "time-out: a shell that ignores SIGTERM is killed with its children"
write_config "Vantrel_ProcessExecutionTimeoutInSeconds=1" "Vantrel_ProcessShutdownTimeoutInSeconds=1"
rm -f grandchild
run_vantrel sh -c "trap '' TERM; sleep 60 & echo \$! >grandchild; wait"
assert_status 124
child=$(the_child)
assert_record warning "PID: $child did not exit gracefully, sending SIGKILL..."
gone_within 2 "$(wait_for_file grandchild)" "$child"

# A background job of a script starts with SIGINT and SIGQUIT ignored; clean_start starts the
# launcher as a terminal or a batch system does, with every signal at its default. Such a
# member has the whole shutdown time-out after the command's end, and is killed after it.
write_config "Vantrel_ProcessShutdownTimeoutInSeconds=2"
for signal in TERM INT HUP QUIT; do
  case_begin "SIG$signal to the launcher stops the whole job"
  rm -f grandchild
  base=$E2E_WORK/signal.$signal
  # The shell becomes the foreground sleep, so no signal can meet it between two commands.
  "$CLEAN_START" "$VANTREL" sh -c 'sleep 60 & echo $! >grandchild; exec sleep 60' \
    >"$base.out" 2>"$base.err" </dev/null &
  launcher=$!
  E2E_PIDS+=("$launcher")
  E2E_OUTPUT[$launcher]=$base
  child=$(wait_for_child_of "$launcher")
  grandchild=$(wait_for_file grandchild)
  wait_until_exec "$child" sleep
  kill -s "$signal" "$launcher"
  wait_vantrel "$launcher" 10
  number=$(kill -l "$signal")
  assert_status $((128 + number))
  assert_record info "PID: $child received signal $number, stopping the command"
  gone_within 2 "$child"
  case $signal in
    INT | QUIT)
      assert_record warning "PID: $child did not exit gracefully, sending SIGKILL..."
      gone_within 1 "$grandchild"
      ;;
    *)
      assert_no_record "did not exit gracefully"
      gone_within 2 "$grandchild"
      ;;
  esac
done

case_begin "the command starts with no blocked or ignored signal and no descriptor of the launcher's"
write_config
# The command itself reads its state: a shell's own may change while it waits for a child.
for probe in 'grep -E ^Sig(Blk|Ign): /proc/self/status' 'ls /proc/self/fd'; do
  status=0
  read -ra words <<<"$probe"
  state=$("$CLEAN_START" timeout -s KILL 60 "$VANTREL" "${words[@]}" </dev/null) || status=$?
  assert_eq 0 "$status" "exit status of $probe"
  # The same probe started directly sees what this shell passes on to any command.
  assert_eq "$("$CLEAN_START" timeout -s KILL 60 "${words[@]}" </dev/null)" "$state" "$probe"
done
state=$("$CLEAN_START" timeout -s KILL 60 "$VANTREL" grep -E '^Sig(Blk|Ign):' /proc/self/status)
assert_match $'^SigBlk:\t0+\nSigIgn:\t0+$' "$state" "signal state"

if command -v script >/dev/null; then
  # script gives the launcher a pseudo-terminal; typed input reaches it through the fifo.
  case_begin "on a terminal the command reads a typed line and Ctrl-C ends it with 130"
  mkfifo typed
  "$CLEAN_START" script -qefc "$VANTREL sh -c 'echo ready; read line; echo got:\$line; sleep 30'" /dev/null \
    <typed >terminal 2>&1 &
  terminal_pid=$!
  E2E_PIDS+=("$terminal_pid")
  exec {keyboard}>typed
  wait_for_text terminal ready "the command did not start on the terminal"
  printf 'hello\n' >&"$keyboard"
  wait_for_text terminal got:hello "the command did not read the typed line"
  printf '\003' >&"$keyboard"
  status=0
  wait "$terminal_pid" || status=$?
  exec {keyboard}>&-
  assert_eq 130 "$status" "the launcher's status after Ctrl-C"

  # An interactive shell with job control on the pseudo-terminal, as a user types at it.
  case_begin "on a terminal Ctrl-Z stops the launcher with its job, and fg resumes both"
  mkfifo typed_at_shell
  PS1='$ ' "$CLEAN_START" script -qefc "bash --norc --noprofile -i" /dev/null <typed_at_shell \
    >shell_terminal 2>&1 &
  terminal_pid=$!
  E2E_PIDS+=("$terminal_pid")
  exec {keyboard}>typed_at_shell
  # A duration no other test uses, to find the command among the host's processes.
  printf '%s\n' "$VANTREL sh -c 'echo started; exec sleep 41.25'" >&"$keyboard"
  end=$((SECONDS + 20))
  command_pid=""
  until [ -n "$command_pid" ]; do
    [ "$SECONDS" -lt "$end" ] || fail "the command did not start: $(cat shell_terminal)"
    sleep 0.02
    command_pid=$(pgrep -x -f 'sleep 41.25' || true)
  done
  launcher_pid=$(ps -o ppid= -p "$command_pid" | tr -d ' ')
  E2E_PIDS+=("$command_pid" "$launcher_pid")
  # state_of <pid>: the process's state letter (T when stopped).
  state_of() { awk '{ sub(/.*\) /, ""); print $1 }' "/proc/$1/stat"; }
  # states_become <letter> <what>: until both the launcher and the command are in that state.
  states_become() {
    local end=$((SECONDS + 20))
    until [ "$(state_of "$launcher_pid")$(state_of "$command_pid")" = "$1$1" ]; do
      [ "$SECONDS" -lt "$end" ] ||
        fail "$2: launcher $(state_of "$launcher_pid"), command $(state_of "$command_pid")"
      sleep 0.02
    done
  }
  printf '\032' >&"$keyboard"
  states_become T "after Ctrl-Z"
  wait_for_text shell_terminal Stopped "the shell did not get the terminal back"
  printf 'fg\n' >&"$keyboard"
  states_become S "after fg"
  printf '\003' >&"$keyboard"
  printf 'echo "status:$?"; exit\n' >&"$keyboard"
  status=0
  wait "$terminal_pid" || status=$?
  exec {keyboard}>&-
  grep -q 'status:130' shell_terminal || fail "the launcher's status after fg and Ctrl-C: $(cat shell_terminal)"
  if alive "$launcher_pid"; then fail "the launcher still runs after Ctrl-C"; fi
else
  e2e_say "no script(1): the terminal cases are left out"
fi
