#!/bin/sh
# Runs a Windows test program under wine beside the stand-in service (on this host's Python):
# NORTWICK_TEST_SERVICE_PORT and NORTWICK_TEST_SERVICE_HTTP_PORT name its ports,
# NORTWICK_TEST_CA_FILE its CA and NORTWICK_TEST_OTHER_CA_FILE a CA that signed nothing of it,
# both as Windows paths. The service ends with this script.
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
state="$(mktemp -d "${TMPDIR:-/tmp}/nortwick-stand-in.XXXXXX")"
mkfifo "$state/in"
/usr/bin/python3 "$here/../../tools/stand_in_service/stand_in_service.py" --state-dir "$state" \
  <"$state/in" >"$state/out" &
service=$!
exec 3>"$state/in"
cleanup() {
  exec 3>&-
  wait "$service" 2>/dev/null || true
  rm -rf "$state"
}
trap cleanup EXIT
for _ in $(seq 1 100); do
  [ -s "$state/out" ] && break
  sleep 0.1
done
field() { head -n 1 "$state/out" | /usr/bin/python3 -c "import json,sys; print(json.load(sys.stdin)['$1'])"; }
windows_path() { printf 'Z:%s' "$1" | tr '/' '\\'; }
/usr/bin/python3 - "$state/other-ca.pem" <<'PY'
import datetime, sys
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID
key = ec.generate_private_key(ec.SECP256R1())
name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Other test CA")])
now = datetime.datetime.now(datetime.timezone.utc)
cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
        .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=2))
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .sign(key, hashes.SHA256()))
open(sys.argv[1], "wb").write(cert.public_bytes(serialization.Encoding.PEM))
PY
NORTWICK_TEST_SERVICE_PORT="$(field port)"
NORTWICK_TEST_SERVICE_HTTP_PORT="$(field http_port)"
NORTWICK_TEST_CA_FILE="$(windows_path "$(field ca_file)")"
NORTWICK_TEST_OTHER_CA_FILE="$(windows_path "$state/other-ca.pem")"
export NORTWICK_TEST_SERVICE_PORT NORTWICK_TEST_SERVICE_HTTP_PORT NORTWICK_TEST_CA_FILE \
  NORTWICK_TEST_OTHER_CA_FILE
status=0
"$here/../../scripts/wine-run" "$@" || status=$?
exit "$status"
