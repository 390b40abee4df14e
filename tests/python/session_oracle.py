"""The same session steps run on velna's local database and on SQLAlchemy
1.4's default Session over the reference model set (zov_reference.py), and
what each side shows after every step, compared.

A sequence is a list of steps, each a few lines of Python as a user of the
table classes writes it:

    c1 = Container(id=C1, length=1, synced_at=T, portion="all")
    s.add(c1)
    c1.access[U1] = ContainerAccess(user_id=U1, permissions=1, key_blob=b"k")
    s.commit()

Each side runs the text in its own namespace, in which `s` is its session
(velna: the database's per-thread `session`; SQLAlchemy: a plain
`sessionmaker(engine)` session), `other()` opens a second session on the
same file that commits when its block ends, and the table classes, the
identifiers C1..C3 and U1..U3 and the time T are bound. A name that a step
binds is a label: objects of the two sides correspond by label, not by
address. Names that start with an underscore are the step's own.

After each step both sides are read the same way and in the same order
(record): the error the step raised, what each new label is (one of the
objects the sequence already holds, a new object, or a value), the
session's `is_active`, `new`, `dirty` and `deleted` as sets of labels,
which held objects are `in` the session, the rows a new connection reads
from the file, and on a full reading the value of every column, of
`access` and of `container` of every object held. A read can load or
autoflush: the reading is part of the sequence, and the same on both sides.

The sequence holds every object it created or received (also those that a
reading found in a collection, and every object of SQLAlchemy's weak
identity map), and the cyclic garbage collector is off while it runs, so
that nothing depends on when the collector runs. Where SQLAlchemy's own
result depends on where its objects lie in memory (it goes through some
sets in address order: a flush that fails half-way, an entry held by two
collections), runs of the reference with objects elsewhere decide what is
settled; what is not is left out of the comparison (Comparison.settled).

Where SQLAlchemy fails on a case that has a sound result, and velna gives
that result, the difference is excused: see SOUNDER below.
"""
import collections
import contextlib
import datetime
import gc
import itertools
import os
import random
import re
import shutil
import sqlite3
import uuid
import warnings

TABLES = ("users", "keys", "containers", "container_accesses", "events")
PARTS = ("error", "labels", "active", "new", "dirty", "deleted", "in", "file", "values")

T = datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc)
CONTAINER_IDS = {"C%d" % i: uuid.UUID(int=i) for i in (1, 2, 3)}
USER_IDS = {"U%d" % i: uuid.UUID(int=0x100 + i) for i in (1, 2, 3)}
NAME_OF = {v: k for k, v in {**CONTAINER_IDS, **USER_IDS}.items()}

# The constraint an integrity error names, as SQLite words it.
CONSTRAINT = re.compile(r"(UNIQUE|NOT NULL|FOREIGN KEY|CHECK|PRIMARY KEY) constraint failed(: [\w.]+(, [\w.]+)*)?")
ADDRESS = re.compile(r" at 0x[0-9a-f]+")


class FileLocked(Exception):
    """other() found the file locked by the session under test."""


# --- values as records show them -----------------------------------------

def canon(value):
    """A comparable and readable form of a column value."""
    if value is None or isinstance(value, (str, bytes)):
        return value
    if isinstance(value, bool):
        return "bool:%s" % value
    if isinstance(value, int):
        return value
    if isinstance(value, uuid.UUID):
        return NAME_OF.get(value, str(value))
    if isinstance(value, datetime.datetime):
        return "datetime:" + value.isoformat()
    return "%s:%r" % (type(value).__name__, value)


def error_text(e):
    """The class of |e|, with what of its message is stable across the two
    libraries: the constraint of an integrity error (also when a pending
    rollback names it), the key of a KeyError."""
    name = type(e).__name__
    if isinstance(e, KeyError) and e.args:
        return "KeyError: %s" % (canon(e.args[0]),)
    if name in ("IntegrityError", "PendingRollbackError"):
        m = CONSTRAINT.search(str(e))
        if m:
            return "%s: %s" % (name, m.group(0))
    return name


def reference():
    """The reference model set, built once per process."""
    global _reference
    if _reference is None:
        import zov_reference
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            _reference = zov_reference.build()
    return _reference


_reference = None


def columns_of(table):
    return [c.key for c in reference().Base.metadata.tables[table].columns]


def primary_key_of(table):
    return [c.key for c in reference().Base.metadata.tables[table].primary_key.columns]


def read_file(path):
    """Every row of the five tables, as a new connection reads them from the
    file (the stored, encrypted form), in a stable order."""
    con = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=0)
    try:
        return tuple((t, tuple(sorted(con.execute("select * from %s" % t).fetchall(), key=repr))) for t in TABLES)
    finally:
        con.close()


def decoded_file(rows):
    """|rows| of read_file with each encrypted value decrypted (for reading
    a difference, not for comparing)."""
    ref = reference()
    from sqlalchemy.dialects import sqlite as dialect
    d = dialect.dialect()
    out = []
    for table, table_rows in rows:
        types = [c.type for c in ref.Base.metadata.tables[table].columns]
        names = columns_of(table)
        decoded = []
        for row in table_rows:
            values = []
            for name, kind, raw in zip(names, types, row):
                try:
                    value = raw if isinstance(raw, int) or raw is None else kind.process_result_value(raw, d)
                except Exception as e:  # shown as it is
                    value = "<%s>" % type(e).__name__
                values.append("%s=%s" % (name, canon(value)))
            decoded.append("(" + ", ".join(values) + ")")
        out.append((table, sorted(decoded)))
    return out


def clear_file(path):
    con = sqlite3.connect(str(path), timeout=5)
    try:
        con.execute("PRAGMA synchronous=OFF")  # the harness's own write: no need to wait for the disk
        for t in ("container_accesses", "containers", "keys", "users", "events"):
            con.execute("delete from %s" % t)
        con.commit()
    finally:
        con.close()


def file_is_locked(path):
    """Whether another connection holds a lock on the file (a write lock or
    a read transaction) that a commit of a second session would wait for."""
    con = sqlite3.connect(str(path), timeout=0, isolation_level=None)
    try:
        con.execute("BEGIN EXCLUSIVE")
        con.execute("ROLLBACK")
        return False
    except sqlite3.OperationalError:
        return True
    finally:
        con.close()


# --- one side -----------------------------------------------------------

class Step:
    """One step: its text, a kind for summaries, and whether the full
    reading follows it."""

    def __init__(self, text, kind=None, full=True):
        self.text, self.kind, self.full = text, kind or kind_of(text), full

    def __repr__(self):
        return "Step(%r)" % self.text


