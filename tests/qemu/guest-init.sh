#!/bin/busybox sh
# Init of the test guest: loads the SCSI drivers, runs the updater and the device host contract
# against the emulated drives, and reports on the serial console in lines that begin with "@@".
# The drives, as QEMU sets them up (scsi-id order):
#   sr0  another make, no disc
#   sr1  VORTELIX BD-RE KX28T QM02, no disc
#   sr2  VORTELIX BD-RE KX28T QM03, with a disc
#   sr3  the kernel's scsi_debug target as a CD-ROM, added here
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
# /run as every system has it: the device host keeps its polling records there.
mkdir -p /run
mount -t tmpfs -o mode=0755 tmpfs /run
echo "@@up $(uname -r)"

while read -r module args; do
  insmod "/lib/modules/$module" $args || echo "@@error insmod $module"
done < /lib/modules/order

# Waits for n sr devices, for at most 60 s.
wait_sr() {
  tries=0
  while [ "$(ls -d /sys/block/sr* 2>/dev/null | wc -l)" -lt "$1" ]; do
    tries=$((tries + 1))
    if [ $tries -gt 600 ]; then
      echo "@@error only $(ls /sys/block | tr '\n' ' ') after 60 s"
      return 1
    fi
    sleep 0.1
  done
}

# Runs one scenario: the program's standard output as hex, its standard error as text, its status.
run() {
  name=$1
  shift
  echo "@@begin $name"
  "$@" < /dev/null > /tmp/out 2> /tmp/err
  status=$?
  od -An -tx1 -v /tmp/out | sed 's/^/@@hex /'
  sed 's/^/@@stderr /' /tmp/err
  echo "@@status $name $status"
}

map() {
  for d in /sys/block/sr*; do
    echo "@@map $1 $(basename "$d") $(cat "$d/device/vendor") $(cat "$d/device/model")"
  done
}

scenarios() {
  wait_sr 3 || return
  insmod /lib/modules/scsi_debug.ko ptype=5 dev_size_mb=2 num_tgts=1 max_luns=1 || echo "@@error insmod scsi_debug"
  wait_sr 4 || return
  map start
  echo "@@node $(ls -l /dev/sr1)"

  KX28T_CONTRACT_EMPTY=E KX28T_CONTRACT_IDENTITY="VORTELIXBD-RE KX28T     QM02" \
  KX28T_CONTRACT_DISC=F KX28T_CONTRACT_WRITABLE=G \
    kx28t-contract --gtest_color=no > /tmp/contract 2>&1
  status=$?
  sed 's/^/@@contract /' /tmp/contract
  echo "@@status contract $status"

  # D: another make, E: target without a disc, F: target with a disc, G: scsi_debug.
  echo 1500 > /sys/block/sr1/events_poll_msecs
  run two_targets kx28t-update
  echo "@@poll two_targets $(cat /sys/block/sr1/events_poll_msecs)"

  run no_rights su -s /bin/sh -c kx28t-update nobody

  # D: another make, E: target with a disc, F: scsi_debug.
  echo 1 > /sys/block/sr1/device/delete
  map disc
  run target_with_disc kx28t-update

  # D: another make, E: scsi_debug.
  echo 1 > /sys/block/sr2/device/delete
  map other
  run other_identity_only kx28t-update
}

scenarios
echo "@@done"
poweroff -f
