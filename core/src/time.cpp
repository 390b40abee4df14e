#include "velna/time.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace velna::time {

std::int64_t days_from_civil(std::int64_t y, int month, int day) {
  const auto m = static_cast<unsigned>(month);
  const auto d = static_cast<unsigned>(day);
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  CivilDate out;
  out.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  out.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  out.year = static_cast<std::int64_t>(yoe) + era * 400 + (out.month <= 2);
  return out;
}

int iso_weekday(std::int64_t z) {
  const std::int64_t wd = z >= -4 ? (z + 4) % 7 : (z + 5) % 7 + 6;  // 0 = Sunday
  return wd == 0 ? 7 : static_cast<int>(wd);
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(std::int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

std::int64_t days_from_iso_week(std::int64_t year, int week, int weekday) {
  const std::int64_t jan4 = days_from_civil(year, 1, 4);
  const std::int64_t monday_of_week1 = jan4 - (iso_weekday(jan4) - 1);
  return monday_of_week1 + (static_cast<std::int64_t>(week) - 1) * 7 + (weekday - 1);
}

std::int64_t now_micros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

// floor_div splits |n| into |d| * quotient + remainder, the remainder in
// [0, d).
std::pair<std::int64_t, std::int64_t> floor_div(std::int64_t n, std::int64_t d) {
  std::int64_t q = n / d, r = n % d;
  if (r < 0) {
    r += d;
    --q;
  }
  return {q, r};
}

// date_time_from_seconds: the UTC fields of a POSIX time in whole seconds.
DateTime date_time_from_seconds(std::int64_t seconds) {
  const auto [days, rest] = floor_div(seconds, 86400);
  DateTime out;
  out.date = civil_from_days(days);
  out.hour = static_cast<int>(rest / 3600);
  out.minute = static_cast<int>(rest / 60 % 60);
  out.second = static_cast<int>(rest % 60);
  out.microsecond = 0;
  return out;
}

}  // namespace

DateTime date_time_from_micros(std::int64_t micros) {
  const auto [seconds, fraction] = floor_div(micros, kMicrosPerSecond);
  DateTime out = date_time_from_seconds(seconds);
  out.microsecond = static_cast<int>(fraction);
  return out;
}

Stamp date_time_from_stamp(double ts) {
  // The first second of the year 10000.
  constexpr double kMax = 253402300800.0;
  if (ts > kMax) {
    if (ts < kMax * 1e3) {
      ts /= 1e3;
    } else if (ts < kMax * 1e6) {
      ts /= 1e6;
    } else {
      return {{}, StampError::TooLarge};
    }
  }
  if (std::isnan(ts)) return {{}, StampError::NotANumber};
  double whole = 0;
  double micros = std::nearbyint(std::modf(ts, &whole) * 1e6);
  if (micros >= 1e6) {
    micros -= 1e6;
    whole += 1;
  } else if (micros < 0) {
    micros += 1e6;
    whole -= 1;
  }
  if (!(whole >= -9223372036854775808.0 && whole < 9223372036854775808.0))
    return {{}, StampError::OutOfRange};
  Stamp out{date_time_from_seconds(static_cast<std::int64_t>(whole)), StampError::None};
  // struct tm counts years from 1900 in an int.
  const std::int64_t tm_year = out.utc.date.year - 1900;
  if (tm_year > std::numeric_limits<int>::max() || tm_year < std::numeric_limits<int>::min())
    return {{}, StampError::YearOverflow};
  out.utc.microsecond = static_cast<int>(micros);
  return out;
}

std::optional<std::int64_t> seconds_from_civil(std::int64_t year, int month, std::int64_t day,
                                               std::int64_t hour, std::int64_t minute,
                                               std::int64_t second) {
  // ((days * 24 + hour) * 60 + minute) * 60 + second, each step checked.
  std::int64_t t = 0;
  if (__builtin_add_overflow(days_from_civil(year, month, 1) - 1, day, &t) ||
      __builtin_mul_overflow(t, 24, &t) || __builtin_add_overflow(t, hour, &t) ||
      __builtin_mul_overflow(t, 60, &t) || __builtin_add_overflow(t, minute, &t) ||
      __builtin_mul_overflow(t, 60, &t) || __builtin_add_overflow(t, second, &t))
    return std::nullopt;
  return t;
}

// ---- date-time text -------------------------------------------------------
//
// read_date_time reads a text in steps, front to back: the date, the time of
// day after "T" or a blank, the fraction of its seconds, the offset; then it
// turns a week or ordinal date into a calendar date and checks what its form
// asks to be checked. Each TextForm is a set of Rules that the steps follow.

namespace {

struct Rules {
  // The ISO forms of the date (basic, ordinal, week, YYYY-MM, YYYY) and its
  // "/" and "." separators; else YYYY-M[M]-D[D] alone.
  bool iso_dates;
  // A date without a time of day.
  bool date_alone;
  // HH[:MM[:SS]], HHMM and HHMMSS, and 24:00; else h[h]:m[m][:s[s]].
  bool iso_times;
  // A fraction after "." or "," of any length, rounded half to even; else
  // after "." and of 1 to 12 digits, cut.
  bool rounded_fraction;
  // "±HH:", an hour and its colon without minutes.
  bool open_offsets;
  // ±HH:MM:SS and ±HH:MM:SS.ffffff.
  bool offset_seconds;
  // One punctuation mark may fence the text on either side: before the
  // date, and after a date alone or after an offset (not after a time of
  // day without one, nor after "±HH:", nor a ":" after ±HHMM).
  bool fences;
  // The text must name a real date and time of day, with an offset less
  // than a day; else the caller's types check the fields.
  bool checked_fields;
};

constexpr Rules kStampRules{true, true, true, true, true, false, true, false};
constexpr Rules kFieldRules{false, false, false, false, false, false, false, true};
constexpr Rules kColumnRules{true, true, true, true, true, true, true, false};

// is_fence: the punctuation marks that may fence a text.
bool is_fence(char c) {
  static constexpr auto kFence = [] {
    std::array<bool, 256> is{};
    for (const char m : std::string_view("!\"'(),.:;<>?[]`{}"))
      is[static_cast<unsigned char>(m)] = true;
    return is;
  }();
  return kFence[static_cast<unsigned char>(c)];
}

// Text is the text under reading: a position past its end reads as NUL.
struct Text {
  const char* s;
  std::size_t n;

  char at(std::size_t i) const { return i < n ? s[i] : '\0'; }
  bool digit(std::size_t i) const { return i < n && s[i] >= '0' && s[i] <= '9'; }
  // run is the number of ASCII digits from |i| on.
  std::size_t run(std::size_t i) const {
    std::size_t j = i;
    while (digit(j)) ++j;
    return j - i;
  }
  int number(std::size_t i, std::size_t len) const {
    int v = 0;
    for (std::size_t k = 0; k < len; ++k) v = v * 10 + (s[i + k] - '0');
    return v;
  }
  // two is the number of the two digits at |i|.
  int two(std::size_t i) const { return (s[i] - '0') * 10 + (s[i + 1] - '0'); }
};

// DatePart is the date as the text gives it, before a week or ordinal date
// becomes a calendar date.
struct DatePart {
  enum Kind { Calendar, Ordinal, Week } kind = Calendar;
  int year = 0;
  int month = 1;
  int day = 1;  // of the month, of the year (Ordinal) or of the week (Week)
  int week = 0;
};

struct TimePart {
  int hour = 0, minute = 0, second = 0, microsecond = 0;
  bool seconds = false;  // the text gave the seconds
  bool carry = false;    // the fraction rounded up to a whole second
};

// OffsetForm is how the text wrote its offset.
enum class OffsetForm { None, Z, Hours, Basic, Extended, Open };

// Each reading step takes the text from a position and returns the position
// after what it read, or 0 when the text does not take its form there.

// week_date reads a week date's "ww", "wwd" or "ww-d" after the "W" at |p|
// (a "-" that no day follows counts as day 1).
std::size_t week_date(const Text& t, std::size_t p, DatePart& d) {
  d.kind = DatePart::Week;
  const std::size_t r = t.run(p);
  if (r == 3) {
    d.week = t.number(p, 2);
    d.day = t.number(p + 2, 1);
    return p + 3;
  }
  if (r != 2) return 0;
  d.week = t.number(p, 2);
  std::size_t i = p + 2;
  if (t.at(i) != '-') return i;
  const std::size_t k = t.run(++i);
  if (k == 0) return i;
  if (k != 1) return 0;
  d.day = t.number(i, 1);
  return i + 1;
}

// iso_date reads YYYYMMDD, YYYYDDD, YYYY[-]Www..., YYYY-DDD, YYYY-M[M]-D[D],
// YYYY-MM or YYYY ("/" or "." in place of both "-" of a calendar date, or of
// the one of YYYY-MM). What follows the longest of them that stands there is
// the caller's to read.
std::size_t iso_date(const Text& t, DatePart& d) {
  const std::size_t r = t.run(0);
  if (r == 8 || r == 7) {
    d.year = t.number(0, 4);
    if (r == 7) d.kind = DatePart::Ordinal;
    d.month = r == 8 ? t.number(4, 2) : 1;
    d.day = r == 8 ? t.number(6, 2) : t.number(4, 3);
    return r;
  }
  if (r != 4) return 0;
  d.year = t.number(0, 4);
  const char sep = t.at(4);
  if (sep == 'W') return week_date(t, 5, d);
  if (sep != '-' && sep != '/' && sep != '.') return 4;
  if (sep == '-' && t.at(5) == 'W') return week_date(t, 6, d);
  const std::size_t m = t.run(5);
  if (sep == '-' && m == 3) {
    d.kind = DatePart::Ordinal;
    d.day = t.number(5, 3);
    return 8;
  }
  if (m == 0) return 4;
  if (m > 2) return 0;
  d.month = t.number(5, m);
  const std::size_t k = t.at(5 + m) == sep ? t.run(6 + m) : 0;
  if (k == 0 || k > 2) return k == 0 && m == 2 ? 7 : 0;
  d.day = t.number(6 + m, k);
  return 6 + m + k;
}

// field_date reads YYYY-M[M]-D[D].
std::size_t field_date(const Text& t, DatePart& d) {
  if (t.run(0) != 4 || t.at(4) != '-') return 0;
  d.year = t.number(0, 4);
  const std::size_t m = t.run(5);
  if (m == 0 || m > 2 || t.at(5 + m) != '-') return 0;
  d.month = t.number(5, m);
  const std::size_t k = std::min<std::size_t>(t.run(6 + m), 2);
  if (k == 0) return 0;
  d.day = t.number(6 + m, k);
  return 6 + m + k;
}

// iso_time reads HH, HH:MM, HH:MM:SS, HHMM or HHMMSS at |i|.
std::size_t iso_time(const Text& t, std::size_t i, TimePart& c) {
  const std::size_t r = t.run(i);
  if (r == 4 || r == 6) {
    c.hour = t.number(i, 2);
    c.minute = t.number(i + 2, 2);
    if (r == 6) c.second = t.number(i + 4, 2);
    c.seconds = r == 6;
    return i + r;
  }
  if (r != 2) return 0;
  c.hour = t.number(i, 2);
  int* next[] = {&c.minute, &c.second};
  for (int* field : next) {
    if (t.at(i + 2) != ':') return i + 2;
    if (t.run(i + 3) != 2) return 0;
    *field = t.number(i + 3, 2);
    i += 3;
  }
  c.seconds = true;
  return i + 2;
}

// field_time reads h[h]:m[m] and an optional :s[s] at |i|.
std::size_t field_time(const Text& t, std::size_t i, TimePart& c) {
  int* fields[] = {&c.hour, &c.minute, &c.second};
  for (int k = 0; k < 3; ++k) {
    if (k > 0 && t.at(i++) != ':') return k == 2 ? i - 1 : 0;
    const std::size_t r = std::min<std::size_t>(t.run(i), 2);
    if (r == 0) return 0;
    *fields[k] = t.number(i, r);
    i += r;
  }
  c.seconds = true;
  return i;
}

// rounded_fraction reads "." or "," and digits at |i|, rounded half to even
// to microseconds (|c.carry| when they round up to a whole second).
std::size_t rounded_fraction(const Text& t, std::size_t i, TimePart& c) {
  if (t.at(i) != '.' && t.at(i) != ',') return i;
  const std::size_t k = t.run(++i);
  if (k == 0) return 0;
  int us = 0;
  for (std::size_t d = 0; d < 6; ++d) us = us * 10 + (d < k ? t.s[i + d] - '0' : 0);
  if (k > 6) {
    const char first = t.s[i + 6];
    bool up = first > '5';
    if (first == '5') {
      bool rest = false;
      for (std::size_t d = 7; d < k; ++d) rest = rest || t.s[i + d] != '0';
      up = rest || (us % 2 == 1);
    }
    if (up) ++us;
  }
  c.carry = us == 1000000;
  c.microsecond = c.carry ? 0 : us;
  return i + k;
}

// cut_fraction reads "." and 1 to 12 digits at |i|, cut to microseconds.
std::size_t cut_fraction(const Text& t, std::size_t i, TimePart& c) {
  if (t.at(i) != '.') return i;
  const std::size_t k = std::min<std::size_t>(t.run(++i), 12);
  if (k == 0) return 0;
  for (std::size_t d = 0; d < 6; ++d)
    c.microsecond = c.microsecond * 10 + (d < k ? t.s[i + d] - '0' : 0);
  return i + k;
}

// offset_rest reads what may follow ±HH:MM: ":SS" and ".ffffff".
std::size_t offset_rest(const Text& t, std::size_t j, int& seconds, int& micro) {
  if (t.at(j) != ':' || t.run(j + 1) != 2) return j;
  seconds = t.number(j + 1, 2);
  j += 3;
  if (t.at(j) != '.' || t.run(j + 1) != 6) return j;
  micro = t.number(j + 1, 6);
  return j + 7;
}

// offset reads "Z" or ±HH, ±HHMM, ±HH:MM at |i| (and what |R| adds) into
// |out|, and how it was written into |form|; |i| itself when no offset
// stands there.
template <const Rules& R>
std::size_t offset(const Text& t, std::size_t i, DateTimeText& out, OffsetForm& form) {
  if (t.at(i) == 'Z') {
    out.has_offset = true;
    form = OffsetForm::Z;
    return i + 1;
  }
  const int sign = t.at(i) == '+' ? 1 : t.at(i) == '-' ? -1 : 0;
  if (sign == 0) return i;
  const std::size_t k = t.run(i + 1);
  if (k != 2 && k != 4) return 0;
  const int hours = t.number(i + 1, 2);
  int minutes = k == 4 ? t.number(i + 3, 2) : 0, seconds = 0, micro = 0;
  std::size_t j = i + 1 + k;
  form = k == 4 ? OffsetForm::Basic : OffsetForm::Hours;
  if (k == 2 && t.at(j) == ':') {
    if (t.run(j + 1) == 2) {
      minutes = t.number(j + 1, 2);
      j += 3;
      form = OffsetForm::Extended;
      if (R.offset_seconds) j = offset_rest(t, j, seconds, micro);
    } else if (R.open_offsets && t.run(j + 1) == 0) {
      ++j;
      form = OffsetForm::Open;
    } else {
      return 0;
    }
  }
  out.has_offset = true;
  out.offset_seconds = sign * (hours * 3600 + minutes * 60 + seconds);
  out.offset_microseconds = sign * micro;
  return j;
}

// digits_at: the bytes of |w| that |mask| selects are all ASCII digits
// (each has the high half 3, and so has it with 6 added).
bool digits_at(std::uint64_t w, std::uint64_t mask) {
  constexpr std::uint64_t kHigh = 0xf0f0f0f0f0f0f0f0u, kThree = 0x3030303030303030u;
  return (w & kHigh & mask) == (kThree & mask) &&
         ((w + 0x0606060606060606u) & kHigh & mask) == (kThree & mask);
}

// word_at is the eight bytes at |p| as one word, the first byte lowest, on
// a machine of either byte order (one load where the order is native).
[[gnu::always_inline]] inline std::uint64_t word_at(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return std::uint64_t{b[0]} | std::uint64_t{b[1]} << 8 | std::uint64_t{b[2]} << 16 |
         std::uint64_t{b[3]} << 24 | std::uint64_t{b[4]} << 32 | std::uint64_t{b[5]} << 40 |
         std::uint64_t{b[6]} << 48 | std::uint64_t{b[7]} << 56;
}

// fixed_layout reads "YYYY-MM-DDTHH:MM:SS" (a blank for the "T" alike), the
// layout nearly every text takes, by place: what the reading steps make of
// it. False for text that does not start so. It reads the layout as three
// words, "YYYY-MM-", "DDTHH:MM" and "HH:MM:SS", each checked whole: the
// digits in their places, and the separators.
[[gnu::always_inline]] inline bool fixed_layout(const Text& t, DatePart& d, TimePart& c) {
  if (t.n < 19) return false;
  const std::uint64_t a = word_at(t.s), b = word_at(t.s + 8), h = word_at(t.s + 11);
  constexpr std::uint64_t kDashes = 0x2d00002d00000000u, kColons = 0x00003a00003a0000u;
  const std::uint64_t divider = b & 0x0000000000ff0000u;
  if ((a & ~0x00ffff00ffffffffu) != kDashes || (h & ~0xffff00ffff00ffffu) != kColons ||
      (divider != 0x540000u && divider != 0x200000u) || !digits_at(a, 0x00ffff00ffffffffu) ||
      !digits_at(b, 0xffff00ffff00ffffu) || !digits_at(h, 0xffff00ffff00ffffu))
    return false;
  d.year = t.two(0) * 100 + t.two(2);
  d.month = t.two(5);
  d.day = t.two(8);
  c.hour = t.two(11);
  c.minute = t.two(14);
  c.second = t.two(17);
  c.seconds = true;
  return true;
}

// date_and_time reads the date, and the time of day after "T" or a blank
// when the text goes on: the position after them, or 0.
template <const Rules& R>
std::size_t date_and_time(const Text& t, DatePart& d, TimePart& c, bool& timed) {
  timed = true;
  if (fixed_layout(t, d, c)) return 19;
  const std::size_t i = R.iso_dates ? iso_date(t, d) : field_date(t, d);
  if (i == 0) return 0;
  if (i == t.n || (t.s[i] != 'T' && t.s[i] != ' ')) {
    timed = false;
    return R.date_alone ? i : 0;
  }
  return R.iso_times ? iso_time(t, i + 1, c) : field_time(t, i + 1, c);
}

// calendar_date turns a week or ordinal date into a calendar date; false
// (with the reason) for a week, weekday or day of the year out of range.
bool calendar_date(const DatePart& d, CivilDate& out, std::string* why) {
  std::int64_t days = 0;
  switch (d.kind) {
    case DatePart::Calendar:
      out = {d.year, d.month, d.day};
      return true;
    case DatePart::Ordinal:
      if (d.day < 1 || d.day > 366) {
        if (why) *why = "The provided day of year " + std::to_string(d.day) + " is invalid.";
        return false;
      }
      days = days_from_civil(d.year, 1, 1) + d.day - 1;
      break;
    case DatePart::Week:
      if (d.year < 1 || d.week > 53 || d.day < 1 || d.day > 7) {
        if (why)
          *why = "Week " + std::to_string(d.week) + " day " + std::to_string(d.day) +
                 " is out of range for year " + std::to_string(d.year) + ".";
        return false;
      }
      days = days_from_iso_week(d.year, d.week, d.day);
      break;
  }
  out = civil_from_days(days);
  return true;
}

// end_of_day checks 24:00 and makes it the next day's midnight.
bool end_of_day(TimePart& c, DateTimeText& out, std::string* why) {
  if (c.hour != 24) return true;
  const char* fault = c.minute                   ? "minutes"
                      : c.second                 ? "seconds"
                      : c.microsecond || c.carry ? "microseconds"
                                                 : nullptr;
  if (fault) {
    if (why) *why = std::string("Midnight at the end of day must not contain ") + fault;
    return false;
  }
  c.hour = 0;
  out.next_day = true;
  return true;
}

// real_date_time: a date of the years 1 to 9999, a time of day, an offset
// less than a day.
bool real_date_time(const DateTimeText& t) {
  const DateTime& f = t.local;
  return f.date.year >= 1 && f.date.month >= 1 && f.date.month <= 12 && f.date.day >= 1 &&
         f.date.day <= days_in_month(f.date.year, f.date.month) && f.hour <= 23 && f.minute <= 59 &&
         f.second <= 59 && t.offset_seconds > -86400 && t.offset_seconds < 86400;
}

// closing_fence: the one punctuation mark at |i| may end the text there,
// after a date alone (|timed| false) or after an offset written as |form|.
bool closing_fence(const Text& t, std::size_t i, bool timed, OffsetForm form) {
  if (i + 1 != t.n || !is_fence(t.s[i])) return false;
  if (!timed) return true;
  return form != OffsetForm::None && form != OffsetForm::Open &&
         (form != OffsetForm::Basic || t.s[i] != ':');
}

template <const Rules& R>
std::optional<DateTimeText> read(std::string_view text, std::string* why) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (R.fences && !text.empty() && is_fence(text.front())) text.remove_prefix(1);
  const Text t{text.data(), text.size()};
  DatePart d;
  TimePart c;
  DateTimeText out;
  bool timed = false;
  OffsetForm form = OffsetForm::None;
  std::size_t i = date_and_time<R>(t, d, c, timed);
  if (i != 0 && c.seconds)
    i = R.rounded_fraction ? rounded_fraction(t, i, c) : cut_fraction(t, i, c);
  if (i != 0 && timed) i = offset<R>(t, i, out, form);
  if (i != 0 && R.fences && closing_fence(t, i, timed, form)) ++i;
  if (i == 0 || i != t.n) return std::nullopt;
  if (d.kind == DatePart::Calendar)
    out.local.date = {d.year, d.month, d.day};
  else if (!calendar_date(d, out.local.date, why))
    return std::nullopt;
  if (R.iso_times && !end_of_day(c, out, why)) return std::nullopt;
  out.local.hour = c.hour;
  out.local.minute = c.minute;
  out.local.second = c.second;
  out.local.microsecond = c.microsecond;
  out.next_second = c.carry;
  if (R.checked_fields && !real_date_time(out)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<DateTimeText> read_date_time(std::string_view text, TextForm form, std::string* why) {
  switch (form) {
    case TextForm::Stamp:
      return read<kStampRules>(text, why);
    case TextForm::RecordField:
      return read<kFieldRules>(text, why);
    case TextForm::StoredColumn:
      return read<kColumnRules>(text, why);
  }
  return std::nullopt;
}

}  // namespace velna::time
