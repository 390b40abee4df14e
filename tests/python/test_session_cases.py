"""Named cases of the local database's session, each a list of steps run on
velna and on SQLAlchemy 1.4's default Session side by side and compared
after every step (session_oracle.py).

A case is written as a user of the table classes writes it, one step a
line; indented lines continue the step above. A step that ends in
"# -> ErrorName" must raise that error on SQLAlchemy; every other step must
not raise there. After a step marked "# no load" only what loads nothing is
read (the full reading would load what the step expired). Each case also
runs on two SQLAlchemy sessions, which checks that it says what SQLAlchemy
does and that SQLAlchemy does it the same way every time.
"""
import re

import pytest

import session_oracle as so
from zov_fixtures import database_key_of, db, local  # noqa: F401  (fixtures)

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")

NEW_C1 = 'c1 = Container(id=C1, length=1, synced_at=T, portion="all")'
NEW_C2 = 'c2 = Container(id=C2, length=1, synced_at=T, portion="all")'
# A committed container, expired by the commit, and an entry added by its
# container_id alone; nothing is read in between.
PENDING_E1_OF_EXPIRED_C1 = "\n".join([
    NEW_C1, "s.add(c1)", "s.commit()  # no load",
    'e1 = ContainerAccess(user_id=U1, container_id=C1, permissions=1, key_blob=b"k")  # no load',
    "s.add(e1)  # no load"])
# A committed container with one access entry, of U1.
C1_WITH_AN_ENTRY = "\n".join([NEW_C1, 'c1.access[U1] = ContainerAccess(user_id=U1, permissions=1, key_blob=b"k")',
                              "s.add(c1)", "s.commit()"])
# A committed key and a new one of the same user, key type and index.
KEY_AND_A_NEW_TWIN = "\n".join(['k1 = Key(user_id=U1, key_type="signingKeys", pub_key=b"p", index=0)',
                                "s.add(k1)", "s.commit()",
                                'k2 = Key(user_id=U1, key_type="signingKeys", pub_key=b"p", index=0)',
                                "s.add(k2)"])
# Two committed keys of one user and key type, with the indexes 0 and 1.
TWO_KEYS = "\n".join(['k1 = Key(user_id=U1, key_type="signingKeys", pub_key=b"p", index=0)',
                      'k2 = Key(user_id=U1, key_type="signingKeys", pub_key=b"p", index=1)',
                      "s.add_all([k1, k2])", "s.commit()"])

