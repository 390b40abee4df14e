"""The local provider: user accounts kept on this machine.

Everything lives under the local store's root (``root_dir`` of
``initialize``), in the hashed-path file store (``velna.providers.zov.client``):

- a user's key file, as its encrypted bytes only, at the seed
  "{user_id}KeyFile";
- the reminder of the user's backup passphrase, as UTF-8 text, at
  "{user_id}Reminder";
- the user's public keys, as a JSON list of public-key records, at
  "{user_id}PublicKeys"; they also tell which users exist.

While a user is logged in, that user's encrypted database opens on first use
(``database``): it holds the user's row, the public keys of the user and of every user whose keys
were looked up, and whatever the application keeps there. Neither the
password nor the passphrase is stored anywhere; the key file can be opened
with either (the rescue portion gives the password's hash text back for the
passphrase).
"""
import velna.providers.zov as zov
from velna.providers import Provider
from velna.providers.accounts import (AccountPart, LocalData, Part, canonical, on_first_use, public_records,
                                      user_of_key_file)

__getattr__, _name = on_first_use(globals(), {
    "logging": lambda: __import__("logging"),
    "log": lambda: __import__("logging").getLogger("velna.providers.zov.provider"),
    "uuid": lambda: __import__("uuid"),
})

KEY_FILE = "KeyFile"
REMINDER = "Reminder"
PUBLIC_KEYS = "PublicKeys"


def seed(user_id, kind):
    """The store seed of one of a user's files."""
    return ("%s%s" % (user_id, kind)).encode("utf-8")


class Users(AccountPart):
    """Registration and maintenance of local users."""

    def create(self, signing_key, derivation_key):
        from velna.crypto.lockbox import Lockbox
        from velna.user import User

        import json

        user_id = _name("uuid").uuid4()
        lockbox = Lockbox(signing_key=signing_key, derivation_key=derivation_key, user_id=user_id)
        user = User(user_id, lockbox)
        self._owner.write(seed(user_id, PUBLIC_KEYS), json.dumps(public_records(user.keys)).encode("utf-8"))
        _name("log").info("Registered %s", user)
        return user

    def delete(self, user):
        owner = self._owner
        owner.close_database()
        owner.delete_database_of(user)
        for kind in (KEY_FILE, REMINDER, PUBLIC_KEYS):
            zov.client.delete(seed=seed(user.id, kind))

    def get_backup_reminder(self, user_id):
        user_id = canonical(user_id)
        path = zov.client.get_file_path(seed=seed(user_id, REMINDER))
        if not path.exists():
            raise ValueError("No backup reminder for user %s." % user_id)
        return zov.client.get(seed=seed(user_id, REMINDER)).decode("utf-8")


class Lockboxes(Part):
    def update_or_create(self, lockbox, reminder=None, passphrase=None, password=None):
        """Stores the encrypted key file and the reminder. Neither the
        passphrase nor the password is kept: the key file is sealed with them
        already.

        Each file is replaced whole. The key file goes last, so that a
        failure leaves the credentials as they were; the reminder written
        before it is then put back as it was."""
        if not lockbox.encrypted:
            raise ValueError("Only an encrypted key file can be stored.")
        user_id = lockbox.user_id
        reminder_seed = seed(user_id, REMINDER)
        previous = self._owner.read(reminder_seed)
        self._owner.write(reminder_seed, ("" if reminder is None else str(reminder)).encode("utf-8"))
        try:
            self._owner.write(seed(user_id, KEY_FILE), lockbox.data)
            self._owner.seen_key_file(user_id, lockbox.data)
        except BaseException:
            try:
                if previous is None:
                    zov.client.delete(seed=reminder_seed)
                else:
                    self._owner.write(reminder_seed, previous)
            except Exception:
                _name("log").warning("The reminder of %s could not be put back.", user_id)
            raise


