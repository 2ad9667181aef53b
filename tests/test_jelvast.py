"""The certificate toolkit's core: signing, parsing, key pairs, requests and
the per-thread return code, checked against `openssl` and `cryptography`."""

import base64
import binascii
import json
import re
import subprocess
import threading
import time

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.x509.oid import NameOID

import korvane.quenlo.jelvast as jelvast_module
from certs_fixture import PASSWORD, certs, der_b64, make_cert, name, plain_mode  # noqa: F401
from conftest import assert_two_first_calls_finish, run_fresh
from korvane.quenlo.jelvast import Jelvast
from korvane.quenlo.tesmor import ErrCode

OK = ErrCode.QN_RTN_SUCCESS
ERROR = ErrCode.QN_RTN_ERROR
INVALID_PARAM = ErrCode.QN_RTN_INVALID_PARAM
NOT_FOUND = ErrCode.QN_RTN_CERT_NOT_FOUND
INVALID_CERT = ErrCode.QN_RTN_INVALID_CERT


def on_new_thread(fn):
    out = {}

    def run():
        try:
            out["value"] = fn()
        except BaseException as e:  # handed back to the test
            out["error"] = e

    t = threading.Thread(target=run)
    t.start()
    t.join()
    if "error" in out:
        raise out["error"]
    return out["value"]


def openssl(*args, input=None):
    return subprocess.run(["openssl", *args], input=input, capture_output=True)


HASHES = {"MD5": hashes.MD5(), "SHA1": hashes.SHA1(), "SHA224": hashes.SHA224(),
          "SHA256": hashes.SHA256(), "SHA384": hashes.SHA384(), "SHA512": hashes.SHA512()}


# ---------------------------------------------------------------- module

def test_module_names_and_annotations():
    assert jelvast_module.ErrCode is ErrCode
    assert jelvast_module.test_mode is False
    ops = [k for k in vars(Jelvast) if not k.startswith("__")]
    assert ops == ["sign_pkcs1", "sign_pkcs7", "parse_cert", "generate_key_pair", "generate_csr", "get_tesmor"]
    assert Jelvast.sign_pkcs7.__annotations__ == {
        "pfx_file": "str", "pfx_password": "str", "hash_algorithm": "str", "plaintext": "str",
        "detached": "bool", "return": "str"}
    assert Jelvast.parse_cert.__annotations__ == {
        "pfx_file": "Optional[str]", "pfx_password": "Optional[str]", "base64_cert": "Optional[str]",
        "return": "dict"}
    assert Jelvast.generate_csr.__annotations__ == {
        "key_length": "Optional[int]", "hash_algorithm": "Optional[str]", "subject": "Optional[dict]",
        "return": "str"}
    assert Jelvast.get_tesmor.__annotations__ == {"return": "int"}
    assert Jelvast.sign_pkcs1.__name__ == "sign_pkcs1"
    assert Jelvast.sign_pkcs1.__module__ == "korvane.quenlo.jelvast"
    assert isinstance(vars(Jelvast)["sign_pkcs1"], staticmethod)
    # Through an instance the same operation is reached.
    assert Jelvast().get_tesmor() == Jelvast.get_tesmor()


def test_new_thread_has_no_code_yet():
    def probe():
        with pytest.raises(AttributeError):
            jelvast_module._local.tesmor
        return Jelvast.get_tesmor()

    assert on_new_thread(probe) == ERROR


class OtherCodes:
    QN_RTN_SUCCESS = 100
    QN_RTN_ERROR = 101
    QN_RTN_INVALID_PARAM = 102
    QN_RTN_CERT_NOT_FOUND = 103
    QN_RTN_INVALID_CERT = 104


# What a script replaces, and the code then expected after: a success, a
# refused key length, a missing file, and a thread that stored nothing yet.
REPLACED = [
    ("ErrCode constant", lambda mp: [mp.setattr(ErrCode, n, 900 + i) for i, n in enumerate(
        ["QN_RTN_SUCCESS", "QN_RTN_INVALID_PARAM", "QN_RTN_CERT_NOT_FOUND", "QN_RTN_ERROR"])],
     (900, 901, 902, 903)),
    ("module ErrCode", lambda mp: mp.setattr(jelvast_module, "ErrCode", OtherCodes), (100, 102, 103, 101)),
]


@pytest.mark.parametrize("replace,expected", [c[1:] for c in REPLACED], ids=[c[0] for c in REPLACED])
def test_codes_are_read_from_errcode_when_stored(certs, monkeypatch, replace, expected):
    replace(monkeypatch)
    Jelvast.generate_key_pair(256)
    got = [Jelvast.get_tesmor()]
    Jelvast.generate_key_pair(1)
    got.append(Jelvast.get_tesmor())
    Jelvast.sign_pkcs1(str(certs.dir / "missing.p12"), PASSWORD, "SHA256", "x")
    got.append(Jelvast.get_tesmor())
    got.append(on_new_thread(Jelvast.get_tesmor))
    assert tuple(got) == expected


def test_the_thread_store_is_read_when_used(monkeypatch):
    from korvane.quenlo.quenlo import Quenlo
    Jelvast.generate_key_pair(None)
    store = threading.local()
    monkeypatch.setattr(jelvast_module, "_local", store)
    # The new store has no code for this thread yet.
    assert Jelvast.get_tesmor() == ERROR
    Jelvast.generate_key_pair(256)
    assert store.tesmor == OK and Jelvast.get_tesmor() == OK
    store.tesmor = INVALID_CERT
    assert Jelvast.get_tesmor() == INVALID_CERT and Quenlo.get_tesmor() == INVALID_CERT
    monkeypatch.undo()
    assert Jelvast.get_tesmor() == INVALID_PARAM


