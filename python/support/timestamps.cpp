#include "timestamps.h"
#include "velna_py.h"

#include <datetime.h>

#include <cerrno>
#include <optional>
#include <string>

#include "fast_path.h"
#include "velna/time.h"

namespace velna::py::time {
namespace {

namespace pyb = pybind11;

struct Names {
  VELNA_PY_NAME_FIELD(fromutc)
  VELNA_PY_NAME_FIELD(__module__)
  VELNA_PY_NAME_FIELD(__qualname__)
  VELNA_PY_NAME_FIELD(datetime)
};
const Names& N() { return table<Names>(); }

// The datetime C API pointer is per translation unit; it is filled on first
// use, with the GIL held.
void ensure_datetime_api() {
  if (!PyDateTimeAPI) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw pyb::error_already_set();
  }
}

[[noreturn]] void raise() { throw pyb::error_already_set(); }

PyObject* utc() { return PyDateTime_TimeZone_UTC; }

// decimal.Decimal, imported on first use and kept for the life of the
// process (a failed import is tried again at the next call).
PyObject* decimal_type() {
  static FirstUse type{"decimal", "Decimal"};
  return type;
}

pyb::object make_datetime(int y, int mo, int d, int h, int mi, int s, int us, PyObject* tz,
                          int fold = 0) {
  return steal(PyDateTimeAPI->DateTime_FromDateAndTimeAndFold(y, mo, d, h, mi, s, us, tz, fold,
                                                              PyDateTimeAPI->DateTimeType));
}

[[noreturn]] void parse_failure(PyObject* text, const std::string& why = {}) {
  PyObject* cls = parser_error().ptr();
  if (!cls) raise();
  if (why.empty()) raise_formatted(cls, "Could not match input %R to any ISO 8601 format.", text);
  raise_error(cls, why);
}

pyb::object add(const pyb::object& dt, int days, int seconds) {
  pyb::object delta = steal(PyDelta_FromDSU(days, seconds, 0));
  return steal(PyNumber_Add(dt.ptr(), delta.ptr()));
}

// zone_of is the tzinfo of a text's offset: timezone.utc for none or a
// zero one, else a fixed-offset timezone, kept in |made|; null for an offset
// of a day or more, which no zone holds.
PyObject* zone_of(const velna::time::DateTimeText& t, pyb::object& made) {
  const std::int64_t micros =
      std::int64_t{t.offset_seconds} * velna::time::kMicrosPerSecond + t.offset_microseconds;
  if (micros == 0) return utc();
  if (micros <= -velna::time::kMicrosPerDay || micros >= velna::time::kMicrosPerDay) return nullptr;
  pyb::object delta = steal(PyDelta_FromDSU(0, t.offset_seconds, t.offset_microseconds));
  made = steal(PyTimeZone_FromOffset(delta.ptr()));
  return made.ptr();
}

// datetime_of is the aware datetime of a text's fields: the datetime type
// checks the fields, then the offset is checked, then the end of the day and
// a rounded-up second are added, so that their errors are the runtime's own
// and come in the order of a datetime whose zone gives that offset.
pyb::object datetime_of(const velna::time::DateTimeText& t) {
  pyb::object made;
  PyObject* tz = zone_of(t, made);
  const velna::time::DateTime& f = t.local;
  pyb::object dt = make_datetime(static_cast<int>(f.date.year), f.date.month, f.date.day, f.hour,
                                 f.minute, f.second, f.microsecond, tz ? tz : utc());
  if (!tz) {
    raise_error(PyExc_ValueError,
                "offset must be a timedelta strictly between -timedelta(hours=24) and "
                "timedelta(hours=24).");
  }
  if (t.next_day) dt = add(dt, 1, 0);
  if (t.next_second) dt = add(dt, 0, 1);
  return dt;
}

// read_failure raises the ParserError of |ascii|, which the reader refused,
// with the reason it gives; |text| is the text as given, for the message.
[[noreturn]] void read_failure(std::string_view ascii, velna::time::TextForm form, PyObject* text) {
  std::string why;
  velna::time::read_date_time(ascii, form, &why);
  parse_failure(text, why);
}

// from_ascii reads ASCII text of the form |form| with the core's reader;
// |text| is the text as given, for the message.
pyb::object from_ascii(std::string_view ascii, velna::time::TextForm form, PyObject* text) {
  if (const auto t = velna::time::read_date_time(ascii, form)) return datetime_of(*t);
  read_failure(ascii, form, text);
}

// from_str reads a str of the form |form|.
pyb::object from_str(PyObject* text, velna::time::TextForm form) {
  std::string scratch;
  std::string_view ascii;
  const int r = ascii_form(text, scratch, ascii);
  if (r < 0) raise();
  if (r == 0) parse_failure(text);
  return from_ascii(ascii, form, text);
}

// from_timestamp is the UTC datetime of a POSIX time stamp, read by the
// core as the interpreter would read it but without its C library's time_t
// (32 bits wide in Debian's armhf interpreter, where it fails past 2038).
pyb::object from_timestamp(double ts) {
  const velna::time::Stamp s = velna::time::date_time_from_stamp(ts);
  switch (s.error) {
    case velna::time::StampError::None:
      break;
    case velna::time::StampError::TooLarge: {
      pyb::object f = steal(PyFloat_FromDouble(ts));
      raise_formatted(PyExc_ValueError, "The specified timestamp %R is too large.", f.ptr());
    }
    case velna::time::StampError::NotANumber:
      raise_error(PyExc_ValueError, "Invalid value NaN (not a number)");
    case velna::time::StampError::OutOfRange:
      raise_error(PyExc_OverflowError, "timestamp out of range for platform time_t");
    case velna::time::StampError::YearOverflow:
      raise_os_error(EOVERFLOW);
  }
  const velna::time::DateTime& f = s.utc;
  return make_datetime(static_cast<int>(f.date.year), f.date.month, f.date.day, f.hour, f.minute,
                       f.second, f.microsecond, utc());
}

// time.struct_time, imported on first use and kept for the life of the
// process.
PyObject* struct_time_type() {
  static FirstUse type{"time", "struct_time"};
  return type;
}

// date_of is datetime.date(year, month, day) made by the type itself, so that
// values it refuses fail with the runtime's own errors.
pyb::object date_of(PyObject* year, PyObject* month, int day) {
  pyb::object d = steal(PyLong_FromLong(day));
  return steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(PyDateTimeAPI->DateType),
                                            year, month, d.ptr(), nullptr));
}