class Keys(Part):
    def get(self, user_id):
        """The public key ring of a local user, also recorded in the logged-in
        user's database."""
        import json

        user_id = canonical(user_id)
        path = zov.client.get_file_path(seed=seed(user_id, PUBLIC_KEYS))
        if not path.exists():
            raise ValueError("Unknown user %s." % user_id)
        records = json.loads(zov.client.get(seed=seed(user_id, PUBLIC_KEYS)).decode("utf-8"))
        return self._owner.key_ring(user_id, records)


class LocalProvider(LocalData, Provider):
    """The provider over the local store."""

    def __init__(self):
        super().__init__(Users, Lockboxes, Keys)
        self.api_key = None
        self.app_name = None
        # The key file of each user as this process last read or wrote it.
        self._key_files = {}

    @property
    def session(self):
        return zov.session

    @property
    def client(self):
        return zov.client

    def setup(self, api_key, app_name=None, root_dir=".", **unused):
        """Roots the store at |root_dir| (created when missing); None, as for
        every option, counts as not given: the working directory."""
        if root_dir is None:
            root_dir = "."
        self.logout()
        zov.client.ROOT_DIR = root_dir
        zov.client.initialize()
        self.api_key, self.app_name = api_key, app_name

    def write(self, store_seed, data):
        return zov.client.write_bytes(data, seed=store_seed)

    def read(self, store_seed):
        """The bytes stored at |store_seed|, or None when there are none."""
        try:
            return zov.client.get(seed=store_seed)
        except FileNotFoundError:
            return None

    def _open(self, user_id, password, passphrase):
        from velna.utils import UUID

        user_id = UUID(user_id)
        path = zov.client.get_file_path(seed=seed(user_id, KEY_FILE))
        if not path.exists():
            raise ValueError("Unknown user %s." % user_id)
        key_file = zov.client.get(seed=seed(user_id, KEY_FILE))
        user = user_of_key_file(user_id, key_file, password, passphrase)
        self.seen_key_file(user_id, key_file)
        return user

    def seen_key_file(self, user_id, key_file):
        """Records |key_file| as the stored key file of |user_id| that this
        process knows: the one its credentials were last opened from or
        written to."""
        self._key_files[canonical(user_id)] = key_file

    def changing_key_file(self, user):
        """Serialises the changes of the credentials of |user| between
        processes and threads: the lock file beside the key file is held
        from before the key file is read until the new one is written. A
        change fails when the key file is no longer the one this process
        knows (another change came first): its caller's new credentials
        would otherwise be reported as set while the other's hold."""
        return _KeyFileChange(self, canonical(user.id), user.lockbox)

    def logout(self, *args, **kwargs):
        """Ends the login: closes the database, forgets the user and the
        database key derived from its signing key."""
        self.end_local_login()


class _KeyFileChange:
    """The scope of one change of a local user's key file (see
    ``LocalProvider.changing_key_file``)."""

    def __init__(self, provider, user_id, lockbox):
        self._provider, self._user_id, self._lockbox = provider, user_id, lockbox
        self._lock = None

    def __enter__(self):
        key_seed = seed(self._user_id, KEY_FILE)
        self._lock = zov.client._lock(seed=key_seed)
        try:
            if not self._is_known(self._provider.read(key_seed)):
                raise RuntimeError("The key file of %s changed since this process opened it; log in again "
                                   "to change its credentials." % self._user_id)
        except BaseException:
            self._lock.release()
            raise
        return self

    def __exit__(self, *failure):
        self._lock.release()
        return False

    def _is_known(self, stored):
        """Whether |stored| is the key file this process last opened or
        wrote for the user. A user that came to the login as an object
        (not opened from the store here) is judged by the stored bytes its
        key file holds, if any; without them there is nothing to compare."""
        if stored is None:
            return False
        known = self._provider._key_files.get(self._user_id)
        if known is not None:
            return stored == known
        import velna.crypto as crypto

        try:
            checksum = self._lockbox.checksum
        except (TypeError, AttributeError):
            return True
        return crypto.SHA384(stored) == checksum


__all__ = ["LocalProvider", "seed"]
