#!/usr/bin/env bash
# Makes the TLS tests' certificates in the directory given: a CA and a second, unrelated CA; a
# server certificate for localhost and 127.0.0.1; a client certificate; a server certificate
# that expired; a client certificate signed by the other CA; a server certificate that names
# localhost only in its subject's CN, without subject alternative names. EC keys, so it takes a
# moment only.
set -euo pipefail
dir=$1
cd "$dir"
cat > openssl.cnf <<'CNF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = CA:FALSE
subjectAltName = DNS:localhost,IP:127.0.0.1
extendedKeyUsage = serverAuth
[subject_only_ext]
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
[client_ext]
basicConstraints = CA:FALSE
extendedKeyUsage = clientAuth
[ca]
default_ca = test_ca
[test_ca]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
copy_extensions = none
[any]
commonName = supplied
CNF
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1" 2>/dev/null; }
ca() {  # name, subject
  key "$1.key"
  openssl req -x509 -config openssl.cnf -extensions ca_ext -key "$1.key" -out "$1.pem" -days 3 -subj "$2"
}
leaf() {  # name, subject, ca, extensions
  key "$1.key"
  openssl req -new -config openssl.cnf -key "$1.key" -out "$1.csr" -subj "$2"
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -out "$1.pem" -days 3 \
    -extfile openssl.cnf -extensions "$4" 2>/dev/null
}
ca ca "/CN=Test CA"
ca other-ca "/CN=Other CA"
leaf server "/CN=server/O=Test" ca server_ext
leaf client "/CN=client/O=Test" ca client_ext
leaf stranger "/CN=stranger" other-ca client_ext
leaf subject-only "/CN=localhost" ca subject_only_ext
# Valid for a day that has passed: openssl ca takes explicit dates.
key expired.key
openssl req -new -config openssl.cnf -key expired.key -out expired.csr -subj "/CN=expired"
: > index.txt
echo 1000 > serial
openssl ca -batch -config openssl.cnf -cert ca.pem -keyfile ca.key -in expired.csr -out expired.pem \
  -startdate 20200101000000Z -enddate 20200102000000Z -extensions server_ext -extfile openssl.cnf -notext 2>/dev/null
