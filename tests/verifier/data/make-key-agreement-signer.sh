#!/usr/bin/env bash
# Makes other-signer-key-agreement.pem once, with OpenSSL and Python: a certificate of the second
# signer's key (other-signer-key.pem) whose subject public key is marked for key agreement only
# (algorithm id-ecDH, 1.3.132.1.12, and key usage keyAgreement), issued by a throwaway test root.
# OpenSSL writes an EC key as id-ecPublicKey, so the certificate is made with that and its
# algorithm identifier is then rewritten and the certificate signed again with the root's key.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# shellcheck source=keys/openssl-ca.sh
. ../../../keys/openssl-ca.sh
ca_init "$work"
cat >> "$work/ca.cnf" <<CNF
[agreement_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, keyAgreement
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
CNF

newkey "$work/root-key.pem"
openssl req -new -key "$work/root-key.pem" -subj "/C=JP/O=ChainTest/CN=Key Agreement Test Root" -out "$work/root.csr"
serial
openssl ca -batch -config "$work/ca.cnf" -selfsign -keyfile "$work/root-key.pem" -in "$work/root.csr" \
  -extensions root_ext -notext -startdate 20180101000000Z -enddate 20700101000000Z -out "$work/root.pem" 2>/dev/null
openssl req -new -key other-signer-key.pem -subj "/CN=Key Agreement Test Signer" -out "$work/signer.csr"
serial
openssl ca -batch -config "$work/ca.cnf" -cert "$work/root.pem" -keyfile "$work/root-key.pem" \
  -in "$work/signer.csr" -extensions agreement_ext -notext -startdate 20180101000000Z \
  -enddate 20600101000000Z -out "$work/ecpublickey.pem" 2>/dev/null
openssl x509 -in "$work/ecpublickey.pem" -outform DER -out "$work/cert.der"

python3 - "$work" <<'PY'
import subprocess, sys
work = sys.argv[1]

def length(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b

def tlv(tag, body):
    return bytes([tag]) + length(len(body)) + body

def parse(data, at):
    """(tag, body start, body end) of the element at offset at."""
    tag, n = data[at], data[at + 1]
    at += 2
    if n & 0x80:
        count = n & 0x7F
        n = int.from_bytes(data[at:at + count], "big")
        at += count
    return tag, at, at + n

def children(data, start, end):
    out = []
    while start < end:
        tag, body, stop = parse(data, start)
        out.append((tag, start, body, stop))
        start = stop
    return out

der = open(work + "/cert.der", "rb").read()
_, cbody, cend = parse(der, 0)
tbs, sigalg, _ = children(der, cbody, cend)
tbs_bytes = der[tbs[1]:tbs[3]]
sigalg_bytes = der[sigalg[1]:sigalg[3]]
_, tbody, tend = parse(tbs_bytes, 0)
fields = children(tbs_bytes, tbody, tend)
ec_public_key = bytes.fromhex("06072a8648ce3d0201")
ec_dh = bytes.fromhex("06052b8104010c")
rebuilt = b""
changed = 0
for tag, start, body, stop in fields:
    element = tbs_bytes[start:stop]
    if tag == 0x30:
        inner = children(tbs_bytes, body, stop)
        if len(inner) == 2 and inner[0][0] == 0x30 and inner[1][0] == 0x03:
            alg = tbs_bytes[inner[0][2]:inner[0][3]]
            assert alg.startswith(ec_public_key), alg.hex()
            alg = ec_dh + alg[len(ec_public_key):]
            key = tbs_bytes[inner[1][2]:inner[1][3]]
            element = tlv(0x30, tlv(0x30, alg) + tbs_bytes[inner[1][1]:inner[1][3]])
            changed += 1
    rebuilt += element
assert changed == 1
new_tbs = tlv(0x30, rebuilt)
open(work + "/tbs.der", "wb").write(new_tbs)
sig = subprocess.run(["openssl", "dgst", "-sha256", "-sign", work + "/root-key.pem", work + "/tbs.der"],
                     check=True, capture_output=True).stdout
cert = tlv(0x30, new_tbs + sigalg_bytes + tlv(0x03, b"\x00" + sig))
open(work + "/agreement.der", "wb").write(cert)
open(work + "/sig.der", "wb").write(sig)
# The key is the second signer's (OpenSSL cannot read an id-ecDH key, so it is compared here), and
# the new signature verifies with the root's key.
other = subprocess.run(["openssl", "pkey", "-in", "other-signer-key.pem", "-pubout", "-outform", "DER"],
                       check=True, capture_output=True).stdout
assert other.endswith(key[1:]), "not the second signer's key"
subprocess.run(["openssl", "pkey", "-in", work + "/root-key.pem", "-pubout", "-out", work + "/root-pub.pem"],
               check=True)
subprocess.run(["openssl", "dgst", "-sha256", "-verify", work + "/root-pub.pem", "-signature",
                work + "/sig.der", work + "/tbs.der"], check=True)
PY

openssl x509 -inform DER -in "$work/agreement.der" -out other-signer-key-agreement.pem
openssl asn1parse -in other-signer-key-agreement.pem | grep -q ":1.3.132.1.12$"
