# Shared by the scripts that make certificates with `openssl ca`: source it, then call ca_init
# with a scratch folder. Defines the CA configuration with the extensions of our trust anchors
# (root_ext, signer_ext), newkey (a P-256 key), newrsakey (an RSA key, for code signing) and serial
# (a fresh positive 8-byte serial number).
ca_init() { # scratch-folder
  work=$1
  cat > "$work/ca.cnf" <<CNF
[ca]
default_ca = scratch_ca
[scratch_ca]
database = $work/index.txt
serial = $work/serial
new_certs_dir = $work
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
email_in_dn = no
[any]
countryName = optional
organizationName = optional
commonName = supplied
[root_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[signer_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
CNF
  : > "$work/index.txt"
}

newkey() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -pkeyopt ec_param_enc:named_curve -out "$1" 2>/dev/null; }
serial() { openssl rand -hex 8 | sed 's/^./4/' > "$work/serial"; }   # positive, 8 bytes
newrsakey() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out "$1" 2>/dev/null; }
