"""What a crash or a full disk leaves of the local store. Real child
processes change credentials, create users and write blobs while the test
kills them with SIGKILL at many points, or while a file-size limit
(RLIMIT_FSIZE) makes their writes fail; afterwards every file is its old or
its new version, whole, and what a child reported as saved is there; the
temporary files that killed writers left are swept when the store is next
initialised. Readers of a blob that another process rewrites always open a
whole container, and processes that change one user's credentials at once
never all succeed: the one that does holds."""
import errno
import json
import os
import re
import signal
import subprocess
import sys
import time
import uuid

import pytest

from conftest import child_env

pytest.importorskip("velna.crypto.lockbox")
pytest.importorskip("velna.providers.zov.models")

from velna.crypto.aes import DecryptionError  # noqa: E402
from velna.crypto.lockbox import Lockbox  # noqa: E402
from velna.providers.zov.provider import KEY_FILE, PUBLIC_KEYS, REMINDER, seed  # noqa: E402
from velna.providers.zov.zov_client import VelnaZOVClient  # noqa: E402

# Under qemu every child is slow (a key-file seal alone takes seconds):
# tables run their first case only and blobs are smaller, and the kills
# during key-file work are left to the native run (the core's own kill test
# runs there too).
EMULATED = bool(os.environ.get("VELNA_EMULATED"))
BLOB_SIZE = (2 if EMULATED else 8) << 20


def cases(*values):
    return values[:1] if EMULATED else values


# The child: "create [limit]", "create-many", "change USER K", "change-limited USER K LIMIT",
# "change-at-once USER K N", "blob K SIZE", "blob-killed-inside SIZE LIMIT" (the kernel kills it
# inside the write, at the file size limit), "blob-limited SIZE LIMIT", "rewrite SIZE KEYS",
# "read KEYS SECONDS", each in the store at ROOT. Credentials K are the K-th of a series; a
# limit applies from after set-up on.
CHILD = r"""
import resource, sys, time
import velna.portal as portal, velna.user as user
import velna.crypto.lockbox
from velna.providers import zov

command, root, args = sys.argv[1], sys.argv[2], sys.argv[3:]
portal.initialize("api-key", fips=False, root_dir=root)

def creds(k):
    return "Passw0rd-%d" % k, "A passphrase %d" % k, "hint %d" % k

def say(*words):
    print(*words, flush=True)

def limit(size):
    resource.setrlimit(resource.RLIMIT_FSIZE, (size, resource.RLIM_INFINITY))

def change(k):
    password, passphrase, hint = creds(k)
    user.change_credentials(password, passphrase, reminder=hint)

def version(n, size):
    return n.to_bytes(8, "little") + bytes([n % 251 + 1]) * (size - 8)

def container_keys(path):
    from velna.crypto.container import ContainerKeys
    with open(path, "rb") as f:
        return ContainerKeys.from_bytes(f.read())

if command == "create":
    password, passphrase, hint = creds(0)
    if args:
        limit(int(args[0]))
    say("ready")
    try:
        say("created", user.create(password, hint, passphrase).id)
    except OSError as e:
        say("failed", e.errno)
elif command == "create-many":
    # Creates users until it is killed, so that a kill lands inside some creation.
    password, passphrase, hint = creds(0)
    say("ready")
    while True:
        say("created", user.create(password, hint, passphrase).id)
elif command == "change":
    k = int(args[1])
    portal.login(args[0], password=creds(k)[0])
    say("ready")
    while True:
        k += 1
        say("begin", k)
        change(k)
        say("saved", k)
elif command == "change-limited":
    k = int(args[1])
    me = portal.login(args[0], password=creds(k)[0])
    before = me.lockbox, me.keys
    limit(int(args[2]))
    try:
        change(k + 1)
        say("saved", k + 1)
    except OSError as e:
        say("failed", e.errno, me.lockbox is before[0] and me.keys is before[1])
    sys.stdin.readline()
    limit(resource.RLIM_INFINITY)
    change(k + 2)
    say("saved", k + 2)
elif command == "change-at-once":
    # Logs in with credentials K, then, once told, changes them to N.
    portal.login(args[0], password=creds(int(args[1]))[0])
    say("ready")
    sys.stdin.readline()
    try:
        change(int(args[2]))
        say("saved", args[2])
    except RuntimeError as e:
        say("refused", str(e).replace(" ", "_"))
elif command == "blob":
    k, size = int(args[0]), int(args[1])
    say("ready")
    while True:
        k += 1
        zov.client.write_bytes(version(k, size), seed="blob")
        say("saved", k)
elif command == "blob-killed-inside":
    import signal
    signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
    limit(int(args[1]))
    say("ready")
    zov.client.write_bytes(version(1, int(args[0])), seed="blob")
elif command == "blob-limited":
    limit(int(args[1]))
    try:
        zov.client.write_bytes(version(1, int(args[0])), seed="blob")
        say("saved", 1)
    except OSError as e:
        say("failed", e.errno)
elif command == "rewrite":
    from velna.crypto.container import Container, ContainerKeys
    size = int(args[0])
    keys = ContainerKeys()
    blobs = []
    for letter in b"AB":
        c = Container(header={"v": chr(letter)}, content=bytes([letter]) * size)
        c.encrypt(keys)
        blobs.append(c.data)
    with open(args[1], "wb") as f:
        f.write(bytes(keys))
    zov.client.write_bytes(blobs[0], seed="blob")
    say("ready")
    for i in range(1000000):
        zov.client.write_bytes(blobs[i % 2], seed="blob")
elif command == "read":
    from velna.crypto.container import Container
    keys = container_keys(args[0])
    seen = {}
    end = time.monotonic() + float(args[1])
    # Past the time given, reading goes on (for a while) until both versions came.
    while time.monotonic() < end or (len(seen) < 2 and time.monotonic() < end + 30):
        c = Container(data=zov.client.get(seed="blob"))
        c.decrypt(keys)
        data = c.content.data
        assert data == data[:1] * len(data) and c.header.data == {"v": data[:1].decode()}
        seen[data[:1]] = seen.get(data[:1], 0) + 1
    say("reads", seen.get(b"A", 0), seen.get(b"B", 0))
"""