KINDS = [(re.compile(p), k) for p, k in [
    (r"^with other\(\)", "other"), (r"^with s\.no_autoflush", "no_autoflush"),
    (r"\.access\[[^]]+\] = [^=]*\.access\.pop\(", "move"), (r"\.access\.pop\(|del \w+\.access\[", "pop"),
    (r"\.access\[[^]]+\] = ", "put"), (r"\.container = ", "backref"),
    (r"^\w+ = (Container|ContainerAccess|Key|User|Event)\(", "new"),
    (r"s\.query\(.*\)\.count\(\)", "count"), (r"s\.query\(", "query"),
    (r"^assert ", "assert"),
    (r"\b(s)\.(add_all|add|delete|get|flush|commit|rollback|close|expire_all|expire|refresh|expunge_all|expunge)\(",
     None),
    (r"^\w+\.(id|user_id|container_id) = ", "primary key"), (r"^\w+\.\w+ = ", "column"),
    (r"^\w+ = \w+ in s$", "in"), (r"^\w+ = (len\()?\w+\.\w+", "read"),
]]


def kind_of(text):
    first = text.strip().splitlines()[0]
    for pattern, kind in KINDS:
        m = pattern.search(first)
        if m:
            return kind or m.group(2)
    return "other step"


_compiled = {}


def compiled(text):
    code = _compiled.get(text)
    if code is None:
        code = _compiled[text] = compile(text, "<step>", "exec")
    return code


class Side:
    """One library's session over one SQLite file, the namespace the steps
    run in and the objects the sequence holds."""

    name = None
    perturb = None  # a number: allocate some objects before each step, so that objects land at other addresses

    def __init__(self, classes, path):
        self.classes = classes  # name -> table class
        self.path = path
        self.mapped = {cls: name for name, cls in classes.items()}
        self.table = {cls: cls.__tablename__ for cls in classes.values()}

    # What differs between the libraries.
    def new_session(self):
        raise NotImplementedError

    def second_session(self):
        raise NotImplementedError

    def end_session(self):
        raise NotImplementedError

    @contextlib.contextmanager
    def other(self):
        """A second session on the same file; it commits when the block ends
        without an error, and is closed in any case."""
        if file_is_locked(self.path):
            raise FileLocked("the file is locked")
        o = self.second_session()
        try:
            yield o
            o.commit()
        finally:
            o.close()

    def start(self):
        self.session = self.new_session()
        self.ns = {"__builtins__": __builtins__, "s": self.session, "other": self.other, "T": T}
        self.ns.update(CONTAINER_IDS)
        self.ns.update(USER_IDS)
        self.ns.update(self.classes)
        self.base_names = set(self.ns)
        self.holder = []      # every object the sequence received, kept alive
        self.label_of = {}    # id(object) -> its first label
        self.objects = []     # (label, object), in the order they were first held
        self.bound = {}       # label -> the value it was last seen bound to
        self.junk = []

    def finish(self):
        try:
            self.end_session()
        finally:
            self.ns = self.holder = self.objects = self.bound = self.junk = None
            self.label_of = {}
            clear_file(self.path)

    def run(self, step, between=None):
        """Runs |step| and returns its record. |between| (a function of
        the side) runs after the step and before the reading; when it
        fails, the result is None."""
        error = message = None
        if self.perturb:
            rng = random.Random(self.perturb * 7919 + len(self.junk))
            self.junk.append([bytearray(rng.randint(1, 300)) for _ in range(rng.randint(1, 60))])
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                exec(compiled(step.text), self.ns)
            except Exception as e:
                error, message = error_text(e), ADDRESS.sub("", str(e))
            if between is not None:
                try:
                    between(self)
                except Exception:
                    return None
            self.read_error = None
            record = {"error": error, "message": message, "labels": self.new_labels()}
            record.update(self.light())
            if step.full:
                record["values"] = self.values()
            # Last: a load in the reading may have flushed, and failed.
            record["active"] = self.read_state("is_active", lambda v: v)
            self.hold_identity_map()
        record["read_error"] = self.read_error
        record["warnings"] = sorted({"%s: %s" % (w.category.__name__, ADDRESS.sub("", str(w.message)))
                                     for w in caught if not noise(w)})
        return record

    # --- reading -----------------------------------------------------------

    def is_mapped(self, value):
        return type(value) in self.mapped

    def hold_identity_map(self):
        """SQLAlchemy's identity map holds its objects weakly: a row loaded
        along with another (the access rows of a container) lives only as
        long as something refers to it. The sequence holds them all, as if
        it had received them, so that no later step depends on whether the
        garbage collector has run."""
        identity_map = getattr(self.session, "identity_map", None)
        if identity_map is not None and hasattr(identity_map, "values"):
            self.holder.extend(identity_map.values())

    def hold(self, obj, label):
        """The label of |obj|: the one it was first held under, or |label|."""
        known = self.label_of.get(id(obj))
        if known is not None:
            return known, False
        self.holder.append(obj)
        self.label_of[id(obj)] = label
        self.objects.append((label, obj))
        return label, True

    def describe(self, obj, label):
        held, new = self.hold(obj, label)
        return ("new " + self.mapped[type(obj)]) if new else ("is " + held)

    def new_labels(self):
        out = []
        for name, value in list(self.ns.items()):
            if name in self.base_names or name.startswith("_") or self.bound.get(name, self) is value:
                continue
            self.bound[name] = value
            if self.is_mapped(value):
                out.append((name, self.describe(value, name)))
            elif isinstance(value, list) and all(self.is_mapped(v) for v in value):
                self.holder.append(value)
                items = sorted(value, key=self.sort_key)
                out.append((name, [self.describe(v, "%s[%d]" % (name, i)) for i, v in enumerate(items)]))
            elif value is None or isinstance(value, (int, str, bytes, uuid.UUID, datetime.datetime)):
                out.append((name, canon(value)))
        return out

    def sort_key(self, obj):
        """Query results come in no stated order: they are compared in the
        order of their primary keys (loaded with them, so reading them loads
        nothing)."""
        try:
            return repr([canon(getattr(obj, k)) for k in primary_key_of(self.table[type(obj)])])
        except Exception as e:
            return "!" + type(e).__name__

    def labels_of(self, objects):
        out = []
        for o in objects:
            label = self.label_of.get(id(o))
            out.append(label if label is not None else "?" + self.mapped.get(type(o), type(o).__name__))
        return sorted(out)

    def read_state(self, name, show):
        try:
            return show(getattr(self.session, name))
        except Exception as e:
            return "!" + error_text(e)

    def light(self):
        """What can be read without loading anything."""
        s = self.session
        out = {part: self.read_state(part, self.labels_of) for part in ("new", "dirty", "deleted")}
        inside = []
        for label, obj in self.objects:
            try:
                inside.append((label, obj in s))
            except Exception as e:
                inside.append((label, "!" + error_text(e)))
        out["in"] = inside
        out["file"] = read_file(self.path)
        return out

    def values(self):
        """Every column, `access` and `container` of every object held, read
        in the order the objects were first held; objects met on the way are
        held and read too."""
        out = []
        at = 0
        while at < len(self.objects):
            label, obj = self.objects[at]
            at += 1
            cls = type(obj)
            values = []
            for column in columns_of(self.table[cls]):
                values.append((column, self.attribute(obj, column, canon)))
            if self.mapped[cls] == "Container":
                values.append(("access", self.attribute(obj, "access", lambda a: self.collection(label, a))))
            elif self.mapped[cls] == "ContainerAccess":
                values.append(("container", self.attribute(
                    obj, "container", lambda c: None if c is None else self.hold(c, label + ".container")[0])))
            out.append((label, values))
        return out

    def attribute(self, obj, name, show):
        try:
            value = getattr(obj, name)
        except Exception as e:
            if self.read_error is None:  # a load that flushed first, and failed
                self.read_error = (error_text(e), ADDRESS.sub("", str(e)))
            return "!" + error_text(e)
        return show(value)

    def collection(self, label, access):
        try:
            items = list(access.items())
        except Exception as e:
            return "!" + error_text(e)
        out = []
        for key, entry in sorted(items, key=lambda kv: repr(canon(kv[0]))):
            if self.is_mapped(entry):
                shown = self.hold(entry, "%s.access[%s]" % (label, canon(key)))[0]
            else:
                shown = "not mapped: %r" % (entry,)
            out.append((canon(key), shown))
        return out


