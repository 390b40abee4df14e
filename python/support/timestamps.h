// Time stamps: the current time, and the one conversion into a date-time of
// the values callers assign to a stamp (containers, access entries, the
// local database's date-time columns, key server times).
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "velna/time.h"
#include "velna_py.h"

namespace velna::py::time {

// utcnow is the current time as an aware datetime.datetime whose tzinfo is
// datetime.timezone.utc, to the microsecond.
VELNA_PY_API pybind11::object utcnow();

// to_datetime converts a stamp value other than None and datetime into an
// aware datetime.datetime:
//  - text in the forms of velna::time::TextForm::Stamp (ISO 8601 and the
//    neighbouring forms listed there; decimal digits of any script count as
//    their ASCII digits): text without an offset counts as UTC, text with
//    one keeps it as a fixed-offset timezone;
//  - a naive datetime counts as UTC, an aware one keeps its tzinfo;
//  - a date is its midnight in UTC;
//  - an int, float or Decimal (not a bool) is a POSIX timestamp in UTC;
//    values beyond the year 9999 are read as milliseconds, then as
//    microseconds;
//  - an arrow.Arrow (known by its class, arrow is never imported) gives its
//    datetime;
//  - a tzinfo gives the current time in that zone;
//  - a time.struct_time is read as UTC (its year, month, day, hour, minute
//    and second; fields past their ranges carry over), as a timestamp;
//  - a tuple of three numbers is an ISO week date (year, week 1..53,
//    weekday 1..7), at midnight UTC; a week or weekday that is not an int
//    counts on by the whole days of timedelta(days=weekday - 1,
//    weeks=week - 1).
// Raises parser_error() for text that is not such a form (numeric text
// included), ValueError or OverflowError (the runtime's own) for fields out
// of range, ValueError "ISO Calendar week value must be between 1-53." or
// "ISO Calendar day value must be between 1-7" for a week date's week or
// day, and TypeError "Cannot parse single argument of type <class 'X'>."
// for any other type (None: "Cannot parse argument of type None.").
VELNA_PY_API pybind11::object to_datetime(pybind11::handle value);

// from_text converts the UTF-8 text |text| of the form |form| into an aware
// datetime.datetime, as to_datetime converts text; for the value text of a
// stored date-time column.
VELNA_PY_API pybind11::object from_text(std::string_view text, velna::time::TextForm form);

// ascii_form is the str |text| with each decimal digit of another script
// replaced by its ASCII digit, in |out| (which may view |text| itself or
// |scratch|): 1, or 0 when another character beyond ASCII stands in it, or
// -1 with a Python error set.
VELNA_PY_API int ascii_form(PyObject* text, std::string& scratch, std::string_view& out);

// parser_error is the ValueError subclass "ParserError" that to_datetime
// raises for unparsable text: one class per interpreter, shared by every
// module.
VELNA_PY_API pybind11::handle parser_error();

}  // namespace velna::py::time