CASES = {
    # --- what a commit stores ----------------------------------------------
    "an entry moves by being put into another container's access": f"""
        {NEW_C1}
        {NEW_C2}
        c1.access[U1] = e1 = ContainerAccess(user_id=U1, permissions=1, key_blob=b"k")
        s.add_all([c1, c2])
        s.commit()
        c2.access[U1] = c1.access.pop(U1)
        s.commit()
        s.close()
        g1 = s.get(ContainerAccess, (U1, C2))
        g2 = s.get(ContainerAccess, (U1, C1))
        """,
    "an entry moves by having its container set": f"""
        {NEW_C1}
        {NEW_C2}
        e1 = ContainerAccess(user_id=U1, container_id=C1, permissions=1, key_blob=b"k")
        s.add_all([c1, c2, e1])
        s.commit()
        e1.container = c2
        s.commit()
        s.expire_all()
        n1 = s.query(ContainerAccess).filter_by(container_id=C2).count()
        """,
    "an entry made with its container joins the session through it": f"""
        {NEW_C1}
        s.add(c1)
        s.commit()
        e1 = ContainerAccess(user_id=U1, container=c1, permissions=1, key_blob=b"k")
        e2 = ContainerAccess(user_id=U2, permissions=2, key_blob=b"k")
        e2.container = c1
        s.commit()
        s.close()
        n1 = s.query(ContainerAccess).filter_by(container_id=C1).count()
        """,
    "a container made with an entry's container joins the session through the entry": f"""
        {NEW_C1}
        s.add(c1)
        c1.access[U1] = e1 = ContainerAccess(user_id=U1, permissions=1, key_blob=b"k")
        {NEW_C2}
        e1.container = c2
        s.commit()
        """,
    "an entry moved to another container and deleted takes that container's id in memory": f"""
        {C1_WITH_AN_ENTRY}
        {NEW_C2}
        s.add(c2)
        s.commit()
        e1 = c1.access[U1]
        c2.access[U1] = e1
        s.delete(e1)
        s.commit()
        v1 = e1.container_id
        """,
    "an entry put into one container's access while naming another is stored under the first": f"""
        {NEW_C1}
        {NEW_C2}
        s.add_all([c1, c2])
        s.commit()
        e1 = ContainerAccess(user_id=U1, container_id=C2, permissions=1, key_blob=b"k")
        c1.access[U1] = e1
        s.commit()
        g1 = s.get(ContainerAccess, (U1, C1))
        g2 = s.get(ContainerAccess, (U1, C2))
        """,
    "a renamed container takes its access rows along": f"""
        {NEW_C1}
        c1.access[U1] = e1 = ContainerAccess(user_id=U1, permissions=1, key_blob=b"k")
        s.add(c1)
        s.commit()
        c1.id = C2
        s.commit()
        g1 = s.get(ContainerAccess, (U1, C2))
        s.close()
        n1 = s.query(ContainerAccess).filter_by(container_id=C2).count()
        """,
    # Putting a deleted entry in place of a new one fails after the new one
    # left the collection's back reference but before it left the
    # collection: the new one still is stored under the container.
    "a new entry whose put-in replacement was refused stays under its container": f"""
        {NEW_C1}
        s.add(c1)
        e1 = ContainerAccess(user_id=U1, container=c1, permissions=1, key_blob=b"k")
        s.commit()  # no load
        s.delete(e1)
        e2 = ContainerAccess(user_id=U1, container=c1, permissions=2, key_blob=b"k")
        c1.access[U1] = e1  # -> InvalidRequestError  # no load
        s.commit()
        """,

    # --- what a read sees ----------------------------------------------------
    "a query sees a changed column, primary key and collection": f"""
        {NEW_C1}
        s.add(c1)
        s.commit()
        c1.type = "b"
        n1 = s.query(Container).filter_by(type="b").count()
        c1.id = C2
        g1 = s.get(Container, C2)
        g2 = s.get(Container, C1)
        c1.access[U1] = ContainerAccess(user_id=U1, permissions=1, key_blob=b"k")
        n2 = s.query(ContainerAccess).filter_by(container_id=C2).count()
        s.rollback()
        n3 = s.query(ContainerAccess).count()
        v1 = c1.id
        """,
    "reading an expired attribute flushes first": f"""
        {PENDING_E1_OF_EXPIRED_C1}
        v1 = len(c1.access)
        v2 = e1.container
        """,
    "an entry added by its container_id alone is found through the relationship after a flush": f"""
        {PENDING_E1_OF_EXPIRED_C1}
        s.flush()  # no load
        v1 = e1.container
        v2 = len(c1.access)
        v3 = len(c1.access)
        """,
    "a lazy load of a container after a change of the foreign key": f"""
        {NEW_C1}
        {NEW_C2}
        e1 = ContainerAccess(user_id=U1, container_id=C1, permissions=1, key_blob=b"k")
        s.add_all([c1, c2, e1])
        s.commit()
        s.close()  # no load
        g1 = s.get(ContainerAccess, (U1, C1))  # no load
        g1.container_id = C2  # no load
        v1 = g1.container
        v2 = len(v1.access)
        n1 = s.query(ContainerAccess).filter_by(container_id=C2).count()
        """,
    "an entry's container set again to the same one is no change to write": f"""
        {NEW_C1}
        s.add(c1)
        s.commit()
        e1 = ContainerAccess(user_id=U1, container=c1, permissions=1, key_blob=b"k")
        c1.access[U2] = e2 = ContainerAccess(user_id=U2, permissions=1, key_blob=b"k")
        s.flush()
        e1.container = c1
        s.expire(c1)  # no load
        s.delete(e2)  # no load
        s.flush()
        v1 = len(c1.access)
        """,
    "a flush that deletes an entry does not read its container": f"""
        e1 = ContainerAccess(user_id=U1, container_id=C1, permissions=1, key_blob=b"k")
        s.add(e1)
        v1 = e1.container
        with other() as o:  # no load
            o.add(Container(id=C1, length=7, synced_at=T, portion="all"))
        g1 = s.get(ContainerAccess, (U1, C1))  # no load
        s.delete(g1)
        v2 = len(e1.container.access)
        """,
    "a flush that deletes an entry takes its container from the session": f"""
        {NEW_C1}
        s.add(c1)
        e1 = ContainerAccess(user_id=U1, container_id=C1, permissions=1, key_blob=b"k")
        s.add(e1)
        s.flush()
        s.delete(e1)
        s.expire_all()  # no load
        s.commit()
        v1 = e1.container
        """,
    "a loaded collection is not reloaded by a flush": f"""
        {NEW_C1}
        s.add(c1)
        s.commit()
        v1 = len(c1.access)
        s.add(ContainerAccess(user_id=U1, container_id=C1, permissions=1, key_blob=b"k"))
        s.flush()
        v2 = len(c1.access)
        s.expire(c1)
        v3 = len(c1.access)
        """,
    "rollback expires what the session keeps and forgets what was pending": f"""
        {NEW_C1}
        s.add(c1)
        s.commit()
        c1.type = "x"
        {NEW_C2}
        s.add(c2)
        s.rollback()  # no load
        v1 = c1.type
        g1 = s.get(Container, C1)
        v2 = c2 in s
        g2 = s.get(Container, C2)
        """,
    "expire, refresh and expire_all see what another session committed": f"""
        {NEW_C1}
        s.add(c1)
        s.commit()
        v1 = c1.type
        with other() as o:
            o.get(Container, C1).type = "a"
        v2 = c1.type
        s.expire(c1)  # no load
        v3 = c1.type
        with other() as o:
            o.get(Container, C1).type = "b"
        s.refresh(c1)
        v4 = c1.type
        with other() as o:
            o.get(Container, C1).type = "c"
        s.expire_all()  # no load
        v5 = c1.type
        """,
    "expire and refresh drop a change not yet flushed": f"""
        {NEW_C1}
        s.add(c1)
        s.commit()
        c1.type = "x"
        s.expire(c1)  # no load
        v1 = c1.type
        c1.length = 5
        s.refresh(c1)
        v2 = c1.length
        s.commit()
        """,
    "a flush that a load of a parent runs reads that parent first": f"""
        {NEW_C1}
        s.add(c1)
        s.commit()  # no load
        with other() as o:  # no load
            o.delete(o.get(Container, C1))
        e1 = ContainerAccess(user_id=U1, container=c1, permissions=1, key_blob=b"k")  # no load
        v1 = c1.length  # -> ObjectDeletedError
        s.rollback()
        """,
    "a row deleted by another session cannot be reloaded": f"""
        {NEW_C1}
        s.add(c1)
        s.commit()
        with other() as o:
            o.delete(o.get(Container, C1))
        s.expire(c1)  # no load
        v1 = c1.type  # -> ObjectDeletedError
        s.refresh(c1)  # -> InvalidRequestError
        g1 = s.get(Container, C1)
        """,
    "a deleted object keeps its values once the delete is committed": f"""
        {NEW_C1}
        s.add(c1)
        s.commit()
        s.delete(c1)
        v1 = c1 in s
        s.flush()
        v2 = c1 in s
        s.commit()
        v3 = c1.length
        g1 = s.get(Container, C1)
        """,

    # Reading the collection of a deleted container flushes the delete
    # first, then reads the rows as they stand after it (none).
    "the collection of a deleted container read after its delete is flushed is empty": f"""
        {NEW_C1}
        s.add(c1)  # no load
        e1 = ContainerAccess(user_id=U1, container_id=C1, permissions=1, key_blob=b"k")
        s.add(e1)
        s.flush()  # no load
        s.delete(c1)
        """,
    # --- failures --------------------------------------------------------------
    # Refreshed (expired first), the entry no longer shows where it went: the
    # collection it left finds it orphaned, and its key cannot be cleared.
    "an entry refreshed after it moved to another container is orphaned by the one it left": f"""
        {NEW_C1}
        {NEW_C2}
        s.add_all([c1, c2])
        e1 = ContainerAccess(user_id=U1, permissions=1, key_blob=b"k")
        c1.access[U1] = e1
        s.flush()
        e1.container = c2  # no load
        s.refresh(e1)  # -> AssertionError
        """,
    "a failed commit leaves the session failed until rollback": f"""
        {KEY_AND_A_NEW_TWIN}
        s.commit()  # -> IntegrityError
        n1 = s.query(Key).count()  # -> PendingRollbackError
        s.commit()  # -> PendingRollbackError
        s.flush()
        s.rollback()
        v1 = k2 in s
        n2 = s.query(Key).count()
        v2 = k1.index
        """,
    "a flush that fails before it inserts a key gives the key no id": """
        k1 = Key(user_id=U1, key_type="signingKeys", pub_key=b"p", index=0)
        c1 = Container(id=C1, synced_at=T, portion="all")
        s.add_all([k1, c1])
        s.flush()  # -> IntegrityError
        v1 = k1.id
        s.rollback()
        v2 = k1.id
        s.add(k1)
        s.commit()
        v3 = k1.id
        """,
    "a key inserted by a failed flush leaves the session and keeps its id": """
        k1 = Key(user_id=U1, key_type="signingKeys", pub_key=b"p", index=0)
        s.add(k1)
        s.commit()
        k2 = Key(user_id=U2, key_type="signingKeys", pub_key=b"p", index=0)
        k3 = Key(user_id=U1, key_type="signingKeys", pub_key=b"p", index=0)
        s.add_all([k2, k3])
        s.flush()  # -> IntegrityError
        v1 = k2.id
        v2 = k2 in s
        s.rollback()
        v3 = k2.id
        s.add(k2)
        s.commit()
        v4 = k2.id
        g1 = s.get(Key, 2)
        """,
    "a key a failed flush let go while expired cannot be given a new id": """
        k1 = Key(user_id=U2, key_type="derivationKeys", pub_key=b"p", index=1)
        s.add(k1)
        s.flush()  # no load
        s.expire_all()  # no load
        k2 = Key(user_id=U2, key_type="derivationKeys", pub_key=b"p", index=1, active=False)  # no load
        s.add(k2)
        k1.id = 2  # -> DetachedInstanceError
        s.rollback()
        """,
    "an object inserted and deleted in a rolled-back transaction can be added again": f"""
        {NEW_C1}
        s.add(c1)
        s.flush()
        s.delete(c1)
        s.flush()
        s.rollback()
        e1 = ContainerAccess(user_id=U1, container=c1, permissions=1, key_blob=b"k")
        s.add(e1)
        s.commit()
        """,
    "a rolled-back insert keeps its id": """
        k1 = Key(user_id=U1, key_type="signingKeys", pub_key=b"p", index=0)
        s.add(k1)
        s.flush()
        v1 = k1.id
        s.rollback()
        v2 = k1.id
        v3 = k1 in s
        k2 = Key(user_id=U2, key_type="signingKeys", pub_key=b"p", index=0)
        s.add(k2)
        s.commit()
        v4 = k2.id
        """,
    "a missing required column fails the flush": """
        c1 = Container(id=C1, length=1, portion="all")
        s.add(c1)
        s.flush()  # -> IntegrityError
        s.rollback()
        c1.synced_at = T
        s.add(c1)
        s.commit()
        """,
    "an entry naming no container fails the flush": """
        e1 = ContainerAccess(user_id=U1, container_id=C3, permissions=1, key_blob=b"k")
        s.add(e1)
        s.commit()  # -> IntegrityError
        s.rollback()
        """,
    "a new entry's container set to None fails the flush after the keys are written": """
        e1 = ContainerAccess(user_id=U1, container_id=C1, permissions=1, key_blob=b"k")
        s.add(e1)
        e1.container = None
        k1 = Key(user_id=U1, key_type="derivationKeys", pub_key=b"p", index=1)
        s.add(k1)
        s.commit()  # -> AssertionError
        v1 = k1.id
        """,
    "a second object with a held primary key": f"""
        {NEW_C1}
        s.add(c1)
        s.commit()
        c9 = Container(id=C1, length=2, synced_at=T, portion="all")
        s.add(c9)
        s.flush()  # -> IntegrityError
        s.rollback()
        v1 = c9 in s
        v2 = c1.length
        """,
    "delete of an object that was never written is refused": f"""
        {NEW_C1}
        s.delete(c1)  # -> InvalidRequestError
        s.add(c1)
        s.delete(c1)  # -> InvalidRequestError
        s.commit()
        """,
    "delete of an object detached by close attaches it and deletes it": f"""
        {NEW_C1}
        s.add(c1)
        s.commit()
        v1 = c1.length
        s.close()
        v2 = c1 in s
        s.delete(c1)
        v3 = c1 in s
        s.commit()
        n1 = s.query(Container).count()
        """,
    "an expired attribute cannot be read after close": f"""
        {NEW_C1}
        s.add(c1)
        s.commit()  # no load
        s.close()  # no load
        v1 = c1.type  # -> DetachedInstanceError
        v2 = c1.access  # -> DetachedInstanceError
        s.add(c1)
        v3 = c1.type
        """,
    "an object detached by close keeps what it last held": f"""
        {NEW_C1}
        s.add(c1)
        s.commit()
        v1 = c1.length
        c1.type = "x"
        s.close()
        v2 = c1.type
        s.add(c1)
        s.commit()
        n1 = s.query(Container).filter_by(type="x").count()
        """,
    "an object closed while expired keeps only what was set since": f"""
        {NEW_C1}
        s.add(c1)
        s.commit()  # no load
        c1.type = "x"  # no load
        s.close()  # no load
        v1 = c1.type
        v2 = c1.length  # -> DetachedInstanceError
        """,

    # --- the order of a flush ----------------------------------------------------
    "a container renamed and a new container under its old id in one flush": f"""
        {NEW_C1}
        s.add(c1)
        s.commit()
        c1.id = C2
        c3 = Container(id=C1, length=3, synced_at=T, portion="all")
        s.add(c3)
        s.commit()
        n1 = s.query(Container).count()
        """,
    "a row deleted and a new object under its primary key in one flush": f"""
        {C1_WITH_AN_ENTRY}
        e1 = c1.access[U1]
        s.delete(e1)
        e2 = ContainerAccess(user_id=U1, container_id=C1, permissions=2, key_blob=b"k")
        s.add(e2)
        s.commit()
        v1 = e2.permissions
        v2 = len(c1.access)
        """,
    # The same, in a flush that a read begins (excused: the deletes are
    # written first at the start of that flush).
    "a key deleted and its unique triple given to a new key in a flush that a read begins": f"""
        {KEY_AND_A_NEW_TWIN}
        s.delete(k1)
        s.expire_all()  # no load
        v1 = k1.index  # -> IntegrityError
        """,
    "a key deleted and its unique triple given to a new key in one flush": """
        k1 = Key(user_id=U1, key_type="signingKeys", pub_key=b"p", index=0)
        s.add(k1)
        s.commit()
        s.delete(k1)
        k2 = Key(user_id=U1, key_type="signingKeys", pub_key=b"q", index=0)
        s.add(k2)
        s.commit()  # -> IntegrityError
        s.rollback()
        """,
    "keys handing their indexes down a chain in one flush": f"""
        {TWO_KEYS}
        k2.index = 2
        k1.index = 1
        s.commit()  # -> IntegrityError
        s.rollback()
        """,
    "keys swapping their indexes in one flush": f"""
        {TWO_KEYS}
        k1.index, k2.index = 1, 0
        s.commit()  # -> IntegrityError
        s.rollback()
        v1 = k1.index
        """,
    "a container deleted with its access rows": f"""
        {C1_WITH_AN_ENTRY}
        e1 = c1.access[U1]
        s.delete(c1)
        s.commit()  # -> AssertionError
        s.rollback()
        n1 = s.query(ContainerAccess).count()
        """,
    "an entry whose delete was flushed cannot be taken out of access either": f"""
        {C1_WITH_AN_ENTRY}
        e1 = c1.access[U1]
        s.delete(e1)
        s.flush()
        p1 = c1.access.pop(U1)
        s.flush()  # -> AssertionError
        s.rollback()
        v1 = len(c1.access)
        """,
    # SQLAlchemy clears the foreign key of the row already deleted, and fails
    # (excused: session_oracle.SOUNDER).
    "a container deleted after one of its access rows was deleted in an earlier flush": f"""
        {C1_WITH_AN_ENTRY}
        e1 = c1.access[U1]
        s.delete(e1)
        s.flush()
        s.delete(c1)  # no load
        s.flush()  # -> AssertionError
        """,
    # The refresh expires the container first, then flushes: the rows are
    # met in that flush (excused: deleted at its start).
    "a deleted container refreshed after another session gave it an access row": f"""
        {NEW_C1}
        s.add(c1)
        s.commit()  # no load
        v1 = len(c1.access)
        s.delete(c1)  # no load
        with other() as o:  # no load
            o.add(ContainerAccess(user_id=U1, container_id=C1, permissions=8, key_blob=b"o"))
        s.refresh(c1)  # -> AssertionError
        """,
    "a container deleted with its access rows and a new one takes that one along too": f"""
        {C1_WITH_AN_ENTRY}
        v1 = len(c1.access)
        s.delete(c1)
        c1.access[U2] = e2 = ContainerAccess(user_id=U2, permissions=1, key_blob=b"k")
        s.commit()  # -> AssertionError
        s.rollback()
        n1 = s.query(ContainerAccess).count()
        """,
    "an entry replaced under its key while naming its container cannot be written": """
        e1 = ContainerAccess(user_id=U1, container_id=C1, permissions=1, key_blob=b"k")
        s.add(e1)
        c1 = Container(id=C1, length=1, synced_at=T, portion="all")
        s.add(c1)
        s.flush()
        v1 = len(c1.access)
        s.rollback()
        e2 = ContainerAccess(user_id=U1, container=c1, permissions=2, key_blob=b"k")
        s.add(e2)
        s.commit()  # -> AssertionError
        s.rollback()
        """,
    "a container deleted with an access row put again under another key takes it along": f"""
        {C1_WITH_AN_ENTRY}
        e1 = c1.access[U1]
        c1.access[U2] = e1
        s.delete(c1)
        s.flush()  # -> AssertionError
        s.rollback()
        n1 = s.query(ContainerAccess).count()
        """,
    "a container let go with its access rows and deleted again takes them along": f"""
        {C1_WITH_AN_ENTRY}
        v1 = len(c1.access)
        s.expunge_all()
        s.delete(c1)
        s.commit()  # -> AssertionError
        s.rollback()
        n1 = s.query(ContainerAccess).count()
        """,
    "an entry taken out of access and not deleted cannot be written": f"""
        {C1_WITH_AN_ENTRY}
        p1 = c1.access.pop(U1)
        v1 = p1 in s
        s.commit()  # -> AssertionError
        s.rollback()
        v2 = len(c1.access)
        """,

    # --- the rest of the surface ----------------------------------------------
    "get gives the object the session holds": f"""
        {NEW_C1}
        s.add(c1)
        g1 = s.get(Container, C1)
        s.commit()
        g2 = s.get(Container, C1)
        f1 = s.query(Container).filter_by(id=C1).one()
        f2 = s.query(Container).first()
        q1 = s.query(Container).all()
        g3 = s.get(Container, C2)
        """,
    "one refuses no row and several rows": f"""
        f1 = s.query(Container).one()  # -> NoResultFound
        {NEW_C1}
        {NEW_C2}
        s.add_all([c1, c2])
        f2 = s.query(Container).filter_by(id=C2).one()
        f3 = s.query(Container).one()  # -> MultipleResultsFound
        f4 = s.query(Container).filter_by(type="none such").first()
        """,
    "expunge and expunge_all let objects go; a get loads new ones": f"""
        {NEW_C1}
        {NEW_C2}
        s.add_all([c1, c2])
        s.commit()
        s.expunge(c1)
        v1 = c1 in s
        g1 = s.get(Container, C1)
        s.expunge_all()
        v2 = c2 in s
        g2 = s.get(Container, C2)
        s.expunge(c2)  # -> InvalidRequestError
        """,
    "a rollback brings back the written deletes that expunge_all let go, not those expunged by name": f"""
        {NEW_C1}
        {NEW_C2}
        s.add_all([c1, c2])
        s.commit()
        s.delete(c1)
        s.delete(c2)
        s.flush()
        s.expunge(c1)
        s.expunge_all()
        s.rollback()
        v1 = c1 in s
        v2 = c2 in s
        """,
    # SQLAlchemy puts the object back into its identity map but leaves it
    # unbound (excused: session_oracle.SOUNDER); velna takes it back into
    # the session, where it reads its row.
    "a rollback takes back under its old key an object let go after its key changed": f"""
        k1 = Key(user_id=U1, key_type="signingKeys", pub_key=b"p", index=1)
        {NEW_C1}
        s.add_all([k1, c1])
        s.commit()  # no load
        k1.id = 3
        s.expunge_all()  # no load
        s.rollback()  # no load
        v1 = k1 in s
        """,
    # close() undoes the insert of k1, which keeps its id; k2 takes that
    # id, and SQLAlchemy's DELETE of k1 removes k2's row (excused:
    # session_oracle.SOUNDER); velna refuses the flush.
    "deleting an object whose insert close() undid does not delete the row that took its id": """
        k1 = Key(user_id=U1, key_type="signingKeys", pub_key=b"p", index=1)
        s.add(k1)  # no load
        s.flush()
        s.expire_all()  # no load
        s.close()
        k2 = Key(user_id=U2, key_type="derivationKeys", pub_key=b"p", index=0)
        s.add(k2)
        s.delete(k1)
        s.commit()
        """,
    # SQLAlchemy's rollback fails half-way (excused: session_oracle.SOUNDER).
    "a rollback undoes the insert of an object deleted again after its delete was flushed": """
        k1 = Key(user_id=U1, key_type="signingKeys", pub_key=b"p", index=1)
        s.add(k1)
        s.flush()
        s.delete(k1)
        s.flush()
        s.delete(k1)
        s.rollback()  # -> InvalidRequestError
        v1 = k1 in s
        """,
    "an object changed while let go, deleted and added again is dirty": """
        k1 = Key(user_id=U1, key_type="signingKeys", pub_key=b"p", index=0)
        s.add(k1)
        s.commit()
        s.close()
        k1.index = 1
        s.delete(k1)
        s.add(k1)
        s.commit()
        """,
    # close() lets go what the identity map and the new objects hold; a
    # container whose delete was written stays with the session, deleted,
    # and what is put into it joins the session before it is refused.
    "a container whose delete was written stays deleted in the session after close": f"""
        {NEW_C1}
        s.add(c1)
        s.commit()
        s.delete(c1)
        s.flush()
        s.close()
        e1 = ContainerAccess(user_id=U1, permissions=1, key_blob=b"k")
        c1.access[U1] = e1  # -> InvalidRequestError
        v1 = e1 in s
        """,
    "an entry's container set again to the container it holds does not bring that container back": f"""
        {NEW_C1}
        s.add(c1)
        e1 = ContainerAccess(user_id=U1, container=c1, permissions=1, key_blob=b"k")
        s.expunge(c1)
        e1.container = c1
        v1 = c1 in s
        """,
    "no_autoflush holds pending changes back from queries in its block": f"""
        {NEW_C1}
        s.add(c1)
        with s.no_autoflush:
            n1 = s.query(Container).count()
            g1 = s.get(Container, C1)
        n2 = s.query(Container).count()
        """,
    "flush writes in the session's transaction only": f"""
        {NEW_C1}
        s.add(c1)
        s.flush()
        n1 = s.query(Container).count()
        s.rollback()
        n2 = s.query(Container).count()
        v1 = c1 in s
        """,
    "new, dirty and deleted follow the objects": f"""
        {NEW_C1}
        {NEW_C2}
        s.add(c1)
        s.add(c2)
        s.commit()
        c1.type = "x"
        c1.type = None
        s.delete(c2)
        e1 = ContainerAccess(user_id=U1, container=c1, permissions=1, key_blob=b"k")
        s.flush()
        s.commit()
        """,
}


