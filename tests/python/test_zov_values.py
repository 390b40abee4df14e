"""Identifiers and date-times of the local database's columns: the value text
of each is what the runtime's own uuid.UUID.hex and datetime.isoformat()
write, and what reads back is what uuid.UUID and datetime.fromisoformat()
make of it, whichever way the module takes; other date-time text reads as
arrow's get reads it."""
import datetime
import os
import random
import re
import uuid

import pytest

import date_time_texts

from zov_fixtures import db, local  # noqa: F401  (fixtures)

from velna.providers.zov import database

UTC = datetime.timezone.utc


class MyUUID(uuid.UUID):
    @property
    def hex(self):
        return "f" * 32


@pytest.mark.parametrize("value", [
    uuid.UUID(int=0), uuid.UUID(int=2 ** 128 - 1), uuid.UUID(int=2 ** 64), uuid.UUID(int=2 ** 64 - 1),
    uuid.UUID("12345678-9abc-def0-1234-56789abcdef0"), uuid.uuid4(), uuid.UUID(int=255),
])
def test_identifiers_read_and_write_as_the_uuid_class_does(value):
    text = database._to_text("containers", "id", value)
    assert text == value.hex
    for stored in (text, text.upper(), str(value), "{%s}" % value, "urn:uuid:%s" % value):
        back = database._from_text("containers", "id", stored)
        assert type(back) is uuid.UUID and back == value and back.int == value.int
        assert back.is_safe is uuid.SafeUUID.unknown and hash(back) == hash(value)
        assert str(back) == str(value) and repr(back) == repr(value)


def test_identifier_forms_other_than_the_class_take_the_general_way():
    value = uuid.uuid4()
    assert database._to_text("containers", "id", MyUUID(int=value.int)) == "f" * 32
    assert database._to_text("containers", "id", str(value)) == value.hex
    for odd in ("0x" + "1" * 30, "1_2" + "3" * 29, "g" * 32, " " + "1" * 31, "1" * 31, "-" * 4 + "a" * 32):
        try:
            expected = uuid.UUID(odd)
        except ValueError:
            with pytest.raises(ValueError):
                database._from_text("containers", "id", odd)
        else:
            assert database._from_text("containers", "id", odd) == expected


@pytest.mark.parametrize("value", [
    datetime.datetime(2024, 5, 6, 7, 8, 9, 123456, tzinfo=UTC),
    datetime.datetime(2024, 5, 6, 7, 8, 9, tzinfo=UTC),
    datetime.datetime(1, 1, 1, tzinfo=UTC),
    datetime.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=UTC),
    datetime.datetime(2000, 2, 29, 1, 2, 3, 4, tzinfo=UTC),
    datetime.datetime(2024, 5, 6, 7, 8, 9, 10, tzinfo=datetime.timezone(datetime.timedelta(hours=-3))),
    datetime.datetime(2024, 5, 6, 7, 8, 9, 10, tzinfo=datetime.timezone(datetime.timedelta(0), "zero")),
    datetime.datetime(2024, 5, 6, 7, 8, 9, 10),
])
def test_date_times_read_and_write_as_isoformat_does(value):
    aware = value if value.tzinfo else value.replace(tzinfo=UTC)
    text = database._to_text("containers", "created_at", value)
    assert text == aware.isoformat()
    back = database._from_text("containers", "created_at", text)
    expected = datetime.datetime.fromisoformat(text)
    assert type(back) is datetime.datetime and back == expected
    assert back.tzinfo == expected.tzinfo and back.utcoffset() == expected.utcoffset()
    assert (back.tzinfo is UTC) == (expected.tzinfo is UTC)


def test_date_times_of_every_zone_read_back_as_written():
    """Seeded aware date-times in zones of whole minutes, of seconds and of
    microseconds (isoformat writes "+HH:MM:SS[.ffffff]" for those) come back
    equal, in an equal zone, as datetime.fromisoformat reads them."""
    rng = random.Random(6)
    for _ in range(2000):
        offset = datetime.timedelta(microseconds=rng.choice([
            rng.randrange(-1439, 1440) * 60 * 10 ** 6, rng.randrange(-86399, 86400) * 10 ** 6,
            rng.randrange(-86399999999, 86400000000), 0]))
        value = datetime.datetime(rng.randint(1, 9999), rng.randint(1, 12), rng.randint(1, 28), rng.randint(0, 23),
                                  rng.randint(0, 59), rng.randint(0, 59), rng.choice([0, rng.randrange(10 ** 6)]),
                                  datetime.timezone(offset))
        text = database._to_text("containers", "created_at", value)
        assert text == value.isoformat()
        back = database._from_text("containers", "created_at", text)
        expected = datetime.datetime.fromisoformat(text)
        assert back == value and back.replace(tzinfo=None) == value.replace(tzinfo=None), text
        assert back.utcoffset() == expected.utcoffset() == offset, text
        assert (back.tzinfo is UTC) == (offset == datetime.timedelta(0)), text


OFFSET_SECONDS = re.compile(r"([+-])\d\d:\d\d(:(\d\d)(?:\.(\d{6}))?)[%s]?\n?$" % re.escape(date_time_texts.FENCES))


def column_oracle(text):
    """arrow.get(text).datetime, which the reference column returns, and for
    an offset with seconds (which isoformat writes and arrow cannot read) the
    same with the seconds added to the offset that arrow reads without them."""
    plain = date_time_texts.ascii_digits(text)
    seconds = OFFSET_SECONDS.search(plain)
    if not seconds:
        return date_time_texts.arrow_datetime(text)
    dt = date_time_texts.arrow_datetime(plain[:seconds.start(2)] + plain[seconds.end(2):])
    sign = -1 if seconds.group(1) == "-" else 1
    offset = dt.utcoffset() + sign * datetime.timedelta(seconds=int(seconds.group(3)),
                                                        microseconds=int(seconds.group(4) or 0))
    if abs(offset) >= datetime.timedelta(days=1):
        raise ValueError("offset must be a timedelta strictly between -timedelta(hours=24) and timedelta(hours=24).")
    return dt.replace(tzinfo=datetime.timezone(offset))


def test_generated_date_time_texts_read_as_arrow_reads_them():
    """The reference column reads its text with arrow's get: velna's column
    reads the generated table of texts (see date_time_texts) as it does, but
    for arrow's faults listed there and the offsets with seconds it writes."""
    count = 300 if os.environ.get("VELNA_EMULATED") else 3000
    read = lambda text: database._from_text("containers", "created_at", text)  # noqa: E731
    differences = []
    for text in date_time_texts.texts(34, count):
        difference = date_time_texts.compare(read, text, column_oracle)
        if difference:
            differences.append("%r: %s" % (text, difference))
    assert not differences, "\n".join(differences[:20])


def test_a_query_leaves_the_cyclic_collector_as_it_found_it(db):
    import gc
    from velna.providers.zov.models import User
    db.session.add_all([User(id="u%d" % i) for i in range(3)])
    db.session.commit()
    try:
        for enabled in (True, False):
            (gc.enable if enabled else gc.disable)()
            db.session.remove()
            assert len(db.session.query(User).all()) == 3
            assert gc.isenabled() == enabled
            with pytest.raises(Exception):
                db.session.query(User).filter_by(id="x*").all()
            assert gc.isenabled() == enabled
    finally:
        gc.enable()
