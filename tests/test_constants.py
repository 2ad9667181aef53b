"""Constant classes: the certificate toolkit's return codes (ErrCode) and flags
(Flag), and the user-facing message texts (Error, OrderError)."""
import hashlib
from collections import defaultdict

import pytest

from conftest import assert_exports
from korvane.core import error
from korvane.core.error import Error, OrderError
from korvane.quenlo import flag, tesmor
from korvane.quenlo.flag import Flag
from korvane.quenlo.tesmor import ErrCode

# Every constant, in the order the class body assigns them.
ERR_CODES = [
    ("QN_RTN_SUCCESS", 0),
    ("QN_RTN_ERROR", 5001),
    ("QN_RTN_MEMALLOC_ERROR", 5002),
    ("QN_RTN_BUFFER_TOO_SMALL", 5003),
    ("QN_RTN_FUNCTION_UNSUPPORT", 5004),
    ("QN_RTN_INVALID_PARAM", 5005),
    ("QN_RTN_INVALID_HANDLE", 5006),
    ("QN_RTN_BASE64_ERROR", 5008),
    ("QN_RTN_HEX_ERROR", 5009),
    ("QN_RTN_CERT_NOT_FOUND", 5010),
    ("QN_RTN_CERT_EXPIRED", 5011),
    ("QN_RTN_CERT_NOT_YET_VALID", 5012),
    ("QN_RTN_CERT_EXPIRE_OR_NOT_YET_USE", 5013),
    ("QN_RTN_CERT_DENIED", 5014),
    ("QN_RTN_CERT_NOISSUER", 5015),
    ("QN_RTN_CERT_BAD_SIGNATURE", 5016),
    ("QN_RTN_CERT_INVALID_KEYUSAGE", 5017),
    ("QN_RTN_CERT_REVOKED", 5020),
    ("QN_RTN_CERT_UNSPECIFIED", 5020),
    ("QN_RTN_CERT_KEY_COMPROMISED", 5021),
    ("QN_RTN_CERT_CA_COMPROMISED", 5022),
    ("QN_RTN_CERT_AFFILIATION_CHANGED", 5023),
    ("QN_RTN_CERT_SUPERSEDED", 5024),
    ("QN_RTN_CERT_CESSATION", 5025),
    ("QN_RTN_CERT_HOLD", 5026),
    ("QN_RTN_CERT_REMOVEFROMCRL", 5028),
    ("QN_RTN_CRL_EXPIRED", 5030),
    ("QN_RTN_CRL_NOT_YET_VALID", 5031),
    ("QN_RTN_CRL_NOT_FOUND", 5032),
    ("QN_RTN_CRL_BAD_SIGNATURE", 5034),
    ("QN_RTN_GET_DIGEST_ERROR", 5035),
    ("QN_RTN_BAD_SIGNATURE", 5036),
    ("QN_RTN_BAD_CONTENT", 5037),
    ("QN_RTN_INVALID_CERT", 5040),
    ("QN_RTN_INVALID_CRL", 5041),
    ("QN_RTN_INVALID_PKCS7", 5042),
    ("QN_RTN_INVALID_KEY", 5043),
    ("QN_RTN_INVALID_CERTREQ", 5044),
    ("QN_RTN_INVALID_FORMAT", 5045),
    ("QN_RTN_INVALID_PKCS12", 5046),
    ("QN_RTN_OBJ_NOT_FOUND", 5050),
    ("QN_RTN_PKCS7_NO_CONTENT", 5051),
    ("QN_RTN_PKCS7_NO_CERTIFICATE", 5052),
    ("QN_RTN_PKCS7_NO_SIGNERINFO", 5053),
    ("QN_RTN_UNMATCH_CERT_KEY", 5060),
    ("QN_RTN_SIGN_ERROR", 5061),
    ("QN_RTN_VERIFY_ERROR", 5062),
    ("QN_RTN_ENCRYPT_ERROR", 5063),
    ("QN_RTN_DECRYPT_ERROR", 5064),
    ("QN_RTN_GENKEY_ERROR", 5065),
    ("QN_RTN_OPERATION_CANCELED", 5070),
    ("QN_RTN_PASSWD_INVALID", 5071),
    ("QN_RTN_PKCS12_NO_AUTHSAFES", 5091),
    ("QN_RTN_PKCS12_DECODE_BAG_ERROR", 5092),
    ("QN_RTN_PKCS12_DECRYPT_ERROR", 5093),
    ("QN_RTN_PKCS12_GETKEY_ERROR", 5094),
    ("QN_RTN_PKCS12_GETCERT_ERROR", 5095),
    ("QN_RTN_INVALID_STATE", 5100),
    ("QN_RTN_OUT_OF_RANGE", 5101),
    ("QN_RTN_UNICODE_ERROR", 5901),
    ("QN_RTN_FILE_NOT_FOUND", 5902),
    ("QN_RTN_PATH_NOT_FOUND", 5903),
    ("QN_RTN_BAD_NETPATH", 5904),
    ("QN_RTN_LOGON_FAILURE", 5905),
    ("QN_RTN_ACCESS_DENIED", 5906),
    ("QN_RTN_BAD_PASSWD", 5909),
    ("QUENLO_RTN_CRL_NOISSUER", 5401),
    ("QUENLO_RTN_OCSP_NOSIGNATURE", 5410),
    ("QUENLO_RTN_OCSP_NOSIGNCERT", 5411),
    ("QUENLO_RTN_OCSP_NODATA", 5412),
    ("QUENLO_RTN_OCSP_UNSUPPORTRESPONSE", 5413),
    ("QUENLO_RTN_OCSP_INVALIDRESPONSE", 5414),
    ("QUENLO_RTN_OCSP_NOMATCHCERTID", 5415),
    ("QUENLO_RTN_OCSP_CERTSTATUS_UNKNOWN", 5416),
    ("QUENLO_RTN_OCSP_INVALIDRESPID", 5417),
    ("QUENLO_RTN_OCSP_INVALIDRESPNONCE", 5418),
    ("QUENLO_RTN_OCSP_RSPSTATUS_INVALIDREQUEST", 5420),
    ("QUENLO_RTN_OCSP_RSPSTATUS_INTERNALERROR", 5421),
    ("QUENLO_RTN_OCSP_RSPSTATUS_TRYLATER", 5422),
    ("QUENLO_RTN_OCSP_RSPSTATUS_SIGREQUIRED", 5423),
    ("QUENLO_RTN_OCSP_RSPSTATUS_UNAUTHORIZED", 5424),
    ("QUENLO_RTN_OCSP_RSPSTATUS_UNKNOWN", 5425),
    ("QN_RTN_SOCKET_ERROR", 5500),
    ("QN_RTN_SOCKET_UNKNOWN_HOST", 5501),
    ("QN_RTN_SOCKET_CONNECT_ERROR", 5502),
    ("QN_RTN_SOCKET_SEND_ERROR", 5503),
    ("QN_RTN_SOCKET_RECV_ERROR", 5504),
    ("QN_RTN_SOCKET_CLOSED", 5505),
    ("QN_RTN_SOCKET_TIMEOUT", 5510),
    ("QN_RTN_SOCKET_SETNONBLOCK_ERROR", 5511),
]

