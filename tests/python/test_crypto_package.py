"""The velna.crypto package: load order, digests, serialisers, random bytes,
the X9.63 KDF and the FIPS switch."""
import hashlib
import textwrap

import pytest

import velna.crypto as crypto
import velna.crypto.hmac as vhmac
from conftest import run_python


def test_loading_binds_the_names_in_order_before_the_package_is_complete():
    names = [n for n in vars(crypto) if not n.startswith("__")]
    # Modules loaded later (aes, hmac, ...) come after these.
    assert names[:21] == [
        "logging", "hexlify", "partial", "backend", "ec", "hashes", "serialization", "X963KDF",
        "InvalidSignature", "p384", "ecdsa", "log", "_hash", "SHA384", "enable_fips",
        "to_pem_private", "to_pem_public", "to_der_private", "to_der_public", "random", "KDF2",
    ]
    assert crypto.p384.backend is crypto.backend
    assert crypto.log.name == "velna.crypto"


def test_importing_the_package_loads_p384_and_ecdsa_but_no_other_module():
    code = textwrap.dedent("""
        import sys
        import velna.crypto as c
        loaded = sorted(m for m in sys.modules if m.startswith("velna.crypto."))
        assert loaded == ["velna.crypto.ecdsa", "velna.crypto.p384"], loaded
        assert c.p384 is sys.modules["velna.crypto.p384"]
        assert c.ecdsa is sys.modules["velna.crypto.ecdsa"]
        assert not hasattr(c, "aes") and not hasattr(c, "hmac") and not hasattr(c, "ecdhe")
        import velna.crypto.aes
        assert c.aes is sys.modules["velna.crypto.aes"]
        print("ok")
    """)
    result = run_python(code)
    assert result.stdout == "ok\n", result.stderr


def test_a_submodule_imported_first_loads_the_package_first():
    result = run_python("import velna.crypto.p384 as p, velna.crypto as c; "
                        "assert p.backend is c.backend; print('ok')")
    assert result.stdout == "ok\n", result.stderr


@pytest.mark.parametrize("name, first_line", [
    ("_hash", "A generic helper to hash some data with an algorithm."),
    ("enable_fips", "Sets FIPS mode on the OpenSSL backend."),
    ("to_pem_private", "Serializes a private key into PEM format."),
    ("to_pem_public", "Serializes a public key into PEM format."),
    ("to_der_private", "Serializes a private key into DER format."),
    ("to_der_public", "Serializes a public key into DER format."),
    ("random", "Returns random bytes from the OpenSSL library."),
    ("KDF2", "Derives a key using X963 KDF."),
])
def test_help_texts(name, first_line):
    assert getattr(crypto, name).__doc__.splitlines()[0] == first_line


@pytest.mark.parametrize("call", [
    'crypto._hash(b"x")',
    'crypto._hash(b"x", crypto.hashes.SHA384(), 1)',
    'crypto.SHA384()',
    'crypto.SHA384(b"x", algorithm=crypto.hashes.SHA384())',
    'crypto.random()',
    'crypto.random(8, 9)',
    'crypto.random(n=8)',
    'crypto.KDF2()',
    'crypto.KDF2(b"x", size=32)',
    'crypto.to_pem_private()',
    'crypto.to_der_public(k=None)',
    'crypto.p384.load_pem_public_key()',
    'crypto.p384.load_der_public_key(der=b"")',
    'crypto.p384.generate_private_key(1)',
    'crypto.ecdsa.sign(None)',
    'crypto.ecdsa.verify(None, b"", b"", b"")',
    'vhmac.digest(b"k")',
    'vhmac.generate_key(128)',
    'vhmac.verify(b"k", b"d", signature=b"")',
])
def test_missing_surplus_and_misnamed_arguments_are_argument_errors(call):
    with pytest.raises(TypeError):
        eval(call, {"crypto": crypto, "vhmac": vhmac})


# ------------------------------------------------------------------ digests

