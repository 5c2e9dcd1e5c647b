#!/usr/bin/env bash
# Builds the Linux test guest from the packages installed on this machine: an initramfs with
# busybox, the kernel modules for virtio-scsi, sr_mod, sg and scsi_debug (with everything they
# depend on), the programs under test with the loader and the shared libraries they need (as this
# machine's loader resolves them), and the init script that runs the scenarios.
#
#   make-guest.sh OUTDIR UPDATER CONTRACT
#
# Writes OUTDIR/guest.cpio.gz, OUTDIR/kernel (the path of the kernel to boot) and OUTDIR/disc.iso
# (the disc of the drive that holds one). Exits with status 77 and the reason on stderr when a
# package is missing, so that the tests can report a skip.
set -euo pipefail

out=$1 updater=$2 contract=$3
here=$(cd "$(dirname "$0")" && pwd)

missing() { echo "$*" >&2; exit 77; }

version=
for dir in /lib/modules/*/; do
  v=$(basename "$dir")
  if [ -r "/boot/vmlinuz-$v" ] && [ -f "/lib/modules/$v/modules.dep" ]; then version=$v; fi
done
[ -n "$version" ] || missing "no kernel with modules under /boot and /lib/modules (package linux-image-amd64)"
busybox=$(command -v busybox || true)
[ -n "$busybox" ] || missing "no busybox (package busybox-static)"
if ldd "$busybox" >/dev/null 2>&1; then missing "$busybox is not statically linked (package busybox-static)"; fi
command -v cpio >/dev/null || missing "no cpio (package cpio)"
command -v modinfo >/dev/null || missing "no modinfo (package kmod)"
for program in "$updater" "$contract"; do
  [ -x "$program" ] || missing "$program was not built"
done

# The loader and libraries a program needs, one absolute path a line. A program that is not
# dynamically linked needs none; a library the loader cannot find stops the build of the guest.
needed() {
  local listing
  if ! listing=$(ldd "$1" 2>&1); then
    case "$listing" in
      *"not a dynamic executable"*) return 0 ;;
      *) echo "make-guest: ldd $1: $listing" >&2; return 1 ;;
    esac
  fi
  if grep -q 'not found' <<<"$listing"; then
    echo "make-guest: $1 needs a library this machine does not have:" >&2
    echo "$listing" >&2
    return 1
  fi
  awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^\//) print $i }' <<<"$listing"
}

root=$out/root
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,tmp,etc,lib/modules}
cp "$busybox" "$root/bin/busybox"
cp "$updater" "$root/bin/kx28t-update"
cp "$contract" "$root/bin/kx28t-contract"
libraries=$(needed "$updater") && more=$(needed "$contract") || exit 1
for file in $(printf '%s\n' $libraries $more | sort -u); do
  mkdir -p "$root$(dirname "$file")"
  cp -L "$file" "$root$file"
done
cp "$here/guest-init.sh" "$root/init"
chmod 755 "$root/init"
printf 'root:x:0:0:root:/:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/false\n' > "$root/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' > "$root/etc/group"

# Modules in load order, each after what it depends on; scsi_mod scans hosts asynchronously.
declare -A seen=()
order=()
add() {
  local m=${1//-/_} dep
  [ -n "${seen[$m]:-}" ] && return
  seen[$m]=1
  for dep in $(modinfo -k "$version" -F depends "$m" | tr ',' ' '); do add "$dep"; done
  local file
  file=$(modinfo -k "$version" -F filename "$m")
  case "$file" in
    /*) cp "$file" "$root/lib/modules/"; order+=("$(basename "$file")") ;;
    *) ;;  # built into the kernel
  esac
}
for m in virtio_pci scsi_mod virtio_scsi sr_mod sg scsi_debug; do add "$m"; done
for f in "${order[@]}"; do
  case "$f" in
    *.xz) xz -d "$root/lib/modules/$f"; f=${f%.xz} ;;
    *.zst) missing "zstd-compressed modules are not supported" ;;
  esac
  args=
  [ "$f" = scsi_mod.ko ] && args=scan=async
  # scsi_debug is loaded later by the init script, as a drive of its own.
  [ "$f" = scsi_debug.ko ] && continue
  echo "$f $args"
done > "$root/lib/modules/order"

(cd "$root" && find . | cpio -o -H newc --quiet) | gzip -1 > "$out/guest.cpio.gz"
echo "/boot/vmlinuz-$version" > "$out/kernel"
# Any readable data makes a disc: the drive only has to report one.
truncate -s 2M "$out/disc.iso"