def creds(k):
    return "Passw0rd-%d" % k, "A passphrase %d" % k, "hint %d" % k


def version(n, size):
    return n.to_bytes(8, "little") + bytes([n % 251 + 1]) * (size - 8)


def start(command, root, *args, stdin=False):
    return subprocess.Popen([sys.executable, "-c", CHILD, command, str(root), *map(str, args)],
                            stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_env())


def wait_for(child, word):
    """Reads the child's lines up to the first that starts with |word|."""
    for line in child.stdout:
        if line.split()[:1] == [word]:
            return line.split()
    child.wait()
    pytest.fail("the child ended before %r: %s" % (word, child.stderr.read()))


def rest_of(child):
    """The child's lines not read yet, as words, once it ended. They are read
    through the same buffered pipe as wait_for's, which may hold some."""
    if child.stdin:
        child.stdin.close()
    out, err = child.stdout.read(), child.stderr.read()
    child.wait(timeout=300)
    return [line.split() for line in out.splitlines()], err


def finish(child):
    """The child's remaining lines, once it ended by itself."""
    lines, err = rest_of(child)
    assert child.returncode == 0, err
    return lines


def kill_after(child, delay):
    """Kills the child |delay| seconds after it said "ready"; its lines."""
    wait_for(child, "ready")
    time.sleep(delay)
    child.send_signal(signal.SIGKILL)
    lines, _ = rest_of(child)
    assert child.returncode == -signal.SIGKILL
    return lines


def numbers(lines, word):
    return [int(words[1]) for words in lines if words[:1] == [word]]


class Store:
    """The files of a store, read as they are on the disk."""

    def __init__(self, root):
        self.root = root
        self.client = VelnaZOVClient()
        self.client.ROOT_DIR = str(root)
        self.client.initialize()

    def read(self, user_id, kind):
        path = self.client.get_file_path(seed=seed(user_id, kind))
        return path.read_bytes() if path.exists() else None

    def files(self):
        """Every file of the store, and apart the temporaries a kill left."""
        places, temporaries = [], []
        for folder, _, names in os.walk(str(self.root)):
            for name in names:
                if name.startswith(".") and name.endswith(".tmp"):
                    temporaries.append(name)
                elif re.fullmatch(r"\.[0-9a-f]{8}\.lock", name):
                    continue  # the lock beside a key file, which stays
                else:
                    assert re.fullmatch("[0-9a-f]{8}", name), name
                    places.append(os.path.join(folder, name))
        return places, temporaries