# ---------------------------------------------------------------- PKCS#1

def test_pkcs1_signature_verifies_with_openssl_and_cryptography(certs, tmp_path):
    text = "委託 order 1 B TXF 100"
    sig_b64 = Jelvast.sign_pkcs1(certs.rsa_p12, PASSWORD, "SHA256", text)
    assert Jelvast.get_tesmor() == OK
    assert len(sig_b64) == 344 and sig_b64.endswith("==")
    sig = base64.b64decode(sig_b64, validate=True)
    certs.rsa_cert.public_key().verify(sig, text.encode(), padding.PKCS1v15(), hashes.SHA256())

    (tmp_path / "data").write_bytes(text.encode())
    (tmp_path / "sig").write_bytes(sig)
    (tmp_path / "pub.pem").write_bytes(certs.rsa_cert.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))
    r = openssl("dgst", "-sha256", "-verify", str(tmp_path / "pub.pem"), "-signature", str(tmp_path / "sig"),
                str(tmp_path / "data"))
    assert r.returncode == 0 and b"Verified OK" in r.stdout
    # PKCS#1 v1.5 has no random part.
    assert Jelvast.sign_pkcs1(certs.rsa_p12, PASSWORD, "SHA256", text) == sig_b64


@pytest.mark.parametrize("hash_name", ["MD5", "SHA1", "SHA224", "SHA256", "SHA384", "SHA512", "sha256", "Sha384"])
def test_pkcs1_hash_names(certs, hash_name):
    sig = Jelvast.sign_pkcs1(certs.rsa_p12, PASSWORD, hash_name, "abc")
    assert Jelvast.get_tesmor() == OK
    certs.rsa_cert.public_key().verify(base64.b64decode(sig), b"abc", padding.PKCS1v15(),
                                       HASHES[hash_name.upper()])


def test_pkcs1_other_hash_verifies(certs):
    sig = Jelvast.sign_pkcs1(certs.rsa_p12, PASSWORD, "sha3_256", "abc")
    certs.rsa_cert.public_key().verify(base64.b64decode(sig), b"abc", padding.PKCS1v15(), hashes.SHA3_256())


@pytest.mark.parametrize("which", ["legacy_p12", "empty_pw_p12", "unicode_pw_p12"])
def test_pkcs1_files_of_every_kind_open(certs, which):
    password = {"legacy_p12": PASSWORD, "empty_pw_p12": "", "unicode_pw_p12": certs.unicode_pw}[which]
    sig = Jelvast.sign_pkcs1(getattr(certs, which), password, "SHA256", "")
    assert Jelvast.get_tesmor() == OK
    # The empty text is signed as the empty byte string.
    certs.rsa_cert.public_key().verify(base64.b64decode(sig), b"", padding.PKCS1v15(), hashes.SHA256())


def test_pkcs1_with_key_only_file_signs(certs):
    sig = Jelvast.sign_pkcs1(certs.key_only_p12, PASSWORD, "SHA256", "x")
    assert Jelvast.get_tesmor() == OK
    certs.rsa_cert.public_key().verify(base64.b64decode(sig), b"x", padding.PKCS1v15(), hashes.SHA256())


def test_relative_path_is_resolved_against_working_directory(certs, monkeypatch):
    monkeypatch.chdir(certs.dir)
    assert Jelvast.sign_pkcs1("rsa.p12", PASSWORD, "SHA256", "x") != ""
    assert Jelvast.get_tesmor() == OK


# ---------------------------------------------------------------- PKCS#7

def cms_verify(tmp_path, msg_b64, ca_pem, content=None, tool="cms"):
    (tmp_path / "msg.der").write_bytes(base64.b64decode(msg_b64, validate=True))
    args = [tool, "-verify", "-binary", "-inform", "DER", "-in", str(tmp_path / "msg.der"),
            "-CAfile", ca_pem, "-purpose", "any", "-out", str(tmp_path / "out")]
    if content is not None:
        (tmp_path / "content").write_bytes(content)
        args += ["-content", str(tmp_path / "content")]
    r = openssl(*args)
    assert r.returncode == 0, r.stderr
    return (tmp_path / "out").read_bytes()


def pkcs7_dump(tmp_path, msg_b64):
    (tmp_path / "dump.der").write_bytes(base64.b64decode(msg_b64))
    r = openssl("cms", "-cmsout", "-print", "-inform", "DER", "-in", str(tmp_path / "dump.der"))
    assert r.returncode == 0, r.stderr
    return r.stdout.decode()


@pytest.mark.parametrize("key", ["rsa", "ec"])
@pytest.mark.parametrize("tool", ["cms", "smime"])
def test_pkcs7_attached_verifies(certs, tmp_path, key, tool):
    text = "line one\nline two 測試\n"
    msg = Jelvast.sign_pkcs7(getattr(certs, key + "_p12"), PASSWORD, "SHA256", text)
    assert Jelvast.get_tesmor() == OK
    assert cms_verify(tmp_path, msg, certs.ca_pem, tool=tool) == text.encode()


@pytest.mark.parametrize("key", ["rsa", "ec"])
def test_pkcs7_detached_verifies_against_content(certs, tmp_path, key):
    text = "detached text"
    msg = Jelvast.sign_pkcs7(getattr(certs, key + "_p12"), PASSWORD, "SHA384", text, True)
    assert Jelvast.get_tesmor() == OK
    cms_verify(tmp_path, msg, certs.ca_pem, content=text.encode())
    # Without the content it does not verify: the message does not carry it.
    (tmp_path / "msg.der").write_bytes(base64.b64decode(msg))
    r = openssl("cms", "-verify", "-binary", "-inform", "DER", "-in", str(tmp_path / "msg.der"),
                "-CAfile", certs.ca_pem, "-purpose", "any")
    assert r.returncode != 0
    # Another content does not verify either.
    (tmp_path / "other").write_bytes(b"detached texT")
    r = openssl("cms", "-verify", "-binary", "-inform", "DER", "-in", str(tmp_path / "msg.der"),
                "-CAfile", certs.ca_pem, "-purpose", "any", "-content", str(tmp_path / "other"))
    assert r.returncode != 0


