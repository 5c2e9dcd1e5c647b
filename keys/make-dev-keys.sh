#!/usr/bin/env bash
# Makes the development trust anchors once, with OpenSSL:
#   keys/dev/root.pem          self-signed P-256 root certificate
#   keys/dev/signer.pem        P-256 code-signing certificate issued by the root
#   keys/dev/signer-key.pem    the signer's private key (signs development packages)
#   tests/verifier/data/other-signer.pem, other-signer-key.pem
#                              a second signer certified by the same root, for the tests that
#                              show that only the built-in signer key is accepted
# The root's private key is made in a temporary folder and thrown away.
# Running it again replaces every file above with new keys: every package must then be signed again.
set -euo pipefail
cd "$(dirname "$0")/.."
dev=keys/dev
data=tests/verifier/data
mkdir -p "$dev" "$data"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# shellcheck source=keys/openssl-ca.sh
. keys/openssl-ca.sh
ca_init "$work"

# Root: self-signed, valid 2018-02-12 06:31:37 to 2072-11-15 06:31:37 UTC.
newkey "$work/root-key.pem"
openssl req -new -key "$work/root-key.pem" -subj "/C=JP/O=Vortelix/CN=Vortelix P-256 Root CA" \
  -out "$work/root.csr"
serial
openssl ca -batch -config "$work/ca.cnf" -selfsign -keyfile "$work/root-key.pem" \
  -in "$work/root.csr" -extensions root_ext -notext \
  -startdate 20180212063137Z -enddate 20721115063137Z -out "$dev/root.pem"

# Signer (and the second signer of the tests): valid 2018-02-12 06:32:37 to 2031-10-22 06:32:37 UTC.
sign_signer() { # key-out cert-out common-name
  newkey "$1"
  openssl req -new -key "$1" -subj "/CN=$3" -out "$work/signer.csr"
  serial
  openssl ca -batch -config "$work/ca.cnf" -cert "$dev/root.pem" -keyfile "$work/root-key.pem" \
    -in "$work/signer.csr" -extensions signer_ext -notext \
    -startdate 20180212063237Z -enddate 20311022063237Z -out "$2"
}
sign_signer "$dev/signer-key.pem" "$dev/signer.pem" "Vortelix Firmware Signer"
sign_signer "$data/other-signer-key.pem" "$data/other-signer.pem" "Vortelix Firmware Signer"

openssl verify -x509_strict -CAfile "$dev/root.pem" "$dev/signer.pem" "$data/other-signer.pem"
