"""Generated date-time texts and their reading by arrow 1.2.3's get, the oracle
of the stamp setters and of the local database's date-time column.

texts(seed, count) makes a seeded table of texts from their parts: dates of
every form (calendar, basic, reduced, ordinal, week, with "-", "/" or "."),
separators, times (extended, basic, hour alone, 24:00), fractions of any
length, offsets of every spelling (in range or not), punctuation fencing the
text, digits of another script, stray blanks, tabs and line feeds, and
fields out of range.

compare(read, text) reads the text with |read| and with arrow, and returns a
description of the difference, or None when both agree: both take it with
the same wall-clock fields and offset, or both refuse it (a ParserError
where arrow raises its ParserError, the runtime's own error and message
where arrow raises one; a date outside the years 1 to 9999 that the
runtime's datetime holds may fail with another error first in arrow, or with
arrow's own "day of year" message). Three readings of arrow are faults, where velna
reads the text as it stands instead:

  - a tab, carriage return or line feed other than one ending the text:
    arrow ignores what follows it (2020-01-02<tab>03:04 is midnight), or
    skips a leading one; velna refuses the text;
  - a week or ordinal date of an ISO year before 1000: arrow refuses the
    valid ones (it writes the year without its leading zeros before reading
    it again); velna reads them as arrow reads the same text 2000 years
    later (the calendar repeats every 400 years), moved back;
  - a fraction of more than seven digits: arrow rounds on the seventh digit
    alone; velna rounds half to even on all of them.
"""
import datetime
import decimal
import random
import re

import arrow

FENCES = "!\"'(),.:;<>?[]`{}"
OTHER_DIGITS = str.maketrans("0123456789", "\u0660\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669")


def _two(rng, lo, hi, odd=()):
    return "%02d" % (rng.choice(odd) if odd and rng.random() < 0.15 else rng.randint(lo, hi))


def _year(rng):
    r = rng.random()
    if r < 0.6:
        return str(rng.choice([2020, 2021, 2024, 1970, 2000, 1900, 2026, 2015]))
    if r < 0.95:
        return "%04d" % (rng.choice([1, 9999, 0, 1582, 2100, 4, 400]) if r < 0.8 else rng.randint(0, 9999))
    return rng.choice(["202", "02020", "20"])


def _date(rng):
    y = _year(rng)
    form = rng.choice(["ext", "ext", "ext", "basic", "ym", "y", "ord", "week", "week"])
    if form == "ext":
        sep = rng.choice("------/.")
        month, day = _two(rng, 1, 12, (0, 13, 2)), _two(rng, 1, 28, (0, 29, 30, 31, 32))
        if rng.random() < 0.2:
            month = month.lstrip("0") or "0"
        if rng.random() < 0.2:
            day = day.lstrip("0") or "0"
        return y + sep + month + (sep if rng.random() < 0.95 else rng.choice("-/.")) + day
    if form == "basic":
        return y + _two(rng, 1, 12, (0, 13)) + _two(rng, 1, 28, (0, 29, 31, 32))
    if form == "ym":
        month = _two(rng, 1, 12, (0, 13))
        return y + rng.choice("----/.") + (month.lstrip("0") if rng.random() < 0.1 else month)
    if form == "y":
        return y
    if form == "ord":
        return y + rng.choice(["-", "-", "", "/"]) + "%03d" % rng.choice(
            [rng.randint(1, 365), 0, 366, 367, 999, 365, 1])
    week = rng.choice([rng.randint(1, 52), 0, 53, 54, 99, 1, 52])
    text = y + rng.choice(["-", "-", ""]) + "W%02d" % week
    r = rng.random()
    if r < 0.5:
        text += rng.choice(["-", "-", ""]) + str(rng.choice([1, 2, 3, 4, 5, 6, 7, 0, 8]))
    elif r < 0.55:
        text += "-"
    elif r < 0.58:
        text = text[:-2] + str(week % 10)
    return text


def _fraction(rng):
    n = rng.choice([1, 2, 3, 6, 6, 7, 7, 8, 9, 12, 15])
    r = rng.random()
    if r < 0.15:
        digits = "9" * n
    elif r < 0.3 and n >= 7:  # exactly half a microsecond, or just above
        digits = "".join(rng.choice("0123456789") for _ in range(6)) + "5" + "0" * (n - 7)
        if n > 7 and rng.random() < 0.5:
            digits = digits[:-1] + "1"
    elif r < 0.35:
        digits = "0" * n
    else:
        digits = "".join(rng.choice("0123456789") for _ in range(n))
    return rng.choice("..,") + ("" if rng.random() < 0.03 else digits)


def _time(rng):
    hh, mm, ss = _two(rng, 0, 23, (24, 25)), _two(rng, 0, 59, (60, 0)), _two(rng, 0, 59, (60, 61, 0))
    form = rng.choice(["h", "hm", "hms", "hms", "hms", "b4", "b6", "b6", "mixed", "short"])
    text = {
        "h": hh, "hm": hh + ":" + mm, "hms": hh + ":" + mm + ":" + ss, "b4": hh + mm, "b6": hh + mm + ss,
        "mixed": rng.choice([hh + ":" + mm + ss, hh + mm + ":" + ss, hh + ":" + mm + ":", hh + "::" + mm]),
        "short": rng.choice([str(int(hh)), hh + ":" + str(int(mm)), hh + ":" + mm + ":" + str(int(ss)), hh + "0"]),
    }[form]
    if rng.random() < (0.45 if form in ("hms", "b6") else 0.04):
        text += _fraction(rng)
    if text.startswith("24") and rng.random() < 0.5:
        text = "24" + "".join("0" if c.isdigit() else c for c in text[2:])
    return text


