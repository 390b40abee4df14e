// velna.event's reader of the key server's pages of events: a page
// {"events": [...], "hasMore": ..., ...} is read in one pass of the JSON
// reader (json_text.h), its event objects straight into what EventSchema's
// load makes of them, whatever their shape: a record for each object that
// loads whole, else the loaded values with the field errors, which
// finish_load joins as the general load would. The fields, their kinds,
// keys, null rule and messages are the core's (velna/schema/events.h and
// fields.h), as EventSchema's are. The page's other members are decoded as
// usual. Text that is not JSON, a page whose events are no array or that
// names them twice, is declined (and counted): event retrieval then reads
// it the general way.
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "event.h"
#include "event_pages.h"
#include "json_text.h"
#include "recent_values.h"
#include "uuids.h"
#include "velna/utils.h"
#include "velna_py.h"

namespace velna::event {
namespace {

namespace core = velna::schema;

PyObject* new_ref(PyObject* o) {
  Py_INCREF(o);
  return o;
}

// What one member of an event object gave: its loaded value, or its error.
struct Slot {
  pyb::object value;
  std::string_view error;  // one of the core's messages; empty for none
};

// Fields holds what the fields of one event object gave: for each field
// read, the key (its place in ve::kKeys) it was read under and the value or
// error of that key. Nothing is set up front but two masks: an object is
// read for each event, and clearing room for every field each time costs
// more than reading most of them. Fields are kept by the place of their
// attribute in the record, whose order new_event takes.
static_assert(kCount <= 16);
static_assert(
    [] {
      std::array<bool, kCount> taken{};
      for (const WireField& w : kWire) {
        if (w.attribute >= kCount || taken[w.attribute]) return false;
        taken[w.attribute] = true;
      }
      return true;
    }(),
    "every attribute is exactly one field's");
class Fields {
 public:
  Fields() {}  // the arrays are written before they are read
  ~Fields() {
    if (read_ == kAll) {
      for (PyObject* v : value_) Py_XDECREF(v);
    } else {
      for (std::size_t a = 0; a < kCount; ++a)
        if (read_ >> a & 1) Py_XDECREF(value_[a]);
    }
  }
  Fields(const Fields&) = delete;
  Fields& operator=(const Fields&) = delete;

  // key is the key field |d| was read under, ve::kNoKey while none.
  std::size_t key(std::size_t d) const {
    const std::size_t a = kWire[d].attribute;
    return read_ >> a & 1 ? key_[a] : ve::kNoKey;
  }
  // whole: every field was read, and none failed.
  bool whole() const { return read_ == kAll && !failed_; }
  // values are the fields' values in attribute order, when whole().
  PyObject* const* values() const { return value_.data(); }
  PyObject* value(std::size_t d) const { return value_[kWire[d].attribute]; }  // when read
  // error is the message of field |d|, empty for none (when read).
  std::string_view error(std::size_t d) const {
    const std::size_t a = kWire[d].attribute;
    return failed_ >> a & 1 ? error_[a] : std::string_view();
  }

  // set gives field |d| what key |k| gave, in place of what it held.
  void set(std::size_t d, std::size_t k, Slot&& slot) {
    const std::size_t a = kWire[d].attribute;
    const unsigned bit = 1u << a;
    if (read_ & bit) Py_XDECREF(value_[a]);
    read_ |= bit;
    key_[a] = static_cast<std::uint8_t>(k);
    value_[a] = slot.value.release().ptr();
    if (slot.error.empty()) {
      failed_ &= ~bit;
    } else {
      failed_ |= bit;
      error_[a] = slot.error;
    }
  }

 private:
  static constexpr unsigned kAll = (1u << kCount) - 1;
  unsigned read_ = 0, failed_ = 0;  // by attribute, a bit each
  std::array<std::uint8_t, kCount> key_;
  std::array<PyObject*, kCount> value_;
  std::array<std::string_view, kCount> error_;
};

// PageParser reads one page; it is made for each page, so that the page's
// caches live no longer than the page. Its steps return null (or false)
// when the page is declined, with an error set only for a failure of the
// runtime.
class PageParser {
 public:
  explicit PageParser(vp::json::Reader& r) : r_(r) {}

  PyObject* read() {
    pyb::object page = vp::own(read_page());
    if (!page && PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_MemoryError)) PyErr_Clear();
    return page.release().ptr();
  }
  PyObject* events() const { return events_; }  // held by the page

