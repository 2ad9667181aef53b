"""Test certificate authorities and server certificates, made on the spot.

    ca = TestCA("korvane test CA")
    files = ca.server_files(tmp_path)          # for 127.0.0.1 and localhost
    files.ca_file, files.cert_file, files.key_file   # PEM paths

Keys are EC P-256 (quick to make); certificates are valid from an hour ago
for a week.  Nothing here is meant for anything but loopback tests.
"""

import datetime
import ipaddress
import os
from dataclasses import dataclass

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

__all__ = ["TestCA", "TlsFiles"]

DEFAULT_HOSTS = ("127.0.0.1", "localhost")


def _name(common_name):
    return x509.Name([
        x509.NameAttribute(NameOID.ORGANIZATION_NAME, "korvane tests"),
        x509.NameAttribute(NameOID.COMMON_NAME, common_name),
    ])


def _san(hosts):
    names = []
    for host in hosts:
        try:
            names.append(x509.IPAddress(ipaddress.ip_address(host)))
        except ValueError:
            names.append(x509.DNSName(host))
    return x509.SubjectAlternativeName(names)


def _pem_key(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


@dataclass
class TlsFiles:
    ca_file: str     # the authority's certificate (what a client trusts)
    cert_file: str   # the server's certificate
    key_file: str    # the server's private key


class TestCA:
    """A self-signed authority that issues server certificates."""

    __test__ = False   # not a pytest test class

    def __init__(self, common_name="korvane test CA"):
        self.key = ec.generate_private_key(ec.SECP256R1())
        now = datetime.datetime.now(datetime.timezone.utc)
        self.name = _name(common_name)
        ski = x509.SubjectKeyIdentifier.from_public_key(self.key.public_key())
        self.cert = (
            x509.CertificateBuilder()
            .subject_name(self.name)
            .issuer_name(self.name)
            .public_key(self.key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(days=7))
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False,
                                         key_encipherment=False, data_encipherment=False,
                                         key_agreement=False, key_cert_sign=True, crl_sign=True,
                                         encipher_only=False, decipher_only=False), critical=True)
            .add_extension(ski, critical=False)
            .sign(self.key, hashes.SHA256())
        )

    @property
    def pem(self):
        return self.cert.public_bytes(serialization.Encoding.PEM)

    def issue(self, hosts=DEFAULT_HOSTS, common_name=None):
        """A server certificate for `hosts` (IP addresses or DNS names):
        (certificate PEM, private key PEM)."""
        key = ec.generate_private_key(ec.SECP256R1())
        now = datetime.datetime.now(datetime.timezone.utc)
        cert = (
            x509.CertificateBuilder()
            .subject_name(_name(common_name or hosts[0]))
            .issuer_name(self.name)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(days=7))
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(_san(hosts), critical=False)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(self.key.public_key()),
                           critical=False)
            .sign(self.key, hashes.SHA256())
        )
        return cert.public_bytes(serialization.Encoding.PEM), _pem_key(key)

    def write_ca(self, directory, name="ca.pem"):
        path = os.path.join(directory, name)
        with open(path, "wb") as f:
            f.write(self.pem)
        return path

    def server_files(self, directory, hosts=DEFAULT_HOSTS, prefix="server"):
        """Write the authority's certificate and a new server certificate and
        key for `hosts` into `directory`."""
        cert, key = self.issue(hosts)
        paths = []
        for suffix, data in (("cert", cert), ("key", key)):
            path = os.path.join(directory, f"{prefix}-{suffix}.pem")
            with open(path, "wb") as f:
                f.write(data)
            paths.append(path)
        return TlsFiles(self.write_ca(directory, f"{prefix}-ca.pem"), *paths)
