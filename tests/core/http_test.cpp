// The HTTP client against a small server on 127.0.0.1 run by the test
// itself, and the encodings of queries, addresses and credentials.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "internal/curl_library.h"
#include "test_support.h"
#include "velna/http/client.h"
#include "velna/http/encoding.h"
#include "velna/http/headers.h"
#include "velna/http/retry.h"

namespace {

using namespace std::chrono_literals;
namespace http = velna::http;
namespace internal = velna::internal;

using velna::test::chunked_answer;
using velna::test::closed_port;
using velna::test::TestServer;

// Lower-case put goes out as PUT, two fields of one name read back joined, and five requests share
// one connection. The scripted 201 answers the PUT alone; the later requests get a 200 whose body
// is ok, as the checks below take it.
TEST(HttpClient, ReusesOneConnectionAndSendsMethodHeadersAndBody) {
  TestServer server;
  server.script("HTTP/1.1 201 Created\r\nX-Thing: a\r\nx-thing: b\r\nContent-Length: 0\r\n\r\n");
  http::Client client;
  http::Request put{"put", server.url("/a/b?x=1"), {}, velna::as_bytes("payload")};
  put.headers.add("X-Velna-Api-Key", "key");
  http::Response r = client.send(put);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.reason, "Created");
  // X-Thing: a and x-thing: b are one name whatever the case, so get with any spelling gives both
  // values, in arrival order, joined by a comma and a space.
  EXPECT_EQ(r.headers.get("X-THING"), "a, b");
  EXPECT_TRUE(r.body.empty());

  // HEAD asks for no body, so its answer reads as empty while the other methods carry ok.
  for (const char* method : {"GET", "DELETE", "POST", "HEAD"}) {
    http::Response again = client.send({method, server.url("/c"), {}, {}});
    EXPECT_EQ(again.status, 200) << method;
    EXPECT_EQ(std::string(again.body.begin(), again.body.end()),
              method == std::string("HEAD") ? "" : "ok");
  }
  // A single accepted connection for all five requests shows the client kept the first connection
  // open and sent on it again.
  EXPECT_EQ(server.connections(), 1);

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 5u);
  // 24 characters are the 21 of the request line, CRLF, and the first letter of the next field, so
  // the request line is exactly this and a field starting with H follows it.
  EXPECT_EQ(seen[0].head.substr(0, 24), "PUT /a/b?x=1 HTTP/1.1\r\nH");
  EXPECT_NE(seen[0].head.find("\r\nX-Velna-Api-Key: key\r\n"), std::string::npos);
  // No Expect field and no Content-Type: a plain byte body goes out as it is, without a type the
  // caller never gave.
  EXPECT_EQ(seen[0].head.find("Expect"), std::string::npos);
  EXPECT_EQ(seen[0].head.find("Content-Type"), std::string::npos);
  EXPECT_EQ(seen[0].body, "payload");
  EXPECT_EQ(seen[1].head.substr(0, 6), "GET /c");
  EXPECT_EQ(seen[2].head.substr(0, 9), "DELETE /c");
  // A DELETE without a body still announces a length of zero.
  EXPECT_NE(seen[2].head.find("Content-Length: 0"), std::string::npos);
  EXPECT_EQ(seen[3].head.substr(0, 7), "POST /c");
}