def noise(w):
    """Warnings of the reference's own column types, not of the session."""
    text = str(w.message)
    return "EncryptedType" in text or "cache_ok" in text


class VelnaSide(Side):
    name = "velna"

    def __init__(self, db):
        from velna.providers.zov import models
        super().__init__({n: getattr(models, n) for n in ("Container", "ContainerAccess", "Key", "User", "Event")},
                         str(db.path))
        self.db = db

    def new_session(self):
        return self.db.session

    def second_session(self):
        from velna.providers.zov import database
        return database.sessionmaker(self.db.engine)()

    def end_session(self):
        registry = self.db.session
        try:
            registry.close()
        finally:
            registry.remove()


class ReferenceSide(Side):
    name = "sqlalchemy"

    def __init__(self, path, key, session_class=None):
        ref = reference()
        super().__init__({n: getattr(ref, n) for n in ("Container", "ContainerAccess", "Key", "User", "Event")},
                         str(path))
        from sqlalchemy.orm import sessionmaker
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            first = ref.open_session(path, key)  # makes the file and its tables
        self.engine = first.get_bind()
        first.close()
        self.factory = sessionmaker(self.engine) if session_class is None else \
            sessionmaker(self.engine, class_=session_class)

    def new_session(self):
        return self.factory()

    def second_session(self):
        from sqlalchemy.orm import sessionmaker
        return sessionmaker(self.engine)()

    def end_session(self):
        self.session.close()

    def dispose(self):
        self.engine.dispose()
        for suffix in ("", "-journal"):
            try:
                os.unlink(self.path + suffix)
            except FileNotFoundError:
                pass


# --- comparing ------------------------------------------------------------

UNSETTLED = "<unsettled>"


def differing(ours, theirs, parts=PARTS, unsettled=()):
    """The parts of the records |ours| and |theirs| (the reference's) that
    differ, leaving out the values in |unsettled| ((label, attribute)
    pairs). After a flush failed, SQLAlchemy's objects hold whatever the
    flush had done to them when it stopped until rollback(): while the
    reference's session is not active, the values of objects are not
    compared."""
    if theirs.get("active") is False:
        parts = [p for p in parts if p != "values"]
    out = []
    for p in parts:
        a, b = ours.get(p), theirs.get(p)
        if p == "values" and unsettled and a is not None and b is not None:
            a, b = masked(a, unsettled), masked(b, unsettled)
        if a != b:
            out.append(p)
    return out


def masked(values, unsettled):
    return [(label, [(k, UNSETTLED if (label, k) in unsettled else v) for k, v in attributes])
            for label, attributes in values]


def value_pairs(values):
    return {(label, k): v for label, attributes in values or () for k, v in attributes}


class Outcome:
    """How a sequence ended: |at| is the step at which velna differs (None
    when it agreed throughout); |undetermined| the step after which
    SQLAlchemy itself gave different results on runs of the same steps, or
    warned that its identity map held two objects for one key
    (STALE_IDENTITY), so that the rest could not be compared."""

    def __init__(self, steps, at=None, parts=(), records=None, excused=(), undetermined=None, unsettled=0):
        self.steps, self.at, self.parts, self.records = steps, at, parts, records
        self.excused, self.undetermined, self.unsettled = list(excused), undetermined, unsettled

    @property
    def differs(self):
        return self.at is not None

    @property
    def kind(self):
        return self.steps[self.at].kind if self.differs else None

    def report(self, title="sequence"):
        if self.undetermined is not None and not self.differs:
            return "%s: the reference's result was not determined at step %d (%s); compared up to there" % (
                title, self.undetermined + 1, self.steps[self.undetermined].kind)
        if not self.differs:
            return "%s: no difference" % title
        lines = ["%s differs at step %d (%s) in: %s" % (title, self.at + 1, self.kind, ", ".join(self.parts))]
        for i, step in enumerate(self.steps[:self.at + 1]):
            mark = ">" if i == self.at else " "
            for j, line in enumerate(step.text.splitlines()):
                lines.append("%s %3s  %s" % (mark, (i + 1) if j == 0 else "", line))
        for at, name, alternative in self.excused:
            lines.append("  (step %d: %s, taken as %s)" % (at + 1, name, alternative))
        ours, theirs = self.records
        for part in self.parts:
            a, b = ours.get(part), theirs.get(part)
            if part == "file":
                a, b = decoded_file(a) if a else a, decoded_file(b) if b else b
            if part == "error":
                a, b = (a, ours.get("message")), (b, theirs.get("message"))
            lines.extend(show_part(part, a, b))
        for side, record in (("velna", ours), ("sqlalchemy", theirs)):
            if record.get("warnings"):
                lines.append("  warnings on %s: %s" % (side, "; ".join(record["warnings"])))
        return "\n".join(lines)


def show_part(part, a, b):
    pairs = (lambda x: isinstance(x, (list, tuple)) and all(isinstance(y, tuple) and len(y) == 2 for y in x))
    if pairs(a) and pairs(b):
        da, db = dict(a), dict(b)
        lines = ["  %s:" % part]
        for k in list(da) + [k for k in db if k not in da]:
            if da.get(k) != db.get(k):
                lines.append("    %s:\n      velna:      %s\n      sqlalchemy: %s" % (k, da.get(k), db.get(k)))
        return lines
    return ["  %s:\n    velna:      %s\n    sqlalchemy: %s" % (part, a, b)]


# SQLAlchemy's warning that a flush gave a new object the key of one its
# identity map still held (an object whose row was deleted, or whose insert
# was undone, keeping its id): from there the stale object reads the new
# object's row, and SQLAlchemy's own result is not determined. velna keeps
# the stale object apart (its reads raise ObjectDeletedError).
STALE_IDENTITY = "Identity map already had an identity for"


