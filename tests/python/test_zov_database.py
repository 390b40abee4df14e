"""The life of a user's local database: its file, tables, migrations,
sessions and removal, on real SQLite files; threads that wait for each
other's write lock, processes that fork, symbolic links."""
import io
import logging
import os
import sqlite3
import stat
import subprocess
import sys
import threading
import time
import uuid

import pytest

from zov_fixtures import db, local, make_user  # noqa: F401  (fixtures)

from velna.providers.zov import database
from velna.providers.zov.database import VelnaDatabase, text

LOGGER = "velna.providers.zov.database"
TABLES = ["users", "keys", "containers", "container_accesses", "events", "alembic_version"]


def stored_tables(path):
    with sqlite3.connect(str(path)) as con:
        return [r[0] for r in con.execute("select name from sqlite_master where type='table' order by rowid")]


def test_initialize_creates_file_tables_and_one_version(local, log_lines, caplog):
    user_id = local.session.user.id
    db = VelnaDatabase()
    db.initialize(user_id)
    seed = ("%sSdkDatabase" % user_id).encode()
    assert len(seed) == 47
    assert db.path == local.client.get_file_path(seed=seed) == database.get_file_path(user_id)
    assert stat.S_IMODE(db.path.stat().st_mode) == 0o600
    for folder in db.path.relative_to(local.client.root).parents:
        if str(folder) != ".":
            assert stat.S_IMODE((local.client.root / folder).stat().st_mode) == 0o700, folder
    assert stored_tables(db.path) == TABLES
    with sqlite3.connect(str(db.path)) as con:
        versions = con.execute("select version_num from alembic_version").fetchall()
    assert len(versions) == 1
    assert db.engine.url == "sqlite:///%s" % db.path and db.engine.url.startswith("sqlite:////")
    here = os.path.dirname(database.__file__)
    opts = {k: db.alembic_cfg.get_section_option("alembic", k) for k in ("sqlalchemy.url", "here", "script_location")}
    assert opts == {"sqlalchemy.url": db.engine.url, "here": here, "script_location": os.path.join(here, "alembic")}
    assert log_lines(LOGGER)[-2:] == [(logging.DEBUG, "ZOV DB has been created at @ %s" % db.path),
                                      (logging.INFO, "ZOV DB Version: %s" % versions[0][0])]
    created, version = [r for r in caplog.records if r.name == LOGGER][-2:]
    assert (created.msg, created.args) == ("ZOV DB has been created at @ %s" % db.path, ())
    assert (version.msg, version.args) == ("ZOV DB Version: %s", (versions[0][0],))

    from velna.providers.zov.models import User
    db.session.add(User(id="someone"))
    db.session.commit()
    again = VelnaDatabase()
    again.initialize(user_id)
    assert again.path == db.path and stored_tables(db.path) == TABLES
    assert again.session.query(User).count() == 1
    assert log_lines(LOGGER)[-2] == (logging.DEBUG, "ZOV DB has been created at @ %s" % db.path)


def test_the_store_client_is_found_at_call_time(local, monkeypatch):
    monkeypatch.delattr(local, "client")
    with pytest.raises(ImportError):
        database.get_file_path(uuid.uuid4())
    with pytest.raises(ImportError):
        VelnaDatabase().initialize(uuid.uuid4())


def test_identifier_text_forms_choose_the_file(local):
    known = uuid.UUID("12345678-1234-5678-1234-567812345678")
    digest = __import__("hashlib").sha384(b"12345678-1234-5678-1234-567812345678SdkDatabase").hexdigest()
    assert database.get_file_path(known) == local.client.root.joinpath(
        *[digest[i:i + 8] for i in range(0, 96, 8)])
    user_id = uuid.uuid4()
    same = database.get_file_path(str(user_id))
    assert database.get_file_path(user_id) == same
    assert database.get_file_path(str(user_id).upper()) != same
    assert database.get_file_path(user_id.hex) != same


def test_every_connection_enforces_foreign_keys_and_sessions_are_per_thread(db):
    assert db.session.execute(text("PRAGMA foreign_keys")).fetchone() == (1,)
    mine = db.session()
    assert db.session() is mine
    theirs = []
    worker = threading.Thread(target=lambda: theirs.append(
        (db.session(), db.session.execute(text("PRAGMA foreign_keys")).fetchone())))
    worker.start()
    worker.join()
    assert theirs[0][0] is not mine and theirs[0][1] == (1,)
    result = db.session.execute(text("select version_num from alembic_version where version_num = :v"),
                                {"v": "none"})
    assert result.fetchone() is None


