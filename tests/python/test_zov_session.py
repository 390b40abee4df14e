"""The local database's session as a unit of work, on real encrypted SQLite
files: what only velna does (the sound results where SQLAlchemy 1.4's own
order fails), the identity map that lets unused objects go, the failed
state, the error classes, and the per-thread registry. What velna does as
SQLAlchemy does is compared side by side in test_session_cases.py and
test_session_sequences.py; here the end states are read back from the file
by a fresh session of each library."""
import datetime
import gc
import sqlite3
import threading
import uuid
import weakref

import pytest

from zov_fixtures import database_key_of, db, local  # noqa: F401  (fixtures)

from velna.providers.zov import database, models

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning", "ignore::UserWarning")

UTC = datetime.timezone.utc
T = datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=UTC)
C1, C2, C3 = (uuid.UUID(int=i) for i in (1, 2, 3))
U1, U2 = uuid.UUID(int=0x101), uuid.UUID(int=0x102)


def container(cid, length=1):
    return models.Container(id=cid, length=length, synced_at=T, portion="all")


def entry(user, permissions=1, **kw):
    return models.ContainerAccess(user_id=user, permissions=permissions, key_blob=b"k", **kw)


@pytest.fixture(scope="module")
def ref():
    pytest.importorskip("sqlalchemy_utils")
    import zov_reference
    return zov_reference.build()


def end_state(db, local, ref):
    """What the file holds, as a fresh velna session and a fresh SQLAlchemy
    session read it (they must agree): containers by id with their length
    and their access rows (user, permissions), and keys by id."""
    def read(s, ns):
        return ({c.id: (c.length, sorted((u, e.permissions) for u, e in c.access.items()))
                 for c in s.query(ns.Container).all()},
                {k.id: (k.user_id, k.key_type, k.index) for k in s.query(ns.Key).all()})
    ours = read(database.sessionmaker(db.engine)(), models)
    theirs_session = ref.open_session(db.path, database_key_of(local.session.user))
    theirs = read(theirs_session, ref)
    theirs_session.close()
    assert ours == theirs
    return ours


# --- sound results where SQLAlchemy's fixed order fails -----------------------

def renamed_and_reused(s):
    c = s.get(models.Container, C1)
    c.id = C2                   # the access rows follow their container
    s.add(container(C1, 7))     # and a new container takes the old key


def deleted_and_renamed_onto(s):
    s.delete(s.get(models.Container, C1))  # its access rows go with it
    s.get(models.Container, C3).id = C1


def swapped(s):
    a, b = s.get(models.Container, C1), s.get(models.Container, C3)
    a.id, b.id = C3, C1


def moved_out_of_a_deleted_container(s):
    c1, c3 = s.get(models.Container, C1), s.get(models.Container, C3)
    c3.access[U2] = c1.access.pop(U2)  # moved before its container goes
    s.delete(c1)


def moved_into_a_renamed_container(s):
    c1, c3 = s.get(models.Container, C1), s.get(models.Container, C3)
    s.delete(c1)
    c3.id = C1                          # takes the deleted container's key
    c3.access[U2] = c1.access.pop(U2)   # and the entry moves along into it


@pytest.mark.parametrize("change, containers", [
    (renamed_and_reused, {C1: (7, []), C2: (1, [(U1, 1), (U2, 2)]), C3: (3, [(U1, 3)])}),
    (deleted_and_renamed_onto, {C1: (3, [(U1, 3)])}),
    (swapped, {C3: (1, [(U1, 1), (U2, 2)]), C1: (3, [(U1, 3)])}),
    (moved_out_of_a_deleted_container, {C3: (3, [(U1, 3), (U2, 2)])}),
    (moved_into_a_renamed_container, {C1: (3, [(U1, 3), (U2, 2)])}),
])
def test_renames_reused_keys_and_moves_in_one_flush(db, local, ref, change, containers):
    s = db.session
    c1, c3 = container(C1, 1), container(C3, 3)
    c1.access[U1], c1.access[U2] = entry(U1, 1), entry(U2, 2)
    c3.access[U1] = entry(U1, 3)
    s.add_all([c1, c3])
    s.commit()
    s.close()
    change(s)
    s.commit()
    assert end_state(db, local, ref)[0] == containers
    # The session's own objects follow what the file holds.
    s.close()
    for cid, (length, rows) in containers.items():
        got = s.get(models.Container, cid)
        assert got.length == length and sorted((u, e.permissions) for u, e in got.access.items()) == rows
        assert all(e.container is got and e.container_id == cid for e in got.access.values())


