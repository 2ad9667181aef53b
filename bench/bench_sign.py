"""Signatures per second of the signing component `Sign` with its kept key,
against reading and decrypting the PKCS#12 file for every signature.

For a 2048-bit RSA and a P-256 certificate (PKCS#12 files made here with
`cryptography`, its default protection: AES-256-CBC, PBKDF2 with 20,000
rounds), three ways of signing the same order-sized text are timed:

  kept       Sign().sign(...) again and again: the unlocked key stays in memory
  reload     the same, but the file's time stamps are moved before every
             signature, so Sign must read and decrypt the file each time
  toolkit    Jelvast.sign_pkcs7 with the same hash and form, which by design
             opens the file at every call

  plain      the same signature made in plain Python with `cryptography`,
             its key also kept in memory (loaded once)

Each prints signatures per second and the cost of one signature.  The kept
key must be at least 5 times faster than the reload for both keys.
Last, the file is replaced by the other certificate's file and the next
signature must come from the new certificate (checked with `openssl cms`).

    ./dev-build.sh <tag> korvane_quenlo_tesmor korvane_quenlo_jelvast korvane_core_sign
    PYTHONPATH=build/dev-<tag>/pkg python3.12 bench/bench_sign.py [--seconds S]

It takes a few seconds, writes only to a temporary folder and exits 1 when a
check fails.
"""

import argparse
import base64
import datetime as dt
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.hazmat.primitives.serialization import pkcs7, pkcs12
from cryptography.x509.oid import NameOID

from korvane.core.sign import Sign
from korvane.quenlo.jelvast import Jelvast

PASSWORD = "bench-password"
TEXT = "       0 0    s  A 999     N   0  TXFF5 B 18000 1 R L 測試 A123456789 "
REQUIRED_SPEEDUP = 5.0


def make_files(d):
    utc = dt.timezone.utc
    ca_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Bench CA")])

    def cert_for(key, cn):
        return (x509.CertificateBuilder()
                .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)]))
                .issuer_name(ca_name).public_key(key.public_key())
                .serial_number(x509.random_serial_number())
                .not_valid_before(dt.datetime(2024, 1, 1, tzinfo=utc))
                .not_valid_after(dt.datetime(2034, 1, 1, tzinfo=utc))
                .sign(ca_key, hashes.SHA256()))

    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(1)
          .not_valid_before(dt.datetime(2024, 1, 1, tzinfo=utc))
          .not_valid_after(dt.datetime(2034, 1, 1, tzinfo=utc))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .sign(ca_key, hashes.SHA256()))
    (d / "ca.pem").write_bytes(ca.public_bytes(serialization.Encoding.PEM))
    files = {}
    for label, key in [("RSA-2048", rsa.generate_private_key(public_exponent=65537, key_size=2048)),
                       ("P-256", ec.generate_private_key(ec.SECP256R1()))]:
        cert = cert_for(key, label)
        path = d / f"{label}.p12"
        path.write_bytes(pkcs12.serialize_key_and_certificates(
            b"bench", key, cert, None, serialization.BestAvailableEncryption(PASSWORD.encode())))
        files[label] = (str(path), cert)
    return files


def plain_signer(path):
    """The same signature in plain Python: PKCS#7, SHA-256, content attached,
    no signed attributes, the signer's certificate, Base64 of the DER form."""
    key, cert, _ = pkcs12.load_key_and_certificates(Path(path).read_bytes(), PASSWORD.encode())
    options = [pkcs7.PKCS7Options.NoAttributes, pkcs7.PKCS7Options.Binary]

    def sign():
        der = (pkcs7.PKCS7SignatureBuilder().set_data(TEXT.encode()).add_signer(cert, key, hashes.SHA256())
               .sign(serialization.Encoding.DER, options))
        return base64.b64encode(der).decode()
    return sign


def rate(fn, seconds, min_calls=5):
    """Calls per second of fn over about `seconds`."""
    fn()
    n, start = 0, time.perf_counter()
    while True:
        fn()
        n += 1
        elapsed = time.perf_counter() - start
        if elapsed >= seconds and n >= min_calls:
            return n / elapsed


def signer_serial(d, sign_data):
    (d / "sig.der").write_bytes(base64.b64decode(sign_data))
    r = subprocess.run(["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", str(d / "sig.der"),
                        "-CAfile", str(d / "ca.pem"), "-purpose", "any", "-signer", str(d / "signer.pem"),
                        "-out", str(d / "content")], capture_output=True)
    if r.returncode != 0 or (d / "content").read_bytes() != TEXT.encode():
        raise SystemExit("signature does not verify: " + r.stderr.decode())
    return x509.load_pem_x509_certificate((d / "signer.pem").read_bytes()).serial_number


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=1.5, help="time per measurement (default 1.5)")
    args = ap.parse_args()

    failed = False
    with tempfile.TemporaryDirectory() as tmp:
        d = Path(tmp)
        files = make_files(d)
        print(f"{'key':10} {'kept sig/s':>11} {'us/sig':>8} {'reload sig/s':>13} {'toolkit sig/s':>14} "
              f"{'plain sig/s':>12} {'us/sig':>8} {'kept/reload':>12} {'kept/plain':>11}")
        for label, (path, cert) in files.items():
            work = d / f"work-{label}.p12"
            shutil.copyfile(path, work)
            sign = Sign()
            result = sign.sign("A123456789", TEXT, str(work), PASSWORD)
            if not result.isok or signer_serial(d, result.sign_data) != cert.serial_number:
                raise SystemExit(f"{label}: first signature wrong: {result.errormsg}")

            kept = rate(lambda: sign.sign("A123456789", TEXT, str(work), PASSWORD), args.seconds)

            stamp = [time.time_ns()]

            def reload():
                stamp[0] += 1_000_000
                os.utime(work, ns=(stamp[0], stamp[0]))
                return sign.sign("A123456789", TEXT, str(work), PASSWORD)

            reloaded = rate(reload, args.seconds)
            toolkit = rate(lambda: Jelvast.sign_pkcs7(str(work), PASSWORD, "SHA256", TEXT), args.seconds)
            plain_sign = plain_signer(work)
            if signer_serial(d, plain_sign()) != cert.serial_number:
                raise SystemExit(f"{label}: plain-Python signature wrong")
            plain = rate(plain_sign, args.seconds)
            speedup = kept / reloaded
            mark = "ok" if speedup >= REQUIRED_SPEEDUP else f"FAIL (< {REQUIRED_SPEEDUP:g}x)"
            failed |= speedup < REQUIRED_SPEEDUP
            print(f"{label:10} {kept:11.0f} {1e6 / kept:8.1f} {reloaded:13.1f} {toolkit:14.1f} "
                  f"{plain:12.0f} {1e6 / plain:8.1f} {speedup:11.1f}x {kept / plain:10.2f}x  {mark}")

        # A replaced file is picked up at the next signature.
        (rsa_path, rsa_cert), (ec_path, ec_cert) = files["RSA-2048"], files["P-256"]
        work = d / "user.p12"
        shutil.copyfile(rsa_path, work)
        sign = Sign()
        first = signer_serial(d, sign.sign("A123456789", TEXT, str(work), PASSWORD).sign_data)
        shutil.copyfile(ec_path, d / "next.p12")
        (d / "next.p12").replace(work)
        second = signer_serial(d, sign.sign("A123456789", TEXT, str(work), PASSWORD).sign_data)
        picked_up = first == rsa_cert.serial_number and second == ec_cert.serial_number
        print("changed file picked up:", "ok" if picked_up else "FAIL")
        failed |= not picked_up
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