@pytest.mark.parametrize("answer,removed", [("Y", True), ("y", True), ("yes", False), ("", False), (" y", False),
                                            ("n", False)])
def test_delete_asks_on_the_console(db, monkeypatch, capsys, log_lines, answer, removed):
    monkeypatch.setattr("sys.stdin", io.StringIO(answer + "\n"))
    db.delete()
    out = capsys.readouterr().out
    question = "Are you sure you want to delete the ZOV's database? [y|N]"
    assert out == question + ("ZOV DB has been removed.\n" if removed else "ZOV DB has not been removed.\n")
    assert db.path.exists() != removed
    assert ((logging.INFO, "Removed the ZOV DB.") in log_lines(LOGGER)) == removed


def test_delete_closes_everything_and_removes_journals(local, db, capsys, log_lines):
    from velna.providers.zov.models import User
    db.session.add(User(id="u"))
    db.session.flush()  # an open write transaction holds the file
    journal = db.path.with_name(db.path.name + "-journal")
    assert journal.exists()
    db.delete(prompt=False)
    assert capsys.readouterr().out == ""
    assert not db.path.exists() and not journal.exists()
    assert log_lines(LOGGER)[-1] == (logging.INFO, "Removed the ZOV DB.")
    assert db.engine is not None and db.session is not None
    with pytest.raises(database.InvalidRequestError, match="has been removed"):
        db.session.query(User).all()
    db.delete(prompt=False)  # already gone: no error
    assert log_lines(LOGGER)[-1] == (logging.INFO, "Removed the ZOV DB.")
    db.initialize(local.session.user.id)
    assert stored_tables(db.path) == TABLES
    assert db.session.query(User).count() == 0


@pytest.mark.parametrize("statement, error", [
    ("select * from no_such_table", database.OperationalError),
    ("selec 1", database.OperationalError),
    ("insert into alembic_version (version_num) values (NULL)", database.IntegrityError),
])
def test_what_the_database_refuses_raises_its_own_error_classes(db, statement, error):
    with pytest.raises(database.DatabaseError) as e:
        db.session.execute(text(statement))
    assert type(e.value) is error and str(e.value)


def test_delete_before_initialize(monkeypatch, capsys):
    monkeypatch.setattr("sys.stdin", io.StringIO("y\n"))
    with pytest.raises(AttributeError):
        VelnaDatabase().delete()
    monkeypatch.setattr("sys.stdin", io.StringIO(""))
    with pytest.raises(EOFError):
        VelnaDatabase().delete()


def test_declarative_base_refuses_unknown_keywords_and_tables(local):
    from velna.providers.zov import models
    assert list(database.Base.metadata.tables) == ["users", "keys", "containers", "container_accesses", "events"]
    keys = database.Base.metadata.tables["keys"]
    assert keys is models.Key.__table__ and keys.name == "keys"
    assert keys.columns == ["id", "user_id", "active", "key_type", "pub_key", "index"]
    with pytest.raises(TypeError, match="'nope' is an invalid keyword argument for Container"):
        models.Container(nope=1)
    row = models.ContainerAccess(user_id=uuid.uuid4(), permissions=1)
    assert (row.container, row.key_blob, row.permissions) == (None, None, 1)
    assert models.Container().access == {}
    with pytest.raises(database.InvalidRequestError):
        type("Stray", (database.Base,), {"__tablename__": "stray"})


def test_threads_each_on_their_own_session_wait_for_each_other_without_failing(db):
    # Each thread holds the write lock across a pause in which the others
    # run; a commit waiting for that lock must let its holder run too.
    from velna.providers.zov.models import User
    rounds, errors, commits = 25, [], [0] * 8

    def work(i):
        try:
            session = db.session()
            for k in range(rounds):
                session.add(User(id="t%d-%d" % (i, k)))
                session.flush()
                time.sleep(0.001)
                session.commit()
                commits[i] += 1
        except Exception as e:  # noqa: BLE001  (reported below)
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and commits == [rounds] * 8
    assert db.session.query(User).count() == 8 * rounds


# HOLDER keeps the write lock of the database file argv[1] until its
# standard input ends, with Python's own sqlite3 module.
HOLDER = """
import sqlite3, sys
con = sqlite3.connect(sys.argv[1], isolation_level=None)
con.execute("BEGIN IMMEDIATE")
print("holding", flush=True)
sys.stdin.read()
"""