def test_keys_hand_over_and_swap_unique_triples(db, local, ref):
    s = db.session
    keys = [models.Key(user_id=U1, key_type="signingKeys", pub_key=b"p", index=i) for i in range(3)]
    s.add_all(keys)
    s.commit()
    ids = [k.id for k in keys]
    keys[0].index, keys[1].index = 1, 0  # a swap
    s.delete(keys[2])                    # and index 2 handed over to a new key
    fresh = models.Key(user_id=U1, key_type="signingKeys", pub_key=b"q", index=2)
    s.add(fresh)
    s.commit()
    stored = end_state(db, local, ref)[1]
    # The delete went first: the new key takes the id after the largest left.
    assert stored == {ids[0]: (U1, "signingKeys", 1), ids[1]: (U1, "signingKeys", 0),
                      fresh.id: (U1, "signingKeys", 2)}
    assert fresh.id == ids[2]


def test_a_deleted_container_takes_its_entries_along(db, local, ref):
    s = db.session
    c1 = container(C1)
    c1.access[U1] = e1 = entry(U1)
    s.add(c1)
    s.commit()
    pending = entry(U2)
    c1.access[U2] = pending   # not written yet
    s.delete(c1)
    s.commit()
    assert end_state(db, local, ref) == ({}, {})
    # The written entry was deleted through the session; the other was
    # written and the foreign key took it along: a read finds it gone.
    assert e1 not in s and pending in s
    assert e1.permissions == 1  # a deleted object keeps what it held
    with pytest.raises(database.ObjectDeletedError):
        pending.permissions


# --- the identity map -----------------------------------------------------------

def test_objects_nobody_holds_leave_the_identity_map(db):
    s = db.session
    s.add_all([container(uuid.UUID(int=100 + i)) for i in range(200)])
    s.commit()
    s.close()
    rows = s.query(models.Container).all()
    kept, changed = rows[0], rows[1]  # one held, one changed and then let go
    changed.length = 99
    ref_to_other = weakref.ref(rows[2])
    del rows
    gc.collect()
    # What nobody refers to is gone; what is held or changed stays, and is
    # the very object the session gives again.
    assert ref_to_other() is None
    changed_id = changed.id
    del changed
    gc.collect()
    assert [c.id for c in s.dirty] == [changed_id]
    assert s.get(models.Container, kept.id) is kept
    assert s.query(models.Container).filter_by(id=kept.id).one() is kept  # writes the change first
    assert s.dirty == []
    s.commit()
    assert s.get(models.Container, changed_id).length == 99
    # A container and its entries refer to each other: the collector frees
    # them together, and the session holds none of them any more.
    c = s.get(models.Container, uuid.UUID(int=150))
    c.access[U1] = entry(U1)
    s.commit()
    probe = weakref.ref(c.access[U1])
    assert c.access[U1].container is c  # a cycle: the entry refers to its container
    del c
    gc.collect()
    assert probe() is None
    assert s.query(models.ContainerAccess).count() == 1


# --- failures ------------------------------------------------------------------

def test_a_failed_flush_keeps_the_session_failed_until_rollback(db):
    s = db.session
    s.add(container(C1))
    s.commit()
    first = models.Key(user_id=U1, key_type="signingKeys", pub_key=b"p", index=0)
    s.add(first)
    s.flush()  # written in this transaction, then the transaction fails
    key = models.Key(user_id=U1, key_type="signingKeys", pub_key=b"p", index=1)
    s.add_all([key, container(C1)])
    with pytest.raises(database.IntegrityError) as failed:
        s.commit()
    assert "UNIQUE constraint failed: containers.id" in str(failed.value)
    assert not s.is_active and s.new == [] and key not in s and first not in s
    # The key the database gave the row of the failed flush is void; the
    # earlier flush's stays, as SQLAlchemy leaves it.
    assert key.id is None and first.id == 1
    for use in (s.commit, lambda: s.query(models.Container).all(), lambda: s.get(models.Container, C2),
                lambda: s.execute(database.text("select 1"))):
        with pytest.raises(database.PendingRollbackError) as e:
            use()
        assert str(e.value).endswith("Original exception was: UNIQUE constraint failed: containers.id")
    s.flush()  # nothing to write: nothing refused
    s.rollback()
    assert s.is_active and s.query(models.Key).count() == 0
    s.add(key)
    s.commit()
    assert key.id == 1


