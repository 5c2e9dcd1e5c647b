#!/bin/bash
# Runs inside the Debian test guest (as the share's run.sh): serves the KX28T drive model through
# target_core_user and tcm_loop, and runs each scenario with the Linux kx28t-update and with the
# 32-bit kx28t-update.exe under Wine. Every run leaves its own folder under results/:
#   out      the program's standard output, byte for byte
#   status   its exit status
#   seconds  how long it ran
#   poll     events_poll_msecs of the drive after the run (set to 1500 before it, unless the run
#            follows a killed one on the same drive)
#   trace    the drive model's trace; state, image: the model's saved state and received image
#   log      the program's own log (unattended runs: --quiet --log)
# The share holds bin/ (kx28t-tcmu, kx28t-update), win/ (kx28t-update.exe) and progress (the
# progress counts the model reports during the flash write). The host reads results/ after the
# guest has powered off; this script never decides whether a scenario passed.
set -u
share=/share
results=$share/results
mkdir -p "$results"
cfg=/sys/kernel/config/target
export PATH=$share/bin:$PATH
export WINEPREFIX=/root/.wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
progress=$(cat "$share/progress")

note() { echo "$*" >> "$results/notes"; }
fail() { note "error $*"; }

setup() {
  local m
  for m in configfs target_core_mod target_core_user tcm_loop sr_mod sg; do
    modprobe "$m" || fail "modprobe $m"
  done
  mountpoint -q /sys/kernel/config || mount -t configfs configfs /sys/kernel/config || fail "mount configfs"
  note "modules $(cut -d' ' -f1 /proc/uptime)"
}

serial=0
drive_pid=
drive_dir=
# Serves a fresh drive model with the given kx28t-tcmu options in the results folder $1 and
# waits for its sr device; sets $sr (for example sr0).
serve() {
  local dir=$1
  shift
  serial=$((serial + 1))
  local name=kx28t$serial wwn
  wwn=$(printf 'naa.50014050%08x' "$serial")
  drive_dir=$cfg/core/user_1/$name
  mkdir -p "$drive_dir" || { fail "mkdir backstore"; return 1; }
  echo -n "dev_config=$name/kx28t" > "$drive_dir/control"
  # Commands the model leaves unanswered fail after 15 s (the default is 30 s).
  echo 15 > "$drive_dir/attrib/cmd_time_out" || fail "cmd_time_out"
  echo 1 > "$drive_dir/enable" || { fail "enable backstore"; return 1; }
  rm -f /tmp/ready
  kx28t-tcmu --name "$name" --ready /tmp/ready --trace "$dir/trace" --state "$dir/state" \
    --image-out "$dir/image" "$@" 2> "$dir/model.err" &
  drive_pid=$!
  local tries=0
  while [ ! -f /tmp/ready ]; do
    tries=$((tries + 1))
    if [ $tries -gt 100 ] || ! kill -0 "$drive_pid" 2>/dev/null; then
      fail "kx28t-tcmu did not start: $(cat "$dir/model.err")"
      return 1
    fi
    sleep 0.1
  done
  local tpg=$cfg/loopback/$wwn/tpgt_1
  mkdir -p "$tpg/lun/lun_0"
  echo -n "$wwn" > "$tpg/nexus"
  ln -s "$drive_dir" "$tpg/lun/lun_0/$name"
  echo "$tpg" > /tmp/tpg
  tries=0
  sr=
  while [ -z "$sr" ]; do
    for d in /sys/block/sr*; do
      [ -e "$d/device/model" ] && grep -q 'KX28T' "$d/device/model" && sr=$(basename "$d")
    done
    tries=$((tries + 1))
    if [ -z "$sr" ] && [ $tries -gt 300 ]; then
      fail "no sr device 30 s after the LUN was linked"
      return 1
    fi
    [ -n "$sr" ] || sleep 0.1
  done
  [ -e "/dev/$sr" ] || fail "no /dev/$sr"
  ln -sfn "/dev/$sr" "$WINEPREFIX/dosdevices/d::"
  # The kernel's own commands of the scan are behind us: delay rules count from here.
  kill -USR1 "$drive_pid"
}

