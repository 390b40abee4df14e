"""Time stamps against arrow 1.2.3 (`arrow.utcnow`, `arrow.get(value).datetime`)
for every one-argument form arrow's documentation lists: ISO 8601 text, a
datetime or date, a timestamp, an Arrow object, a time zone, a
time.struct_time and an ISO calendar tuple.

arrow is the oracle only; the code under test never imports it.
"""
import datetime
import decimal
import enum
import time

import os

import arrow
import pytest

import _velna_probe as probe
import date_time_texts

UTC = datetime.timezone.utc
to_datetime = probe.to_datetime
EMULATED = bool(os.environ.get("VELNA_EMULATED"))


def struct_time(*fields):
    """A time.struct_time of the given leading fields, the others 0."""
    return time.struct_time(fields + (0,) * (9 - len(fields)))


def assert_same_datetime(ours, theirs):
    """Same wall-clock fields and the same offset; ours uses datetime.timezone."""
    assert type(ours) is datetime.datetime
    assert ours.tzinfo is not None
    assert isinstance(ours.tzinfo, datetime.timezone)
    assert ours.replace(tzinfo=None) == theirs.replace(tzinfo=None)
    assert ours.utcoffset() == theirs.utcoffset()
    assert ours == theirs


# --- the current time --------------------------------------------------------


def test_utcnow_is_aware_utc_and_current():
    before = datetime.datetime.now(UTC)
    now = probe.utcnow()
    after = datetime.datetime.now(UTC)
    assert type(now) is datetime.datetime
    assert now.tzinfo is UTC
    assert before <= now <= after


def test_utcnow_agrees_with_arrow():
    theirs_before = arrow.utcnow().datetime
    ours = probe.utcnow()
    theirs_after = arrow.utcnow().datetime
    assert theirs_before <= ours <= theirs_after
    assert ours.utcoffset() == theirs_before.utcoffset() == datetime.timedelta(0)


def test_utcnow_isoformat_ends_in_utc_offset():
    assert probe.utcnow().isoformat().endswith("+00:00")


# --- ISO 8601 text: the forms arrow and the stamps agree on ------------------

ISO_TEXT = [
    # extended and basic calendar dates, date only
    "2020-01-02", "20200102", "2020-01", "2020", "0001-01-01", "9999-12-31", "2024-02-29",
    # times, "T" or a blank
    "2020-01-02T03:04:05", "2020-01-02 03:04:05", "2020-01-02T03:04", "2020-01-02T03",
    "2020-01-02 03", "2020-01-02T0304", "2020-01-02T030405", "20200102T030405",
    "20200102T03:04:05", "2020-01-02T23:59:59",
    # fractions with "." or ","
    "2020-01-02T03:04:05.1", "2020-01-02T03:04:05.123", "2020-01-02T03:04:05.123456",
    "2020-01-02T03:04:05,123456", "2020-01-02T03:04:05.00", "2020-01-02T030405.5",
    "2020-01-02T03:04:05.1234567", "2020-01-02T03:04:05.1234565", "2020-01-02T03:04:05.1234555",
    "2020-01-02T03:04:05.1234575", "2020-01-02T03:04:05.12345551", "2020-01-02T03:04:05.1234564999",
    "2020-01-02T03:04:05.9999994", "2020-01-02T03:04:05.9999995", "2020-01-02T03:04:05.99999951",
    "2020-01-02T23:59:59.9999999", "2020-12-31T23:59:59.9999996",
    "2020-01-02T03:04:05.123456789012345", "2020-01-02T03:04:05.000000001Z",
    # offsets
    "2020-01-02T03:04:05Z", "2020-01-02T03:04:05+00:00", "2020-01-02T03:04:05-00:00",
    "2020-01-02T03:04:05+05:30", "2020-01-02T03:04:05-0800", "2020-01-02T03:04:05+05",
    "2020-01-02T03:04:05-01", "2020-01-02T03:04:05-12:00", "2020-01-02T03:04:05+14:00",
    "2020-01-02T03:04:05+23:59", "2020-01-02T03:04:05+2359", "2020-01-02 03:04:05+0000",
    "2020-01-02 03:04:05Z", "20200102T030405Z", "20200102T030405+0100",
    "2020-01-02T03:04:05.123456+01:00", "2020-01-02T03:04:05.5+0100", "2020-01-02T03:04:05,5Z",
    "2020-01-02T030405,5+0100", "2020-01-02T03Z", "2020-01-02T03:04Z", "2020-01-02T03:04:05.123Z",
    # the end of the day
    "2020-01-02T24:00:00", "2020-01-02T24:00", "2020-01-02T24", "2020-01-02T24:00:00.000",
    "2020-12-31T24:00:00", "2020-01-02T24:00:00+02:00",
    # ordinal and week dates
    "2020-002", "2020002", "2020-366", "2020-002T03:04:05Z", "2020002T030405",
    "2020-W01", "2020-W01-3", "2020W01", "2020W013", "2020-W53", "2020-W53-7", "2021-W52-7",
    "2026-W53", "2020-W01T03:04", "9999-W52-5",
]


