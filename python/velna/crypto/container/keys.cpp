// ContainerKeys: a container's AES key and HMAC key with their algorithm
// indexes, held as a key-blob record, and its byte form, the container key
// blob.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "container.h"

namespace velna::crypto_container {

using namespace pyb::literals;

namespace {

// The keys hold their key-blob record in the `container` attribute. The properties installed here,
// equality and `__bytes__` all read fields from that record.
pyb::object keys_record(pyb::handle self) { return get(self, N().container); }

// key_field is the keys' |field| as its property gives it: read from the
// record directly while the property is the one installed here.
pyb::object key_field(pyb::handle keys, const vp::Member& field) {
  // If the property has been replaced on the keys' class, a normal attribute lookup honours the
  // replacement. Otherwise the record is indexed by name and the descriptor is skipped.
  if (!field.property_of(keys)) return get(keys, field.name);
  pyb::object rec = keys_record(keys);
  return steal(PyObject_GetItem(rec.ptr(), field.name));
}

// draw is crypto.random(count).
pyb::object draw(pyb::handle count) { return call1(get(crypto_pkg(), N().random), count); }

// Any falsy key, such as None or an empty bytes, is replaced by fresh random bytes. Their count is
// the module's CIPHER_KEY_LENGTH or hmac's HMAC_KEY_LENGTH. Each length field is the length of the
// key actually stored, so a caller's key is recorded with its own length.
void keys_init(pyb::object self, pyb::object cipher_index, pyb::object mac_index,
               pyb::object cipher_key, pyb::object mac_key) {
  pyb::object ck = truthy(cipher_key) ? cipher_key : draw(mod_attr(N().CIPHER_KEY_LENGTH));
  pyb::object mk = truthy(mac_key) ? mac_key : draw(get(hmac_mod(), N().HMAC_KEY_LENGTH));
  set(self, N().container,
      record(N().key_blob, mod_attr(N().KEY_BLOB_VERSION), cipher_index, pyb::int_(pyb::len(ck)),
             ck, mac_index, pyb::int_(pyb::len(mk)), mk));
}

bool keys_equal(pyb::object self, pyb::object other) {
  // The check is isinstance against self's type, so it is one-sided. A subclass instance can equal
  // a base instance on the right, but with the subclass on the left a base instance is rejected.
  if (!pyb::isinstance(other, pyb::type::of(self))) return false;
  pyb::object a = keys_record(self), b = keys_record(other);
  bool equal = true;
  // The call to field_equal comes before `&& equal`, so short-circuiting never skips it once a
  // field has differed.
  for (const char* f : vc::kKeyBlobFields) {
    bool secret = std::string_view(f).ends_with("_key");
    // Every field is compared, so that the time taken does not tell which differs.
    equal = field_equal(a[f], b[f], secret) && equal;
  }
  return equal;
}

pyb::object from_bytes(pyb::object data) {
  pyb::object holder;
  // A malformed blob fails here, before any keys object exists. The length fields are not passed
  // on, because `__init__` recomputes them from the keys.
  vc::KeyBlobView k = vc::parse_key_blob(vp::stable_bytes(data, holder));
  // As a staticmethod it has no cls. It always builds the class kept at module setup, even when
  // called through a subclass.
  return H(kept.container_keys)(
      "cipher_index"_a = pyb::int_(k.cipher_index), "mac_index"_a = pyb::int_(k.mac_index),
      "cipher_key"_a = vp::to_bytes(k.cipher_key), "mac_key"_a = vp::to_bytes(k.mac_key));
}

}  // namespace

pyb::object keys_cipher_key(pyb::handle k) { return key_field(k, M.keys_cipher_key); }
pyb::object keys_mac_key(pyb::handle k) { return key_field(k, M.keys_mac_key); }

pyb::object new_keys(pyb::handle copy_of) {
  pyb::handle cls = H(kept.container_keys);
  // With nothing to copy, the class is called with its defaults, which draws fresh keys.
  if (!copy_of) return call0(cls);
  pyb::object ci = key_field(copy_of, M.keys_cipher_index);
  pyb::object mi = key_field(copy_of, M.keys_mac_index);
  pyb::object ck = keys_cipher_key(copy_of);
  pyb::object mk = keys_mac_key(copy_of);
  // Made here while calling the class would run the __init__ installed here.
  if (!vp::constructs_directly(cls, M.keys_init.installed))
    return cls("cipher_index"_a = ci, "mac_index"_a = mi, "cipher_key"_a = ck, "mac_key"_a = mk);
  // The object is allocated without running `__init__`, and keys_init fills it. This matches
  // calling the class while its `__init__` is the one installed here.
  pyb::object keys = vp::allocate(cls);
  keys_init(keys, ci, mi, ck, mk);
  return keys;
}

bool field_equal(pyb::handle a, pyb::handle b, bool secret) {
  // Secret bytes are compared in constant time. Anything else goes through Python `==`, and the
  // truthiness of the result decides.
  if (secret && vp::is_bytes(a) && vp::is_bytes(b))
    return velna::constant_time_equal(vp::view_of(a), vp::view_of(b));
  pyb::object r = steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ));
  return truthy(r);
}

void bind_ContainerKeys(pyb::module_& m) {
  pyb::object keys = make_class("ContainerKeys", pyb::make_tuple(vp::object_type()),
                                "A container's AES key and HMAC key with their algorithm indexes.");
  M.keys_init = vp::method(keys, "__init__", &keys_init, "cipher_index"_a = 0, "mac_index"_a = 0,
                           "cipher_key"_a = pyb::none(), "mac_key"_a = pyb::none());
  // Wrapping it in builtins.staticmethod means access through an instance does not bind the
  // instance as `data`.
  keys.attr("from_bytes") = pyb::module_::import("builtins")
                                .attr("staticmethod")(pyb::cpp_function(
                                    &from_bytes, pyb::name("from_bytes"), "data"_a,
                                    "Reads container keys from a container key blob."));
  vp::method(keys, "__bytes__",
             [](pyb::object self) { return build_key_blob_from(keys_record(self)); });
  // Each property's Member is stored so that key_field can tell whether the class still uses the
  // property installed here.
  vp::Member* key_props[] = {&M.keys_cipher_index, &M.keys_mac_index, &M.keys_cipher_key,
                             &M.keys_mac_key};
  const char* key_fields[] = {"cipher_index", "mac_index", "cipher_key", "mac_key"};
  for (int i = 0; i < 4; ++i) {
    // The lambda keeps its own std::string copy of the field name.
    std::string field = key_fields[i];
    *key_props[i] = vp::property(keys, key_fields[i], [field](pyb::object self) {
      return keys_record(self)[field.c_str()];
    });
  }
  vp::equality(keys, &keys_equal);
  m.attr("ContainerKeys") = keys;
  // new_keys and from_bytes use this kept reference, so they build this class even if the module's
  // `ContainerKeys` name is rebound.
  kept.container_keys = vp::keep(keys);
}

}  // namespace velna::crypto_container
