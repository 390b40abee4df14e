// check: the verdict on UTF-8 text is the JSON reader's, on tables of
// documents and on generated (seeded) ones, mutated byte by byte; the
// scans of a string's plain run stop where the rule says, word by word.
#include "velna/json/check.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "velna/json/grammar.h"
#include "velna/json/text.h"

namespace velna::json {
namespace {

// Reading is what the reader tells of a text: whether it is JSON, how deep
// it nests, and the digits of its longest integer beyond 18 digits.
struct Reading {
  // Set only when the reader accepts the text; a rejected text keeps false here, zero depth and an
  // empty longest, so check must report the same for failures.
  bool json = false;
  std::size_t depth = 0;
  // Empty unless some integer has more than 18 digits, sign not counted.
  std::string longest;
};

// Counter builds nothing but what Reading holds; a string's units it takes
// as they are (the text was decoded before).
template <typename Ch>
struct Counter {
  // Each callback returns ok true, so the reader can only fail on grammar, depth or encoding,
  // never because this builder refused a value.
  struct Value {
    bool ok = false;
    explicit operator bool() const { return ok; }
  };
  // longest_digits starts at 18, so only integers of 19 or more digits are kept. Because the test
  // is strict, the first of several equally long integers wins.
  std::size_t open = 0, deepest = 0, longest_digits = 18;
  std::string longest;