# Forms beside ISO 8601 that arrow takes.
NEIGHBOUR_TEXT = [
    # a year, or a year and month, followed by a time
    "2020-11T23:00", "2020T10", "2020 10:00", "2020-11 23:00:05.5Z", "2020/11T23", "2020.11 2300+01",
    # months and days of one digit, "/" and "." for "-"
    "2020-1-2", "2020-01-2", "2020-1-2T03:04:05", "2020/01/02T03:04:05", "2020.01.02", "2020/1/2 03:04",
    "2020.1.02T03Z",
    # week dates mixing basic and extended form, or ending in "-"; weeks and
    # days of the year that count on past the year's end
    "2020-W013", "2020W01-3", "2020-W01-", "2020W01-T10", "2020-W00", "2020-W001", "2021-W53", "2021-W53-7",
    "2021-366", "2021366T24:00",
    # offsets: "+HH:", minutes past 59
    "2020-01-02T03:04:05+01:", "2020-01-02T03:04:05+01:60", "2020-01-02T03:04:05+00:99", "2020-01-02T03:04:05+0160",
    "2020-01-02T03:04:05-23:59", "2020-01-02T03+01:",
    # one punctuation mark fencing the text, one line feed ending it
    "(2020-01-02)", "2020.", "2020-01:", "[2020-W01-2]", "'2020-01-02T03:04:05Z'", "2020-01-02T03:04:05+01:00;",
    "<2020-01-02 03:04", "2020-01-02\n", "2020-01-02T03:04:05Z\n", "(2020-01-02T03:04Z)\n",
    # digits of another script
    "\u0662020-01-02", "2020-01-02T03:04:05.123456\u0661", "\u0662\u0660\u0662\u0660-W01",
]


@pytest.mark.parametrize("text", ISO_TEXT + NEIGHBOUR_TEXT)
def test_iso_text_converts_as_arrow_converts(text):
    assert_same_datetime(to_datetime(text), arrow.get(text).datetime)


def test_iso_text_without_offset_is_utc():
    assert to_datetime("2020-01-02T03:04:05").tzinfo is UTC
    assert to_datetime("2020-01-02T03:04:05Z").tzinfo is UTC
    assert to_datetime("2020-01-02T03:04:05+00:00").tzinfo is UTC


def test_iso_text_keeps_its_offset():
    dt = to_datetime("2020-01-02T03:04:05+05:30")
    assert (dt.hour, dt.minute) == (3, 4)
    assert dt.utcoffset() == datetime.timedelta(hours=5, minutes=30)
    assert dt.isoformat() == "2020-01-02T03:04:05+05:30"


def test_stamp_round_trips_through_isoformat():
    for text in ("2020-01-02T03:04:05+00:00", "2020-01-02T03:04:05.123456-08:00"):
        assert to_datetime(text).isoformat() == text
    now = probe.utcnow()
    assert to_datetime(now.isoformat()) == now


