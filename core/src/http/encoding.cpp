#include "velna/http/encoding.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "velna/hex.h"
#include "velna/http/client.h"
#include "velna/http/headers.h"

namespace velna::http {
namespace {

bool alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
void escape(std::string& out, unsigned char c) {
  out += '%';
  hex::append_byte(out, c, hex::kUpper);
}

}  // namespace

std::string quote_plus(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (alnum(c) || c == '_' || c == '.' || c == '-' || c == '~')
      out += ch;
    else if (c == ' ')
      out += '+';
    else
      escape(out, c);
  }
  return out;
}

std::string encode_query(const QueryItems& items) {
  std::string out;
  for (const auto& [key, value] : items) {
    if (!out.empty()) out += '&';
    out += quote_plus(key);
    out += '=';
    out += quote_plus(value);
  }
  return out;
}

std::string requote(std::string_view text) {
  static constexpr std::string_view kKept = "-._~!#$&'()*+,/:;=?@[]";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (alnum(c) || kKept.find(text[i]) != std::string_view::npos)
      out += text[i];
    else if (c == '%' && i + 2 < text.size() && hex::is_digit(text[i + 1]) &&
             hex::is_digit(text[i + 2]))
      out += text[i];
    else
      escape(out, c);
  }
  return out;
}

ParsedUrl parse_url(std::string_view url) {
  const auto quoted = [&] { return "'" + mask_url(url) + "'"; };
  ParsedUrl p;
  std::size_t colon = url.find(':');
  bool has_scheme = colon != std::string_view::npos && colon > 0 &&
                    std::isalpha(static_cast<unsigned char>(url[0]));
  for (std::size_t i = 0; has_scheme && i < colon; ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    has_scheme = alnum(c) || c == '+' || c == '-' || c == '.';
  }
  if (!has_scheme)
    throw InvalidUrl("Invalid URL " + quoted() +
                     ": No scheme supplied. Perhaps you meant https://" + mask_url(url) + "?");
  p.scheme = lower_ascii(url.substr(0, colon));
  if (p.scheme != "http" && p.scheme != "https")
    throw InvalidUrl("No connection adapters were found for " + quoted());
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") throw InvalidUrl("Invalid URL " + quoted() + ": No host supplied");
  rest.remove_prefix(2);
  const std::size_t end = rest.find_first_of("/?#");
  p.authority = std::string(rest.substr(0, end));
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  for (char c : p.authority)
    if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f)
      throw InvalidUrl("Invalid URL " + quoted() + ": Invalid host");
  std::string_view host = p.authority;
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos)
      throw InvalidUrl("Invalid URL " + quoted() + ": Invalid host");
    host = host.substr(0, close + 1);
  } else if (auto port = host.rfind(':'); port != std::string_view::npos) {
    host = host.substr(0, port);
  }
  if (host.empty()) throw InvalidUrl("Invalid URL " + quoted() + ": No host supplied");
  p.host = std::string(host);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    p.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    p.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  p.path = rest.empty() ? "/" : std::string(rest);
  return p;
}

std::string prepare_url(std::string_view url, std::string_view query) {
  ParsedUrl p = parse_url(url);
  std::string out = p.scheme + "://" + p.authority + requote(p.path);
  std::string q = requote(p.query);
  if (!query.empty()) q = q.empty() ? std::string(query) : q + "&" + std::string(query);
  if (!q.empty()) out += "?" + q;
  if (!p.fragment.empty()) out += "#" + requote(p.fragment);
  return out;
}

namespace {

// origin is scheme://host:port of an address, host in lower case.
std::string origin(std::string_view url) {
  ParsedUrl p = parse_url(url);
  std::string_view hostport = p.authority;
  if (auto at = hostport.rfind('@'); at != std::string_view::npos) hostport.remove_prefix(at + 1);
  std::string port = p.scheme == "https" ? "443" : "80";
  const std::size_t after = hostport.substr(0, 1) == "[" ? hostport.find(']') + 1 : 0;
  if (auto colon = hostport.find(':', after); colon != std::string_view::npos) {
    if (colon + 1 < hostport.size()) port = std::string(hostport.substr(colon + 1));
  }
  return p.scheme + "://" + lower_ascii(p.host) + ":" + port;
}

}  // namespace

bool same_origin(std::string_view a, std::string_view b) {
  try {
    return origin(a) == origin(b);
  } catch (const InvalidUrl&) {
    return false;
  }
}

std::string base64(ByteView data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  // EVP_EncodeBlock takes an int length; feed it in pieces that are a
  // multiple of three bytes so that no padding lands in the middle.
  constexpr std::size_t kPiece = 3 * (1u << 20);
  std::size_t written = 0;
  for (std::size_t done = 0; done < data.size(); done += kPiece) {
    const std::size_t n = std::min(kPiece, data.size() - done);
    written += static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written), data.data() + done,
                        static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

bool secret_name(std::string_view name) {
  static constexpr std::string_view kTails[] = {
      "verification", "verifier", "signature",     "signatures", "token",   "password",
      "passphrase",   "secret",   "authorization", "api-key",    "api_key", "apikey"};
  if (iequals(name, "sig")) return true;
  for (std::string_view tail : kTails)
    if (name.size() >= tail.size() && iequals(name.substr(name.size() - tail.size()), tail))
      return true;
  return false;
}

std::string mask_url(std::string_view url) {
  constexpr std::string_view kMask = "***";
  constexpr auto npos = std::string_view::npos;
  std::string out;
  out.reserve(url.size());
  std::size_t done = 0;  // bytes of |url| accounted for in |out|
  // scheme://user:password@host: the password goes, or, without one, the
  // whole user information (a token may stand there alone).
  if (const std::size_t scheme = url.find("://"); scheme != npos) {
    const std::size_t start = scheme + 3;
    const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
    const std::string_view authority = url.substr(start, end - start);
    if (const std::size_t at = authority.rfind('@'); at != npos) {
      const std::size_t colon = authority.find(':');
      out.append(url.substr(0, colon < at ? start + colon + 1 : start)).append(kMask);
      done = start + at;
    }
  }
  const std::size_t query = url.find('?', done);
  if (query == npos) return out.append(url.substr(done));
  const std::size_t query_end = std::min(url.find('#', query), url.size());
  out.append(url.substr(done, query + 1 - done));
  for (std::size_t at = query + 1;;) {
    const std::size_t amp = std::min(url.find('&', at), query_end);
    const std::string_view pair = url.substr(at, amp - at);
    const std::size_t eq = pair.find('=');
    if (eq != npos && secret_name(pair.substr(0, eq)))
      out.append(pair.substr(0, eq + 1)).append(kMask);
    else
      out.append(pair);
    if (amp == query_end) break;
    out += '&';
    at = amp + 1;
  }
  return out.append(url.substr(query_end));
}

std::string basic_authorization(ByteView user, ByteView password) {
  Bytes joined(user.begin(), user.end());
  joined.push_back(':');
  joined.insert(joined.end(), password.begin(), password.end());
  std::string value = "Basic " + base64(joined);
  OPENSSL_cleanse(joined.data(), joined.size());
  return value;
}

std::string api_path(std::string_view path) {
  std::string p(path);
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  if (p.back() != '/') p.push_back('/');
  return p;
}

RequestCredentials request_credentials(std::string_view token, std::string_view time_text,
                                       std::string_view request_id) {
  RequestCredentials c;
  c.user = std::string(token) + "," + base64(as_bytes(time_text));
  c.signed_text = c.user + std::string(request_id);
  return c;
}

}  // namespace velna::http
