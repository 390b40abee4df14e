#include "velna/json/check.h"

#include <algorithm>
#include <bitset>
#include <cstdint>

#include "velna/json/grammar.h"

namespace velna::json {
namespace {

// Checker walks the text once, without recursion: it keeps which kind of
// container stands open at each depth. What every value and member meets
// (strings, the marks between them) is read inline in the walk; what is
// rarer (escapes, characters beyond ASCII, numbers, literals, containers)
// apart.
class Checker : Grammar<char8_t> {
 public:
  Checker(const char8_t* s, std::size_t n) : Grammar(s, n) {}

  Verdict run();

 private:
  // The steps apart from the walk take the place where they start and
  // give the place past what they passed, kNoPos where the text fails.
  std::size_t open(std::size_t i, bool object);
  std::size_t close(std::size_t i);
  std::size_t scalar(std::size_t i);
  std::size_t string_rest(std::size_t j);

  // string passes the string whose quotation mark is at |i|.
  [[gnu::always_inline]] bool string(std::size_t& i) {
    const std::size_t j = plain_ascii_end(i + 1);
    i = at(j) == '"' ? j + 1 : string_rest(j);
    return i != kNoPos;
  }

  // pass passes |mark| with the blanks around it; the mark and one space,
  // as writers put them between values, at once.
  [[gnu::always_inline]] bool pass(std::size_t& i, char8_t mark) {
    if (i + 1 < n_ && s_[i] == mark && s_[i + 1] == ' ') {
      i += 2;
    } else {
      skip_ws(i);
      if (at(i) != mark) return false;
      ++i;
    }
    skip_ws(i);
    return true;
  }

  std::bitset<kMaxDepth> objects_;  // for each depth open: an object (else an array)
  std::size_t depth_ = 0;
  bool in_object_ = false;  // the innermost container open is an object
  std::size_t longest_digits_ = NumberText::kSmallDigits;
  Verdict verdict_;
};

Verdict Checker::run() {
  std::size_t i = bom_end();
  skip_ws(i);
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
      i = open(i, c == '{');
      if (i == kNoPos) return {};
      if (at(i) != (in_object_ ? '}' : ']')) {
        name = in_object_;
        continue;
      }
      i = close(i);  // an empty one, passed whole
    } else if ((i = scalar(i)) == kNoPos) {
      return {};
    }
    // What follows a whole value: a comma and the next value, or the marks
    // that close containers, or the end.
    for (;;) {
      if (depth_ == 0) {
        skip_ws(i);
        if (i != n_) return {};
        verdict_.json = true;
        return verdict_;
      }
      if (pass(i, ',')) break;
      if ((i = close(i)) == kNoPos) return {};
    }
    name = in_object_;
  }
}

// open opens the container whose mark is at |i|, and passes the mark and
// the blanks after it.
std::size_t Checker::open(std::size_t i, bool object) {
  if (depth_ == kMaxDepth) return kNoPos;
  objects_[depth_++] = object;
  in_object_ = object;
  verdict_.depth = std::max(verdict_.depth, depth_);
  ++i;
  skip_ws(i);
  return i;
}

// close passes the mark at |i| that closes the innermost container.
std::size_t Checker::close(std::size_t i) {
  if (at(i) != (in_object_ ? '}' : ']')) return kNoPos;
  --depth_;
  in_object_ = depth_ > 0 && objects_[depth_ - 1];
  return i + 1;
}

std::size_t Checker::scalar(std::size_t i) {
  if (const Literal lit = literal_at(i); lit != Literal::None)
    return i + kLiteralText[static_cast<int>(lit)].size();
  NumberText t;
  std::size_t stop;
  if ((at(i) != '-' && !is_digit(i)) || !scan_number(i, t, stop)) return kNoPos;
  if (!t.is_float && t.int_end - t.digits > longest_digits_) {
    longest_digits_ = t.int_end - t.digits;
    verdict_.longest_integer =
        std::string_view(reinterpret_cast<const char*>(s_ + i), t.int_end - i);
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
