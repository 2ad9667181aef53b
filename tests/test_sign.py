"""The signing component of login and order entry: PKCS#7 signatures checked
with `openssl cms`, the kept key, changed files, wrong passwords."""

import base64
import os
import shutil
import subprocess
import time

import pytest
from cryptography import x509

from certs_fixture import PASSWORD, certs  # noqa: F401
from conftest import run_fresh, run_threads
from korvane.core.sign import Sign, SignResult
from korvane.quenlo.jelvast import Jelvast
from korvane.quenlo.tesmor import ErrCode


def signer_of(tmp_path, result, ca_pem, text):
    """Verifies the signature with openssl and returns the signer's certificate."""
    assert result.isok is True, result
    (tmp_path / "sig.der").write_bytes(base64.b64decode(result.sign_data, validate=True))
    r = subprocess.run(["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", str(tmp_path / "sig.der"),
                        "-CAfile", ca_pem, "-purpose", "any", "-signer", str(tmp_path / "signer.pem"),
                        "-out", str(tmp_path / "content")], capture_output=True)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "content").read_bytes() == text.encode()
    return x509.load_pem_x509_certificate((tmp_path / "signer.pem").read_bytes())


@pytest.fixture
def user_p12(certs, tmp_path):
    """A private copy of the RSA certificate file that a test may change."""
    path = tmp_path / "user.p12"
    shutil.copyfile(certs.rsa_p12, path)
    return path


def test_result_fields_and_signature(certs, tmp_path):
    text = "A123456789APILoginTrySign"
    r = Sign().sign("A123456789", text, certs.rsa_p12, PASSWORD)
    assert type(r) is SignResult
    assert (r.isok, r.errorcode, r.errormsg) == (True, "", "")
    assert signer_of(tmp_path, r, certs.ca_pem, text).serial_number == certs.rsa_cert.serial_number
    # The same signature as the toolkit's PKCS#7 form (RSA signatures have no
    # random part).
    assert r.sign_data == Jelvast.sign_pkcs7(certs.rsa_p12, PASSWORD, "SHA256", text)


@pytest.mark.parametrize("which,password", [("ec_p12", PASSWORD), ("legacy_p12", PASSWORD),
                                             ("empty_pw_p12", ""), ("unicode_pw_p12", "密碼 pässword")])
def test_every_kind_of_file_signs(certs, tmp_path, which, password):
    text = "1 B TXFA4 100 測試 "
    r = Sign().sign("id", text, getattr(certs, which), password)
    signer = signer_of(tmp_path, r, certs.ca_pem, text)
    expected = certs.ec_cert if which == "ec_p12" else certs.rsa_cert
    assert signer.serial_number == expected.serial_number


@pytest.mark.parametrize("which,password,text,code", [
    ("missing", PASSWORD, "x", ErrCode.QN_RTN_FILE_NOT_FOUND),
    ("dir", PASSWORD, "x", ErrCode.QN_RTN_CERT_NOT_FOUND),
    ("rsa_p12", "Sup3r-Secret-but-wrong", "x", ErrCode.QN_RTN_INVALID_PKCS12),
    ("not_p12", "Sup3r-Secret", "x", ErrCode.QN_RTN_INVALID_PKCS12),
    ("key_only_p12", PASSWORD, "x", ErrCode.QN_RTN_PKCS12_GETKEY_ERROR),
    ("cert_only_p12", PASSWORD, "x", ErrCode.QN_RTN_PKCS12_GETKEY_ERROR),
    ("rsa_p12", PASSWORD, "\ud800", ErrCode.QN_RTN_UNICODE_ERROR),
    ("rsa_p12", "Sup3r-\udc80", "x", ErrCode.QN_RTN_UNICODE_ERROR),
])
def test_failures_are_answered_not_raised(certs, which, password, text, code):
    path = {"missing": str(certs.dir / "missing.p12"), "dir": str(certs.dir)}.get(which) or getattr(certs, which)
    r = Sign().sign("id", text, path, password)
    assert (r.isok, r.sign_data, r.errorcode) == (False, "", str(code))
    assert r.errormsg
    assert "Sup3r" not in repr(r) and "Sup3r" not in r.errormsg