def test_pkcs7_structure(certs, tmp_path):
    msg = Jelvast.sign_pkcs7(certs.rsa_p12, PASSWORD, "SHA256", "abc")
    dump = pkcs7_dump(tmp_path, msg)
    assert re.search(r"\bsignedAttrs:\s*<ABSENT>", dump)
    assert "issuerAndSerialNumber" in dump
    # Only the signer's certificate, not the CA that the file also holds.
    assert dump.count("cert_info:") == 1
    assert "Korvane Test CA" in dump and "A123456789" in dump
    assert "sha256" in dump


def last_octet_string(tmp_path, msg_b64):
    (tmp_path / "p7.der").write_bytes(base64.b64decode(msg_b64))
    r = openssl("asn1parse", "-inform", "DER", "-in", str(tmp_path / "p7.der"))
    hexes = re.findall(r"OCTET STRING\s+\[HEX DUMP\]:([0-9A-F]+)", r.stdout.decode())
    return bytes.fromhex(hexes[-1])


def test_pkcs7_signature_equals_pkcs1_signature(certs, tmp_path):
    text = "same text"
    p1 = base64.b64decode(Jelvast.sign_pkcs1(certs.rsa_p12, PASSWORD, "SHA256", text))
    p7 = Jelvast.sign_pkcs7(certs.rsa_p12, PASSWORD, "SHA256", text)
    assert last_octet_string(tmp_path, p7) == p1


def test_pkcs7_detached_truth_values(certs):
    sign = lambda *d, **k: Jelvast.sign_pkcs7(certs.rsa_p12, PASSWORD, "SHA256", "t", *d, **k)  # noqa: E731
    attached, detached = sign(), sign(True)
    assert attached != detached
    assert [sign(1), sign("yes"), sign(detached=[0])] == [detached] * 3
    assert [sign(0), sign(None), sign(""), sign(False)] == [attached] * 4

    class NoTruth:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    with pytest.raises(ZeroDivisionError):
        sign(NoTruth())


# ---------------------------------------------------------------- signing failures

MISSING = object()

# name, file (attribute of certs or MISSING), password, hash, text,
# sign_pkcs1 (code, exception class or None for success), sign_pkcs7 (the same)
FAILURES = [
    ("missing file", MISSING, PASSWORD, "SHA256", "x", (NOT_FOUND, FileNotFoundError), (NOT_FOUND, FileNotFoundError)),
    ("directory", "dir", PASSWORD, "SHA256", "x", (NOT_FOUND, IsADirectoryError), (NOT_FOUND, IsADirectoryError)),
    ("wrong password", "rsa_p12", "wrong", "SHA256", "x", (NOT_FOUND, ValueError), (NOT_FOUND, ValueError)),
    ("not PKCS#12", "not_p12", PASSWORD, "SHA256", "x", (NOT_FOUND, ValueError), (NOT_FOUND, ValueError)),
    ("missing file wins over bad hash", MISSING, PASSWORD, "SHA-256", "x",
     (NOT_FOUND, FileNotFoundError), (NOT_FOUND, FileNotFoundError)),
    ("surrogate password", "rsa_p12", "pw\udc80", "SHA256", "x",
     (NOT_FOUND, UnicodeEncodeError), (NOT_FOUND, UnicodeEncodeError)),
    ("surrogate text", "rsa_p12", PASSWORD, "SHA256", "a\ud800b",
     (NOT_FOUND, UnicodeEncodeError), (NOT_FOUND, UnicodeEncodeError)),
    ("hash with hyphen", "rsa_p12", PASSWORD, "SHA-256", "x",
     (INVALID_PARAM, AttributeError), (INVALID_PARAM, AttributeError)),
    ("bad hash wins over bad text", "rsa_p12", PASSWORD, "WHIRLPOOL", "\ud800",
     (INVALID_PARAM, AttributeError), (INVALID_PARAM, AttributeError)),
    ("hash needing a size", "rsa_p12", PASSWORD, "shake128", "x", (ERROR, TypeError), (ERROR, TypeError)),
    ("no private key", "cert_only_p12", PASSWORD, "SHA256", "x", (INVALID_PARAM, AttributeError), (ERROR, RuntimeError)),
    ("no certificate", "key_only_p12", PASSWORD, "SHA256", "x", (OK, None), (ERROR, RuntimeError)),
    ("EC key", "ec_p12", PASSWORD, "SHA256", "x", (ERROR, TypeError), (OK, None)),
]


@pytest.mark.parametrize("op", ["sign_pkcs1", "sign_pkcs7"])
@pytest.mark.parametrize("test_mode", [False, True])
@pytest.mark.parametrize("case", FAILURES, ids=[c[0] for c in FAILURES])
def test_signing_failures(certs, op, test_mode, case):
    _, which, password, hash_name, text, pkcs1, pkcs7 = case
    path = str(certs.dir / "missing.p12") if which is MISSING else (
        str(certs.dir) if which == "dir" else getattr(certs, which))
    code, exc = pkcs1 if op == "sign_pkcs1" else pkcs7
    fn = getattr(Jelvast, op)
    jelvast_module.test_mode = test_mode
    if exc is None:
        assert fn(path, password, hash_name, text) != ""
        assert Jelvast.get_tesmor() == OK
    elif test_mode:
        with pytest.raises(exc):
            fn(path, password, hash_name, text)
        assert Jelvast.get_tesmor() == ERROR
    else:
        assert fn(path, password, hash_name, text) == ""
        assert Jelvast.get_tesmor() == code