class Comparison:
    """One sequence run on velna and on the reference, step by step."""

    TWINS = 3  # further runs of the reference that decide whether a differing value is settled

    def __init__(self, steps, velna, make_reference, parts=PARTS):
        self.steps, self.velna, self.make_reference, self.parts = steps, velna, make_reference, list(parts)
        self.mods = {}          # step -> the change that the reference ran before it (SOUNDER)
        self.excused = []
        self.ref_records = []
        self.unsettled = 0      # steps at which a differing value was not settled in the reference
        self.tainted = set()    # labels of objects that a failed flush left as it stopped

    def run(self):
        ref = self.make_reference()
        self.velna.start()
        ref.start()
        collecting = gc.isenabled()
        gc.disable()  # no collection in the middle of a step; see Side.hold_identity_map
        try:
            for i, step in enumerate(self.steps):
                ours, theirs = self.velna.run(step), ref.run(step)
                self.follow_failed_flushes(theirs)
                self.ref_records.append(theirs)
                left_out = self.left_out()
                diff = differing(ours, theirs, self.parts, left_out)
                if not diff:
                    continue
                if any(STALE_IDENTITY in w for w in theirs["warnings"]):
                    return self.outcome(undetermined=i)
                settled = self.settled(i, ours, theirs, diff)
                if settled is None:
                    return self.outcome(undetermined=i)
                if not differing(ours, theirs, self.parts, settled | left_out):
                    self.unsettled += 1
                    continue
                found = self.sounder_reference(i, ours, theirs)
                if found is None:
                    return self.outcome(at=i, parts=differing(ours, theirs, self.parts, settled),
                                        records=(ours, theirs))
                alt, record, mod, name, alternative = found
                close_side(ref)
                ref = alt
                self.ref_records[i] = record
                self.mods[i] = mod
                self.excused.append((i, name, alternative))
            return self.outcome()
        finally:
            for side in (self.velna, ref):
                if side.ns is not None:
                    side.finish()
            close_side(ref)
            gc.collect(0)  # with collection off, what the sequence made is all still in generation 0
            if collecting:
                gc.enable()

    # Of the objects that a flush was writing when it failed, SQLAlchemy
    # leaves these columns as the flush had got with them (it sets foreign
    # keys from relationships object by object, in an order that depends on
    # their addresses) until they are loaded or written again.
    LEFT_AS_STOPPED = ("container_id",)

    def follow_failed_flushes(self, record):
        before = self.ref_records[-1] if self.ref_records else {"active": True, "in": []}
        inside = {label for label, is_in in record.get("in", ()) if is_in is True}
        if before.get("active") is True and record.get("active") is False:
            self.tainted |= inside | {label for label, is_in in before.get("in", ()) if is_in is True}
        elif record.get("active") is True and record.get("error") is None and self.tainted:
            pending = set()
            for part in ("new", "dirty", "deleted"):
                if isinstance(record.get(part), list):
                    pending |= set(record[part])
            self.tainted -= inside - pending

    def left_out(self):
        return {(label, column) for label in self.tainted for column in self.LEFT_AS_STOPPED}

    def outcome(self, **how):
        outcome = Outcome(self.steps, excused=self.excused, unsettled=self.unsettled, **how)
        outcome.ref_records = self.ref_records
        return outcome

    def settled(self, at, ours, theirs, diff):
        """The values that differ in further runs of the reference, made
        with objects at other addresses (SQLAlchemy goes through some of
        its sets in the order of its objects' addresses): a set of (label,
        attribute) to leave out, or None when a part other than the values
        differs between runs (the sequence's result is not determined)."""
        differ = value_pairs(ours.get("values"))
        mine = value_pairs(theirs.get("values"))
        candidates = {k for k in set(differ) | set(mine) if differ.get(k) != mine.get(k)}
        unsettled = set()
        for twin in range(1, self.TWINS + 1):
            side = self.replay(at + 1, perturb=twin)
            if side is None:
                return None
            record = side.last
            close_side(side)
            if [p for p in diff if p != "values" and record.get(p) != theirs.get(p)]:
                return None
            other = value_pairs(record.get("values"))
            unsettled |= {k for k in candidates if other.get(k) != mine.get(k)}
        return unsettled

    def replay(self, upto, perturb=None, last_change=None):
        """A new reference side that has run the steps before |upto| (with
        the changes of excused steps, and |last_change| before the last),
        or None when its records differ from the first run's in other parts
        than the values."""
        side = self.make_reference(alternative=True)
        side.perturb = perturb
        side.start()
        for i in range(upto):
            change = last_change if (last_change is not None and i == upto - 1) else self.mods.get(i)
            record = change.run(side, self.steps[i]) if change else side.run(self.steps[i])
            if record is None:
                close_side(side)
                return None
            side.last = record
            if i < len(self.ref_records) and i != upto - 1 and \
                    [p for p in PARTS if p != "values" and record.get(p) != self.ref_records[i].get(p)]:
                close_side(side)
                return None
        return side

    def sounder_reference(self, at, ours, theirs):
        """A reference that reached the sound result at step |at| and agrees
        with velna there, or None; see Sounder. The change runs before the
        step, or between the step and its reading when the error came from
        a load in the reading."""
        for sounder in SOUNDER:
            where = sounder.matches(theirs)
            if where is None:
                continue
            where = "step" if sounder.before_step else where
            # An error of the step itself may come from a flush that the step
            # begins after changing what the change needs (a refresh expires
            # first): the change is also tried at the start of that flush.
            modes = [where, "flush"] if where == "step" and not sounder.before_step else [where]
            for alternative, candidates in sounder.alternatives.items():
                for mode in modes:
                    found = self.try_candidates(at, ours, candidates, mode)
                    if found is False:
                        return None
                    if found is not None:
                        alt, record, change = found
                        return alt, record, change, sounder.name, alternative
        return None

    def try_candidates(self, at, ours, candidates, mode):
        """The (reference, record, change) of the first candidate that gives
        velna's record at step |at|; None when none does, False when the
        replay itself differs."""
        for index in itertools.count():
            alt = self.replay(at)
            if alt is None:
                return False
            change = Candidate(candidates, index, mode)
            record = change.run(alt, self.steps[at])
            if change.exhausted:
                close_side(alt)
                return None
            if record is not None and not differing(ours, record, self.parts):
                return alt, record, change
            close_side(alt)


def run_sequence(steps, velna, make_reference, parts=PARTS):
    """Runs |steps| on |velna| and on a reference side from
    make_reference(), comparing after every step; returns the Outcome.
    A difference that SOUNDER excuses switches the comparison to the
    reference that took the sound way."""
    return Comparison(steps, velna, make_reference, parts).run()


def close_side(side):
    if side.ns is not None:
        side.finish()
    if getattr(side, "temporary", False):
        side.dispose()


class Candidate:
    """The |index|th change that |candidates| offers for a side, run before
    a step (|where| "step") or, when the error came from a load in the
    reading after the step, at the start of the first flush after the step
    (a before_flush listener): that is where velna takes its sound way, so
    that what the reading finds before it (the deleted objects, say) is
    still as SQLAlchemy has it."""

    def __init__(self, candidates, index, where):
        self.candidates, self.index, self.where = candidates, index, where
        self.exhausted = False

    def apply(self, side):
        changes = self.candidates(side)
        if self.index >= len(changes):
            self.exhausted = True
            return
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            changes[self.index](side)

    def run(self, side, step):
        """The record of |step| on |side| with the change, or None when the
        change fails."""
        if self.where in ("reading", "flush"):
            from sqlalchemy import event
            fired = []

            def before_flush(session, context, instances):
                if not fired:
                    fired.append(True)
                    self.apply(side)

            def listen(side):
                event.listen(side.session, "before_flush", before_flush)
            try:
                if self.where == "reading":
                    return side.run(step, between=listen)
                listen(side)
                return side.run(step)
            finally:
                if event.contains(side.session, "before_flush", before_flush):
                    event.remove(side.session, "before_flush", before_flush)
                if not fired:  # no flush: nothing to change
                    self.exhausted = True
        try:
            self.apply(side)
        except Exception:
            return None
        return side.run(step)


