// The reader of the key server's pages of events, which velna.event offers
// to the event retrieval module: it reads the body of an answer straight
// into the page, with what EventSchema's load makes of each event object in
// place of the object, and declines text that is no such page, which the
// general path (the JSON reader, then EventSchema's load) then reads.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace velna::py {

class EventPages {
 public:
  // The capsule name under which velna.event offers its reader.
  static constexpr const char* kCapsule = "velna.event._pages";

  // A page read: the page as the JSON reader decodes it, but for the items
  // of its events; that list (held by |page|); and what to index with
  // "eventId" for the event to go on from (the last item when it is no
  // object, else a mapping of what its "eventId" held).
  struct Page {
    pybind11::object page;
    PyObject* events = nullptr;
    pybind11::object last;
  };

  // read reads the UTF-8 JSON text |body| (held by the caller while it
  // reads); nothing when it declines the text: text that is not JSON, no
  // object, or whose "events" are no array or stand twice. Each page
  // declined is counted in declined(). A failure of the runtime (no memory)
  // is thrown.
  virtual std::optional<Page> read(std::string_view body) = 0;

  // load is |schema|.load(|events|) for the events of pages this reader
  // read, joined in order, while that call would be EventSchema's own load;
  // a null object otherwise (the general load must run on the event
  // objects).
  virtual pybind11::object load(pybind11::handle schema, pybind11::handle events) = 0;

  // declined is the number of pages this reader declined in this process.
  virtual std::uint64_t declined() const = 0;

 protected:
  ~EventPages() = default;
};

}  // namespace velna::py
