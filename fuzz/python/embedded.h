// What the targets that run inside an embedded interpreter share.
#pragma once

#include <pybind11/embed.h>

#include <cstdlib>

namespace velna::fuzz {

// start_python starts the interpreter a target runs in, kept for the life of
// the process, with Python's own allocator (which hides its objects from
// AddressSanitizer) out of the way; |package_root|, when given, comes first
// on the module path.
inline void start_python(const char* package_root = nullptr) {
  setenv("PYTHONMALLOC", "malloc", 0);
  new pybind11::scoped_interpreter(false);
  if (package_root) pybind11::module_::import("sys").attr("path").attr("insert")(0, package_root);
}

}  // namespace velna::fuzz
