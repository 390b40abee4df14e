// What the sources of velna.crypto.container share: the names they look up,
// the objects the module keeps, the members a caller may replace, and what
// each source offers the others.
//
// The classes are plain Python classes (so that they subclass, compare and
// carry attributes as Python objects do) whose methods are C++ functions;
// the byte formats and the section cryptography run in the core. Calls
// between the operations go through Python, so that whatever a caller
// replaced is honoured; a few of them, where the container benchmark asks
// for it, call the C++ directly while the member or function involved is
// still the one installed here.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>

#include "fast_path.h"
#include "plain_class.h"
#include "velna/bytes.h"
#include "velna/crypto/container.h"
#include "velna_py.h"

namespace velna::crypto_container {

namespace pyb = pybind11;
namespace vc = velna::container;
using velna::ByteView;
using vp::borrow;
using vp::call0;
using vp::call1;
using vp::get;
using vp::set;
using vp::steal;
using vp::truthy;

inline constexpr const char* kModule = "velna.crypto.container";

// Attribute names, interned once.
// clang-format off
#define VELNA_CONTAINER_NAMES(X)                                                                   \
  X(_encrypted) X(_data) X(_encrypted_data) X(_section_view) X(encrypted) X(data) X(encrypt)       \
  X(decrypt) X(set_encrypted_data) X(set_plaintext_data) X(_get_data) X(_set_data) X(container)    \
  X(version) X(header) X(content) X(id) X(type) X(container_keys) X(_created_by) X(_created_at)    \
  X(_modified_by) X(_modified_at) X(_content_cls) X(_enc_data) X(_container) X(length) X(bytes_le) \
  X(aes) X(create_iv) X(random) X(digest) X(verify) X(InvalidSignature) X(DecryptionError)         \
  X(providers) X(get) X(session) X(user) X(crypto) X(hmac) X(HMAC_KEY_LENGTH) X(CIPHER_KEY_LENGTH) \
  X(KEY_BLOB_VERSION) X(container_id) X(uuid4) X(is_safe)
// clang-format on

struct Names {
  VELNA_CONTAINER_NAMES(VELNA_PY_NAME_FIELD)
  PyObject* const custom_data = vp::intern(vc::kCustomDataKey.data());
  PyObject* const header_version = vp::intern(vc::kHeaderVersionKey.data());
  // The fields of the layouts' records, in their order.
  const std::array<PyObject*, 6> section = vp::intern_all(vc::kSectionFields);
  const std::array<PyObject*, 6> preamble = vp::intern_all(vc::kPreambleFields);
  const std::array<PyObject*, 3> blob = vp::intern_all(vc::kBlobFields);
  const std::array<PyObject*, 7> key_blob = vp::intern_all(vc::kKeyBlobFields);
  PyObject* const uuid_from_bytes_le_kw = vp::keep(pyb::make_tuple(borrow(bytes_le)));
};
inline const Names& N() { return vp::table<Names>(); }

// Objects of the module, made at load (module.cpp and the bind_ functions)
// and kept for the life of the process.
struct Kept {
  PyObject* module = nullptr;
  PyObject* record = nullptr;          // ConstructContainer, the parsed-record type
  PyObject* container_keys = nullptr;  // the class ContainerKeys
  PyObject* header = nullptr;          // the class Header
  PyObject* utils_uuid = nullptr;      // velna.utils.UUID
  PyObject* record_pending = nullptr;  // marks a container record not read yet (encryption.cpp)
};
extern Kept kept;

// The members installed on the classes that C++ calls directly while a
// class still resolves them to what was installed (vp::Member).
struct Members {
  vp::Member raw_init, raw_encrypt, json_encrypt, raw_set_encrypted, raw_encrypted_data;
  vp::Member keys_init, keys_cipher_index, keys_mac_index, keys_cipher_key, keys_mac_key;
  vp::Member container_record, container_created_by, container_modified_by, container_created_at,
      container_modified_at;
};
extern Members M;

inline pyb::handle H(PyObject* o) { return pyb::handle(o); }
// mod_attr is the module's |name| as it is now: the module's names are
// bound at load and looked up at each use, so a caller may replace them.
inline pyb::object mod_attr(PyObject* name) { return get(H(kept.module), name); }
inline pyb::object crypto_pkg() { return mod_attr(N().crypto); }
inline pyb::object hmac_mod() { return mod_attr(N().hmac); }

// make_class is a plain class of this module (vp::make_class).
pyb::object make_class(const char* name, pyb::tuple bases, const char* doc);

// ---- blob.cpp: the records of the layouts and the layouts themselves ------

// record is a parsed record (ConstructContainer) holding |values| under
// |names| in their order.
template <std::size_t Count, typename... V>
pyb::object record(const std::array<PyObject*, Count>& names, const V&... values) {
  return vp::new_record(H(kept.record), names, values...);
}

// FieldMaker makes the byte fields of parsed records: copies, or, for the
// records and payloads a container keeps of its own blob, read-only views
// into that blob.
class FieldMaker {
 public:
  FieldMaker(pyb::handle base, ByteView base_view, bool views);
  pyb::object operator()(ByteView field) const;

