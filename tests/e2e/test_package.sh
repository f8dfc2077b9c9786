#!/usr/bin/env bash
# The Debian package as an operator gets it: made by cpack from this build, unpacked into a
# folder of its own (never installed on the host), its contents and metadata checked, its
# manual pages shown, the same files laid down by cmake --install into a prefix, and the
# unpacked set-up and launcher run on the test's own cgroup v1 subtree.
source "$(dirname "$0")/lib.sh"

# The package is made and unpacked before the test's own /tmp is mounted, which would hide a
# build folder below /tmp. It is built as scripts/build-package.sh builds it for a release, with
# dpkg-buildflags' hardening, in a folder of the test's build.
if [ -z "${VANTREL_BUILD_DIR:-}" ] || [ ! -f "$VANTREL_BUILD_DIR/CPackConfig.cmake" ]; then
  fail "VANTREL_BUILD_DIR must name a configured build folder (got '${VANTREL_BUILD_DIR:-}')"
fi
for tool in "${CPACK:-cpack}" dpkg-deb dpkg-shlibdeps dpkg-buildflags file man readelf lintian; do
  command -v "$tool" >/dev/null || e2e_skip "$tool is not installed"
done

# Names the check in failures; the records are not read before the namespace is set up.
check_begin() { E2E_CASE=$1; }

