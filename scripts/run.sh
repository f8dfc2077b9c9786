#!/usr/bin/env bash
# Builds the launcher, prepares the managed cgroup "vantrelset" where the host lacks it, runs the
# given command under the launcher and reports where the command ran.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$#" -lt 1 ]; then
  echo "usage: $0 <command> [args...]" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "$0: needs root: the launcher writes cgroup files" >&2
  exit 1
fi

bash scripts/install-dependencies.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target vantrel >/dev/null
bash scripts/setup-vantrelset.sh

launcher=$(readlink -f build/vantrel)
build/vantrel "$@" &
launcher_pid=$!

# Watch the launcher's child until it has become the command, then note where it runs.
child="" cores="" cgroups=""
while kill -0 "$launcher_pid" 2>/dev/null; do
  if [ -z "$child" ]; then
    child=$(cat "/proc/$launcher_pid/task/$launcher_pid/children" 2>/dev/null | awk '{print $1}')
  fi
  if [ -n "$child" ] && exe=$(readlink "/proc/$child/exe" 2>/dev/null) && [ "$exe" != "$launcher" ]; then
    cores=$(awk '/^Cpus_allowed_list/ {print $2}' "/proc/$child/status" 2>/dev/null || true)
    cgroups=$(grep -E '^[0-9]+:(cpuset|cpu|cpu,cpuacct|cpuacct,cpu|):' "/proc/$child/cgroup" 2>/dev/null |
      grep -v ':/$' | cut -d: -f2- | tr '\n' ' ' || true)
    break
  fi
  sleep 0.01
done

status=0
wait "$launcher_pid" || status=$?

echo "----"
if [ -n "$child" ]; then
  echo "command pid:  $child"
  registry=$(grep -l ":$child:" /tmp/core_pids_*.lock 2>/dev/null | head -n 1 || true)
  if [ -n "$registry" ]; then
    echo "core:         $(basename "$registry" .lock | sed 's/^core_pids_//') (registry $registry)"
  fi
  [ -n "$cores" ] && echo "cpus allowed: $cores"
  [ -n "$cgroups" ] && echo "cgroups:      $cgroups"
else
  echo "the launcher started no command"
fi
echo "exit status:  $status"
exit "$status"
