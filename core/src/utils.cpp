/*
 * Pads bytes to a block size, rates credential strength, checks report portion names and parses
 * identifier text into a Uuid. pad sizes its buffer with padded_size and fills it through
 * pad_into. parse_uuid first tries the fixed 36- and 32-character forms. Only after those fail
 * does it strip prefixes, braces and dashes and read what is left as one hex integer.
 */
#include "velna/utils.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "velna/error.h"
#include "velna/hex.h"
#include "velna/log.h"

namespace velna::utils {

std::size_t padded_size(std::size_t size, std::size_t length) {
  if (length == 0) throw InvalidArgument("pad length must be positive");
  // fill is always between 1 and length, so input already on a block boundary still gains a whole
  // block: size 16 with length 8 gives fill 8 and 24, while size 5 gives fill 3 and 8.
  const std::size_t fill = length - size % length;
  if (fill > std::numeric_limits<std::size_t>::max() - size)
    throw std::length_error("padded length does not fit");
  return size + fill;
}

// out must hold padded_size(s.size(), length) bytes; the input is copied first and every byte
// after it is set to zero.
void pad_into(ByteView s, std::size_t length, std::uint8_t* out) {
  const std::size_t n = padded_size(s.size(), length);
  std::copy(s.begin(), s.end(), out);
  std::fill(out + s.size(), out + n, std::uint8_t{0});
}

Bytes pad(ByteView s, std::size_t length) {
  Bytes out(padded_size(s.size(), length));
  pad_into(s, length, out.data());
  return out;
}

int credential_classes(std::string_view text) {
  bool upper = false, lower = false, digit = false, special = false;
  static constexpr std::string_view kSpecials = ".!@#$%^&*()_";
  for (char c : text) {
    if (c >= 'A' && c <= 'Z')
      upper = true;
    else if (c >= 'a' && c <= 'z')
      lower = true;
    else if (c >= '0' && c <= '9')
      digit = true;
    else if (kSpecials.find(c) != std::string_view::npos)
      special = true;
  }
  // The sum of the four flags, 0 to 4; characters outside ASCII letters, digits and kSpecials add
  // nothing, so "Ab1!" gives 4 and "ab" gives 1.
  return upper + lower + digit + special;
}

bool meets_credential_rule(std::string_view text, std::size_t length) {
  // The length is taken as the caller gives it, not from text.size().
  return length >= kMinCredentialLength && credential_classes(text) >= kCredentialClassThreshold;
}

bool is_valid_portion(std::string_view portion) {
  return portion == "all" || portion == "header" || portion == "content" || portion == "metadata";
}

void reject_portion() {
  static const std::string message =
      "Invalid portion.  Must be one of {'all', 'header', 'content', 'metadata'}.";
  log::write(kLogger, log::Level::Error, message);
  // Always throws after logging, so a call to it never returns.
  throw InvalidArgument(message);
}

namespace {

// erase_all drops every occurrence of |what| from |s|, left to right.
void erase_all(std::string& s, std::string_view what) {
  std::string out;
  std::size_t from = 0;
  // Each search resumes past the previous match, so occurrences never overlap.
  for (std::size_t at; (at = s.find(what, from)) != std::string::npos; from = at + what.size())
    out.append(s, from, at - from);
  out.append(s, from, std::string::npos);
  s = std::move(out);
}

// hex_integer reads |s| as hexadecimal integer text (hex::read_integer) of
// at most 128 bits.
std::optional<Uuid> hex_integer(std::string_view s) {
  Uuid out{};
  // 32 characters hold at most 32 digits: the value fits 128 bits.
  const bool read = hex::read_integer(s, [&](unsigned d) {
    // Each digit shifts the 16-byte big-endian value left one nibble: byte k takes the high nibble
    // of byte k+1, still unshifted because k rises, and the last byte takes d.
    for (std::size_t k = 0; k < 16; ++k)
      out[k] = static_cast<std::uint8_t>(out[k] << 4 | (k + 1 < 16 ? out[k + 1] >> 4 : d));
  });
  if (!read) return std::nullopt;
  return out;
}

// canonical reads the 8-4-4-4-12 form, the one nearly every text takes.
std::optional<Uuid> canonical(std::string_view t) {
  if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-')
    return std::nullopt;
  // Holds the 32 digits without the dashes at 8, 13, 18 and 23; each decode8 call then turns 8
  // digits into 4 bytes.
  char digits[32];
  std::memcpy(digits, t.data(), 8);
  std::memcpy(digits + 8, t.data() + 9, 4);
  std::memcpy(digits + 12, t.data() + 14, 4);
  std::memcpy(digits + 16, t.data() + 19, 4);
  std::memcpy(digits + 20, t.data() + 24, 12);
  Uuid out;
  for (std::size_t k = 0; k < 4; ++k)
    if (!hex::decode8(digits + 8 * k, out.data() + 4 * k)) return std::nullopt;
  return out;
}

// digits_only reads the 32 digits alone, the form the local store writes;
// any other text of 32 characters takes the general way.
std::optional<Uuid> digits_only(std::string_view t) {
  if (t.size() != 32) return std::nullopt;
  Uuid out;
  for (std::size_t k = 0; k < 4; ++k)
    if (!hex::decode8(t.data() + 8 * k, out.data() + 4 * k)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<Uuid> parse_canonical_uuid(std::string_view text) { return canonical(text); }

std::optional<Uuid> parse_uuid(std::string_view text) {
  if (auto id = canonical(text)) return id;
  if (auto id = digits_only(text)) return id;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  std::string s(text);
  // Prefixes are dropped wherever they stand, so "{urn:uuid:X}" becomes "{X}" before its braces
  // are trimmed.
  erase_all(s, "urn:");
  erase_all(s, "uuid:");
  const std::size_t first = s.find_first_not_of("{}");
  // Text made only of braces leaves nothing to read.
  if (first == std::string::npos) return std::nullopt;
  s = s.substr(first, s.find_last_not_of("{}") - first + 1);
  erase_all(s, "-");
  // Dashes may stand anywhere, but exactly 32 digits must remain.
  if (s.size() != 32) return std::nullopt;
  return hex_integer(s);
}

}  // namespace velna::utils
