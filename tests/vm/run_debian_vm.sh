#!/usr/bin/env bash
# Boots a stock Debian 12 under qemu (no KVM needed): systemd as PID 1, cgroup version 2, Debian's
# own kernel and initramfs, a root file system made by mmdebstrap from the archive this machine's
# apt uses. The guest installs the project's package with `apt install ./vantrel_<v>_<arch>.deb`
# and runs debian_cases.sh from a second disk; its results come over the second serial port.
# The host changes nothing but the cache folder.
#
# The image (about 1 GB, sparse) is made once and kept in the cache, named by a digest of what
# goes into it; every run boots a copy of it.
#
# Environment: VANTREL_BUILD_DIR (the build whose sources make the package), VM_CACHE (where the
# image is kept), VM_TIME_LIMIT (seconds the machine may run, default 900), VM_SKIP (a reason
# to skip the test).
# Exit status: 0 pass, 1 fail, 77 skip.
set -euo pipefail

me=vm.debian
here=$(cd "$(dirname "$0")" && pwd)
source_root=$(cd "$here/../.." && pwd)
limit=${VM_TIME_LIMIT:-900}

skip() {
  printf 'SKIP: %s: %s\n' "$me" "$*" >&2
  exit 77
}
fail() {
  printf 'FAIL: %s: %s\n' "$me" "$*" >&2
  exit 1
}

[ -z "${VM_SKIP:-}" ] || skip "$VM_SKIP"
for tool in qemu-system-x86_64 mmdebstrap mke2fs dpkg-buildflags cpack; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-dependencies.sh)"
done
[ "$(id -u)" -eq 0 ] || skip "mmdebstrap needs root to make the image"
[ "$(dpkg --print-architecture)" = amd64 ] || skip "the machine boots amd64 Debian only"
: "${VM_CACHE:?VM_CACHE must name a cache folder}"
: "${VANTREL_BUILD_DIR:?VANTREL_BUILD_DIR must name the build folder}"
mkdir -p "$VM_CACHE"

# The archive that apt uses here, in the form mmdebstrap reads (a sources.list or deb822 file).
sources=$(compgen -G "/etc/apt/sources.list.d/*.sources" | head -n 1) || true
if [ -z "$sources" ] && grep -qE '^deb ' /etc/apt/sources.list 2>/dev/null; then
  sources=/etc/apt/sources.list
fi
[ -n "$sources" ] || skip "no apt sources on this machine to make the image from"

# What the image holds: a minimal Debian with systemd, D-Bus, udev and the kernel, the unit that runs
# the cases at boot; apt's timers are masked, so that no run of theirs holds dpkg's lock.
packages=systemd-sysv,dbus,udev,procps,linux-image-amd64
unit=$here/vantrel-vm-cases.service
# Before the kernel's package comes, its initramfs is set to hold the modules that this machine
# boots with (virtio's disk and ext4) instead of most of the kernel's: made in a second instead of
# fifteen, and a sixth of the size to unpack at each boot.
essential_hooks=('mkdir -p "$1/etc/initramfs-tools/conf.d" "$1/usr/share/initramfs-tools/modules.d"'
  'echo MODULES=list >"$1/etc/initramfs-tools/conf.d/vantrel-vm.conf"'
  'printf "%s\n" virtio_pci virtio_blk ext4 >"$1/usr/share/initramfs-tools/modules.d/vantrel-vm.conf"')
hooks=('echo vantrel-vm >"$1/etc/hostname"'
  "copy-in $unit /etc/systemd/system"
  'chroot "$1" systemctl enable vantrel-vm-cases.service'
  'chroot "$1" systemctl mask apt-daily.timer apt-daily-upgrade.timer')
digest=$(cat "$unit" "$sources" <(printf '%s\n' "$packages" "${essential_hooks[@]}" "${hooks[@]}") |
  sha256sum | cut -c1-16)
image_dir=$VM_CACHE/debian12-$digest

# The package, built as a release is built, in a folder of its own (the package test may build
# its package at the same time), while the image is made.
build_log=$VM_CACHE/build-package.log
bash "$source_root/scripts/build-package.sh" "$VANTREL_BUILD_DIR/package-vm" \
  >"$VM_CACHE/build-package.out" 2>"$build_log" &
package_build=$!
work=""
# A run that ends early (a skip) leaves no build behind it.
trap 'kill "$package_build" 2>/dev/null || true; [ -z "$work" ] || rm -rf "$work"' EXIT

