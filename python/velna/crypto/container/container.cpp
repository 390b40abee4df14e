// The class Container: construction (with the logged-in user read through
// the provider registry), the stamps, the data property, the length, the
// text form and equality with its debug trace. Encryption is in
// encryption.cpp.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "container.h"
#include "provider_scope.h"
#include "timestamps.h"
#include "velna/log.h"

namespace velna::crypto_container {

using namespace pyb::literals;
using vp::dict_get;

namespace {

vp::FirstUse datetime_class{"datetime", "datetime"};

// ---- stamps ------------------------------------------------------------------

pyb::object stamp_uuid(pyb::object value) {
  if (value.is_none()) return value;
  return call1(H(kept.utils_uuid), value);
}

pyb::object stamp_time(pyb::object value) {
  if (value.is_none()) return value;
  int is_datetime = PyObject_IsInstance(value.ptr(), datetime_class);
  if (is_datetime < 0) throw pyb::error_already_set();
  if (is_datetime) return value;
  return vp::time::to_datetime(value);
}

// set_stamp assigns a stamp property: the value it converts is stored
// directly while the property is the one installed here.
void set_stamp(pyb::handle self, const vp::Member& stamp, PyObject* slot, pyb::object value,
               bool time) {
  if (stamp.property_of(self)) return set(self, slot, time ? stamp_time(value) : stamp_uuid(value));
  set(self, stamp.name, value);
}

// logged_in_user_id reads the `id` of the active provider's session user
// inside one registry scope (nothing when there is no user or no `id`), or
// gives nothing at all when the scope handled a failure of that read.
std::optional<pyb::object> logged_in_user_id() {
  return vp::run_scoped(get(mod_attr(N().providers), N().get), [](pyb::handle provider) {
    pyb::object user = get(get(provider, N().session), N().user);
    return user.is_none() ? pyb::none() : vp::attr_or_none(user, N().id);
  });
}

// ---- construction and the data property --------------------------------------

void container_init(pyb::object self, pyb::object data, pyb::object content_cls,
                    pyb::kwargs kwargs) {
  set(self, N().container_keys, pyb::none());
  set(self, N().header, pyb::none());
  set(self, N().content, pyb::none());
  set(self, N().id, pyb::none());
  pyb::object type = dict_get(kwargs, N().type);
  set(self, N().type, type ? type : pyb::none());
  set_stamp(self, M.container_created_by, N()._created_by, pyb::none(), false);
  set_stamp(self, M.container_created_at, N()._created_at, vp::time::utcnow(), true);
  set_stamp(self, M.container_modified_at, N()._modified_at, pyb::none(), true);
  set_stamp(self, M.container_modified_by, N()._modified_by, pyb::none(), false);

  // The registry's scope is held only while the logged-in user is read.
  if (auto user_id = logged_in_user_id())
    set_stamp(self, M.container_created_by, N()._created_by, *user_id, false);

  set(self, N()._content_cls, content_cls);
  set(self, N()._enc_data, pyb::none());
  if (truthy(data)) return set(self, N().data, data);
  auto require = [&](PyObject* name) -> pyb::object {
    pyb::object v = dict_get(kwargs, name);
    if (!v) vp::raise_key_error(name);
    return v;
  };
  pyb::object container_id = dict_get(kwargs, N().container_id);
  set(self, N().id, container_id ? call1(H(kept.utils_uuid), container_id) : new_container_id());
  set(self, N().header, new_payload(H(kept.header), Given::Ptxt, require(N().header)));
  set(self, N().content, new_payload(content_cls, Given::Ptxt, require(N().content)));
}

pyb::object container_get_data(pyb::object self) {
  if (container_encrypted(self)) return get(self, N()._enc_data);
  pyb::object h = get(get(self, N().header), N().data);
  pyb::object c = get(get(self, N().content), N().data);
  if (truthy(h) && truthy(c)) return pyb::repr(h) + pyb::repr(c);
  return truthy(h) ? h : c;
}

// check_data_settable refuses to set the data of a decrypted container.
// Inside the constructor the header is still None, whose `encrypted` is
// missing: that counts as encrypted, without raising the AttributeError.
void check_data_settable(pyb::handle self) {
  if (get(self, N().header).is_none()) return;
  try {
    if (container_encrypted(self)) return;
  } catch (pyb::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
    return;
  }
  static const char* message = "Can't set attribute for a decrypted container.";
  velna::log::write(vc::kLogger, velna::log::Level::Warning, message);
  vp::raise_error(PyExc_AttributeError, message);
}

void container_set_data(pyb::object self, pyb::object data) {
  check_data_settable(self);
  pyb::object content_cls = get(self, N()._content_cls);
  pyb::object header, content, id, holder;
  if (truthy(data)) {
    // Everything is read from the blob before the container changes.
    ByteView blob = vp::stable_bytes(data, holder);
    vc::BlobView parsed = vc::parse_blob(blob);
    FieldMaker field(holder, blob, true);
    header = new_payload_on_view(H(kept.header), field(parsed.header.bytes));
    content = new_payload_on_view(content_cls, field(parsed.content.bytes));
    id = uuid_from_bytes_le(parsed.preamble.oid);
  } else {
    header = new_payload(H(kept.header), Given::Nothing, pyb::handle());
    call1(get(header, N().set_encrypted_data), pyb::none());
    content = new_payload(content_cls, Given::Nothing, pyb::handle());
    call1(get(content, N().set_encrypted_data), pyb::none());
    id = get(self, N().id);
  }
  std::size_t length = data.is_none() ? 0 : pyb::len(data);
  set(self, N()._enc_data, data);
  if (holder)
    set_record_of(self, holder);
  else
    set(self, N()._container, pyb::none());
  set(self, N().header, header);
  set(self, N().content, content);
  set(self, N().id, id);
  set(self, N().length, pyb::int_(length));
}

// ---- length, text form, equality -------------------------------------------

std::size_t container_len(pyb::object self) {
  if (container_encrypted(self)) {
    pyb::object enc = get(self, N()._enc_data);
    return enc.is_none() ? 0 : pyb::len(enc);
  }
  pyb::object h = get(get(self, N().header), N().data);
  pyb::object c = get(get(self, N().content), N().data);
  if (truthy(h)) return pyb::len(h) + pyb::len(c);
  return pyb::len(c);
}

pyb::str container_repr(pyb::object self) {
  return pyb::str("<Container(") + pyb::str(get(self, N().id)) + pyb::str(") Encrypted: ") +
         pyb::str(pyb::bool_(container_encrypted(self))) + pyb::str(">");
}

bool container_eq(pyb::object self, pyb::object other) {
  if (!pyb::isinstance(other, pyb::type::of(self))) return false;
  if (container_encrypted(self) != container_encrypted(other)) return false;
  static const char* names[] = {"id",         "data",       "access",      "container_keys",
                                "created_at", "created_by", "modified_at", "modified_by",
                                "type",       "length"};
  auto compare = [&](const char* name) {
    pyb::str n(name);
    return field_equal(vp::attr_or_none(self, n.ptr()), vp::attr_or_none(other, n.ptr()), false);
  };
  if (vp::tracing()) {
    pyb::object log = vp::get_logger(vc::kLogger);
    log.attr("debug")("Checking Container Equality.");
    for (const char* name : names)
      log.attr("debug")("%s:         %s", name, compare(name) ? "True" : "False");
  }
  bool equal = true;
  for (const char* name : names) equal = compare(name) && equal;
  return equal;
}

// stamp_property installs the stamp property |name|, stored as "_" + name,
// whose setter converts the value with |convert|; |arg| names the setter's
// value.
template <typename Convert>
vp::Member stamp_property(pyb::object& cls, const char* name, const char* arg, Convert convert) {
  std::string slot = std::string("_") + name;
  return vp::property(
      cls, name, [slot](pyb::object self) { return self.attr(slot.c_str()); },
      pyb::cpp_function(
          [slot, convert](pyb::object self, pyb::object value) {
            self.attr(slot.c_str()) = convert(value);
          },
          "self"_a, pyb::arg(arg)));
}

}  // namespace

bool container_encrypted(pyb::handle self) {
  bool h = encrypted_of(get(self, N().header));
  bool c = encrypted_of(get(self, N().content));
  return h && c;
}

void bind_Container(pyb::module_& m) {
  pyb::object raw = m.attr("RawPayload");
  pyb::object container = make_class("Container", pyb::make_tuple(vp::object_type()),
                                     "A container: identifier, header, content, keys and stamps.");
  vp::method(container, "__init__", &container_init, "data"_a = pyb::none(), "content_cls"_a = raw);
  vp::method(container, "decrypt", &container_decrypt, "container_keys"_a = pyb::none());
  vp::method(container, "encrypt", &container_encrypt, "container_keys"_a = pyb::none());
  vp::property(container, "data", &container_get_data, pyb::cpp_function(&container_set_data));
  M.container_record = vp::property(container, "_container", &container_record_get,
                                    pyb::cpp_function(&container_record_set));
  vp::property(container, "encrypted", [](pyb::object self) { return container_encrypted(self); });
  M.container_created_by = stamp_property(container, "created_by", "user_id", &stamp_uuid);
  M.container_modified_by = stamp_property(container, "modified_by", "user_id", &stamp_uuid);
  M.container_created_at = stamp_property(container, "created_at", "value", &stamp_time);
  M.container_modified_at = stamp_property(container, "modified_at", "value", &stamp_time);
  vp::method(container, "__len__", &container_len);
  vp::method(container, "__repr__", &container_repr);
  vp::equality(container, &container_eq);
  m.attr("Container") = container;
}

}  // namespace velna::crypto_container