built_version=$("$VANTREL" --version | head -n 1)
assert_match '^vantrel [0-9]+\.[0-9]+\.[0-9]+$' "$built_version" "vantrel --version"
version=${built_version#vantrel }

package_dir=$VANTREL_BUILD_DIR/e2e-package
rm -rf "$package_dir"
mkdir -p "$package_dir"
build_log=$package_dir/build-package.log
bash "$E2E_DIR/../../scripts/build-package.sh" "$VANTREL_BUILD_DIR/package" >"$build_log" 2>&1 ||
  fail "scripts/build-package.sh failed: $(tail -n 30 "$build_log")"
package=$VANTREL_BUILD_DIR/package/vantrel_${version}_$(dpkg --print-architecture).deb
[ -f "$package" ] || fail "no $(basename "$package") in $VANTREL_BUILD_DIR/package: $(cat "$build_log")"

check_begin "lintian finds nothing (every informational tag is overridden with its reason)"
# Running as root earns a line on standard error of its own, which is no finding.
findings=$(lintian -EvIL +pedantic "$package" 2>&1 | grep -E '^[EWIPX]: ' || true)
assert_eq "" "$findings" "lintian -EvIL +pedantic"

check_begin "package metadata"
field() { dpkg-deb -f "$package" "$1"; }
assert_eq vantrel "$(field Package)" "Package"
assert_eq "$version" "$(field Version)" "Version (from the launcher's --version)"
assert_eq admin "$(field Section)" "Section"
assert_eq optional "$(field Priority)" "Priority"
assert_match '.+ <.+@.+>' "$(field Maintainer)" "Maintainer"
# A sanitizer build also depends on the sanitizer run-times, which sort before libc6.
assert_match '(^|, )libc6 \(>= [0-9.]+\)' "$(field Depends)" "Depends (from the shared libraries)"
[ "$(field Description | wc -l)" -ge 2 ] || fail "Description lacks a long description"

check_begin "package contents"
listing=$package_dir/contents
dpkg-deb -c "$package" >"$listing"
# Mode, owner and path of every file (directories aside).
files=$(awk '$1 !~ /^d/ { print $1, $2, $6 }' "$listing")
expected_files=(
  "-rwxr-xr-x root/root ./usr/bin/vantrel"
  "-rwxr-xr-x root/root ./usr/bin/vantrel-status"
  "-rwxr-xr-x root/root ./usr/sbin/vantrel-setup"
  "-rw-r--r-- root/root ./usr/share/man/man1/vantrel.1.gz"
  "-rw-r--r-- root/root ./usr/share/man/man1/vantrel-status.1.gz"
  "-rw-r--r-- root/root ./usr/share/man/man8/vantrel-setup.8.gz"
  "-rw-r--r-- root/root ./usr/share/doc/vantrel/examples/agent.conf"
  "-rw-r--r-- root/root ./usr/share/doc/vantrel/README.md.gz"
  "-rw-r--r-- root/root ./usr/share/doc/vantrel/changelog.gz"
  "-rw-r--r-- root/root ./usr/share/doc/vantrel/copyright"
  "-rw-r--r-- root/root ./usr/share/lintian/overrides/vantrel"
  "-rw-r--r-- root/root ./usr/lib/systemd/system/vantrel-setup.service"
  "-rw-r--r-- root/root ./usr/lib/tmpfiles.d/vantrel.conf"
)
for line in "${expected_files[@]}"; do
  grep -qxF -- "$line" <<<"$files" || fail "the package lacks [$line]; it holds:
$files"
done
# Nothing that belongs to the host's state or to the operator: no registry under /tmp, no
# configuration that an upgrade could overwrite.
stray=$(awk '{ print $3 }' <<<"$files" |
  grep -Ev '^\./usr/(bin|sbin|lib/systemd/system|lib/tmpfiles\.d|share/doc/vantrel|share/lintian/overrides|share/man/man[1-8])/' || true)
assert_eq "" "$stray" "files outside the package's folders"
dpkg-deb -e "$package" "$package_dir/control"
[ ! -e "$package_dir/control/conffiles" ] || fail "the package declares configuration files"

check_begin "the maintainer scripts handle the unit as dh_installsystemd's do"
# deb-systemd-helper and deb-systemd-invoke of the test's own stand in for the host's, which are
# never called: they log their arguments, and was-enabled answers as WAS_ENABLED says. The real
# ones run in the Debian VM test.
mkdir "$package_dir/fake-bin"
calls=$package_dir/calls.log
for tool in deb-systemd-helper deb-systemd-invoke systemctl; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n[ "$*" != "--quiet was-enabled vantrel-setup.service" ] || exit "${WAS_ENABLED:-0}"\n' \
    "$tool" "$calls" >"$package_dir/fake-bin/$tool"
  chmod 755 "$package_dir/fake-bin/$tool"
done
# maintainer_script <script> <args...>: runs it with the fakes; sets CALLS to what it called.
maintainer_script() {
  : >"$calls"
  PATH=$package_dir/fake-bin:$PATH "$package_dir/control/$1" "${@:2}" || fail "$* failed"
  CALLS=$(grep -v ' daemon-reload$' "$calls" | grep -v '^deb-systemd-invoke ' || true)
  if grep -E '^systemctl ' "$calls" | grep -v ' daemon-reload$'; then
    fail "$1 called systemctl for more than a daemon-reload: $(cat "$calls")"
  fi
}
maintainer_script postinst configure
assert_eq "deb-systemd-helper unmask vantrel-setup.service
deb-systemd-helper --quiet was-enabled vantrel-setup.service
deb-systemd-helper enable vantrel-setup.service" "$CALLS" "first installation: the unit is enabled"
WAS_ENABLED=1 maintainer_script postinst configure 1.0.0
assert_eq "deb-systemd-helper unmask vantrel-setup.service
deb-systemd-helper --quiet was-enabled vantrel-setup.service
deb-systemd-helper update-state vantrel-setup.service" "$CALLS" \
  "reinstallation of a unit the administrator disabled: it stays disabled"
maintainer_script prerm remove
maintainer_script postrm remove
assert_eq "deb-systemd-helper mask vantrel-setup.service" "$CALLS" \
  "removal: the links stay, masked, with the administrator's choice"
maintainer_script postrm purge
assert_eq "deb-systemd-helper purge vantrel-setup.service
deb-systemd-helper unmask vantrel-setup.service" "$CALLS" "purge: the unit is disabled and forgotten"

check_begin "the documents as Debian lays them out"
root=$package_dir/root
dpkg-deb -x "$package" "$root"
doc=$root/usr/share/doc/vantrel
assert_eq "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" \
  "$(head -n 1 "$doc/copyright")" "the copyright file's format line"
grep -qxF "License: Apache-2.0" "$doc/copyright" || fail "the copyright file names no licence"
assert_match "^vantrel \($version\) " "$(gzip -dc "$doc/changelog.gz" | head -n 1)" \
  "the changelog's latest entry (the package's version)"
# sed reads the whole document: grep -q would leave at its first line and gzip, still writing a
# README longer than a pipe holds, would end with SIGPIPE, which pipefail takes as a failure.
assert_eq "# Vantrel" "$(gzip -dc "$doc/README.md.gz" | sed -n 1p)" "README.md.gz's first line"

check_begin "the launcher loads no shared library but glibc"
needed=$(readelf -d "$root/usr/bin/vantrel" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | sort)
# The sanitizer run-time must be shared, so a sanitizer build keeps the shared C++ libraries.
if ! grep -q '^libasan' <<<"$needed"; then
  assert_eq "" "$(grep -Ev '^(libc\.so\.6|ld-linux[-a-z0-9_.]*\.so\.[0-9]+)$' <<<"$needed")" \
    "shared libraries of the packaged launcher beside glibc"
fi

check_begin "manual pages"
for page in "$root"/usr/share/man/man*/*.gz; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=w -l "$page" 2>&1 >"$package_dir/page.txt")
  assert_eq "" "$warnings" "warnings of man -l $(basename "$page")"
  grep -q '^NAME' "$package_dir/page.txt" || fail "man -l $(basename "$page") shows no NAME section"
  grep -qF "Vantrel $version" "$package_dir/page.txt" ||
    fail "man -l $(basename "$page") does not name version $version"
done

check_begin "the boot unit runs the packaged set-up once and stays active"
unit=$root/usr/lib/systemd/system/vantrel-setup.service
for line in "Type=oneshot" "RemainAfterExit=yes" "ExecStart=/usr/sbin/vantrel-setup \$VANTREL_SETUP_OPTIONS" \
  "Before=sysinit.target shutdown.target" "WantedBy=sysinit.target"; do
  grep -qxF -- "$line" "$unit" || fail "the unit lacks [$line]: $(cat "$unit")"
done

grep -qxF "ConditionPathIsReadWrite=/sys/fs/cgroup" "$unit" ||
  fail "the unit would run (and fail) where the cgroup file system is read-only"

if command -v systemd-analyze >/dev/null; then
  complaints=$(systemd-analyze verify --man=no --root="$root" \
    /usr/lib/systemd/system/vantrel-setup.service 2>&1)
  assert_eq "" "$complaints" "systemd-analyze verify of the unit"

  check_begin "the unit is sandboxed to what the set-up needs"
  security=$(systemd-analyze security --offline=true "$unit" 2>&1)
  exposure=$(sed -nE 's/.*Overall exposure level for vantrel-setup.service: ([0-9.]+) .*/\1/p' <<<"$security")
  [ -n "$exposure" ] || fail "systemd-analyze security gave no exposure: $security"
  awk -v e="$exposure" 'BEGIN { exit !(e <= 5.0) }' ||
    fail "exposure $exposure is above 5.0: $security"
fi

check_begin "cmake --install into a prefix of its own lays down the package's files"
prefix=$package_dir/prefix
"${CMAKE:-cmake}" --install "$VANTREL_BUILD_DIR" --prefix "$prefix" >"$package_dir/install.log" 2>&1 ||
  fail "cmake --install failed: $(cat "$package_dir/install.log")"
installed=$(cd "$prefix" && find . ! -type d | sort)
packaged=$(awk '{ print $3 }' <<<"$files" | sed 's|^\./usr/|./|' | sort)
assert_eq "$packaged" "$installed" "files below the prefix"
grep -qxF "ExecStart=$prefix/sbin/vantrel-setup \$VANTREL_SETUP_OPTIONS" \
  "$prefix/lib/systemd/system/vantrel-setup.service" ||
  fail "the installed unit does not run $prefix/sbin/vantrel-setup"

# From here on the unpacked programs are the ones under test.
VANTREL=$root/usr/bin/vantrel
SETUP_SCRIPT=$root/usr/sbin/vantrel-setup
example=$root/usr/share/doc/vantrel/examples/agent.conf
# Staged with the programs, so that it stays readable once the test's own /tmp is mounted over
# a build folder below /tmp.
E2E_STAGED_PROGRAMS=example
# The example with every setting uncommented sets the job limits, which take the memory and pids
# hierarchies.
E2E_LIMIT_HIERARCHIES=1
e2e_begin v1
cpus=$(pick_cpus 2)

case_begin "the packaged set-up prepares vantrelset"
setup_output=$("$SETUP_SCRIPT" --cpus "$cpus" 2>&1) || fail "vantrel-setup failed: $setup_output"
assert_match "vantrelset is ready" "$setup_output" "the set-up's last line"

case_begin "the packaged launcher reports its version"
run_vantrel --version
assert_status 0
assert_eq "vantrel $version" "$RUN_STDOUT" "standard output"
assert_eq "" "$(records)" "records"

# Records that a configuration line causes; the example must cause none.
configuration_records="^(Configuration value|Double '='|Duplicate configuration key|Vantrel_)"

case_begin "the example configuration as shipped: defaults, core mode"
mkdir -p "$(dirname "$CONFIG_FILE")"
cp "$example" "$CONFIG_FILE"
# awk is a link to the awk the host chose.
run_vantrel awk '/^Cpus_allowed_list/ { print $2 }' /proc/self/status
assert_status 0
core=$(selected_core_of "$(the_child)")
assert_eq "$core" "$RUN_STDOUT" "the CPUs the command may run on"
[[ ",$cpus," == *",$core,"* ]] || fail "core $core is not among vantrelset's CPUs $cpus"
assert_no_record "$configuration_records"

case_begin "the example configuration with every setting uncommented: quota mode, no complaint"
sed -E 's/^#(Vantrel_[A-Za-z]+=)/\1/' "$example" >"$CONFIG_FILE"
keys=$(sed -n 's/^\(Vantrel_[A-Za-z]*\)=.*/\1/p' "$CONFIG_FILE" | sort | tr '\n' ' ')
assert_eq "Vantrel_ApplicationGroups Vantrel_CoreDistribution Vantrel_ManagedProcessCpuQuotaPercentage \
Vantrel_ManagedProcessMemoryLimitInMegabytes Vantrel_ManagedProcessTaskLimit \
Vantrel_ProcessExecutionTimeoutInSeconds Vantrel_ProcessShutdownTimeoutInSeconds \
Vantrel_ReserveSmtSiblings Vantrel_ShareCore " \
  "$keys" "the keys of the example"
run_vantrel true
assert_status 0
assert_record info "Executing: true with PID: $(the_child). Quota: 50%"
assert_no_record "$configuration_records"