  // last is what the general path indexes with "eventId" for the page's
  // last event: the item itself when it is no object, else a mapping that
  // holds what its "eventId" held, if anything.
  pyb::object last() const {
    if (last_raw_) return last_raw_;
    pyb::dict d;
    if (last_id_) d[N().eventId] = last_id_;
    return d;
  }

 private:
  // text is the str of the UTF-8 text |v|; short texts that recur
  // (actions, types, application names) share one str, as member names do.
  // Null with the decoder's error for bytes that are not UTF-8.
  PyObject* text(std::string_view v) {
    auto make = [&] {
      return vp::own(PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), nullptr));
    };
    return v.size() > 32 ? make().release().ptr() : kept(strings_.get(v, make));
  }

  // unescaped_text is the str of the string that stands next (blanks
  // passed) when it holds neither an escape nor a control character,
  // whatever else it holds, as the general reading decodes it; null without
  // an error for any other string, and for bytes that are not UTF-8, which
  // the general reading reports.
  PyObject* unescaped_text() {
    PyObject* made = nullptr;
    r_.plain_text([&](std::string_view v) {
      made = text(v);
      if (!made) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw pyb::error_already_set();
        PyErr_Clear();
      }
      return made != nullptr;
    });
    return made;
  }

  // uuid is the identifier of ASCII text; null without an error for text
  // that is none.
  PyObject* uuid(std::string_view v) {
    const auto id = velna::utils::parse_uuid(v);
    return id ? uuid(*id) : nullptr;
  }
  PyObject* uuid(const velna::utils::Uuid& id) {
    auto make = [&] { return vp::steal(vp::uuid_of(id)); };
    return kept(ids_.get(id, make));
  }

  // canonical_uuid is the identifier of |v| in the canonical form, for field
  // |f|, whose last identifier is made again from the same text: one object
  // of a page often names one container throughout. Null without an error
  // for other text.
  PyObject* canonical_uuid(const WireField& f, std::string_view v) {
    auto& [text, made] = last_ids_[static_cast<std::size_t>(&f - kWire)];
    if (made && v == text) return new_ref(made.ptr());
    const auto id = velna::utils::parse_canonical_uuid(v);
    if (!id) return nullptr;
    PyObject* value = uuid(*id);
    if (value) {
      text = v;  // the page's own text, which outlives this reader
      made = vp::borrow(value);
    }
    return value;
  }

  // kept is a new reference to what a table of recent values gave, null
  // (with the error of making it) for none.
  static PyObject* kept(const pyb::object* value) {
    return value ? new_ref(value->ptr()) : nullptr;
  }

  // in_place converts the identifier in its canonical form or the time that
  // stands next, judged where it stands: what either takes holds only
  // letters, digits, blanks and signs (a time's trailing line feed aside),
  // so no escape can stand in it. True when it did; other text is read as
  // any string is.
  bool in_place(const WireField& f, Slot& slot) {
    PyObject* made = nullptr;
    const bool taken = r_.quoted_as([&](std::string_view v) {
      if (f.kind == vs::Kind::Uuid) {
        made = canonical_uuid(f, v);
      } else if (v.empty() || v.back() != '\n') {
        made = vs::datetime_from_ascii(v);
      }
      if (!made && PyErr_Occurred()) throw pyb::error_already_set();
      return made != nullptr;
    });
    if (taken) slot.value = vp::steal(made);
    return taken;
  }

  // plain_value converts the ASCII string without escapes that stands next,
  // for the kinds that read one: true when it did (the slot tells how).
  [[gnu::flatten]] bool plain_value(const WireField& f, Slot& slot) {
    if ((f.kind == vs::Kind::Uuid || f.kind == vs::Kind::DateTime) && in_place(f, slot))
      return true;
    std::string_view v;
    if (f.kind != vs::Kind::Str && f.kind != vs::Kind::DateTime && f.kind != vs::Kind::Uuid)
      return false;
    if (!r_.ascii_string(v)) {
      if (f.kind != vs::Kind::Str) return false;
      PyObject* made = unescaped_text();
      if (made) slot.value = vp::steal(made);
      return made != nullptr;
    }
    PyObject* made = f.kind == vs::Kind::Str        ? text(v)
                     : f.kind == vs::Kind::DateTime ? vs::datetime_from_ascii(v)
                                                    : uuid(v);
    if (made) {
      slot.value = vp::steal(made);
    } else {
      if (PyErr_Occurred()) throw pyb::error_already_set();
      slot.error = core::invalid_message(f.kind);
    }
    return true;
  }

  // value reads the value of field |f| into |slot|, as the schema converts
  // it; |raw| receives the value as decoded when the field is an integer.
  // It and member_name run once for each member: they are kept inline in
  // event() whatever the compiler would choose (when it made calls of them,
  // a page took some 5% more instructions).
  [[gnu::always_inline]] bool value(const WireField& f, Slot& slot, pyb::object& raw) {
    const std::int64_t next = r_.next();
    std::int64_t n;
    if (f.kind == vs::Kind::Int && ((next >= '0' && next <= '9') || next == '-') &&
        r_.small_integer(n)) {
      PyObject* v = PyLong_FromLongLong(n);
      if (!v) throw pyb::error_already_set();
      slot.value = raw = vp::steal(v);
      return true;
    }
    if (next == '"' && plain_value(f, slot)) return true;
    if (next == 'n' && r_.null()) {
      const core::Step step = core::null_step(f.allow_none);
      if (step.action == core::Step::Null) {
        slot.value = pyb::none();
      } else {
        slot.error = step.message;
      }
      raw = pyb::none();
      return true;
    }
    pyb::object v = vp::own(r_.value());
    if (!v) return false;
    if (f.kind == vs::Kind::Int) raw = v;
    // What a field of its kind takes as it is needs no conversion.
    const bool exact = (f.kind == vs::Kind::Str && PyUnicode_CheckExact(v.ptr())) ||
                       (f.kind == vs::Kind::Int && PyLong_CheckExact(v.ptr())) ||
                       (f.kind == vs::Kind::Dict && PyDict_CheckExact(v.ptr()));
    if (exact) {
      slot.value = v;
    } else {
      const char* message = nullptr;
      slot.value = vs::convert_value(f.kind, v, message);
      if (message) slot.error = message;
    }
    return true;
  }

  // member_name reads the member name at |place| in its object and the
  // colon after it: its entry in ve::kKeys (ve::kNoKey for a key of no
  // field), or false for text that is not one. The key at each place of the
  // object before is tried first, with its colon: the objects of a page
  // mostly list their keys in one order.
  [[gnu::flatten, gnu::always_inline]] bool member_name(std::size_t& k, std::size_t place) {
    const std::size_t expected = order_.expected(place);
    if (expected != ve::kNoKey && r_.literal(ve::kQuotedKeys[expected].opening())) {
      k = expected;
      return true;
    }
    std::string_view v;
    if (r_.ascii_string(v)) {
      k = ve::key_of(v);
    } else {
      if (!r_.at('"')) return false;
      pyb::object name = vp::own(r_.value());
      if (!name) return false;
      Py_ssize_t n = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(name.ptr(), &n);
      if (!utf8) {
        PyErr_Clear();  // a lone surrogate: no key of ours
        k = ve::kKeyCount;
      } else {
        k = ve::key_of({utf8, static_cast<std::size_t>(n)});
      }
    }
    order_.read(place, k);
    return r_.take(':');
  }

  // event reads one event object into a record, or into the pair (loaded
  // values, errors or None) when it does not load whole.
  PyObject* event() {
    if (!r_.take('{')) return nullptr;
    Fields fields;
    pyb::object event_id;  // what "eventId" holds, as decoded
    if (!r_.take('}')) {
      for (std::size_t place = 0;; ++place) {
        std::size_t k = ve::kKeyCount;
        if (!member_name(k, place)) return nullptr;
        if (k == ve::kKeyCount) {
          if (!vp::own(r_.value())) return nullptr;
        } else {
          const ve::Key& key = ve::kKeys[k];
          Slot slot;
          pyb::object raw;
          if (!value(kWire[key.field], slot, raw)) return nullptr;
          if (!key.own_name && key.field == ve::kIdField) event_id = raw;
          if (ve::takes_over(k, fields.key(key.field))) fields.set(key.field, k, std::move(slot));
        }
        if (r_.mark(',')) continue;
        if (!r_.take('}')) return nullptr;
        break;
      }
    }
    last_id_ = std::move(event_id);
    last_raw_ = pyb::object();
    return made(fields);
  }

  // made is what the load makes of one event object's fields.
  PyObject* made(const Fields& fields) {
    if (fields.whole()) return new_event(fields.values());
    pyb::object errors;
    for (std::size_t d = 0; d < kCount; ++d) {
      if (fields.key(d) == ve::kNoKey) continue;
      if (const std::string_view error = fields.error(d); !error.empty()) {
        if (!errors) errors = pyb::dict();
        const std::string_view key = ve::kKeys[fields.key(d)].text;
        pyb::list messages;
        messages.append(pyb::str(error.data(), error.size()));
        errors[pyb::str(key.data(), key.size())] = messages;
      }
    }
    pyb::object attrs = vp::own(PyDict_New());
    if (!attrs) return nullptr;
    for (std::size_t d = 0; d < kCount; ++d)
      if (fields.key(d) != ve::kNoKey && fields.error(d).empty() &&
          PyDict_SetItem(attrs.ptr(), N().declared[d], fields.value(d)) < 0)
        return nullptr;
    return PyTuple_Pack(2, attrs.ptr(), errors ? errors.ptr() : Py_None);
  }

  // not_an_object is the load's pair for an item that is no object.
  PyObject* not_an_object() {
    pyb::object raw = vp::own(r_.value());
    if (!raw) return nullptr;
    last_raw_ = raw;
    last_id_ = pyb::object();
    pyb::list messages;
    messages.append(pyb::str(core::kInvalidInput.data(), core::kInvalidInput.size()));
    pyb::dict errors;
    errors[pyb::str(core::kSchemaKey.data(), core::kSchemaKey.size())] = messages;
    return PyTuple_Pack(2, Py_None, errors.ptr());
  }

  PyObject* event_list() {
    if (!r_.take('[')) return nullptr;
    pyb::object list = vp::own(PyList_New(0));
    if (!list || r_.take(']')) return list.release().ptr();
    for (;;) {
      pyb::object item = vp::own(r_.at('{') ? event() : not_an_object());
      if (!item || PyList_Append(list.ptr(), item.ptr()) < 0) return nullptr;
      if (r_.mark(',')) continue;
      if (!r_.take(']')) return nullptr;
      break;
    }
    return list.release().ptr();
  }

  PyObject* read_page() {
    if (!r_.take('{')) return nullptr;
    pyb::object page = vp::own(PyDict_New());
    if (!page || r_.take('}')) return nullptr;  // a page has events
    for (;;) {
      if (!r_.at('"')) return nullptr;
      pyb::object name = vp::own(r_.value());
      if (!name || !r_.take(':')) return nullptr;
      const bool is_events = PyUnicode_CompareWithASCIIString(name.ptr(), "events") == 0;
      if (is_events && events_) return nullptr;  // named twice
      pyb::object v = vp::own(is_events && r_.at('[') ? event_list() : r_.value());
      if (!v || PyDict_SetItem(page.ptr(), name.ptr(), v.ptr()) < 0) return nullptr;
      if (is_events) {
        if (!PyList_CheckExact(v.ptr())) return nullptr;
        events_ = v.ptr();
      }
      if (r_.take('}')) break;
      if (!r_.take(',')) return nullptr;
    }
    if (!r_.end() || !events_) return nullptr;
    return page.release().ptr();
  }

  vp::json::Reader& r_;
  vp::KeyOrder<ve::kKeyCount> order_;
  vp::RecentTexts<pyb::object, 64> strings_;
  vp::RecentIds<pyb::object> ids_;
  std::array<std::pair<std::string_view, pyb::object>, kCount> last_ids_;
  PyObject* events_ = nullptr;
  pyb::object last_id_, last_raw_;
};