// integer_field is field |i| of |seq| as an integer (operator.index); empty
// when it lies beyond 64 bits.
std::optional<long long> integer_field(PyObject* seq, Py_ssize_t i, pyb::object* as_int = nullptr) {
  pyb::object item = steal(PySequence_GetItem(seq, i));
  pyb::object n = steal(PyNumber_Index(item.ptr()));
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) raise();
  if (as_int) *as_int = n;
  if (overflow) return std::nullopt;
  return v;
}

// from_float_fields is the timestamp of a struct_time whose day, hour,
// minute or second is a float, counted in the runtime's arithmetic:
// (((days + day - 1) * 24 + hour) * 60 + minute) * 60 + second, |first|
// being the first of its month.
pyb::object from_float_fields(PyObject* v, const pyb::object& first) {
  pyb::object t = steal(PyLong_FromLongLong(velna::time::days_from_civil(
      PyDateTime_GET_YEAR(first.ptr()), PyDateTime_GET_MONTH(first.ptr()), 1)));
  t = steal(PyNumber_Add(t.ptr(), steal(PySequence_GetItem(v, 2)).ptr()));
  t = steal(PyNumber_Subtract(t.ptr(), steal(PyLong_FromLong(1)).ptr()));
  const long scale[] = {24, 60, 60};
  for (Py_ssize_t i = 3; i < 6; ++i) {
    t = steal(PyNumber_Multiply(t.ptr(), steal(PyLong_FromLong(scale[i - 3])).ptr()));
    t = steal(PyNumber_Add(t.ptr(), steal(PySequence_GetItem(v, i)).ptr()));
  }
  pyb::object f = steal(PyNumber_Float(t.ptr()));
  return from_timestamp(PyFloat_AS_DOUBLE(f.ptr()));
}

