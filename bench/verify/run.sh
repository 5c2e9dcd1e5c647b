#!/usr/bin/env bash
# Times pkgauth on the shipped package against `openssl dgst -sha256 -verify` over the same image
# and signature with the signer's public key, in one hyperfine run, and prints the ratio.
#   bench/verify/run.sh [BUILD_DIR] [TRUST_DIR]     defaults: build/native, keys/dev
# Both commands hash the 2 MiB image with SHA-256 and check one P-256 signature; pkgauth also
# parses and checks its two built-in certificates (one more P-256 verification).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/native}
trust=${2:-$root/keys/dev}
pkgauth=$build/verifier/pkgauth
package=$build/resources/kx28t-package.bin
for f in "$pkgauth" "$package" "$trust/signer.pem"; do
  [ -e "$f" ] || { echo "bench: $f not found (build first: cmake --build $build)" >&2; exit 2; }
done
command -v hyperfine >/dev/null || { echo "bench: hyperfine not installed (scripts/setup.sh all)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Take the package apart: L (4 bytes big-endian), image, S (2 bytes), signature.
len=$(od -An -tu1 -N4 "$package" | awk '{print $1*16777216 + $2*65536 + $3*256 + $4}')
dd if="$package" of="$work/image.bin" bs=64K iflag=skip_bytes,count_bytes skip=4 count="$len" status=none
slen=$(od -An -tu1 -j $((4 + len)) -N2 "$package" | awk '{print $1*256 + $2}')
dd if="$package" of="$work/sig.der" bs=64K iflag=skip_bytes,count_bytes skip=$((6 + len)) count="$slen" status=none
openssl x509 -in "$trust/signer.pem" -pubkey -noout > "$work/pub.pem"

# Both must accept before they are timed.
"$pkgauth" "$package"
openssl dgst -sha256 -verify "$work/pub.pem" -signature "$work/sig.der" "$work/image.bin" >/dev/null

hyperfine -N --warmup 5 --min-runs 100 --export-json "$work/result.json" \
  -n pkgauth "$pkgauth $package" \
  -n "openssl dgst -verify" "openssl dgst -sha256 -verify $work/pub.pem -signature $work/sig.der $work/image.bin"

jq -r '.results as $r
  | ($r[0].mean * 1000) as $a | ($r[1].mean * 1000) as $b
  | "pkgauth \($a * 100 | round / 100) ms, openssl \($b * 100 | round / 100) ms: ratio pkgauth/openssl = \($a / $b * 100 | round / 100)"' \
  "$work/result.json"