@pytest.mark.parametrize("op", ["sign_pkcs1", "sign_pkcs7"])
@pytest.mark.parametrize("password,text", [("Sup3r-Secret\udc80", "x"), (PASSWORD, "Buy TXF 100 @ 17000\ud800")])
def test_test_mode_errors_do_not_carry_the_password_or_the_text(certs, op, password, text):
    jelvast_module.test_mode = True
    with pytest.raises(UnicodeEncodeError) as e:
        getattr(Jelvast, op)(certs.rsa_p12, password, "SHA256", text)
    err = e.value
    bad = err.object[err.start:err.end]
    assert bad in ("\udc80", "\ud800") and set(err.object.replace(bad, "")) == {"*"}
    for shown in (repr(err), str(err), repr(err.args)):
        assert "Sup3r" not in shown and "TXF" not in shown and PASSWORD not in shown


def test_test_mode_is_read_at_each_failure(certs):
    missing = str(certs.dir / "missing.p12")
    jelvast_module.test_mode = True
    with pytest.raises(FileNotFoundError) as e:
        Jelvast.sign_pkcs1(missing, PASSWORD, "SHA256", "x")
    assert e.value.filename == missing
    assert Jelvast.get_tesmor() == ERROR
    jelvast_module.test_mode = False
    assert Jelvast.sign_pkcs1(missing, PASSWORD, "SHA256", "x") == ""
    assert Jelvast.get_tesmor() == NOT_FOUND
    # Any true object switches it on.
    jelvast_module.test_mode = "yes"
    with pytest.raises(ValueError):
        Jelvast.sign_pkcs7(certs.rsa_p12, "wrong", "SHA256", "x")


# ---------------------------------------------------------------- arguments

ARG_ERRORS = [
    (lambda: Jelvast.sign_pkcs1("a", "b", "c"), "sign_pkcs1() takes exactly 4 positional arguments (3 given)"),
    (lambda: Jelvast.sign_pkcs1("a", "b", "c", "d", "e"), "sign_pkcs1() takes exactly 4 positional arguments (5 given)"),
    (lambda: Jelvast.sign_pkcs1("a", "b", plaintext="d"), "sign_pkcs1() takes exactly 4 positional arguments (2 given)"),
    (lambda: Jelvast.sign_pkcs7("a", "b", "c"), "sign_pkcs7() takes at least 4 positional arguments (3 given)"),
    (lambda: Jelvast.sign_pkcs7("a", "b", "c", "d", 1, 2), "sign_pkcs7() takes at most 5 positional arguments (6 given)"),
    (lambda: Jelvast.sign_pkcs7("a", "b", "c", "d", colour=1), "sign_pkcs7() got an unexpected keyword argument 'colour'"),
    (lambda: Jelvast.sign_pkcs1("a", "b", "c", "d", pfx_file="e"),
     "sign_pkcs1() got multiple values for keyword argument 'pfx_file'"),
    (lambda: Jelvast.parse_cert(None, None, None, None), "parse_cert() takes at most 3 positional arguments (4 given)"),
    (lambda: Jelvast.generate_key_pair(1, 2), "generate_key_pair() takes at most 1 positional argument (2 given)"),
    (lambda: Jelvast.generate_csr(1, 2, 3, 4), "generate_csr() takes at most 3 positional arguments (4 given)"),
    (lambda: Jelvast.generate_csr(subjects={}), "generate_csr() got an unexpected keyword argument 'subjects'"),
    (lambda: Jelvast.get_tesmor(1), "get_tesmor() takes no arguments (1 given)"),
    (lambda: Jelvast.get_tesmor(x=1), "get_tesmor() takes no keyword arguments"),
    (lambda: Jelvast.sign_pkcs1(None, "b", "c", "d"),
     "Argument 'pfx_file' has incorrect type (expected str, got NoneType)"),
    (lambda: Jelvast.sign_pkcs1("a", b"b", 3, "d"),
     "Argument 'pfx_password' has incorrect type (expected str, got bytes)"),
    (lambda: Jelvast.sign_pkcs7("a", "b", "c", None, True),
     "Argument 'plaintext' has incorrect type (expected str, got NoneType)"),
    (lambda: Jelvast.parse_cert(base64_cert=b"x"),
     "Argument 'base64_cert' has incorrect type (expected str, got bytes)"),
    (lambda: Jelvast.generate_key_pair("2048"),
     "Argument 'key_length' has incorrect type (expected int, got str)"),
    (lambda: Jelvast.generate_csr(2048, b"SHA256"),
     "Argument 'hash_algorithm' has incorrect type (expected str, got bytes)"),
    (lambda: Jelvast.generate_csr(2048, "SHA256", [("COMMON_NAME", "x")]),
     "Argument 'subject' has incorrect type (expected dict, got list)"),
]


class Text(str):
    pass


class Mapping(dict):
    pass


@pytest.mark.parametrize("call,message", ARG_ERRORS, ids=[m for _, m in ARG_ERRORS])
def test_argument_errors_leave_the_code(call, message):
    Jelvast.parse_cert()          # leaves 5005
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message
    assert Jelvast.get_tesmor() == INVALID_PARAM


@pytest.mark.parametrize("call,param", [
    (lambda: Jelvast.sign_pkcs1(Text("a"), "b", "c", "d"), "pfx_file"),
    (lambda: Jelvast.sign_pkcs7("a", "b", Text("c"), "d"), "hash_algorithm"),
    (lambda: Jelvast.parse_cert(pfx_password=Text("a")), "pfx_password"),
    (lambda: Jelvast.generate_csr(256, "SHA256", Mapping()), "subject"),
])
def test_subclasses_are_refused(call, param):
    Jelvast.parse_cert(base64_cert="")    # leaves 5040
    with pytest.raises(TypeError, match=f"Argument '{param}' has incorrect type"):
        call()
    assert Jelvast.get_tesmor() == INVALID_CERT