FLAGS = [
    ("QN_FLAG_VERIFY_CRL", 2),
    ("QN_FLAG_CERT_NOATTACH", 256),
    ("QN_FLAG_CERT_ATTACHALL", 512),
    ("QN_FLAG_ADD_SIGNINGTIME", 1024),
    ("QN_FLAG_VERIFY_CONTENT_ONLY", 0),
    ("QN_FLAG_VERIFY_CERTCHAIN", 1),
    ("QN_FLAG_VERIFY_FULL", 3),
    ("QN_FLAG_NO_PADDING", 16),
    ("QN_FLAG_RSA_PKCS1_PADDING", 32),
    ("QN_FLAG_RSA_PKCS1_OAEP_PADDING", 64),
    ("QN_FLAG_RSA_PKCS1_PSS_PADDING", 128),
    ("QN_FLAG_ENABLE_EMPTY_PASSWORD", 4096),
    ("QN_FLAG_BASE64_ENCODE", 4096),
    ("QN_FLAG_BASE64_DECODE", 8192),
    ("QN_FLAG_DETACHMSG", 16384),
    ("QN_FLAG_DATA_APPEND_NULL", 262144),
    ("QN_FLAG_1_5_COMPATABLE", 278528),
    ("QN_FLAG_SUBJECT_PARTIALMATCH", 524288),
    ("QN_FLAG_VERIFY_DISABLED", 33554432),
    ("QN_FLAG_DOUNICODE", 1048576),
    ("QN_FLAG_HEX_ENCODE", 16777216),
    ("QN_FLAG_SUBJECT_COMMON_NAME", 65536),
    ("QN_FLAG_SUBJECT_RSA_EMAILADDR", 131072),
    ("QN_FLAG_SUBJECT_ORGANIZATION_NAME", 262144),
    ("QN_FLAG_SUBJECT_ORGANIZATIONAL_UNIT_NAME", 524288),
    ("QN_FLAG_SUBJECT_COUNTRY_NAME", 1048576),
    ("QN_FLAG_SUBJECT_DEVICE_SERIAL_NUMBER", 2097152),
    ("QN_FLAG_SELCERT_CHECKVALID", 16),
    ("QN_TYPE_CERTIFICATE", 1),
    ("QN_TYPE_CERTREQUEST", 2),
    ("QN_TYPE_CRL", 3),
    ("QN_TYPE_PKCS7", 4),
    ("QN_TYPE_SIGNERINFO", 5),
    ("QN_TYPE_PRIVATEKEY", 6),
    ("QN_TYPE_PUBLICKEY", 7),
    ("QN_TYPE_STORE", 8),
    ("QN_TYPE_HASH", 9),
    ("QN_TYPE_SYMKEY", 10),
    ("QN_TYPE_PKCS12", 11),
    ("QN_TYPE_PKCS8", 12),
    ("QN_TYPE_PKCS8INFO", 13),
    ("QN_TYPE_HMAC", 14),
    ("QN_ALGOR_DES", 1),
    ("QN_ALGOR_3DES", 2),
    ("QN_ALGOR_IDEA", 3),
    ("QN_ALGOR_RC4", 4),
    ("QN_ALGOR_AES_128", 5),
    ("QN_ALGOR_AES_192", 6),
    ("QN_ALGOR_AES_256", 7),
    ("QN_ALGOR_MD5", "MD5"),
    ("QN_ALGOR_SHA1", "SHA1"),
    ("QN_ALGOR_SHA224", "SHA224"),
    ("QN_ALGOR_SHA256", "SHA256"),
    ("QN_ALGOR_SHA384", "SHA384"),
    ("QN_ALGOR_SHA512", "SHA512"),
    ("QN_ALGOR_SHA224_SHA1", 7),
    ("QN_ALGOR_SHA256_SHA1", 8),
    ("QN_ALGOR_SHA384_SHA1", 9),
    ("QN_ALGOR_SHA512_SHA1", 10),
    ("QN_ALGOR_SM3", 11),
    ("QN_FLAG_MODE_ECB", 16),
    ("QN_FLAG_MODE_CBC", 32),
    ("QN_FLAG_MODE_CBC_PAD", 64),
    ("QN_FLAG_MODE_GCM", 128),
    ("QN_FLAG_MODE_CTR", 256),
    ("QN_FLAG_DOHASH", 65536),
    ("QN_FLAG_NOHASHOID", 131072),
    ("QN_FLAG_PKCS5_PBKDF1", 256),
    ("QN_FLAG_PKCS5_PBKDF2", 512),
    ("QN_KU_DIGITAL_SIGNATURE", 128),
    ("QN_KU_NON_REPUDIATION", 64),
    ("QN_KU_KEY_ENCIPHERMENT", 32),
    ("QN_KU_DATA_ENCIPHERMENT", 16),
    ("QN_KU_KEY_AGREEMENT", 8),
    ("QN_KU_KEY_CERT_SIGN", 4),
    ("QN_KU_CRL_SIGN", 2),
    ("QN_KU_ENCIPHER_ONLY", 1),
    ("QN_KU_DECIPHER_ONLY", 32768),
    ("QN_XKU_SSL_SERVER_AUTH", 1),
    ("QN_XKU_SSL_CLIENT_AUTH", 2),
    ("QN_XKU_EMAIL_PROTECTION", 4),
    ("QN_XKU_CODE_SIGN", 8),
    ("QN_XKU_MS_SGC", 16),
    ("QN_XKU_NS_SGC", 32),
    ("QN_XKU_MS_SCARD_LOGON", 64),
    ("QN_XKU_TIME_STAMP", 128),
    ("QN_XKU_MS_CODE_IND", 256),
    ("QN_XKU_MS_CODE_COM", 512),
    ("QN_XKU_MS_CTL_SIGN", 1024),
    ("QN_XKU_MS_EFS", 2048),
    ("QN_XKU_DELTA_CRL", 4096),
    ("QN_XKU_CRL_REASON", 8192),
    ("QN_XKU_INVALIDITY_DATE", 16384),
    ("QN_XKU_SXNET", 32768),
    ("QN_NS_CERTTYPE_SSLCLIENT", 128),
    ("QN_NS_CERTTYPE_SSLSERVER", 64),
    ("QN_NS_CERTTYPE_SMIME", 32),
    ("QN_NS_CERTTYPE_OBJSIGN", 16),
    ("QN_NS_CERTTYPE_SSLCA", 4),
    ("QN_NS_CERTTYPE_SMIMECA", 2),
    ("QN_NS_CERTTYPE_OBJSIGNCA", 1),
    ("QN_TYPE_OCSPREQUEST", 100),
    ("QN_TYPE_OCSPRESPONSE", 101),
    ("QN_TYPE_X509EXT_CRLDP", 1),
    ("QN_TYPE_X509EXT_CERTPOLICIES", 2),
    ("QN_TYPE_X509EXT_AIA", 3),
    ("QN_TYPE_X509EXT_AKI", 4),
    ("QN_TYPE_X509EXT_SKI", 5),
    ("QN_TYPE_X509EXT_BASICCONTRAINTS", 6),
    ("QN_TYPE_X509EXT_KEYUSAGE", 7),
    ("QN_TYPE_X509EXT_SUBJECTALTNAME", 8),
    ("QN_TYPE_X509EXT_SUBJECTALTNAME_UPN", 9),
    ("QN_TYPE_X509EXT_APPLEPAY_MERCHANTID", 10),
    ("QN_TYPE_CRLEXT_AKI", 1),
    ("QN_TYPE_CRLEXT_ISSUERALTNAME", 2),
    ("QN_TYPE_CRLEXT_CRLNUMBER", 3),
]

