// velna.crypto.ecdhe: the raw ECDH shared secret.
#include <pybind11/pybind11.h>

#include "velna_py.h"

namespace {
namespace pyb = pybind11;
using namespace pyb::literals;
}  // namespace

PYBIND11_MODULE(ecdhe, m) {
  vp::ModuleSetup setup;
  auto lib = pyb::module_::import("velna._cryptolib");
  m.attr("ec") = lib.attr("ec");
  // The ECDH object is created once at import and stored on the module; each exchange call reads
  // it back from the module, so reassigning ecdhe.ECDH changes what later calls pass.
  m.attr("ECDH") = lib.attr("ec").attr("ECDH")();
  m.def(
      "exchange",
      [m](pyb::object private_key, pyb::object public_key) {
        // The key object performs the exchange itself; this function only supplies the shared ECDH
        // object.
        return private_key.attr("exchange")(m.attr("ECDH"), public_key);
      },
      "Performs an Elliptic Curve Diffie Hellman key exchange.", "private_key"_a, "public_key"_a);
}
