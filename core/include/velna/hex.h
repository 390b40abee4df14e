// Hexadecimal digits: the characters that write a nibble, the value of each
// character that reads as one, and the forms of hexadecimal text built from
// them. Every reader and writer of hexadecimal text in the library uses
// these.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace velna::hex {

// The digits of the nibbles 0 to 15, in lower and in upper case.
inline constexpr char kLower[] = "0123456789abcdef";
inline constexpr char kUpper[] = "0123456789ABCDEF";

// kNone is the value of a character that is no digit: the one bit above a
// nibble, so that the or of several values tells whether any was none.
inline constexpr unsigned kNone = 0x10;

namespace detail {
inline constexpr auto kValues = [] {
  std::array<std::uint8_t, 256> t{};
  for (unsigned c = 0; c < 256; ++c) {
    t[c] = c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : kNone;
  }
  return t;
}();
}  // namespace detail

// value is the value of the digit |c| (either case), or kNone. |c| is a
// character or code unit of any width; one beyond a byte is no digit.
template <typename C>
constexpr unsigned value(C c) {
  static_assert(std::is_integral_v<C>);
  const auto u = static_cast<std::make_unsigned_t<C>>(c);
  return u < 256 ? detail::kValues[u] : kNone;
}

// is_digit: |c| is a hexadecimal digit, in either case.
template <typename C>
constexpr bool is_digit(C c) {
  return value(c) != kNone;
}

// append_byte appends the two digits of |b| to |out|, the high nibble first,
// from |digits| (kLower or kUpper).
inline void append_byte(std::string& out, std::uint8_t b, const char* digits = kLower) {
  out += digits[b >> 4];
  out += digits[b & 0x0f];
}

// decode reads text of digit pairs (either case), each pair one byte with
// its high nibble first; nothing for an odd length or a character that is
// no digit.
inline std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const unsigned hi = value(text[2 * i]), lo = value(text[2 * i + 1]);
    if ((hi | lo) & kNone) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

// decode8 reads the eight digits at |p| into the four bytes at |out|, each
// pair one byte with its high nibble first; false when one of them is no
// digit (|out| is then unspecified). The little-endian form reads the eight
// characters as one word; the other, a digit at a time, works on any
// machine, so that a test runs both here.
template <std::endian Order = std::endian::native>
bool decode8(const char* p, std::uint8_t* out) {
  if constexpr (Order != std::endian::little) {
    unsigned bad = 0;
    for (std::size_t n = 0; n < 4; ++n) {
      const unsigned hi = value(p[2 * n]), lo = value(p[2 * n + 1]);
      bad |= hi | lo;
      out[n] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return !(bad & kNone);
  } else {
    static_assert(Order == std::endian::native, "the word holds the first character low");
    constexpr std::uint64_t kOnes = 0x0101010101010101u, kTop = kOnes * 0x80;
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if (v & kTop) return false;
    // The top bit of each byte (all below 0x80) that is |c| or more.
    auto at_least = [](std::uint64_t x, unsigned c) { return ((x | kTop) - kOnes * c) & kTop; };
    const std::uint64_t digit = at_least(v, '0') & ~at_least(v, '9' + 1);
    const std::uint64_t lower = v | kOnes * 0x20;
    const std::uint64_t letter = at_least(lower, 'a') & ~at_least(lower, 'f' + 1);
    if ((digit | letter) != kTop) return false;
    // Each byte's value, then each pair of them in one byte, the first high.
    std::uint64_t n = (v & kOnes * 0x0f) + (letter >> 7) * 9;
    n = (n << 4 | n >> 8) & 0x00ff00ff00ff00ffu;
    n = (n | n >> 8) & 0x0000ffff0000ffffu;
    const auto bytes = static_cast<std::uint32_t>(n | n >> 16);  // the first in the low byte
    std::memcpy(out, &bytes, 4);
    return true;
  }
}

// read_integer walks |s| as integer text of base 16 in the form in which the
// Python runtime's int(s, 16) takes ASCII text: blanks (space, \t to \r)
// around it, one sign, a "0x" or "0X" prefix that one "_" may follow, and
// single "_" between digits. |digit| is given the value of each digit, in
// order; false for text of any other form (after some digits, perhaps).
template <typename Digit>
bool read_integer(std::string_view s, Digit&& digit) {
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    if (!s.empty() && s.front() == '_') s.remove_prefix(1);
  }
  bool after_digit = false;
  for (char c : s) {
    if (c == '_' && after_digit) {
      after_digit = false;
      continue;
    }
    const unsigned d = value(c);
    if (d == kNone) return false;
    digit(d);
    after_digit = true;
  }
  return after_digit;
}

}  // namespace velna::hex