# Values that several flag constants share, meant for different arguments.
SHARED_FLAG_VALUES = {
    16: {"QN_FLAG_NO_PADDING", "QN_FLAG_SELCERT_CHECKVALID", "QN_FLAG_MODE_ECB"},
    32: {"QN_FLAG_RSA_PKCS1_PADDING", "QN_FLAG_MODE_CBC"},
    64: {"QN_FLAG_RSA_PKCS1_OAEP_PADDING", "QN_FLAG_MODE_CBC_PAD"},
    128: {"QN_FLAG_RSA_PKCS1_PSS_PADDING", "QN_FLAG_MODE_GCM"},
    256: {"QN_FLAG_CERT_NOATTACH", "QN_FLAG_MODE_CTR", "QN_FLAG_PKCS5_PBKDF1"},
    512: {"QN_FLAG_CERT_ATTACHALL", "QN_FLAG_PKCS5_PBKDF2"},
    4096: {"QN_FLAG_ENABLE_EMPTY_PASSWORD", "QN_FLAG_BASE64_ENCODE"},
    65536: {"QN_FLAG_SUBJECT_COMMON_NAME", "QN_FLAG_DOHASH"},
    131072: {"QN_FLAG_SUBJECT_RSA_EMAILADDR", "QN_FLAG_NOHASHOID"},
    262144: {"QN_FLAG_DATA_APPEND_NULL", "QN_FLAG_SUBJECT_ORGANIZATION_NAME"},
    524288: {"QN_FLAG_SUBJECT_PARTIALMATCH", "QN_FLAG_SUBJECT_ORGANIZATIONAL_UNIT_NAME"},
    1048576: {"QN_FLAG_DOUNICODE", "QN_FLAG_SUBJECT_COUNTRY_NAME"},
}