# --- known differences where velna's result is the sound one --------------

class Sounder:
    """A case on which SQLAlchemy 1.4 fails although it has a sound result.

    It is recognised by the error the reference raised at a step (|raised|,
    and |message| searched in its message). Each alternative names a way to
    reach the sound result on the reference itself: a function given the
    reference side just before that step, which returns a list of candidate
    changes (functions of the side, run before the step) or an empty list
    when it does not apply. The difference is excused only when, with one
    candidate, the reference's record of that step equals velna's; the
    comparison then goes on against that reference, as strictly as before.
    """

    def __init__(self, name, why, raised, message, alternatives, before_step=False):
        self.name, self.why, self.raised = name, why, raised
        self.message, self.alternatives = re.compile(message), alternatives
        # The change runs before the step even when the error came from
        # the reading (a state the step leaves, not a flush, is at fault).
        self.before_step = before_step

    def matches(self, record):
        """Where this case's error was raised: "step", "reading" (a load
        in the reading after the step flushed first), or None."""
        for where, (error, message) in (("step", (record["error"], record["message"])),
                                        ("reading", record.get("read_error") or (None, None))):
            if (error or "").split(":")[0] == self.raised and self.message.search(message or ""):
                return where
        return None


def deleted_containers(side):
    return [o for o in side.session.deleted if side.mapped.get(type(o)) == "Container"]


def delete_rows_with_container(side):
    """The container's access rows go with it, as the foreign key's ON DELETE
    CASCADE takes them: each one written is deleted through the session, one
    the session let go taken back to be deleted (one not yet written is
    written and goes with the container, as SQLAlchemy does by itself)."""
    from sqlalchemy import inspect

    def change(side):
        s = side.session
        with s.no_autoflush:
            for c in deleted_containers(side):
                for e in list(c.access.values()):
                    state = inspect(e)
                    let_go = state.detached and not state.was_deleted and state.key not in s.identity_map
                    if e in s and e not in s.new or let_go:
                        s.delete(e)
    return [change] if deleted_containers(side) else []


def leave_rows_to_the_database(side):
    """The container's access rows are left to the foreign key: the session
    forgets that the container had them, the database deletes them, and the
    entries stay in the session until a reload finds them gone."""
    from sqlalchemy.orm.attributes import set_committed_value

    def change(side):
        with side.session.no_autoflush:
            for c in deleted_containers(side):
                set_committed_value(c, "access", {})
    return [change] if deleted_containers(side) else []


def rows_deleted_before(side):
    """Rows whose delete an earlier flush wrote are left out of the deleted
    container's collection for this flush (there is no row of theirs to
    clear) and are in it again after it, as loaded."""
    from sqlalchemy import event, inspect
    from sqlalchemy.orm.attributes import set_committed_value

    def change(side):
        s = side.session
        held = []
        with s.no_autoflush:
            for c in deleted_containers(side):
                access = dict(c.access)
                if any(inspect(e).deleted for e in access.values()):
                    held.append((c, access))
                    set_committed_value(c, "access", [e for e in access.values() if not inspect(e).deleted])

        def after_flush_postexec(session, context):
            while held:  # once
                c, access = held.pop()
                set_committed_value(c, "access", list(access.values()))
        event.listen(s, "after_flush_postexec", after_flush_postexec)
    return [change] if deleted_containers(side) else []


def rows_one_at_a_time(side, limit=24):
    """The pending rows written one at a time, in some order that works: a
    value given up by one row can be taken by another in the same flush."""
    s = side.session
    pending = sorted(itertools.chain(s.deleted, s.dirty, s.new), key=lambda o: side.label_of.get(id(o), ""))
    if len(pending) < 2:
        return []

    def order(objects):
        def change(side):
            for o in objects:
                side.session.flush(objects=[o])
        return change
    return [order(p) for p in itertools.islice(itertools.permutations(pending), limit)]


def unbound_objects(side):
    """Objects that the reference's identity map holds although their state
    says they are detached (a rollback puts an object let go since back
    under the key the transaction had changed): taken into the session
    again, they are persistent as the identity map has them."""
    from sqlalchemy import inspect
    s = side.session
    unbound = [o for o in list(s.identity_map.values()) if inspect(o).detached]

    def change(side):
        for o in unbound:
            side.session.add(o)
    return [change] if unbound else []


def row_is_gone(side, o):
    from sqlalchemy import inspect
    table = side.table[type(o)]
    key = inspect(o).identity
    if key is None:
        return False
    s = side.session
    with s.no_autoflush:
        return s.query(type(o)).filter_by(**dict(zip(primary_key_of(table), key))).count() == 0


def refuse_deleting_gone_rows(side):
    """The flush that deletes an object whose row is gone fails (with the
    session's transaction), in place of deleting whatever row took that key
    since."""
    from sqlalchemy import event, inspect
    from sqlalchemy.orm.exc import ObjectDeletedError

    def change(side):
        s = side.session
        gone = [o for o in s.deleted if row_is_gone(side, o)]
        if not gone:
            return

        def after_flush(session, context):
            if gone:  # once
                raise ObjectDeletedError(inspect(gone.pop()))
        event.listen(s, "after_flush", after_flush)
    return [change] if side.session.deleted else []


def deleted_twice(side):
    """Objects deleted again after their delete was flushed are let go
    before the rollback, which then finishes: what it undoes in them is
    the same (an insert undone leaves the object transient)."""
    from sqlalchemy import inspect
    twice = [o for o in side.session.deleted if inspect(o).deleted]

    def change(side):
        for o in twice:
            side.session.expunge(o)
    return [change] if twice else []


def deletes_written_first(side):
    """The rows of the deleted objects deleted first, beside the flush (by
    their primary key), so that a row taking a value one of them gives up
    is written after; the flush then finds them gone. Unlike the ways
    above, this one also works at the start of a flush that a read began."""
    from sqlalchemy import and_, inspect
    s = side.session
    deleted = [o for o in s.deleted if inspect(o).persistent]
    if not deleted or not (s.new or s.dirty):
        return []

    def change(side):
        for o in deleted:
            mapper = inspect(type(o))
            key = inspect(o).identity
            condition = and_(*[c == v for c, v in zip(mapper.primary_key, key)])
            side.session.connection().execute(mapper.local_table.delete().where(condition))
    return [change]


# A temporary value for each column a parked row may take: none of them is a
# value the sequences give.
TEMPORARY = {"index": -1000, "id": None, "user_id": uuid.UUID(int=0xFFFF), "key_type": "~parked"}