  Value null() { return {true}; }
  Value boolean(bool) { return {true}; }
  Value real(double) { return {true}; }
  Value integer(std::int64_t) { return {true}; }
  Value big_integer(std::string_view digits) {
    // The sign is not counted: "-1234567890123456789" has 20 characters and n is 19, which beats
    // 18 and is recorded with its sign.
    const std::size_t n = digits.size() - (digits[0] == '-');
    if (n > longest_digits) {
      longest_digits = n;
      longest = digits;
    }
    return {true};
  }
  Value plain_string(const Ch*, std::size_t, std::size_t) { return {true}; }
  Value string(std::u32string_view) { return {true}; }
  Value array() { return {true}; }
  bool push(Value&, Value) { return true; }
  Value object() { return {true}; }
  bool member(Value&, Value, Value) { return true; }
  // deepest is the greatest number of containers open at once: "[[]]" opens 1, then 2, so the
  // depth is 2.
  bool enter(Container) {
    deepest = std::max(deepest, ++open);
    return true;
  }
  void leave() { --open; }
  // The failure callbacks record nothing; read judges only by what parse returns.
  void too_deep(Container) {}
  void syntax_error(std::string_view, std::size_t, std::size_t) {}
  void not_utf8(std::size_t) {}
};

// read is the reader's verdict on the bytes |text|: decoded as the strict
// decoder decodes them (a failure for bytes that are not UTF-8), then read.
Reading read(const std::string& text) {
  // The text becomes one code point per unit, so the reader is run on char32_t and never sees
  // UTF-8 bytes.
  std::u32string units;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    // Bytes below 0x80 are their own code point and take one byte.
    std::uint32_t cp = s[i];
    std::size_t len = 1;
    // A zero length from utf8_sequence means no valid sequence starts at i; the whole text is then
    // not JSON and a default Reading is returned.
    if (cp >= 0x80 && !(len = utf8_sequence(s + i, text.size() - i, cp))) return {};
    units.push_back(cp);
    i += len;
  }
  Counter<char32_t> c;
  Reading r;
  r.json =
      static_cast<bool>(Parser<char32_t, Counter<char32_t>>(units.data(), units.size(), c).parse());
  // Depth and longest integer are copied only on success, matching the defaults of a failure.
  if (r.json) {
    r.depth = c.deepest;
    r.longest = c.longest;
  }
  return r;
}

// Adapts check's Verdict to a Reading so both results compare field by field.
Reading checked(const std::string& text) {
  const Verdict v = check(reinterpret_cast<const char8_t*>(text.data()), text.size());
  return {v.json, v.depth, std::string(v.longest_integer)};
}

// Each field is compared separately, with the text printed on a mismatch so control and high bytes
// show.
void expect_same(const std::string& text) {
  const Reading want = read(text), got = checked(text);
  EXPECT_EQ(got.json, want.json) << testing::PrintToString(text);
  EXPECT_EQ(got.depth, want.depth) << testing::PrintToString(text);
  EXPECT_EQ(got.longest, want.longest) << testing::PrintToString(text);
}

TEST(JsonCheck, JudgesTextAsTheReaderDoes) {
  // Thirty digits, well past the 18 that Counter records from.
  const std::string big(30, '7');
  const char* const cases[] = {"",
                               " ",
                               "1",
                               " 1 ",
                               "-0",
                               "-",
                               "01",
                               "1.",
                               "1.5",
                               "1e5",
                               "1E+5",
                               "1e",
                               "1e+",
                               ".5",
                               "+1",
                               "-Infinity",
                               "-Inf",
                               "Infinity",
                               "NaN",
                               "nan",
                               "null",
                               "nul",
                               "nullx",
                               "true",
                               "false",
                               "truex",
                               "\"\"",
                               "\"abc",
                               "\"a\\\"b\"",
                               "\"\\/\\b\\f\\n\\r\\t\\\\\"",
                               "\"\\x\"",
                               "\"\\u12g4\"",
                               "\"\\u12\"",
                               "\"\\uD83D\\uDE00\"",
                               "\"\\ud83d\"",
                               "\"\\ud83d\\u12\"",
                               "\"a\tb\"",
                               "\"\x7f\"",
                               "\"\x1f\"",
                               "[]",
                               "[ ]",
                               "[1,]",
                               "[,1]",
                               "[1 2]",
                               "[1,2]",
                               "[[[]]]",
                               "[[]",
                               "{}",
                               "{ }",
                               "{\"a\":1}",
                               "{\"a\" : 1 , \"b\":[true]}",
                               "{\"a\":1,}",
                               "{\"a\" 1}",
                               "{\"a\":}",
                               "{1:2}",
                               "{\"a\":1 \"b\":2}",
                               "{,}",
                               "[1]]",
                               "[1]x",
                               "{\"a\":[}]",
                               "[\"a\",{\"b\":null}]",
                               "\xef\xbb\xbf[1]",
                               "\xef\xbb\xbf",
                               "\xef\xbb[1]",
                               " \xef\xbb\xbf[1]",
                               "\"caf\xc3\xa9\"",
                               "\"\xc3\"",
                               "\"\xc0\x80\"",
                               "\"\xed\xa0\x80\"",
                               "\"\xf4\x90\x80\x80\"",
                               "\"\xf0\x9f\x98\x80\"",
                               "\"\\n\xe2\x82\"",
                               "[\xc3\xa9]",
                               "\xc2\xa0[1]",
                               "[1]\xc2\xa0",
                               "[1, \"\x80\"]",
                               "[1,\n2,\r3,\t4]",
                               "[1,\x0b2]",
                               "[\"a\" , \"b\"]"};
  // These cases are C strings and end at their first NUL, which is why texts holding a NUL are
  // built below with explicit lengths.
  for (const char* doc : cases) expect_same(doc);
  // In the second document the lengths are 30, 31 and 32 digits, so longest ends as "-" followed
  // by 32 sevens. Among the 18-, 18- and 19-digit integers, only the last passes Counter's
  // threshold of 18.
  for (const std::string& doc :
       {"[" + big + "]", "[-" + big + ", " + big + "7, -" + big + "77]",
        "[" + big + "e1, " + big + ".5]",
        std::string("[123456789012345678, -123456789012345678, 1234567890123456789]"),
        std::string("\0", 1), std::string("[1,\0]", 5), std::string("\"a\0\"", 4)})
    expect_same(doc);
}

// mutate changes |doc| at one place: a byte replaced by one that the
// grammar cares about, a byte taken out, one put in, or the text cut.
std::string mutate(std::string doc, std::mt19937& rng) {
  // Built in a lambda so a NUL byte can be appended. A C string literal would end there, and the
  // NUL is a byte the reader must reject.
  static const std::string kBytes = [] {
    std::string b = "\"\\{}[],: \t\n\r0-.eE+unlt\x01\x1f\x7f\x80\xbf\xc3\xe2\xed\xf0\xff";
    b += '\0';
    return b;
  }();
  // An empty text can only grow: it becomes a single byte from kBytes.
  if (doc.empty()) return std::string(1, kBytes[rng() % kBytes.size()]);
  // at lies in [0, size), so every edit below stays inside the text.
  const std::size_t at = rng() % doc.size();
  switch (rng() % 4) {
    case 0:
      doc[at] = kBytes[rng() % kBytes.size()];
      break;
    case 1:
      doc.erase(at, 1);
      break;
    case 2:
      doc.insert(doc.begin() + static_cast<std::ptrdiff_t>(at), kBytes[rng() % kBytes.size()]);
      break;
    default:
      // Cuts the text to its first at bytes; an at of 0 leaves it empty.
      doc.resize(at);
      break;
  }
  return doc;
}

// document writes a random value of at most |depth| levels, with blanks,
// escapes, UTF-8 and long plain runs, as writers and hands write them.
std::string document(std::mt19937& rng, int depth) {
  // Chooses one option uniformly with the shared generator, so one seed replays the same
  // documents.
  auto pick = [&](std::initializer_list<const char*> options) {
    return std::string(options.begin()[rng() % options.size()]);
  };
  // The empty option is listed twice, so no blank is chosen two times in five.
  auto blank = [&] { return pick({"", "", " ", "\n  ", "\t"}); };
  // With depth left there are eight choices and cases 5 to 7 make containers; at zero depth only
  // scalars and the key-with-blanks case remain. A top depth of 4 therefore nests containers at
  // most 4 deep.
  switch (depth > 0 ? rng() % 8 : rng() % 5) {
    case 0:
      return pick({"null", "true", "false", "NaN", "-Infinity", "Infinity"});
    case 1:
      return pick({"0", "-12", "3.25", "1e-7", "-0.0E+3", "123456789012345678",
                   "-1234567890123456789012", "98765432109876543210"});
    case 2:
    case 3: {
      std::string s = "\"";
      // From 0 to 39 pieces, each an ASCII byte, an escape, raw UTF-8 or a 16-byte run of plain
      // characters.
      const std::size_t n = rng() % 40;
      for (std::size_t i = 0; i < n; ++i)
        s += pick({"a", "b", "Z", "0", " ", "~", "-", ":", "\\n", "\\\"", "\\\\", "\\u00e9",
                   "\\ud83d\\ude00", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                   "0123456789abcdef"});
      return s + "\"";
    }
    case 4:
      return blank() + "\"k\"" + blank();
    default: {
      const bool object = rng() % 2;
      std::string s = object ? "{" : "[";
      const std::size_t n = rng() % 5;
      for (std::size_t i = 0; i < n; ++i) {
        if (i) s += pick({",", ", ", " ,\n"});
        s += blank();
        // A key is drawn from document(rng, 0), so it is often not a string, and the object is
        // then not JSON.
        if (object) s += document(rng, 0) + blank() + pick({":", ": ", " : "});
        s += document(rng, depth - 1) + blank();
      }
      return s + (object ? "}" : "]");
    }
  }
}

TEST(JsonCheck, JudgesGeneratedTextAsTheReaderDoes) {
  // A fixed seed makes every run produce the same 20000 documents.
  std::mt19937 rng(20261213);
  std::size_t json = 0;
  for (int k = 0; k < 20000; ++k) {
    std::string doc = document(rng, 4);
    // Zero, one or two mutations, so roughly a third of the documents stay as generated.
    for (int m = rng() % 3; m > 0; --m) doc = mutate(doc, rng);
    expect_same(doc);
    json += read(doc).json;
  }
  // Guards against a generator or mutator that would mostly yield rejected texts and so test
  // little of the accepting paths.
  EXPECT_GT(json, 5000u) << "the generated texts are JSON often enough";
}

TEST(JsonCheck, NestingIsBoundedAsTheReaderBoundsIt) {
  // Nests arrays and then objects, each kMaxDepth levels deep around a single 1.
  for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{"{\"a\":", "}"}}) {
    std::string deepest;
    for (std::size_t i = 0; i < kMaxDepth; ++i) deepest += open;
    deepest += "1";
    for (std::size_t i = 0; i < kMaxDepth; ++i) deepest += close;
    const Verdict ok = check(reinterpret_cast<const char8_t*>(deepest.data()), deepest.size());
    EXPECT_TRUE(ok.json);
    EXPECT_EQ(ok.depth, kMaxDepth);
    // One more level than allowed must fail, for either kind of innermost container.
    const std::string deeper = "[" + deepest + "]";
    EXPECT_FALSE(check(reinterpret_cast<const char8_t*>(deeper.data()), deeper.size()).json);
  }
}