class TextSubclass(str):
    pass


def test_text_subclass_is_parsed():
    assert_same_datetime(to_datetime(TextSubclass("2020-01-02T03:04:05Z")),
                         arrow.get("2020-01-02T03:04:05Z").datetime)


# --- text both refuse --------------------------------------------------------

REFUSED_TEXT = [
    "", "hello", "  2020-01-02", "2020-01-02 ", "2020-01-02T03:04:05 ", "2020-01-02  03:04:05",
    "2020-01-02T03:04:05 +00:00", "2020-01-02T03:04:05 UTC", "2020-01-02T03:04:05GMT",
    "2020-01-02t03:04:05", "2020-01-02T03:04:05z", "2020-01-02T03:04:05ZZ",
    "2020-01-02T03:04:05+01:00Z", "2020-01-02T03:04:05.", "2020-01-02T03:04:05.+00:00",
    "2020-01-02T03:04:05.-1", "2020-01-02T03:04:05.123,456", "2020-01-02T03:04.5",
    "2020-01-02T03.5", "2020-01-02T3:04:05", "2020-01-02T3", "2020-01-02T003",
    "2020-01-02T03:4", "2020-01-02T03:04:5", "2020-01-02T0304:05", "2020-01-02T03:0405",
    "2020-01-02T", "T03:04:05", "2020-01-02Z", "2020-01-02+01:00", "02020-01-02", "202001",
    "2020-0102", "202001-02", "20-01-02", "2020-01-02_03:04:05",
    "2020-01-02T03:04:05+0", "2020-01-02T03:04:05+1", "2020-01-02T03:04:05+1:00",
    "2020-01-02T03:04:05+01:0", "2020-01-02T03:04:05+010", "2020-01-02T03:04:05+01000",
    "2020-01-02T03:04:05+123", "2020-01-02T03:04:05+12:3", "2020-01-02T03:04:05+00:00:00",
    "2020-01-02T03:04:05+01:00:30", "2020-01-02T03:04:05\u221201:00",
    "2020-01-02T24:00:01", "2020-01-02T24:30", "2020-000",
    "1577934245", "1577934245.5", "-1", "0", "１２",
    # beside the forms arrow takes beside ISO 8601 (below)
    "2020-1", "2020/001", "2020-01/02", "2020-W1", "2020-W01-3-", "2020-W01-03", "2020-01-02T3:04",
    "2020-01-02T03:04.", "2020-01-02T03:04:05+0100:", "2020-01-02T03:04:05+01:)", "((2020)", "2020))",
    "2020-", "2020/01/02/", "2020-01-02T03:04:05Z..", "2020-01-02T03:04:05Z-", "x2020", "2020x",
]


@pytest.mark.parametrize("text", REFUSED_TEXT)
def test_text_arrow_refuses_is_a_parser_error(text):
    with pytest.raises(arrow.parser.ParserError):
        arrow.get(text)
    with pytest.raises(probe.ParserError):
        to_datetime(text)


def test_parser_error_is_a_value_error():
    assert issubclass(probe.ParserError, ValueError)
    with pytest.raises(ValueError, match="1577934245"):
        to_datetime("1577934245")


# Fields out of range are the runtime's own errors, in arrow as here.
OUT_OF_RANGE_TEXT = [
    "2020-01-02T03:04:60", "2020-02-30", "2020-13-01", "2020-00-10", "2020-01-00", "0000-01-01",
    "2019-02-29", "2020-01-02T25:00", "2020-01-02T03:61", "9999-12-31T24:00:00",
    "9999-12-31T23:59:59.9999999",
]


@pytest.mark.parametrize("text", OUT_OF_RANGE_TEXT)
def test_fields_out_of_range_fail_as_in_arrow(text):
    with pytest.raises((ValueError, OverflowError)) as theirs:
        arrow.get(text)
    with pytest.raises((ValueError, OverflowError)) as ours:
        to_datetime(text)
    assert type(ours.value) is type(theirs.value)
    assert str(ours.value) == str(theirs.value)