def rows_through_a_temporary_value(side):
    """One changed row parked first: moved to a temporary value of the
    columns of its primary key or unique triple that change, written alone,
    then given the values it is to have. Two rows that swap a key or a
    unique triple can only be written so."""
    from sqlalchemy import inspect
    s = side.session
    changed_rows = []
    for o in sorted(s.dirty, key=lambda o: side.label_of.get(id(o), "")):
        table = side.table[type(o)]
        columns = primary_key_of(table) + (["user_id", "key_type", "index"] if table == "keys" else [])
        state = inspect(o)
        changed = [c for c in columns if state.attrs[c].history.has_changes()]
        if changed:
            changed_rows.append((o, table, changed))

    def park(o, table, changed):
        def change(side):
            with side.session.no_autoflush:
                wanted = {c: getattr(o, c) for c in changed}
                for c in changed:
                    temporary = TEMPORARY[c]
                    if temporary is None:  # a key of its own
                        temporary = -1000 if table == "keys" else uuid.UUID(int=0xFFFE)
                    setattr(o, c, temporary)
                side.session.flush(objects=[o])
                for c, value in wanted.items():
                    setattr(o, c, value)
        return change
    return [park(*row) for row in changed_rows]


# The known cases, each with how the reference reaches the sound result.
# Another case is added here, with its reason, when velna's result on it is
# the sound one and SQLAlchemy 1.4's is not.
SOUNDER = [
    Sounder("container deleted with its access rows",
            "SQLAlchemy sets the rows' container_id, part of their primary key, to NULL before it deletes "
            "the container, and fails; the foreign key deletes them with the container.",
            "AssertionError", r"Dependency rule tried to blank-out primary key column 'container_accesses",
            {"rows deleted with it": delete_rows_with_container,
             "rows left to the database": leave_rows_to_the_database,
             "rows deleted before left out": rows_deleted_before}),
    Sounder("unique value handed over in one flush",
            "SQLAlchemy writes the rows of a table in its own fixed order (inserts and updates before deletes, "
            "updates by primary key), so a row that takes a primary key or a unique triple that another row "
            "gives up in the same flush fails; written in the right order, both succeed. Rows that swap "
            "such values succeed when one is parked at a temporary value first.",
            "IntegrityError", r"UNIQUE constraint failed|PRIMARY KEY",
            {"rows written one at a time": rows_one_at_a_time,
             "a row moved through a temporary value": rows_through_a_temporary_value,
             "deletes written first": deletes_written_first}),
    Sounder("object in the identity map yet detached",
            "An object let go (expunged) after the transaction changed its key is put back into the identity "
            "map under its old key by the rollback, but stays unbound: the session holds it (`in`, `get`) and "
            "reading it raises DetachedInstanceError. Bound again, it is persistent and reads its row.",
            "DetachedInstanceError", r"is not bound to a Session",
            {"the object bound again": unbound_objects}, before_step=True),
    Sounder("row deleted that another took the key of",
            "SQLAlchemy deletes an object by its key without asking whether its row is still there: an "
            "object whose insert a rollback or close() undid keeps the id, a new row takes that id, and the "
            "DELETE removes the new row while the commit reports success. The flush is refused instead.",
            "ObjectDeletedError", r"has been deleted, or its row is otherwise not present",
            {"the flush refused": refuse_deleting_gone_rows}),
    Sounder("rollback of an object deleted again",
            "An object deleted again after its delete was flushed makes SQLAlchemy's rollback() itself fail "
            "half-way (InvalidRequestError: not persisted), which leaves the session inactive; the rollback "
            "undoes the transaction in it as in any other object.",
            "InvalidRequestError", r"is not persisted$",
            {"the object let go first": deleted_twice}),
]


class References:
    """make_reference of run_sequence: the reference side on its own file,
    and on request a new one, on a file of its own, for a replay."""

    def __init__(self, folder, key):
        self.folder, self.key = str(folder), key
        self.main = ReferenceSide(os.path.join(self.folder, "reference.db"), key)
        self.empty = os.path.join(self.folder, "empty.db")
        shutil.copyfile(self.main.path, self.empty)  # the tables, not yet a row
        self.count = itertools.count()

    def __call__(self, alternative=False):
        if not alternative:
            return self.main
        path = os.path.join(self.folder, "replay-%d.db" % next(self.count))
        shutil.copyfile(self.empty, path)
        side = ReferenceSide(path, self.key)
        side.temporary = True
        return side


# --- random sequences -------------------------------------------------------

