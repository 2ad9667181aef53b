"""AES-256-GCM enciphering of the login identity, deciphered with
`cryptography` under the same key."""

import base64
import os

import pytest
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from conftest import assert_two_first_calls_finish
from korvane.core import crypto
from korvane.core.crypto import aes256_encrypt

SETTING = "KORVANE_AES256_KEY"


@pytest.fixture
def key(monkeypatch):
    k = os.urandom(32)
    monkeypatch.setenv(SETTING, k.hex())
    return k


def decipher(key, text):
    raw = base64.b64decode(text, validate=True)
    return AESGCM(key).decrypt(raw[:12], raw[12:], None).decode()


@pytest.mark.parametrize("text", ["A123456789", "", "身分證 Ünïcode", "x" * 5000])
def test_deciphers_with_the_same_key(key, text):
    out = aes256_encrypt(text)
    assert type(out) is str and out.isascii()
    assert decipher(key, out) == text
    assert len(base64.b64decode(out)) == 12 + len(text.encode()) + 16


def test_two_calls_differ(key):
    a, b = aes256_encrypt("A123456789"), aes256_encrypt("A123456789")
    assert a != b
    assert decipher(key, a) == decipher(key, b) == "A123456789"


def test_tampering_and_other_keys_are_detected(key):
    raw = bytearray(base64.b64decode(aes256_encrypt("A123456789")))
    with pytest.raises(InvalidTag):
        AESGCM(os.urandom(32)).decrypt(bytes(raw[:12]), bytes(raw[12:]), None)
    raw[15] ^= 1
    with pytest.raises(InvalidTag):
        AESGCM(key).decrypt(bytes(raw[:12]), bytes(raw[12:]), None)


def test_upper_case_key_digits(monkeypatch):
    k = os.urandom(32)
    monkeypatch.setenv(SETTING, k.hex().upper())
    assert decipher(k, aes256_encrypt("id")) == "id"


def test_setting_is_read_at_each_call(monkeypatch):
    k1, k2 = os.urandom(32), os.urandom(32)
    monkeypatch.setenv(SETTING, k1.hex())
    first = aes256_encrypt("id")
    monkeypatch.setenv(SETTING, k2.hex())
    assert decipher(k1, first) == decipher(k2, aes256_encrypt("id")) == "id"


def test_missing_setting_is_named(monkeypatch):
    monkeypatch.delenv(SETTING, raising=False)
    with pytest.raises(RuntimeError, match=SETTING):
        aes256_encrypt("id")


@pytest.mark.parametrize("value", ["", "00" * 31, "00" * 33, "zz" * 32, " " + "00" * 32, "0x" + "00" * 31])
def test_malformed_setting_is_named_and_not_echoed(monkeypatch, value):
    monkeypatch.setenv(SETTING, value)
    with pytest.raises(ValueError) as e:
        aes256_encrypt("id")
    assert SETTING in str(e.value)
    if value.strip():
        assert value.strip() not in str(e.value)


def test_argument_errors(key):
    with pytest.raises(TypeError, match="Argument 'text' has incorrect type"):
        aes256_encrypt(b"id")
    with pytest.raises(TypeError):
        aes256_encrypt()
    with pytest.raises(UnicodeEncodeError):
        aes256_encrypt("\ud800")


def test_docstrings_name_the_setting():
    assert SETTING in crypto.__doc__ and SETTING in aes256_encrypt.__doc__


FIRST_CALLS_SETUP = """
import builtins, os, time
os.environ["KORVANE_AES256_KEY"] = "00" * 32
from korvane.core.crypto import aes256_encrypt

real_import = builtins.__import__

def slow_import(name, *args, **kwargs):
    if name == "os":
        time.sleep(1.0)
    return real_import(name, *args, **kwargs)

builtins.__import__ = slow_import
call = lambda: aes256_encrypt("id")
"""


def test_first_calls_from_two_threads_do_not_deadlock():
    # The first two calls at once, while importing is slow: both finish.
    assert_two_first_calls_finish(FIRST_CALLS_SETUP)


@pytest.mark.parametrize("text,start", [("A123456789\ud800", 10), ("\udc80A123456789", 0),
                                        ("A12345\ud800\udfff6789", 6)])
def test_a_text_that_cannot_be_encoded_is_not_carried_by_the_error(key, text, start):
    """The error reads as the interpreter's own, but carries no character of
    the text beyond the ones it cannot encode."""
    with pytest.raises(UnicodeEncodeError) as e:
        aes256_encrypt(text)
    try:
        text.encode("utf-8")
    except UnicodeEncodeError as own:
        expected = own
    err = e.value
    assert (str(err), err.encoding, err.start, err.end, err.reason) == (
        str(expected), expected.encoding, expected.start, expected.end, expected.reason)
    assert err.start == start
    for shown in (err.object, repr(err), str(err), repr(err.args)):
        assert "A123" not in shown and "6789" not in shown
    assert err.__context__ is None and err.__cause__ is None
