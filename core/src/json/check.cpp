#include "velna/json/check.h"

#include <algorithm>
#include <bitset>
#include <cstdint>

#include "velna/json/grammar.h"

namespace velna::json {
namespace {

// Checker walks the text once, without recursion: it keeps which kind of
// container stands open at each depth. What every value and member meets
// (strings, the marks between them, containers) is read inline in the
// walk; what is rarer (escapes, characters beyond ASCII, numbers,
// literals) apart.
class Checker : Grammar<char8_t> {
 public:
  Checker(const char8_t* s, std::size_t n) : Grammar(s, n) {}

  Verdict run();

 private:
  // The steps apart from the walk take the place where they start and
  // give the place past what they passed, kNoPos where the text fails.
  std::size_t scalar(std::size_t i);
  std::size_t string_rest(std::size_t j);

  // string passes the string whose quotation mark is at |i|.
  [[gnu::always_inline]] bool string(std::size_t& i) {
    const std::size_t j = plain_ascii_end(i + 1);
    i = at(j) == '"' ? j + 1 : string_rest(j);
    return i != kNoPos;
  }

  // pass passes |mark| with the blanks around it; the mark and one space
  // before what follows, as writers put them between values, at once.
  [[gnu::always_inline]] bool pass(std::size_t& i, char8_t mark) {
    if (i + 2 < n_ && s_[i] == mark && s_[i + 1] == ' ' && s_[i + 2] > ' ') {
      i += 2;
      return true;
    }
    skip_ws(i);
    if (at(i) != mark) return false;
    ++i;
    skip_ws(i);
    return true;
  }

  // Nesting is the containers open: how many, and whether the innermost
  // is an object (else an array).
  struct Nesting {
    std::size_t depth = 0;
    bool object = false;
    char8_t closing() const { return object ? '}' : ']'; }
  };

  // open opens the container whose mark is |mark|; false when it would
  // nest deeper than the bound.
  [[gnu::always_inline]] bool open(Nesting& at, char8_t mark) {
    if (at.depth == kMaxDepth) return false;
    at.object = mark == '{';
    objects_[at.depth++] = at.object;
    deepest_ = std::max(deepest_, at.depth);
    return true;
  }
  [[gnu::always_inline]] void close(Nesting& at) {
    --at.depth;
    at.object = at.depth > 0 && objects_[at.depth - 1];
  }

  bool after_value(std::size_t& i, Nesting& at);

  std::bitset<kMaxDepth> objects_;  // for each depth open: an object
  std::size_t deepest_ = 0;
  std::size_t longest_digits_ = NumberText::kSmallDigits;
  std::string_view longest_integer_;
};

Verdict Checker::run() {
  std::size_t i = bom_end();
  skip_ws(i);
  Nesting nesting;
  // At each turn a value stands at |i|, or, when |name|, a member's name.
  for (bool name = false;;) {
    const char8_t c = at(i);
    if (c == '"') {
      if (!string(i)) return {};
      if (name) {
        if (!pass(i, ':')) return {};
        name = false;
        continue;
      }
    } else if (name) {
      return {};
    } else if (c == '{' || c == '[') {
      if (!open(nesting, c)) return {};
      ++i;
      skip_ws(i);
      if (at(i) != nesting.closing()) {
        name = nesting.object;
        continue;
      }
      ++i;  // an empty one, passed whole
      close(nesting);
    } else if ((i = scalar(i)) == kNoPos) {
      return {};
    }
    if (!after_value(i, nesting)) return {};
    if (nesting.depth == 0) {
      if (i != n_) return {};
      return {true, deepest_, longest_integer_};
    }
    name = nesting.object;
  }
}

// after_value passes what follows a whole value: the marks that close
// containers, and a comma and the blanks after it (none at the end).
[[gnu::always_inline]] inline bool Checker::after_value(std::size_t& i, Nesting& nesting) {
  for (;;) {
    if (nesting.depth == 0) {
      skip_ws(i);
      return true;
    }
    if (pass(i, ',')) return true;
    if (at(i) != nesting.closing()) return false;
    ++i;
    close(nesting);
  }
}

std::size_t Checker::scalar(std::size_t i) {
  if (const Literal lit = literal_at(i); lit != Literal::None)
    return i + kLiteralText[static_cast<int>(lit)].size();
  NumberText t;
  std::size_t stop;
  if ((at(i) != '-' && !is_digit(i)) || !scan_number(i, t, stop)) return kNoPos;
  if (!t.is_float && t.int_end - t.digits > longest_digits_) {
    longest_digits_ = t.int_end - t.digits;
    longest_integer_ = std::string_view(reinterpret_cast<const char*>(s_ + i), t.int_end - i);
  }
  return t.end;
}

// string_rest passes the rest of a string from |j|, where a run of plain
// ASCII in it ends.
std::size_t Checker::string_rest(std::size_t j) {
  for (;; j = plain_ascii_end(j)) {
    const char8_t c = at(j);
    if (c == '"') return j + 1;
    if (c == '\\') {
      const char8_t e = at(j + 1);
      std::uint32_t unit;
      if (e == 'u' ? !hex4(j + 2, unit) : escaped_letter(e) < 0) return kNoPos;
      j += e == 'u' ? 6 : 2;
    } else if (c >= 0x80) {
      std::uint32_t cp;
      const std::size_t len =
          utf8_sequence(reinterpret_cast<const unsigned char*>(s_ + j), n_ - j, cp);
      if (!len) return kNoPos;
      j += len;
    } else {
      return kNoPos;  // a control character, or the end of the text
    }
  }
}

}  // namespace

Verdict check(const char8_t* s, std::size_t n) { return Checker(s, n).run(); }

}  // namespace velna::json
