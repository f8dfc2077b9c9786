#!/usr/bin/env bash
# The launcher at a real terminal: an interactive bash on a pseudo-terminal, typed at as a user
# types. The job takes the terminal only when the launcher is the shell's job; in a pipeline, a
# make recipe or a script the terminal reaches the command as any child; Ctrl-C stops a loop.
E2E_STAGED_PROGRAMS=CLEAN_START
source "$(dirname "$0")/lib.sh"
e2e_begin v1
v1_make_vantrelset "$(all_cpus)"
command -v python3 >/dev/null || e2e_skip "python3 is not installed"
write_config "Vantrel_ProcessShutdownTimeoutInSeconds=10"

# session.py <step>...: runs bash -i on a pseudo-terminal and plays the steps: "send:TEXT" (\n
# and \x03 as typed), "expect:REGEX" (within 20 s of output), "absent:REGEX" (nowhere in the
# transcript so far), "pause:SECONDS". Fails with the transcript on the first step that fails.
cat >"$E2E_WORK/session.py" <<'EOF'
import os, pty, re, select, sys, time
pid, fd = pty.fork()
if pid == 0:
    os.environ["PS1"] = "$ "
    os.execvp("bash", ["bash", "--norc", "--noprofile", "-i"])
transcript = b""
def read_for(seconds):
    global transcript
    end = time.time() + seconds
    while time.time() < end:
        ready, _, _ = select.select([fd], [], [], max(0, end - time.time()))
        if not ready:
            continue
        try:
            transcript += os.read(fd, 4096)
        except OSError:
            return
def fail(step):
    sys.stderr.write("step failed: %s\n---- terminal ----\n%s\n" % (step, transcript.decode(errors="replace")))
    os.kill(pid, 9)
    sys.exit(1)
read_for(0.5)
for step in sys.argv[1:]:
    kind, _, argument = step.partition(":")
    if kind == "send":
        os.write(fd, argument.encode().decode("unicode_escape").encode())
    elif kind == "pause":
        read_for(float(argument))
    elif kind == "expect":
        end = time.time() + 20
        while not re.search(argument.encode(), transcript):
            if time.time() > end:
                fail(step)
            read_for(0.05)
    elif kind == "absent":
        read_for(0.2)
        if re.search(argument.encode(), transcript):
            fail(step)
os.write(fd, b"exit\n")
read_for(1)
EOF
session() { "$CLEAN_START" python3 "$E2E_WORK/session.py" "$@" || fail "the terminal session"; }

case_begin "a prompt on /dev/tty with standard input a pipe"
session "send:printf 'a\\\\nb\\\\n' | $VANTREL sh -c 'cat; read x </dev/tty; echo got:\$x'; echo status:\$?\\n" \
  "expect:\\r\\nb\\r\\n" "pause:0.5" "send:typed\\n" "expect:got:typed" "expect:status:0"

if command -v less >/dev/null; then
  case_begin "a pager with standard input a pipe"
  session "send:printf 'line-one\\\\nline-two\\\\n' | $VANTREL less; echo status:\$?\\n" \
    "expect:line-two" "pause:0.5" "send:q" "expect:status:0"
fi

case_begin "a script's background launch leaves the terminal to the script"
session "send:bash -c '$VANTREL sleep 2 </dev/tty & sleep 0.5; read -t 10 x; echo script-read:\$x; wait'\\n" \
  "pause:1" "send:mine\\n" "expect:script-read:mine"

case_begin "Ctrl-C in an interactive loop stops the loop"
session "send:for i in 1 2 3; do $VANTREL sleep 4; echo R\$((i*11)); done; echo loop-over\\n" \
  "pause:1" "send:\\x03" "expect:loop-over" "absent:R11"

case_begin "Ctrl-C in a script's loop stops the script"
session "send:bash -c 'for i in 1 2 3; do $VANTREL sleep 4; echo R\$((i*11)); done'; echo script-over\\n" \
  "pause:1" "send:\\x03" "expect:script-over" "absent:R11"

if command -v make >/dev/null; then
  case_begin "make -j4 of launched recipes: every recipe keeps make's terminal, Ctrl-C stops them all"
  printf 'all: a b c d\na b c d:\n\t%s sleep 30\n' "$VANTREL" >Makefile
  start=$SECONDS
  # make has the Ctrl-C itself, as each recipe does, and ends at once.
  session "send:make -j4 -f $PWD/Makefile\\n" "pause:1.5" "send:\\x03" "expect:Interrupt" \
    "send:echo after-\$((6*7))\\n" "expect:after-42"
  # Each recipe's command had Ctrl-C itself; none waited for the shutdown time-out.
  [ $((SECONDS - start)) -lt 10 ] || fail "make ended only after $((SECONDS - start)) s"
  # A launcher whose job died of the Ctrl-C may still be removing the job's cgroup as the shell
  # prompts again; one waiting for the shutdown time-out would still run seconds later.
  for _ in $(seq 30); do
    pgrep -f "$VANTREL sleep 30" >/dev/null || break
    sleep 0.1
  done
  if pgrep -f "$VANTREL sleep 30" >/dev/null; then fail "a recipe's launcher still runs"; fi
fi

case_begin "Ctrl-Z, bg and wait: the job runs on in the background and ends normally"
session "send:$VANTREL sh -c 'sleep 1.5; echo finished'\\n" "pause:0.5" "send:\\x1a" \
  "expect:Stopped" "send:bg\\n" "pause:0.2" "send:wait; echo wait-status:\$?\\n" \
  "expect:finished" "expect:wait-status:0"