@pytest.mark.parametrize("text", ["2020-01-02T03:04:05-24", "2020-01-02T03:04:05+2400", "2020-01-02T03:04:05+23:60",
                                  "2020-01-02T03:04:05-99:99"])
def test_offsets_of_a_day_or_more_fail_as_their_datetime_fails_in_arrow(text):
    with pytest.raises(ValueError) as theirs:
        arrow.get(text).datetime.utcoffset()
    with pytest.raises(ValueError) as ours:
        to_datetime(text)
    assert type(ours.value) is ValueError and str(ours.value) == str(theirs.value)


# Arrow ignores what follows a tab, a carriage return or a line feed that
# does not end the text, and skips a leading one: the result drops part of
# the text (or, after a tab, takes a date from what follows it).
ARROW_MISREADS = [
    "2020-01-02\t03:04:05", "2020-01-02\tjunk", "2020-01-02\t", "2015-W54\t0020", "\n2020-01-02",
    "2020-01-02T03:04:05Z\r", "2020-01-02\n\n", "2020-01-02T03:04Z\n.",
]


@pytest.mark.parametrize("text", ARROW_MISREADS)
def test_text_arrow_misreads_is_refused(text):
    arrow.get(text)  # the oracle takes it, and drops or skips part of it
    with pytest.raises(probe.ParserError):
        to_datetime(text)


# --- a generated table of texts against arrow -----------------------------------

def test_generated_texts_read_as_arrow_reads_them():
    """Seeded texts of every form and of forms near them (see date_time_texts):
    velna takes what arrow takes, with the same fields and offset, and refuses
    what it refuses, but for arrow's three faults listed there."""
    count = 600 if EMULATED else 5000
    differences = []
    for text in date_time_texts.texts(33, count):
        difference = date_time_texts.compare(to_datetime, text)
        if difference:
            differences.append("%r: %s" % (text, difference))
    assert not differences, "\n".join(differences[:20])


@pytest.mark.parametrize("text, microsecond", [
    ("2020-01-02T03:04:05.12345650001", 123457),  # arrow looks only at the 7th digit: 123456
    ("2020-01-02T03:04:05.1234565", 123456),
    ("2020-01-02T03:04:05.1234575", 123458),
    ("2020-01-02T03:04:05.12345649", 123456),
])
def test_fractions_round_half_to_even_on_all_digits(text, microsecond):
    assert to_datetime(text).microsecond == microsecond


@pytest.mark.parametrize("text, expected", [
    ("2020-W01", datetime.date(2019, 12, 30)),
    ("2020-W53-7", datetime.date(2021, 1, 3)),
    ("2026-W53-1", datetime.date(2026, 12, 28)),
    ("2020-366", datetime.date(2020, 12, 31)),
    ("2021-365", datetime.date(2021, 12, 31)),
    # arrow cannot read week and ordinal dates of the years before 1000
    ("0001-W01-1", datetime.date(1, 1, 1)),
    ("0004-W16", datetime.date(4, 4, 12)),
    ("0999-W52-5", datetime.date(999, 12, 27)),
    ("0500-060", datetime.date(500, 3, 1)),
    ("0004-366", datetime.date(4, 12, 31)),
])
def test_week_and_ordinal_dates_against_the_standard_library(text, expected):
    assert to_datetime(text) == datetime.datetime(expected.year, expected.month, expected.day, tzinfo=UTC)
    if "W" in text:
        year, week = int(text[:4]), int(text[6:8])
        day = int(text[9]) if len(text) > 8 else 1
        assert datetime.date.fromisocalendar(year, week, day) == expected
    else:
        assert datetime.date(int(text[:4]), 1, 1) + datetime.timedelta(int(text[5:]) - 1) == expected


# --- date-time and date values -----------------------------------------------


class DateTimeSubclass(datetime.datetime):
    pass


class DateSubclass(datetime.date):
    pass


PLUS_TWO = datetime.timezone(datetime.timedelta(hours=2))