def _offset(rng):
    r = rng.random()
    if r < 0.3:
        return ""
    if r < 0.45:
        return rng.choice(["Z", "Z", "Z", "z", "ZZ", "+Z"])
    hh, mm = _two(rng, 0, 14, (23, 24, 99, 0)), rng.choice(["00", "30", "45", "59", "60", "99", "15"])
    return rng.choice("+-+-+-+-+-\u2212") + rng.choice([
        hh, hh + mm, hh + ":" + mm, hh + ":" + mm, hh + ":", hh[1], hh + ":" + mm[0], hh + mm + ":",
        hh + ":" + mm + ":" + _two(rng, 0, 59, (60,)),
        hh + ":" + mm + ":" + _two(rng, 0, 59) + "." + "%06d" % rng.randint(0, 999999)])


def _text(rng):
    t = _date(rng)
    if rng.random() < 0.8:
        t += rng.choice(["T"] * 10 + [" "] * 6 + ["t", "", "  ", "\t", "_", "TT"]) + _time(rng) + _offset(rng)
    elif rng.random() < 0.05:
        t += _offset(rng)
    if rng.random() < 0.06:
        t = rng.choice(FENCES + "-/*\u00bf") + t
    if rng.random() < 0.08:
        t += rng.choice(FENCES + "-/*\u00bf")
    r = rng.random()
    if r < 0.03:
        t += rng.choice(["\n", "\n", " ", "\n\n", "\tjunk", "\t", "\r", "x"])
    elif r < 0.05:
        t = rng.choice([" ", "+", "-", "\n"]) + t
    elif r < 0.08:
        t = t.translate(OTHER_DIGITS)
    elif r < 0.09:
        i = rng.randrange(len(t))
        t = t[:i] + t[i].translate(OTHER_DIGITS) + t[i + 1:]
    return t


def texts(seed, count):
    rng = random.Random(seed)
    return [_text(rng) for _ in range(count)]


# ---- the comparison ---------------------------------------------------------

def outcome(read, text):
    """("taken", naive wall-clock fields, offset) or ("refused", error)."""
    try:
        dt = read(text)
        return ("taken", dt.replace(tzinfo=None), dt.utcoffset())
    except (ValueError, OverflowError, TypeError) as e:
        return ("refused", e)


def arrow_datetime(text):
    return arrow.get(text).datetime


def ascii_digits(text):
    return "".join(str(int(c)) if c.isdecimal() else c for c in text)


def stray_whitespace(text):
    body = text[:-1] if text.endswith("\n") else text
    return any(c.isspace() and c != " " for c in body)


EARLY_ISO_YEAR = re.compile(r"([%s]?)(0\d{3})(-?W|-?\d{3}(?!\d))" % re.escape(FENCES))


def _moved(out, years):
    if out[0] != "taken":
        return out
    kind, fields, offset = out
    if fields.year + years < 1:
        return ("refused", None)
    return (kind, fields.replace(year=fields.year + years), offset)


def _same(ours, theirs):
    if ours[0] == theirs[0] == "taken":
        return ours == theirs
    if ours[0] != theirs[0]:
        return False
    mine, other = ours[1], theirs[1]
    if other is None:
        return True
    if re.fullmatch(r"year -?\d+ is out of range", str(mine)):
        return isinstance(other, (ValueError, OverflowError))  # a date before the year 1 or after 9999
    if isinstance(other, arrow.parser.ParserError):
        return type(mine).__name__ == "ParserError"
    if type(mine).__name__ == "ParserError":
        return isinstance(other, ValueError)
    return type(mine) is type(other) and str(mine) == str(other)


def compare(read, text, oracle=arrow_datetime):
    """The difference between |read| and |oracle| (arrow's get by default) on
    |text|, or None."""
    ours = outcome(read, text)
    if stray_whitespace(text):
        return None if ours[0] == "refused" else "taken although whitespace stands inside: %r" % (ours,)
    early = EARLY_ISO_YEAR.match(ascii_digits(text))
    if early:
        if early.group(2) == "0000":  # the ISO year 0 is before the runtime's first year
            return None if ours[0] == "refused" else "an ISO year 0 taken: %r" % (ours,)
        later = ascii_digits(text)
        later = later[:early.start(2)] + "%04d" % (int(early.group(2)) + 2000) + later[early.end(2):]
        theirs = _moved(outcome(oracle, later), -2000)
    else:
        theirs = outcome(oracle, text)
    fraction = re.search(r"[.,](\d{8,})", ascii_digits(text))
    if fraction and ours[0] == theirs[0] == "taken" and ours[1:] != theirs[1:]:
        exact = decimal.Decimal("0." + fraction.group(1)).quantize(decimal.Decimal("1e-6"), decimal.ROUND_HALF_EVEN)
        if abs(ours[1] - theirs[1]) == datetime.timedelta(microseconds=1) and ours[2] == theirs[2] \
                and ours[1].microsecond == int(exact * 10 ** 6) % 10 ** 6:
            return None
    if _same(ours, theirs):
        return None
    return "ours %r, arrow %r" % (ours, theirs)
