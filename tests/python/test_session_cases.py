"""Named cases of the local database's session, each a list of steps run on
velna and on SQLAlchemy 1.4's default Session side by side and compared
after every step (session_oracle.py).

A case is written as a user of the table classes writes it, one step a
line; indented lines continue the step above. A step that ends in
"# -> ErrorName" must raise that error on SQLAlchemy; every other step must
not raise there. Each case also runs on two SQLAlchemy sessions, which
checks that it says what SQLAlchemy does and that SQLAlchemy does it the
same way every time.
"""
import re
import textwrap

import pytest

import session_oracle as so
from zov_fixtures import database_key_of, db, local  # noqa: F401  (fixtures)

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")

NEW_C1 = 'c1 = Container(id=C1, length=1, synced_at=T, portion="all")'
NEW_C2 = 'c2 = Container(id=C2, length=1, synced_at=T, portion="all")'

CASES = {
    # --- 1. nothing committed is lost ---------------------------------------
    "move an entry by putting it into another container's access": f"""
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
    "move an entry by setting its container": f"""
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
}


def parse(text):
    """The steps of a case, and the error each must raise on SQLAlchemy."""
    steps, raises = [], []
    for line in textwrap.dedent(text).strip("\n").splitlines():
        if line[:1].isspace() and steps:
            steps[-1] += "\n" + line
            continue
        m = re.search(r"\s*# -> (\w+)$", line)
        raises.append(m.group(1) if m else None)
        steps.append(line[:m.start()] if m else line)
    return [so.Step(s) for s in steps], raises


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
    steps, raises = parse(CASES[name])
    outcome = so.run_sequence(steps, so.VelnaSide(db), references)
    check_reference(outcome, raises)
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
