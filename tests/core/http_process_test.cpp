// The HTTP client as a process's life shapes it: a child made by fork()
// never sends on its parent's connections, plain or TLS, and leaves them
// undisturbed; a transfer whose stop check asks it to stop ends within
// moments and leaves no connection behind. Against servers on 127.0.0.1 run
// by the test itself.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "velna/http/client.h"
#include "velna/http/storage.h"

namespace {

using namespace std::chrono_literals;
namespace http = velna::http;
namespace storage = velna::http::storage;
using Clock = std::chrono::steady_clock;
using velna::test::bound_socket;
using velna::test::TempDir;
using velna::test::TestServer;

// ---- a server that names the request it answers ----------------------------

// PathServer answers each GET with its path as the body, over plain HTTP or
// over TLS with a self-signed certificate for 127.0.0.1 (written to
// cert.pem in |folder|), keeping connections open. It counts the
// connections it accepted and the TLS close_notify alerts it received.
class PathServer {
 public:
  PathServer(bool tls, const std::filesystem::path& folder) {
    if (tls) make_tls(folder / "cert.pem");
    fd_ = bound_socket(port_);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~PathServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    SSL_CTX_free(ctx_);
  }

  std::string url(const std::string& path) const {
    return std::string(ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  int connections() const { return connections_; }
  // close_notifies waits up to a few seconds for |expected| alerts, then
  // gives the count.
  int close_notifies(int expected) const {
    for (auto end = Clock::now() + 5s; close_notifies_ < expected && Clock::now() < end;)
      std::this_thread::sleep_for(10ms);
    return close_notifies_;
  }

 private:
  void make_tls(const std::filesystem::path& cert_file) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert, key, EVP_sha256());
    FILE* out = std::fopen(cert_file.c_str(), "w");
    PEM_write_X509(out, cert);
    std::fclose(out);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    X509_free(cert);
    EVP_PKEY_free(key);
  }

  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++connections_;
      std::lock_guard<std::mutex> lock(mutex_);
      open_.push_back(c);
      workers_.emplace_back([this, c] { handle(c); });
    }
  }

  void handle(int c) {
    SSL* ssl = nullptr;
    if (ctx_) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) <= 0) ssl = (SSL_free(ssl), nullptr);
    }
    std::string buffer;
    char chunk[4096];
    for (bool reading = !ctx_ || ssl; reading;) {
      const std::size_t end = buffer.find("\r\n\r\n");
      if (end == std::string::npos) {
        const int n = ssl ? SSL_read(ssl, chunk, sizeof chunk)
                          : static_cast<int>(::recv(c, chunk, sizeof chunk, 0));
        if (n <= 0) {
          if (ssl && SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN) ++close_notifies_;
          reading = false;
        } else {
          buffer.append(chunk, static_cast<std::size_t>(n));
        }
        continue;
      }
      const std::size_t start = buffer.find(' ') + 1;
      const std::string path = buffer.substr(start, buffer.find(' ', start) - start);
      buffer.erase(0, end + 4);
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) + "\r\n\r\n" + path;
      const int sent =
          ssl ? SSL_write(ssl, answer.data(), static_cast<int>(answer.size()))
              : static_cast<int>(::send(c, answer.data(), answer.size(), MSG_NOSIGNAL));
      reading = sent == static_cast<int>(answer.size());
    }
    SSL_free(ssl);
    ::close(c);
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<int> close_notifies_{0};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
};

// ---- fork ---------------------------------------------------------------

// answered sends GETs of |prefix|/0 to |prefix|/<count - 1> and counts the
// answers that name their own request.
int answered(http::Client& client, const PathServer& server, const std::string& prefix, int count) {
  int right = 0;
  for (int i = 0; i < count; ++i) {
    const std::string path = prefix + "/" + std::to_string(i);
    try {
      http::Response r = client.send({"GET", server.url(path), {}, {}});
      right += r.status == 200 && std::string(r.body.begin(), r.body.end()) == path;
    } catch (const std::exception&) {
    }
  }
  return right;
}