def test_keyword_arguments(certs):
    sig = Jelvast.sign_pkcs1(plaintext="k", hash_algorithm="SHA256", pfx_password=PASSWORD, pfx_file=certs.rsa_p12)
    assert sig == Jelvast.sign_pkcs1(certs.rsa_p12, PASSWORD, "SHA256", "k")


# ---------------------------------------------------------------- threads

def test_codes_are_kept_per_thread_while_threads_run_at_once(certs):
    # Each thread alternates between its own two operations with known codes
    # while the other does the same; every read must see its own code.
    Jelvast.sign_pkcs1(certs.rsa_p12, PASSWORD, "SHA256", "main")
    assert Jelvast.get_tesmor() == OK
    start = threading.Barrier(2)
    wrong = []

    def run(ops):
        start.wait()
        for i in range(3000):
            call, code = ops[i % len(ops)]
            call()
            if Jelvast.get_tesmor() != code:
                wrong.append((code, Jelvast.get_tesmor()))

    a = threading.Thread(target=run, args=([(lambda: Jelvast.parse_cert(), INVALID_PARAM),
                                            (lambda: Jelvast.generate_key_pair(7), INVALID_PARAM)],))
    b = threading.Thread(target=run, args=([(lambda: Jelvast.parse_cert(base64_cert=""), INVALID_CERT),
                                            (lambda: Jelvast.generate_csr(None, "SHA256"), INVALID_CERT)],))
    a.start(), b.start()
    a.join(), b.join()
    assert wrong == []
    assert Jelvast.get_tesmor() == OK


def test_signing_in_two_threads_at_once(certs):
    # Two real signatures in flight together (the GIL is released while
    # OpenSSL works): both succeed and each thread keeps its own outcome.
    ready = threading.Barrier(2)
    out = {}

    def run(name, path, password):
        ready.wait()
        sig = Jelvast.sign_pkcs7(path, password, "SHA256", name)
        out[name] = (sig, Jelvast.get_tesmor())

    t1 = threading.Thread(target=run, args=("good", certs.rsa_p12, PASSWORD))
    t2 = threading.Thread(target=run, args=("bad", certs.rsa_p12, "wrong"))
    t1.start(), t2.start()
    t1.join(), t2.join()
    assert out["good"][1] == OK and out["good"][0]
    assert out["bad"] == ("", NOT_FOUND)


# The first call of an operation that needs a helper module of the
# interpreter, made from two threads at once while that module's import is
# slow (an import hook that sleeps): both calls must finish.
FIRST_CALLS_SETUP = """
import importlib.abc, sys, time
import korvane.quenlo.jelvast as j
which = sys.argv[1]
for m in list(sys.modules):
    if m == which or m.startswith(which + "."):
        del sys.modules[m]

class SlowImport(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path, target=None):
        if name == which:
            time.sleep(1.0)
        return None

sys.meta_path.insert(0, SlowImport())
if which == "json":
    call = lambda: j.Jelvast.generate_csr(256, "SHA256")
else:
    call = lambda: j.Jelvast.parse_cert(base64_cert="QUJD")
"""


@pytest.mark.parametrize("helper", ["json", "binascii"])
def test_first_calls_from_two_threads_do_not_deadlock(helper):
    assert_two_first_calls_finish(FIRST_CALLS_SETUP, helper)


# ---------------------------------------------------------------- parse_cert

def expected_fields(cert):
    return {
        "subject": cert.subject.rfc4514_string(),
        "issuer": cert.issuer.rfc4514_string(),
        "serial_number": cert.serial_number,
        "version": cert.version.name,
        "public_key": cert.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode(),
        "not_valid_before": cert.not_valid_before_utc.isoformat(),
        "not_valid_after": cert.not_valid_after_utc.isoformat(),
        "signature_algorithm": cert.signature_algorithm_oid._name,
        "signature_hash_algorithm": cert.signature_hash_algorithm.name,
        "signature": cert.signature.hex(),
    }


@pytest.mark.parametrize("which", ["rsa_cert", "ec_cert", "odd_cert", "v1_cert", "ca", "ec_self_cert"])
def test_parse_base64_equals_cryptography(certs, which):
    cert = getattr(certs, which)
    d = Jelvast.parse_cert(base64_cert=der_b64(cert))
    assert Jelvast.get_tesmor() == OK
    assert d == expected_fields(cert)
    assert list(d) == list(expected_fields(cert))
    assert type(d["serial_number"]) is int
    assert all(type(v) is str for k, v in d.items() if k != "serial_number")


def test_parse_name_forms(certs):
    d = Jelvast.parse_cert(base64_cert=der_b64(certs.odd_cert))
    assert d["subject"] == ('CN=測試 \\\\ name,STREET=\\ #1 \\"Main\\"\\; \\<x\\>\\ ,DC=example,'
                            '2.5.4.5=42,1.2.840.113549.1.9.1=a@b.example,OU=R\\+D+O=Acme\\, Inc.,C=TW')
    assert d["serial_number"] == (1 << 150) + 12345
    assert d["signature_hash_algorithm"] == "sha384"
    assert d["signature_algorithm"] == "sha384WithRSAEncryption"
    assert Jelvast.parse_cert(base64_cert=der_b64(certs.ec_self_cert))["signature_algorithm"] == "ecdsa-with-SHA256"
    v1 = Jelvast.parse_cert(base64_cert=der_b64(certs.v1_cert))
    assert v1["version"] == "v1" and v1["subject"] == "CN=v1 test"