if [ ! -f "$image_dir/root.img" ]; then
  rm -rf "$VM_CACHE"/debian12-*
  mkdir -p "$image_dir"
  echo "making the Debian 12 image with mmdebstrap (once; kept in $image_dir)"
  started=$SECONDS
  tree=$image_dir/tree
  hook_options=()
  for hook in "${essential_hooks[@]}"; do
    hook_options+=(--essential-hook="$hook")
  done
  for hook in "${hooks[@]}"; do
    hook_options+=(--customize-hook="$hook")
  done
  # The tree goes into a disk image at once, so dpkg need not sync every file it unpacks.
  if ! mmdebstrap --mode=root --variant=apt --include="$packages" --dpkgopt=force-unsafe-io \
    "${hook_options[@]}" bookworm "$tree" "$sources" >"$image_dir/mmdebstrap.log" 2>&1; then
    mv "$image_dir/mmdebstrap.log" "$VM_CACHE/mmdebstrap.log"
    rm -rf "$image_dir"
    skip "mmdebstrap could not make the image (is the archive reachable?): $(tail -n 5 "$VM_CACHE/mmdebstrap.log")"
  fi
  cp "$tree"/boot/vmlinuz-* "$image_dir/vmlinuz"
  cp "$tree"/boot/initrd.img-* "$image_dir/initrd.img"
  mke2fs -q -t ext4 -L vantrel-vm -d "$tree" "$image_dir/root.building" 3G
  rm -rf "$tree"
  mv "$image_dir/root.building" "$image_dir/root.img"
  echo "the image took $((SECONDS - started))s"
fi

wait "$package_build" || fail "scripts/build-package.sh failed: $(tail -n 20 "$build_log")"
package=$(tail -n 1 "$VM_CACHE/build-package.out")

work=$(mktemp -d "$VM_CACHE/run.XXXXXX")
mkdir "$work/payload"
cp "$package" "$here/debian_cases.sh" "$work/payload/"
mke2fs -q -t ext4 -d "$work/payload" "$work/payload.img" 64M
cp --sparse=always "$image_dir/root.img" "$work/root.img"

# The cases: "run_case <name> <function>" lines and the "<name>:<function>" entries of a list.
expected=$({
  sed -nE 's/^ *run_case ([a-z0-9.-]+) .*/\1/p' "$here/debian_cases.sh"
  grep -oE '[a-z0-9.-]+:case_[a-z_]+' "$here/debian_cases.sh" | cut -d: -f1
} | sort -u)
console=$work/console.log results=$work/results.log
echo "booting Debian 12 ($(basename "$image_dir")) with $(echo "$expected" | wc -l) cases, at most ${limit}s"
status=0
started=$SECONDS
timeout -s KILL "$limit" qemu-system-x86_64 -display none -nic none -smp 4 -m 2048 \
  -kernel "$image_dir/vmlinuz" -initrd "$image_dir/initrd.img" \
  -append "root=/dev/vda rw console=ttyS0 systemd.unified_cgroup_hierarchy=1 panic=30" \
  -drive "file=$work/root.img,format=raw,if=virtio" \
  -drive "file=$work/payload.img,format=raw,if=virtio,readonly=on" \
  -serial "file:$console" -serial "file:$results" </dev/null >"$work/qemu.log" 2>&1 || status=$?
echo "the machine ran $((SECONDS - started))s"

results_text=$(tr -d '\r' <"$results")
problems=()
[ "$status" -eq 0 ] || problems+=("the machine did not power off within ${limit}s (status $status)")
grep -qx 'debian cases done' <<<"$results_text" || problems+=("the guest did not finish its cases")
for name in $expected; do
  line=$(grep -E "^(PASS|FAIL|SKIP) $name\$" <<<"$results_text" || true)
  case $line in
    "PASS $name" | "SKIP $name") ;;
    "FAIL $name") problems+=("case $name failed") ;;
    *) problems+=("case $name reported nothing") ;;
  esac
done

echo "---- the guest's results ----"
printf '%s\n' "$results_text"
if [ "${#problems[@]}" -gt 0 ]; then
  echo "---- the guest's console (the last 150 lines) ----"
  tr -d '\r' <"$console" | tail -n 150
  cat "$work/qemu.log"
  echo "----"
  for problem in "${problems[@]}"; do
    printf 'FAIL: %s: %s\n' "$me" "$problem" >&2
  done
  exit 1
fi
echo "PASS: $me"
