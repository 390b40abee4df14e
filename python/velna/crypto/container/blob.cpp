// The binary layouts of the container blob, its sections and the container
// key blob (ContainerSectionStruct, ContainerStruct, ContainerKeysStruct),
// and the parsed records they take and give (ConstructContainer). The
// layouts themselves are the core's; here records become bytes and back.
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>

#include "container.h"
#include "record_fields.h"
#include "velna/error.h"

namespace velna::crypto_container {

using namespace pyb::literals;
using vp::record::Buffer;
using vp::record::entry;
using vp::record::u64_entry;

// When views is true, whole_ holds a memoryview over base, so later fields can be slices of it.
// Otherwise whole_ stays empty and every field is copied.
FieldMaker::FieldMaker(pyb::handle base, ByteView base_view, bool views) : base_view_(base_view) {
  if (views) whole_ = steal(PyMemoryView_FromObject(base.ptr()));
}

// The field must lie inside base_view_, because its start is taken as an offset from
// base_view_.data(). For example, 16 bytes at offset 40 become whole_[40:56], a read-only view
// sharing the base's memory rather than a copy.
pyb::object FieldMaker::operator()(ByteView field) const {
  if (!whole_) return vp::to_bytes(field);
  auto start = static_cast<Py_ssize_t>(field.data() - base_view_.data());
  return steal(
      PySequence_GetSlice(whole_.ptr(), start, start + static_cast<Py_ssize_t>(field.size())));
}

namespace {

// A length entry, when the record has one, must match the bytes it counts.
void check_length(pyb::handle rec, const char* name, std::size_t actual) {
  // PySequence_Contains gives -1 when the lookup raised, and that Python error is rethrown. A
  // record without the entry is left unchecked, so length entries are optional.
  int has = PySequence_Contains(rec.ptr(), pyb::str(name).ptr());
  if (has < 0) throw pyb::error_already_set();
  if (!has) return;
  velna::check_length_field(name, u64_entry(rec, name), actual);
}

// SectionFields reads a section record's byte strings (iv, encrypted,
// digest), each checked against its length entry where there is one.
struct SectionFields {
  // The names alternate between a length entry and its byte string. Indices 0, 2 and 4 are the
  // lengths of the strings at 1, 3 and 5, which the constructor pairs up.
  static constexpr const auto& kNames = vc::kSectionFields;
  Buffer iv, encrypted, digest;
  explicit SectionFields(pyb::handle rec)
      : iv(entry(rec, kNames[1]), kNames[1]),
        encrypted(entry(rec, kNames[3]), kNames[3]),
        digest(entry(rec, kNames[5]), kNames[5]) {
    check_length(rec, kNames[0], iv.view().size());
    check_length(rec, kNames[2], encrypted.view().size());
    check_length(rec, kNames[4], digest.view().size());
  }
  vc::SectionView view() const { return {iv.view(), encrypted.view(), digest.view(), {}}; }
};

pyb::object section_record(const vc::SectionView& s, const FieldMaker& field) {
  // Values follow the order of kSectionFields, each length before its bytes, which is the same
  // pairing SectionFields reads back when building.
  return record(N().section, s.iv.size(), field(s.iv), s.encrypted.size(), field(s.encrypted),
                s.digest.size(), field(s.digest));
}

pyb::object preamble_record(const vc::Preamble& p) {
  // The oid is always copied, never made a view, whatever FieldMaker the caller uses for sections.
  return record(N().preamble, p.version, vp::to_bytes(p.oid), p.cipher_index, p.mac_index,
                p.header_length, p.content_length);
}

vc::Preamble preamble_fields(pyb::handle rec) {
  const auto& f = vc::kPreambleFields;
  vc::Preamble p;
  p.version = u64_entry(rec, f[0]);
  p.oid = vc::oid_from(Buffer(entry(rec, f[1]), f[1]).view());
  p.cipher_index = u64_entry(rec, f[2]);
  p.mac_index = u64_entry(rec, f[3]);
  p.header_length = u64_entry(rec, f[4]);
  p.content_length = u64_entry(rec, f[5]);
  return p;
}

pyb::object key_blob_record(const vc::KeyBlobView& k) {
  return record(N().key_blob, k.version, k.cipher_index, k.cipher_key.size(),
                vp::to_bytes(k.cipher_key), k.mac_index, k.mac_key.size(), vp::to_bytes(k.mac_key));
}

// Every length check runs in SectionFields before any allocation. section_size then gives the
// exact size n, and write_section fills that new bytes object in place.
pyb::bytes build_section_from(pyb::handle rec) {
  SectionFields f(rec);
  auto v = f.view();
  std::size_t n = vc::section_size(v);
  return vp::new_bytes(n, [&](std::uint8_t* out) { vc::write_section(v, {out, n}); });
}

pyb::bytes build_blob_from(pyb::handle rec) {
  const auto& f = vc::kBlobFields;
  // The blob record's entries are the preamble, the header section and the content section, in
  // kBlobFields order. Each is read as its own nested record.
  vc::Preamble p = preamble_fields(entry(rec, f[0]));
  SectionFields h(entry(rec, f[1]));
  SectionFields c(entry(rec, f[2]));
  auto hv = h.view(), cv = c.view();
  std::size_t n = vc::blob_size(hv, cv);
  return vp::new_bytes(n, [&](std::uint8_t* out) { vc::write_blob(p, hv, cv, {out, n}); });
}

// A layout object (ContainerSectionStruct, ...): its build and parse.
enum class Layout { Section, Blob, KeyBlob };
struct LayoutObject {
  Layout layout;
};

// The final return is reached only for a Layout value outside the three enumerators.
pyb::bytes build(Layout layout, pyb::object obj) {
  switch (layout) {
    case Layout::Section:
      return build_section_from(obj);
    case Layout::Blob:
      return build_blob_from(obj);
    case Layout::KeyBlob:
      return build_key_blob_from(obj);
  }
  return {};
}

// stable_bytes gives a view of data and may set holder to the object that owns those bytes. Since
// views is false, every byte field in the returned record is a copy and does not keep data alive.
pyb::object parse(Layout layout, pyb::object data) {
  pyb::object holder;
  ByteView v = vp::stable_bytes(data, holder);
  FieldMaker copies(holder, v, false);
  switch (layout) {
    case Layout::Section:
      return section_record(vc::parse_section(v), copies);
    case Layout::Blob:
      return blob_record(vc::parse_blob(v), copies);
    case Layout::KeyBlob:
      // The key blob record copies both keys with to_bytes, so it takes no FieldMaker.
      return key_blob_record(vc::parse_key_blob(v));
  }
  return pyb::none();
}

}  // namespace

pyb::object blob_record(const vc::BlobView& b, const FieldMaker& field) {
  return record(N().blob, preamble_record(b.preamble), section_record(b.header, field),
                section_record(b.content, field));
}

// Both indices and both key buffers are read before the optional length entries at 2 and 5 are
// checked. So a missing or malformed entry fails before anything is written.
pyb::bytes build_key_blob_from(pyb::handle rec) {
  const auto& f = vc::kKeyBlobFields;
  std::uint64_t ci = u64_entry(rec, f[1]);
  std::uint64_t mi = u64_entry(rec, f[4]);
  Buffer ck(entry(rec, f[3]), f[3]);
  Buffer mk(entry(rec, f[6]), f[6]);
  check_length(rec, f[2], ck.view().size());
  check_length(rec, f[5], mk.view().size());
  std::size_t n = vc::key_blob_size(ck.view().size(), mk.view().size());
  return vp::new_bytes(n, [&](std::uint8_t* out) {
    vc::write_key_blob(ci, ck.view(), mi, mk.view(), {out, n});
  });
}

// kept.record is what record() passes to vp::new_record, so this must run before any parse,
// section_record or blob_record call.
void bind_Record(pyb::module_& m) {
  pyb::object record = vp::record_class(kModule, "Container", true);
  m.attr("ConstructContainer") = record;
  kept.record = vp::keep(record);
}

void bind_Layout(pyb::module_& m) {
  // All three layouts are instances of this one class, differing only in the Layout value that
  // build and parse switch on.
  pyb::class_<LayoutObject>(m, "_Layout", "A binary layout with build and parse.")
      .def(
          "build", [](const LayoutObject& l, pyb::object obj) { return build(l.layout, obj); },
          "Writes a record in this layout.", "obj"_a)
      .def(
          "parse", [](const LayoutObject& l, pyb::object data) { return parse(l.layout, data); },
          "Reads a record in this layout from the start of the data.", "data"_a);
  m.attr("ContainerSectionStruct") = LayoutObject{Layout::Section};
  m.attr("ContainerStruct") = LayoutObject{Layout::Blob};
  m.attr("ContainerKeysStruct") = LayoutObject{Layout::KeyBlob};
}

}  // namespace velna::crypto_container