# Stops the model (SIGTERM: it saves its state) unless it is gone, and removes the drive.
unserve() {
  local tpg name
  tpg=$(cat /tmp/tpg)
  name=$(basename "$drive_dir")
  if kill -0 "$drive_pid" 2>/dev/null; then
    kill -TERM "$drive_pid"
  fi
  wait "$drive_pid" 2>/dev/null
  rm -f "$tpg/lun/lun_0/$name"
  rmdir "$tpg/lun/lun_0"
  echo -n NULL > "$tpg/nexus" 2>/dev/null
  rmdir "$tpg" "$(dirname "$tpg")"
  rmdir "$drive_dir"
}

# Runs one program against the served drive: run DIR linux|wine [unattended]. Unattended, it runs
# with --quiet --log DIR/log, and its standard input is a pipe whose writer neither writes nor
# closes it, as a deployment agent or ssh without a terminal leaves it.
run() {
  local dir=$1 runner=$2 mode=${3:-} start end input=/dev/null holder= linux_args= win_args=
  if [ "$mode" = unattended ]; then
    mkfifo "$dir/input"
    sleep 1000 > "$dir/input" &
    holder=$!
    input=$dir/input
    linux_args="--quiet --log $dir/log"
  fi
  # A run after a killed one finds the drive as that run left it.
  [ -n "${after_killed:-}" ] || echo 1500 > "/sys/block/$sr/events_poll_msecs"
  start=$(date +%s.%N)
  if [ "$runner" = linux ]; then
    timeout 300 kx28t-update $linux_args < "$input" > "$dir/out" 2> "$dir/err"
    echo $? > "$dir/status"
  else
    local win
    win=$(echo "$dir" | tr / '\\')
    [ "$mode" = unattended ] && win_args=" --quiet --log Z:$win\\log"
    timeout 300 wine cmd /v:on /c "C:\\kx28t\\kx28t-update.exe$win_args > Z:$win\\out & echo !ERRORLEVEL! > Z:$win\\status" \
      < "$input" > "$dir/err" 2>&1
    local rc=$?
    [ $rc = 0 ] || echo "wine ended with $rc" >> "$dir/err"
  fi
  end=$(date +%s.%N)
  if [ -n "$holder" ]; then
    kill "$holder"
    wait "$holder" 2>/dev/null
  fi
  echo "$start $end" | awk '{ printf "%.1f\n", $2 - $1 }' > "$dir/seconds"
  cat "/sys/block/$sr/events_poll_msecs" > "$dir/poll"
}

# Kills the model with SIGKILL once it has received n pieces of the image.
kill_after_pieces() {
  local dir=$1 n=$2 tries=0
  while [ "$(grep -c ' 3b 06 ' "$dir/trace" 2>/dev/null)" -lt "$n" ]; do
    tries=$((tries + 1))
    [ $tries -gt 3000 ] && return
    sleep 0.1
  done
  kill -KILL "$drive_pid"
  note "killed $dir"
}

# Kills the Linux updater with SIGKILL once the drive has begun to write its flash.
kill_updater_at_flash() {
  local dir=$1 tries=0 pid
  while ! grep -q 'flash D: start' "$dir/trace" 2>/dev/null; do
    tries=$((tries + 1))
    [ $tries -gt 3000 ] && return
    sleep 0.1
  done
  pid=$(pidof -s kx28t-update) || return
  kill -KILL "$pid"
  note "updater killed $dir"
}

