/*
 * Tests the calendar, instant and date-time text functions of velna::time against independent
 * references. Day numbers, weekdays, leap years and ISO week dates are checked against
 * std::chrono's civil calendar. seconds_from_civil and the microsecond and number-stamp splitters
 * are checked against hand tables and chrono time points. The text tests run read_date_time in its
 * Stamp, RecordField and StoredColumn forms and compare every parsed field. They also check the
 * reason string written on refusal, and whether equivalent spellings of one date and time read
 * alike.
 */
#include "velna/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using namespace velna::time;
namespace chr = std::chrono;

// The standard library's calendar is the independent reference for the day
// arithmetic, over more than a thousand years each side of the epoch.
TEST(Calendar, DayNumbersMatchTheStandardCalendar) {
  // Stepping by 997 over ±800000 days (about ±2190 years) gives 1605 samples, and the step lands
  // at shifting places within months and leap cycles.
  for (std::int64_t z = -800000; z <= 800000; z += 997) {
    chr::year_month_day ymd{chr::sys_days{chr::days{z}}};
    const CivilDate c = civil_from_days(z);
    ASSERT_EQ(c.year, static_cast<int>(ymd.year())) << z;
    ASSERT_EQ(c.month, static_cast<int>(static_cast<unsigned>(ymd.month()))) << z;
    ASSERT_EQ(c.day, static_cast<int>(static_cast<unsigned>(ymd.day()))) << z;
    // The round trip must return the same day number, so days_from_civil and civil_from_days are
    // inverses over the whole range.
    ASSERT_EQ(days_from_civil(c.year, c.month, c.day), z);
    // iso_encoding numbers Monday 1 through Sunday 7, so iso_weekday must use that numbering and
    // not a zero-based one.
    ASSERT_EQ(iso_weekday(z),
              static_cast<int>(chr::weekday{chr::sys_days{chr::days{z}}}.iso_encoding()));
  }
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  // 2000-03-01 is 11017: 30 years of 365 days plus 7 leap days (1972 to 1996) gives 10957, then 31
  // days of January and 29 of February add 60.
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
}

// Leap years and the days of every month, against the standard calendar.
TEST(Calendar, LeapYearsAndDaysInMonth) {
  // 2000 is divisible by 400 and so is leap, while 1900 is divisible by 100 but not by 400 and so
  // is not.
  EXPECT_TRUE(is_leap(2000));
  EXPECT_FALSE(is_leap(1900));
  EXPECT_TRUE(is_leap(2024));
  EXPECT_FALSE(is_leap(2023));
  // The span from -401 to 2401 crosses several 400-year cycles and year 0, so the proleptic rule
  // is checked for negative years too.
  for (int year = -401; year <= 2401; ++year) {
    ASSERT_EQ(is_leap(year), chr::year{year}.is_leap()) << year;
    for (unsigned month = 1; month <= 12; ++month) {
      // year_month_day_last names the last day of the month, and its day is the month's length in
      // that year.
      const chr::year_month_day_last last{chr::year{year} / chr::month{month} / chr::last};
      ASSERT_EQ(days_in_month(year, static_cast<int>(month)),
                static_cast<int>(static_cast<unsigned>(last.day())))
          << year << "-" << month;
    }
  }
}

// The ISO week date of every day, found from the standard calendar's
// weekday and day of the year (the week's Thursday names the ISO year), must
// lead back to that day.
TEST(Calendar, IsoWeekDatesMatchTheStandardCalendar) {
  // Step 13 gives 123077 samples, so every weekday and week boundary is hit many times.
  for (std::int64_t z = -800000; z <= 800000; z += 13) {
    const chr::sys_days day{chr::days{z}};
    const int weekday = static_cast<int>(chr::weekday{day}.iso_encoding());
    // Moving to the Thursday of the same Monday-based week takes Monday forward 3 days and Sunday
    // back 3. That Thursday's calendar year is the ISO year.
    const chr::sys_days thursday = day + chr::days{4 - weekday};
    const chr::year iso_year = chr::year_month_day{thursday}.year();
    const auto day_of_year = (thursday - chr::sys_days{iso_year / chr::January / 1}).count();
    // The week is the Thursday's zero-based day of its year divided by 7, plus one. A Thursday on
    // January 1 is day 0 and week 1, and one on January 8 is day 7 and week 2.
    const int week = static_cast<int>(day_of_year / 7 + 1);
    ASSERT_EQ(days_from_iso_week(static_cast<int>(iso_year), week, weekday), z)
        << static_cast<int>(iso_year) << "-W" << week << "-" << weekday;
  }
}