def test_an_update_that_finds_no_row_fails(db):
    s = db.session
    s.add(container(C1))
    s.commit()
    c = s.get(models.Container, C1)
    other = database.sessionmaker(db.engine)()
    other.delete(other.get(models.Container, C1))
    other.commit()
    c.length = 5
    with pytest.raises(database.StaleDataError, match="expected to update 1 row"):
        s.commit()
    s.rollback()


def test_error_classes_descend_as_sqlalchemys(ref):
    import sqlalchemy.exc as sa_exc
    import sqlalchemy.orm.exc as orm_exc
    names = ["InvalidRequestError", "PendingRollbackError", "DetachedInstanceError", "ObjectDeletedError",
             "NoResultFound", "MultipleResultsFound", "UnmappedInstanceError", "StaleDataError", "FlushError",
             "DatabaseError", "IntegrityError", "OperationalError"]

    def theirs(name):
        return getattr(orm_exc, name, None) or getattr(sa_exc, name)
    for a in names + ["SQLAlchemyError"]:
        for b in names + ["SQLAlchemyError"]:
            assert issubclass(getattr(database, a), getattr(database, b)) == issubclass(theirs(a), theirs(b)), \
                (a, b)


def test_messages_name_the_object(db):
    s = db.session
    c = container(C1)
    pattern = r"Instance '<Container at 0x[0-9a-f]+>' is not persisted"
    with pytest.raises(database.InvalidRequestError, match=pattern):
        s.delete(c)
    s.add(c)
    s.commit()
    s.close()
    with pytest.raises(database.DetachedInstanceError,
                       match=r"Instance <Container at 0x[0-9a-f]+> is not bound to a Session; attribute refresh"):
        c.length
    with pytest.raises(database.UnmappedInstanceError, match="Class 'builtins.int' is not mapped"):
        5 in s


@pytest.mark.parametrize("state", ["transient", "persistent", "expired", "detached"])
def test_a_name_the_class_does_not_map_is_an_attribute_error(db, state):
    s = db.session
    c = container(C1)
    if state != "transient":
        s.add(c)
        s.commit()
    if state == "persistent":
        c.length
    if state == "detached":
        s.close()
    with pytest.raises(AttributeError, match="'Container' object has no attribute 'nothing'"):
        c.nothing
    assert not hasattr(c, "_sa_instance_state") and getattr(c, "nothing", 5) == 5
    c.nothing = 6  # a plain attribute, as on any object
    assert c.nothing == 6 and c not in s.dirty


# --- the per-thread registry ------------------------------------------------------

def test_the_registry_forwards_to_each_threads_session(db):
    registry = db.session
    c = container(C1)
    registry.add(c)
    assert c in registry and registry.new == [c] and registry.is_active
    registry.commit()
    c.length = 4
    assert registry.dirty == [c]
    with registry.no_autoflush:
        assert registry.query(models.Container).filter_by(length=4).count() == 0
    registry.expire(c, ["length"])
    assert c.length == 1 and registry.dirty == []
    registry.delete(c)
    assert registry.deleted == [c]
    registry.expire_all()
    registry.expunge(c)
    assert c not in registry and registry.deleted == []
    mine = registry()
    seen = []
    worker = threading.Thread(target=lambda: seen.append((registry() is not mine, c in registry)))
    worker.start()
    worker.join()
    assert seen == [(True, False)]
    registry.expunge_all()
    registry.refresh(registry.get(models.Container, C1))


# --- side by side with SQLAlchemy: steps whose every result must agree ----------

NEW_C1 = 'c1 = Container(id=C1, length=1, synced_at=T, portion="all")'
NEW_C2 = 'c2 = Container(id=C2, length=1, synced_at=T, portion="all")'
NEW_E1 = 'e1 = ContainerAccess(user_id=U1, permissions=1, key_blob=b"k")'
NEW_E2 = 'e2 = ContainerAccess(user_id=U2, container_id=C2, permissions=2, key_blob=b"k")'