@pytest.mark.parametrize("data", [
    "abc", b"abc", "", b"", "\u00e9t\u00e9 \u4e2d", b"\x00\xff" * 100,
])
def test_sha384_is_the_lower_case_hex_digest_of_the_utf8_bytes(data):
    raw = data.encode("utf-8") if isinstance(data, str) else data
    assert crypto.SHA384(data) == hashlib.sha384(raw).hexdigest()
    assert crypto.SHA384(data=data) == crypto.SHA384(data)


@pytest.mark.parametrize("algo", ["SHA1", "SHA224", "SHA256", "SHA384", "SHA512"])
def test_hash_with_another_algorithm_matches_hashlib(algo):
    result = crypto._hash(b"data", crypto.hashes.__dict__[algo]())
    assert result == hashlib.new(algo.lower(), b"data").hexdigest()
    assert crypto._hash(algo=crypto.hashes.__dict__[algo](), data="data") == result


@pytest.mark.parametrize("data, algo", [
    (1, "instance"), (None, "instance"), (b"x", "class"), (b"x", None), (b"x", "sha384"),
])
def test_hash_refuses_other_data_and_algorithms_with_a_type_error(data, algo):
    algo = {"instance": crypto.hashes.SHA384(), "class": crypto.hashes.SHA384}.get(algo, algo)
    with pytest.raises(TypeError):
        crypto._hash(data, algo)


def test_library_objects_offer_what_the_other_modules_use():
    assert crypto.hashes.SHA384.digest_size == crypto.hashes.SHA384().digest_size == 48
    key = crypto.ec.generate_private_key(crypto.ec.SECP384R1(), crypto.backend)
    assert isinstance(key, crypto.ec.EllipticCurvePrivateKey)
    assert isinstance(key.public_key(), crypto.ec.EllipticCurvePublicKey)
    ser = crypto.serialization
    assert key.private_bytes(encoding=ser.Encoding.DER, format=ser.PrivateFormat.PKCS8,
                             encryption_algorithm=ser.NoEncryption()) == crypto.to_der_private(key)
    assert key.public_key().public_bytes(encoding=ser.Encoding.PEM,
                                         format=ser.PublicFormat.SubjectPublicKeyInfo) == \
        crypto.to_pem_public(key.public_key())
    kdf = crypto.X963KDF(algorithm=crypto.hashes.SHA384(), length=40, sharedinfo=None,
                         backend=crypto.backend)
    assert kdf.derive(b"secret") == crypto.KDF2(b"secret", length=40)


# -------------------------------------------------------------- serialisers

@pytest.fixture(scope="module")
def key():
    return crypto.p384.generate_private_key()


@pytest.mark.parametrize("fn, header", [
    ("to_pem_private", b"-----BEGIN PRIVATE KEY-----\n"),
    ("to_pem_public", b"-----BEGIN PUBLIC KEY-----\n"),
])
def test_pem_outputs_are_bytes_with_the_rfc7468_header(key, fn, header):
    target = key if fn.endswith("private") else key.public_key()
    out = getattr(crypto, fn)(target)
    assert type(out) is bytes and out.startswith(header)
    out.decode("utf-8")


@pytest.mark.parametrize("fn, load", [
    ("to_pem_private", "load_pem_private_key"),
    ("to_der_private", None),
    ("to_pem_public", "load_pem_public_key"),
    ("to_der_public", "load_der_public_key"),
])
def test_serialisers_are_stable_and_load_back(key, fn, load):
    target = key if fn.endswith("private") else key.public_key()
    out = getattr(crypto, fn)(target)
    assert getattr(crypto, fn)(key=target) == out
    if load:
        again = getattr(crypto.p384, load)(out)
        assert getattr(crypto, fn)(again) == out
    else:
        again = crypto.backend.load_der_private_key(out, None)
        assert again.private_numbers() == key.private_numbers()


SERIALISERS = ["to_pem_private", "to_der_private", "to_pem_public", "to_der_public"]


