#!/usr/bin/env bash
# Makes the certificate texts of the chain check's case table once, with OpenSSL (P-256, ECDSA
# with SHA-256, the extensions of the real trust anchors). Every private key is made in a
# temporary folder and thrown away: the texts are only ever verified, never used to sign.
#   root-a.pem            root A, self-signed, valid 2018-01-01 .. 2070-01-01
#   root-b.pem            root B: a new key under the same name as root A
#   root-c-expired.pem    root C, self-signed, valid 2010-01-01 .. 2020-01-01 (expired)
#   signer-a.pem          issued by root A, valid 2018-01-01 .. 2060-01-01
#   signer-a-future.pem   issued by root A, valid 2060-01-01 .. 2065-01-01 (not yet valid)
#   signer-a-expired.pem  issued by root A, valid 2018-01-01 .. 2020-01-01 (expired)
#   signer-a-altered.pem  signer-a.pem with the last byte of its signature value changed
#   signer-b.pem          issued by root B (so its issuer name is root A's), valid as signer-a
#   signer-c.pem          issued by the expired root C, valid 2018-01-01 .. 2060-01-01
#   signer-self.pem       a signer certificate that signs itself, valid as signer-a
#   signer-rsa.pem        a self-signed RSA certificate: parses, but holds no EC key
# Running it again gives new keys and serial numbers; the verdicts of the table stay the same.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# shellcheck source=keys/openssl-ca.sh
. ../../../../keys/openssl-ca.sh
ca_init "$work"

root() { # name subject start end
  newkey "$work/$1-key.pem"
  openssl req -new -key "$work/$1-key.pem" -subj "$2" -out "$work/$1.csr"
  serial
  openssl ca -batch -config "$work/ca.cnf" -selfsign -keyfile "$work/$1-key.pem" \
    -in "$work/$1.csr" -extensions root_ext -notext -startdate "$3" -enddate "$4" -out "$1.pem" 2>/dev/null
}
signer() { # out issuer start end
  newkey "$work/$1-key.pem"
  openssl req -new -key "$work/$1-key.pem" -subj "/CN=Chain Test Signer" -out "$work/$1.csr"
  serial
  openssl ca -batch -config "$work/ca.cnf" -cert "$2.pem" -keyfile "$work/$2-key.pem" \
    -in "$work/$1.csr" -extensions signer_ext -notext -startdate "$3" -enddate "$4" -out "$1.pem" 2>/dev/null
}

root root-a "/C=JP/O=ChainTest/CN=Chain Test P-256 Root CA" 20180101000000Z 20700101000000Z
root root-b "/C=JP/O=ChainTest/CN=Chain Test P-256 Root CA" 20180101000000Z 20700101000000Z
root root-c-expired "/C=JP/O=ChainTest/CN=Chain Test Expired Root CA" 20100101000000Z 20200101000000Z
signer signer-a root-a 20180101000000Z 20600101000000Z
signer signer-a-future root-a 20600101000000Z 20650101000000Z
signer signer-a-expired root-a 20180101000000Z 20200101000000Z
signer signer-b root-b 20180101000000Z 20600101000000Z
signer signer-c root-c-expired 20180101000000Z 20600101000000Z

# Self-signed signer: the signer's own key signs it, with the signer's extensions.
newkey "$work/self-key.pem"
openssl req -new -key "$work/self-key.pem" -subj "/CN=Chain Test Signer" -out "$work/self.csr"
serial
openssl ca -batch -config "$work/ca.cnf" -selfsign -keyfile "$work/self-key.pem" -in "$work/self.csr" \
  -extensions signer_ext -notext -startdate 20180101000000Z -enddate 20600101000000Z \
  -out signer-self.pem 2>/dev/null

# The last byte of the DER certificate is the last byte of its signature value (s of the ECDSA
# signature): change it, and nothing else.
openssl x509 -in signer-a.pem -outform DER -out "$work/a.der"
size=$(stat -c %s "$work/a.der")
last=$(od -An -tu1 -j $((size - 1)) "$work/a.der" | tr -d ' ')
head -c $((size - 1)) "$work/a.der" > "$work/altered.der"
printf "\\$(printf '%03o' $(( (last + 1) % 256 )))" >> "$work/altered.der"
openssl x509 -inform DER -in "$work/altered.der" -out signer-a-altered.pem

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/rsa-key.pem" -subj "/CN=Chain Test RSA" \
  -days 10000 -out signer-rsa.pem 2>/dev/null

# What OpenSSL says of the pairs (at the time this is run).
openssl verify -CAfile root-a.pem signer-a.pem
for refused in signer-a-altered.pem signer-b.pem signer-self.pem signer-a-expired.pem; do
  if openssl verify -CAfile root-a.pem "$refused"; then
    echo "$refused: verifies, but must not" >&2
    exit 1
  fi
done
