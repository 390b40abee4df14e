// velna.crypto.container: container keys, the payload portions, the
// container, and the binary layouts of the container blob and key blob.
// What the sources share is in container.h; each binds its part here, in
// the order the module's names are bound.
#include <pybind11/pybind11.h>

#include "container.h"

namespace velna::crypto_container {

Kept kept;
Members M{};

pyb::object make_class(const char* name, pyb::tuple bases, const char* doc) {
  return vp::make_class(kModule, name, bases, doc);
}

}  // namespace velna::crypto_container

PYBIND11_MODULE(container, m) {
  namespace cc = velna::crypto_container;
  namespace vc = velna::container;
  vp::ModuleSetup setup;
  m.doc() = "Encrypted containers: keys, payloads and the container blob.";
  cc::kept.module = vp::keep(m);
  cc::kept.record_pending = vp::keep(vp::allocate(vp::object_type()));

  vp::bind_lazily(m, "logging", "logging");
  vp::bind_lazily(m, "datetime", "datetime", "datetime");
  vp::bind_lazily(m, "uuid4", "uuid", "uuid4");
  cc::bind_Record(m);

  auto utils = pybind11::module_::import("velna.utils");
  m.attr("UUID") = utils.attr("UUID");
  cc::kept.utils_uuid = vp::keep(utils.attr("UUID"));
  m.attr("providers") = pybind11::module_::import("velna.providers");
  m.attr("crypto") = pybind11::module_::import("velna.crypto");
  m.attr("hmac") = pybind11::module_::import("velna.crypto.hmac");
  vp::bind_lazily(m, "log", "logging", "getLogger", vc::kLogger.data());
  m.attr("VERSION") = vc::kVersion;
  m.attr("KEY_BLOB_VERSION") = vc::kKeyBlobVersion;
  m.attr("CIPHER_KEY_LENGTH") = vc::kCipherKeyLength;

  cc::bind_Layout(m);
  cc::bind_sections(m);
  cc::bind_ContainerKeys(m);
  cc::bind_RawPayload(m);
  cc::bind_JSONPayload(m);
  cc::bind_Header(m);
  cc::bind_Container(m);
}