// Fields past their ranges count on, as the tuple forms of week dates do.
TEST(Calendar, IsoWeekFieldsCountOnFromWeekOne) {
  // Each case gives week-date fields that may lie outside their usual ranges, with the civil date
  // they must land on.
  struct Case {
    std::int64_t year;
    int week, weekday;
    CivilDate date;
  };
  for (const Case& c : std::vector<Case>{
           {2013, 18, 7, {2013, 5, 5}},
           {2020, 1, 1, {2019, 12, 30}},
           {2020, 1, 4, {2020, 1, 2}},
           {2020, 53, 7, {2021, 1, 3}},
           {2021, 53, 1, {2022, 1, 3}},   // 2021 has 52 weeks
           {2021, 0, 1, {2020, 12, 28}},  // week 0: the last week of 2020
           {2026, 1, 8, {2026, 1, 5}},    // day 8: Monday of week 2
           {1, 1, 1, {1, 1, 1}},
           {9999, 52, 5, {9999, 12, 31}},
       }) {
    // The expected date is compared through civil_from_days, so the day number is checked as a
    // calendar date rather than as a raw count.
    const CivilDate got = civil_from_days(days_from_iso_week(c.year, c.week, c.weekday));
    EXPECT_EQ(got.year, c.date.year) << c.year << "-W" << c.week << "-" << c.weekday;
    EXPECT_EQ(got.month, c.date.month) << c.year << "-W" << c.week << "-" << c.weekday;
    EXPECT_EQ(got.day, c.date.day) << c.year << "-W" << c.week << "-" << c.weekday;
  }
}

// seconds_from_civil against the standard library's time points, fields in
// range and past it (they carry into the next unit, as gmtime's inverse
// does), and its refusal of results beyond 64 bits.
TEST(Instants, SecondsFromCivilFieldsCarryAndOverflowIsRefused) {
  // The fields are 64-bit so the overflow checks below can pass values near INT64_MAX.
  struct Case {
    std::int64_t year;
    int month;
    std::int64_t day, hour, minute, second;
  };
  for (const Case& c : std::vector<Case>{
           {1970, 1, 1, 0, 0, 0},
           {2020, 1, 2, 3, 4, 5},
           {2038, 1, 19, 3, 14, 8},     // past a 32-bit time_t
           {1901, 12, 13, 20, 45, 51},  // before one
           {2020, 1, 40, 25, 61, 61},   // every field past its range
           {2020, 3, 0, 0, 0, 0},       // day 0: the last of February
           {2020, 1, 1, -1, 0, 0},      // an hour before the year
           {9999, 12, 31, 23, 59, 60},  // a leap second: the next year's first
           {1, 1, 1, 0, 0, 0},
           {2020, 2, 1, 0, 0, -86400},
       }) {
    // The reference starts at the first of the month and adds day - 1 days and then each duration.
    // Chrono carries out-of-range values by plain addition, so {2020, 3, 0} becomes March 1 minus
    // one day, which is February 29.
    const auto expected =
        (chr::sys_days{chr::year{static_cast<int>(c.year)} / static_cast<unsigned>(c.month) / 1} +
         chr::days{c.day - 1} + chr::hours{c.hour} + chr::minutes{c.minute} +
         chr::seconds{c.second})
            .time_since_epoch()
            .count();
    // The result is optional: an empty value means the instant does not fit in 64 bits.
    const auto got = seconds_from_civil(c.year, c.month, c.day, c.hour, c.minute, c.second);
    ASSERT_TRUE(got.has_value()) << c.year << "-" << c.month << "-" << c.day;
    EXPECT_EQ(*got, expected) << c.year << "-" << c.month << "-" << c.day;
  }
  constexpr std::int64_t kMax = INT64_MAX;
  // Adding INT64_MAX seconds to a 2020 base passes the top of int64, so the call must refuse
  // rather than wrap.
  EXPECT_FALSE(seconds_from_civil(2020, 1, 1, 0, 0, kMax).has_value());
  // Year 1 lies before the epoch, so its base is negative, and adding INT64_MIN seconds falls
  // below the bottom of int64.
  EXPECT_FALSE(seconds_from_civil(1, 1, 1, 0, 0, INT64_MIN).has_value());
  // Each large field is chosen so that, once scaled to seconds, it is near INT64_MAX and the 2020
  // base pushes it over. This checks the multiplication as well as the sums.
  EXPECT_FALSE(seconds_from_civil(2020, 1, kMax / 86400, 0, 0, 0).has_value());
  EXPECT_FALSE(seconds_from_civil(2020, 1, 1, kMax / 3600, 0, 0).has_value());
  EXPECT_FALSE(seconds_from_civil(2020, 1, 1, 0, kMax / 60, 0).has_value());
  // The largest result that fits is given exactly.
  const std::int64_t base = *seconds_from_civil(2020, 1, 1, 0, 0, 0);
  // base + (kMax - base) equals kMax exactly, so the bound check must not refuse a result that
  // lands right on the limit.
  EXPECT_EQ(seconds_from_civil(2020, 1, 1, 0, 0, kMax - base), kMax);
}

