// Hexadecimal digits and the texts built from them, each form against a
// reader of the C library or a regular expression of its grammar, over
// every character and over generated texts.
#include "velna/hex.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "velna/bytes.h"

namespace {

namespace hex = velna::hex;
using namespace std::string_literals;

// digit_of is the value std::strtol gives the one character |c| in base
// 16, or -1.
int digit_of(char c) {
  const char text[2] = {c, '\0'};
  char* end = nullptr;
  const long v = std::strtol(text, &end, 16);
  return c != '\0' && end == text + 1 ? static_cast<int>(v) : -1;
}

// random_text is |n| characters drawn from |alphabet|.
std::string random_text(std::mt19937& rng, std::string_view alphabet, std::size_t n) {
  std::string out(n, '\0');
  for (char& c : out) c = alphabet[rng() % alphabet.size()];
  return out;
}

TEST(Hex, EveryCharacterHasTheValueTheLibraryReadsInIt) {
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    const int expected = digit_of(ch);
    EXPECT_EQ(hex::value(ch), expected < 0 ? hex::kNone : static_cast<unsigned>(expected)) << c;
    EXPECT_EQ(hex::is_digit(ch), expected >= 0) << c;
    // The same unit in a wider type reads alike; one past a byte whose low
    // byte is a digit is none.
    EXPECT_EQ(hex::value(static_cast<char16_t>(c)), hex::value(ch)) << c;
    EXPECT_EQ(hex::value(static_cast<char32_t>(c)), hex::value(ch)) << c;
    EXPECT_EQ(hex::value(static_cast<char16_t>(c + 0x100)), hex::kNone) << c;
    EXPECT_EQ(hex::value(static_cast<char32_t>(c + 0x10000)), hex::kNone) << c;
  }
  for (unsigned n = 0; n < 16; ++n) {
    EXPECT_EQ(digit_of(hex::kLower[n]), static_cast<int>(n));
    EXPECT_EQ(digit_of(hex::kUpper[n]), static_cast<int>(n));
  }
}

TEST(Hex, BytesWriteAndReadBackAsPrintfWritesThem) {
  std::mt19937 rng(33);
  for (std::size_t n = 0; n < 200; ++n) {
    velna::Bytes data(n);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    std::string lower, upper;
    for (std::uint8_t b : data) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", b);
      lower += two;
      std::snprintf(two, sizeof two, "%02X", b);
      upper += two;
    }
    EXPECT_EQ(velna::to_hex(data), lower);
    std::string written;
    for (std::uint8_t b : data) hex::append_byte(written, b, hex::kUpper);
    EXPECT_EQ(written, upper);
    EXPECT_EQ(hex::decode(lower), data);
    EXPECT_EQ(hex::decode(upper), data);
    if (n == 0) continue;
    // One character that is no digit, anywhere, or one character too many
    // or too few, and nothing reads.
    std::string bad = lower;
    bad[rng() % bad.size()] = "g/:@G`\x80 x"[rng() % 9];
    EXPECT_FALSE(hex::decode(bad).has_value()) << bad;
    EXPECT_FALSE(hex::decode(lower.substr(1)).has_value());
    EXPECT_FALSE(hex::decode(lower + "0").has_value());
  }
}

// decode8 in both its forms, against strtol a character at a time, over eight
// characters that are digits or their neighbours in the character set.
TEST(Hex, EightDigitsReadAlikeInEitherFormAsPairsRead) {
  std::mt19937 rng(8);
  const std::string digits = "0123456789abcdefABCDEF";
  const std::string near = "/:@G`g\x7f\x80\xb0\xc6\xe6 -xX";
  for (int round = 0; round < 200000; ++round) {
    std::string text = random_text(rng, digits, 8);
    for (int k = rng() % 3; k > 0; --k) text[rng() % 8] = near[rng() % near.size()];
    bool ok = true;
    std::uint8_t expected[4] = {};
    for (int n = 0; n < 4; ++n) {
      const int hi = digit_of(text[2 * n]), lo = digit_of(text[2 * n + 1]);
      ok = ok && hi >= 0 && lo >= 0;
      expected[n] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    std::uint8_t portable[4] = {};
    ASSERT_EQ(hex::decode8<std::endian::big>(text.data(), portable), ok) << text;
    const std::vector<std::uint8_t> want(expected, expected + 4);
    if (ok) {
      ASSERT_EQ(std::vector<std::uint8_t>(portable, portable + 4), want) << text;
    }
    if constexpr (std::endian::native == std::endian::little) {
      std::uint8_t word[4] = {};
      ASSERT_EQ(hex::decode8<std::endian::little>(text.data(), word), ok) << text;
      if (ok) {
        ASSERT_EQ(std::vector<std::uint8_t>(word, word + 4), want) << text;
      }
    }
  }
}

// read_integer against a regular expression of the runtime's grammar of
// int(text, 16), and the digits it passes against the text's own.
TEST(Hex, IntegerTextReadsAsItsGrammarSays) {
  const std::regex grammar(
      "^[ \\t\\n\\v\\f\\r]*[+-]?(0[xX]_?)?[0-9a-fA-F](_?[0-9a-fA-F])*[ \\t\\n\\v\\f\\r]*$");
  std::mt19937 rng(16);
  const std::string alphabet =
      "0aF9_xX+- \t\v\r\x1c\x1f"
      "g\0"s;
  std::size_t accepted = 0;
  for (int round = 0; round < 100000; ++round) {
    const std::string text = random_text(rng, alphabet, rng() % 9);
    std::string passed;
    const bool read = hex::read_integer(text, [&](unsigned d) { passed += hex::kLower[d]; });
    const bool expected = std::regex_match(text, grammar);
    ASSERT_EQ(read, expected) << "\"" << text << "\"";
    if (!read) continue;
    ++accepted;
    // The digits are those after the prefix, in order.
    std::string digits;
    std::size_t from = text.find_first_of("xX");
    from = from == std::string::npos ? 0 : from + 1;
    for (char c : text.substr(from))
      if (hex::is_digit(c)) digits += hex::kLower[hex::value(c)];
    EXPECT_EQ(passed, digits) << text;
  }
  EXPECT_GT(accepted, 1000u);  // the alphabet makes both kinds of text
}

}  // namespace