// PageReader is the reader that velna.event offers; it keeps nothing
// between pages but the count of those it declined.
class PageReader final : public vp::EventPages {
 public:
  std::optional<Page> read(std::string_view body) override {
    vp::json::Reader r(body.data(), body.size());
    PageParser parser(r);
    pyb::object page = vp::own(parser.read());
    if (!page) {
      if (PyErr_Occurred()) throw pyb::error_already_set();
      ++declined_;
      return std::nullopt;
    }
    Page out;
    out.events = parser.events();
    out.last = parser.last();
    out.page = std::move(page);
    return out;
  }

  pyb::object load(pyb::handle schema, pyb::handle events) override {
    return finish_load(schema, events);
  }

  std::uint64_t declined() const override { return declined_; }

 private:
  std::uint64_t declined_ = 0;  // guarded by the interpreter's lock
};

}  // namespace

void bind_pages(pyb::module_& module) {
  // The reader lives as long as the process.
  static PageReader* pages = new PageReader();
  module.attr("_pages") = vp::steal(
      PyCapsule_New(static_cast<vp::EventPages*>(pages), vp::EventPages::kCapsule, nullptr));
  module.def(
      "_declined_pages", [] { return pages->declined(); },
      "The number of pages of events that the page reader declined in this process: text that "
      "is not JSON, no object, or whose events are no array or stand twice, which event "
      "retrieval then reads the general way.");
}

}  // namespace velna::event