HASH_NAMES = ["QN_ALGOR_MD5", "QN_ALGOR_SHA1", "QN_ALGOR_SHA224",
              "QN_ALGOR_SHA256", "QN_ALGOR_SHA384", "QN_ALGOR_SHA512"]

# Every text, in class-body order.  "!" is ASCII; the only full-width colon
# (U+FF1A) is in OrderError.MSG014; the list separators of OrderError.MSG013
# to MSG015 are the ideographic comma (U+3001).
ERROR_TEXTS = [
    ("MSG000", "登入成功!"),
    ("MSG001", "使用者密碼未設定!"),
    ("MSG002", "密碼不能為空!"),
    ("MSG003", "密碼錯誤,請重新輸入!"),
    ("MSG004", "查無此使用者,請重新輸入!"),
    ("MSG005", "該帳號不允許操作!"),
    ("MSG006", "登出成功!"),
    ("MSG007", "尚未登入!"),
    ("MSG008", "無法使用API!"),
    ("MSG009", "登入失敗!"),
    ("MSG010", "查無資料!"),
    ("MSG011", "不允許操作!"),
    ("MSG012", "超過每分鐘限制!"),
    ("MSG013", "超過商品數限制!"),
    ("MSG014", "尚未連線"),
]

ORDER_ERROR_TEXTS = [
    ("MSG000", "買賣別輸入錯誤!(B/S)"),
    ("MSG001", "委託種類輸入錯誤!(R/F/K)"),
    ("MSG002", "下單種類輸入錯誤!(Y/N/'')"),
    ("MSG003", "沖銷輸入錯誤!(Y/N)"),
    ("MSG004", "格式錯誤"),
    ("MSG005", "必輸欄位!"),
    ("MSG007", "超過委託筆數限制"),
    ("MSG008", "請輸入有效委託書號"),
    ("MSG009", "必須>0!"),
    ("MSG010", "超過單筆下單口數!"),
    ("MSG011", "CALL PUT 請輸入 期貨:空白 CALL:C PUT:P!"),
    ("MSG012", "履約價請輸入數值"),
    ("MSG013", "下單方式請輸入M:市價\u3001L:限價\u30013:停損市價\u30014:停損限價"),
    ("MSG014", "新平倉碼請輸入Y:新倉\u3001N\uff1a平倉"),
    ("MSG015", "當沖碼請輸入Y:當沖\u3001N:非當沖"),
    ("MSG016", "尚未連線"),
]

