#!/bin/bash
# The cases that run inside the Debian 12 test machine: systemd as PID 1, cgroup version 2, the
# project's package installed as an administrator installs it. Started at each boot by
# vantrel-vm-cases.service from the payload disk; its standard output is the second serial port,
# which run_debian_vm.sh reads:
#   PASS <name> | FAIL <name> | SKIP <name>, MEASURED <what>: <value>, "debian cases done"
# The first boot installs the package and reboots; the second runs the cases and powers off.
set -u
payload=$(cd "$(dirname "$0")" && pwd)
state=/var/lib/vantrel-vm
mkdir -p "$state"
phase=$(cat "$state/phase" 2>/dev/null || echo install)
ROOT=/sys/fs/cgroup
PARENT=$ROOT/vantrelset
CONFIG=/etc/quorvane.d/agent.conf
export DEBIAN_FRONTEND=noninteractive

say() { printf '%s\n' "$*"; }
measured() { say "MEASURED $1: $2"; }
fail() {
  say "  $*"
  exit 1
}
skip() {
  say "  skipped: $*"
  exit 77
}
expect_eq() { [ "$1" = "$2" ] || fail "$3: expected [$1], got [$2]"; }
# expect_unit_active <unit> <when>: with the unit's status and journal when it is not.
expect_unit_active() {
  local state
  state=$(systemctl is-active "$1") || true
  [ "$state" = active ] && return 0
  systemctl status --no-pager "$1" || true
  journalctl -b --no-pager -u "$1" | tail -n 30 || true
  fail "$1 $2: expected [active], got [$state]"
}

# run_case <name> <function>: runs one case in a subshell that ends at its first failed command,
# and reports it; what the case printed goes to the console with it.
run_case() {
  local name=$1 status=0 log=$state/case.log
  (
    set -e
    trap 'say "  failed at line $LINENO: $BASH_COMMAND"' ERR
    "$2"
  ) >"$log" 2>&1 || status=$?
  # Every command the case started through the launcher ends with it.
  pkill -x vantrel 2>/dev/null || true
  wait_for 20 sh -c '! pgrep -x vantrel >/dev/null'
  # A unit a failed case left failed would make the system count as degraded in the next cases.
  systemctl reset-failed 2>/dev/null || true
  rm -f "$CONFIG"
  case $status in
    0) say "PASS $name" ;;
    77) say "SKIP $name" ;;
    *) say "FAIL $name" ;;
  esac
  sed 's/^/  /' "$log"
}

package() { compgen -G "$payload/vantrel_*.deb" | head -n 1; }

# apt as an administrator runs it, from the folder that holds the package; it waits for a lock
# that a timer's run of apt might hold.
apt_local() {
  (cd "$payload" && apt-get -o DPkg::Lock::Timeout=120 -y "$@" "./$(basename "$(package)")") </dev/null
}

# wait_for <seconds> <command>...: retries until the command succeeds.
wait_for() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}

# The launcher's records since the case began (the journal, identity Vantrel).
records() {
  journalctl --sync 2>/dev/null || true
  journalctl -q -t Vantrel -o cat --since "@$case_start" 2>/dev/null
}
has_record() { records | grep -qE "$1"; }