DATETIME_VALUES = [
    datetime.datetime(2020, 1, 2, 3, 4, 5),
    datetime.datetime(2020, 1, 2, 3, 4, 5, 678901),
    datetime.datetime(2020, 1, 2, 3, 4, 5, tzinfo=PLUS_TWO),
    datetime.datetime(2020, 1, 2, 3, 4, 5, tzinfo=UTC),
    datetime.datetime.min,
    datetime.datetime.max,
    DateTimeSubclass(2020, 1, 2),
    datetime.date(2020, 1, 2),
    DateSubclass(2020, 1, 2),
]


@pytest.mark.parametrize("value", DATETIME_VALUES, ids=repr)
def test_datetime_and_date_values_convert_as_arrow_converts(value):
    ours = to_datetime(value)
    theirs = arrow.get(value).datetime
    assert type(ours) is datetime.datetime
    assert ours.replace(tzinfo=None) == theirs.replace(tzinfo=None)
    assert ours.utcoffset() == theirs.utcoffset()


def test_naive_datetime_counts_as_utc_and_aware_keeps_its_zone():
    assert to_datetime(datetime.datetime(2020, 1, 2)).tzinfo is UTC
    assert to_datetime(datetime.datetime(2020, 1, 2, tzinfo=PLUS_TWO)).tzinfo is PLUS_TWO


# --- numbers as POSIX timestamps ---------------------------------------------


class IntSubclass(int):
    pass


class FloatSubclass(float):
    pass


class Stamp(enum.IntEnum):
    NEW_YEAR = 1577934245


def past_32bit_time(value):
    """A case whose seconds lie beyond a 32-bit time_t: arrow gets it right
    only over an interpreter with a 64-bit time_t (Debian's armhf one has
    32 bits), so the comparison is skipped there; the fixed table of
    test_timestamps_beyond_2038_convert_everywhere covers such values on
    every platform."""
    return pytest.param(value, marks=pytest.mark.oracle_64bit_time, id=repr(value))


TIMESTAMPS = [
    0, 1, -1, 1577934245, 1577934245.5, 1.5, -0.5, 1e9 + 0.123456, 1577934245.1234567,
    past_32bit_time(253402300799), past_32bit_time(253402300799.99998),
    past_32bit_time(-62135596800),
    1577934245123, 1e12, 1.5e12, 253402300800.5, past_32bit_time(253402300799999),
    253402300800000, 1577934245123456, past_32bit_time(2**53 + 1),
    past_32bit_time(10000000000000.0),
    decimal.Decimal("1.5"), decimal.Decimal("1577934245.25"), IntSubclass(5), FloatSubclass(2.5),
    Stamp.NEW_YEAR,
]


@pytest.mark.parametrize("value", TIMESTAMPS, ids=repr)
def test_timestamps_convert_as_arrow_converts(value):
    ours = to_datetime(value)
    assert ours.tzinfo is UTC
    assert_same_datetime(ours, arrow.get(value).datetime)


BAD_TIMESTAMPS = [
    10**20, 253402300799999999, 9007199254740993000, float("inf"), float("nan"),
    decimal.Decimal("NaN"), decimal.Decimal("1e400"), -1e20, past_32bit_time(-62135596801),
    past_32bit_time(-1e12), past_32bit_time(253402300800), float("-inf"),
]


def assert_fails_as_arrow_fails(value):
    """to_datetime(value) raises what arrow.get(value) raises: same type, same text."""
    with pytest.raises(Exception) as theirs:
        arrow.get(value)
    with pytest.raises(Exception) as ours:
        to_datetime(value)
    assert type(ours.value) is type(theirs.value)
    assert str(ours.value) == str(theirs.value)


@pytest.mark.parametrize("value", BAD_TIMESTAMPS, ids=repr)
def test_timestamps_out_of_range_fail_as_in_arrow(value):
    assert_fails_as_arrow_fails(value)


