// Short texts compared where they stand, a word at a time: the member names
// of an event object among the keys of its fields, say.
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

}  // namespace velna
