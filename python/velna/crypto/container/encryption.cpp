// Container.encrypt and Container.decrypt: both payloads in turn under one
// pair of keys, put back as they were when either fails, and the container
// blob with its record (`_container`), which is parsed when first read.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <utility>

#include "container.h"
#include "py_compat.h"
#include "record_fields.h"
#include "velna/crypto/aes.h"

namespace velna::crypto_container {

using namespace pyb::literals;
using vp::dict_get;
using vp::dict_set;
using vp::instance_dict;

namespace {

// Snapshot of the payloads' own attributes, put back when an operation on
// the second payload fails after the first one changed.
struct PayloadRollback {
  pyb::object header, content, header_state, content_state;
  PayloadRollback(pyb::object h, pyb::object c)
      : header(h), content(c), header_state(copy_dict(h)), content_state(copy_dict(c)) {}
  // pybind11's dict conversion of a dict is that dict itself; a snapshot
  // needs its own copy.
  static pyb::object copy_dict(pyb::handle o) { return steal(PyDict_Copy(instance_dict(o).ptr())); }
  void restore() {
    for (auto [obj, state] : {std::pair{header, header_state}, std::pair{content, content_state}}) {
      pyb::object d = instance_dict(obj);
      PyDict_Clear(d.ptr());
      if (PyDict_Update(d.ptr(), state.ptr()) != 0) throw pyb::error_already_set();
    }
  }
};

// on_both_payloads runs |op| on the header, then the content, then |finish|;
// when any step fails both payloads are put back as they were.
template <typename F, typename G>
void on_both_payloads(pyb::object header, pyb::object content, F&& op, G&& finish) {
  PayloadRollback rollback(header, content);
  try {
    op(header);
    op(content);
    finish();
  } catch (...) {
    {
      // Restoring must not hide the original failure.
      vp::compat::PendingError pending;
      try {
        rollback.restore();
      } catch (pyb::error_already_set&) {
      }
    }
    throw;
  }
}

// commit_encrypted stores the blob a container encryption made.
void commit_encrypted(pyb::handle self, pyb::bytes blob, pyb::handle keys) {
  set_record_of(self, blob);
  set(self, N()._enc_data, blob);
  set(self, N().container_keys, keys);
  set(self, N().length, pyb::int_(vp::view_of(blob).size()));
}

// encrypt_in_place encrypts both payloads straight into one new blob, when
// the payloads' encrypt and the primitives are all ours. Nothing changes
// before the blob is complete, so a failure leaves the container as it was.
bool encrypt_in_place(pyb::handle self, pyb::handle header, pyb::handle content, pyb::handle keys,
                      const vc::Oid& oid) {
  for (pyb::handle p : {header, content})
    if (!own_encrypt(p) || !takes_views(vp::type_of(p)) || !M.raw_set_encrypted.method_of(p))
      return false;
  // The checks fail in the order the payloads' own encryptions would fail.
  pyb::object htext = get(header, N()._data);
  ByteView hplain = plaintext_view(htext);
  if (!section_primitives_are_ours()) return false;
  pyb::object ctext = get(content, N()._data);
  ByteView cplain = plaintext_view(ctext);
  pyb::object cipher_key = keys_cipher_key(keys), mac_key = keys_mac_key(keys);
  ByteView ck = vp::bytes_arg(cipher_key, "key");
  ByteView mk = vp::bytes_arg(mac_key, "key");
  velna::aes::check_parameters(ck, velna::aes::Iv{});
  const std::size_t n = vc::blob_size(hplain.size(), cplain.size());
  pyb::bytes blob = vp::new_bytes(n, [&](std::uint8_t* out) {
    vc::encrypt_blob(oid, ck, mk, hplain, cplain, {out, n});
  });
  ByteView written = vp::view_of(blob);
  vc::BlobView parsed = vc::parse_blob(written);
  FieldMaker view(blob, written, true);
  set_section_view(header, view(parsed.header.bytes));
  set_section_view(content, view(parsed.content.bytes));
  commit_encrypted(self, blob, keys);
  return true;
}

// encrypt_in_turn encrypts the header, then the content, through their own
// encrypt, and makes the blob of their sections.
void encrypt_in_turn(pyb::handle self, pyb::object header, pyb::object content, pyb::object keys,
                     const vc::Oid& oid) {
  on_both_payloads(
      header, content, [&](pyb::object p) { call1(get(p, N().encrypt), keys); },
      [&] {
        pyb::object hs = get(header, N().data), cs = get(content, N().data);
        pyb::object hold_h, hold_c;
        vc::SectionView hv = vc::parse_section(vp::stable_bytes(hs, hold_h));
        vc::SectionView cv = vc::parse_section(vp::stable_bytes(cs, hold_c));
        vc::Preamble p = vc::make_preamble(oid, pyb::len(header), pyb::len(content));
        std::size_t n = vc::blob_size(hv, cv);
        pyb::bytes blob = vp::new_bytes(n, [&](std::uint8_t* out) {
          vc::write_blob(p, hv, cv, {out, n});
        });
        commit_encrypted(self, blob, keys);
      });
}

}  // namespace

// The record of a container's blob (`_container`) is made when it is first
// read: until then the instance dict holds a pending entry,
// (kept.record_pending, blob), with the blob it will be parsed from.
// Reading it gives the same record object every time from then on.

void set_record_of(pyb::handle self, pyb::handle blob) {
  if (M.container_record.property_of(self)) {
    dict_set(instance_dict(self), N()._container,
             steal(PyTuple_Pack(2, kept.record_pending, blob.ptr())));
    return;
  }
  pyb::object holder;
  ByteView view = vp::stable_bytes(blob, holder);
  set(self, N()._container, blob_record(vc::parse_blob(view), FieldMaker(holder, view, true)));
}

pyb::object container_record_get(pyb::object self) {
  pyb::object d = instance_dict(self);
  pyb::object v = dict_get(d, N()._container);
  if (!v) vp::raise_error(PyExc_AttributeError, "'Container' object has no attribute '_container'");
  if (!PyTuple_CheckExact(v.ptr()) || PyTuple_GET_SIZE(v.ptr()) != 2 ||
      PyTuple_GET_ITEM(v.ptr(), 0) != kept.record_pending)
    return v;
  pyb::object holder;
  ByteView view = vp::stable_bytes(PyTuple_GET_ITEM(v.ptr(), 1), holder);
  pyb::object record = blob_record(vc::parse_blob(view), FieldMaker(holder, view, true));
  dict_set(d, N()._container, record);
  return record;
}

void container_record_set(pyb::object self, pyb::object record) {
  dict_set(instance_dict(self), N()._container, record);
}

pyb::object container_encrypt(pyb::object self, pyb::object container_keys) {
  pyb::object header = get(self, N().header), content = get(self, N().content);
  bool h = encrypted_of(header), c = encrypted_of(content);
  if (h && c) return pyb::none();
  if (h != c)
    vp::raise_error(
        PyExc_RuntimeError,
        "One portion of the container is encrypted and the other is not; cannot encrypt.");
  pyb::object keys = truthy(container_keys) ? container_keys : new_keys();
  // The identifier's byte form is needed for the blob; ask before anything changes.
  vc::Oid oid =
      vc::oid_from(vp::record::Buffer(get(get(self, N().id), N().bytes_le), "oid").view());
  if (!encrypt_in_place(self, header, content, keys, oid))
    encrypt_in_turn(self, header, content, keys, oid);
  return keys;
}

void container_decrypt(pyb::object self, pyb::object container_keys) {
  pyb::object keys = truthy(container_keys) ? container_keys : get(self, N().container_keys);
  if (keys.is_none())
    vp::raise_error(PyExc_RuntimeError, "No Container Keys exist; cannot decrypt.");
  pyb::object header = get(self, N().header), content = get(self, N().content);
  on_both_payloads(
      header, content, [&](pyb::object p) { call1(get(p, N().decrypt), keys); },
      [&] { set(self, N().container_keys, new_keys(keys)); });
}

}  // namespace velna::crypto_container
