#!/usr/bin/env bash
# Builds the launcher, prepares the managed cgroup "vantrelset" where the host lacks it, runs the
# given command under the launcher and reports where the command ran.
#
# The command runs where the caller stands, with the caller's standard input, output and error;
# what this script says itself (the build, the set-up, the report) goes to standard error, so
# `echo hello | scripts/run.sh cat` prints just hello on standard output. Needs root (no sudo)
# and only the packages the build needs. With VANTREL naming a launcher (an installed one, say)
# nothing is built and that launcher runs the command.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
if [ "$#" -lt 1 ]; then
  echo "usage: $0 <command> [args...]" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "$0: needs root: the launcher writes cgroup files" >&2
  exit 1
fi

if [ -n "${VANTREL:-}" ]; then
  launcher=$(readlink -f "$VANTREL")
else
  bash "$repo/scripts/install-dependencies.sh" --build >&2
  if [ ! -f "$repo/build/CMakeCache.txt" ]; then
    cmake -S "$repo" -B "$repo/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$repo/build" -j"$(nproc)" --target vantrel >/dev/null
  launcher=$(readlink -f "$repo/build/vantrel")
fi
bash "$repo/scripts/setup-vantrelset.sh" >&2

# The core registries' lines before the launch: a command that ends before it is seen is found
# by the line its launcher added.
registry_lines() { cat /tmp/core_pids_*.lock 2>/dev/null || true; }
lines_before=$(registry_lines)

# A background command of a script reads /dev/null unless it is given an input of its own.
"$launcher" "$@" <&0 &
launcher_pid=$!

# Watch the launcher's child until it has become the command, then note where it runs.
child="" seen="" cores="" cgroups=""
while kill -0 "$launcher_pid" 2>/dev/null; do
  if [ -z "$child" ]; then
    # The launcher may end between the look and the read: no child seen yet, not a failure.
    child=$(cat "/proc/$launcher_pid/task/$launcher_pid/children" 2>/dev/null | awk '{print $1}' ||
      true)
  fi
  if [ -n "$child" ] && exe=$(readlink "/proc/$child/exe" 2>/dev/null) && [ "$exe" != "$launcher" ]; then
    cores=$(awk '/^Cpus_allowed_list/ {print $2}' "/proc/$child/status" 2>/dev/null || true)
    cgroups=$(grep -E '^[0-9]+:(cpuset|cpu|cpu,cpuacct|cpuacct,cpu|):' "/proc/$child/cgroup" 2>/dev/null |
      grep -v ':/$' | cut -d: -f2- | tr '\n' ' ' || true)
    seen=yes
    break
  fi
  sleep 0.01
done

if [ -z "$seen" ]; then
  # Forked, run and ended between two looks, or before the child first looked at was seen to
  # run it (a sanitized launcher's leak check at its end is a child task of its own too): the
  # one line added meanwhile for the command's program by a process that started after the
  # launcher (unreaped, its start time stays) names it.
  launcher_start=$(awk '{ sub(/.*\) /, ""); print $20 }' "/proc/$launcher_pid/stat" 2>/dev/null || true)
  added=$(comm -13 <(sort <<<"$lines_before") <(registry_lines | sort) |
    awk -F: -v name="${1##*/}" -v since="${launcher_start:-0}" '$1 == name && $3 >= since { print $2 }' |
    sort -u)
  [ "$(grep -c . <<<"$added")" != 1 ] || child=$added
fi

status=0
wait "$launcher_pid" || status=$?

# A command that ended before it was seen still has its registry line, which stays until a later
# launcher finds the process gone; on a core the command ran in vantrelset itself.
registry=""
if [ -n "$child" ]; then
  registry=$(grep -l ":$child:" /tmp/core_pids_*.lock 2>/dev/null | head -n 1 || true)
fi
if [ -z "$cgroups" ] && [ -n "$registry" ]; then
  cgroups="/vantrelset"
fi

{
  echo "----"
  if [ -n "$child" ]; then
    echo "command pid:  $child"
    if [ -n "$registry" ]; then
      echo "core:         $(basename "$registry" .lock | sed 's/^core_pids_//') (registry $registry)"
    fi
    [ -z "$cores" ] || echo "cpus allowed: $cores"
    [ -z "$cgroups" ] || echo "cgroups:      $cgroups"
  else
    echo "the launcher started no command"
  fi
  echo "exit status:  $status"
} >&2
exit "$status"
