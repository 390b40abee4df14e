"""Random sequences of session steps, run on velna's local database and on
SQLAlchemy 1.4's default Session side by side (session_oracle.py).

The test command runs SEQUENCES of them (fewer under emulation);
tools/session-sequences.sh runs many thousands and counts those that
differ."""
import os

import pytest

import session_oracle as so
from zov_fixtures import database_key_of, db, local  # noqa: F401  (fixtures)

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")

# VELNA_SESSION_SEQUENCES sets how many; under qemu every step is slow.
SEQUENCES = int(os.environ.get("VELNA_SESSION_SEQUENCES") or (24 if os.environ.get("VELNA_EMULATED") else 300))
BATCH = 50


@pytest.fixture
def sides(local, db, tmp_path):
    pytest.importorskip("sqlalchemy_utils")
    return so.VelnaSide(db), so.References(tmp_path, database_key_of(local.session.user))


@pytest.mark.parametrize("first", range(0, SEQUENCES, BATCH))
def test_random_sequences_agree_with_sqlalchemy(sides, first):
    velna, references = sides
    summary = so.run_seeds(range(first, min(first + BATCH, SEQUENCES)), velna, references)
    assert summary.differ == 0, summary.report()


def test_the_reference_agrees_with_itself(tmp_path):
    """The reference run twice on the same steps gives the same records: no
    step depends on the garbage collector or on where objects lie."""
    pytest.importorskip("sqlalchemy_utils")
    key = b"k" * 32
    (tmp_path / "twin").mkdir()
    twin = so.References(tmp_path / "twin", key).main
    count = 8 if os.environ.get("VELNA_EMULATED") else 60
    summary = so.run_seeds(range(10 ** 6, 10 ** 6 + count), twin, so.References(tmp_path, key))
    assert summary.differ == 0, summary.report()
    assert summary.undetermined <= count // 20, summary.report()


def test_generated_sequences_are_reproducible():
    one, two = so.Generator(7).steps(), so.Generator(7).steps()
    assert [(s.text, s.kind, s.full) for s in one] == [(s.text, s.kind, s.full) for s in two]
    kinds = {s.kind for seed in range(200) for s in so.Generator(seed).steps()}
    assert {"new", "add", "add_all", "delete", "commit", "rollback", "flush", "close", "get", "query", "count",
            "column", "primary key", "put", "pop", "move", "backref", "expire", "expire_all", "refresh",
            "expunge", "no_autoflush", "read", "other"} <= kinds