def parse(text):
    """The steps of a case, and the error each must raise on SQLAlchemy.
    A step marked "# no load" is followed only by the reading that loads
    nothing, so that what it expired stays expired for the next step."""
    steps, raises = [], []
    lines = text.strip("\n").splitlines()
    indent = lines[0][:len(lines[0]) - len(lines[0].lstrip())]
    for line in lines:
        # A line the case's text lays out one level deeper continues a step;
        # the lines of a set-up put into the text start at the margin.
        line = line[len(indent):] if line.startswith(indent) else line
        if not line.strip():
            continue
        if line[:1].isspace() and steps:
            steps[-1].text += "\n" + line
            continue
        full = not line.endswith("  # no load")
        line = line if full else line[:-len("  # no load")]
        m = re.search(r"\s*# -> (\w+)$", line)
        raises.append(m.group(1) if m else None)
        steps.append(so.Step(line[:m.start()] if m else line, full=full))
    for step in steps:
        step.kind = so.kind_of(step.text)
    return steps, raises


def check_reference(outcome, raises):
    for i, (record, expected) in enumerate(zip(outcome.ref_records, raises)):
        got = record["error"].split(":")[0] if record["error"] else None
        assert got == expected, "step %d (%s): SQLAlchemy raised %s (%s), the case says %s" % (
            i + 1, outcome.steps[i].text, got, record["message"], expected)


