// The key server's event objects as records load them: the record's
// attributes, the fields that load them (kind, key on the wire, whether
// null is taken), from which EventSchema is declared and by which the page
// reader of the binding reads pages of events, and the lookup of a member
// name of an event object, made at compile time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "velna/same_text.h"
#include "velna/schema/fields.h"

namespace velna::schema::events {

// The record's attributes, in their order.
inline constexpr std::array<const char*, 11> kAttributes = {
    "action",
    "id",
    "changes",
    "client_app_name",
    "container_expired_at",
    "container_id",
    "container_modified_at",
    "container_type",
    "date",
    "related_user_id",
    "type",
};
inline constexpr std::size_t kCount = kAttributes.size();

// One field, in declaration order: its name (the attribute's), its key on
// the wire ("" when it is the name), kind, whether null is taken, and the
// attribute's place in kAttributes.
struct EventField {
  const char* name;
  const char* load_from;
  Kind kind;
  bool allow_none;
  std::size_t attribute;
};
inline constexpr EventField kFields[] = {
    {"action", "", Kind::Str, false, 0},
    {"changes", "", Kind::Dict, true, 2},
    {"client_app_name", "clientAppName", Kind::Str, true, 3},
    {"container_expired_at", "containerExpiredAt", Kind::DateTime, true, 4},
    {"container_id", "containerId", Kind::Uuid, true, 5},
    {"container_modified_at", "containerModifiedAt", Kind::DateTime, true, 6},
    {"container_type", "containerType", Kind::Str, true, 7},
    {"date", "", Kind::DateTime, false, 8},
    {"id", "eventId", Kind::Int, false, 1},
    {"related_user_id", "relatedUserId", Kind::Uuid, true, 9},
    {"type", "", Kind::Str, false, 10},
};
static_assert(std::size(kFields) == kCount);

// definition is EventSchema's: kFields in their order, each under its
// attribute name and its key on the wire, and the post-load hook
// "make_event" that builds each record.
Definition definition();

// The field of the event's identifier (on the wire "eventId", which the
// next page of events starts from).
inline constexpr std::size_t kIdField = [] {
  std::size_t d = 0;
  while (std::string_view(kFields[d].name) != "id") ++d;
  return d;
}();

// A key an event object's member may be read for: its text, the field
// (its place in kFields), and whether it is the field's name, which is read
// before its wire key.
struct Key {
  std::string_view text;
  std::size_t field;
  bool own_name;
};

// kKeys lists every key (kKeyCount of them): each field's name, followed by
// its wire key when it has one.
inline constexpr std::size_t kKeyCount = [] {
  std::size_t n = 0;
  for (const EventField& f : kFields) n += *f.load_from ? 2 : 1;
  return n;
}();
inline constexpr std::array<Key, kKeyCount> kKeys = [] {
  std::array<Key, kKeyCount> keys{};
  std::size_t n = 0;
  for (std::size_t d = 0; d < kCount; ++d) {
    keys[n++] = {kFields[d].name, d, true};
    if (*kFields[d].load_from) keys[n++] = {kFields[d].load_from, d, false};
  }
  return keys;
}();

namespace detail {
// The keys by a hash of the length and two characters, with linear
// probing: a key of ours is found with one comparison, another text with
// one or two.
inline constexpr std::size_t kKeySlots = 64;
constexpr std::size_t key_slot(const char* text, std::size_t n) {
  return (n + 3 * static_cast<unsigned char>(text[n - 1]) +
          14 * static_cast<unsigned char>(text[n / 2])) %
         kKeySlots;
}
inline constexpr std::array<std::uint8_t, kKeySlots> kKeySlotTable = [] {
  std::array<std::uint8_t, kKeySlots> slots{};  // entry + 1, 0 when free
  for (std::size_t k = 0; k < kKeyCount; ++k) {
    std::size_t at = key_slot(kKeys[k].text.data(), kKeys[k].text.size());
    while (slots[at]) at = (at + 1) % kKeySlots;
    slots[at] = static_cast<std::uint8_t>(k + 1);
  }
  return slots;
}();
}  // namespace detail

// kNoKey stands for no key read.
inline constexpr std::size_t kNoKey = kKeyCount;

// takes_over: for a reader that meets an object's members in their order,
// a value under key |k| (a place in kKeys) replaces what its field holds
// from key |held| (kNoKey for nothing yet). A load reads a field under its
// name, and under its wire key only when the name is absent, and of a
// repeated name the last value: so a field's name always takes over, and
// its wire key only from nothing or from the wire key itself.
constexpr bool takes_over(std::size_t k, std::size_t held) {
  return kKeys[k].own_name || held == kNoKey || !kKeys[held].own_name;
}

// key_of is the place in kKeys of the member name |text|, kKeyCount for a
// name that loads no field (the text's exact bytes are compared).
inline std::size_t key_of(std::string_view text) {
  if (text.empty()) return kKeyCount;
  for (std::size_t at = detail::key_slot(text.data(), text.size());;
       at = (at + 1) % detail::kKeySlots) {
    const std::size_t entry = detail::kKeySlotTable[at];
    if (!entry) return kKeyCount;
    if (same_text(kKeys[entry - 1].text, text)) return entry - 1;
  }
}

// ---- reading a page of event objects ---------------------------------------

// kQuotedKeys is each key of kKeys as it stands in an object: "action",
// and with the colon that follows it when no blank stands between: "action":
struct QuotedKey {
  std::array<char, 32> text;
  std::size_t size;
  std::string_view view() const { return {text.data(), size}; }
  std::string_view opening() const { return {text.data(), size + 1}; }
};
inline constexpr std::array<QuotedKey, kKeyCount> kQuotedKeys = [] {
  std::array<QuotedKey, kKeyCount> quoted{};
  for (std::size_t k = 0; k < kKeyCount; ++k) {
    const std::string_view key = kKeys[k].text;
    QuotedKey& q = quoted[k];
    if (key.size() + 3 > q.text.size()) throw "a key longer than its room";
    q.text[0] = '"';
    for (std::size_t i = 0; i < key.size(); ++i) q.text[1 + i] = key[i];
    q.text[1 + key.size()] = '"';
    q.text[2 + key.size()] = ':';
    q.size = key.size() + 2;
  }
  return quoted;
}();

}  // namespace velna::schema::events