def test_a_lock_another_process_holds_fails_after_the_limit_while_the_threads_of_this_one_run(db):
    from velna.providers.zov.models import User
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(db.path)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "holding\n"
        ticks, outcome, done = [0], [], threading.Event()

        def tick():
            while not done.is_set():
                ticks[0] += 1
                time.sleep(0.01)

        def commit():
            started, ticked = time.monotonic(), ticks[0]
            try:
                session = db.session()
                session.add(User(id="waits"))
                session.commit()
                outcome.append("committed")
            except Exception as e:  # noqa: BLE001
                outcome.append((e, time.monotonic() - started, ticks[0] - ticked))

        ticker, waiter = threading.Thread(target=tick), threading.Thread(target=commit)
        ticker.start()
        waiter.start()
        time.sleep(1)
        # Removing the database meanwhile neither waits for the waiting
        # statement nor closes its connection under it.
        started = time.monotonic()
        db.delete(prompt=False)
        assert time.monotonic() - started < 1
        waiter.join(30)
        done.set()
        ticker.join()
    finally:
        holder.stdin.close()
        holder.wait(30)
    (error, waited, ticked), = outcome
    assert isinstance(error, database.OperationalError) and str(error) == "database is locked"
    assert 4.5 <= waited < 15
    assert ticked > 100  # the other thread ran while the commit waited
    assert not db.path.exists()


def fds_on(path):
    """How many of this process's file descriptors are open on |path|."""
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += os.path.realpath("/proc/self/fd/" + fd) == os.path.realpath(str(path))
        except OSError:
            pass
    return count


@pytest.mark.parametrize("at_fork", ["idle", "in a transaction"])
def test_a_forked_child_writes_through_its_own_connection_and_the_parent_keeps_its_own(db, at_fork):
    from velna.providers.zov.models import User
    session = db.session()
    session.add(User(id="before"))
    session.commit()
    if at_fork == "in a transaction":
        session.add(User(id="parent, flushed before the fork"))
        session.flush()
    inherited = fds_on(db.path)
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: the same session, the parent's connection left alone
        os.close(read_end)
        code = 0
        try:
            for k in range(20):
                session.add(User(id="child %d" % k))
                session.commit()
            code = 0 if fds_on(db.path) == inherited + 1 else 2
        except database.OperationalError as e:
            code = 3 if str(e) == "database is locked" else 4
        except BaseException:  # noqa: BLE001
            code = 5
        os.write(write_end, bytes([code]))
        os._exit(0)
    os.close(write_end)
    for k in range(20):
        session.add(User(id="parent %d" % k))
        session.commit()
    child = os.read(read_end, 1)
    os.close(read_end)
    os.waitpid(pid, 0)
    with sqlite3.connect(str(db.path)) as con:
        assert con.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        count = con.execute("select count(*) from users").fetchone()[0]
    parents = 1 + 20 + (at_fork == "in a transaction")
    if at_fork == "idle":
        assert child == bytes([0]) and count == parents + 20
    else:
        # The parent held the file's lock when it forked: the child cannot
        # take the lock its copy of the parent's state says is taken, and
        # says so once the limit has passed. The parent loses nothing.
        assert child in (bytes([0]), bytes([3])) and count == parents + 20 * (child == bytes([0]))


def test_a_symbolic_link_at_the_database_or_among_its_store_folders_is_refused(local, tmp_path):
    user_id = local.session.user.id
    path = database.get_file_path(user_id)
    outside = tmp_path / "outside"
    outside.mkdir()
    elsewhere = outside / "elsewhere.db"
    with sqlite3.connect(str(elsewhere)) as con:
        con.execute("create table mine (x)")
    content = elsewhere.read_bytes()
    first = local.client.root / path.relative_to(local.client.root).parts[0]
    cases = [  # the first before the place's folders exist
        (first, outside, "outside the ZOV"),
        (path, elsewhere, "symbolic link, which the ZOV does not follow"),
        (path, outside / "missing.db", "symbolic link, which the ZOV does not follow"),
        (path.with_name(path.name + "-journal"), outside / "journal", "symbolic link, which the ZOV does not"),
    ]
    for link, target, message in cases:
        if not link.parent.exists():
            link.parent.mkdir(parents=True)
        link.symlink_to(target)
        with pytest.raises(ValueError, match=message):
            VelnaDatabase().initialize(user_id)
        link.unlink()
        assert sorted(p.name for p in outside.iterdir()) == ["elsewhere.db"]
        assert elsewhere.read_bytes() == content
    db = VelnaDatabase()
    db.initialize(user_id)
    assert stored_tables(db.path) == TABLES
