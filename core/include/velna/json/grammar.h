// The grammar of JSON text as the system reads it, in the small rules that
// every reader of it shares: Parser (json/text.h), which makes values, and
// check (json/check.h), which only tells whether text is JSON. Blanks,
// literals, numbers, escapes, the characters that a string holds as they
// stand, UTF-8 and the bound on nesting are written here once.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "velna/hex.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velna::json {

// Nesting deeper than this fails, whatever else allows it, so that a deep
// document cannot exhaust the C stack (reading or writing).
inline constexpr std::size_t kMaxDepth = 10000;

inline constexpr std::size_t kNoPos = static_cast<std::size_t>(-1);

// utf8_sequence is the length of the UTF-8 sequence of the character beyond
// ASCII that starts [s, s + n), |cp| its code point; 0 for bytes that the
// strict decoder refuses (a sequence cut short or overlong, a surrogate, a
// code point beyond U+10FFFF).
inline std::size_t utf8_sequence(const unsigned char* s, std::size_t n, std::uint32_t& cp) {
  const unsigned lead = s[0];
  const std::size_t len = lead >= 0xc2 && lead <= 0xdf   ? 2
                          : lead >= 0xe0 && lead <= 0xef ? 3
                          : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                         : 0;
  std::uint32_t v = lead & (len == 2 ? 0x1f : len == 3 ? 0x0f : 0x07);
  bool ok = len > 0 && len <= n;
  for (std::size_t k = 1; ok && k < len; ++k) {
    const unsigned c = s[k];
    ok = (c & 0xc0) == 0x80;
    v = v << 6 | (c & 0x3f);
  }
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (!ok || v < kMin[len] || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
  cp = v;
  return len;
}

namespace detail {

// Units eight bytes at a time (for units of one or two bytes). A word read
// from memory holds its first unit lowest on a little-endian machine only:
// the scans below find the word that holds a unit they look for alike on
// any machine, and the place of that unit in it by the order of the word's
// units only on a little-endian one; elsewhere the caller reads on from the
// word's start a unit at a time. So both forms run on the machine at hand.
template <typename Ch>
struct Lanes {
  static_assert(sizeof(Ch) <= 2);
  static constexpr std::size_t kUnits = 8 / sizeof(Ch);
  static constexpr std::uint64_t kOnes =
      sizeof(Ch) == 1 ? 0x0101010101010101u : 0x0001000100010001u;
  static constexpr std::uint64_t kSign = kOnes << (8 * sizeof(Ch) - 1);  // each unit's top bit
  // the bits of each unit that a unit beyond ASCII sets
  static constexpr std::uint64_t kBeyond = sizeof(Ch) == 1 ? kSign : kOnes * 0xff80;
};

inline std::uint64_t word_at(const void* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// ends_run flags each unit of the word |w| that ends a run of a string's
// characters standing for themselves: a quotation mark, a backslash, a
// control character, or, when |kAscii|, a unit beyond ASCII. The first
// such unit (in the order of value) is flagged; flags above it may be set
// in error (a difference borrows from the unit above only at such a unit),
// never one below it.
template <bool kAscii, typename Ch>
constexpr std::uint64_t ends_run(std::uint64_t w) {
  using L = Lanes<Ch>;
  const std::uint64_t special = (w - L::kOnes * 0x20) | ((w ^ L::kOnes * '"') - L::kOnes) |
                                ((w ^ L::kOnes * '\\') - L::kOnes);
  // A unit with its top bit set sets it in its differences without
  // borrowing: beyond ASCII, it ends a run only when |kAscii|.
  if constexpr (!kAscii) return special & ~w & L::kSign;
  if constexpr (sizeof(Ch) == 1) return (special | w) & L::kSign;
  return (special & ~w & L::kSign) | (w & L::kBeyond);
}

// stops_run: the unit |c| ends such a run (ends_run's rule for one unit).
template <bool kAscii>
constexpr bool stops_run(std::uint32_t c) {
  return c == '"' || c == '\\' || c < 0x20 || (kAscii && c >= 0x80);
}

// run_words passes the words of [s + j, s + n) in which no unit ends a
// run, and returns where it stopped: every unit before that stands for
// itself. The little-endian form stops at the first unit that ends a run,
// or where no whole word is left; the other form at the start of the word
// that holds that unit.
template <bool kAscii, std::endian Order = std::endian::native, typename Ch>
std::size_t run_words(const Ch* s, std::size_t j, std::size_t n) {
  constexpr std::size_t kUnits = Lanes<Ch>::kUnits;
  for (; j + kUnits <= n; j += kUnits) {
    if (const std::uint64_t flags = ends_run<kAscii, Ch>(word_at(s + j))) {
      if constexpr (Order == std::endian::little) {
        static_assert(Order == std::endian::native, "the word holds the first unit low");
        j += static_cast<std::size_t>(std::countr_zero(flags)) / (8 * sizeof(Ch));
      }
      break;
    }
  }
  return j;
}

#if defined(__SSE2__)
// marks16 is the mask of the sixteen bytes at |p| that end a run, a bit a
// byte (the first byte the lowest bit).
template <bool kAscii>
unsigned marks16(const unsigned char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i marks =
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  // Compared as signed bytes, those beyond ASCII stand below the controls.
  __m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  if constexpr (!kAscii) low = _mm_andnot_si128(_mm_cmplt_epi8(v, _mm_setzero_si128()), low);
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(marks, low)));
}
#endif

// run_end is the place of the first unit of [s + j, s + n) that ends a
// run, n when none does: sixteen bytes at a time where the machine
// compares sixteen at once, else a word at a time, units of four bytes one
// at a time.
template <bool kAscii, typename Ch>
std::size_t run_end(const Ch* s, std::size_t j, std::size_t n) {
  if constexpr (sizeof(Ch) == 1) {
#if defined(__SSE2__)
    const auto* b = reinterpret_cast<const unsigned char*>(s);
    for (; j + 16 <= n; j += 16)
      if (const unsigned m = marks16<kAscii>(b + j))
        return j + static_cast<std::size_t>(std::countr_zero(m));
#endif
  }
  if constexpr (sizeof(Ch) <= 2) j = run_words<kAscii>(s, j, n);
  while (j < n && !stops_run<kAscii>(s[j])) ++j;
  return j;
}

}  // namespace detail