// Each value holds CR, LF or NUL, any of which could end the field early and begin another; add
// refuses them before any request is sent.
TEST(HttpClient, RefusesHeaderValuesThatWouldSplitTheRequestBeforeSending) {
  TestServer server;
  http::Client client;
  // std::string("a\0b", 3) keeps the NUL, which a constructor from a bare pointer would stop at.
  for (std::string bad :
       {std::string("a\r\nX-Evil: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    http::Request req{"GET", server.url(), {}, {}};
    EXPECT_THROW(req.headers.add("X-Velna-App-Name", bad), velna::InvalidArgument);
  }
  http::Headers h;
  // A name with a space in it, or an empty name, is refused like a bad value.
  EXPECT_THROW(h.add("Bad Name", "v"), velna::InvalidArgument);
  EXPECT_THROW(h.add("", "v"), velna::InvalidArgument);
  // The method is checked as well, at send, before anything reaches the server; the server saw no
  // request at all.
  EXPECT_THROW(client.send({"GET\r\nX: y", server.url(), {}, {}}), velna::InvalidArgument);
  EXPECT_TRUE(server.seen().empty());
}

TEST(HttpClient, FollowsNoRedirect) {
  TestServer server;
  server.script(
      "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.2:1/elsewhere\r\nContent-Length: 0\r\n\r\n");
  http::Client client;
  http::Request req{"GET", server.url("/here"), {}, {}};
  req.headers.add("Authorization", "Basic c2VjcmV0");
  http::Response r = client.send(req);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.url, server.url("/here"));
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST(HttpClient, FollowsRedirectsOnlyWithinTheSameOriginWhenAsked) {
  TestServer here, elsewhere;
  http::Client client;
  here.script("HTTP/1.1 303 See Other\r\nLocation: /next?x=1\r\nContent-Length: 0\r\n\r\n");
  here.script("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
  // The fifth initializer of Request turns on following redirects for this request.
  http::Request post{"POST", here.url("/start"), {}, velna::as_bytes("body"), true};
  post.headers.add("X-Velna-Api-Key", "key");
  // The 303 turns the POST into a GET without a body, and the API key header goes along because
  // the new address has the same origin.
  http::Response r = client.send(post);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.url, here.url("/next?x=1"));
  auto seen = here.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].head.substr(0, 19), "GET /next?x=1 HTTP/");
  EXPECT_NE(seen[1].head.find("X-Velna-Api-Key: key"), std::string::npos);
  EXPECT_EQ(seen[1].body, "");

  // elsewhere listens on another port, so its origin differs: the 307 comes back as the answer and
  // nothing is sent there.
  here.script("HTTP/1.1 307 Temporary Redirect\r\nLocation: " + elsewhere.url("/steal") +
              "\r\nContent-Length: 0\r\n\r\n");
  r = client.send(post);
  EXPECT_EQ(r.status, 307);
  EXPECT_TRUE(elsewhere.seen().empty());

  // Origins compare the scheme, the host without regard to case, and the port with the scheme's
  // default filled in, 80 for http and 443 for https. A different scheme, a different port or an
  // unparsable address is never the same origin.
  EXPECT_TRUE(http::same_origin("http://Host/a", "http://host:80/b"));
  EXPECT_TRUE(http::same_origin("https://[::1]/a", "https://[::1]:443/"));
  EXPECT_FALSE(http::same_origin("http://host/a", "https://host/a"));
  EXPECT_FALSE(http::same_origin("http://host/a", "http://host:8080/a"));
  EXPECT_FALSE(http::same_origin("http://host/a", "not a url"));
}

TEST(HttpClient, ConnectionFailuresAndTimeOutsAreTheirOwnErrors) {
  http::Client client;
  // closed_port gives a port with no listener, so the connection is refused.
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  EXPECT_THROW(client.send({"GET", refused, {}, {}}), http::ConnectionFailed);
  // The address is named in the message, its credentials masked.
  try {
    // The same refused address again, now with credentials in its query, so that the message can
    // be read.
    client.send({"GET", refused + "?userId=u&verification=SECRET", {}, {}});
    FAIL() << "no connection failure";
  } catch (const http::ConnectionFailed& e) {
    // The message holds the method and the address in parentheses, with verification's value
    // replaced by ***.
    EXPECT_NE(std::string(e.what()).find("(GET " + refused + "?userId=u&verification=***)"),
              std::string::npos)
        << e.what();
  }

  TestServer server;
  // The answer waits 2500 ms, past the one-second stall time set below, so the transfer times out
  // after it has connected, and connecting() is false.
  server.script("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 2500ms);
  // The first value is the connect time-out and the second the stall time-out, as options() here
  // and the later calls show.
  client.set_timeouts(1000ms, 1s);
  try {
    client.send({"GET", server.url(), {}, {}});
    FAIL() << "no time-out";
  } catch (const http::TimedOut& e) {
    EXPECT_FALSE(e.connecting());
  }
  EXPECT_EQ(client.options().connect_timeout, 1000ms);
}

// libcurl is opened on the first transfer; a library that is missing, or
// that lacks a function, is a RequestFailed that names it, and nothing is
// left open.
TEST(HttpClient, LibcurlIsOpenedWhenFirstNeededOrRefusedWithItsName) {
  struct Case {
    const char* soname;
    const char* said;
  };
  for (const Case& c : {Case{"libvelna-no-such-curl.so.4", "libcurl could not be loaded"},
                        Case{"libc.so.6", "libc.so.6 has no curl_global_init"}}) {
    try {
      internal::load_curl(c.soname);
      FAIL() << c.soname << " loaded";
    } catch (const http::RequestFailed& e) {
      EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos) << e.what();
    }
  }
  // curl() hands back one shared library object, so two calls give the same address.
  const internal::CurlLibrary& curl = internal::curl();
  EXPECT_EQ(&curl, &internal::curl());
  // easy_strerror comes from the loaded libcurl, where CURLE_OK reads as No error.
  EXPECT_STREQ(curl.easy_strerror(CURLE_OK), "No error");
}