# Seconds, milliseconds and microseconds past 2038, where a 32-bit time_t
# ends: the conversion must not depend on the C library's time_t.
BEYOND_2038 = [
    (2**31, datetime.datetime(2038, 1, 19, 3, 14, 8, tzinfo=UTC)),
    (2**32 + 0.25, datetime.datetime(2106, 2, 7, 6, 28, 16, 250000, tzinfo=UTC)),
    (4102444800, datetime.datetime(2100, 1, 1, tzinfo=UTC)),
    (253402300799, datetime.datetime(9999, 12, 31, 23, 59, 59, tzinfo=UTC)),
    (253402300799.5, datetime.datetime(9999, 12, 31, 23, 59, 59, 500000, tzinfo=UTC)),
    (4102444800123, datetime.datetime(2100, 1, 1, 0, 0, 0, 123000, tzinfo=UTC)),
    (4102444800123456, datetime.datetime(2100, 1, 1, 0, 0, 0, 123456, tzinfo=UTC)),
    (-2**31 - 1, datetime.datetime(1901, 12, 13, 20, 45, 51, tzinfo=UTC)),
    (-62135596800, datetime.datetime(1, 1, 1, tzinfo=UTC)),
]


@pytest.mark.parametrize("value, expected", BEYOND_2038, ids=repr)
def test_timestamps_beyond_2038_convert_everywhere(value, expected):
    ours = to_datetime(value)
    assert ours.tzinfo is UTC
    assert ours == expected and ours.replace(tzinfo=None) == expected.replace(tzinfo=None)


@pytest.mark.parametrize("value, message", [
    (253402300800, "year 10000 is out of range"),
    (-62135596801, "year 0 is out of range"),
    (-1e12, "year -29719 is out of range"),
    (struct_time(9999, 12, 31, 24), "year 10000 is out of range"),
])
def test_timestamps_beyond_the_years_of_datetime_fail_everywhere(value, message):
    with pytest.raises(ValueError) as failure:
        to_datetime(value)
    assert str(failure.value) == message


# --- other types -------------------------------------------------------------

REFUSED_TYPES = [
    True, False, None, b"2020-01-02", bytearray(b"x"), [2020, 1, 2], {"a": 1}, object(),
    datetime.time(1, 2), datetime.timedelta(1), 1j, __import__("fractions").Fraction(3, 2),
]


@pytest.mark.parametrize("value", REFUSED_TYPES, ids=repr)
def test_unsupported_types_are_type_errors_like_arrow(value):
    with pytest.raises(TypeError) as theirs:
        arrow.get(value)
    with pytest.raises(TypeError) as ours:
        to_datetime(value)
    assert str(ours.value) == str(theirs.value)


# --- Arrow objects, time zones, struct_time and ISO week tuples ---------------


class ArrowSubclass(arrow.Arrow):
    pass


ARROW_OBJECTS = [
    arrow.get(0),
    arrow.get("2020-01-02T03:04:05.123456+05:30"),
    arrow.Arrow(2020, 7, 1, 12, tzinfo="Europe/Paris"),
    arrow.Arrow(1, 1, 1),
    ArrowSubclass(2020, 1, 2, 3, 4, 5),
    arrow.utcnow(),
]


@pytest.mark.parametrize("value", ARROW_OBJECTS, ids=repr)
def test_arrow_objects_give_their_datetime_as_arrow_does(value):
    ours, theirs = to_datetime(value), arrow.get(value).datetime
    assert type(ours) is datetime.datetime
    assert ours.replace(tzinfo=None) == theirs.replace(tzinfo=None)
    assert ours.utcoffset() == theirs.utcoffset() and ours.tzinfo == theirs.tzinfo
    assert ours == value.datetime


def test_an_arrow_object_is_known_without_importing_arrow():
    from conftest import run_python
    code = """if True:
        import sys, datetime
        import _velna_probe as probe
        class Arrow:
            datetime = datetime.datetime(2020, 1, 2, tzinfo=datetime.timezone.utc)
        Arrow.__module__ = "arrow.arrow"
        print(probe.to_datetime(Arrow()).isoformat(), "arrow" in sys.modules)
    """
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["2020-01-02T00:00:00+00:00", "False"]