@pytest.mark.parametrize("fn", SERIALISERS)
@pytest.mark.parametrize("wrong", ["other kind", b"key bytes", None, "text"])
def test_serialisers_refuse_anything_but_their_kind_of_ec_key(key, fn, wrong):
    kind = "Private" if fn.endswith("private") else "Public"
    if wrong == "other kind":
        wrong = key.public_key() if kind == "Private" else key
    with pytest.raises(ValueError) as e:
        getattr(crypto, fn)(wrong)
    assert str(e.value) == "Can only handle EllipticCurve%sKey keys." % kind


def test_keys_on_other_curves_are_serialised_like_any_ec_key():
    other = crypto.ec.generate_private_key(crypto.ec.SECP256R1(), crypto.backend)
    assert crypto.to_pem_private(other).startswith(b"-----BEGIN PRIVATE KEY-----")
    assert crypto.to_der_public(other.public_key())


def test_pem_and_der_equal_the_oracles_bytes_for_the_same_key(oracle, key):
    ser = oracle.serialization
    theirs = oracle.ec.generate_private_key(oracle.ec.SECP384R1())
    for priv, pem in [
        (theirs,
         theirs.private_bytes(ser.Encoding.PEM, ser.PrivateFormat.PKCS8, ser.NoEncryption())),
        (None, crypto.to_pem_private(key)),
    ]:
        ours = crypto.p384.load_pem_private_key(pem)
        priv = priv or ser.load_pem_private_key(pem, None)
        assert crypto.to_pem_private(ours) == pem
        assert crypto.to_der_private(ours) == priv.private_bytes(
            ser.Encoding.DER, ser.PrivateFormat.PKCS8, ser.NoEncryption())
        for encoding, ours_fn in [(ser.Encoding.PEM, crypto.to_pem_public),
                                  (ser.Encoding.DER, crypto.to_der_public)]:
            assert ours_fn(ours.public_key()) == priv.public_key().public_bytes(
                encoding, ser.PublicFormat.SubjectPublicKeyInfo)


# ------------------------------------------------------------------- random

@pytest.mark.parametrize("num", [0, 8, 32, 64, 128])
def test_random_returns_exactly_num_fresh_bytes(num):
    a, b = crypto.random(num), crypto.random(num=num)
    assert type(a) is bytes and len(a) == len(b) == num
    assert num == 0 or a != b


@pytest.mark.parametrize("num, error", [
    (-1, ValueError), (-2**70, ValueError), (2**31, ValueError), (2**64, ValueError),
    (1.0, TypeError), ("8", TypeError), (None, TypeError), (b"8", TypeError),
])
def test_random_refuses_counts_it_cannot_deliver_exactly(num, error):
    with pytest.raises(error):
        crypto.random(num)


def test_checks_still_run_with_assertions_disabled():
    # The child runs under -O, where a failed check must still raise.
    code = textwrap.dedent("""
        import sys
        import velna.crypto as c
        try:
            c.enable_fips()
        except AssertionError as e:
            if str(e) != "Unable to set FIPS mode.":
                sys.exit("wrong message: %s" % e)
        else:
            sys.exit("enable_fips passed")
        try:
            c.random(-1)
        except ValueError:
            pass
        else:
            sys.exit("random(-1) passed")
        if len(c.random(16)) != 16:
            sys.exit("random")
        print("ok")
    """)
    result = run_python(code, "-O")
    assert result.stdout == "ok\n", result.stdout + result.stderr


# ---------------------------------------------------------------------- KDF

@pytest.mark.parametrize("x", [b"", b"\x00" * 48, bytes(range(256))])
def test_kdf2_defaults_are_sha384_of_x_and_counter_one_cut_to_32(x):
    assert crypto.KDF2(x) == hashlib.sha384(x + b"\x00\x00\x00\x01").digest()[:32]
    assert crypto.KDF2(x, length=64)[:32] == crypto.KDF2(x)