 private:
  ByteView base_view_;
  pyb::object whole_;  // a memoryview of the base, when fields are views
};

pyb::object blob_record(const vc::BlobView& b, const FieldMaker& field);
// build_key_blob_from writes a key-blob record (ContainerKeysStruct.build).
pyb::bytes build_key_blob_from(pyb::handle rec);

void bind_Record(pyb::module_& module);  // ConstructContainer
void bind_Layout(pyb::module_& module);  // the three layouts

// ---- sections.cpp: one portion into one section and back -----------------

// plaintext_view is |ptxt| as bytes (text as UTF-8); ValueError "Can only
// encrypt str or bytes" for anything else.
ByteView plaintext_view(pyb::handle ptxt);
// section_primitives_are_ours: crypto.aes.create_iv, crypto.random,
// crypto.aes.encrypt and hmac.digest, as the module finds them now, are our
// own, so the core may draw the IVs, encrypt and digest by itself.
// AttributeError while crypto.aes is not loaded.
bool section_primitives_are_ours();
pyb::bytes encrypt_portion(pyb::handle ptxt, pyb::handle keys);       // _encrypt
pyb::bytes decrypt_portion(pyb::handle ciphertxt, pyb::handle keys);  // _decrypt

void bind_sections(pyb::module_& module);  // _encrypt and _decrypt

// ---- keys.cpp: ContainerKeys ----------------------------------------------

// The keys' cipher_key and mac_key as their properties give them.
pyb::object keys_cipher_key(pyb::handle keys);
pyb::object keys_mac_key(pyb::handle keys);
// new_keys is ContainerKeys(), or, given |copy_of|, ContainerKeys with its
// cipher_index, mac_index, cipher_key and mac_key.
pyb::object new_keys(pyb::handle copy_of = pyb::handle());
// field_equal is a == b, in constant time for two |secret| byte strings.
bool field_equal(pyb::handle a, pyb::handle b, bool secret);

void bind_ContainerKeys(pyb::module_& module);

// ---- payloads.cpp: RawPayload and what every payload does -----------------

// Given is what a payload is built with: nothing, enc_data or ptxt_data.
enum class Given { Nothing, Enc, Ptxt };
// new_payload is cls(), cls(enc_data=value) or cls(ptxt_data=value).
pyb::object new_payload(pyb::handle cls, Given given, pyb::handle value);
// new_payload_on_view is cls(enc_data=bytes(view)), without the copy while
// the class takes section views.
pyb::object new_payload_on_view(pyb::handle cls, pyb::handle view);
// takes_views: payloads of |cls| may hold a view into a container blob in
// place of their section (set_section_view).
bool takes_views(pyb::handle cls);
void set_section_view(pyb::handle payload, pyb::handle view);
// own_encrypt: the payload's encrypt is one installed here.
bool own_encrypt(pyb::handle payload);
bool payload_encrypted(pyb::handle self);  // its `_encrypted`
// encrypted_of is the payload's `encrypted`.
bool encrypted_of(pyb::handle payload);
// payload_encrypt is RawPayload.encrypt, which JSONPayload defines again.
void payload_encrypt(pyb::object self, pyb::object container_keys);
pyb::str payload_repr(pyb::object self, const char* cls);

void bind_RawPayload(pyb::module_& module);

// ---- header.cpp: JSONPayload and Header -----------------------------------

void bind_JSONPayload(pyb::module_& module);
void bind_Header(pyb::module_& module);

// ---- identifiers.cpp: container identifiers -------------------------------

// new_container_id is uuid4() as the module names it now.
pyb::object new_container_id();
// uuid_from_bytes_le is UUID(bytes_le=oid).
pyb::object uuid_from_bytes_le(const vc::Oid& oid);

// ---- encryption.cpp: Container.encrypt and decrypt, the blob's record -----

pyb::object container_encrypt(pyb::object self, pyb::object container_keys);
void container_decrypt(pyb::object self, pyb::object container_keys);
// set_record_of makes the record (`_container`) of |blob| the one
// |self| holds, parsed when first read.
void set_record_of(pyb::handle self, pyb::handle blob);
pyb::object container_record_get(pyb::object self);
void container_record_set(pyb::object self, pyb::object record);

// ---- container.cpp: the class Container -----------------------------------

// container_encrypted is true only while both payloads hold sections.
bool container_encrypted(pyb::handle self);

void bind_Container(pyb::module_& module);

}  // namespace velna::crypto_container