STRUCT_TIMES = [
    time.gmtime(0), time.gmtime(1577934245), time.localtime(1577934245),
    struct_time(2020, 1, 40, 25, 61, 61),     # fields carry into the next unit
    struct_time(2016, 12, 31, 23, 59, 60),    # a leap second
    struct_time(2020, 3, 0, -1),              # day 0, hour -1
    past_32bit_time(struct_time(1, 1, 1)), past_32bit_time(struct_time(True, True, True)),
    past_32bit_time(struct_time(2038, 1, 19, 3, 14, 8)),
    past_32bit_time(struct_time(1901, 12, 13, 20, 45, 51)),
    past_32bit_time(struct_time(9999, 12, 31, 23, 59, 59)),
    struct_time(2020, 1, 1, 0, 0, 10 ** 15),  # read as microseconds, as arrow reads that timestamp
    # fields given as floats: the float timestamp of arrow's arithmetic
    struct_time(2020, 1, 1.5), struct_time(2020, 1, 1, 1.5), struct_time(2020, 1, 1, 0, 0, 0.25),
    past_32bit_time(struct_time(2020, 1, 1, 0, 0, 2.5e15)), struct_time(2020, 1, 31.999999, 23.5, 59.5, 59.75),
]

# ISO week tuples whose week or weekday is a float count on by the whole days
# of a timedelta, as arrow's arithmetic counts them.
FLOAT_WEEKS = [
    (2021, 1, 1.0), (2020, 1.0, 1), (2020, 1, 2.5), (2020, 1.5, 1), (2020, 1, 2.9999), (2020, 52.999999999, 7),
    (2020, 1.9999999999, 1), (9999, 52, 5.5), (1, 1, 1.0), (2020, 53.0, 7.0),
]


@pytest.mark.parametrize("value", STRUCT_TIMES + FLOAT_WEEKS, ids=repr)
def test_struct_times_and_float_weeks_convert_as_arrow_converts(value):
    ours = to_datetime(value)
    assert ours.tzinfo is UTC
    assert_same_datetime(ours, arrow.get(value).datetime)


@pytest.mark.parametrize("value, expected", [
    (struct_time(2038, 1, 19, 3, 14, 8), datetime.datetime(2038, 1, 19, 3, 14, 8, tzinfo=UTC)),
    (struct_time(2106, 2, 7, 6, 28, 16), datetime.datetime(2106, 2, 7, 6, 28, 16, tzinfo=UTC)),
    (struct_time(1901, 12, 13, 20, 45, 51), datetime.datetime(1901, 12, 13, 20, 45, 51, tzinfo=UTC)),
    (struct_time(2020, 1, 40, 25, 61, 61), datetime.datetime(2020, 2, 10, 2, 2, 1, tzinfo=UTC)),
    (struct_time(1, 1, 1), datetime.datetime(1, 1, 1, tzinfo=UTC)),
], ids=repr)
def test_struct_times_beyond_2038_convert_everywhere(value, expected):
    assert to_datetime(value) == expected
    assert __import__("calendar").timegm(value) == (expected - datetime.datetime(1970, 1, 1, tzinfo=UTC)).total_seconds()


class Week(__import__("collections").namedtuple("Week", "year week day")):
    pass


ISO_WEEKS = [
    (2020, 1, 2), (2013, 18, 7), (2020, 1, 1), (2020, 53, 7), (2026, 53, 1), (1, 1, 1), (9999, 52, 5),
    (2021, 53, 1),  # 2021 has 52 weeks: its week 53 is the first of 2022
    (True, 1, 1), datetime.date(2024, 2, 29).isocalendar(), Week(2020, 10, 3),
]