// is_utf8: [s, s + n) is text that the strict decoder takes. ASCII is
// passed eight bytes at a time.
inline bool is_utf8(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    for (; i + 8 <= n; i += 8)
      if (detail::word_at(s + i) & detail::Lanes<unsigned char>::kSign) break;
    while (i < n && s[i] < 0x80) ++i;
    if (i == n) break;
    std::uint32_t cp;
    const std::size_t len = utf8_sequence(s + i, n - i, cp);
    if (!len) return false;
    i += len;
  }
  return true;
}

// The words that stand for values: null, true, false, NaN, Infinity and
// -Infinity.
enum class Literal : std::uint8_t { None, Null, True, False, NaN, Infinity, MinusInfinity };
inline constexpr std::string_view kLiteralText[] = {"",    "null",     "true",     "false",
                                                    "NaN", "Infinity", "-Infinity"};

// escaped_letter is the character that the escape \|c| stands for (other
// than \u), or -1 when there is no such escape.
constexpr int escaped_letter(std::uint32_t c) {
  switch (c) {
    case '"':
    case '\\':
    case '/':
      return static_cast<int>(c);
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return -1;
  }
}

// Grammar applies the rules to one text of code units |Ch|: one unit a
// character, or for char8_t a byte of UTF-8. Positions are those of units.
template <typename Ch>
class Grammar {
  static_assert(std::is_unsigned_v<Ch>, "code units are unsigned");

 public:
  Grammar(const Ch* s, std::size_t n) : s_(s), n_(n) {}

 protected:
  static constexpr bool kUtf8 = std::is_same_v<Ch, char8_t>;

  // bom_end is where the text starts past a byte-order mark, if any.
  std::size_t bom_end() const {
    if constexpr (kUtf8) {
      return n_ >= 3 && s_[0] == 0xef && s_[1] == 0xbb && s_[2] == 0xbf ? 3 : 0;
    } else {
      return n_ > 0 && static_cast<std::uint32_t>(s_[0]) == 0xfeff ? 1 : 0;
    }
  }

  // at is the unit at |i|, or 0 past the end (a NUL is a unit that no rule
  // takes where at() is asked).
  Ch at(std::size_t i) const { return i < n_ ? s_[i] : Ch{0}; }

  // Blanks: space, tab, line feed and carriage return.
  static bool is_blank(Ch c) {
    constexpr std::uint64_t kBlanks = std::uint64_t{1} << ' ' | std::uint64_t{1} << '\t' |
                                      std::uint64_t{1} << '\n' | std::uint64_t{1} << '\r';
    return c <= ' ' && (kBlanks >> c & 1);
  }
  void skip_ws(std::size_t& i) const {
    while (i < n_ && is_blank(s_[i])) ++i;
  }

  bool is_digit(std::size_t i) const { return i < n_ && s_[i] >= '0' && s_[i] <= '9'; }

