// Short texts that recur in what is read (names, actions, types): compared
// where they stand, and the values made of them kept and shared.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace velna {

// same_text compares texts of a few dozen characters where they stand: the
// length, then eight bytes at a time (the last eight overlapping what went
// before), a text of four to seven bytes as two overlapping fours, a
// shorter one byte by byte.
[[gnu::always_inline]] inline bool same_text(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  auto four = [](const char* p) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
  };
  auto eight = [](const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
  if (n < 4) {
    for (std::size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return false;
    return true;
  }
  if (n < 8)
    return ((four(a.data()) ^ four(b.data())) |
            (four(a.data() + n - 4) ^ four(b.data() + n - 4))) == 0;
  for (std::size_t i = 0; i + 8 < n; i += 8)
    if (eight(a.data() + i) != eight(b.data() + i)) return false;
  return eight(a.data() + n - 8) == eight(b.data() + n - 8);
}

// RecentTexts keeps the values made of the last short texts, one for each
// slot of a table the texts hash into: values that recur on a page
// (an event's action and type, the names of a document's members) are
// made once and shared. V is a value that tests false when empty.
template <typename V, std::size_t Slots>
class RecentTexts {
 public:
  // get is the value kept for |text|, else the one |make| gives, kept for
  // it; null when |make| gives an empty value.
  template <typename Make>
  const V* get(std::string_view text, Make&& make) {
    // Four slots from the text's own: a text finds its value, or the first
    // free slot, or takes over its own slot.
    const std::size_t home = slot(text);
    Entry* free = nullptr;
    for (std::size_t k = 0; k < 4; ++k) {
      Entry& e = slots_[(home + k) % Slots];
      if (!e.value) {
        free = free ? free : &e;
      } else if (same_text(e.text, text)) {
        return &e.value;
      }
    }
    V made = make();
    if (!made) return nullptr;
    Entry& e = free ? *free : slots_[home];
    e.text.assign(text);
    e.value = std::move(made);
    return &e.value;
  }

 private:
  static_assert((Slots & (Slots - 1)) == 0, "a power of two");

  // slot mixes the length and the first and last eight bytes of |text|.
  static std::size_t slot(std::string_view text) {
    // Whole words where the text has them: a shorter copy into a word
    // would stall the load that follows it.
    std::uint64_t head = 0, tail = 0;
    if (text.size() >= 8) {
      std::memcpy(&head, text.data(), 8);
      std::memcpy(&tail, text.data() + text.size() - 8, 8);
    } else {
      for (std::size_t i = 0; i < text.size(); ++i)
        head |= std::uint64_t{static_cast<unsigned char>(text[i])} << (8 * i);
      tail = head;
    }
    const std::uint64_t h =
        ((head ^ (tail * 0xc2b2ae3d27d4eb4fu)) + text.size()) * 0x9e3779b97f4a7c15u;
    return static_cast<std::size_t>(h >> 40) % Slots;
  }

  struct Entry {
    std::string text;
    V value;
  };
  std::array<Entry, Slots> slots_;
};

}  // namespace velna