// from_struct_time is the UTC time of a struct_time's year, month, day,
// hour, minute and second, as time.gmtime gave them: the fields after the
// month count on from the first of the month (the inverse of gmtime), and
// the result is a POSIX timestamp.
pyb::object from_struct_time(PyObject* v) {
  pyb::object year = steal(PySequence_GetItem(v, 0));
  pyb::object month = steal(PySequence_GetItem(v, 1));
  pyb::object first = date_of(year.ptr(), month.ptr(), 1);
  bool floats = false;
  for (Py_ssize_t i = 2; i < 6; ++i)
    floats = floats || PyFloat_Check(steal(PySequence_GetItem(v, i)).ptr());
  if (floats) return from_float_fields(v, first);
  std::optional<long long> rest[4];
  pyb::object exact[4];
  for (int i = 0; i < 4; ++i) rest[i] = integer_field(v, i + 2, &exact[i]);
  std::optional<std::int64_t> seconds;
  if (rest[0] && rest[1] && rest[2] && rest[3])
    seconds = velna::time::seconds_from_civil(PyDateTime_GET_YEAR(first.ptr()),
                                              PyDateTime_GET_MONTH(first.ptr()), *rest[0], *rest[1],
                                              *rest[2], *rest[3]);
  if (seconds) return from_timestamp(static_cast<double>(*seconds));
  // Beyond 64 bits: far too large a timestamp, refused as such.
  double f[4];
  for (int i = 0; i < 4; ++i) {
    f[i] = PyLong_AsDouble(exact[i].ptr());
    if (f[i] == -1.0 && PyErr_Occurred()) raise();
  }
  const double days = static_cast<double>(velna::time::days_from_civil(
                          PyDateTime_GET_YEAR(first.ptr()), PyDateTime_GET_MONTH(first.ptr()), 1)) -
                      1 + f[0];
  return from_timestamp(((days * 24 + f[1]) * 60 + f[2]) * 60 + f[3]);
}

// in_range is lo <= |v| <= hi as the runtime compares numbers (a type that
// does not compare with an int fails with its TypeError).
bool in_range(PyObject* v, long lo, long hi) {
  pyb::object low = steal(PyLong_FromLong(lo));
  pyb::object high = steal(PyLong_FromLong(hi));
  int r = PyObject_RichCompareBool(low.ptr(), v, Py_LE);
  if (r > 0) r = PyObject_RichCompareBool(v, high.ptr(), Py_LE);
  if (r < 0) raise();
  return r == 1;
}

// whole_days_after is |date| moved on by the whole days of
// timedelta(days=|day| - 1, weeks=|week| - 1), as date arithmetic counts
// them: for a week or weekday given as another number than an int.
pyb::object whole_days_after(const pyb::object& date, PyObject* week, PyObject* day) {
  pyb::object one = steal(PyLong_FromLong(1));
  pyb::object days = steal(PyNumber_Subtract(day, one.ptr()));
  pyb::object weeks = steal(PyNumber_Subtract(week, one.ptr()));
  pyb::object kwargs = steal(PyDict_New());
  if (PyDict_SetItemString(kwargs.ptr(), "days", days.ptr()) < 0 ||
      PyDict_SetItemString(kwargs.ptr(), "weeks", weeks.ptr()) < 0)
    raise();
  pyb::object no_args = steal(PyTuple_New(0));
  auto* type = reinterpret_cast<PyObject*>(PyDateTimeAPI->DeltaType);
  pyb::object delta = steal(PyObject_Call(type, no_args.ptr(), kwargs.ptr()));
  return steal(PyNumber_Add(date.ptr(), delta.ptr()));
}