class Generator:
    """Random sequences over containers, access entries and keys. The value
    domains are small (three container ids, three user ids, two key
    indexes), so that collisions, renames and reused keys come often."""

    def __init__(self, seed, length=None, without=()):
        self.without = set(without)  # kinds of step left out (while a part of the session is missing)
        self.rng = random.Random(seed)
        self.length = length or self.rng.randint(6, 30)
        self.numbers = itertools.count(1)
        self.containers, self.entries, self.keys = [], [], []
        self.user_of = {}  # entry label -> the user id it was last given, as the generator believes
        self.weights = [(self.new_container, 8), (self.new_entry, 9), (self.new_key, 4), (self.add, 5),
                        (self.add_all, 2), (self.delete, 6), (self.simple("commit"), 8),
                        (self.simple("rollback"), 5), (self.simple("flush"), 4), (self.simple("close"), 2),
                        (self.get, 6), (self.query, 6), (self.column, 6), (self.primary_key, 4), (self.put, 5),
                        (self.pop, 3), (self.move, 3), (self.backref, 5), (self.expire, 3),
                        (self.simple("expire_all"), 2), (self.refresh, 3), (self.expunge, 1),
                        (self.simple("expunge_all"), 1), (self.no_autoflush, 2), (self.read, 3),
                        (self.other, 5)]

    def steps(self):
        out = []
        makers, weights = zip(*self.weights)
        while len(out) < self.length:
            made = self.rng.choices(makers, weights)[0]()
            if made is not None and made[0] not in self.without:
                kind, text = made
                out.append(Step(text, kind, full=self.rng.random() < 0.5))
        out[-1].full = True
        return out

    # --- values --------------------------------------------------------------

    def label(self, prefix):
        return "%s%d" % (prefix, next(self.numbers))

    def cid(self):
        return self.rng.choice(["C1", "C1", "C2", "C2", "C3"])

    def uid(self):
        return self.rng.choice(["U1", "U1", "U2", "U2", "U3"])

    def pick(self, *pools):
        """A label of |pools|; mostly one of an object the sequence made, as
        a get or a read may have given None."""
        pool = [x for p in pools for x in p]
        if not pool:
            return None
        made = [x for x in pool if x[0] in "cek"]
        return self.rng.choice(made if made and self.rng.random() < 0.75 else pool)

    def any_object(self):
        return self.pick(self.containers, self.entries, self.keys)

    def user_key(self, entry):
        """The key an entry goes under in a collection: mostly its user id."""
        if entry in self.user_of and self.rng.random() < 0.9:
            return self.user_of[entry]
        return self.uid()

    # --- steps ---------------------------------------------------------------

    def simple(self, name):
        return lambda: (name, "s.%s()" % name)

    def new_container(self):
        c = self.label("c")
        fields = ["id=%s" % self.cid()]
        if self.rng.random() < 0.4:
            fields.append("type=%r" % self.rng.choice(["a", "b"]))
        if self.rng.random() > 0.06:  # else the required length is missing
            fields.append("length=%d" % self.rng.choice([1, 2]))
        fields += ["synced_at=T", 'portion="all"']
        text = "%s = Container(%s)" % (c, ", ".join(fields))
        if self.rng.random() < 0.75:
            text += "\ns.add(%s)" % c
        self.containers.append(c)
        return "new", text

    def new_entry(self):
        e, u = self.label("e"), self.uid()
        self.entries.append(e)
        self.user_of[e] = u
        fields = "user_id=%s, %%spermissions=%d, key_blob=b\"k\"" % (u, self.rng.randint(1, 3))
        way = self.rng.random()
        parent = self.pick(self.containers)
        if way < 0.4 or parent is None:
            text = "%s = ContainerAccess(%s)" % (e, fields % ("container_id=%s, " % self.cid()))
            if self.rng.random() < 0.5:
                text += "\ns.add(%s)" % e
            return "new", text
        if way < 0.7:
            text = "%s = ContainerAccess(%s)" % (e, fields % ("container=%s, " % parent))
            return "backref", text + ("\ns.add(%s)" % e if self.rng.random() < 0.2 else "")
        text = "%s = ContainerAccess(%s)\n%s.access[%s] = %s" % (e, fields % "", parent, self.user_key(e), e)
        return "put", text + ("\ns.add(%s)" % e if self.rng.random() < 0.2 else "")

    def new_key(self):
        k = self.label("k")
        self.keys.append(k)
        fields = "user_id=%s, key_type=%r, pub_key=b\"p\", index=%d" % (
            self.rng.choice(["U1", "U2"]), self.rng.choice(["signingKeys", "derivationKeys"]), self.rng.randint(0, 1))
        if self.rng.random() < 0.2:
            fields += ", active=%s" % self.rng.choice([True, False])
        text = "%s = Key(%s)" % (k, fields)
        if self.rng.random() < 0.8:
            text += "\ns.add(%s)" % k
        return "new", text

    def add(self):
        x = self.any_object()
        return None if x is None else ("add", "s.add(%s)" % x)

    def add_all(self):
        x, y = self.any_object(), self.any_object()
        return None if x is None else ("add_all", "s.add_all([%s, %s])" % (x, y))

    def delete(self):
        x = self.any_object()
        return None if x is None else ("delete", "s.delete(%s)" % x)

    def get(self):
        g = self.label("g")
        which = self.rng.random()
        if which < 0.45:
            self.containers.append(g)
            return "get", "%s = s.get(Container, %s)" % (g, self.cid())
        if which < 0.85:
            self.entries.append(g)
            self.user_of[g] = self.uid()
            return "get", "%s = s.get(ContainerAccess, (%s, %s))" % (g, self.user_of[g], self.cid())
        self.keys.append(g)
        return "get", "%s = s.get(Key, %d)" % (g, self.rng.randint(1, 3))

    def query(self):
        which = self.rng.randint(0, 7)
        if which == 0:
            return "query", "%s = s.query(Container).all()" % self.label("q")
        if which == 1:
            return "query", "%s = s.query(Container).filter_by(type=%r).all()" % (
                self.label("q"), self.rng.choice(["a", "b", None]))
        if which == 2:
            return "query", "%s = s.query(ContainerAccess).filter_by(container_id=%s).all()" % (
                self.label("q"), self.cid())
        if which == 3:
            f = self.label("f")
            self.entries.append(f)
            return "query", "%s = s.query(ContainerAccess).filter_by(user_id=%s).first()" % (f, self.uid())
        if which == 4:
            f = self.label("f")
            self.containers.append(f)
            return "query", "%s = s.query(Container).filter_by(id=%s).one()" % (f, self.cid())
        if which == 5:
            return "query", "%s = s.query(Key).filter_by(user_id=%s, index=%d).all()" % (
                self.label("q"), self.rng.choice(["U1", "U2"]), self.rng.randint(0, 1))
        cls, column, value = self.rng.choice([("Container", "length", "2"), ("ContainerAccess", "user_id", self.uid()),
                                              ("ContainerAccess", "container_id", self.cid()),
                                              ("Key", "key_type", '"signingKeys"')])
        if self.rng.random() < 0.3:
            return "count", "%s = s.query(%s).count()" % (self.label("n"), cls)
        return "count", "%s = s.query(%s).filter_by(%s=%s).count()" % (self.label("n"), cls, column, value)

    def column(self):
        which = self.rng.random()
        if which < 0.4 and self.containers:
            name, value = self.rng.choice([("type", '"a"'), ("type", '"b"'), ("type", "None"), ("length", "2"),
                                           ("length", "3")])
            return "column", "%s.%s = %s" % (self.pick(self.containers), name, value)
        if which < 0.7 and self.entries:
            return "column", "%s.permissions = %d" % (self.pick(self.entries), self.rng.randint(1, 4))
        if self.keys:
            name, value = self.rng.choice([("index", "0"), ("index", "1"), ("active", "False"),
                                           ("key_type", '"derivationKeys"'), ("key_type", '"signingKeys"')])
            return "column", "%s.%s = %s" % (self.pick(self.keys), name, value)
        return None

    def primary_key(self):
        which = self.rng.random()
        if which < 0.4 and self.containers:
            return "primary key", "%s.id = %s" % (self.pick(self.containers), self.cid())
        if which < 0.65 and self.entries:
            e, u = self.pick(self.entries), self.uid()
            self.user_of[e] = u
            return "primary key", "%s.user_id = %s" % (e, u)
        if which < 0.9 and self.entries:
            return "primary key", "%s.container_id = %s" % (self.pick(self.entries), self.cid())
        if self.keys:
            return "primary key", "%s.id = %d" % (self.pick(self.keys), self.rng.randint(1, 4))
        return None

    def put(self):
        c, e = self.pick(self.containers), self.pick(self.entries)
        if c is None or e is None:
            return None
        return "put", "%s.access[%s] = %s" % (c, self.user_key(e), e)

    def pop(self):
        c = self.pick(self.containers)
        if c is None:
            return None
        u = self.uid()
        if self.rng.random() < 0.25:
            return "pop", "del %s.access[%s]" % (c, u)
        return "pop", "%s = %s.access.pop(%s)" % (self.label("p"), c, u)

    def move(self):
        a, b = self.pick(self.containers), self.pick(self.containers)
        if a is None:
            return None
        u = self.uid()
        return "move", "%s.access[%s] = %s.access.pop(%s)" % (b, u, a, u)

    def backref(self):
        e = self.pick(self.entries)
        if e is None:
            return None
        c = self.pick(self.containers) if self.rng.random() < 0.85 else None
        return "backref", "%s.container = %s" % (e, c)

    def expire(self):
        x = self.any_object()
        return None if x is None else ("expire", "s.expire(%s)" % x)

    def refresh(self):
        x = self.any_object()
        return None if x is None else ("refresh", "s.refresh(%s)" % x)

    def expunge(self):
        x = self.any_object()
        return None if x is None else ("expunge", "s.expunge(%s)" % x)

    def no_autoflush(self):
        inner = self.rng.choice([
            "%s = s.query(Container).count()" % self.label("n"),
            "%s = s.query(ContainerAccess).filter_by(container_id=%s).count()" % (self.label("n"), self.cid())])
        return "no_autoflush", "with s.no_autoflush:\n    " + inner

    def read(self):
        which = self.rng.random()
        v = self.label("v")
        if which < 0.35 and self.containers:
            return "read", "%s = len(%s.access)" % (v, self.pick(self.containers))
        if which < 0.7 and self.entries:
            attribute = self.rng.choice(["container", "container_id", "permissions", "user_id"])
            if attribute == "container":
                self.containers.append(v)
            return "read", "%s = %s.%s" % (v, self.pick(self.entries), attribute)
        x = self.any_object()
        if x is None:
            return None
        attribute = "id" if x in self.containers or x in self.keys else "permissions"
        return "read", "%s = %s.%s" % (v, x, attribute)

    def other(self):
        """A second session commits a change of the file."""
        c, u = self.cid(), self.uid()
        body = self.rng.choice([
            "o.get(Container, %s).type = %r" % (c, self.rng.choice(["a", "b", "z"])),
            "o.get(Container, %s).length = %d" % (c, self.rng.randint(1, 9)),
            "o.get(ContainerAccess, (%s, %s)).permissions = %d" % (u, c, self.rng.randint(5, 9)),
            'o.add(Container(id=%s, length=7, synced_at=T, portion="all"))' % c,
            'o.add(ContainerAccess(user_id=%s, container_id=%s, permissions=8, key_blob=b"o"))' % (u, c),
            "_a = o.get(ContainerAccess, (%s, %s))\nif _a is not None:\n    o.delete(_a)" % (u, c),
            ("for _a in o.query(ContainerAccess).filter_by(container_id=%s).all():\n    o.delete(_a)\n"
             "_c = o.get(Container, %s)\nif _c is not None:\n    o.delete(_c)") % (c, c),
            "o.get(Key, %d).index = %d" % (self.rng.randint(1, 3), self.rng.randint(0, 1)),
        ])
        return "other", "with other() as o:\n" + "\n".join("    " + line for line in body.splitlines())


