#!/bin/bash
# PID 1 of the test guest: mounts the kernel's file systems and the host's 9p share, runs the
# share's run.sh with its output in the share's run.log, writes "done STATUS" to the share's
# status file and powers the guest off.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root
mount -t proc proc /proc 2>/dev/null
mount -t sysfs sysfs /sys 2>/dev/null
mount -t devtmpfs devtmpfs /dev 2>/dev/null
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
hostname kx28t-guest
echo "@@up $(uname -r) $(cut -d' ' -f1 /proc/uptime)"
modprobe 9pnet_virtio && modprobe 9p
mkdir -p /share
if mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 share /share; then
  cd /root
  bash /share/run.sh > /share/run.log 2>&1 < /dev/null
  echo "done $?" > /share/status
  sed 's/^/@@log /' /share/run.log
  # A Wine server left running would keep the share busy.
  command -v wineserver > /dev/null && WINEPREFIX=/root/.wine wineserver -k 2>/dev/null
  sync
  umount /share
else
  echo "@@error the 9p share did not mount"
fi
echo "@@end $(cut -d' ' -f1 /proc/uptime)"
mount -o remount,ro / 2>/dev/null
sync
echo o > /proc/sysrq-trigger
sleep 10
