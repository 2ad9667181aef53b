"""Certificates, keys and PKCS#12 files made at test time.

Everything is made with `cryptography` (and the `openssl` command for the
legacy-cipher file and the version 1 certificate), never with the code under
test.  Import the fixtures into a test module:

    from certs_fixture import certs  # noqa: F401
"""

import base64
import datetime as dt
import subprocess
from dataclasses import dataclass
from pathlib import Path

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa
from cryptography.hazmat.primitives.serialization import pkcs12
from cryptography.x509.oid import NameOID

PASSWORD = "p@ss-W0rd"
UTC = dt.timezone.utc


def name(*attrs):
    return x509.Name([x509.NameAttribute(oid, value) for oid, value in attrs])


def make_cert(subject, public_key, issuer, issuer_key, *, hash_alg=None,
              not_before=dt.datetime(2024, 1, 1, tzinfo=UTC), days=3650, ca=False,
              serial=None):
    b = (x509.CertificateBuilder()
         .subject_name(subject)
         .issuer_name(issuer)
         .public_key(public_key)
         .serial_number(serial if serial is not None else x509.random_serial_number())
         .not_valid_before(not_before)
         .not_valid_after(not_before + dt.timedelta(days=days))
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if isinstance(issuer_key, ed25519.Ed25519PrivateKey):
        hash_alg = None
    elif hash_alg is None:
        hash_alg = hashes.SHA256()
    return b.sign(issuer_key, hash_alg)


def write_p12(path, key, cert, password=PASSWORD, cas=None):
    enc = (serialization.BestAvailableEncryption(password.encode())
           if password else serialization.NoEncryption())
    path.write_bytes(pkcs12.serialize_key_and_certificates(b"test", key, cert, cas, enc))
    return str(path)


def pem(obj):
    if isinstance(obj, x509.Certificate):
        return obj.public_bytes(serialization.Encoding.PEM)
    return obj.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def der_b64(cert):
    return base64.b64encode(cert.public_bytes(serialization.Encoding.DER)).decode()


@dataclass
class Certs:
    dir: Path
    ca_key: object = None
    ca: x509.Certificate = None
    ca_pem: str = ""
    rsa_key: object = None
    rsa_cert: x509.Certificate = None
    rsa_p12: str = ""
    ec_key: object = None
    ec_cert: x509.Certificate = None
    ec_p12: str = ""
    legacy_p12: str = ""
    empty_pw_p12: str = ""
    unicode_pw: str = "密碼 pässword"
    unicode_pw_p12: str = ""
    key_only_p12: str = ""
    cert_only_p12: str = ""
    not_p12: str = ""
    odd_cert: x509.Certificate = None      # escaped and multi-valued names
    v1_cert: x509.Certificate = None
    ec_self_cert: x509.Certificate = None   # signed with ECDSA
    ed_cert: x509.Certificate = None        # no hash in its signature


@pytest.fixture(autouse=True)
def plain_mode():
    """The certificate module's test switch off before and after each test
    of a module that imports this fixture (a test may turn it on)."""
    import korvane.quenlo.jelvast as jelvast_module

    jelvast_module.test_mode = False
    yield
    jelvast_module.test_mode = False


@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    d = tmp_path_factory.mktemp("certs")
    c = Certs(dir=d)

    c.ca_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    ca_name = name((NameOID.COUNTRY_NAME, "TW"), (NameOID.ORGANIZATION_NAME, "Korvane Test"),
                   (NameOID.COMMON_NAME, "Korvane Test CA"))
    c.ca = make_cert(ca_name, c.ca_key.public_key(), ca_name, c.ca_key, ca=True)
    (d / "ca.pem").write_bytes(pem(c.ca))
    c.ca_pem = str(d / "ca.pem")

    c.rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    c.rsa_cert = make_cert(
        name((NameOID.COUNTRY_NAME, "TW"), (NameOID.ORGANIZATION_NAME, "Korvane Test"),
             (NameOID.COMMON_NAME, "A123456789")),
        c.rsa_key.public_key(), c.ca.subject, c.ca_key)
    c.rsa_p12 = write_p12(d / "rsa.p12", c.rsa_key, c.rsa_cert, cas=[c.ca])

    c.ec_key = ec.generate_private_key(ec.SECP256R1())
    c.ec_cert = make_cert(name((NameOID.COMMON_NAME, "B223456789")), c.ec_key.public_key(),
                          c.ca.subject, c.ca_key)
    c.ec_p12 = write_p12(d / "ec.p12", c.ec_key, c.ec_cert)

    c.empty_pw_p12 = write_p12(d / "empty.p12", c.rsa_key, c.rsa_cert, password="")
    c.unicode_pw_p12 = write_p12(d / "unicode.p12", c.rsa_key, c.rsa_cert, password=c.unicode_pw)
    c.key_only_p12 = write_p12(d / "keyonly.p12", c.rsa_key, None)
    c.cert_only_p12 = write_p12(d / "certonly.p12", None, c.rsa_cert)
    (d / "not.p12").write_bytes(b"this is not a PKCS#12 file\n" * 10)
    c.not_p12 = str(d / "not.p12")

    # The legacy ciphers (RC2-40 for certificates, 3DES for the key).
    (d / "rsa_key.pem").write_bytes(pem(c.rsa_key))
    (d / "rsa_cert.pem").write_bytes(pem(c.rsa_cert))
    c.legacy_p12 = str(d / "legacy.p12")
    subprocess.run(["openssl", "pkcs12", "-export", "-legacy", "-inkey", str(d / "rsa_key.pem"),
                    "-in", str(d / "rsa_cert.pem"), "-out", c.legacy_p12,
                    "-passout", "pass:" + PASSWORD], check=True, capture_output=True)
    info = subprocess.run(["openssl", "pkcs12", "-info", "-noout", "-legacy", "-in", c.legacy_p12,
                           "-passin", "pass:" + PASSWORD], capture_output=True, text=True)
    assert "RC2" in info.stderr + info.stdout

    # Names that need escaping, a multi-valued name and types without a
    # short name.
    odd_subject = x509.Name([
        x509.RelativeDistinguishedName([x509.NameAttribute(NameOID.COUNTRY_NAME, "TW")]),
        x509.RelativeDistinguishedName([
            x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Acme, Inc."),
            x509.NameAttribute(NameOID.ORGANIZATIONAL_UNIT_NAME, "R+D"),
        ]),
        x509.RelativeDistinguishedName([x509.NameAttribute(NameOID.EMAIL_ADDRESS, "a@b.example")]),
        x509.RelativeDistinguishedName([x509.NameAttribute(NameOID.SERIAL_NUMBER, "42")]),
        x509.RelativeDistinguishedName([x509.NameAttribute(NameOID.DOMAIN_COMPONENT, "example")]),
        x509.RelativeDistinguishedName([x509.NameAttribute(NameOID.STREET_ADDRESS, ' #1 "Main"; <x> ')]),
        x509.RelativeDistinguishedName([x509.NameAttribute(NameOID.COMMON_NAME, "測試 \\ name")]),
    ])
    c.odd_cert = make_cert(odd_subject, c.ec_key.public_key(), c.ca.subject, c.ca_key,
                           hash_alg=hashes.SHA384(), serial=(1 << 150) + 12345)

    # A version 1 certificate, which the builder above cannot make.
    subprocess.run(["openssl", "req", "-new", "-key", str(d / "rsa_key.pem"), "-subj", "/CN=v1 test",
                    "-out", str(d / "v1.csr")], check=True, capture_output=True)
    subprocess.run(["openssl", "x509", "-req", "-in", str(d / "v1.csr"), "-signkey", str(d / "rsa_key.pem"),
                    "-days", "2", "-out", str(d / "v1.pem")], check=True, capture_output=True)
    c.v1_cert = x509.load_pem_x509_certificate((d / "v1.pem").read_bytes())
    assert c.v1_cert.version == x509.Version.v1

    c.ec_self_cert = make_cert(name((NameOID.COMMON_NAME, "ec self")), c.ec_key.public_key(),
                               name((NameOID.COMMON_NAME, "ec self")), c.ec_key)

    ed_key = ed25519.Ed25519PrivateKey.generate()
    c.ed_cert = make_cert(name((NameOID.COMMON_NAME, "ed")), ed_key.public_key(),
                          name((NameOID.COMMON_NAME, "ed")), ed_key)
    return c
