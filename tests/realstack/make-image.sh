#!/usr/bin/env bash
# Builds, once per set of inputs, the Debian guest that runs the updater on a real SCSI stack: a
# bookworm amd64 root (debootstrap, minbase) with i386 multiarch and Wine (wine, wine64,
# wine32:i386, no recommends), the kernel modules of the installed Debian kernel that the stack
# needs, a Wine prefix with D: declared as a CD-ROM on /dev/sr0, and a small init.
#
#   make-image.sh            prints the folder of the ready image (building it when missing)
#
# The image is cached under ${XDG_CACHE_HOME:-~/.cache}/kx28t/, in a folder named after a hash of
# what went into it (this script, the guest init, the kernel, the Debian mirror), so a change of
# any of them builds a new one. Exits with status 77 and the reason on stderr when QEMU, the
# kernel, debootstrap or the Debian mirror cannot be had, so that the tests report a skip.
#
# i386 maintainer scripts cannot run in a chroot whose kernel runs no 32-bit code, so every
# package from the Wine step is only unpacked here; the first boot of the guest configures them
# (dpkg --configure -a) and creates the Wine prefix, and the image is kept as that boot left it.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
skip() { echo "$*" >&2; exit 77; }
log() { printf '[make-image %4d s] %s\n' "$SECONDS" "$*" >&2; }

command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed (package qemu-system-x86)"
command -v debootstrap >/dev/null || skip "debootstrap is not installed (package debootstrap)"
command -v mke2fs >/dev/null || skip "mke2fs is not installed (package e2fsprogs)"
command -v depmod >/dev/null || skip "depmod is not installed (package kmod)"
[ "$(id -u)" = 0 ] || skip "building the guest root needs root (debootstrap, chroot)"

version=
for dir in /lib/modules/*/; do
  v=$(basename "$dir")
  if [ -r "/boot/vmlinuz-$v" ] && [ -r "/boot/initrd.img-$v" ] && [ -f "/lib/modules/$v/modules.dep" ]; then
    version=$v
  fi
done
[ -n "$version" ] || skip "no kernel with initrd and modules under /boot and /lib/modules (package linux-image-amd64)"

# The machine's own Debian mirror: the first URI of its deb entries (deb822 or one-line form).
mirror=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | grep -v security | head -1 || true)
[ -n "$mirror" ] || mirror=$(sed -n 's/^deb \(\[[^]]*\] \)\?\([^ ]*\) bookworm .*/\2/p' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | head -1 || true)
[ -n "$mirror" ] || skip "no Debian mirror in /etc/apt/sources.list.d or /etc/apt/sources.list"

# Two stages, each cached: the root file system as debootstrap and the chroot steps leave it
# (base-KEY.img, keyed by this script up to the first boot, the init, the kernel and the mirror),
# and the guest after its first boot (guest-KEY/, keyed by the whole script as well).
inputs=$(cat "$here/image-init.sh" "/boot/vmlinuz-$version" | sha256sum | cut -c1-16)
base_key=$(sed '/^# ---- first boot/q' "$0" | cat - <(printf '%s %s %s' "$inputs" "$version" "$mirror") |
  sha256sum | cut -c1-16)
key=$(cat "$0" <(printf '%s %s %s' "$inputs" "$version" "$mirror") | sha256sum | cut -c1-16)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/kx28t
image=$cache/guest-$key
base=$cache/base-$base_key.img
if [ -f "$image/ready" ]; then
  echo "$image"
  exit 0
fi

mkdir -p "$cache"
exec 9>"$cache/build.lock"
flock 9
if [ -f "$image/ready" ]; then
  echo "$image"
  exit 0
fi

work=$cache/guest-$key.tmp
root=$work/root
# Whatever debootstrap or a chroot step left mounted inside the root goes before anything there is
# read or removed.
unmount_root() {
  local m
  for m in $(awk -v r="$root/" 'index($2, r) == 1 { print $2 }' /proc/mounts | sort -r); do
    umount -l "$m" 2>/dev/null || true
  done
}
trap 'unmount_root; rm -rf --one-file-system "$work"' EXIT
rm -rf "$work" "$image"
mkdir -p "$work"

if [ ! -f "$base" ]; then
host=$(printf '%s' "$mirror" | sed -E 's#^[a-z]+://([^/:]+).*#\1#')
port=80; case $mirror in https://*) port=443 ;; esac
timeout 20 bash -c "exec 3<>/dev/tcp/$host/$port" 2>/dev/null || skip "the Debian mirror $mirror cannot be reached"

log "debootstrap bookworm (minbase) from $mirror"
debootstrap --variant=minbase --include=kmod bookworm "$root" "$mirror" > "$work/debootstrap.log" 2>&1 || {
  tail -20 "$work/debootstrap.log" >&2
  echo "debootstrap failed (log above)" >&2
  exit 1
}