@pytest.mark.parametrize("which,password", [("rsa_p12", PASSWORD), ("legacy_p12", PASSWORD),
                                             ("empty_pw_p12", ""), ("unicode_pw_p12", "密碼 pässword")])
def test_parse_from_pkcs12(certs, which, password):
    d = Jelvast.parse_cert(getattr(certs, which), password)
    assert Jelvast.get_tesmor() == OK
    assert d == expected_fields(certs.rsa_cert)


def test_parse_source_choice(certs):
    # The file wins over the text, which is then never decoded.
    assert Jelvast.parse_cert(certs.ec_p12, PASSWORD, "%%% not base64 %%%") == expected_fields(certs.ec_cert)
    assert Jelvast.get_tesmor() == OK
    # A path without its password falls back to the text.
    assert Jelvast.parse_cert(certs.ec_p12, None, der_b64(certs.rsa_cert)) == expected_fields(certs.rsa_cert)
    assert Jelvast.parse_cert(pfx_password="x", base64_cert=der_b64(certs.rsa_cert))["subject"] == \
        certs.rsa_cert.subject.rfc4514_string()


def test_parse_base64_with_line_breaks(certs):
    pem_text = certs.rsa_cert.public_bytes(serialization.Encoding.PEM).decode()
    body = "".join(pem_text.splitlines(keepends=True)[1:-1])
    assert "\n" in body
    assert Jelvast.parse_cert(base64_cert=body) == expected_fields(certs.rsa_cert)
    # The whole PEM text, header and footer included, is not that certificate.
    try:
        d = Jelvast.parse_cert(base64_cert=pem_text)
    except binascii.Error:
        assert Jelvast.get_tesmor() == ERROR
    else:
        assert d == {} and Jelvast.get_tesmor() == INVALID_CERT


def test_parse_time_is_utc_whatever_the_zone(certs, monkeypatch):
    monkeypatch.setenv("TZ", "Asia/Taipei")
    time.tzset()
    try:
        d = Jelvast.parse_cert(base64_cert=der_b64(certs.rsa_cert))
    finally:
        monkeypatch.undo()
        time.tzset()
    assert d["not_valid_before"] == "2024-01-01T00:00:00+00:00"


@pytest.mark.parametrize("args,code", [
    ({}, INVALID_PARAM),
    ({"pfx_file": "x.p12"}, INVALID_PARAM),
    ({"pfx_password": "x"}, INVALID_PARAM),
    ({"pfx_file": "MISSING", "pfx_password": PASSWORD}, NOT_FOUND),
    ({"pfx_file": "DIR", "pfx_password": PASSWORD}, NOT_FOUND),
    ({"pfx_file": "rsa_p12", "pfx_password": "wrong"}, NOT_FOUND),
    ({"pfx_file": "rsa_p12", "pfx_password": "\udc80"}, NOT_FOUND),
    ({"pfx_file": "not_p12", "pfx_password": PASSWORD}, NOT_FOUND),
    ({"pfx_file": "key_only_p12", "pfx_password": PASSWORD}, NOT_FOUND),
    ({"pfx_file": "cert_only_p12", "pfx_password": PASSWORD}, NOT_FOUND),
    ({"base64_cert": ""}, INVALID_CERT),
    ({"base64_cert": base64.b64encode(b"not a certificate").decode()}, INVALID_CERT),
])
def test_parse_failures(certs, args, code):
    args = dict(args)
    f = args.get("pfx_file")
    if f == "MISSING":
        args["pfx_file"] = str(certs.dir / "missing.p12")
    elif f == "DIR":
        args["pfx_file"] = str(certs.dir)
    elif f and hasattr(certs, f):
        args["pfx_file"] = getattr(certs, f)
    assert Jelvast.parse_cert(**args) == {}
    assert Jelvast.get_tesmor() == code


def test_parse_trailing_bytes_are_not_a_certificate(certs):
    der = base64.b64decode(der_b64(certs.rsa_cert)) + b"\x00"
    assert Jelvast.parse_cert(base64_cert=base64.b64encode(der).decode()) == {}
    assert Jelvast.get_tesmor() == INVALID_CERT


@pytest.mark.parametrize("old,new", [(b"240101000000Z", b"241301000000Z"), (b"240101000000Z", b"2401010000x0Z")])
def test_parse_invalid_validity_time_is_not_a_certificate(certs, old, new):
    # Well-formed DER whose notBefore is no valid time: not a certificate.
    der = base64.b64decode(der_b64(certs.rsa_cert))
    assert der.count(old) == 1
    bad = der.replace(old, new)
    with pytest.raises(ValueError):
        x509.load_der_x509_certificate(bad)
    assert Jelvast.parse_cert(base64_cert=base64.b64encode(bad).decode()) == {}
    assert Jelvast.get_tesmor() == INVALID_CERT


@pytest.mark.parametrize("text,exc", [("abc", binascii.Error), ("QUJD測試", ValueError)])
def test_parse_undecodable_base64_raises(text, exc):
    Jelvast.parse_cert()
    with pytest.raises(exc):
        Jelvast.parse_cert(base64_cert=text)
    assert Jelvast.get_tesmor() == ERROR


def test_parse_signature_without_hash_raises(certs):
    with pytest.raises(ValueError):
        Jelvast.parse_cert(base64_cert=der_b64(certs.ed_cert))
    assert Jelvast.get_tesmor() == ERROR


def test_parse_does_not_read_test_mode(certs):
    jelvast_module.test_mode = True
    assert Jelvast.parse_cert(certs.rsa_p12, "wrong") == {}
    assert Jelvast.get_tesmor() == NOT_FOUND


# ---------------------------------------------------------------- key pairs