TEST(HttpClient, TimeOutsAreSetByDefault) {
  http::Client client;
  EXPECT_EQ(client.options().connect_timeout, http::kConnectTimeout);
  EXPECT_EQ(client.options().stall_timeout, http::kStallTimeout);
  EXPECT_EQ(client.options().total_timeout, http::kTotalTimeout);
  EXPECT_EQ(client.options().max_answer_size, http::kMaxAnswerSize);
  // 64 << 20 is 67108864 bytes.
  EXPECT_EQ(http::kMaxAnswerSize, 64u << 20);

  // Seconds as callers give them; beyond a year is a year.
  EXPECT_EQ(http::timeout_from_seconds(1.5), 1500ms);
  // A tenth of a millisecond rounds up to 1 ms rather than down to zero.
  EXPECT_EQ(http::timeout_from_seconds(0.0001), 1ms);
  // 1e300 seconds is held to a year of 365 days: 365 × 86400 × 1000 = 31536000000 ms.
  EXPECT_EQ(http::timeout_from_seconds(1e300), std::chrono::milliseconds(31536000000));
  // Zero, negative, NaN and infinite seconds give no time-out at all.
  for (double bad : {0.0, -1.0, std::nan(""), HUGE_VAL})
    EXPECT_FALSE(http::timeout_from_seconds(bad)) << bad;
}

// plain writes the Content-Length text verbatim, so a case can announce a malformed length, and
// then n filler bytes whatever length it announced.
std::string plain(std::string_view length, std::size_t n) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::string(length) + "\r\n\r\n" +
         velna::test::filler(n);
}

TEST(HttpClient, AnswersKeepTheLengthTheyAnnounceAndTheLimit) {
  // kTaken is an answer returned, kRefused a RequestFailed, and kCutShort a ConnectionFailed.
  enum Outcome { kTaken, kRefused, kCutShort };
  struct Case {
    const char* name;
    std::string method;
    std::string raw;
    Outcome outcome;
    std::size_t body = 0;  // of an answer taken
  };
  // With the limit at 4096: chunked framing wins over a larger length, so the body ends short of
  // 1000; a body outgrowing a smaller length, or 5000 chunked bytes, is refused; 2^64 + 1 and
  // 12abc do not parse; 5, 6 disagree while 3, 3 agree; 10^14 and 4097 pass the limit; a HEAD
  // answer carries no body, so its length costs nothing.
  const Case cases[] = {
      {"chunked under a larger length", "GET", chunked_answer("Content-Length: 1000\r\n", 100),
       kCutShort},
      {"chunked under a smaller length", "GET", chunked_answer("Content-Length: 10\r\n", 100),
       kRefused},
      {"chunked under its own length", "GET", chunked_answer("Content-Length: 100\r\n", 100),
       kTaken, 100},
      {"chunked without a length", "GET", chunked_answer("", 1000), kTaken, 1000},
      {"chunked past the limit", "GET", chunked_answer("", 5000), kRefused},
      {"a length past 2^64", "GET", plain("18446744073709551617", 100), kRefused},
      {"a length that is no number", "GET", plain("12abc", 12), kRefused},
      {"two lengths in one field", "GET", plain("5, 6", 5), kRefused},
      {"one length twice", "GET", plain("3, 3", 3), kTaken, 3},
      {"a length of 10^14", "GET", plain("100000000000000", 100), kRefused},
      {"a length past the limit", "GET", plain("4097", 0), kRefused},
      {"a HEAD answer announces the object's length", "HEAD", plain("100000000000000", 0), kTaken},
  };
  for (const Case& c : cases) {
    TestServer server;  // a fresh connection for each answer, however it ends
    server.script(c.raw);
    http::Client client;
    // At 4096 bytes, an announced 4097 and a 5000-byte chunked body each cross the limit.
    client.set_max_answer_size(4096);
    const std::string url = server.url("/answer");
    // ConnectionFailed is caught before the RequestFailed handler, so a cut-short answer is
    // matched to kCutShort; either message names the method and the address.
    try {
      http::Response r = client.send({c.method, url, {}, {}});
      EXPECT_EQ(c.outcome, kTaken) << c.name;
      EXPECT_EQ(velna::as_chars(r.body), velna::test::filler(c.body)) << c.name;
    } catch (const http::ConnectionFailed& e) {
      EXPECT_EQ(c.outcome, kCutShort) << c.name << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find("(" + c.method + " " + url + ")"), std::string::npos);
    } catch (const http::RequestFailed& e) {
      EXPECT_EQ(c.outcome, kRefused) << c.name << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find("(" + c.method + " " + url + ")"), std::string::npos);
    }
  }
}

