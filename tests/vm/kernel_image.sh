# kernel_image: prints the kernel that linux-image-amd64 currently stands for, unpacked from its
# package into $VM_CACHE and never installed; a kernel fetched before serves when the package
# lists offer none. Fails when there is neither. Sourced by the VM tests and the VM benchmarks,
# which share the cache.
kernel_image() {
  local package="" kernel="" lock
  # The machines' tests start together and share the cache: one fetches the kernel while the
  # others wait, instead of each emptying the download folder under the others.
  exec {lock}>"$VM_CACHE/kernel.lock"
  flock "$lock"
  package=$(apt-cache depends linux-image-amd64 2>/dev/null |
    awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ { print $2; exit }') || true
  if [ -n "$package" ]; then
    kernel=$(compgen -G "$VM_CACHE/$package/boot/vmlinuz-*" | head -n 1) || true
    if [ -z "$kernel" ]; then
      rm -rf "$VM_CACHE/download" && mkdir -p "$VM_CACHE/download"
      if (cd "$VM_CACHE/download" && apt-get download "$package") >"$VM_CACHE/download.log" 2>&1; then
        mkdir -p "$VM_CACHE/$package"
        dpkg-deb --fsys-tarfile "$VM_CACHE"/download/*.deb |
          tar -x -C "$VM_CACHE/$package" --wildcards './boot/vmlinuz-*'
        rm -rf "$VM_CACHE/download"
        kernel=$(compgen -G "$VM_CACHE/$package/boot/vmlinuz-*" | head -n 1) || true
      fi
    fi
  fi
  [ -n "$kernel" ] || kernel=$(compgen -G "$VM_CACHE/*/boot/vmlinuz-*" | head -n 1) || true
  exec {lock}>&-
  [ -n "$kernel" ] || return 1
  echo "$kernel"
}