# spawn <command>...: a launcher in the background; sets LAUNCHER and, once the command runs, CHILD.
spawn() {
  vantrel "$@" </dev/null >/dev/null 2>&1 &
  LAUNCHER=$!
  wait_for 20 child_of_launcher || fail "launcher $LAUNCHER started no command"
  local name=${1##*/}
  wait_for 20 runs "$CHILD" "$name" || fail "the child $CHILD never ran $name"
}
child_of_launcher() {
  CHILD=$(cat "/proc/$LAUNCHER/task/$LAUNCHER/children" 2>/dev/null | awk '{ print $1 }')
  [ -n "$CHILD" ]
}
runs() { [ "$(readlink "/proc/$1/exe" 2>/dev/null)" = "$(command -v "$2")" ]; }
cpus_allowed() { awk '/^Cpus_allowed_list:/ { print $2 }' "/proc/$1/status"; }
cgroup_of() { sed -n 's/^0:://p' "/proc/$1/cgroup"; }
first_line() { head -n 1 "$1" 2>/dev/null; }

# The set-up's state that systemd could disturb: the controllers of the root's and vantrelset's
# children, and vantrelset's CPUs.
setup_state() {
  printf 'root subtree_control [%s], vantrelset subtree_control [%s], cpus [%s]' \
    "$(first_line "$ROOT/cgroup.subtree_control")" "$(first_line "$PARENT/cgroup.subtree_control")" \
    "$(first_line "$PARENT/cpuset.cpus")"
}
expect_setup_held() {
  local now
  now=$(setup_state)
  expect_eq "$1" "$now" "the set-up $2"
  [[ " $(first_line "$PARENT/cgroup.subtree_control") " == *" cpuset "* ]] || fail "cpuset left vantrelset's children $2"
  [[ " $(first_line "$PARENT/cgroup.subtree_control") " == *" cpu "* ]] || fail "cpu left vantrelset's children $2"
}

# --- the first boot: a stock Debian 12, then the package ----------------------------------------

case_stock_system_running() {
  expect_eq running "$(systemctl is-system-running --wait)" "systemctl is-system-running"
  expect_eq cgroup2fs "$(stat -fc %T "$ROOT")" "the file system at $ROOT"
}

case_package_install() {
  apt_local install
  expect_eq enabled "$(systemctl is-enabled vantrel-setup.service)" "the unit after the first installation"
  expect_unit_active vantrel-setup.service "after the first installation"
  [ -d "$PARENT" ] || fail "no vantrelset after the installation"
  measured "installed package" "$(dpkg-query -W -f '${Package} ${Version} ${Status}' vantrel)"
}

# --- the second boot ---------------------------------------------------------------------------

case_boot_system_running() {
  expect_eq running "$(systemctl is-system-running --wait)" "systemctl is-system-running"
  expect_unit_active vantrel-setup.service "after the boot"
  measured "boot" "$(systemd-analyze time 2>/dev/null | head -n 1)"
  measured "vantrel-setup.service exposure" \
    "$(systemd-analyze security vantrel-setup.service 2>/dev/null | sed -n 's/.*Overall exposure level for vantrel-setup.service: //p')"
}

case_reboot_vantrelset_back() {
  [ -d "$PARENT" ] || fail "no vantrelset after the reboot"
  [ -n "$(first_line "$PARENT/cpuset.cpus")" ] || fail "vantrelset has no CPUs after the reboot"
  for controller in cpuset cpu; do
    [[ " $(first_line "$ROOT/cgroup.subtree_control") " == *" $controller "* ]] ||
      fail "$controller is not enabled in the root's cgroup.subtree_control"
  done
  measured "after boot" "$(setup_state)"
}

case_launch_core() {
  local out cpu
  out=$(vantrel sh -c 'echo "$$"; grep ^Cpus_allowed_list /proc/self/status; cat /proc/self/cgroup')
  pid=$(sed -n 1p <<<"$out")
  cpu=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' <<<"$out")
  [[ $cpu =~ ^[0-9]+$ ]] || fail "the command may run on [$cpu], not one CPU"
  [[ $(sed -n 's/^0:://p' <<<"$out") == /vantrelset* ]] || fail "the command ran in $(sed -n 's/^0:://p' <<<"$out")"
  wait_for 5 has_record "^Executing: sh, PID: $pid\\. Selected core: $cpu\$" ||
    fail "journalctl -t Vantrel lacks the core record of $pid: $(records)"
}

case_launch_quota() {
  local out pid
  mkdir -p "${CONFIG%/*}"
  echo "Vantrel_ManagedProcessCpuQuotaPercentage=50" >"$CONFIG"
  out=$(vantrel sh -c 'echo "$$"; cat /proc/self/cgroup')
  pid=$(sed -n 1p <<<"$out")
  [[ $(sed -n 's/^0:://p' <<<"$out") =~ ^/vantrelset/(quota-)?$pid- ]] ||
    fail "the command ran in $(sed -n 's/^0:://p' <<<"$out"), not a quota cgroup of its own"
  wait_for 5 has_record "^Executing: sh with PID: $pid\\. Quota: 50%\$" ||
    fail "journalctl -t Vantrel lacks the quota record of $pid: $(records)"
}

case_status_lists() {
  spawn sleep 120
  local status
  status=$(vantrel-status 2>&1) || true
  grep -qw "$CHILD" <<<"$status" || fail "vantrel-status does not list the command $CHILD: $status"
}

case_systemd_keeps_vantrelset() {
  spawn sleep 300
  local pin before
  pin=$(cpus_allowed "$CHILD")
  [[ $pin =~ ^[0-9]+$ ]] || fail "the command is not pinned: $pin"
  before=$(setup_state)
  measured "before daemon-reload" "$before"

  systemctl daemon-reload
  expect_setup_held "$before" "after systemctl daemon-reload"
  systemd-run --quiet --unit=vm-cpu-limited -p AllowedCPUs=0 -p CPUQuota=20% sleep 30
  wait_for 10 systemctl -q is-active vm-cpu-limited.service
  measured "while a unit with AllowedCPUs=0 CPUQuota=20% runs" "$(setup_state)"
  expect_setup_held "$before" "while a unit with AllowedCPUs= and CPUQuota= runs"
  systemctl stop vm-cpu-limited.service
  measured "after it stopped" "$(setup_state)"
  expect_setup_held "$before" "after that unit stopped"
  systemctl daemon-reload
  expect_setup_held "$before" "after a second daemon-reload"
  expect_eq "$pin" "$(cpus_allowed "$CHILD")" "the running command's CPU"

  # What systemd does on its own: with vantrelset passing no controller to children of its own,
  # a daemon-reload shows which of the root's controllers systemd keeps.
  pkill -x vantrel
  wait_for 10 sh -c "! grep -q . $PARENT/cgroup.procs"
  echo "-cpuset -cpu -pids" >"$PARENT/cgroup.subtree_control"
  systemctl daemon-reload
  measured "after daemon-reload with vantrelset passing no controllers" "$(setup_state)"
  systemd-run --quiet --wait --unit=vm-cpu-limited2 -p AllowedCPUs=0 -p CPUQuota=20% true
  measured "after a unit with AllowedCPUs= CPUQuota= ran, vantrelset passing none" "$(setup_state)"
  systemctl restart vantrel-setup.service
  measured "after systemctl restart vantrel-setup.service" "$(setup_state)"
}

case_service_stop() {
  cat >/etc/systemd/system/vm-job.service <<'EOF'
[Unit]
Description=A job whose commands run through the launcher
Requires=vantrel-setup.service
After=vantrel-setup.service

[Service]
ExecStart=/usr/bin/vantrel sh -c 'sleep 300 & sleep 300'
TimeoutStopSec=30
# A command that SIGTERM ends makes the launcher exit with 143, which is how the stop went.
SuccessExitStatus=143
EOF
  systemctl daemon-reload
  systemctl start vm-job.service
  wait_for 20 sh -c '[ "$(pgrep -c -f "^sleep 300$")" -eq 2 ]' || fail "the job's two sleeps never ran"
  local unit_cgroup sleeper start elapsed
  unit_cgroup=$ROOT$(systemctl show -P ControlGroup vm-job.service)
  measured "the service's cgroup holds" "$(tr '\n' ' ' <"$unit_cgroup/cgroup.procs")(the launcher)"
  for sleeper in $(pgrep -f '^sleep 300$'); do
    measured "a command of the service runs in" "$(cgroup_of "$sleeper")"
  done
  start=$(date +%s%N)
  systemctl stop vm-job.service
  elapsed=$((($(date +%s%N) - start) / 1000000))
  measured "systemctl stop vm-job.service took" "${elapsed} ms"
  [ "$elapsed" -lt 30000 ] || fail "systemctl stop took $elapsed ms, beyond the stop time-out"
  expect_eq "" "$(pgrep -f '^sleep 300$' | tr '\n' ' ')" "what is left of the job"
  expect_eq "" "$(find "$PARENT" -name cgroup.procs -exec cat {} + | tr '\n' ' ')" \
    "processes left in vantrelset"
  measured "the launcher's exit status after the stop" "$(systemctl show -P ExecMainStatus vm-job.service)"
  expect_eq inactive "$(systemctl is-active vm-job.service)" "the job's unit"
}

case_disabled_stays_disabled() {
  systemctl disable vantrel-setup.service
  apt_local install --reinstall
  expect_eq disabled "$(systemctl is-enabled vantrel-setup.service)" "the unit after a reinstallation"
  systemctl enable vantrel-setup.service
}

case_policy_rc_d() {
  systemctl stop vantrel-setup.service
  printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
  chmod 755 /usr/sbin/policy-rc.d
  local status=0
  apt_local install --reinstall || status=$?
  rm -f /usr/sbin/policy-rc.d
  expect_eq 0 "$status" "apt's status"
  expect_eq inactive "$(systemctl is-active vantrel-setup.service)" "the unit that policy-rc.d forbids to start"
  systemctl start vantrel-setup.service
}

case_tmpfiles_clean() {
  local rules
  rules=$(dpkg -L vantrel | grep '^/usr/lib/tmpfiles.d/' || true)
  [ -n "$rules" ] || skip "the package ships no tmpfiles.d lines for the registries"
  # Debian's own tmp.conf gives /tmp no age; the stock upstream rule does.
  echo "q /tmp 1777 root root 10d" >/etc/tmpfiles.d/tmp.conf
  spawn sleep 300
  local registry
  wait_for 5 sh -c "grep -l ':$CHILD:' /tmp/core_pids_*.lock >/dev/null 2>&1" ||
    fail "no registry names the command $CHILD"
  registry=$(grep -l ":$CHILD:" /tmp/core_pids_*.lock | head -n 1)
  # A file of no rule's beside it: the clean must take it, or the clock did not age them.
  echo probe >/tmp/vantrel-vm-probe
  # Thirty days pass for the cleaner: it ages a file by the latest of its access, change and
  # modification times, and the change time cannot be set back.
  local now
  now=$(date +%s)
  date -s "@$((now + 30 * 86400))" >/dev/null
  systemd-tmpfiles --clean
  date -s "@$((now + 1))" >/dev/null
  rm -f /etc/tmpfiles.d/tmp.conf
  [ ! -e /tmp/vantrel-vm-probe ] || fail "the clean took nothing: the files did not age"
  [ -f "$registry" ] || fail "systemd-tmpfiles --clean removed $registry"
  grep -q ":$CHILD:" "$registry" || fail "$registry lost the command's line"
}

case_purge() {
  (apt-get -o DPkg::Lock::Timeout=120 -y purge vantrel) </dev/null
  [ ! -e /usr/bin/vantrel ] || fail "the launcher is left after apt purge"
  local links
  links=$(find /etc/systemd/system /var/lib/systemd/deb-systemd-helper-enabled \
    /var/lib/systemd/deb-systemd-helper-masked -name 'vantrel-setup.service*' 2>/dev/null || true)
  expect_eq "" "$links" "links and state of the unit left after the purge"
  expect_eq running "$(systemctl is-system-running)" "systemctl is-system-running after the purge"
}

case $phase in
  install)
    case_start=$(date +%s)
    run_case stock.system-running case_stock_system_running
    run_case package.install case_package_install
    echo run >"$state/phase"
    sync
    say "rebooting"
    systemctl reboot
    ;;
  run)
    echo done >"$state/phase"
    for name in boot.system-running:case_boot_system_running \
      reboot.vantrelset-back:case_reboot_vantrelset_back \
      launch.core:case_launch_core launch.quota:case_launch_quota \
      status.lists:case_status_lists systemd.keeps-vantrelset:case_systemd_keeps_vantrelset \
      service.stop:case_service_stop package.disabled-stays-disabled:case_disabled_stays_disabled \
      package.policy-rc-d:case_policy_rc_d tmpfiles.registry-survives-clean:case_tmpfiles_clean \
      package.purge:case_purge; do
      case_start=$(date +%s)
      run_case "${name%%:*}" "${name#*:}"
    done
    say "debian cases done"
    systemctl poweroff
    ;;
  *)
    say "debian cases: nothing left to run (phase $phase)"
    systemctl poweroff
    ;;
esac