def opens_with(key_file, k, user_id):
    """Whether |key_file| opens, whole, with the password of credentials |k|."""
    box = Lockbox(enc_data=key_file)
    try:
        box.decrypt(creds(k)[0])
    except (DecryptionError, ValueError):
        return False
    return str(box.user_id) == str(user_id)


def create_user(root):
    lines = finish(start("create", root))
    return uuid.UUID([words[1] for words in lines if words[0] == "created"][0])


@pytest.fixture
def store(tmp_path):
    return Store(tmp_path / "store")


@pytest.mark.no_emulation
def test_a_killed_change_of_credentials_leaves_the_old_or_the_new_key_file(store):
    user_id = create_user(store.root)
    public = store.read(user_id, PUBLIC_KEYS)
    current = 0
    # A change takes about two key-file seals; the kills land all over it.
    for delay in (0.0, 0.22, 0.04, 0.09, 0.13, 0.17):
        lines = kill_after(start("change", store.root, user_id, current), delay)
        saved, begun = numbers(lines, "saved"), numbers(lines, "begin")
        last = saved[-1] if saved else current
        candidates = [last] + ([last + 1] if begun and begun[-1] == last + 1 else [])
        key_file = store.read(user_id, KEY_FILE)
        opened = [k for k in candidates if opens_with(key_file, k, user_id)]
        assert opened, "delay %s: the key file opens with none of %s" % (delay, candidates)
        assert store.read(user_id, REMINDER) in [creds(k)[2].encode() for k in candidates]
        assert store.read(user_id, PUBLIC_KEYS) == public
        current = opened[0]
    assert Lockbox(enc_data=key_file).rescue.get_password(creds(current)[1])


@pytest.mark.no_emulation
def test_a_killed_user_creation_leaves_only_whole_files(store):
    created = []
    for delay in (0.0, 0.12, 0.03, 0.07, 0.1):
        lines = kill_after(start("create-many", store.root), delay)
        created += [words[1] for words in lines if words[0] == "created"]
    for user_id in created:  # what was reported is complete
        assert opens_with(store.read(user_id, KEY_FILE), 0, user_id)
        assert store.read(user_id, REMINDER) == b"hint 0"
    places, _ = store.files()
    for path in places:  # and every other file is whole
        with open(path, "rb") as f:
            data = f.read()
        if data == b"hint 0":
            continue
        if data.startswith(b"["):
            assert [r["keyType"] for r in json.loads(data.decode())] == ["auth", "derivation"]
            continue
        user_id = Lockbox(enc_data=data).decrypt(creds(0)[0]).user_id
        assert path == str(store.client.get_file_path(seed=seed(user_id, KEY_FILE)))


def test_a_killed_blob_writer_leaves_the_old_or_the_new_blob(store):
    store.client.write_bytes(version(0, BLOB_SIZE), seed="blob")
    current = 0
    delays = cases(0.0, 0.06, 0.005, 0.01, 0.02, 0.03, 0.045, 0.08)
    for delay in delays:
        lines = kill_after(start("blob", store.root, current, BLOB_SIZE), delay)
        saved = numbers(lines, "saved")
        last = saved[-1] if saved else current
        data = store.client.get(seed="blob")
        n = int.from_bytes(data[:8], "little")
        assert n in (last, last + 1) and data == version(n, BLOB_SIZE), "delay %s" % delay
        current = n
    assert len(store.files()[1]) <= len(delays)  # at most one a kill


@pytest.mark.parametrize("limit", cases(1072, 0, 512))
def test_a_change_of_credentials_that_cannot_be_written_keeps_the_old_ones(store, limit):
    # The reminder is a few bytes and the key file 1073: either write fails.
    user_id = create_user(store.root)
    before = {kind: store.read(user_id, kind) for kind in (KEY_FILE, REMINDER, PUBLIC_KEYS)}
    child = start("change-limited", store.root, user_id, 0, limit, stdin=True)
    # The failure is the file system's, and the logged-in user keeps its key file.
    assert wait_for(child, "failed") == ["failed", str(errno.EFBIG), "True"]
    assert {kind: store.read(user_id, kind) for kind in before} == before
    assert opens_with(before[KEY_FILE], 0, user_id)
    assert store.files()[1] == []
    # The same process, without the limit, changes them after all.
    child.stdin.write("\n")
    child.stdin.flush()
    assert ["saved", "2"] in finish(child)
    assert opens_with(store.read(user_id, KEY_FILE), 2, user_id)
    assert store.read(user_id, REMINDER) == b"hint 2"
    assert store.files()[1] == []


