#!/usr/bin/env bash
# Builds the guest's initramfs for ./dev kernel-test: busybox (static), the modules that drive
# QEMU's USB controller and FTDI cable (xhci, usbserial, ftdi_sio) and the host's root over
# virtio-9p, and an init that mounts this machine's root read-only, runs the test program
# named on the kernel command line (k7t.run=PATH) in it, and powers the guest off.
# Usage: make_initramfs.sh KERNEL_VERSION OUTPUT_FILE
set -euo pipefail
version=$1
output=$2
modules=/lib/modules/$version
[ -f "$modules/modules.dep" ] || { echo "no modules for kernel $version in $modules" >&2; exit 1; }
busybox=$(command -v busybox)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work"/{bin,dev,proc,sys,host,modules}
cp "$busybox" "$work/bin/busybox"

# The modules with what each needs, in loading order (dependencies first).
declare -A loaded=()
order=()
add_module() { # path relative to $modules
  local path=$1 dep
  [ -n "${loaded[$path]:-}" ] && return 0
  loaded[$path]=1
  for dep in $(grep "^$path:" "$modules/modules.dep" | cut -d: -f2); do
    add_module "$dep"
  done
  order+=("$path")
}
for name in xhci-pci ftdi_sio virtio_pci 9pnet_virtio 9p; do
  path=$(grep -E "/${name}\.ko(\.[a-z]+)?:" "$modules/modules.dep" | head -n1 | cut -d: -f1 || true)
  if [ -z "$path" ]; then
    # Built into the kernel: nothing to load.
    grep -qE "/${name}\.ko$" "$modules/modules.builtin" && continue
    echo "module $name not found for kernel $version" >&2; exit 1
  fi
  add_module "$path"
done
: > "$work/modules.list"
for path in "${order[@]}"; do
  base=$(basename "$path")
  case "$base" in
    *.ko.xz) xz -dc "$modules/$path" > "$work/modules/${base%.xz}"; base=${base%.xz} ;;
    *.ko.zst) zstd -qdc "$modules/$path" > "$work/modules/${base%.zst}"; base=${base%.zst} ;;
    *) cp "$modules/$path" "$work/modules/$base" ;;
  esac
  echo "$base" >> "$work/modules.list"
done

cat > "$work/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in $(cat /modules.list); do
  insmod "/modules/$m" || echo "@@K7T FAIL insmod $m"
done
run=$(sed -n 's/.*k7t\.run=\([^ ]*\).*/\1/p' /proc/cmdline)
if mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=262144 hostroot /host; then
  mount -t proc proc /host/proc
  mount -t sysfs sys /host/sys
  mount -t devtmpfs dev /host/dev
  mount -t tmpfs -o mode=1777 tmp /host/tmp
  mount -t tmpfs run /host/run
  # The test program's folder, where it is on the host (below /tmp, say, now the guest's own).
  dir=$(sed -n 's/.*k7t\.dir=\([^ ]*\).*/\1/p' /proc/cmdline)
  if [ -n "$dir" ]; then
    mkdir -p "/host$dir" 2>/dev/null
    mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=262144 program "/host$dir" \
      || echo "@@K7T FAIL the test program's folder over virtio-9p"
  fi
  chroot /host /usr/bin/env -i PATH=/usr/bin:/bin HOME=/tmp LANG=C.UTF-8 \
    ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 "$run" </dev/console >/dev/console 2>&1
  echo "@@K7T exit $?"
else
  echo "@@K7T FAIL the host's root over virtio-9p"
  echo "@@K7T result FAIL"
fi
sync
poweroff -f
INIT
chmod 755 "$work/init"
mkdir -p "$(dirname "$output")"
(cd "$work" && find . | cpio -o -H newc --quiet | gzip -1) > "$output.tmp"
mv "$output.tmp" "$output"