SIDE_BY_SIDE = {
    # The cascade of a put reaches the entry it replaces, which the
    # collection holds until the new one is stored.
    "the entry a put replaces is cascaded to": [
        NEW_C1, NEW_E1, NEW_E2, "s.add(e2)", "c1.access[U1] = e1", "c1.access[U1] = e2", "s.rollback()"],
    # A container whose collection alone changed is not read by the flush,
    # and one that is read (for the key a new one takes) leaves its
    # collection, changed while not loaded, to its own load: when the
    # flush fails, the containers (inserted in this transaction) leave the
    # session as far as they were read.
    "a flush leaves alone an expired container whose collection alone changed": [
        NEW_C1, "c1.access[U1] = " + NEW_E1.split(" = ", 1)[1], NEW_C2, "s.add_all([c1, c2])", "s.flush()",
        "e1 = c1.access[U1]", "s.expire(c1)  # no load", "s.expire(c2)  # no load", "e1.container = c2  # no load",
        'c3 = Container(id=C2, length=3, synced_at=T, portion="all")  # no load', "s.add(c3)  # no load",
        "s.flush()  # no load", "s.rollback()  # no load", "x = c1.length"],
    # An object deleted again after its delete was committed is no longer
    # deleted once the transaction rolls back.
    "a rollback takes back a delete made again": [
        NEW_C1, "s.add(c1)", "s.commit()", "s.delete(c1)", "s.commit()", "s.delete(c1)", "s.rollback()",
        "s.add(c1)", "s.close()", "x = c1.length"],
    # Setting the container of an entry whose foreign key expired reads
    # nothing; putting it into a loaded collection reads its key, and so
    # the entry.
    "a back reference set reads the entry only for a loaded collection": [
        NEW_C1, "c1.access[U1] = " + NEW_E1.split(" = ", 1)[1], NEW_C2, "s.add_all([c1, c2])", "s.commit()",
        "e1 = c1.access[U1]", "s.expire(e1)  # no load", "s.expire(c2)  # no load", "e1.container = c2  # no load",
        "s.expire(e1)  # no load", "n = len(c2.access)  # no load", "e1.container = c1  # no load",
        "s.commit()"],
    # An entry put again under its own key goes out and in again: the
    # session refuses it when its delete was written.
    "an entry deleted and put back under its key is refused": [
        NEW_C1, "c1.access[U1] = " + NEW_E1.split(" = ", 1)[1], "s.add(c1)", "s.commit()", "e1 = c1.access[U1]",
        "s.delete(e1)", "s.flush()", "c1.access[U1] = e1", "s.rollback()"],
    # A back reference set that the parent's session refuses leaves the
    # parent's collection as it was.
    "a refused back reference leaves the collection as it was": [
        NEW_C1, "c1.access[U1] = " + NEW_E1.split(" = ", 1)[1], NEW_C2,
        'c2.access[U1] = e2 = ContainerAccess(user_id=U1, permissions=2, key_blob=b"k")', "s.add_all([c1, c2])",
        "s.commit()", "s.delete(e2)", "s.commit()", "n = len(c1.access)", "e2.container = c1", "s.commit()"],
    # A pop from the untouched collection of a new container leaves what it
    # held before unknown: the cascade then fails on None there; a put
    # first keeps it known, and the cascade passes None by.
    "None in a collection after a first pop": [
        NEW_C1, "p = c1.access.pop(U2, None)", "c1.access[U1] = None", "s.add(c1)", NEW_C2, "c2.access[U1] = None",
        "p = c2.access.pop(U2, None)", "s.add(c2)", "s.commit()"],
}


@pytest.mark.parametrize("name", list(SIDE_BY_SIDE))
def test_side_by_side_with_sqlalchemy(name, db, local, tmp_path):
    pytest.importorskip("sqlalchemy_utils")
    import session_oracle as so
    steps = []
    for text in SIDE_BY_SIDE[name]:
        full = not text.endswith("  # no load")
        steps.append(so.Step(text if full else text[:-len("  # no load")], full=full))
    references = so.References(tmp_path, database_key_of(local.session.user))
    outcome = so.run_sequence(steps, so.VelnaSide(db), references)
    assert not outcome.differs, outcome.report(name)
