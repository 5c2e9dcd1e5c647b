#!/usr/bin/env bash
# Times pkgauth against `openssl dgst -sha256 -verify` over the same image and signature with the
# signer's public key, at image sizes of 1, 2, 16 and 256 MiB: one hyperfine run per size with both
# commands, then the peak memory of each (maximum resident set) and, where valgrind is installed,
# the instructions each executes (up to 16 MiB; callgrind runs some fifty times slower).
#   bench/verify/run.sh [BUILD_DIR] [TRUST_DIR]     defaults: build/native, keys/dev
#   PKGAUTH_BASELINE=/path/to/other/pkgauth         also times that program in the same runs
#   BENCH_SIZES_MIB="1 2 16 256"                    the sizes
# The 2 MiB package is the shipped one; the others are signed here with the trust folder's
# signer-key.pem by the build's fwpack. Both commands hash the image with SHA-256 and check one
# P-256 signature; pkgauth also parses and checks its two built-in certificates (one more P-256
# verification).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/native}
trust=${2:-$root/keys/dev}
sizes=${BENCH_SIZES_MIB:-1 2 16 256}
baseline=${PKGAUTH_BASELINE:-}
pkgauth=$build/verifier/pkgauth
fwpack=$build/tools/fwpack
shipped=$build/resources/kx28t-package.bin
for f in "$pkgauth" "$fwpack" "$shipped" "$trust/signer.pem" ${baseline:+"$baseline"}; do
  [ -e "$f" ] || { echo "bench: $f not found (build first: cmake --build $build)" >&2; exit 2; }
done
for tool in hyperfine jq /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench: $tool not installed (scripts/setup.sh all)" >&2; exit 2; }
done
valgrind=$(command -v valgrind || true)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl x509 -in "$trust/signer.pem" -pubkey -noout > "$work/pub.pem"

# Takes a package apart: L (4 bytes big-endian), image, S (2 bytes), signature.
split_package() { # package image sig
  local len slen
  len=$(od -An -tu1 -N4 "$1" | awk '{print $1*16777216 + $2*65536 + $3*256 + $4}')
  dd if="$1" of="$2" bs=1M iflag=skip_bytes,count_bytes skip=4 count="$len" status=none
  slen=$(od -An -tu1 -j $((4 + len)) -N2 "$1" | awk '{print $1*256 + $2}')
  dd if="$1" of="$3" bs=64K iflag=skip_bytes,count_bytes skip=$((6 + len)) count="$slen" status=none
}

# Instructions executed by a command under callgrind ("-" without valgrind or above 16 MiB).
instructions() { # mib command...
  local mib=$1
  shift
  if [ -z "$valgrind" ] || [ "$mib" -gt 16 ]; then echo -; return; fi
  "$valgrind" --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
    sed -n 's/.*Collected : *\([0-9]*\).*/\1/p'
}

peak_kib() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }

summary=$work/summary.txt
printf '%-8s %-10s %9s %7s %9s %7s %9s %13s\n' size program "wall ms" ratio "cpu ms" ratio \
  "peak KiB" instructions > "$summary"
for mib in $sizes; do
  dir=$work/$mib
  mkdir -p "$dir"
  if [ "$mib" = 2 ]; then
    package=$shipped
  else
    [ -f "$trust/signer-key.pem" ] || { echo "bench: $trust/signer-key.pem is needed for $mib MiB" >&2; exit 2; }
    "$fwpack" image --revision QM04 --size $((mib * 1048576)) -o "$dir/raw.bin"
    "$fwpack" sign --key "$trust/signer-key.pem" --image "$dir/raw.bin" -o "$dir/package.bin"
    rm -f "$dir/raw.bin"
    package=$dir/package.bin
  fi
  split_package "$package" "$dir/image.bin" "$dir/sig.der"
  ossl=(openssl dgst -sha256 -verify "$work/pub.pem" -signature "$dir/sig.der" "$dir/image.bin")
  # Every command must accept before it is timed.
  "$pkgauth" "$package"
  [ -z "$baseline" ] || "$baseline" "$package"
  "${ossl[@]}" >/dev/null

  names=(pkgauth) commands=("$pkgauth $package") programs=("$pkgauth")
  if [ -n "$baseline" ]; then
    names+=(baseline) commands+=("$baseline $package") programs+=("$baseline")
  fi
  names+=(openssl) commands+=("${ossl[*]}")
  runs=100; [ "$mib" -gt 16 ] && runs=10
  args=()
  for i in "${!names[@]}"; do args+=(-n "${names[$i]}" "${commands[$i]}"); done
  echo
  echo "=== $mib MiB"
  hyperfine -N --warmup 3 --min-runs $runs --export-json "$dir/times.json" "${args[@]}"

  for i in "${!names[@]}"; do
    if [ "${names[$i]}" = openssl ]; then cmd=("${ossl[@]}"); else cmd=("${programs[$i]}" "$package"); fi
    # Wall time, and processor time (user + system), which suffers less from a busy machine.
    read -r wall cpu < <(jq -r --arg n "${names[$i]}" \
      '.results[] | select(.command == $n) | "\(.mean * 1000) \((.user + .system) * 1000)"' "$dir/times.json")
    read -r ossl_wall ossl_cpu < <(jq -r \
      '.results[] | select(.command == "openssl") | "\(.mean * 1000) \((.user + .system) * 1000)"' "$dir/times.json")
    printf '%-8s %-10s %9.2f %7.2f %9.2f %7.2f %9s %13s\n' "${mib}MiB" "${names[$i]}" \
      "$wall" "$(awk -v a="$wall" -v b="$ossl_wall" 'BEGIN { print a / b }')" \
      "$cpu" "$(awk -v a="$cpu" -v b="$ossl_cpu" 'BEGIN { print a / b }')" \
      "$(peak_kib "${cmd[@]}")" "$(instructions "$mib" "${cmd[@]}")" >> "$summary"
  done
done
echo
echo "ratio: against openssl's mean in the same hyperfine run; cpu: user + system time"
cat "$summary"