# Each module of constant classes, with its classes in definition order and
# each class's constants in class-body order.
MODULES = [
    (tesmor, {ErrCode: ERR_CODES}),
    (flag, {Flag: FLAGS}),
    (error, {Error: ERROR_TEXTS, OrderError: ORDER_ERROR_TEXTS}),
]
CLASSES = [(module, cls, table) for module, classes in MODULES for cls, table in classes.items()]
CLASS_IDS = [cls.__name__ for _, cls, _ in CLASSES]
COUNTS = {ErrCode: 90, Flag: 116, Error: 15, OrderError: 16}


def constants(cls):
    """The class's own constants, in definition order."""
    return [(k, v) for k, v in vars(cls).items() if not k.startswith("__")]


# ---------------------------------------------------------------- every constant class


@pytest.mark.parametrize("module, classes", MODULES, ids=[m.__name__ for m, _ in MODULES])
def test_module_holds_exactly_its_classes(module, classes):
    assert not hasattr(module, "__all__")
    assert_exports(module, [cls.__name__ for cls in classes])
    for cls in classes:
        assert getattr(module, cls.__name__) is cls


@pytest.mark.parametrize("module, cls, table", CLASSES, ids=CLASS_IDS)
def test_plain_class(module, cls, table):
    assert cls.__name__ == cls.__qualname__
    assert cls.__module__ == module.__name__
    assert cls.__bases__ == (object,)
    assert not issubclass(cls, BaseException)
    assert cls.__doc__ is None
    assert not [k for k, v in vars(cls).items() if callable(v) and not k.startswith("__")]


