// Calendar arithmetic and ISO 8601 date-time text, for every place that
// reads or writes time stamps (containers, the HTTP session, key server
// times, stored columns). Times are 64-bit: microseconds since 1970-01-01
// UTC, never a platform time_t.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velna::time {

// ---- the proleptic Gregorian calendar -------------------------------------

struct CivilDate {
  std::int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

// days_from_civil is the day number of a date, counted from 1970-01-01 (day
// 0); civil_from_days is its inverse. Both hold for any year that fits.
std::int64_t days_from_civil(std::int64_t year, int month, int day);
CivilDate civil_from_days(std::int64_t days);

// iso_weekday of a day number: Monday 1 ... Sunday 7.
int iso_weekday(std::int64_t days);
bool is_leap(std::int64_t year);
// days_in_month: 28..31 for |month| 1..12 of |year|.
int days_in_month(std::int64_t year, int month);

// days_from_iso_week is the day number of an ISO week date: day |weekday|
// (Monday 1 ... Sunday 7) of week |week| of the ISO year |year|, whose week
// 1 holds the 4th of January. Nothing is range-checked: the fields count
// on from Monday of week 1, so week 53 of a year of 52 weeks is week 1 of
// the next, and week 0 the last week of the year before.
std::int64_t days_from_iso_week(std::int64_t year, int week, int weekday);

// ---- instants -------------------------------------------------------------

inline constexpr std::int64_t kMicrosPerSecond = 1000000;
inline constexpr std::int64_t kMicrosPerDay = 86400 * kMicrosPerSecond;

// DateTime is a UTC instant in calendar fields.
struct DateTime {
  CivilDate date;
  int hour, minute, second, microsecond;
};

// now_micros is the current time in microseconds since 1970-01-01 UTC.
std::int64_t now_micros();
// date_time_from_micros splits such a time into calendar fields (UTC).
DateTime date_time_from_micros(std::int64_t micros);

// StampError is why a number given as a POSIX time stamp names no instant.
enum class StampError {
  None,
  TooLarge,  // past the year 9999 even when read as microseconds
  NotANumber,
  OutOfRange,    // whole seconds beyond 64 bits
  YearOverflow,  // a year that a C library's broken-down time cannot hold
};

struct Stamp {
  DateTime utc;
  StampError error;
};

// date_time_from_stamp splits a POSIX time stamp in seconds into UTC
// calendar fields, its fraction rounded to microseconds half to even. A
// stamp past the year 9999 is read as milliseconds, and past that again as
// microseconds. No platform time_t is involved, so any 64-bit second is
// read alike on every platform.
Stamp date_time_from_stamp(double seconds);

// seconds_from_civil is the POSIX time, in seconds, of a UTC date and time
// of day: the inverse of gmtime. |month| must be 1..12; the other fields
// count on from the first of that month at midnight, so they may lie outside
// their usual ranges (day 0 is the last day of the month before, second 60
// the next minute's first). Empty when the result does not fit in 64 bits.
std::optional<std::int64_t> seconds_from_civil(std::int64_t year, int month, std::int64_t day,
                                               std::int64_t hour, std::int64_t minute,
                                               std::int64_t second);

// ---- date-time text ------------------------------------------------------

// TextForm names the date-time texts that one place takes; read_date_time
// reads them all, each place keeping to its own forms.
//
//  - Stamp: what a time stamp setter takes. ISO 8601, basic or extended: a
//    calendar date (YYYY-MM-DD, YYYYMMDD), an ordinal date (YYYY-DDD,
//    YYYYDDD), a week date (YYYY-Www-D, YYYYWwwD, the two mixed, the day
//    left out or left empty after its "-"), YYYY-MM or YYYY; beside ISO 8601,
//    a month and day of one or two digits (YYYY-M-D) and "/" or "." in place
//    of both "-" of a calendar date or the one of YYYY-MM. Then optionally
//    "T" or one blank and a time: HH, HH:MM, HH:MM:SS, HHMM or HHMMSS, the
//    seconds with a "." or "," fraction of any length (rounded half to even
//    to microseconds), 24:00 as the end of the day; and an offset: "Z", ±HH,
//    ±HHMM, ±HH:MM or ±HH: (minutes 00..99, counted on). One punctuation
//    mark of !"'(),.:;<>?[]`{} may fence the text: before the date, and
//    after a date alone or after an offset (not after "±HH:", nor a ":"
//    after ±HHMM). One line feed may end the text.
//  - RecordField: the date-time of a record field (the key server's events,
//    the key ring's entries): "YYYY-M[M]-D[D]", "T" or one blank,
//    "h[h]:m[m]", optionally ":s[s]" with a "." fraction of 1 to 12 digits
//    (cut, not rounded, to microseconds), optionally "Z" or an offset "+HH",
//    "+HHMM", "+HH:MM" (or "-"), and at most one line feed at the very end.
//    The fields must make a real date and time of day between the years 1
//    and 9999, and the offset must be less than a day (its minutes may pass
//    59).
//  - StoredColumn: a stored date-time column's text: the Stamp forms, and
//    the offsets with seconds that Python's isoformat writes for a zone of
//    seconds (±HH:MM:SS, ±HH:MM:SS.ffffff).
//
// For Stamp and StoredColumn the month, day, hour, minute and second are not
// range-checked here, nor is the offset below a day (the caller's date and
// zone types check them); week and ordinal dates and 24:00 are. A week date
// takes weeks 00 to 53 and days 1 to 7, an ordinal date the days 001 to
// 366, and both count on past the end of a year (2021-W53 is the first week
// of 2022, week 00 the last week of the year before, 2021-366 is 2022-01-01).
enum class TextForm { Stamp, RecordField, StoredColumn };

// DateTimeText is a date-time as its text gives it, in local fields. The end
// of the day (24:00) is hour 0 with next_day set, and a fraction that rounds
// up to a whole second is microsecond 0 with next_second set: the caller
// checks the fields as its date type does, then adds the day or the second.
struct DateTimeText {
  DateTime local;
  bool next_day = false;
  bool next_second = false;
  bool has_offset = false;      // false: the text gave none
  int offset_seconds = 0;       // east of UTC
  int offset_microseconds = 0;  // the offset's fraction, of the same sign
};

// read_date_time reads |text| in the forms |form| takes (ASCII digits only).
// Empty for any other text; |why|, when given, then holds the reason for a
// week date, ordinal date or end of the day out of range, and is left empty
// when the text matches none of the forms.
std::optional<DateTimeText> read_date_time(std::string_view text, TextForm form,
                                           std::string* why = nullptr);

}  // namespace velna::time