@pytest.mark.parametrize("value", ISO_WEEKS, ids=repr)
def test_iso_week_tuples_convert_as_arrow_converts(value):
    ours = to_datetime(value)
    assert ours.tzinfo is UTC
    assert_same_datetime(ours, arrow.get(value).datetime)
    year, week, day = value
    if week <= datetime.date(year, 12, 28).isocalendar()[1]:  # the weeks the year has
        assert ours.date() == datetime.date.fromisocalendar(year, week, day)


@pytest.mark.parametrize("zone", [UTC, PLUS_TWO, __import__("dateutil.tz").tz.gettz("America/New_York")], ids=repr)
def test_a_time_zone_gives_the_current_time_there_as_arrow_does(zone):
    before = arrow.get(zone).datetime
    ours = to_datetime(zone)
    after = arrow.get(zone).datetime
    assert before <= ours <= after
    assert ours.tzinfo is zone and ours.utcoffset() == before.utcoffset()


REFUSED_FORMS = [
    struct_time(2020, 13, 1), struct_time(0, 1, 1), struct_time(10000, 1, 1),
    past_32bit_time(struct_time(9999, 12, 31, 24)),
    struct_time(2020.0, 1, 1), struct_time(2020, 1, 1, 0, 0, 10 ** 20), struct_time(2020, 1, 1, 0, 0, 10 ** 400),
    past_32bit_time(struct_time(2020, 1, 1, 0, 0, -10 ** 20)),
    (2020, 0, 1), (2020, 54, 1), (2020, -1, 1), (2020, 10 ** 20, 1), (2020, 1, 0), (2020, 1, 8),
    (0, 1, 1), (-1, 1, 1), (10000, 1, 1), (10 ** 20, 1, 1), (9999, 52, 7), (9999, 53, 1),
    ("2020", 1, 1), (2020.0, 1, 1), (2020, 1), (2020, 1, 2, 3), (), datetime.tzinfo(),
]


@pytest.mark.parametrize("value", REFUSED_FORMS, ids=repr)
def test_forms_arrow_refuses_fail_with_its_error(value):
    assert_fails_as_arrow_fails(value)


@pytest.mark.parametrize("value", [
    (2020, 53.5, 7), (2020, 0.5, 1), (2020, 1, 7.5), (2020, 1, 0.99), (2020, 1, float("nan")), (2020, float("inf"), 1),
    (2020, 1, decimal.Decimal(2)), (2020, 1, __import__("fractions").Fraction(3, 2)), (2020, "1", 1), (2020, 1, "1"),
    (9999, 52.9, 7), (2020.0, 1.5, 1), struct_time(2020, 1, 1, 0, 0, 1e20), struct_time(2020, 1, 1, 0, 0, float("nan")),
    struct_time(2020, 1.0, 1),
], ids=repr)
def test_float_fields_arrow_refuses_fail_with_its_error(value):
    assert_fails_as_arrow_fails(value)


def test_generated_iso_week_tuples_convert_as_arrow_converts():
    """Seeded (year, week, weekday) tuples, the week and the day ints or
    floats in and around their ranges: taken with the same date, or refused
    with the same error, as arrow takes or refuses them."""
    import random
    rng = random.Random(34)

    def number(lo, hi):
        r = rng.random()
        if r < 0.4:
            return rng.randint(lo - 1, hi + 1)
        if r < 0.8:
            return rng.uniform(lo - 0.5, hi + 0.5)
        return float(rng.randint(lo, hi)) + rng.choice([0.0, 1e-9, 0.5, 0.999999999])

    differences = []
    for _ in range(2000):
        value = (rng.choice([1, 2, 9998, 9999, rng.randint(1, 9999)]), number(1, 53), number(1, 7))
        ours, theirs = date_time_texts.outcome(to_datetime, value), date_time_texts.outcome(
            lambda v: arrow.get(v).datetime, value)
        same = ours == theirs if theirs[0] == "taken" else (
            ours[0] == "refused" and type(ours[1]) is type(theirs[1]) and str(ours[1]) == str(theirs[1]))
        if not same:
            differences.append("%r: ours %r, arrow %r" % (value, ours, theirs))
    assert not differences, "\n".join(differences[:20])