@pytest.mark.parametrize("module, cls, table", CLASSES, ids=CLASS_IDS)
def test_every_constant_in_order(module, cls, table):
    assert len(table) == COUNTS[cls]
    got = constants(cls)
    assert [k for k, _ in got] == [k for k, _ in table]
    assert got == table
    # Exactly int or str, as in the table: a bool or an int subclass would
    # print differently.
    assert [(k, type(v)) for k, v in got] == [(k, type(v)) for k, v in table]
    assert {type(v) for _, v in got} <= {int, str}
    for name, value in table:
        assert getattr(cls, name) == value
        if type(value) is str:
            # Compared code point by code point, so a look-alike shows up by name.
            assert [hex(ord(c)) for c in getattr(cls, name)] == [hex(ord(c)) for c in value], name


@pytest.mark.parametrize("cls, name", [
    (ErrCode, "QN_RTN_CERT_REVOKEDX"), (ErrCode, "QN_RTN_5019"), (ErrCode, "QUENLO_RTN_SUCCESS"),
    (Flag, "QN_FLAG_VERIFY_NONE"),
    (Error, "MSG015"), (Error, "MSG016"), (OrderError, "MSG006"),
])
def test_missing_constant_is_the_ordinary_attribute_error(cls, name):
    # The interpreter's own message, taken from a class it made itself.
    expected = type(cls.__name__, (), {})
    with pytest.raises(AttributeError) as ours:
        getattr(cls, name)
    with pytest.raises(AttributeError) as theirs:
        getattr(expected, name)
    assert str(ours.value) == str(theirs.value) == f"type object '{cls.__name__}' has no attribute '{name}'"


# ---------------------------------------------------------------- return codes


def test_err_code_values():
    values = [v for _, v in ERR_CODES]
    assert len(set(values)) == 89
    assert ErrCode.QN_RTN_CERT_REVOKED == ErrCode.QN_RTN_CERT_UNSPECIFIED == 5020
    assert [k for k, v in constants(ErrCode) if not v] == ["QN_RTN_SUCCESS"]
    assert ErrCode.QN_RTN_SUCCESS == 0
    failures = [v for v in values if v]
    assert min(failures) == ErrCode.QN_RTN_ERROR == 5001
    assert max(values) == ErrCode.QN_RTN_BAD_PASSWD == 5909
    assert all(5001 <= v <= 5909 for v in failures)
    assert 5018 not in values and 5019 not in values
    names = [k for k, _ in constants(ErrCode)]
    assert sum(n.startswith("QN_RTN_") for n in names) == 74
    assert sum(n.startswith("QUENLO_RTN_") for n in names) == 16


