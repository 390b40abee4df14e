"""A loader of the key server's pages of events written from the rules of
EventSchema alone, over simplejson's parse: the tests' own oracle for what
velna.providers.server.events makes of a page, independent of both readers
of the package (its page reader and its JSON reader with the general load).

The rules: eleven fields in declaration order, each read under its attribute
name or, when that key is absent, under its key on the wire; an absent key
is skipped, null loads as None where the field allows it and is an error
elsewhere; a Str takes a string, an Int what int() takes, a DateTime the
date-time text the package documents (see DATE_TIME), a UUID what uuid.UUID
takes, a Dict a mapping. An error is recorded under the key that was read;
an item that is no object is refused under "_schema". A load with errors
gives the loaded mappings, else one Event per item (a TypeError when an item
lacks a field)."""
import datetime
import re
import unicodedata
import uuid

import simplejson

# (attribute, key on the wire, kind, whether null is taken), in declaration order
FIELDS = [
    ("action", "action", "Str", False),
    ("changes", "changes", "Dict", True),
    ("client_app_name", "clientAppName", "Str", True),
    ("container_expired_at", "containerExpiredAt", "DateTime", True),
    ("container_id", "containerId", "UUID", True),
    ("container_modified_at", "containerModifiedAt", "DateTime", True),
    ("container_type", "containerType", "Str", True),
    ("date", "date", "DateTime", False),
    ("id", "eventId", "Int", False),
    ("related_user_id", "relatedUserId", "UUID", True),
    ("type", "type", "Str", False),
]

MESSAGES = {"Str": "Not a valid string.", "Int": "Not a valid integer.", "DateTime": "Not a valid datetime.",
            "UUID": "Not a valid UUID.", "Dict": "Not a valid mapping type."}

# The date-time text of a record field: YYYY-M[M]-D[D], "T" or a blank,
# h[h]:m[m], optionally :s[s] with a fraction of 1 to 12 digits (cut to
# microseconds), optionally Z or an offset +HH, +HHMM or +HH:MM (or -), then
# at most one line feed; a real date and time of day, an offset less than a
# day. A decimal digit of any script counts as its ASCII digit.
DATE_TIME = re.compile(r"(\d{4})-(\d{1,2})-(\d{1,2})[T ](\d{1,2}):(\d{1,2})(?::(\d{1,2})(?:\.(\d{1,12}))?)?"
                       r"(Z|[+-]\d{2}(?::?\d{2})?)?\n?", re.ASCII)


class Invalid(Exception):
    pass


def ascii_digits(text):
    out = []
    for c in text:
        if ord(c) >= 0x80:
            d = unicodedata.decimal(c, None)
            if d is None:
                raise Invalid
            c = str(d)
        out.append(c)
    return "".join(out)


def date_time(value):
    if not isinstance(value, str) or not value:
        raise Invalid
    m = DATE_TIME.fullmatch(ascii_digits(value))
    if not m:
        raise Invalid
    year, month, day, hour, minute, second, fraction, offset = m.groups()
    tz = None
    if offset == "Z":
        tz = datetime.timezone.utc
    elif offset:
        digits = offset[1:].replace(":", "")
        minutes = int(digits[:2]) * 60 + int(digits[2:] or 0)
        if minutes >= 24 * 60:
            raise Invalid
        tz = (datetime.timezone.utc if minutes == 0 else
              datetime.timezone(datetime.timedelta(minutes=-minutes if offset[0] == "-" else minutes)))
    micro = int((fraction or "").ljust(6, "0")[:6])
    try:
        return datetime.datetime(int(year), int(month), int(day), int(hour), int(minute), int(second or 0),
                                 micro, tz)
    except ValueError:
        raise Invalid


def convert(kind, value):
    if kind == "Str":
        if isinstance(value, str):
            return value
    elif kind == "Int":
        try:
            return int(value)
        except (TypeError, ValueError, OverflowError):
            pass
    elif kind == "DateTime":
        try:
            return date_time(value)
        except Invalid:
            pass
    elif kind == "UUID":
        if isinstance(value, str):
            try:
                return uuid.UUID(value)
            except ValueError:
                pass
    elif kind == "Dict":
        if isinstance(value, dict):
            return value
    raise Invalid(MESSAGES[kind])


def load_item(item):
    """(loaded mapping, errors) of one item of the list."""
    if not isinstance(item, dict):
        return None, {"_schema": ["Invalid input type."]}
    loaded, errors = {}, {}
    for attribute, wire, kind, allow_none in FIELDS:
        key = attribute if attribute in item else wire
        if key not in item:
            continue
        value = item[key]
        if value is None:
            if allow_none:
                loaded[attribute] = None
            else:
                errors[key] = ["Field may not be null."]
            continue
        try:
            loaded[attribute] = convert(kind, value)
        except Invalid as e:
            errors[key] = [e.args[0]]
    return loaded, errors


def load(items, event_class):
    """The (data, errors) of a load of the list |items|."""
    pairs = [load_item(item) for item in items]
    errors = {i: e for i, (_, e) in enumerate(pairs) if e}
    if errors:
        return [loaded for loaded, _ in pairs], errors
    return [event_class(**loaded) for loaded, _ in pairs], {}


def page_events(body):
    """The event objects of |body|, a single page that ends the log, as
    simplejson reads it; None for a body that is no such page."""
    try:
        page = simplejson.loads(body)
    except (ValueError, TypeError):
        return None
    if not isinstance(page, dict) or not isinstance(page.get("events"), list) or "hasMore" not in page:
        return None
    if page["hasMore"]:
        return None
    return page["events"]
