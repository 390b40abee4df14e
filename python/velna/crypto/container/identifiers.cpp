// Container identifiers: new ones from uuid4() as the module names it, and
// those read from a blob, UUID(bytes_le=...). While the module's uuid4 is
// the standard library's, and while uuid.UUID makes of some bytes exactly
// what is made here, both are made here, the core drawing the bytes and
// putting them in standard order.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>

#include "container.h"
#include "uuids.h"

namespace velna::crypto_container {

using namespace pyb::literals;

namespace {

// Who makes the identifiers: unknown until the first one is needed, and
// Python while that is being checked (another thread meanwhile makes its
// identifiers in Python too).
enum class UuidMaker { Unchecked, Python, Ours };
UuidMaker uuid_maker = UuidMaker::Unchecked;
PyObject* standard_uuid4 = nullptr;  // uuid.uuid4 as the check found it, if not replaced

pyb::object uuid_object(const vc::Oid& id) { return steal(vp::uuid_of(id)); }

bool same_uuid(pyb::handle ours, pyb::handle theirs, pyb::handle type) {
  return pyb::type::of(ours).is(type) && ours.equal(theirs) &&
         pyb::str(ours).equal(pyb::str(theirs)) &&
         get(ours, N().is_safe).is(get(theirs, N().is_safe));
}

// ours_as_theirs is true when what is made here of some bytes is what
// uuid.UUID makes of them, as a new identifier and as one read from a blob.
bool ours_as_theirs(pyb::module_& uuid) {
  pyb::object type = uuid.attr("UUID");
  if (!PyType_Check(type.ptr()) || !pyb::hasattr(uuid, "SafeUUID")) return false;
  vc::Oid sample;
  for (std::size_t i = 0; i < sample.size(); ++i)
    sample[i] = static_cast<std::uint8_t>(0xf1 * (i + 3));
  pyb::bytes sample_bytes = vp::to_bytes({sample.data(), sample.size()});
  try {
    pyb::object ours = uuid_object(vc::uuid4_from(sample));
    pyb::object theirs = type("bytes"_a = sample_bytes, "version"_a = 4);
    pyb::object ours_le = uuid_object(vc::uuid_from_bytes_le(sample));
    pyb::object theirs_le = type("bytes_le"_a = sample_bytes);
    return same_uuid(ours, theirs, type) && pyb::object(ours.attr("version")).equal(pyb::int_(4)) &&
           same_uuid(ours_le, theirs_le, type);
  } catch (pyb::error_already_set&) {
    return false;
  }
}

bool uuids_are_ours() {
  if (uuid_maker == UuidMaker::Unchecked) {
    uuid_maker = UuidMaker::Python;
    pyb::module_ uuid = pyb::module_::import("uuid");
    pyb::object uuid4 = uuid.attr("uuid4");
    // Already replaced, uuid4() as it is now makes the identifiers.
    if (pyb::getattr(uuid4, "__qualname__", pyb::none()).equal(pyb::str("uuid4")))
      standard_uuid4 = vp::keep(uuid4);
    if (ours_as_theirs(uuid)) uuid_maker = UuidMaker::Ours;
  }
  return uuid_maker == UuidMaker::Ours;
}

}  // namespace

pyb::object new_container_id() {
  pyb::object generator = mod_attr(N().uuid4);
  if (uuids_are_ours() && generator.ptr() == standard_uuid4) return uuid_object(vc::new_uuid4());
  return call0(generator);
}

pyb::object uuid_from_bytes_le(const vc::Oid& oid) {
  if (uuids_are_ours()) return uuid_object(vc::uuid_from_bytes_le(oid));
  pyb::object bytes_le = vp::to_bytes(oid);
  PyObject* args[] = {bytes_le.ptr()};
  return vp::call_kw(H(kept.utils_uuid), N().uuid_from_bytes_le_kw, args);
}

}  // namespace velna::crypto_container