TEST(HttpClient, AWholeRequestIsBoundedHoweverSlowlyItTrickles) {
  TestServer server;
  // Two bytes every 200 ms never stalls, and would take ten seconds.
  server.script(plain("100", 100), {}, 200ms);
  http::Client client;
  // 800 ms against the ten seconds the trickle needs; ending well under 5 s shows that the total
  // limit, not the stall limit, stopped it.
  client.set_total_timeout(800ms);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(client.send({"GET", server.url(), {}, {}}), http::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // Setting the total time-out leaves the stall time-out at its default.
  EXPECT_EQ(client.options().stall_timeout, http::kStallTimeout);
}

TEST(HttpClient, APooledConnectionTakesTheTimeOutsAsTheyAreNow) {
  TestServer server;
  http::Client client;
  server.script(plain("2", 2));
  EXPECT_EQ(client.send({"GET", server.url(), {}, {}}).status, 200);
  // The same connection again, after each change of the time-outs.
  server.script(plain("100", 100), {}, 200ms);
  // A total of 600 ms against a ten-second trickle times out.
  client.set_total_timeout(600ms);
  EXPECT_THROW(client.send({"GET", server.url(), {}, {}}), http::TimedOut);
  server.script(plain("2", 2), 2500ms);
  // A one-second stall against 2500 ms of silence times out; the total is back at its default, so
  // only the stall can end it.
  client.set_timeouts(1000ms, 1s);
  client.set_total_timeout(http::kTotalTimeout);
  EXPECT_THROW(client.send({"GET", server.url(), {}, {}}), http::TimedOut);
  server.script(plain("2", 2), 300ms);
  // With both back at their defaults, a 300 ms wait is answered.
  client.set_timeouts(http::kConnectTimeout, http::kStallTimeout);
  EXPECT_EQ(client.send({"GET", server.url(), {}, {}}).status, 200);
}

TEST(HttpEncoding, QueryValuesAreFormEncoded) {
  // Spaces become +, reserved characters and each UTF-8 byte become %XX in upper case, _.-~ stay
  // as they are, and the empty value stays empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a b", "a+b"},   {"a+b/c?d=e&f", "a%2Bb%2Fc%3Fd%3De%26f"},
      {"_.-~", "_.-~"}, {"\xc3\xa9", "%C3%A9"},
      {"", ""},         {"2026-12-10T14:00:00+00:00", "2026-12-10T14%3A00%3A00%2B00%3A00"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(http::quote_plus(in), out) << in;
  // Pairs keep their order and a repeated name, joined by & without sorting.
  EXPECT_EQ(http::encode_query({{"b", "1"}, {"a", "x y"}, {"b", "2"}}), "b=1&a=x+y&b=2");
}

TEST(HttpEncoding, AddressesArePreparedOrRefused) {
  // An address without a path gets /.
  EXPECT_EQ(http::prepare_url("http://h:1", ""), "http://h:1/");
  // The scheme is lowered, a space becomes %20, a valid escape like %41 stays while a bare %
  // before zz becomes %25, and the extra query joins the one present with &.
  EXPECT_EQ(http::prepare_url("HTTPS://h/a b/%41%zz?q=1", "r=2"),
            "https://h/a%20b/%41%25zz?q=1&r=2");
  EXPECT_EQ(http::prepare_url("http://[::1]:80/x", "a=1"), "http://[::1]:80/x?a=1");
  // Refused: a relative path, schemes other than http and https, an empty or missing host, an
  // unclosed IPv6 bracket, a space in the host, and an address without a scheme.
  for (const char* bad : {"v1.0/time/", "ftp://h/", "file:///etc/passwd", "http:///x", "http://",
                          "http://[::1/", "http://a b/", "//h/x"})
    EXPECT_THROW(http::prepare_url(bad, ""), http::InvalidUrl) << bad;
  // The host is what lies between the user part and the port.
  EXPECT_EQ(http::parse_url("http://u:p@host:8080/p?q#f").host, "host");
}

TEST(HttpEncoding, CredentialNamesAreKnownWhateverTheirCase) {
  // Names match in any case; near names such as tokens, signing and designation are no
  // credentials, while signatures and sig are.
  for (const char* name : {"verification", "Verification", "X-Velna-Api-Key", "x-velna-api-key",
                           "Authorization", "token", "X-Amz-Security-Token", "accessToken",
                           "X-Amz-Signature", "Signature", "signatures", "sig", "SIG", "password",
                           "Passphrase", "api_key", "apiKey", "client_secret", "passwordVerifier"})
    EXPECT_TRUE(http::secret_name(name)) << name;
  for (const char* name : {"userId", "authKeyIndex", "challenge", "reminder", "keyFile",
                           "X-Request-Id", "X-Velna-App-Name", "Range", "signing",
                           "X-Amz-Credential", "expiration", "designation", "tokens", ""})
    EXPECT_FALSE(http::secret_name(name)) << name;
}

TEST(HttpEncoding, MaskedAddressesKeepTheirShapeAndLoseTheirCredentials) {
  // Only the values of credential names become ***; names, order, empty pairs, a name with no =
  // and everything after # stay. In the user part only the password is masked, or the whole part
  // when it has no colon; an @ in the path is no user part, and text that is no address still has
  // its query masked.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://h/v1.0/lockbox/fetch/?userId=u-1&verification=ab%2Bc%3D",
       "http://h/v1.0/lockbox/fetch/?userId=u-1&verification=***"},
      {"http://h/v1.0/login/?userId=u&authKeyIndex=0&challenge=2026-12-10T14%3A00&verification=MGQ",
       "http://h/v1.0/login/"
       "?userId=u&authKeyIndex=0&challenge=2026-12-10T14%3A00&verification=***"},
      {"https://s3.example/b/"
       "o?X-Amz-Credential=AK%2F1&X-Amz-Signature=ff&X-Amz-Security-Token=tt&x=1",
       "https://s3.example/b/"
       "o?X-Amz-Credential=AK%2F1&X-Amz-Signature=***&X-Amz-Security-Token=***&x=1"},
      {"http://h/p?TOKEN=a&token=b&sig=c#token=d",
       "http://h/p?TOKEN=***&token=***&sig=***#token=d"},
      {"http://h/p?a=1&&password=&verification&b", "http://h/p?a=1&&password=***&verification&b"},
      {"http://user:pw@h:8080/p?q=1", "http://user:***@h:8080/p?q=1"},
      {"https://ghp_tok@h/p", "https://***@h/p"},
      {"http://h/a@b:c?x=1", "http://h/a@b:c?x=1"},
      {"http://h/p?designation=x&userId=y", "http://h/p?designation=x&userId=y"},
      {"plain words?apikey=k", "plain words?apikey=***"},
      {"v1.0/time/", "v1.0/time/"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(http::mask_url(in), out) << in;
}

// Even an address refused partway through parsing is named masked: no message holds SECRET and
// each one holds ***.
TEST(HttpEncoding, RefusedAddressesAreNamedWithTheirCredentialsMasked) {
  for (const char* bad : {"ftp://h/?verification=SECRET", "v1.0/x/?token=SECRET",
                          "http://[::1/?password=SECRET", "http://u:SECRET@/x"}) {
    try {
      http::prepare_url(bad, "");
      ADD_FAILURE() << bad;
    } catch (const http::InvalidUrl& e) {
      EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("***"), std::string::npos) << e.what();
    }
  }
}

TEST(HttpEncoding, BasicCredentials) {
  // RFC 7617, section 2.
  EXPECT_EQ(http::basic_authorization(velna::as_bytes("Aladdin"), velna::as_bytes("open sesame")),
            "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  // One byte gives two characters and ==; four bytes give four characters for the first three,
  // then two and == for the last.
  EXPECT_EQ(http::base64({}), "");
  EXPECT_EQ(http::base64(velna::as_bytes("f")), "Zg==");
  EXPECT_EQ(http::base64(velna::as_bytes("foob")), "Zm9vYg==");
}

// Failing is how with_retry runs under |policy| when every attempt fails:
// the attempts made and the waits slept between them.
struct Failing {
  // Every call of the attempt is counted, the last included.
  int attempts = 0;
  // Each wait that with_retry asked for, in milliseconds; the sleep callback only records it, so
  // nothing sleeps.
  std::vector<long long> waits;

  // The attempt always throws and the retry check always says yes, so with_retry runs out of
  // attempts and rethrows the last error, which EXPECT_THROW catches.
  explicit Failing(const http::RetryPolicy& policy) {
    EXPECT_THROW(http::with_retry(
                     policy,
                     [&]() -> int {
                       ++attempts;
                       throw std::runtime_error("busy");
                     },
                     [](std::exception_ptr) { return true; },
                     [&](std::chrono::milliseconds w) { waits.push_back(w.count()); }),
                 std::runtime_error);
  }
};

TEST(HttpRetry, WaitsGrowAndStopAtTheLastAttempt) {
  http::RetryPolicy policy;
  const Failing failing(policy);
  // The default policy makes ten attempts and waits nine times: the doubling would reach 16000 at
  // the fourth wait, and that is held to 10000.
  EXPECT_EQ(failing.attempts, 10);
  EXPECT_EQ(failing.waits,
            (std::vector<long long>{2000, 4000, 8000, 10000, 10000, 10000, 10000, 10000, 10000}));

  int attempts = 0;
  std::vector<long long> waits;
  // The throw sits in a comma expression ending in 0, so both branches of ?: are int; the third
  // attempt returns 3, after two waits.
  int result = http::with_retry(
      policy, [&] { return ++attempts < 3 ? throw std::runtime_error("busy"), 0 : attempts; },
      [](std::exception_ptr) { return true; },
      [&](std::chrono::milliseconds w) { waits.push_back(w.count()); });
  EXPECT_EQ(result, 3);
  EXPECT_EQ(waits, (std::vector<long long>{2000, 4000}));

  attempts = 0;
  // A retry check that says no stops after the first attempt and rethrows that error as it was,
  // with no wait.
  EXPECT_THROW(http::with_retry(
                   policy,
                   [&]() -> int {
                     ++attempts;
                     throw std::logic_error("no");
                   },
                   [](std::exception_ptr) { return false; }, [](std::chrono::milliseconds) {}),
               std::logic_error);
  EXPECT_EQ(attempts, 1);
  // A hundred failures is far past the doubling, so the wait is the cap.
  EXPECT_EQ(policy.wait_after(100), 10000ms);
}

// The wait after each failed attempt, for every attempt count up to and past
// the one where the doubling would leave 64 bits, against the product
// worked out in exact arithmetic (long double holds 64-bit integers and
// their powers of two exactly).
TEST(HttpRetry, EveryWaitIsTheDoubledMultiplierUpToItsCap) {
  // The policy of the REST client and object storage: 2000, 4000 and 8000 ms,
  // then 10000 ms.
  const http::RetryPolicy standard;
  // 1000 << n gives 2000, 4000 and 8000 for n up to 3; from 4 on, the cap of 10000 holds.
  for (std::uint32_t n = 1; n <= 200; ++n)
    EXPECT_EQ(standard.wait_after(n).count(), n <= 3 ? 1000 << n : 10000) << n;
  // The largest attempt count still gives the cap, with no overflow in the doubling.
  EXPECT_EQ(standard.wait_after(UINT32_MAX), 10000ms);

  struct Case {
    std::int64_t multiplier, max_wait;
  };
  const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The cases reach the edges: a zero multiplier or a zero cap gives zero waits, kMax meets its
  // cap at once, and 2^40 + 1 under 2^62 doubles to 2^61 + 2^21 at n = 21, then is capped from n =
  // 22.
  for (const Case c : {Case{1000, 10000}, Case{1, kMax}, Case{3, kMax}, Case{kMax / 2, kMax},
                       Case{kMax, kMax}, Case{1000, kMax - 1}, Case{1, 1}, Case{0, 5}, Case{7, 0},
                       Case{(std::int64_t{1} << 40) + 1, std::int64_t{1} << 62}}) {
    // In order: the multiplier, the cap, and 200 attempts.
    const http::RetryPolicy policy{std::chrono::milliseconds(c.multiplier),
                                   std::chrono::milliseconds(c.max_wait), 200};
    for (std::uint32_t n = 1; n <= 200; ++n) {
      const long double product = std::ldexp(static_cast<long double>(c.multiplier), n);
      // The expected wait is the smaller of multiplier × 2^n and the cap.
      const long double expected = std::min(product, static_cast<long double>(c.max_wait));
      ASSERT_EQ(static_cast<long double>(policy.wait_after(n).count()), expected)
          << c.multiplier << " " << c.max_wait << " " << n;
    }
    // The waits that with_retry sleeps are those, one after each failed
    // attempt but the last.
    const Failing failing(policy);
    // 200 attempts and 199 waits, the wait after attempt n being wait_after(n).
    ASSERT_EQ(failing.attempts, 200);
    ASSERT_EQ(failing.waits.size(), 199u);
    for (std::uint32_t n = 1; n < 200; ++n)
      ASSERT_EQ(failing.waits[n - 1], policy.wait_after(n).count());
  }
}

TEST(HttpRetry, TheTemporaryStatusesAreTheOnesWorthWaitingOut) {
  std::vector<long> temporary;
  // Every status from 100 to 599 is tried, so no other code counts as temporary.
  for (long status = 100; status < 600; ++status)
    if (http::is_temporary_status(status)) temporary.push_back(status);
  EXPECT_EQ(temporary, (std::vector<long>{429, 500, 502, 503}));
  // Each listed temporary status has a name and a text ending in a full stop.
  for (const http::TemporaryStatus& t : http::kTemporaryStatuses) {
    EXPECT_FALSE(t.name.empty()) << t.status;
    EXPECT_EQ(t.text.back(), '.') << t.status;
  }
}

TEST(HttpHeaders, NamesIgnoreCaseAndOneFieldStandsForEachName) {
  http::FieldList<int> list;
  list.append("Accept", 1);
  list.append("X-Thing", 2);
  list.append("x-thing", 3);
  // put replaces the first field of that name in place, taking the new spelling, and removes the
  // later x-thing.
  list.put("X-THING", 4);  // in place of the first, the later one gone
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.fields()[1].name, "X-THING");
  EXPECT_EQ(list.fields()[1].value, 4);
  // A name not yet present is appended at the end.
  list.put("content-type", 5);  // appended
  EXPECT_EQ(list.fields()[2].name, "content-type");
  ASSERT_NE(list.find("ACCEPT"), nullptr);
  EXPECT_EQ(list.find("ACCEPT")->value, 1);
  // find matches whole names, ignoring case; a prefix finds nothing.
  EXPECT_EQ(list.find("Accep"), nullptr);
  // erase says whether it removed a field: true the first time, false once the field is gone.
  EXPECT_TRUE(list.erase("accept"));
  EXPECT_FALSE(list.erase("accept"));
  EXPECT_FALSE(list.contains("Accept"));

  http::Headers h;
  h.add("Content-Type", "a");
  // set replaces what add put under the same name, spelled in any case.
  h.set("content-type", "b");
  EXPECT_EQ(h.get("CONTENT-TYPE"), "b");
  // set refuses a value holding CRLF, as add does.
  EXPECT_THROW(h.set("X", "a\r\nY: b"), velna::InvalidArgument);
  // Only ASCII letters are lowered; the UTF-8 bytes of É stay as they are.
  EXPECT_EQ(http::lower_ascii("X-Velna-Api-Key \xc3\x89"), "x-velna-api-key \xc3\x89");
}

TEST(HttpHeaders, TheCharsetOfAContentType) {
  // The charset is lowered and stripped of spaces and of double or single quotes, the parameter
  // name's case does not matter, and a missing or empty value gives nothing.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"text/plain; charset=UTF-8", "utf-8"},
      {"text/html;charset=\"ISO-8859-1\"; q=1", "iso-8859-1"},
      {"text/plain; CHARSET= 'utf-16' ", "utf-16"},
      {"application/json", std::nullopt},
      {"text/plain; charset=", std::nullopt},
      {"text/plain; charset=\"\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [type, charset] : cases)
    EXPECT_EQ(http::content_type_charset(type), charset) << type;
}

TEST(HttpStatus, ErrorTextsNameTheStatusAndTheMaskedAddress) {
  // A 4xx status is a Client Error and a 5xx a Server Error; the address is masked as mask_url
  // masks it.
  EXPECT_EQ(http::status_error(404, "Not Found", "http://h/a?userId=u&verification=V3r"),
            "404 Client Error: Not Found for url: http://h/a?userId=u&verification=***");
  // An empty reason leaves two spaces between the colon and for.
  EXPECT_EQ(http::status_error(503, "", "http://u:pw@h/"),
            "503 Server Error:  for url: http://u:***@h/");
  // Statuses outside 400 to 599 give no error text.
  for (long ok : {100L, 200L, 302L, 399L, 600L, 0L, -1L})
    EXPECT_EQ(http::status_error(ok, "x", "http://h/"), std::nullopt) << ok;
  EXPECT_EQ(http::status_error(599, "x", "http://h/")->substr(0, 17), "599 Server Error:");
}

TEST(HttpRequestParts, MethodsAndBodies) {
  // ASCII letters are raised, digits and - stay, and an empty name stays empty.
  EXPECT_EQ(http::method_name("get"), "GET");
  EXPECT_EQ(http::method_name("pAtch-1"), "PATCH-1");
  EXPECT_EQ(http::method_name(""), "");
  // Four sets of flags and the kinds they choose; only form and JSON bodies bring a Content-Type,
  // and a data body brings none.
  EXPECT_EQ(http::body_kind(true, false, true), http::BodyKind::Data);
  EXPECT_EQ(http::body_kind(true, true, true), http::BodyKind::Form);
  EXPECT_EQ(http::body_kind(false, true, true), http::BodyKind::Json);
  EXPECT_EQ(http::body_kind(false, false, false), http::BodyKind::None);
  EXPECT_EQ(http::content_type_for(http::BodyKind::Form), "application/x-www-form-urlencoded");
  EXPECT_EQ(http::content_type_for(http::BodyKind::Json), "application/json");
  EXPECT_EQ(http::content_type_for(http::BodyKind::Data), std::nullopt);
  EXPECT_EQ(http::content_type_for(http::BodyKind::None), std::nullopt);
}

TEST(HttpRequestParts, ResourcePathsStallTimeOutsAndRequestCredentials) {
  // A slash is added at either end where it is missing, the empty path becomes /, and a path
  // already slashed at both ends, doubled or not, stays as it is.
  const std::pair<std::string_view, std::string_view> paths[] = {
      {"", "/"},           {"/", "/"},       {"echo", "/echo/"}, {"/echo", "/echo/"},
      {"echo/", "/echo/"}, {"a/b", "/a/b/"}, {"//x//", "//x//"}};
  for (const auto& [path, want] : paths) EXPECT_EQ(http::api_path(path), want) << path;

  // Milliseconds turn into whole seconds rounded half up, at least 1: 499 gives 1, 1499 gives 1,
  // 1500 gives 2, and 30500 gives 31.
  const std::pair<std::int64_t, std::int64_t> stalls[] = {
      {1, 1}, {499, 1}, {1000, 1}, {1499, 1}, {1500, 2}, {2499, 2}, {30000, 30}, {30500, 31}};
  for (const auto& [ms, want] : stalls)
    EXPECT_EQ(http::stall_timeout_of(std::chrono::milliseconds(ms)).count(), want) << ms;

  // "2026-01-02T03:04:05+00:00" in base64, as any encoder writes it.
  const http::RequestCredentials c =
      http::request_credentials("tok", "2026-01-02T03:04:05+00:00", "id-1");
  // user is the token, a comma and the timestamp in base64; signed_text adds the id after it.
  EXPECT_EQ(c.user, "tok,MjAyNi0wMS0wMlQwMzowNDowNSswMDowMA==");
  EXPECT_EQ(c.signed_text, c.user + "id-1");
  // Empty inputs still leave the comma.
  EXPECT_EQ(http::request_credentials("", "", "").user, ",");

  http::Options options;
  options.user_agent = "agent/2";
  std::vector<std::pair<std::string, std::string>> fields;
  for (const http::Field& f : http::session_headers(options)) fields.emplace_back(f.name, f.value);
  EXPECT_EQ(fields, (decltype(fields){{"User-Agent", "agent/2"}, {"Accept", "*/*"}}));
}

}  // namespace
