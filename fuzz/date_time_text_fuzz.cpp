// Date-time text from outside: the key server's times and events, stored
// date-time columns. The input is read in each of the three forms, and what
// the forms promise of one another must hold: a stored column takes every
// text a stamp takes, with the same fields; a record field names a real date
// and time with an offset less than a day, and that date-time, written in
// the stamp's extended form, reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "velna/time.h"

namespace t = velna::time;
using velna::fuzz::expect;

namespace {

bool same(const t::DateTimeText& a, const t::DateTimeText& b) {
  return a.local.date.year == b.local.date.year && a.local.date.month == b.local.date.month &&
         a.local.date.day == b.local.date.day && a.local.hour == b.local.hour &&
         a.local.minute == b.local.minute && a.local.second == b.local.second &&
         a.local.microsecond == b.local.microsecond && a.next_day == b.next_day &&
         a.next_second == b.next_second && a.has_offset == b.has_offset &&
         a.offset_seconds == b.offset_seconds && a.offset_microseconds == b.offset_microseconds;
}

void stamp(std::string_view text) {
  std::string why;
  const std::optional<t::DateTimeText> s = t::read_date_time(text, t::TextForm::Stamp, &why);
  const std::optional<t::DateTimeText> c = t::read_date_time(text, t::TextForm::StoredColumn);
  if (!s) return;
  expect(why.empty(), "a reason given for a text taken");
  expect(c && same(*s, *c), "a stamp's text that a stored column reads otherwise");
  const t::DateTime& f = s->local;
  expect(f.microsecond >= 0 && f.microsecond < 1000000, "a microsecond out of range");
  expect(!s->next_day || (f.hour == 0 && f.minute == 0 && f.second == 0 && f.microsecond == 0),
         "the end of the day with a time");
  expect(s->offset_microseconds == 0, "a stamp's offset with a fraction");
}

void record_field(std::string_view text) {
  const std::optional<t::DateTimeText> r = t::read_date_time(text, t::TextForm::RecordField);
  if (!r) return;
  const t::DateTime& f = r->local;
  expect(f.date.year >= 1 && f.date.year <= 9999 && f.date.month >= 1 && f.date.month <= 12 &&
             f.date.day >= 1 && f.date.day <= t::days_in_month(f.date.year, f.date.month),
         "a record field's date that is no real date");
  expect(f.hour <= 23 && f.minute <= 59 && f.second <= 59 && f.microsecond >= 0 &&
             f.microsecond < 1000000 && !r->next_day && !r->next_second,
         "a record field's time that is no time of day");
  expect(r->offset_seconds > -86400 && r->offset_seconds < 86400 && r->offset_seconds % 60 == 0,
         "a record field's offset of a day or more, or of seconds");
  const int east = r->offset_seconds < 0 ? -r->offset_seconds : r->offset_seconds;
  char again[64];
  std::snprintf(again, sizeof again, "%04d-%02d-%02dT%02d:%02d:%02d.%06d%c%02d:%02d",
                static_cast<int>(f.date.year), f.date.month, f.date.day, f.hour, f.minute, f.second,
                f.microsecond, r->offset_seconds < 0 ? '-' : '+', east / 3600, east / 60 % 60);
  const std::optional<t::DateTimeText> s = t::read_date_time(again, t::TextForm::Stamp);
  expect(s && s->local.date.year == f.date.year && s->local.date.month == f.date.month &&
             s->local.date.day == f.date.day && s->local.hour == f.hour &&
             s->local.minute == f.minute && s->local.second == f.second &&
             s->local.microsecond == f.microsecond && s->offset_seconds == r->offset_seconds,
         "a record field's date-time that does not read back as a stamp");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  stamp(text);
  record_field(text);
  return 0;
}
