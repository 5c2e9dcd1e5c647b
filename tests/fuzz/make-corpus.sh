#!/usr/bin/env bash
# Writes the regression corpus of the package reader fuzzer into tests/fuzz/corpus/.
#   tests/fuzz/make-corpus.sh FWPACK    (FWPACK: the built package tool, e.g. build/native/tools/fwpack)
# The signed inputs use the development signer key and fwpack's deterministic signatures, so the
# same key gives the same files.
set -euo pipefail
fwpack=$1
cd "$(dirname "$0")"
out=corpus
key=../../keys/dev/signer-key.pem
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"

# A valid package with a 32-byte image.
"$fwpack" image --revision QM04 --size 32 -o "$tmp/image.bin"
"$fwpack" sign --key "$key" --image "$tmp/image.bin" -o "$out/valid-small.bin"
valid=$out/valid-small.bin
siglen=$(( $(stat -c %s "$valid") - 38 ))
tail -c +39 "$valid" > "$tmp/sig.bin"            # the DER signature
head -c 36 "$valid" > "$tmp/head.bin"             # size_info and image

: > "$out/empty.bin"
printf '\x00\x00\x20' > "$out/three-bytes.bin"
printf '\x00\x00\x00\x00\x00\x47' > "$out/size-info-zero.bin"
printf '\x00\x00\x00\x10KX28T' > "$out/image-short.bin"
printf '\xff\xff\xff\xff\x01\x02\x03' > "$out/size-info-max.bin"
cp "$tmp/head.bin" "$out/ends-after-image.bin"
{ cat "$tmp/head.bin"; printf '\x00'; } > "$out/half-sig-size.bin"
{ cat "$tmp/head.bin"; printf '\x00\x00'; cat "$tmp/sig.bin"; } > "$out/sig-size-0.bin"
{ cat "$tmp/head.bin"; printf '\x00\x8e'; cat "$tmp/sig.bin"; } > "$out/sig-size-142.bin"
{ cat "$tmp/head.bin"; printf '\x00\x8d'; cat "$tmp/sig.bin"; head -c $((141 - siglen)) /dev/zero; } > "$out/sig-size-141.bin"
{ cat "$valid"; printf 'trailing'; } > "$out/valid-trailing.bin"
head -c $(( $(stat -c %s "$valid") - 9 )) "$valid" > "$out/truncated-signature.bin"
# The signature's SEQUENCE length in long form (0x81 n), S one larger.
{ cat "$tmp/head.bin"; printf "\\x00\\x$(printf %02x $((siglen + 1)))\\x30\\x81"; tail -c +2 "$tmp/sig.bin"; } > "$out/sig-long-form.bin"
# A SEQUENCE with a third INTEGER.
{ cat "$tmp/head.bin"; printf "\\x00\\x$(printf %02x $((siglen + 3)))\\x30\\x$(printf %02x $((siglen + 1)))";
  tail -c +3 "$tmp/sig.bin"; printf '\x02\x01\x01'; } > "$out/sig-third-integer.bin"
# Real packages whose images take two and three of the reader's 4,096-byte reads.
for size in 4097 8193; do
  "$fwpack" image --revision QM04 --size $size -o "$tmp/image-$size.bin"
  "$fwpack" sign --key "$key" --image "$tmp/image-$size.bin" -o "$tmp/valid-$size.bin"
done
cp "$tmp/valid-4097.bin" "$out/valid-two-reads.bin"
cp "$tmp/valid-8193.bin" "$out/valid-three-reads.bin"
ls -l "$out"
