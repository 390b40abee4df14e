"""Shared set-up of the local store tests: a store in a temporary folder and
users with real P-384 signing keys."""
import types
import uuid

import pytest


def make_user(user_id=None, indexes=(0,), active=True):
    """A logged-in user as the local provider sees it: an id and a key ring
    (from a decrypted key file) whose signing keys carry private P-384 keys."""
    import velna.crypto as crypto
    from velna.crypto.keys import AuthKey, KeyRing
    user_id = user_id or uuid.uuid4()
    records = {str(i): {"active": active, "index": i, "isPublic": False,
                        "key": crypto.to_pem_private(AuthKey().private).decode()} for i in indexes}
    key_file = types.SimpleNamespace(encrypted=False, data={"userId": str(user_id), "signingKeys": records,
                                                            "derivationKeys": {}})
    return types.SimpleNamespace(id=user_id, keys=KeyRing(lockbox=key_file))


def public_only_user():
    """A user whose key ring holds only the public half of its signing key."""
    import velna.crypto as crypto
    from velna.crypto.keys import AuthKey, KeyRing
    user_id = uuid.uuid4()
    record = {"keyType": "auth", "pubKey": crypto.to_pem_public(AuthKey().public).decode(), "index": 0,
              "active": True, "userId": str(user_id)}
    return types.SimpleNamespace(id=user_id, keys=KeyRing(pub_keys=[record], user_id=user_id))


def database_key_of(user):
    """The database key of |user|, computed with python3-cryptography."""
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.kdf.x963kdf import X963KDF
    import velna.crypto as crypto
    der = crypto.to_der_private(user.keys["signingKeys"][0].private)
    # Cross-check the DER form itself with the oracle before deriving.
    key = serialization.load_der_private_key(der, password=None)
    assert key.private_numbers().private_value
    return X963KDF(algorithm=hashes.SHA384(), length=32, sharedinfo=None).derive(der)


@pytest.fixture
def local(tmp_path):
    """The local provider package with its store in a temporary folder and a
    user logged in; logs out afterwards."""
    from velna.providers import zov
    import velna.providers.zov.models  # noqa: F401  (registers the tables)
    zov.client.ROOT_DIR = str(tmp_path / "zov")
    zov.client.initialize()
    zov.session.user = make_user()
    yield zov
    zov.logout()


@pytest.fixture
def db(local):
    """The logged-in user's database, initialised."""
    from velna.providers.zov.database import VelnaDatabase
    database = VelnaDatabase()
    database.initialize(local.session.user.id)
    yield database
    session = getattr(database, "session", None)
    if session is not None:
        try:
            session.close()
        except Exception:
            pass


def key_file_with_inactive_keys(user, password, passphrase):
    """A key file of |user|, sealed under |password| and |passphrase|: its
    first key of each kind, active, and further keys, some inactive."""
    import velna.crypto as crypto
    from velna.crypto.keys import AuthKey, DerivationKey, KeyType
    from velna.crypto.lockbox import Lockbox

    box = Lockbox(signing_key=user.keys[KeyType.AUTH][0], derivation_key=user.keys[KeyType.DERIVATION][0],
                  user_id=user.id)
    for section, index, key, active in [(KeyType.AUTH, 1, AuthKey(), False), (KeyType.AUTH, 2, AuthKey(), True),
                                        (KeyType.DERIVATION, 1, DerivationKey(), False)]:
        box.data[section][str(index)] = {"key": crypto.to_pem_private(key.private).decode(), "index": index,
                                         "active": active, "isPublic": False}
    box.encrypt(password, passphrase)
    return box


def key_rows_of(user, path):
    """The key rows of |user| in the database file |path|, read with the
    reference model set: {(key type, index): (active, public key PEM)}."""
    import zov_reference

    ref = zov_reference.build()
    session = ref.open_session(path, database_key_of(user))
    try:
        return {(r.key_type, r.index): (r.active, r.pub_key)
                for r in session.query(ref.Key).all() if r.user_id == user.id}
    finally:
        session.close()


def ring_rows(ring):
    """What |ring| says of each of its keys, in the form of key_rows_of."""
    import velna.crypto as crypto

    return {(key_type, index): (bool(key.active), crypto.to_pem_public(key.public))
            for key_type, section in ring.items() for index, key in section.items()}


def rows_recorded_at_login(password, passphrase):
    """Creates a user through the active provider, stores for it a key file
    with inactive keys beside active ones, logs it in again and opens its
    database; returns what the key ring says of each key and what the key
    rows of the database say, read with the reference model set."""
    import velna.portal as portal
    import velna.providers as providers
    import velna.user as user
    from velna.providers.zov import database

    new = user.create(password, "", passphrase)
    with providers.get() as provider:
        provider.lockbox.update_or_create(key_file_with_inactive_keys(new, password, passphrase),
                                          reminder="", passphrase=passphrase)
    portal.logout()
    again = portal.login(new.id, password=password)
    with providers.get() as provider:
        assert provider.database is not None  # opened on first use, recording the keys
    return ring_rows(again.keys), key_rows_of(again, database.get_file_path(again.id))