@pytest.fixture
def references(local, tmp_path):
    pytest.importorskip("sqlalchemy_utils")
    return so.References(tmp_path, database_key_of(local.session.user))


@pytest.mark.parametrize("name", list(CASES))
def test_case_as_sqlalchemy_does(name, db, references):
    steps, _ = parse(CASES[name])
    outcome = so.run_sequence(steps, so.VelnaSide(db), references)
    assert not outcome.differs, outcome.report(name)


@pytest.mark.parametrize("name", list(CASES))
def test_case_says_what_sqlalchemy_does(name, local, tmp_path, references):
    steps, raises = parse(CASES[name])
    (tmp_path / "twin").mkdir()
    twin = so.References(tmp_path / "twin", references.key).main
    outcome = so.run_sequence(steps, twin, references)
    assert not outcome.differs and outcome.undetermined is None, outcome.report(name)
    assert len(outcome.ref_records) == len(steps)
    check_reference(outcome, raises)


# --- the excuses of session_oracle.SOUNDER, checked on sessions that behave
# soundly (or not) where SQLAlchemy fails -------------------------------------

def session_class(before_flush):
    """A SQLAlchemy session that runs |before_flush| at the start of every
    flush: a stand-in for a session that takes another way there."""
    from sqlalchemy.orm import Session

    class Changed(Session):
        def flush(self, objects=None):
            if objects is None:
                with self.no_autoflush:
                    before_flush(self)
            super().flush(objects)
    return Changed