// from_iso_calendar is midnight UTC of an ISO week date given as a
// (year, week, weekday) tuple. The week and the day are checked first, then
// the year by the date type; a date past the year 9999 overflows as date
// arithmetic does.
pyb::object from_iso_calendar(PyObject* v) {
  pyb::object week = steal(PySequence_GetItem(v, 1));
  pyb::object day = steal(PySequence_GetItem(v, 2));
  if (!in_range(week.ptr(), 1, 53)) {
    raise_error(PyExc_ValueError, "ISO Calendar week value must be between 1-53.");
  }
  if (!in_range(day.ptr(), 1, 7)) {
    raise_error(PyExc_ValueError, "ISO Calendar day value must be between 1-7");
  }
  pyb::object year = steal(PySequence_GetItem(v, 0));
  pyb::object january = steal(PyLong_FromLong(1));
  const int y = PyDateTime_GET_YEAR(date_of(year.ptr(), january.ptr(), 4).ptr());
  if (!PyLong_Check(week.ptr()) || !PyLong_Check(day.ptr())) {
    const velna::time::CivilDate monday =
        velna::time::civil_from_days(velna::time::days_from_iso_week(y, 1, 1));
    pyb::object first =
        steal(PyDate_FromDate(static_cast<int>(monday.year), monday.month, monday.day));
    pyb::object d = whole_days_after(first, week.ptr(), day.ptr());
    return make_datetime(PyDateTime_GET_YEAR(d.ptr()), PyDateTime_GET_MONTH(d.ptr()),
                         PyDateTime_GET_DAY(d.ptr()), 0, 0, 0, 0, utc());
  }
  const std::int64_t offset =
      velna::time::days_from_iso_week(y, static_cast<int>(PyLong_AsLong(week.ptr())),
                                      static_cast<int>(PyLong_AsLong(day.ptr()))) -
      velna::time::days_from_civil(y, 1, 4);
  return add(make_datetime(y, 1, 4, 0, 0, 0, 0, utc()), static_cast<int>(offset), 0);
}

// utc_now_as is the current UTC time's fields with the tzinfo |tz|.
pyb::object utc_now_as(PyObject* tz) {
  const velna::time::DateTime now = velna::time::date_time_from_micros(velna::time::now_micros());
  return make_datetime(static_cast<int>(now.date.year), now.date.month, now.date.day, now.hour,
                       now.minute, now.second, now.microsecond, tz);
}

// now_in is the current time in the time zone |tz|, as datetime.now(tz)
// gives it.
pyb::object now_in(PyObject* tz) {
  return steal(PyObject_CallMethodObjArgs(tz, N().fromutc, utc_now_as(tz).ptr(), nullptr));
}

// arrow_datetime is the datetime of an arrow.Arrow (or of a class derived
// from it), recognised by its class's module and name so that arrow need not
// be loaded; null for any other object.
pyb::object arrow_datetime(PyObject* v) {
  PyObject* mro = Py_TYPE(v)->tp_mro;
  const Py_ssize_t n = mro ? PyTuple_GET_SIZE(mro) : 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* base = PyTuple_GET_ITEM(mro, i);
    pyb::object module = own(PyObject_GetAttr(base, N().__module__));
    pyb::object name = own(PyObject_GetAttr(base, N().__qualname__));
    if (!module || !name) {
      PyErr_Clear();
      continue;
    }
    if (PyUnicode_Check(module.ptr()) && PyUnicode_Check(name.ptr()) &&
        PyUnicode_CompareWithASCIIString(module.ptr(), "arrow.arrow") == 0 &&
        PyUnicode_CompareWithASCIIString(name.ptr(), "Arrow") == 0)
      return steal(PyObject_GetAttr(v, N().datetime));
  }
  return {};
}

}  // namespace