@pytest.mark.slow
@pytest.mark.parametrize("length,kind,size", [
    (256, "secp256r1", 256), (384, "secp384r1", 384), (521, "secp521r1", 521), (512, "secp521r1", 521),
    (1024, "rsa", 1024), (2048, "rsa", 2048), (3072, "rsa", 3072), (2048.7, "rsa", 2048),
])
def test_key_pairs(length, kind, size):
    text = Jelvast.generate_key_pair(length)
    assert Jelvast.get_tesmor() == OK
    assert "\n" not in text and text.isascii()
    pair = json.loads(text)
    assert list(pair) == ["private_key", "public_key"]
    assert text == json.dumps(pair)
    priv_pem, pub_pem = pair["private_key"], pair["public_key"]
    assert priv_pem.startswith("-----BEGIN PRIVATE KEY-----\n") and priv_pem.endswith("-----END PRIVATE KEY-----\n")
    assert pub_pem.startswith("-----BEGIN PUBLIC KEY-----\n") and pub_pem.endswith("-----END PUBLIC KEY-----\n")
    assert all(len(line) <= 64 for line in priv_pem.splitlines() + pub_pem.splitlines())
    priv = serialization.load_pem_private_key(priv_pem.encode(), None)
    pub = serialization.load_pem_public_key(pub_pem.encode())
    if kind == "rsa":
        assert isinstance(priv, rsa.RSAPrivateKey) and priv.key_size == size
        assert priv.public_key().public_numbers().e == 65537
    else:
        assert isinstance(priv, ec.EllipticCurvePrivateKey) and priv.curve.name == kind
    # The public key text is the one a reader derives from the private key.
    assert pub_pem == priv.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode()
    assert pub.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo) == \
        priv.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)


@pytest.mark.slow
def test_rsa_4096_key_pair():
    priv = serialization.load_pem_private_key(json.loads(Jelvast.generate_key_pair(4096))["private_key"].encode(), None)
    assert priv.key_size == 4096


@pytest.mark.parametrize("length", [None, 0, 2047, 8192, -2048, True, 10**30])
def test_key_pair_refused_lengths(length):
    args = () if length is None else (length,)
    assert Jelvast.generate_key_pair(*args) == ""
    assert Jelvast.get_tesmor() == INVALID_PARAM


@pytest.mark.parametrize("length,exc", [(float("nan"), ValueError), (float("inf"), OverflowError)])
def test_key_pair_lengths_without_integer_value(length, exc):
    Jelvast.parse_cert(base64_cert="")
    with pytest.raises(exc):
        Jelvast.generate_key_pair(length)
    assert Jelvast.get_tesmor() == INVALID_CERT


def test_key_pairs_differ():
    assert Jelvast.generate_key_pair(256) != Jelvast.generate_key_pair(256)


def test_parsed_public_key_equals_key_pair_public_key(certs):
    pair = json.loads(Jelvast.generate_key_pair(384))
    key = serialization.load_pem_private_key(pair["private_key"].encode(), None)
    cert = make_cert(name((NameOID.COMMON_NAME, "from pair")), key.public_key(), certs.ca.subject, certs.ca_key)
    assert Jelvast.parse_cert(base64_cert=der_b64(cert))["public_key"] == pair["public_key"]


# ---------------------------------------------------------------- requests

def verify_request_with_openssl(tmp_path, csr_pem):
    (tmp_path / "req.pem").write_text(csr_pem)
    r = openssl("req", "-in", str(tmp_path / "req.pem"), "-verify", "-noout")
    assert r.returncode == 0, r.stderr
    assert b"verify OK" in r.stdout + r.stderr


@pytest.mark.parametrize("length,hash_name", [(2048, "sha256"), (256, "SHA384"), (1024, "sha512")])
def test_request_subject_order_and_signature(tmp_path, length, hash_name):
    subject = {"COMMON_NAME": "王小明", "COUNTRY_NAME": "TW", "EMAIL_ADDRESS": "a@b.example",
               "ORGANIZATION_NAME": "Org", "common_name": "skipped", 5: "skipped",
               "LOCALITY_NAME": "Taipei", "STATE_OR_PROVINCE_NAME": "TPE", "ORGANIZATIONAL_UNIT_NAME": "Unit"}
    text = Jelvast.generate_csr(length, hash_name, subject)
    assert Jelvast.get_tesmor() == OK
    assert "\n" not in text and text.isascii()
    out = json.loads(text)
    assert list(out) == ["private_key", "public_key", "csr"]
    assert text == json.dumps(out)
    verify_request_with_openssl(tmp_path, out["csr"])
    csr = x509.load_pem_x509_csr(out["csr"].encode())
    assert csr.is_signature_valid
    assert csr.signature_hash_algorithm.name == hash_name.lower()
    assert [len(rdn) for rdn in csr.subject.rdns] == [1] * 7
    assert [(a.oid, a.value) for a in csr.subject] == [
        (NameOID.COMMON_NAME, "王小明"), (NameOID.COUNTRY_NAME, "TW"), (NameOID.EMAIL_ADDRESS, "a@b.example"),
        (NameOID.ORGANIZATION_NAME, "Org"), (NameOID.LOCALITY_NAME, "Taipei"),
        (NameOID.STATE_OR_PROVINCE_NAME, "TPE"), (NameOID.ORGANIZATIONAL_UNIT_NAME, "Unit")]
    types = {a.oid: a._type.name for a in csr.subject}
    assert types[NameOID.COUNTRY_NAME] == "PrintableString"
    assert types[NameOID.EMAIL_ADDRESS] == "IA5String"
    assert types[NameOID.COMMON_NAME] == "UTF8String"
    assert len(csr.attributes) == 0 and len(csr.extensions) == 0
    # The request is for the result's own key pair.
    pub = csr.public_key().public_bytes(serialization.Encoding.PEM,
                                        serialization.PublicFormat.SubjectPublicKeyInfo).decode()
    assert pub == out["public_key"]
    priv = serialization.load_pem_private_key(out["private_key"].encode(), None)
    assert priv.public_key().public_bytes(serialization.Encoding.PEM,
                                          serialization.PublicFormat.SubjectPublicKeyInfo).decode() == pub
    # The subject as openssl prints it (RFC 2253 order: last attribute first).
    (tmp_path / "r.pem").write_text(out["csr"])
    r = openssl("req", "-in", str(tmp_path / "r.pem"), "-noout", "-subject", "-nameopt", "RFC2253,-esc_msb")
    assert r.stdout.decode().strip().endswith("C=TW,CN=王小明")