log "Wine packages (downloaded, then unpacked only)"
echo "deb $mirror bookworm main" > "$root/etc/apt/sources.list"
chroot "$root" dpkg --add-architecture i386
chroot "$root" apt-get update -q > "$work/apt.log" 2>&1
chroot "$root" apt-get install -y -q --no-install-recommends --download-only wine wine64 wine32:i386 >> "$work/apt.log" 2>&1 || {
  tail -20 "$work/apt.log" >&2
  echo "downloading Wine failed (log above)" >&2
  exit 1
}
chroot "$root" sh -c 'dpkg --unpack --force-depends /var/cache/apt/archives/*.deb' >> "$work/apt.log" 2>&1 || {
  tail -20 "$work/apt.log" >&2
  echo "unpacking Wine failed (log above)" >&2
  exit 1
}
chroot "$root" apt-get clean
unmount_root

log "kernel modules of $version"
mods=$root/lib/modules/$version
declare -A seen=()
add() {
  local m=${1//-/_} dep file
  [ -n "${seen[$m]:-}" ] && return
  seen[$m]=1
  for dep in $(modinfo -k "$version" -F depends "$m" | tr ',' ' '); do add "$dep"; done
  for dep in $(modinfo -k "$version" -F softdep "$m" | tr ' ' '\n' | grep -v ':$' || true); do add "$dep"; done
  # An alias may name several modules (crct10dif: the generic one and the one for the CPU).
  while read -r file; do
    case "$file" in
      /lib/modules/*) mkdir -p "$root$(dirname "$file")"; cp "$file" "$root$file" ;;
    esac
  done < <(modinfo -k "$version" -F filename "$m")
}
for m in 9p 9pnet_virtio configfs target_core_mod target_core_user tcm_loop uio sr_mod sg crc_t10dif \
         crct10dif_generic crct10dif_pclmul; do
  add "$m"
done
cp "/lib/modules/$version"/modules.{order,builtin,builtin.modinfo} "$mods/"
depmod -b "$root" "$version"

cp "$here/image-init.sh" "$root/sbin/kx28t-init"
chmod 755 "$root/sbin/kx28t-init"
echo kx28t-guest > "$root/etc/hostname"

log "root file system image"
size=$(( $(du -sm "$root" | cut -f1) + 1024 ))
mke2fs -q -t ext4 -L kx28t -d "$root" "$work/base.img" "${size}M"
rm -rf --one-file-system "$root"
rm -f "$cache"/base-*.img
mv "$work/base.img" "$base"
fi

# ---- first boot: configure the packages, create the Wine prefix
log "first boot: configure the packages, create the Wine prefix"
cp --sparse=always "$base" "$work/root.img"
# Room for the configured packages, the Wine prefix and the scenarios' files (sparse).
truncate -s +3G "$work/root.img"
e2fsck -fy "$work/root.img" > /dev/null 2>&1 || true
resize2fs "$work/root.img" > /dev/null 2>&1 || { echo "resize2fs failed" >&2; exit 1; }
share=$work/share
mkdir -p "$share"
cat > "$share/run.sh" <<'RUN'
set -x
dpkg --configure -a || exit 1
export WINEPREFIX=/root/.wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Under TCG on a busy machine the first start of a process may stop waiting for wineboot before
# it has finished; the prefix is then completed by running wineboot again.
for attempt in 1 2 3; do
  WINEDEBUG=err+all wine wineboot --init 2>&1 | tail -20
  wineserver -w
  if wine cmd /c ver; then
    break
  fi
  [ $attempt = 3 ] && exit 1
done
mkdir -p /root/kx28t-d
ln -sfn /root/kx28t-d "$WINEPREFIX/dosdevices/d:"
ln -sfn /dev/sr0 "$WINEPREFIX/dosdevices/d::"
wine reg add 'HKLM\Software\Wine\Drives' /v 'd:' /t REG_SZ /d cdrom /f /reg:64 || exit 1
wineserver -w

RUN
start=$SECONDS
timeout 1500 qemu-system-x86_64 -machine pc -accel tcg -m 1536 -smp 1 -nographic -no-reboot -nodefaults \
  -serial stdio -kernel "/boot/vmlinuz-$version" -initrd "/boot/initrd.img-$version" \
  -append "console=ttyS0 root=/dev/vda rw rootfstype=ext4 init=/sbin/kx28t-init panic=-1 loglevel=4 no_timer_check" \
  -drive "file=$work/root.img,if=virtio,format=raw" \
  -virtfs "local,path=$share,mount_tag=share,security_model=none" < /dev/null > "$work/first-boot.log" 2>&1 || true
if ! grep -qx "done 0" "$share/status" 2>/dev/null; then
  tail -40 "$work/first-boot.log" >&2
  echo "the first boot of the guest did not finish configuring it (console above)" >&2
  exit 1
fi
log "first boot took $((SECONDS - start)) s"

# Older guests are of no further use.
for old in "$cache"/guest-*/; do
  [ "${old%/}" = "$work" ] || rm -rf --one-file-system "${old%/}"
done
mkdir -p "$image"
mv "$work/root.img" "$image/root.img"
echo "/boot/vmlinuz-$version" > "$image/kernel"
echo "/boot/initrd.img-$version" > "$image/initrd"
cp "$work/first-boot.log" "$image/first-boot.log"
touch "$image/ready"
log "image ready in $image"
echo "$image"
