#!/usr/bin/env bash
# Makes the development code-signing chain of the Windows executables once, with OpenSSL:
#   keys/dev/codesign-root.pem   self-signed RSA root certificate (the trust anchor of the checks)
#   keys/dev/codesign.pem        RSA code-signing certificate issued by that root (extended key usage
#                                codeSigning)
#   keys/dev/codesign-key.pem    its private key, which signs the development builds
# RSA, because its PKCS #1 v1.5 signatures are a function of the key and the data alone: with a fixed
# signing time the same executable is signed to the same bytes on every build.
# The root's private key is made in a temporary folder and thrown away.
# Running it again replaces the three files with new keys; the package keys are not touched.
set -euo pipefail
cd "$(dirname "$0")/.."
dev=keys/dev
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# shellcheck source=keys/openssl-ca.sh
. keys/openssl-ca.sh
ca_init "$work"

# Both valid 2018-02-12 06:31:37 to 2072-11-15 06:31:37 UTC, like the package root.
newrsakey "$work/root-key.pem"
openssl req -new -key "$work/root-key.pem" \
  -subj "/C=JP/O=Nuvarro/CN=Nuvarro Development Code Signing Root (not for release)" -out "$work/root.csr"
serial
openssl ca -batch -config "$work/ca.cnf" -selfsign -keyfile "$work/root-key.pem" \
  -in "$work/root.csr" -extensions root_ext -notext \
  -startdate 20180212063137Z -enddate 20721115063137Z -out "$dev/codesign-root.pem"

newrsakey "$dev/codesign-key.pem"
openssl req -new -key "$dev/codesign-key.pem" \
  -subj "/C=JP/O=Nuvarro/CN=Nuvarro Development Code Signing (not for release)" -out "$work/codesign.csr"
serial
openssl ca -batch -config "$work/ca.cnf" -cert "$dev/codesign-root.pem" -keyfile "$work/root-key.pem" \
  -in "$work/codesign.csr" -extensions signer_ext -notext \
  -startdate 20180212063137Z -enddate 20721115063137Z -out "$dev/codesign.pem"

openssl verify -x509_strict -CAfile "$dev/codesign-root.pem" "$dev/codesign.pem"