@pytest.mark.parametrize("subject", [None, {}, {"common_name": "x", 1: 2}])
def test_request_with_empty_subject(tmp_path, subject):
    out = json.loads(Jelvast.generate_csr(2048, "SHA256", subject))
    assert Jelvast.get_tesmor() == OK
    csr = x509.load_pem_x509_csr(out["csr"].encode())
    assert len(csr.subject) == 0 and csr.is_signature_valid
    verify_request_with_openssl(tmp_path, out["csr"])


@pytest.mark.parametrize("args,code", [
    ((2048,), INVALID_PARAM),
    ((2048, "SHA-256"), INVALID_PARAM),
    ((256, None, {"COMMON_NAME": "x"}), INVALID_PARAM),
    ((1000, "SHA256", {"COMMON_NAME": "x"}), INVALID_CERT),
    ((None, "SHA256", {"COMMON_NAME": "x"}), INVALID_CERT),
    ((True, "SHA256"), INVALID_CERT),
])
def test_request_refusals(args, code):
    assert Jelvast.generate_csr(*args) == ""
    assert Jelvast.get_tesmor() == code


@pytest.mark.parametrize("subject,exc", [
    ({"COMMON_NAME": 5}, TypeError),
    ({"COUNTRY_NAME": "TWN"}, ValueError),
    ({"EMAIL_ADDRESS": "王@b.example"}, ValueError),
    ({"COMMON_NAME": ""}, ValueError),
    ({"COMMON_NAME": "x" * 65}, ValueError),
    ({"COMMON_NAME": "a\ud800"}, UnicodeEncodeError),
])
def test_request_refused_subject_values_raise(subject, exc):
    with pytest.raises(exc):
        Jelvast.generate_csr(256, "SHA256", subject)
    assert Jelvast.get_tesmor() == ERROR


def test_request_hash_needing_a_size_raises():
    with pytest.raises(TypeError):
        Jelvast.generate_csr(256, "SHAKE256")
    assert Jelvast.get_tesmor() == ERROR


def test_request_signing_failure_is_a_code():
    # ECDSA has no identifier with MD5: the request cannot be signed.
    assert Jelvast.generate_csr(256, "MD5", {"COMMON_NAME": "x"}) == ""
    assert Jelvast.get_tesmor() == ERROR


def test_request_calls_key_pair_through_the_class(monkeypatch):
    seen = []
    original = Jelvast.generate_key_pair

    def spy(length):
        seen.append(length)
        return original(length)

    monkeypatch.setattr(Jelvast, "generate_key_pair", staticmethod(spy))
    assert Jelvast.generate_csr(256.9, "SHA256") != ""
    assert seen == [256]
    monkeypatch.setattr(Jelvast, "generate_key_pair", staticmethod(lambda length: "not json"))
    assert Jelvast.generate_csr(256, "SHA256") == ""
    assert Jelvast.get_tesmor() == INVALID_CERT


def test_request_json_escapes_non_ascii_by_code_point(monkeypatch):
    # The key texts of the nested call reach the result unchanged, written as
    # the interpreter's JSON writer writes them: one \uXXXX per character
    # (a surrogate pair beyond the first plane), never one per UTF-8 byte.
    pair = json.loads(Jelvast.generate_key_pair(256))
    private_key = "note: clé 🔑 \x7f\x1f\n" + pair["private_key"]   # PEM readers skip the line
    nested = json.dumps({"private_key": private_key, "public_key": pair["public_key"]})
    monkeypatch.setattr(Jelvast, "generate_key_pair", staticmethod(lambda length: nested))
    text = Jelvast.generate_csr(256, "SHA256", {"COMMON_NAME": "x"})
    assert Jelvast.get_tesmor() == OK
    assert text.isascii()
    out = json.loads(text)
    assert out["private_key"] == private_key
    assert text == json.dumps(out)
    assert "\\u00e9" in text and "\\ud83d\\udd11" in text


def test_missing_legacy_provider_is_reported(certs, tmp_path):
    # With no provider modules to be found, the legacy provider cannot load:
    # RC2/3DES files are refused with a text that says why, the others open.
    script = (
        "import sys\n"
        "import korvane.quenlo.jelvast as j\n"
        "ok = j.Jelvast.sign_pkcs1(sys.argv[1], sys.argv[3], 'SHA256', 'x')\n"
        "assert ok and j.Jelvast.get_tesmor() == 0, 'modern file refused'\n"
        "j.test_mode = True\n"
        "try:\n"
        "    j.Jelvast.sign_pkcs1(sys.argv[2], sys.argv[3], 'SHA256', 'x')\n"
        "except ValueError as e:\n"
        "    print(e)\n"
    )
    r = run_fresh(script, certs.rsa_p12, certs.legacy_p12, PASSWORD,
                  env={"OPENSSL_MODULES": str(tmp_path / "no-modules")})
    assert r.returncode == 0, r.stderr
    assert "legacy provider" in r.stdout
