// RawPayload, one portion of a container whose plaintext is a byte string,
// and what every payload does: its two states, encryption and decryption
// through _encrypt and _decrypt, the text form and equality.
//
// Inside a container, a payload's section may be a read-only view into the
// container blob (`_section_view`) that becomes bytes of its own only when
// `_encrypted_data` is read from Python, so that a large content is
// encrypted straight into the blob and decrypted straight out of it.
#include <pybind11/pybind11.h>

#include <string>

#include "container.h"

namespace velna::crypto_container {

using namespace pyb::literals;
using vp::dict_discard;
using vp::dict_get;
using vp::dict_set;
using vp::instance_dict;

namespace {

// The section a payload stores: `_encrypted_data` once it exists, else the
// view into the container blob that stands for it.
pyb::object stored_section(pyb::handle p) {
  if (!M.raw_encrypted_data.property_of(p)) return get(p, N()._encrypted_data);
  pyb::object d = instance_dict(p);
  if (pyb::object v = dict_get(d, N()._encrypted_data)) return v;
  if (pyb::object v = dict_get(d, N()._section_view)) return v;
  return get(p, N()._encrypted_data);  // raises the runtime's AttributeError
}

// `_encrypted_data`, read from Python: a view becomes bytes of its own on
// first reading, so callers always see the section as bytes.
pyb::object encrypted_data_get(pyb::object self) {
  pyb::object d = instance_dict(self);
  if (pyb::object v = dict_get(d, N()._encrypted_data)) return v;
  if (pyb::object view = dict_get(d, N()._section_view)) {
    pyb::object section = steal(PyBytes_FromObject(view.ptr()));
    dict_set(d, N()._encrypted_data, section);
    dict_discard(d, N()._section_view);
    return section;
  }
  vp::raise_error(PyExc_AttributeError, "'" + std::string(Py_TYPE(self.ptr())->tp_name) +
                                            "' object has no attribute '_encrypted_data'");
}

void encrypted_data_set(pyb::object self, pyb::object value) {
  pyb::object d = instance_dict(self);
  dict_set(d, N()._encrypted_data, value);
  dict_discard(d, N()._section_view);
}

void raw_set_encrypted(pyb::object self, pyb::object ciphertext) {
  set(self, N()._encrypted, pyb::bool_(true));
  set(self, N()._encrypted_data, ciphertext);
}

void raw_set_plaintext(pyb::object self, pyb::object plaintext) {
  set(self, N()._encrypted, pyb::bool_(false));
  set(self, N()._data, plaintext);
}

pyb::object raw_get_data(pyb::object self) {
  return payload_encrypted(self) ? get(self, N()._encrypted_data) : get(self, N()._data);
}

void raw_set_data(pyb::object self, pyb::object value) {
  if (!value.is_none() && !vp::is_bytes(value)) vp::raise_value_error("Can only set bytes.");
  call1(get(self, N().set_plaintext_data), value);
}

void payload_init(pyb::object self, pyb::object enc_data, pyb::object ptxt_data) {
  if (truthy(enc_data)) {
    call1(get(self, N().set_encrypted_data), enc_data);
  } else {
    set(self, N().data, ptxt_data);
  }
}

void payload_decrypt(pyb::object self, pyb::object container_keys) {
  if (!payload_encrypted(self)) return;
  pyb::bytes plain = decrypt_portion(stored_section(self), container_keys);
  call1(get(self, N().set_plaintext_data), plain);
}

bool payload_eq(pyb::object self, pyb::object other) {
  if (!pyb::isinstance(other, pyb::type::of(self))) return false;
  return field_equal(get(self, N().data), get(other, N().data), false);
}

}  // namespace

bool payload_encrypted(pyb::handle self) { return truthy(get(self, N()._encrypted)); }

bool encrypted_of(pyb::handle p) { return truthy(get(p, N().encrypted)); }

void payload_encrypt(pyb::object self, pyb::object container_keys) {
  if (payload_encrypted(self)) return;
  pyb::bytes section = encrypt_portion(get(self, N()._data), container_keys);
  call1(get(self, N().set_encrypted_data), section);
}

bool takes_views(pyb::handle cls) {
  // The result is then what set_encrypted_data with the section's bytes
  // would have made.
  return M.raw_set_encrypted.on_class(cls) && M.raw_encrypted_data.on_class(cls) &&
         !vp::class_resolved(cls, N()._encrypted);
}

void set_section_view(pyb::handle p, pyb::handle view) {
  set(p, N()._encrypted, pyb::bool_(true));
  pyb::object d = instance_dict(p);
  dict_discard(d, N()._encrypted_data);
  dict_set(d, N()._section_view, view);
}

pyb::object new_payload(pyb::handle cls, Given given, pyb::handle value) {
  // Made here while calling the class would run the __init__ installed here.
  if (vp::constructs_directly(cls, M.raw_init.installed)) {
    pyb::object p = vp::allocate(cls);
    pyb::object v = given == Given::Nothing ? pyb::none() : borrow(value.ptr());
    payload_init(p, given == Given::Enc ? v : pyb::none(), given == Given::Ptxt ? v : pyb::none());
    return p;
  }
  switch (given) {
    case Given::Enc:
      return borrow(cls.ptr())("enc_data"_a = value);
    case Given::Ptxt:
      return borrow(cls.ptr())("ptxt_data"_a = value);
    case Given::Nothing:
      break;
  }
  return call0(cls);
}

pyb::object new_payload_on_view(pyb::handle cls, pyb::handle view) {
  if (vp::constructs_directly(cls, M.raw_init.installed) && takes_views(cls)) {
    pyb::object p = vp::allocate(cls);
    set_section_view(p, view);
    return p;
  }
  return new_payload(cls, Given::Enc, steal(PyBytes_FromObject(view.ptr())));
}

bool own_encrypt(pyb::handle p) {
  return M.raw_encrypt.method_of(p) || M.json_encrypt.method_of(p);
}

pyb::str payload_repr(pyb::object self, const char* cls) {
  std::string pattern =
      std::string("<") + cls + (payload_encrypted(self) ? "(enc_data=" : "(ptxt_data=");
  return pyb::str(pattern) + pyb::str(get(self, N().data)) + pyb::str(")>");
}

void bind_RawPayload(pyb::module_& m) {
  pyb::object raw = make_class("RawPayload", pyb::make_tuple(vp::object_type()),
                               "One container portion whose plaintext is a byte string.");
  M.raw_init = vp::method(raw, "__init__", &payload_init, "enc_data"_a = pyb::none(),
                          "ptxt_data"_a = pyb::none());
  vp::property(raw, "data", &raw_get_data, pyb::cpp_function(&raw_set_data));
  vp::property(raw, "encrypted", [](pyb::object self) { return get(self, N()._encrypted); });
  M.raw_encrypted_data = vp::property(raw, "_encrypted_data", &encrypted_data_get,
                                      pyb::cpp_function(&encrypted_data_set));
  M.raw_set_encrypted = vp::method(raw, "set_encrypted_data", &raw_set_encrypted, "ciphertext"_a);
  vp::method(raw, "set_plaintext_data", &raw_set_plaintext, "plaintext"_a);
  vp::method(raw, "decrypt", &payload_decrypt, "container_keys"_a);
  M.raw_encrypt = vp::method(raw, "encrypt", &payload_encrypt, "container_keys"_a);
  vp::method(raw, "__repr__", [](pyb::object self) { return payload_repr(self, "RawPayload"); });
  vp::method(raw, "__len__", [](pyb::object self) { return pyb::len(get(self, N().data)); });
  vp::equality(raw, &payload_eq);
  m.attr("RawPayload") = raw;
}

}  // namespace velna::crypto_container