# --- many sequences -------------------------------------------------------

class Summary:
    def __init__(self):
        self.run = self.differ = self.undetermined = self.unsettled = 0
        self.undetermined_example = None
        self.by_kind = collections.Counter()
        self.by_part = collections.Counter()
        self.excused = collections.Counter()
        self.examples = {}  # kind -> (seed, outcome), the shortest seen

    def add(self, seed, outcome):
        self.run += 1
        for _, name, alternative in outcome.excused:
            self.excused["%s (%s)" % (name, alternative)] += 1
        self.unsettled += outcome.unsettled
        if outcome.undetermined is not None:
            self.undetermined += 1
            self.undetermined_example = self.undetermined_example or (seed, outcome)
        if not outcome.differs:
            return
        self.differ += 1
        self.by_kind[outcome.kind] += 1
        self.by_part[", ".join(outcome.parts)] += 1
        best = self.examples.get(outcome.kind)
        if best is None or outcome.at < best[1].at:
            self.examples[outcome.kind] = (seed, outcome)

    def report(self, examples=True):
        lines = ["%d sequences run, %d differ" % (self.run, self.differ)]
        if self.undetermined or self.unsettled:
            lines.append("%d ended early where SQLAlchemy's own result was not determined; %d differing values "
                         "were left out, being unsettled in SQLAlchemy" % (self.undetermined, self.unsettled))
        if self.by_kind:
            lines.append("first differing step, by kind:")
            lines += ["  %-14s %d" % (k, n) for k, n in self.by_kind.most_common()]
            lines.append("differing parts of that step:")
            lines += ["  %-40s %d" % (k, n) for k, n in self.by_part.most_common()]
        if self.excused:
            lines.append("differences excused as sounder:")
            lines += ["  %s: %d" % (k, n) for k, n in self.excused.most_common()]
        if examples:
            for kind, (seed, outcome) in sorted(self.examples.items()):
                lines.append("")
                lines.append(outcome.report("seed %d" % seed))
        return "\n".join(lines)


def run_seeds(seeds, velna, references, parts=PARTS, summary=None, without=()):
    summary = summary or Summary()
    for seed in seeds:
        summary.add(seed, run_sequence(Generator(seed, without=without).steps(), velna, references, parts))
    return summary


# --- the long run -----------------------------------------------------------

def open_velna(folder):
    """A user logged in to the local provider, with the store in |folder|,
    and that user's database: (database, its key)."""
    from velna.providers import zov
    import velna.providers.zov.models  # noqa: F401  (registers the tables)
    from velna.providers.zov.database import VelnaDatabase
    from zov_fixtures import database_key_of, make_user
    zov.client.ROOT_DIR = os.path.join(str(folder), "zov")
    zov.client.initialize()
    zov.session.user = make_user()
    db = VelnaDatabase()
    db.initialize(zov.session.user.id)
    return db, database_key_of(zov.session.user)


def main(argv=None):
    import argparse
    import tempfile
    import time
    parser = argparse.ArgumentParser(description="Runs random session sequences on velna and on SQLAlchemy 1.4 "
                                                 "and counts those that differ.")
    parser.add_argument("--count", type=int, default=5000, help="sequences to run")
    parser.add_argument("--first", type=int, default=0, help="seed of the first sequence")
    parser.add_argument("--seed", type=int, action="append", help="run only this seed (repeatable) and show it")
    parser.add_argument("--parts", default=",".join(PARTS),
                        help="the parts of a record that are compared (default: all of %s)" % ",".join(PARTS))
    parser.add_argument("--without", default="", help="kinds of step to leave out, separated by commas")
    parser.add_argument("--examples", action="store_true", help="show the shortest differing sequence of each kind")
    args = parser.parse_args(argv)
    parts = [p for p in args.parts.split(",") if p]
    without = [k for k in args.without.split(",") if k]
    unknown = set(parts) - set(PARTS)
    if unknown:
        parser.error("unknown parts: %s" % ", ".join(sorted(unknown)))
    warnings.simplefilter("ignore", DeprecationWarning)
    with tempfile.TemporaryDirectory() as folder:
        db, key = open_velna(folder)
        velna, references = VelnaSide(db), References(folder, key)
        if args.seed:
            for seed in args.seed:
                steps = Generator(seed, without=without).steps()
                outcome = run_sequence(steps, velna, references, parts)
                print(outcome.report("seed %d" % seed))
                if not outcome.differs:
                    print("\n".join(s.text for s in steps))
            return 0
        started, summary = time.monotonic(), Summary()
        for at in range(args.first, args.first + args.count, 100):
            run_seeds(range(at, min(at + 100, args.first + args.count)), velna, references, parts, summary, without)
            print("... %d run, %d differ (%.0f s)" % (summary.run, summary.differ, time.monotonic() - started),
                  flush=True)
        print(summary.report(examples=args.examples))
        return 1 if summary.differ else 0


if __name__ == "__main__":
    import sys
    sys.exit(main())