scenario() {
  local runner=$1 name=$2
  shift 2
  local dir=$results/$runner.$name
  mkdir -p "$dir"
  echo "begin $runner.$name $(cut -d' ' -f1 /proc/uptime)" >> "$results/notes"
  case $name in
    update) serve "$dir" --progress "$progress" && run "$dir" "$runner" ;;
    latest) serve "$dir" --target-revision QM04 && run "$dir" "$runner" ;;
    disc) serve "$dir" --disc && run "$dir" "$runner" ;;
    piece_refused)
      # The 60th WRITE BUFFER (the first opens the download) is the 59th piece; then a second
      # run on the same drive, the rule used up.
      if serve "$dir" --fail 3b#60:check=04/44/00 --progress "$progress"; then
        run "$dir" "$runner"
        cp "$dir/trace" "$dir/trace.first"
        mkdir -p "$dir/again"
        run "$dir/again" "$runner"
      fi
      ;;
    killed)
      # The 42nd piece is held for 100 s, so however slow the guest, the model dies mid-download.
      if serve "$dir" --delay 3b#43=100000; then
        kill_after_pieces "$dir" 40 &
        local killer=$!
        run "$dir" "$runner"
        wait "$killer"
      fi
      ;;
    # The search INQUIRY asks for 2 s; SG_IO makes that at least 7 s. Answered after 9 s, it is
    # aborted by the kernel first.
    # The golden progress counts keep the flash write's end inside the updater's own poll: the
    # kernel's media-change polling, which Wine does not stop, cannot take the unit attention.
    late) serve "$dir" --delay 12#1=9000 --progress "$progress" && run "$dir" "$runner" ;;
    # After its restart the drive answers every command but INQUIRY NOT READY, BECOMING READY for 5 s.
    slow_ready) serve "$dir" --progress "$progress" --restart-not-ready 5 && run "$dir" "$runner" ;;
    # The updater killed outright while the drive writes its flash, then run again on the same
    # drive: what the killed run left (the polling value, its record under /run) is kept in
    # poll.killed and records.killed; the second run's results go to again/.
    updater_killed)
      if serve "$dir" --progress "$progress"; then
        kill_updater_at_flash "$dir" &
        local killer=$!
        run "$dir" "$runner"
        wait "$killer"
        cat "/sys/block/$sr/events_poll_msecs" > "$dir/poll.killed"
        ls -ln /run/kx28t-update > "$dir/records.killed" 2>&1
        mkdir -p "$dir/again"
        after_killed=1 run "$dir/again" "$runner"
        ls -A /run/kx28t-update > "$dir/again/records" 2>&1
      fi
      ;;
    # Nobody at the keyboard: the whole update ends by itself, and its log records it.
    unattended) serve "$dir" --progress "$progress" && run "$dir" "$runner" unattended ;;
    # A second program opens the drive every 200 ms while the updater runs; each open sends TEST
    # UNIT READY, which also takes progress polls and, mostly, the unit attention of the restart.
    other_poller)
      if serve "$dir" --progress "$progress"; then
        rm -f "$dir/seconds"
        ( while [ ! -f "$dir/seconds" ]; do { : < "/dev/$sr"; } 2> /dev/null; sleep 0.2; done ) &
        local poller=$!
        run "$dir" "$runner"
        wait "$poller"
      fi
      ;;
  esac
  unserve
  echo "end $runner.$name $(cut -d' ' -f1 /proc/uptime)" >> "$results/notes"
}

setup
if command -v wine > /dev/null; then
  wineserver -p
  start=$(date +%s)
  wine cmd /c ver > /dev/null 2>&1
  note "wine up $(($(date +%s) - start)) s"
  # The program runs from the guest's own disk: 32-bit Wine loading it from the 9p share read only
  # the beginning of its 2 MiB resource section (the rest came out as zeros).
  mkdir -p "$WINEPREFIX/drive_c/kx28t"
  cp "$share/win/kx28t-update.exe" "$WINEPREFIX/drive_c/kx28t/" || fail "copy kx28t-update.exe"
fi
for name in update latest disc piece_refused killed late slow_ready other_poller unattended; do
  scenario linux "$name"
  scenario wine "$name"
done
scenario linux updater_killed

# The device host contract on the Windows device host, against a drive of its own: its third WRITE
# BUFFER answers RESERVATION CONFLICT (the kernel sends none itself, so the number is this
# program's own).
if [ -f "$share/win/kx28t-contract-win.exe" ] && command -v wine > /dev/null; then
  dir=$results/wine.contract
  mkdir -p "$dir"
  echo "begin wine.contract $(cut -d' ' -f1 /proc/uptime)" >> "$results/notes"
  cp "$share/win/kx28t-contract-win.exe" "$WINEPREFIX/drive_c/kx28t/" || fail "copy kx28t-contract-win.exe"
  if serve "$dir" --fail 3b#3:status=18; then
    win=$(echo "$dir" | tr / '\\')
    timeout 300 wine cmd /v:on /c "C:\\kx28t\\kx28t-contract-win.exe > Z:$win\\out 2>&1 & echo !ERRORLEVEL! > Z:$win\\status" \
      < /dev/null > "$dir/err" 2>&1
  fi
  unserve
  echo "end wine.contract $(cut -d' ' -f1 /proc/uptime)" >> "$results/notes"
fi

wineserver -k 2>/dev/null
note "finished $(cut -d' ' -f1 /proc/uptime)"