TEST(HttpFork, AChildOpensItsOwnConnectionsAndLeavesItsParentsAlone) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain HTTP");
    TempDir folder;
    PathServer server(tls, folder.path());
    http::Options options;
    if (tls) options.ca_file = (folder.path() / "cert.pem").string();
    http::Client client(options);
    ASSERT_EQ(answered(client, server, "/parent", 1), 1);
    ASSERT_EQ(server.connections(), 1);

    // Three rounds: each child sends while its parent sends on the connection
    // it had before, then drops its own pool and exits as a program would.
    for (int round = 1; round <= 3; ++round) {
      std::fflush(nullptr);  // the child writes nothing of the parent's
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        const int right = answered(client, server, "/child", 20);
        client.close();
        _exit(right == 20 ? 0 : 1);
      }
      EXPECT_EQ(answered(client, server, "/parent", 20), 20);
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
      // The parent's connection is the one it had: each child opened one of
      // its own, and closed that one alone.
      EXPECT_EQ(answered(client, server, "/parent", 5), 5);
      EXPECT_EQ(server.connections(), 1 + round);
      if (tls) {
        EXPECT_EQ(server.close_notifies(round), round);
      }
    }
  }
}

// ---- stopping a transfer -------------------------------------------------

// StopAfter is a stop check that answers true from |after| on, and records
// when it was asked.
struct StopAfter {
  explicit StopAfter(std::chrono::milliseconds after) : stop_at(Clock::now() + after) {}
  Clock::time_point stop_at;
  std::vector<Clock::time_point> asked;

  http::StopCheck check() {
    return [this] {
      asked.push_back(Clock::now());
      return asked.back() >= stop_at;
    };
  }
  // Checks that the stop came soon after it was due (libcurl looks in at
  // least once a second while nothing moves) and that the check was never
  // asked twice within the interval.
  void expect_prompt(Clock::time_point stopped) const {
    EXPECT_FALSE(asked.empty());
    EXPECT_LT(stopped - stop_at, 1500ms);
    for (std::size_t i = 1; i < asked.size(); ++i)
      EXPECT_GE(asked[i] - asked[i - 1], http::kStopCheckInterval - 5ms) << "check " << i;
  }
};

// A listener that never reads: an upload to it stalls once the socket
// buffers are full.
struct Deaf {
  Deaf() {
    fd = bound_socket(port);
    ::listen(fd, 4);
  }
  ~Deaf() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

TEST(HttpStop, APooledRequestStopsWhenAskedAndItsConnectionGoes) {
  struct Case {
    const char* name;
    std::chrono::milliseconds delay, drip;
  };
  const std::string body(200, 'x');
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (const Case& c : {Case{"answered late", 2500ms, {}}, Case{"a slow body", {}, 300ms}}) {
    SCOPED_TRACE(c.name);
    TestServer server;
    http::Client client;
    ASSERT_EQ(client.send({"GET", server.url("/first"), {}, {}}).status, 200);
    server.script(answer, c.delay, c.drip);
    StopAfter stop(400ms);
    http::Request slow{"GET", server.url("/slow"), {}, {}};
    slow.stop = stop.check();
    EXPECT_THROW(client.send(slow), http::Interrupted);
    stop.expect_prompt(Clock::now());

    // The next request does not meet the rest of the stopped answer: it
    // goes on a new connection. A quick one never asks its check.
    StopAfter quick(0ms);
    http::Request next{"GET", server.url("/next"), {}, {}};
    next.stop = quick.check();
    http::Response r = client.send(next);
    EXPECT_EQ(std::string(r.body.begin(), r.body.end()), "ok");
    EXPECT_EQ(server.connections(), 2);
    EXPECT_TRUE(quick.asked.empty());
  }
}

TEST(HttpStop, AStorageTransferStopsWhenAsked) {
  TestServer server;
  server.script("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x'), {},
                300ms);
  Deaf deaf;
  const std::string deaf_url = "http://127.0.0.1:" + std::to_string(deaf.port) + "/object";
  const std::string upload(64 << 20, 'u');
  struct Case {
    const char* name;
    storage::Request request;
  };
  Case cases[2] = {{"a slow download", {}}, {"an upload nobody reads", {}}};
  cases[0].request.url = server.url("/object");
  cases[1].request.method = "PUT";
  cases[1].request.url = deaf_url;
  cases[1].request.body = velna::as_bytes(upload);
  cases[1].request.has_body = true;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    StopAfter stop(400ms);
    c.request.stop = stop.check();
    velna::Bytes body;
    auto resize = [&body](std::size_t n, bool) {
      body.resize(n);
      return body.data();
    };
    EXPECT_THROW(storage::send(c.request, resize), http::Interrupted);
    stop.expect_prompt(Clock::now());
  }

  // What the check throws stops the transfer and reaches the caller.
  storage::Request failing;
  failing.url = deaf_url;
  failing.stop = []() -> bool { throw std::runtime_error("the check failed"); };
  velna::Bytes body;
  EXPECT_THROW(storage::send(failing,
                             [&body](std::size_t n, bool) {
                               body.resize(n);
                               return body.data();
                             }),
               std::runtime_error);
}

}  // namespace