  // match: the units at |i| are those of the ASCII text |lit|.
  bool match(std::size_t i, std::string_view lit) const {
    if (n_ - i < lit.size()) return false;
    std::size_t k = 0;
    if constexpr (sizeof(Ch) == 1) {
      // Eight bytes at a time, in place: a literal is a few dozen at most.
      // The last word of one of eight or more overlaps the one before, and
      // one of four to eight is read as two words of four that overlap.
      auto same = [&](std::size_t at, auto word) {
        decltype(word) a, b;
        std::memcpy(&a, s_ + i + at, sizeof a);
        std::memcpy(&b, lit.data() + at, sizeof b);
        return a == b;
      };
      const std::size_t m = lit.size();
      if (m >= 8) {
        for (; k + 8 < m; k += 8)
          if (!same(k, std::uint64_t{})) return false;
        return same(m - 8, std::uint64_t{});
      }
      if (m >= 4) return same(0, std::uint32_t{}) && same(m - 4, std::uint32_t{});
    }
    for (; k < lit.size(); ++k) {
      if (s_[i + k] != static_cast<unsigned char>(lit[k])) return false;
    }
    return true;
  }

  // literal_at is the literal that stands at |i|, Literal::None for none.
  Literal literal_at(std::size_t i) const {
    static constexpr auto kByFirst = [] {
      std::array<Literal, 128> by{};  // Literal::None where none starts
      for (int k = 1; k < static_cast<int>(std::size(kLiteralText)); ++k)
        by[static_cast<unsigned char>(kLiteralText[k][0])] = static_cast<Literal>(k);
      return by;
    }();
    const std::uint32_t c = at(i);
    const Literal lit = c < kByFirst.size() ? kByFirst[c] : Literal::None;
    return lit != Literal::None && match(i, kLiteralText[static_cast<int>(lit)]) ? lit
                                                                                 : Literal::None;
  }

  // NumberText is where the digits of a number's integer part start and
  // end, where its whole text ends, and whether it has a fraction or an
  // exponent.
  struct NumberText {
    std::size_t digits, int_end, end;
    bool is_float;

    // small: an integer of at most kSmallDigits digits, which a reader
    // makes a number of 64 bits; a longer one it makes from its text.
    static constexpr std::size_t kSmallDigits = 18;
    bool small() const { return !is_float && int_end - digits <= kSmallDigits; }
  };

  // scan_number reads the number at |i| (a sign or a digit stands there) by
  // the grammar; false, with |stop| the place to report, where none stands.
  // A fraction's point or an exponent's letter without digits after it
  // ends the number before it.
  bool scan_number(std::size_t i, NumberText& t, std::size_t& stop) const {
    std::size_t j = i;
    if (s_[j] == '-') ++j;
    if (j >= n_) {
      stop = i;
      return false;
    }
    t.digits = j;
    if (s_[j] >= '1' && s_[j] <= '9') {
      while (is_digit(j)) ++j;
    } else if (s_[j] == '0') {
      ++j;
    } else {
      stop = j;
      return false;
    }
    t.int_end = j;
    t.is_float = false;
    if (j + 1 < n_ && s_[j] == '.' && is_digit(j + 1)) {
      j += 2;
      while (is_digit(j)) ++j;
      t.is_float = true;
    }
    if (j + 1 < n_ && (s_[j] == 'e' || s_[j] == 'E')) {
      std::size_t e = j + 1;
      if (e < n_ && (s_[e] == '+' || s_[e] == '-')) ++e;
      if (is_digit(e)) {
        while (is_digit(e)) ++e;
        j = e;
        t.is_float = true;
      }
    }
    t.end = j;
    return true;
  }

  // hex4 reads the four hexadecimal digits at |i|.
  bool hex4(std::size_t i, std::uint32_t& out) const {
    if (i > n_ || n_ - i < 4) return false;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const unsigned d = hex::value(s_[i + k]);
      if (d == hex::kNone) return false;
      v = (v << 4) | d;
    }
    out = v;
    return true;
  }

  // plain_end is the place of the first unit from |j| on that ends a run
  // of a string's characters that stand for themselves: a quotation mark,
  // a backslash or a control character (the end of the text when none
  // does); plain_ascii_end stops at a character beyond ASCII too.
  std::size_t plain_end(std::size_t j) const { return detail::run_end<false>(s_, j, n_); }
  std::size_t plain_ascii_end(std::size_t j) const { return detail::run_end<true>(s_, j, n_); }

 protected:
  const Ch* s_;
  std::size_t n_;
};

}  // namespace velna::json
