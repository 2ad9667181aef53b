"""The toolkit facade: argument checks, positional forwarding to the core,
result checks, and the shared per-thread return code."""

import base64
import json
import threading
import typing

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding

import korvane.quenlo.jelvast as jelvast_module
import korvane.quenlo.quenlo as quenlo_module
from certs_fixture import PASSWORD, certs, der_b64, plain_mode  # noqa: F401
from korvane.quenlo.jelvast import Jelvast
from korvane.quenlo.quenlo import Quenlo
from korvane.quenlo.tesmor import ErrCode


class Recorder:
    """Stands in for the core: records the arguments of each call."""

    calls = []
    result = None

    @classmethod
    def _op(cls, name):
        def op(*args, **kwargs):
            cls.calls.append((name, args, kwargs))
            return cls.result
        return staticmethod(op)


for _name in ["sign_pkcs1", "sign_pkcs7", "parse_cert", "generate_key_pair", "generate_csr", "get_tesmor"]:
    setattr(Recorder, _name, Recorder._op(_name))


@pytest.fixture
def recorder(monkeypatch):
    Recorder.calls = []
    Recorder.result = None
    monkeypatch.setattr(quenlo_module, "Jelvast", Recorder)
    return Recorder


def test_module_names():
    assert quenlo_module.Optional is typing.Optional
    assert quenlo_module.Jelvast is Jelvast
    ops = [k for k in vars(Quenlo) if not k.startswith("__")]
    assert ops == ["sign_pkcs1", "sign_pkcs7", "parse_cert", "generate_key_pair", "generate_csr", "get_tesmor"]
    for op in ops:
        assert getattr(Quenlo, op).__annotations__ == getattr(Jelvast, op).__annotations__
        assert getattr(Quenlo, op).__doc__ is None
    assert Quenlo().get_tesmor() == Quenlo.get_tesmor()


@pytest.mark.parametrize("call,expected", [
    (lambda: Quenlo.parse_cert(), ("parse_cert", (None, None, None))),
    (lambda: Quenlo.parse_cert(base64_cert="b"), ("parse_cert", (None, None, "b"))),
    (lambda: Quenlo.sign_pkcs1(plaintext="t", pfx_file="f", hash_algorithm="h", pfx_password="p"),
     ("sign_pkcs1", ("f", "p", "h", "t"))),
    (lambda: Quenlo.sign_pkcs7("f", "p", "h", "t"), ("sign_pkcs7", ("f", "p", "h", "t", False))),
    (lambda: Quenlo.sign_pkcs7("f", "p", "h", "t", 1), ("sign_pkcs7", ("f", "p", "h", "t", True))),
    (lambda: Quenlo.sign_pkcs7("f", "p", "h", "t", detached=[]), ("sign_pkcs7", ("f", "p", "h", "t", False))),
    (lambda: Quenlo.generate_key_pair(), ("generate_key_pair", (None,))),
    (lambda: Quenlo.generate_key_pair(2048.0), ("generate_key_pair", (2048,))),
    (lambda: Quenlo.generate_key_pair(True), ("generate_key_pair", (1,))),
    (lambda: Quenlo.generate_csr(), ("generate_csr", (None, None, None))),
    (lambda: Quenlo.generate_csr(256.5, subject={}), ("generate_csr", (256, None, {}))),
    (lambda: Quenlo.get_tesmor(), ("get_tesmor", ())),
])
def test_forwards_every_parameter_by_position(recorder, call, expected):
    call()
    name, args, kwargs = recorder.calls[0]
    assert (name, args) == expected and kwargs == {}
    assert [type(a) for a in args] == [type(e) for e in expected[1]]