TEST(Instants, MicrosecondsSplitIntoUtcFields) {
  // Microsecond zero is the epoch itself.
  const DateTime epoch = date_time_from_micros(0);
  EXPECT_EQ(epoch.date.year, 1970);
  EXPECT_EQ(epoch.hour, 0);
  // One microsecond before the epoch is the last one of 1969.
  const DateTime before = date_time_from_micros(-1);
  EXPECT_EQ(before.date.year, 1969);
  EXPECT_EQ(before.date.month, 12);
  EXPECT_EQ(before.date.day, 31);
  EXPECT_EQ(before.hour, 23);
  EXPECT_EQ(before.minute, 59);
  EXPECT_EQ(before.second, 59);
  EXPECT_EQ(before.microsecond, 999999);
  // Past 2038 as well: times are 64-bit everywhere.
  const DateTime later = date_time_from_micros(4102444800LL * kMicrosPerSecond + 5);  // 2100-01-01
  EXPECT_EQ(later.date.year, 2100);
  EXPECT_EQ(later.date.month, 1);
  EXPECT_EQ(later.microsecond, 5);
  const std::int64_t now = now_micros();
  // The lower bound checks the unit: a clock read in seconds or milliseconds would fall far below
  // 1700000000 seconds scaled to microseconds.
  EXPECT_GT(now, 1700000000LL * kMicrosPerSecond);
}