// stops is the rule that the word scans apply: what ends a run of a
// string's characters that stand for themselves.
bool stops(unsigned c, bool ascii) {
  // 0x7f does not stop a run; with ascii set, every byte from 0x80 up does.
  return c == '"' || c == '\\' || c < 0x20 || (ascii && c >= 0x80);
}

TEST(JsonCheck, WordScansStopAtTheFirstByteTheRuleStopsAt) {
  // Every byte value at every place of a word, behind plain bytes and in
  // front of bytes that stop a run as well (a borrow must not flag the
  // first one).
  for (unsigned c = 0; c < 256; ++c) {
    // Builds 'a' bytes before at, c at at, and the after byte from at + 1 on. For example, at 3
    // with c '"' and after 0x80 gives "aaa\"" followed by twelve 0x80 bytes.
    for (std::size_t at = 0; at < 16; ++at) {
      for (const unsigned char after : {'a', '"', '\x00', '\x80'}) {
        unsigned char bytes[16];
        std::fill(bytes, bytes + 16, 'a');
        bytes[at] = static_cast<unsigned char>(c);
        std::fill(bytes + at + 1, bytes + 16, after);
        for (const bool ascii : {false, true}) {
          // want is the index of the first byte that stops a run, or 16 if none does. It can be at
          // + 1 when c is plain but the after bytes stop.
          std::size_t want = 16;
          for (std::size_t i = 0; i < 16 && want == 16; ++i)
            if (stops(bytes[i], ascii)) want = i;
          // The word covers only the first 8 bytes, so its answer is capped at 8.
          const std::size_t want8 = std::min<std::size_t>(want, 8);
          // Only on a little-endian machine does the lowest flag bit belong to the earliest byte
          // in memory.
          if constexpr (std::endian::native == std::endian::little) {
            const std::uint64_t word = detail::word_at(bytes);
            const std::uint64_t flags = ascii ? detail::ends_run<true, unsigned char>(word)
                                              : detail::ends_run<false, unsigned char>(word);
            // The flag's bit index divided by 8 is the byte index: a lowest set bit of 23 means
            // byte 2.
            const std::size_t first = static_cast<std::size_t>(std::countr_zero(flags)) / 8;
            EXPECT_EQ(flags ? first : 8, want8) << c << " " << at << " " << ascii;
          }
          // run_end covers all 16 bytes from 0 and must stop exactly at want.
          const std::size_t end =
              ascii ? detail::run_end<true>(bytes, 0, 16) : detail::run_end<false>(bytes, 0, 16);
          EXPECT_EQ(end, want) << c << " " << at << " " << ascii;
        }
      }
    }
  }
}

}  // namespace
}  // namespace velna::json