def test_wrong_password_fails_even_with_a_kept_key(user_p12, certs, tmp_path):
    path = str(user_p12)
    assert Sign().sign("id", "one", path, PASSWORD).isok
    wrong = Sign().sign("id", "two", path, PASSWORD + "x")
    assert not wrong.isok and wrong.errorcode == str(ErrCode.QN_RTN_INVALID_PKCS12)
    assert PASSWORD not in wrong.errormsg
    signer_of(tmp_path, Sign().sign("id", "three", path, PASSWORD), certs.ca_pem, "three")


def test_changed_file_is_picked_up(user_p12, certs, tmp_path):
    path = str(user_p12)
    first = Sign().sign("id", "t", path, PASSWORD)
    assert signer_of(tmp_path, first, certs.ca_pem, "t").serial_number == certs.rsa_cert.serial_number
    # Rewritten in place with another certificate and key.
    user_p12.write_bytes(open(certs.ec_p12, "rb").read())
    second = Sign().sign("id", "t", path, PASSWORD)
    assert signer_of(tmp_path, second, certs.ca_pem, "t").serial_number == certs.ec_cert.serial_number
    # Replaced by renaming another file over it.
    shutil.copyfile(certs.rsa_p12, tmp_path / "new.p12")
    (tmp_path / "new.p12").replace(user_p12)
    third = Sign().sign("id", "t", path, PASSWORD)
    assert signer_of(tmp_path, third, certs.ca_pem, "t").serial_number == certs.rsa_cert.serial_number
    # Removed: the kept key is not used any more.
    user_p12.unlink()
    gone = Sign().sign("id", "t", path, PASSWORD)
    assert not gone.isok and gone.errorcode == str(ErrCode.QN_RTN_FILE_NOT_FOUND)


@pytest.mark.serial
def test_kept_key_is_much_faster_than_reading_the_file(certs):
    # Loading a PKCS#12 file runs its key derivations; the kept key skips them.
    sign = Sign()
    assert sign.sign("id", "warm", certs.ec_p12, PASSWORD).isok

    def per_call(fn, n):
        t = time.perf_counter()
        for _ in range(n):
            fn()
        return (time.perf_counter() - t) / n

    kept = per_call(lambda: sign.sign("id", "order text", certs.ec_p12, PASSWORD), 50)
    loaded = per_call(lambda: Jelvast.sign_pkcs7(certs.ec_p12, PASSWORD, "SHA256", "order text"), 5)
    assert loaded > 3 * kept, (loaded, kept)


def test_many_files_and_threads(certs, tmp_path):
    # More files than are kept at once, signed from several threads together.
    paths, owner = [], {}
    for i in range(10):
        p = tmp_path / f"c{i}.p12"
        shutil.copyfile(certs.ec_p12 if i % 2 else certs.rsa_p12, p)
        paths.append(str(p))
        owner[str(p)] = certs.ec_cert if i % 2 else certs.rsa_cert
    results = []

    def run(k):
        for i in range(10):
            path = paths[(i + k) % len(paths)]
            results.append((path, f"{k}-{i}", Sign().sign("id", f"{k}-{i}", path, PASSWORD)))

    run_threads(4, run)
    assert len(results) == 40
    for n, (path, text, r) in enumerate(results[::7]):
        d = tmp_path / f"v{n}"
        d.mkdir()
        signer = signer_of(d, r, certs.ca_pem, text)
        assert signer.serial_number == owner[path].serial_number