@pytest.mark.parametrize("algo, length", [
    ("SHA384", 0), ("SHA384", 1), ("SHA384", 32), ("SHA384", 48), ("SHA384", 200),
    ("SHA256", 32), ("SHA512", 100), ("SHA1", 21),
])
def test_kdf2_agrees_with_the_oracles_x963kdf(oracle, algo, length):
    from cryptography.hazmat.primitives.kdf.x963kdf import X963KDF
    secret = bytes(range(48))
    theirs = X963KDF(getattr(oracle.hashes, algo)(), length, None).derive(secret)
    assert crypto.KDF2(secret, getattr(crypto.hashes, algo)(), length) == theirs
    assert crypto.KDF2(length=length, algorithm=getattr(crypto.hashes, algo)(), x=secret) == theirs


@pytest.mark.parametrize("args, error", [
    (("text",), TypeError),
    ((b"x", crypto.hashes.SHA384, 32), TypeError),
    ((b"x", crypto.hashes.SHA384(), 48 * (2**32 - 1) + 1), ValueError),
    ((b"x", crypto.hashes.SHA384(), 2**64), ValueError),
    ((b"x", crypto.hashes.SHA384(), -1), ValueError),
    ((b"x", crypto.hashes.SHA384(), "32"), TypeError),
])
def test_kdf2_refusals(args, error):
    with pytest.raises(error):
        crypto.KDF2(*args)


# ------------------------------------------------------------------- FIPS

def exercise_every_primitive():
    import velna.crypto.aes as aes
    import velna.crypto.ecdhe as ecdhe
    key, iv = aes.create_key(), aes.create_iv()
    assert aes.decrypt(aes.encrypt(b"data", key, iv), key, iv) == b"data"
    mac_key = vhmac.generate_key()
    vhmac.verify(mac_key, b"data", vhmac.digest(mac_key, b"data"))
    assert crypto.SHA384("abc") == hashlib.sha384(b"abc").hexdigest()
    assert len(crypto.KDF2(b"x")) == 32 and len(crypto.random(8)) == 8
    a, b = crypto.p384.generate_private_key(), crypto.p384.generate_private_key()
    crypto.ecdsa.verify(a.public_key(), b"m", crypto.ecdsa.sign(a, b"m"))
    assert ecdhe.exchange(a, b.public_key()) == ecdhe.exchange(b, a.public_key())
    assert crypto.p384.load_pem_private_key(crypto.to_pem_private(a)).private_numbers() == \
        a.private_numbers()


def test_enable_fips_fails_here_and_every_primitive_still_works():
    with pytest.raises(AssertionError) as e:
        crypto.enable_fips()
    assert str(e.value) == "Unable to set FIPS mode."
    exercise_every_primitive()
    with pytest.raises(TypeError):
        crypto.enable_fips(True)


def test_enable_fips_as_the_first_call_of_a_process_leaves_every_primitive_working():
    code = textwrap.dedent("""
        import velna.crypto as c
        try:
            c.enable_fips()
        except AssertionError:
            pass
        import test_crypto_package
        test_crypto_package.exercise_every_primitive()
        print("ok")
    """)
    import os
    result = run_python("import sys; sys.path.insert(0, %r)\n" % os.path.dirname(__file__) + code)
    assert result.stdout == "ok\n", result.stderr


# ------------------------------------------------------------- InvalidSignature

def test_invalid_signature_is_the_one_type_hmac_and_ecdsa_raise(key):
    with pytest.raises(crypto.InvalidSignature) as mac_error:
        vhmac.verify(b"k" * 128, b"data", b"\x00" * 48)
    with pytest.raises(crypto.InvalidSignature) as sig_error:
        crypto.ecdsa.verify(key.public_key(), b"data", b"")
    assert type(mac_error.value) is type(sig_error.value) is crypto.InvalidSignature
    assert issubclass(crypto.InvalidSignature, Exception)
