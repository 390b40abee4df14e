// Checking that UTF-8 text is JSON without reading any value out of it:
// for a caller that must know that an answer is JSON before whoever reads
// it does. The grammar is json/grammar.h's, as Parser's is.
#pragma once

#include <cstddef>
#include <string_view>

namespace velna::json {

// Verdict is what check found of a text.
struct Verdict {
  // The text is one JSON document as Parser reads it (a byte-order mark
  // passed), nested no deeper than kMaxDepth, and every string's bytes are
  // UTF-8 that the strict decoder takes.
  bool json = false;
  // For a caller whose reading has bounds of its own: the deepest nesting
  // of arrays and objects, and of the integers longer than a number of 64
  // bits holds (beyond NumberText::kSmallDigits digits), the first longest
  // one's text ("-" and digits; empty for none). Set when |json|.
  std::size_t depth = 0;
  std::string_view longest_integer;
};

// check judges the UTF-8 text [s, s + n) by the grammar alone: strings are
// scanned eight bytes at a time, UTF-8 is decoded only where a byte beyond
// ASCII stands, numbers are not converted.
Verdict check(const char8_t* s, std::size_t n);

}  // namespace velna::json