@pytest.mark.parametrize("limit", cases(700, 0, 1072))
def test_a_user_whose_files_cannot_be_written_leaves_no_file(store, limit):
    # Public keys (672 bytes), then the reminder, then the key file (1073).
    assert ["failed", str(errno.EFBIG)] in finish(start("create", store.root, limit))
    assert store.files() == ([], [])


@pytest.mark.parametrize("limit", cases(BLOB_SIZE - 1, 0, 4096))
def test_a_blob_that_cannot_be_written_leaves_the_old_one(store, limit):
    store.client.write_bytes(version(0, BLOB_SIZE), seed="blob")
    assert finish(start("blob-limited", store.root, BLOB_SIZE, limit)) == [["failed", str(errno.EFBIG)]]
    assert store.client.get(seed="blob") == version(0, BLOB_SIZE)
    assert len(store.files()[0]) == 1 and store.files()[1] == []


def test_readers_of_a_blob_being_rewritten_always_open_a_whole_container(store, tmp_path):
    keys = tmp_path / "keys"
    writer = start("rewrite", store.root, BLOB_SIZE // 4, keys)
    try:
        wait_for(writer, "ready")
        readers = [start("read", store.root, keys, 6 if EMULATED else 1) for _ in range(2)]
        results = [finish(r) for r in readers]
    finally:
        writer.kill()
        rest_of(writer)
    for lines in results:
        (_, a, b), = lines
        assert int(a) > 0 and int(b) > 0, "each reader saw both versions"


def test_processes_changing_one_users_credentials_at_once_never_all_succeed(store):
    # Six processes logged in with the same credentials change them at the
    # same moment, six rounds over: one succeeds and its credentials hold,
    # the others are told that the key file changed under them.
    user_id = create_user(store.root)
    current, rounds, width = 0, cases(*range(6)), 6
    for r in rounds:
        wanted = [100 * (r + 1) + i for i in range(width)]
        children = [start("change-at-once", store.root, user_id, current, n, stdin=True) for n in wanted]
        for child in children:
            wait_for(child, "ready")
        for child in children:
            child.stdin.write("\n")
            child.stdin.flush()
        results = [finish(child) for child in children]
        saved = [int(w[1]) for lines in results for w in lines if w[0] == "saved"]
        refused = [w[1] for lines in results for w in lines if w[0] == "refused"]
        assert len(saved) == 1, "round %d: %s" % (r, results)
        assert refused == ["The_key_file_of_%s_changed_since_this_process_opened_it;_log_in_again_to_change_its"
                           "_credentials." % user_id] * (width - 1)
        current = saved[0]
        assert opens_with(store.read(user_id, KEY_FILE), current, user_id)
        assert store.read(user_id, REMINDER) == creds(current)[2].encode()


def test_initialising_the_store_sweeps_what_killed_writers_left_and_nothing_else(store):
    store.client.write_bytes(version(0, BLOB_SIZE), seed="blob")
    folder = store.client.get_file_path(seed="blob").parent
    # Two writers killed inside their writes: the kernel kills each with
    # SIGXFSZ when its temporary reaches the file size limit.
    for _ in range(2):
        child = start("blob-killed-inside", store.root, BLOB_SIZE, BLOB_SIZE // 2)
        wait_for(child, "ready")
        rest_of(child)
        assert child.returncode == -signal.SIGXFSZ
    left = [folder / name for name in os.listdir(str(folder)) if name.endswith(".tmp")]
    assert len(left) == 2
    # Old enough to be leftovers, but for one that might still be written.
    old = time.time() - 3600
    for path in left:
        os.utime(str(path), (old, old))
    young = folder / ".00112233445566ff.tmp"
    young.write_bytes(b"in progress")
    other = store.root / ".not-a-temporary.tmp"
    other.write_bytes(b"mine")
    os.utime(str(other), (old, old))
    store.client.initialize()
    assert sorted(os.listdir(str(folder))) == sorted([young.name, store.client.get_file_path(seed="blob").name])
    assert other.read_bytes() == b"mine"
    data = store.client.get(seed="blob")
    assert data == version(int.from_bytes(data[:8], "little"), BLOB_SIZE)