pybind11::handle parser_error() {
  // Made once and kept: the support library is one per process, so every
  // module raises the very same class.
  static PyObject* cls = vp::keep_new(PyErr_NewExceptionWithDoc(
      "velna.ParserError", "Raised when a date-time text is not in an ISO 8601 form.",
      PyExc_ValueError, nullptr));
  return cls;
}

pybind11::object from_text(std::string_view text, velna::time::TextForm form) {
  ensure_datetime_api();
  if (const auto t = velna::time::read_date_time(text, form)) return datetime_of(*t);
  // The reader takes ASCII alone: text beyond it may spell its digits in
  // another script.
  pyb::object str =
      steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
  if (PyUnicode_READY(str.ptr()) < 0) raise();
  if (!PyUnicode_IS_ASCII(str.ptr())) return from_str(str.ptr(), form);
  read_failure(text, form, str.ptr());
}

int ascii_form(PyObject* text, std::string& scratch, std::string_view& out) {
  if (PyUnicode_READY(text) < 0) return -1;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  if (PyUnicode_IS_ASCII(text)) {
    out = {static_cast<const char*>(PyUnicode_DATA(text)), static_cast<std::size_t>(n)};
    return 1;
  }
  // A decimal digit of any script counts as its ASCII digit, as int() and
  // the regular expression \d take it; no form has another character beyond
  // ASCII.
  scratch.assign(static_cast<std::size_t>(n), '\0');
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    const int digit = c < 0x80 ? -2 : Py_UNICODE_TODECIMAL(c);
    if (digit == -1) return 0;
    scratch[static_cast<std::size_t>(i)] = static_cast<char>(digit == -2 ? c : '0' + digit);
  }
  out = scratch;
  return 1;
}

pybind11::object utcnow() {
  ensure_datetime_api();
  return utc_now_as(utc());
}

pybind11::object to_datetime(pybind11::handle value) {
  ensure_datetime_api();
  PyObject* v = value.ptr();
  if (v == Py_None) {
    raise_error(PyExc_TypeError, "Cannot parse argument of type None.");
  }
  if (PyDateTime_Check(v)) {
    auto* dt = reinterpret_cast<PyDateTime_DateTime*>(v);
    PyObject* tz = dt->hastzinfo && dt->tzinfo != Py_None ? dt->tzinfo : utc();
    return make_datetime(PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v),
                         PyDateTime_DATE_GET_HOUR(v), PyDateTime_DATE_GET_MINUTE(v),
                         PyDateTime_DATE_GET_SECOND(v), PyDateTime_DATE_GET_MICROSECOND(v), tz,
                         PyDateTime_DATE_GET_FOLD(v));
  }
  if (PyDate_Check(v)) {
    return make_datetime(PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v), 0,
                         0, 0, 0, utc());
  }
  if (PyUnicode_Check(v)) return from_str(v, velna::time::TextForm::Stamp);
  bool number = !PyBool_Check(v) && (PyLong_Check(v) || PyFloat_Check(v));
  if (!number && !PyBool_Check(v)) {
    const int is_dec = PyObject_IsInstance(v, decimal_type());
    if (is_dec < 0) raise();
    number = is_dec != 0;
  }
  if (number) {
    pyb::object f = steal(PyNumber_Float(v));
    return from_timestamp(PyFloat_AS_DOUBLE(f.ptr()));
  }
  if (pyb::object dt = arrow_datetime(v); dt && PyDateTime_Check(dt.ptr())) return to_datetime(dt);
  if (PyTZInfo_Check(v)) return now_in(v);
  const int is_struct_time = PyObject_IsInstance(v, struct_time_type());
  if (is_struct_time < 0) raise();
  if (is_struct_time) return from_struct_time(v);
  if (PyTuple_Check(v) && PyTuple_GET_SIZE(v) == 3) return from_iso_calendar(v);
  raise_formatted(PyExc_TypeError, "Cannot parse single argument of type %R.",
                  reinterpret_cast<PyObject*>(Py_TYPE(v)));
}

}  // namespace velna::py::time
