// The session's check that an answer's body is JSON, inside an embedded
// interpreter: for any bytes, check (the core's scanner, then the
// interpreter's bounds) raises exactly what loads raises for them, of the
// same class and with the same message, and nothing where loads reads
// them; the core's verdict alone calls JSON whatever loads reads, and
// refuses only what loads refuses or bounds (nesting, integer digits).
#include <pybind11/embed.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "embedded.h"
#include "fuzz_util.h"
#include "json_text.h"
#include "velna/json/check.h"

namespace py = pybind11;
using velna::fuzz::expect;

// Python keeps objects for the life of the process that LeakSanitizer would
// report at exit.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

// Outcome is what a call did: nothing raised, or the class and message of
// what it raised.
struct Outcome {
  bool raised = false;
  py::object type;
  std::string message;
};

template <typename Call>
Outcome outcome(Call&& call) {
  try {
    call();
    return {};
  } catch (py::error_already_set& e) {
    return {true, e.type(), e.what()};
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velna::fuzz::start_python();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  py::gil_scoped_acquire gil;
  py::bytes body(reinterpret_cast<const char*>(data), size);
  const Outcome loaded = outcome([&] { vp::json::loads(body); });
  const Outcome checked = outcome([&] { vp::json::check(body); });
  if (checked.raised != loaded.raised || !checked.type.is(loaded.type) ||
      checked.message != loaded.message) {
    std::fprintf(stderr, "check: %s\nloads: %s\n", checked.message.c_str(), loaded.message.c_str());
    std::abort();
  }
  const velna::json::Verdict v = velna::json::check(reinterpret_cast<const char8_t*>(data), size);
  if (!loaded.raised) {
    expect(v.json, "the scanner refuses text that loads reads");
  } else if (v.json) {
    expect(loaded.type.is(py::handle(PyExc_RecursionError)) ||
               loaded.type.is(py::handle(PyExc_ValueError)),
           "loads refuses text the scanner takes, beyond the interpreter's bounds only");
    expect(!loaded.type.is(vp::json::decode_error()),
           "loads finds a syntax error where the scanner finds none");
  }
  return 0;
}