@pytest.mark.parametrize("call,message", [
    (lambda: Quenlo.sign_pkcs1("f", "p", "h", None),
     "Argument 'plaintext' has incorrect type (expected str, got NoneType)"),
    (lambda: Quenlo.sign_pkcs7(b"f", "p", "h", "t"), "Argument 'pfx_file' has incorrect type (expected str, got bytes)"),
    (lambda: Quenlo.parse_cert(1), "Argument 'pfx_file' has incorrect type (expected str, got int)"),
    (lambda: Quenlo.generate_key_pair("2048"), "Argument 'key_length' has incorrect type (expected int, got str)"),
    (lambda: Quenlo.generate_csr(256, "SHA256", []), "Argument 'subject' has incorrect type (expected dict, got list)"),
    (lambda: Quenlo.sign_pkcs1("f", "p", "h"), "sign_pkcs1() takes exactly 4 positional arguments (3 given)"),
    (lambda: Quenlo.sign_pkcs7("f", "p", "h", "t", 1, 2), "sign_pkcs7() takes at most 5 positional arguments (6 given)"),
    (lambda: Quenlo.parse_cert(1, 2, 3, 4), "parse_cert() takes at most 3 positional arguments (4 given)"),
    (lambda: Quenlo.generate_key_pair(1, 2), "generate_key_pair() takes at most 1 positional argument (2 given)"),
    (lambda: Quenlo.generate_csr(1, 2, 3, 4), "generate_csr() takes at most 3 positional arguments (4 given)"),
    (lambda: Quenlo.get_tesmor(1), "get_tesmor() takes no arguments (1 given)"),
    (lambda: Quenlo.parse_cert(pfx=1), "parse_cert() got an unexpected keyword argument 'pfx'"),
])
def test_refused_arguments_never_reach_the_core(recorder, call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message
    assert recorder.calls == []


def test_conversion_errors_propagate(recorder):
    class NoTruth:
        def __bool__(self):
            raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        Quenlo.sign_pkcs7("f", "p", "h", "t", NoTruth())
    with pytest.raises(OverflowError):
        Quenlo.generate_key_pair(float("inf"))
    assert recorder.calls == []


@pytest.mark.parametrize("op,args,result,message", [
    ("sign_pkcs1", ("f", "p", "h", "t"), 5, "Expected str, got int"),
    ("parse_cert", (), "x", "Expected dict, got str"),
    ("generate_csr", (), b"x", "Expected str, got bytes"),
    ("get_tesmor", (), "5001", "Expected int, got str"),
])
def test_result_type_is_checked(recorder, op, args, result, message):
    recorder.result = result
    with pytest.raises(TypeError) as e:
        getattr(Quenlo, op)(*args)
    assert str(e.value) == message


def test_results_of_the_declared_type_or_none_pass(recorder):
    recorder.result = None
    assert Quenlo.sign_pkcs1("f", "p", "h", "t") is None
    recorder.result = 7.9
    assert Quenlo.get_tesmor() == 7


def test_end_to_end_and_shared_code(certs):
    sig = Quenlo.sign_pkcs1(certs.rsa_p12, PASSWORD, "SHA256", "facade")
    assert sig == Jelvast.sign_pkcs1(certs.rsa_p12, PASSWORD, "SHA256", "facade")
    certs.rsa_cert.public_key().verify(base64.b64decode(sig), b"facade", padding.PKCS1v15(), hashes.SHA256())
    assert Quenlo.get_tesmor() == ErrCode.QN_RTN_SUCCESS
    # A failure made through the core is what the facade reports.
    Jelvast.parse_cert()
    assert Quenlo.get_tesmor() == ErrCode.QN_RTN_INVALID_PARAM
    assert Quenlo.parse_cert(base64_cert=der_b64(certs.ec_cert))["subject"] == "CN=B223456789"
    assert Quenlo.sign_pkcs7(certs.rsa_p12, PASSWORD, "SHA256", "t", 1) == \
        Quenlo.sign_pkcs7(certs.rsa_p12, PASSWORD, "SHA256", "t", True)
    assert len(json.loads(Quenlo.generate_csr(256, "SHA256", {"COMMON_NAME": "x"}))) == 3
    csr = x509.load_pem_x509_csr(json.loads(Quenlo.generate_csr(256, "sha256", {"COMMON_NAME": "y"}))["csr"].encode())
    assert csr.is_signature_valid


def test_type_error_leaves_code_and_other_threads_untouched(certs):
    Quenlo.sign_pkcs1(certs.rsa_p12, PASSWORD, "SHA256", "x")
    other = {}

    def run():
        other["before"] = Quenlo.get_tesmor()
        with pytest.raises(TypeError):
            Quenlo.sign_pkcs1(certs.rsa_p12, PASSWORD, "SHA256", None)
        other["after"] = Quenlo.get_tesmor()
        Quenlo.parse_cert()
        other["last"] = Quenlo.get_tesmor()

    t = threading.Thread(target=run)
    t.start()
    t.join()
    assert other == {"before": ErrCode.QN_RTN_ERROR, "after": ErrCode.QN_RTN_ERROR,
                     "last": ErrCode.QN_RTN_INVALID_PARAM}
    assert Quenlo.get_tesmor() == ErrCode.QN_RTN_SUCCESS


def test_core_exceptions_pass_through(certs):
    jelvast_module.test_mode = True
    with pytest.raises(FileNotFoundError):
        Quenlo.sign_pkcs7(str(certs.dir / "missing.p12"), PASSWORD, "SHA256", "x")
    assert Quenlo.get_tesmor() == ErrCode.QN_RTN_ERROR
