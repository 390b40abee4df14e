// The key server's pages of events read both ways event retrieval reads
// them: by velna.event's page reader, straight into what EventSchema's load
// makes of each event object, and by the general path, the JSON reader and
// then EventSchema's load. Where the reader takes a page, both must give the
// same page (its other members, the event to go on from), the same records
// (every attribute, its type included), the same errors (which event
// retrieval logs as its warning line) or the same error raised; the reader
// may take no text that the JSON reader refuses.
#include <pybind11/embed.h>

#include <datetime.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "embedded.h"
#include "event_pages.h"
#include "fuzz_util.h"
#include "json_text.h"

namespace py = pybind11;
using namespace pybind11::literals;

extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

vp::EventPages* pages = nullptr;
py::object* schema_class = nullptr;
py::object* uuid_class = nullptr;

[[noreturn]] void differ(const std::string& what) {
  std::fprintf(stderr, "the page reader and the general path differ: %s\n", what.c_str());
  std::abort();
}

std::string text(py::handle o) { return py::repr(o).cast<std::string>(); }

// Outcome is what a load gave: its (data, errors) pair, or the error raised.
struct Outcome {
  py::object result;
  std::string raised;
};

template <typename Load>
Outcome outcome(Load&& load) {
  try {
    return {load(), {}};
  } catch (py::error_already_set& e) {
    return {py::object(), std::string(py::str(e.type().attr("__name__"))) + ": " + e.what()};
  }
}

// same_value: |a| and |b| are of one type and equal, and so are the offset
// of a date-time and the safety of an identifier.
void same_value(py::handle a, py::handle b, const std::string& where) {
  if (Py_TYPE(a.ptr()) != Py_TYPE(b.ptr()))
    differ(where + ": " + text(py::type::of(a)) + " and " + text(py::type::of(b)));
  if (!a.equal(b) && !(PyFloat_Check(a.ptr()) && text(a) == text(b)))
    differ(where + ": " + text(a) + " and " + text(b));
  if (PyDateTime_Check(a.ptr())) {
    if (!a.attr("tzinfo").equal(b.attr("tzinfo")) ||
        text(a.attr("tzinfo")) != text(b.attr("tzinfo")))
      differ(where + ": zones " + text(a.attr("tzinfo")) + " and " + text(b.attr("tzinfo")));
  } else if (py::isinstance(a, *uuid_class)) {
    if (!a.attr("is_safe").equal(b.attr("is_safe"))) differ(where + ": identifiers' safety");
  }
}

// same_item: one loaded item, a record or a mapping, alike in every attribute.
void same_item(py::handle a, py::handle b, const std::string& where) {
  if (Py_TYPE(a.ptr()) != Py_TYPE(b.ptr()))
    differ(where + ": " + text(py::type::of(a)) + " and " + text(py::type::of(b)));
  if (text(a) != text(b)) differ(where + ": " + text(a) + " and " + text(b));
  if (a.is_none()) return;
  py::dict va = py::isinstance<py::dict>(a) ? py::reinterpret_borrow<py::dict>(a)
                                            : py::dict(a.attr("__dict__"));
  py::dict vb = py::isinstance<py::dict>(b) ? py::reinterpret_borrow<py::dict>(b)
                                            : py::dict(b.attr("__dict__"));
  if (text(py::list(va)) != text(py::list(vb))) differ(where + ": attribute names");
  for (auto [name, value] : va)
    same_value(value, vb[name], where + "." + std::string(py::str(name)));
}

void same_outcome(const Outcome& ours, const Outcome& general) {
  if (ours.raised != general.raised)
    differ("raised '" + ours.raised + "' and '" + general.raised + "'");
  if (!ours.result) return;
  py::list a = ours.result[py::int_(0)], b = general.result[py::int_(0)];
  if (py::len(a) != py::len(b)) differ("numbers of items");
  for (std::size_t i = 0; i < py::len(a); ++i) same_item(a[i], b[i], "item " + std::to_string(i));
  // The errors are what event retrieval logs as its warning.
  const std::string ea = text(ours.result[py::int_(1)]), eb = text(general.result[py::int_(1)]);
  if (ea != eb) differ("errors " + ea + " and " + eb);
}

// same_page: the page's members other than its events, and the event to go
// on from, as event retrieval reads them.
void same_page(const vp::EventPages::Page& ours, py::dict general) {
  py::dict page = py::reinterpret_borrow<py::dict>(ours.page);
  if (text(py::list(page)) != text(py::list(general))) differ("the page's member names");
  // A name may hold a lone surrogate, which has no UTF-8 form: it is
  // compared as Python text.
  for (auto [name, value] : general)
    if (!name.equal(py::str("events")) && text(page[name]) != text(value))
      differ("the page's member " + text(name));
  py::list events = general["events"];
  if (py::len(events) == 0) return;
  py::object last = events[py::len(events) - 1];
  if (!py::isinstance<py::dict>(last)) {
    if (ours.last.ptr() != last.ptr() && text(ours.last) != text(last)) differ("the last item");
    return;
  }
  py::dict d = last;
  py::dict kept = py::reinterpret_borrow<py::dict>(ours.last);
  if (d.contains("eventId") != kept.contains("eventId")) differ("the last event's eventId");
  if (d.contains("eventId")) same_value(kept["eventId"], d["eventId"], "the last eventId");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velna::fuzz::start_python(VELNA_FUZZ_PYTHON_ROOT);
  py::module_ event = py::module_::import("velna.event");
  pages = static_cast<vp::EventPages*>(
      PyCapsule_GetPointer(py::object(event.attr("_pages")).ptr(), vp::EventPages::kCapsule));
  velna::fuzz::expect(pages != nullptr, "velna.event offers its page reader");
  schema_class = new py::object(event.attr("EventSchema"));
  uuid_class = new py::object(py::module_::import("uuid").attr("UUID"));
  PyDateTime_IMPORT;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  py::gil_scoped_acquire gil;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::optional<vp::EventPages::Page> read;
  try {
    read = pages->read(body);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_MemoryError)) differ(std::string("the reader raised ") + e.what());
    return 0;
  }
  py::object page;
  try {
    page = vp::json::loads(py::bytes(body.data(), body.size()));
  } catch (py::error_already_set& e) {
    if (read) differ(std::string("the reader took a page the JSON reader refuses: ") + e.what());
    return 0;
  }
  if (!read) return 0;  // declined: event retrieval reads it the general way
  if (!py::isinstance<py::dict>(page) || !py::reinterpret_borrow<py::dict>(page).contains("events"))
    differ("the reader took text that is no page of events");
  py::dict general_page = page;
  same_page(*read, general_page);
  py::object schema = (*schema_class)("many"_a = true);
  const Outcome general = outcome([&] { return schema.attr("load")(general_page["events"]); });
  const Outcome ours = outcome([&] {
    py::object r = pages->load(schema, py::handle(read->events));
    // Where the reader's records cannot end the load, event retrieval loads
    // the event objects decoded in general: the very path compared with.
    return r ? r : schema.attr("load")(general_page["events"]);
  });
  same_outcome(ours, general);
  return 0;
}