// Number time stamps: the fields are Python's datetime.fromtimestamp(ts,
// timezone.utc) of the same values (after the millisecond and microsecond
// readings); refusals are the cases the interpreter refuses.
TEST(Instants, NumberStampsSplitAsTheInterpreterSplitsThem) {
  struct Case {
    double ts;
    DateTime utc;
  };
  // -1e-7 rounds to zero microseconds and stays at the epoch rather than reaching into 1969.
  // 1.7e12 and 1.7e15 give the same fields as 1.7e9 seconds would. So larger magnitudes are read
  // as milliseconds and then microseconds, which is also why 253402300800.5 lands in 1978.
  const Case cases[] = {
      {0.0, {{1970, 1, 1}, 0, 0, 0, 0}},
      {1.0000005, {{1970, 1, 1}, 0, 0, 1, 1}},
      {-0.5, {{1969, 12, 31}, 23, 59, 59, 500000}},
      {-1e-7, {{1970, 1, 1}, 0, 0, 0, 0}},
      {1700000000.123456, {{2023, 11, 14}, 22, 13, 20, 123456}},
      {253402300799.999999, {{10000, 1, 1}, 0, 0, 0, 0}},  // rounds up into 10000
      {253402300800.5, {{1978, 1, 11}, 21, 31, 40, 800500}},
      {1.7e12, {{2023, 11, 14}, 22, 13, 20, 0}},
      {1.7e15, {{2023, 11, 14}, 22, 13, 20, 0}},
      {-62135596800.0, {{1, 1, 1}, 0, 0, 0, 0}},
      {2147483648.0, {{2038, 1, 19}, 3, 14, 8, 0}},
      {4102444800.0, {{2100, 1, 1}, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // Stamp carries an error code beside the split fields, and the fields are only checked when
    // the error is None.
    const Stamp s = date_time_from_stamp(c.ts);
    ASSERT_EQ(s.error, StampError::None) << c.ts;
    const DateTime& d = s.utc;
    // Comparing all seven fields as one vector reports a whole mismatched date in a single
    // failure.
    EXPECT_EQ(
        std::vector<std::int64_t>(
            {d.date.year, d.date.month, d.date.day, d.hour, d.minute, d.second, d.microsecond}),
        std::vector<std::int64_t>({c.utc.date.year, c.utc.date.month, c.utc.date.day, c.utc.hour,
                                   c.utc.minute, c.utc.second, c.utc.microsecond}))
        << c.ts;
  }
  const double inf = std::numeric_limits<double>::infinity();
  // -1e19 lies below the smallest int64 (about -9.22e18) and is OutOfRange. -9e18 fits in 64 bits
  // but its year does not, so it gets a separate error.
  const std::pair<double, StampError> refused[] = {
      {253402300800.0 * 1e6, StampError::TooLarge},
      {inf, StampError::TooLarge},
      {std::nan(""), StampError::NotANumber},
      {-inf, StampError::OutOfRange},
      {-1e19, StampError::OutOfRange},
      {-9e18, StampError::YearOverflow},  // year -285 billion
  };
  for (const auto& [ts, error] : refused) EXPECT_EQ(date_time_from_stamp(ts).error, error) << ts;
}

// ---- date-time text ----------------------------------------------------------

struct TextCase {
  // Each TextCase holds the input text and the expected fields. offset is the expected
  // offset_seconds, signed as written, so "+02" gives 7200.
  const char* text;
  std::int64_t year;
  int month, day, hour, minute, second, micro;
  // next_day marks a time of 24:00, read as hour 0 with the date left unchanged. next_second marks
  // a fraction that rounded up to a whole second.
  bool next_day, next_second, has_offset;
  int offset;
};

// ASSERT_TRUE in a void helper returns only from the helper, so the calling loop goes on to its
// next case.
void expect_fields(const std::optional<DateTimeText>& t, const TextCase& c) {
  ASSERT_TRUE(t) << c.text;
  // The bools widen to 0 or 1, so every field fits one int64 vector, and a single EXPECT_EQ shows
  // the whole parse.
  const std::vector<std::int64_t> got = {
      t->local.date.year, t->local.date.month, t->local.date.day,    t->local.hour,
      t->local.minute,    t->local.second,     t->local.microsecond, t->next_day,
      t->next_second,     t->has_offset,       t->offset_seconds};
  const std::vector<std::int64_t> want = {c.year,        c.month,      c.day,   c.hour,
                                          c.minute,      c.second,     c.micro, c.next_day,
                                          c.next_second, c.has_offset, c.offset};
  EXPECT_EQ(got, want) << c.text;
}

TEST(StampText, ReadsEveryForm) {
  // Ordinal 185 is July 4 in 2021, since 181 days pass from January through June. W26-7 is the
  // Sunday of the week that begins Monday, June 28, and a trailing dash after the week means its
  // Monday. Basic and extended spellings may mix within one text.
  const TextCase cases[] = {
      {"2021", 2021, 1, 1, 0, 0, 0, 0, false, false, false, 0},
      {"2021-07", 2021, 7, 1, 0, 0, 0, 0, false, false, false, 0},
      {"2021/07", 2021, 7, 1, 0, 0, 0, 0, false, false, false, 0},
      {"2021-07-04", 2021, 7, 4, 0, 0, 0, 0, false, false, false, 0},
      {"2021-7-4", 2021, 7, 4, 0, 0, 0, 0, false, false, false, 0},
      {"2021/07/4", 2021, 7, 4, 0, 0, 0, 0, false, false, false, 0},
      {"2021.7.04", 2021, 7, 4, 0, 0, 0, 0, false, false, false, 0},
      {"20210704", 2021, 7, 4, 0, 0, 0, 0, false, false, false, 0},
      {"2021-185", 2021, 7, 4, 0, 0, 0, 0, false, false, false, 0},
      {"2021185", 2021, 7, 4, 0, 0, 0, 0, false, false, false, 0},
      {"2021-W26-7", 2021, 7, 4, 0, 0, 0, 0, false, false, false, 0},
      {"2021W267", 2021, 7, 4, 0, 0, 0, 0, false, false, false, 0},
      {"2021-W267", 2021, 7, 4, 0, 0, 0, 0, false, false, false, 0},
      {"2021W26-7", 2021, 7, 4, 0, 0, 0, 0, false, false, false, 0},
      {"2021-W26-", 2021, 6, 28, 0, 0, 0, 0, false, false, false, 0},
      // Week 1 of 2021 starts in 2020, week 53 of 2020 ends in 2021; weeks
      // and days of the year count on past the year's end, and back.
      {"2021-W01", 2021, 1, 4, 0, 0, 0, 0, false, false, false, 0},
      {"2020-W53-7", 2021, 1, 3, 0, 0, 0, 0, false, false, false, 0},
      {"2021-W53", 2022, 1, 3, 0, 0, 0, 0, false, false, false, 0},
      {"2020-W00", 2019, 12, 23, 0, 0, 0, 0, false, false, false, 0},
      {"2021-366", 2022, 1, 1, 0, 0, 0, 0, false, false, false, 0},
      {"0004-W16", 4, 4, 12, 0, 0, 0, 0, false, false, false, 0},
      // A time after any date, "T" or one blank between.
      {"2021-07-04T13", 2021, 7, 4, 13, 0, 0, 0, false, false, false, 0},
      {"2021-07-04 13:45", 2021, 7, 4, 13, 45, 0, 0, false, false, false, 0},
      {"2021-07-04T134501", 2021, 7, 4, 13, 45, 1, 0, false, false, false, 0},
      {"2020-11T23:00", 2020, 11, 1, 23, 0, 0, 0, false, false, false, 0},
      {"2020T10", 2020, 1, 1, 10, 0, 0, 0, false, false, false, 0},
      {"2020 10:00", 2020, 1, 1, 10, 0, 0, 0, false, false, false, 0},
      {"2020-W01-3 1015", 2020, 1, 1, 10, 15, 0, 0, false, false, false, 0},
      {"2021-07-04T13:45:01.5Z", 2021, 7, 4, 13, 45, 1, 500000, false, false, true, 0},
      {"2021-07-04T13:45:01,25+02", 2021, 7, 4, 13, 45, 1, 250000, false, false, true, 7200},
      {"2021-07-04T13:45:01-0330", 2021, 7, 4, 13, 45, 1, 0, false, false, true, -12600},
      {"2021-07-04T13:45:01+05:45", 2021, 7, 4, 13, 45, 1, 0, false, false, true, 20700},
      {"2021-07-04T13+05:", 2021, 7, 4, 13, 0, 0, 0, false, false, true, 18000},
      // Minutes of an offset count on; a day or more is the caller's to refuse.
      {"2021-07-04T13:45-01:60", 2021, 7, 4, 13, 45, 0, 0, false, false, true, -7200},
      {"2021-07-04T13:45+2400", 2021, 7, 4, 13, 45, 0, 0, false, false, true, 86400},
      // Fractions round half to even; up to a whole second sets next_second.
      {"2021-07-04T13:45:01.0000005", 2021, 7, 4, 13, 45, 1, 0, false, false, false, 0},
      {"2021-07-04T13:45:01.0000015", 2021, 7, 4, 13, 45, 1, 2, false, false, false, 0},
      {"2021-07-04T13:45:01.00000051", 2021, 7, 4, 13, 45, 1, 1, false, false, false, 0},
      {"2021-07-04T13:45:01.9999996", 2021, 7, 4, 13, 45, 1, 0, false, true, false, 0},
      {"2021-07-04T24:00", 2021, 7, 4, 0, 0, 0, 0, true, false, false, 0},
      {"2021-07-04T24:00:00.0000004", 2021, 7, 4, 0, 0, 0, 0, true, false, false, 0},
      // One punctuation mark may fence the text: before the date, after a
      // date alone or after an offset.
      {"(2021-07-04)", 2021, 7, 4, 0, 0, 0, 0, false, false, false, 0},
      {"2021.", 2021, 1, 1, 0, 0, 0, 0, false, false, false, 0},
      {"2021-07:", 2021, 7, 1, 0, 0, 0, 0, false, false, false, 0},
      {"[2021-W01-", 2021, 1, 4, 0, 0, 0, 0, false, false, false, 0},
      {"'2021-07-04 13:45Z'", 2021, 7, 4, 13, 45, 0, 0, false, false, true, 0},
      {"2021-07-04T13:45+01:00:", 2021, 7, 4, 13, 45, 0, 0, false, false, true, 3600},
      {"2021-07-04T13:45+0100.", 2021, 7, 4, 13, 45, 0, 0, false, false, true, 3600},
      {"<2021-07-04T13:45", 2021, 7, 4, 13, 45, 0, 0, false, false, false, 0},
      // One line feed may end the text.
      {"2021-07-04T13:45Z\n", 2021, 7, 4, 13, 45, 0, 0, false, false, true, 0},
      {"2021-07\n", 2021, 7, 1, 0, 0, 0, 0, false, false, false, 0},
      // Field ranges are the caller's to check.
      {"2021-02-30T25:61:61", 2021, 2, 30, 25, 61, 61, 0, false, false, false, 0},
  };
  // In the Stamp form, field ranges are left to the caller, as the last case shows.
  for (const TextCase& c : cases) expect_fields(read_date_time(c.text, TextForm::Stamp), c);
}

TEST(StampText, RefusesOtherTextWithItsReason) {
  // An empty reason means the text is refused without one. In that case the reader must leave the
  // string it was given untouched.
  const std::pair<const char*, std::string> cases[] = {
      {"", ""},
      {"21", ""},
      {"2021-7", ""},
      {"2021-07/04", ""},
      {"2021/185", ""},
      {"2021-W1", ""},
      {"2021-W01-34", ""},
      {"2021-W013-", ""},
      {"2021-07-04X13", ""},
      {"2021-07-04T1", ""},
      {"2021-07-04T13:4501", ""},
      {"2021-07-04T13:45.5", ""},
      {"2021-07-04T13:45:01.", ""},
      {"2021-07-04T13:45Z+", ""},
      {"2021-07-04T13:45+1", ""},
      {"2021-07-04T13:45+01:0", ""},
      {"2021-07-04T13:45+01:00:00", ""},
      {"2021-07-04Z", ""},
      {"2021-07-04T", ""},
      {"2021-07-04  13", ""},
      {"2021-07-04\t13", ""},
      {"2021-07-04\n\n", ""},
      {" 2021", ""},
      {"((2021)", ""},
      {"2021))", ""},
      {"2021-", ""},
      {"2021/07/04/", ""},
      {"2021-07-04T13:45)", ""},
      {"2021-07-04T13:45+0100:", ""},
      {"2021-07-04T13:45+01:)", ""},
      {"2021-07-04T13:45Z..", ""},
      {"2021-07-04T13:45Z-", ""},
      {"12345", ""},
      {"2021-W54", "Week 54 day 1 is out of range for year 2021."},
      {"2021-W01-8", "Week 1 day 8 is out of range for year 2021."},
      {"2021W010", "Week 1 day 0 is out of range for year 2021."},
      {"0000-W53", "Week 53 day 1 is out of range for year 0."},
      {"2021-367", "The provided day of year 367 is invalid."},
      {"2021-000", "The provided day of year 0 is invalid."},
      {"2021-07-04T24:01", "Midnight at the end of day must not contain minutes"},
      {"2021-07-04T24:00:01", "Midnight at the end of day must not contain seconds"},
      {"2021-07-04T24:00:00.9999999", "Midnight at the end of day must not contain microseconds"},
  };
  for (const auto& [text, reason] : cases) {
    // The sentinel shows whether the reader wrote a reason at all.
    std::string why = "unset";
    EXPECT_FALSE(read_date_time(text, TextForm::Stamp, &why)) << text;
    EXPECT_EQ(why, reason.empty() ? "unset" : reason) << text;
  }
}

// The layout YYYY-MM-DDTHH:MM:SS, which is read by place, gives what the
// same date and time give in the forms read step by step: seeded fields,
// digits of every value in every place.
TEST(StampText, TheCommonLayoutReadsAsTheOtherForms) {
  // The fixed seed makes every run draw the same 20000 cases, so a failure can be repeated.
  std::mt19937 rng(33);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  char layout[40], basic[40], loose[40];
  for (int n = 0; n < 20000; ++n) {
    // The ranges run past valid values, up to month 19 and minute 69, so many texts are refused.
    // The check is that both spellings agree, and that they give the same reason when refused.
    const int y = pick(0, 9999), mo = pick(0, 19), d = pick(0, 39), h = pick(0, 29),
              mi = pick(0, 69), se = pick(0, 69);
    const char divider = pick(0, 1) ? 'T' : ' ';
    // The layout pads every field and uses dashes and colons. basic drops the separators, and
    // loose writes each field after the year without padding.
    std::snprintf(layout, sizeof layout, "%04d-%02d-%02d%c%02d:%02d:%02d", y, mo, d, divider, h, mi,
                  se);
    std::snprintf(basic, sizeof basic, "%04d%02d%02d%c%02d%02d%02d", y, mo, d, divider, h, mi, se);
    std::snprintf(loose, sizeof loose, "%04d-%d-%d%c%d:%d:%d", y, mo, d, divider, h, mi, se);
    std::string why_a, why_b;
    const auto a = read_date_time(layout, TextForm::Stamp, &why_a);
    const auto b = read_date_time(basic, TextForm::Stamp, &why_b);
    // The Stamp form must take or refuse the extended and basic spellings alike.
    ASSERT_EQ(a.has_value(), b.has_value()) << layout;
    EXPECT_EQ(why_a, why_b) << layout;
    if (a) {
      EXPECT_EQ(std::tie(a->local.date.year, a->local.date.month, a->local.date.day, a->local.hour,
                         a->local.minute, a->local.second, a->next_day),
                std::tie(b->local.date.year, b->local.date.month, b->local.date.day, b->local.hour,
                         b->local.minute, b->local.second, b->next_day))
          << layout;
    }
    // The RecordField form must read the padded layout and the unpadded one alike.
    const auto f = read_date_time(layout, TextForm::RecordField);
    const auto g = read_date_time(loose, TextForm::RecordField);
    ASSERT_EQ(f.has_value(), g.has_value()) << layout;
    if (f) {
      EXPECT_EQ(std::tie(f->local.date.year, f->local.date.month, f->local.date.day, f->local.hour,
                         f->local.minute, f->local.second),
                std::tie(g->local.date.year, g->local.date.month, g->local.date.day, g->local.hour,
                         g->local.minute, g->local.second))
          << layout;
    }
  }
}

// A stored column takes the stamp forms and the offsets with seconds that
// Python's isoformat writes for a zone of seconds; the other readers do not.
TEST(StoredColumnText, TakesTheStampFormsAndOffsetsWithSeconds) {
  // An offset of -05:00:30 is -(5×3600 + 30) = -18030 seconds. The six fractional digits after an
  // offset's seconds go to offset_microseconds, not offset_seconds.
  const TextCase cases[] = {
      {"2024-05-06T07:08:09.123456+00:00", 2024, 5, 6, 7, 8, 9, 123456, false, false, true, 0},
      {"2024-05-06T07:08:09-05:00:30", 2024, 5, 6, 7, 8, 9, 0, false, false, true, -18030},
      {"2024-05-06T07:08:09+00:00:01.000002", 2024, 5, 6, 7, 8, 9, 0, false, false, true, 1},
      {"2024-05-06", 2024, 5, 6, 0, 0, 0, 0, false, false, false, 0},
  };
  for (const TextCase& c : cases) expect_fields(read_date_time(c.text, TextForm::StoredColumn), c);
  // For a negative offset, both the seconds and the microseconds carry the minus sign: -1 and -2,
  // not -1 and +2.
  const auto t = read_date_time("2024-05-06T07:08:09-00:00:01.000002", TextForm::StoredColumn);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->offset_seconds, -1);
  EXPECT_EQ(t->offset_microseconds, -2);
  // In the StoredColumn form, an offset's seconds need two digits, a one-digit fraction after them
  // is refused while six digits are taken, the basic spelling is refused, and so is trailing text.
  for (const char* text : {"2024-05-06T07:08:09+05:00:3", "2024-05-06T07:08:09+05:00:30.5",
                           "2024-05-06T07:08:09+050030", "2024-05-06T07:08:09+05:00:30x"})
    EXPECT_FALSE(read_date_time(text, TextForm::StoredColumn)) << text;
  // Offsets with seconds are taken only by the StoredColumn form.
  for (const TextForm form : {TextForm::Stamp, TextForm::RecordField})
    EXPECT_FALSE(read_date_time("2024-05-06T07:08:09-05:00:30", form));
}

}  // namespace