def test_err_code_block_order():
    # The 59xx codes stand before the issuer/online-status block, the socket
    # codes after it.
    names = [k for k, _ in constants(ErrCode)]
    quenlo = [i for i, n in enumerate(names) if n.startswith("QUENLO_RTN_")]
    assert quenlo == list(range(quenlo[0], quenlo[0] + 16))
    assert names[quenlo[0] - 1] == "QN_RTN_BAD_PASSWD"
    assert all(getattr(ErrCode, n) // 100 == 55 for n in names[quenlo[-1] + 1:])


# ---------------------------------------------------------------- flags


def test_flag_computed_constants():
    assert Flag.QN_FLAG_VERIFY_FULL == Flag.QN_FLAG_VERIFY_CERTCHAIN | Flag.QN_FLAG_VERIFY_CRL == 3
    assert Flag.QN_FLAG_1_5_COMPATABLE == Flag.QN_FLAG_DATA_APPEND_NULL | Flag.QN_FLAG_DETACHMSG == 278528
    assert type(Flag.QN_FLAG_VERIFY_FULL) is int and type(Flag.QN_FLAG_1_5_COMPATABLE) is int
    # The content-only flag is 0: OR-ing it in changes nothing.
    assert Flag.QN_FLAG_VERIFY_CONTENT_ONLY == 0
    assert Flag.QN_FLAG_VERIFY_FULL | Flag.QN_FLAG_VERIFY_CONTENT_ONLY == Flag.QN_FLAG_VERIFY_FULL


def test_flag_shared_values():
    # Among the signing flags and cipher modes (all QN_FLAG_) and among the
    # algorithm identifiers (QN_ALGOR_), exactly these values are shared.
    for prefix, expected in [("QN_FLAG_", SHARED_FLAG_VALUES),
                             ("QN_ALGOR_", {7: {"QN_ALGOR_AES_256", "QN_ALGOR_SHA224_SHA1"}})]:
        by_value = defaultdict(set)
        for k, v in constants(Flag):
            if k.startswith(prefix):
                by_value[v].add(k)
        assert {v: n for v, n in by_value.items() if len(n) > 1} == expected
    assert Flag.QN_ALGOR_AES_256 == Flag.QN_ALGOR_SHA224_SHA1 == 7


def test_flag_hash_names():
    texts = [k for k, v in constants(Flag) if isinstance(v, str)]
    assert texts == HASH_NAMES
    for name in HASH_NAMES:
        value = getattr(Flag, name)
        assert type(value) is str
        assert value == name.removeprefix("QN_ALGOR_") and value.isupper()
        # Each names a real digest.
        assert value.lower() in hashlib.algorithms_guaranteed
    assert Flag.QN_ALGOR_SHA256 == "SHA256"
    assert Flag.QN_ALGOR_SHA256_SHA1 == 8 and type(Flag.QN_ALGOR_SHA256_SHA1) is int


# ---------------------------------------------------------------- message texts


def test_punctuation_of_the_literal_table():
    # Guards the table above itself against look-alike characters.
    every = "".join(t for _, t in ERROR_TEXTS + ORDER_ERROR_TEXTS)
    assert "\uff01" not in every and "\uff0c" not in every  # full-width ! and ,
    assert every.count("\uff1a") == 1
    assert OrderError.MSG014.count("\uff1a") == 1 and OrderError.MSG014.count(":") == 1
    assert OrderError.MSG011.split(" ") == ["CALL", "PUT", "請輸入", "期貨:空白", "CALL:C", "PUT:P!"]
    assert all(c == " " for c in every if c.isspace())
    assert [OrderError.MSG013.count("、"), OrderError.MSG014.count("、"), OrderError.MSG015.count("、")] == [3, 1, 1]
    assert Error.MSG003.count(",") == 1 and Error.MSG004.count(",") == 1
    for name in ("MSG000", "MSG001", "MSG002", "MSG003"):
        assert "!(" in getattr(OrderError, name)
    without_bang = {("Error", n) for n, t in ERROR_TEXTS if "!" not in t} | \
                   {("OrderError", n) for n, t in ORDER_ERROR_TEXTS if "!" not in t}
    assert without_bang == {("Error", "MSG014")} | {
        ("OrderError", n) for n in ("MSG004", "MSG007", "MSG008", "MSG012", "MSG013", "MSG014", "MSG015", "MSG016")}


def test_shared_and_distinct_texts():
    assert Error.MSG014 == OrderError.MSG016 == "尚未連線"
    assert Error.MSG000 != OrderError.MSG000
    assert Error.MSG012 == "超過每分鐘限制!"