def delete_access_rows_too(s):
    from sqlalchemy import inspect
    for c in [o for o in s.deleted if type(o).__name__ == "Container"]:
        try:
            entries = list(c.access.values())
        except Exception:
            continue  # the flush itself meets it
        for e in entries:
            if e in s and e not in s.new or inspect(e).detached:
                s.delete(e)


def forget_deleted_containers(s):
    for c in [o for o in s.deleted if type(o).__name__ == "Container"]:
        s.expunge(c)


def write_deletes_first(s):
    if s.deleted and (s.new or s.dirty):
        s.flush(objects=list(s.deleted))


def drop_new_keys_beside_deletes(s):
    if s.deleted:
        for k in [o for o in s.new if type(o).__name__ == "Key"]:
            s.expunge(k)


def write_highest_index_first(s):
    for k in sorted((o for o in s.dirty if type(o).__name__ == "Key"), key=lambda k: -k.index):
        s.flush(objects=[k])


def drop_changed_keys(s):
    for k in [o for o in s.dirty if type(o).__name__ == "Key"]:
        s.expire(k)


@pytest.mark.parametrize("case,before_flush,excused", [
    ("a container deleted with its access rows", delete_access_rows_too, True),
    ("a container deleted with its access rows", forget_deleted_containers, False),
    ("a container let go with its access rows and deleted again takes them along", delete_access_rows_too, True),
    ("a container deleted with an access row put again under another key takes it along", delete_access_rows_too,
     True),
    ("a container deleted with its access rows and a new one takes that one along too", delete_access_rows_too,
     True),
    ("a key deleted and its unique triple given to a new key in one flush", write_deletes_first, True),
    ("a key deleted and its unique triple given to a new key in one flush", drop_new_keys_beside_deletes, False),
    ("keys handing their indexes down a chain in one flush", write_highest_index_first, True),
    ("keys swapping their indexes in one flush", drop_changed_keys, False),
])
def test_only_the_sound_result_is_excused(case, before_flush, excused, tmp_path, references):
    steps, _ = parse(CASES[case])
    sound = so.ReferenceSide(tmp_path / "other.db", references.key, session_class=session_class(before_flush))
    outcome = so.run_sequence(steps, sound, references)
    if excused:
        assert not outcome.differs and outcome.excused, outcome.report(case)
    else:
        assert outcome.differs and not outcome.excused, outcome.report(case)