@pytest.mark.parametrize("args,message", [
    ((None, "t", "p", "w"), "Argument 'signid' has incorrect type (expected str, got NoneType)"),
    (("s", b"t", "p", "w"), "Argument 'text' has incorrect type (expected str, got bytes)"),
    (("s", "t", 1, "w"), "Argument 'ca_path' has incorrect type (expected str, got int)"),
    (("s", "t", "p", None), "Argument 'ca_password' has incorrect type (expected str, got NoneType)"),
    (("s", "t", "p"), "Sign.sign() missing 1 required positional argument: 'ca_password'"),
])
def test_argument_errors(args, message):
    with pytest.raises(TypeError) as e:
        Sign().sign(*args)
    assert str(e.value) == message


def test_built_without_arguments():
    with pytest.raises(TypeError):
        Sign("x")


# ---------------------------------------------------------------- files that are no certificate file

# Every reader of a certificate file, with how it reports a file it cannot read.
CERT_FILE_READERS = {
    "Sign.sign": "r = Sign().sign('id', 'x', path, 'pw'); out = (r.isok, r.errorcode, 'regular file' in r.errormsg)",
    "Jelvast.sign_pkcs1": "out = (Jelvast.sign_pkcs1(path, 'pw', 'SHA256', 'x'), Jelvast.get_tesmor())",
    "Jelvast.sign_pkcs7": "out = (Jelvast.sign_pkcs7(path, 'pw', 'SHA256', 'x'), Jelvast.get_tesmor())",
    "Jelvast.parse_cert": "out = (Jelvast.parse_cert(path, 'pw'), Jelvast.get_tesmor())",
}
CERT_FILE_FAILED = {
    "Sign.sign": (False, str(ErrCode.QN_RTN_CERT_NOT_FOUND), True),
    "Jelvast.sign_pkcs1": ("", ErrCode.QN_RTN_CERT_NOT_FOUND),
    "Jelvast.sign_pkcs7": ("", ErrCode.QN_RTN_CERT_NOT_FOUND),
    "Jelvast.parse_cert": ({}, ErrCode.QN_RTN_CERT_NOT_FOUND),
}

# Run under a memory cap a little above what the interpreter already uses, so
# that reading such a file to its end would fail instead of eating the machine.
CAPPED_READ = """
import os, resource, sys
from korvane.core.sign import Sign
from korvane.quenlo.jelvast import Jelvast
path = sys.argv[1]
with open("/proc/self/statm") as f:
    used = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (used + (256 << 20),) * 2)
{call}
print(repr(out))
"""


@pytest.fixture
def odd_files(tmp_path):
    huge = tmp_path / "huge.p12"
    with open(huge, "wb") as f:
        f.truncate(8 << 30)     # sparse: takes no disk space
    fifo = tmp_path / "fifo.p12"
    os.mkfifo(fifo)
    return {"device": "/dev/zero", "huge": str(huge), "fifo": str(fifo)}


@pytest.mark.parametrize("reader", sorted(CERT_FILE_READERS))
@pytest.mark.parametrize("kind", ["device", "huge", "fifo"])
def test_a_path_that_is_no_regular_file_of_sane_size_is_refused(odd_files, reader, kind):
    r = run_fresh(CAPPED_READ.format(call=CERT_FILE_READERS[reader]), odd_files[kind], timeout=30)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == repr(CERT_FILE_FAILED[reader])


def test_the_size_bound_of_a_certificate_file(tmp_path):
    """A file of exactly 1 MiB is read (and found no PKCS#12 archive); one byte
    more is refused as unreadable, before it is decoded."""
    import korvane.quenlo.jelvast as jelvast_module
    at_bound, over = tmp_path / "at.p12", tmp_path / "over.p12"
    at_bound.write_bytes(b"\0" * (1 << 20))
    over.write_bytes(b"\0" * ((1 << 20) + 1))
    jelvast_module.test_mode = True
    try:
        with pytest.raises(ValueError):
            Jelvast.sign_pkcs1(str(at_bound), "pw", "SHA256", "x")
        with pytest.raises(OSError) as e:
            Jelvast.sign_pkcs1(str(over), "pw", "SHA256", "x")
        assert e.value.filename == str(over)
    finally:
        jelvast_module.test_mode = False