// A shorthand for reading text in the record-field form.
static std::optional<DateTimeText> read_date_time_field(std::string_view text) {
  return read_date_time(text, TextForm::RecordField);
}

// The date-time text of a record field, against the calendar of the
// standard library and a table of forms taken and refused.
TEST(RecordFieldText, FormsTakenAndTheirFields) {
  // The expected fields of a text the record-field form must take.
  struct Case {
    const char* text;
    int year, month, day, hour, minute, second, micro;
    bool has_offset;
    int offset;
  };
  // Fraction digits past six are cut off, not rounded: .9999999 gives 999999, unlike the Stamp
  // form. Offset minutes count on, so +00:99 is 5940 seconds, and +23:59 is 86340.
  const Case taken[] = {
      {"2026-02-03T04:05:07Z", 2026, 2, 3, 4, 5, 7, 0, true, 0},
      {"2026-2-3 4:5", 2026, 2, 3, 4, 5, 0, 0, false, 0},
      {"2026-02-03T04:05:07.1", 2026, 2, 3, 4, 5, 7, 100000, false, 0},
      {"2026-02-03T04:05:07.123456789012+05:30", 2026, 2, 3, 4, 5, 7, 123456, true, 19800},
      {"2026-02-03T04:05:07.9999999-0800", 2026, 2, 3, 4, 5, 7, 999999, true, -28800},
      {"2026-02-03T04:05:07-00:00", 2026, 2, 3, 4, 5, 7, 0, true, 0},
      {"2026-02-03T04:05+01", 2026, 2, 3, 4, 5, 0, 0, true, 3600},
      {"2026-02-03T04:05:07+00:99", 2026, 2, 3, 4, 5, 7, 0, true, 5940},
      {"2024-02-29T23:59:59Z\n", 2024, 2, 29, 23, 59, 59, 0, true, 0},
      {"0001-01-01T00:00", 1, 1, 1, 0, 0, 0, 0, false, 0},
      {"9999-12-31T23:59:59.999999+23:59", 9999, 12, 31, 23, 59, 59, 999999, true, 86340},
  };
  for (const Case& c : taken) {
    const auto t = read_date_time(c.text, TextForm::RecordField);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->local.date.year, c.year) << c.text;
    EXPECT_EQ(t->local.date.month, c.month) << c.text;
    EXPECT_EQ(t->local.date.day, c.day) << c.text;
    EXPECT_EQ(t->local.hour, c.hour) << c.text;
    EXPECT_EQ(t->local.minute, c.minute) << c.text;
    EXPECT_EQ(t->local.second, c.second) << c.text;
    EXPECT_EQ(t->local.microsecond, c.micro) << c.text;
    EXPECT_EQ(t->has_offset, c.has_offset) << c.text;
    EXPECT_EQ(t->offset_seconds, c.offset) << c.text;
  }
  // Unlike the Stamp form, the record-field form checks ranges. It refuses year 0, month 13,
  // February 29 of 2026, April 31, 24:00, minute 60 and second 60. It also refuses a date alone, a
  // 13-digit fraction, a lowercase t or z, and a carriage return.
  for (const char* text : {"",
                           "2026-02-03",
                           "2026-02-03T04",
                           "2026-02-03T04:05:07z",
                           "2026-02-03T04:05:07.Z",
                           "2026-02-03T04:05:07.1234567890123Z",
                           "2026-02-03T04:05:07Zx",
                           "2026-02-03T04:05:07Z\n\n",
                           "2026-02-03T04:05:07+5",
                           "2026-02-03T04:05:07+05:3",
                           "2026-02-03T04:05:07+053",
                           "2026-02-03T04:05:07+24",
                           "2026-02-03T04:05:07+23:60:00",
                           "26-02-03T04:05",
                           "2026-002-03T04:05",
                           "2026-02-03T004:05",
                           "2026-02-03t04:05",
                           "2026-02-03T04:05:07 Z",
                           "0000-01-01T00:00",
                           "2026-13-01T00:00",
                           "2026-00-01T00:00",
                           "2026-02-29T00:00",
                           "2026-04-31T00:00",
                           "2026-02-03T24:00",
                           "2026-02-03T23:60",
                           "2026-02-03T23:59:60",
                           "2026-02-03T04:05:07\r"})
    EXPECT_FALSE(read_date_time_field(text)) << text;
  // Every day of four years, leap days included, against the standard calendar.
  for (std::int64_t z = days_from_civil(2023, 1, 1); z < days_from_civil(2027, 1, 1); ++z) {
    chr::year_month_day ymd{chr::sys_days{chr::days{z}}};
    // Month and day are written without padding, so single-digit fields are read by this form
    // across every day of 2023 to 2026.
    const std::string text = std::to_string(static_cast<int>(ymd.year())) + "-" +
                             std::to_string(static_cast<unsigned>(ymd.month())) + "-" +
                             std::to_string(static_cast<unsigned>(ymd.day())) + "T12:00";
    const auto t = read_date_time_field(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(days_from_civil(t->local.date.year, t->local.date.month, t->local.date.day), z);
  }
  // Each digit of the layout "YYYY-MM-DDTHH:MM:SS" counts in its place, and
  // a character beside the digits in its place refuses the text.
  const std::string base = "1111-11-11T11:11:11Z";
  // Positions 0 to 18 cover the date and time, and the Z after them stays in place.
  for (std::size_t i = 0; i < 19; ++i) {
    // Separator positions are skipped, and only digit places are changed.
    if (base[i] != '1') continue;
    // A separator or a byte above ASCII put in place of a digit must refuse the text, since these
    // fields are read by position.
    for (const char c : {'/', ':', '\xb1'}) {
      std::string text = base;
      text[i] = c;
      EXPECT_FALSE(read_date_time_field(text)) << text;
    }
    std::string text = base;
    // A 0 in place of a 1 lowers just that field by the place value of the digit.
    text[i] = '0';
    const auto t = read_date_time_field(text);
    ASSERT_TRUE(t) << text;
    const int fields[] = {static_cast<int>(t->local.date.year),
                          t->local.date.month,
                          t->local.date.day,
                          t->local.hour,
                          t->local.minute,
                          t->local.second};
    // The year fills positions 0 to 3. After that each field takes three characters, two digits
    // and a separator, so (i - 2) / 3 maps 5 and 6 to month 1 and 17 and 18 to second 5.
    const std::size_t field = i < 4 ? 0 : (i - 2) / 3;
    // For a year digit the place is 3 - i, with the thousands at i = 0. For a two-digit field, (i
    // - 2) % 3 == 0 holds for the first digit, which is the tens place.
    const int place = i < 4 ? 3 - static_cast<int>(i) : static_cast<int>((i - 2) % 3 == 0);
    // One in that place: 1000, 100, 10 or 1. Changing position 9, the day's units, turns 11 into
    // 10.
    const int one_there = place == 3 ? 1000 : place == 2 ? 100 : place == 1 ? 10 : 1;
    // Every other field must stay at 1111 or 11, so a change in one place must not leak into its
    // neighbours.
    for (std::size_t f = 0; f < 6; ++f)
      EXPECT_EQ(fields[f], (f == 0 ? 1111 : 11) - (f == field ? one_there : 0)) << text << f;
  }
}
