// Known answers from published vectors and the failure paths of the
// cryptographic core. Vector files come from python3-cryptography-vectors.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ui.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "velna/bytes.h"
#include "velna/crypto/aes.h"
#include "velna/crypto/digest.h"
#include "velna/crypto/ec.h"
#include "velna/crypto/fips.h"
#include "velna/crypto/hmac.h"
#include "velna/crypto/kdf.h"
#include "velna/crypto/p384.h"
#include "velna/crypto/random.h"
#include "velna/error.h"
#include "velna/log.h"

namespace velna {
namespace {

// ---------------------------------------------------------------- helpers

Bytes unhex(std::string_view hex) {
  if (hex.size() % 2) throw std::invalid_argument("odd hex length: " + std::string(hex));
  Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return out;
}

Bytes to_vec(ByteView b) { return Bytes(b.begin(), b.end()); }

// left_pad widens a big-endian number to |width| bytes.
Bytes left_pad(Bytes b, std::size_t width) {
  while (b.size() < width) b.insert(b.begin(), 0);
  return b;
}

std::string vector_path(const std::string& rel) {
  return std::string(VELNA_VECTORS_DIR) + "/" + rel;
}

// Record is one block of "Name = Value" lines of a vector file; |section| is
// the latest bracketed line without '=', |attrs| the bracketed "a = b" lines.
struct Record {
  std::string file;
  int line = 0;
  std::string section;
  std::map<std::string, std::string> attrs;
  std::map<std::string, std::string> fields;

  const std::string& at(const std::string& key) const {
    auto it = fields.find(key);
    if (it == fields.end()) throw std::out_of_range(name() + ": no field " + key);
    return it->second;
  }
  bool has(const std::string& key) const { return fields.count(key) != 0; }
  std::string name() const {
    std::string n = file + ":" + std::to_string(line);
    if (!section.empty()) n += " [" + section + "]";
    if (has("COUNT")) n += " COUNT=" + fields.at("COUNT");
    return n;
  }
};

std::string trim(std::string s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && is_space(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && is_space(s[i])) ++i;
  return s.substr(i);
}

std::vector<Record> read_records(const std::string& rel) {
  std::ifstream in(vector_path(rel));
  if (!in) throw std::runtime_error("cannot open vector file " + vector_path(rel));
  std::vector<Record> out;
  Record current;
  current.file = std::filesystem::path(rel).filename().string();
  std::string section;
  std::map<std::string, std::string> attrs;
  auto flush = [&] {
    if (!current.fields.empty()) out.push_back(current);
    current.fields.clear();
  };
  std::string raw;
  int line_no = 0;
  while (std::getline(in, raw)) {
    ++line_no;
    std::string line = trim(raw);
    if (line.empty()) {
      flush();
      continue;
    }
    if (line[0] == '#') continue;
    if (line[0] == '[') {
      flush();
      std::string inner = line.substr(1, line.find(']') - 1);
      auto eq = inner.find('=');
      if (eq == std::string::npos) {
        section = trim(inner);
      } else {
        attrs[trim(inner.substr(0, eq))] = trim(inner.substr(eq + 1));
      }
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (current.fields.empty()) {
      current.line = line_no;
      current.section = section;
      current.attrs = attrs;
    }
    current.fields[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  flush();
  return out;
}

// expect_failure runs |f|, which must throw E (with |message| when given),
// and checks that the failure left nothing on OpenSSL's error queue.
template <typename E>
void expect_failure(const std::function<void()>& f, const std::string& name,
                    std::string_view message = {}) {
  ERR_clear_error();
  try {
    f();
    ADD_FAILURE() << name << ": no exception";
  } catch (const E& e) {
    if (!message.empty()) {
      EXPECT_EQ(std::string_view(e.what()), message) << name;
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << name << ": unexpected exception " << typeid(e).name() << ": " << e.what();
  }
  EXPECT_EQ(ERR_peek_error(), 0ul) << name << ": OpenSSL error queue not empty after the failure";
  ERR_clear_error();
}

struct Line {
  std::string logger;
  log::Level level;
  std::string text;
};

class RecordingSink : public log::Sink {
 public:
  void write(std::string_view logger, log::Level level, std::string_view text) override {
    lines.push_back({std::string(logger), level, std::string(text)});
  }
  bool tracing() override { return false; }
  std::vector<Line> lines;
};

// SinkScope installs a recording sink for the life of the scope.
struct SinkScope {
  SinkScope() : sink(std::make_shared<RecordingSink>()) { log::set_sink(sink); }
  ~SinkScope() { log::set_sink(nullptr); }
  std::shared_ptr<RecordingSink> sink;
};

Bytes pem_of(EVP_PKEY* pkey, bool private_key, const EVP_CIPHER* cipher = nullptr,
             bool traditional = false) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  static const char pass[] = "secret";
  int ok = 0;
  if (!private_key)
    ok = PEM_write_bio_PUBKEY(bio.get(), pkey);
  else if (traditional)
    ok = PEM_write_bio_PrivateKey_traditional(
        bio.get(), pkey, cipher, reinterpret_cast<unsigned char*>(const_cast<char*>(pass)),
        cipher ? 6 : 0, nullptr, nullptr);
  else
    ok = PEM_write_bio_PKCS8PrivateKey(bio.get(), pkey, cipher, const_cast<char*>(pass),
                                       cipher ? 6 : 0, nullptr, nullptr);
  if (ok != 1) throw std::runtime_error("PEM writing failed");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return Bytes(data, data + len);
}

Bytes read_file(const std::string& rel) {
  std::ifstream in(vector_path(rel), std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + vector_path(rel));
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// ------------------------------------------------------------------- AES

struct CtrCase {
  std::string name;
  Bytes key, iv, plaintext, ciphertext;
};

void check_ctr(const CtrCase& c) {
  EXPECT_EQ(aes::ctr_transform(c.key, c.iv, c.plaintext), c.ciphertext) << c.name << " encrypt";
  EXPECT_EQ(aes::ctr_transform(c.key, c.iv, c.ciphertext), c.plaintext) << c.name << " decrypt";
  Bytes in_place = c.plaintext;
  aes::ctr_transform(c.key, c.iv, in_place, in_place.data());
  EXPECT_EQ(in_place, c.ciphertext) << c.name << " in place";
  // One key schedule for several IVs: a partial block under another IV must
  // not carry over into the next transformation.
  aes::Ctr ctr(c.key);
  Bytes scratch(5);
  ctr.transform(Bytes(16, 0x33), Bytes(5, 0), scratch.data());
  Bytes out(c.plaintext.size());
  ctr.transform(c.iv, c.plaintext, out.data());
  EXPECT_EQ(out, c.ciphertext) << c.name << " after another IV on one key schedule";
}

TEST(AesCtrKnownAnswers, NistSp800_38aCtrAes256) {
  // SP 800-38A F.5.5 (encrypt) and F.5.6 (decrypt) share key, counter and
  // blocks; check_ctr runs both directions.
  const std::string plaintext =
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
  const std::string ciphertext =
      "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
      "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6";
  CtrCase c{"SP 800-38A F.5.5/F.5.6",
            unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"),
            unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"), unhex(plaintext), unhex(ciphertext)};
  check_ctr(c);
  // Every prefix, including partial blocks, is the prefix of the key stream.
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 33u, 63u}) {
    Bytes pt(c.plaintext.begin(), c.plaintext.begin() + n);
    Bytes ct(c.ciphertext.begin(), c.ciphertext.begin() + n);
    EXPECT_EQ(aes::ctr_transform(c.key, c.iv, pt), ct) << c.name << " prefix " << n;
  }
}

TEST(AesCtrKnownAnswers, Rfc3686VectorsForEveryKeySize) {
  int cases = 0;
  for (const char* file : {"ciphers/AES/CTR/aes-128-ctr.txt", "ciphers/AES/CTR/aes-192-ctr.txt",
                           "ciphers/AES/CTR/aes-256-ctr.txt"}) {
    for (const auto& r : read_records(file)) {
      check_ctr({r.name(), unhex(r.at("KEY")), unhex(r.at("IV")), unhex(r.at("PLAINTEXT")),
                 unhex(r.at("CIPHERTEXT"))});
      ++cases;
    }
  }
  EXPECT_EQ(cases, 9);
}

TEST(Aes, RefusesKeySizesOtherThan16_24_32AndIvsOtherThan16) {
  const Bytes data(40, 0x5a);
  for (std::size_t key_size : {0, 1, 8, 15, 17, 23, 25, 31, 33, 48, 64}) {
    Bytes key(key_size, 1), iv(16, 2);
    expect_failure<InvalidArgument>([&] { aes::ctr_transform(key, iv, data); },
                                    "key of " + std::to_string(key_size) + " bytes");
  }
  for (std::size_t iv_size : {0, 1, 8, 12, 15, 17, 32}) {
    Bytes key(32, 1), iv(iv_size, 2);
    expect_failure<InvalidArgument>([&] { aes::ctr_transform(key, iv, data); },
                                    "IV of " + std::to_string(iv_size) + " bytes");
  }
  for (std::size_t key_size : {16, 24, 32}) {
    Bytes key(key_size, 1), iv(16, 2);
    EXPECT_EQ(aes::ctr_transform(key, iv, data).size(), data.size()) << key_size;
  }
}

TEST(Aes, CtrRefusesABadKeyWhenMadeAndABadIvWhenUsed) {
  for (std::size_t key_size : {0, 15, 33}) EXPECT_THROW(aes::Ctr(Bytes(key_size, 1)), InvalidArgument);
  aes::Ctr ctr(Bytes(32, 1));
  Bytes out(4, 0xee);
  EXPECT_THROW(ctr.transform(Bytes(15, 0), Bytes(4, 0), out.data()), InvalidArgument);
  EXPECT_EQ(out, Bytes(4, 0xee));
}

TEST(Aes, CounterCarriesAcrossTheWholeIvAsA128BitNumber) {
  // An IV of all ones wraps to zero after the first block.
  Bytes key(32, 7), iv(16, 0xff), zero_iv(16, 0);
  Bytes two_blocks = aes::ctr_transform(key, iv, Bytes(32, 0));
  Bytes next = aes::ctr_transform(key, zero_iv, Bytes(16, 0));
  EXPECT_EQ(Bytes(two_blocks.begin() + 16, two_blocks.end()), next);
}

TEST(Aes, MakeIvIsEightRandomBytesThenEightZeros) {
  aes::Iv a = aes::make_iv(), b = aes::make_iv();
  EXPECT_EQ(Bytes(a.begin() + 8, a.end()), Bytes(8, 0));
  EXPECT_NE(Bytes(a.begin(), a.begin() + 8), Bytes(b.begin(), b.begin() + 8));
}

TEST(Aes, DataAboveIntMaxIsHandledInPieces) {
  // One EVP update takes at most INT_MAX bytes. 2 GiB + 32 zero bytes are
  // transformed in place (anonymous pages, released at the end); the key
  // stream at the end must be the one that the 128-bit counter reaches there.
  const std::size_t size = (std::size_t{1} << 31) + 32;
  void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) GTEST_SKIP() << "cannot map 2 GiB here";
  std::unique_ptr<void, std::function<void(void*)>> unmap(mem, [size](void* p) { munmap(p, size); });
  madvise(mem, size, MADV_HUGEPAGE);  // fewer page faults where the kernel allows it
  auto* data = static_cast<std::uint8_t*>(mem);
  const Bytes key(32, 0x24);
  const Bytes iv(16, 0);
  aes::ctr_transform(key, iv, ByteView(data, size), data);

  const std::size_t tail = 64;
  const std::uint64_t block = (size - tail) / aes::kBlockSize;
  Bytes tail_iv(16, 0);
  for (int i = 0; i < 8; ++i) tail_iv[15 - i] = static_cast<std::uint8_t>(block >> (8 * i));
  EXPECT_EQ(Bytes(data + size - tail, data + size), aes::ctr_transform(key, tail_iv, Bytes(tail, 0)));
  EXPECT_EQ(Bytes(data, data + 32), aes::ctr_transform(key, iv, Bytes(32, 0)));
}

// ------------------------------------------------------------------ HMAC

TEST(HmacKnownAnswers, Rfc4231Sha384AllCases) {
  int cases = 0;
  for (const auto& r : read_records("HMAC/rfc-4231-sha384.txt")) {
    Bytes key = unhex(r.at("Key")), msg = unhex(r.at("Msg")), md = unhex(r.at("MD"));
    EXPECT_EQ(to_vec(hmac::sha384(key, msg)), md) << r.name();
    EXPECT_NO_THROW(hmac::verify_sha384(key, msg, md)) << r.name();
    hmac::Mac mac(HashKind::Sha384, key);
    mac.update(ByteView(msg).first(msg.size() / 2));
    mac.update(ByteView(msg).subspan(msg.size() / 2));
    EXPECT_EQ(mac.finalize(), md) << r.name() << " incremental";
    // A reset context MACs afresh under the same key.
    mac.reset();
    mac.update(msg);
    Bytes again(48);
    mac.finalize_into(again.data());
    EXPECT_EQ(again, md) << r.name() << " after reset";
    ++cases;
  }
  EXPECT_EQ(cases, 6);
  // Test case 5 is missing from the file: its output is truncated to 128 bits.
  Bytes key(20, 0x0c);
  auto tag = hmac::sha384(key, as_bytes("Test With Truncation"));
  EXPECT_EQ(Bytes(tag.begin(), tag.begin() + 16), unhex("3abf34c3503b2a23a46efc619baef897"))
      << "RFC 4231 test case 5";
}

TEST(Hmac, VerifyRefusesEveryTagButTheExactOne) {
  Bytes key(128, 0x42);
  const auto data = as_bytes("authenticated bytes");
  auto tag = hmac::sha384(key, data);
  Bytes right(tag.begin(), tag.end());
  Bytes flipped = right;
  flipped[47] ^= 1;
  Bytes appended = right;
  appended.push_back(0);
  Bytes doubled = right;
  doubled.insert(doubled.end(), right.begin(), right.end());
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"empty", {}},
      {"first 47 bytes", Bytes(right.begin(), right.end() - 1)},
      {"first 16 bytes", Bytes(right.begin(), right.begin() + 16)},
      {"one more byte", appended},
      {"twice", doubled},
      {"one bit flipped", flipped},
  };
  for (const auto& [name, t] : cases)
    expect_failure<InvalidSignature>([&] { hmac::verify_sha384(key, data, t); }, name);
  EXPECT_NO_THROW(hmac::verify_sha384(key, data, right));
  hmac::Mac mac(HashKind::Sha384, key);
  mac.update(data);
  expect_failure<InvalidSignature>([&] { mac.verify(appended); }, "incremental, one more byte");
}

// -------------------------------------------------------------------- KDF

TEST(X963KdfKnownAnswers, AnsiX963Sha384) {
  int without_info = 0, with_info = 0;
  for (const auto& r : read_records("KDF/ansx963_2001.txt")) {
    if (r.section != "SHA-384") continue;
    std::size_t length = std::stoul(r.attrs.at("key data length")) / 8;
    Bytes info = unhex(r.at("SharedInfo"));
    auto out = kdf::x963(HashKind::Sha384, unhex(r.at("Z")), info, length);
    EXPECT_EQ(to_vec(out), unhex(r.at("key_data"))) << r.name();
    (info.empty() ? without_info : with_info)++;
  }
  EXPECT_GT(without_info, 0);
  EXPECT_GT(with_info, 0);
}

TEST(X963Kdf, AnyLengthTheKdfAllowsIncludingZero) {
  const Bytes secret(48, 9);
  EXPECT_EQ(kdf::x963(HashKind::Sha384, secret, {}, 0).size(), 0u);
  auto long_out = kdf::x963(HashKind::Sha384, secret, {}, 100);
  auto short_out = kdf::x963(HashKind::Sha384, secret, {}, 32);
  EXPECT_EQ(Bytes(long_out.data(), long_out.data() + 32), to_vec(short_out));
  // The defaults used for stored keys: SHA-384 of the secret and counter 1.
  Bytes input = secret;
  input.insert(input.end(), {0, 0, 0, 1});
  auto h = sha384(input);
  EXPECT_EQ(to_vec(short_out), Bytes(h.begin(), h.begin() + 32));
  // An empty secret is allowed: the blocks hash the counter (and info) alone.
  const Bytes info = to_vec(as_bytes("info"));
  Bytes expected;
  for (std::uint8_t counter : {1, 2, 3}) {
    Bytes block_input(4 + info.size(), 0);
    block_input[3] = counter;
    std::copy(info.begin(), info.end(), block_input.begin() + 4);
    auto block = sha384(block_input);
    expected.insert(expected.end(), block.begin(), block.end());
  }
  expected.resize(100);
  EXPECT_EQ(to_vec(kdf::x963(HashKind::Sha384, {}, info, 100)), expected);
  auto empty_secret = kdf::x963(HashKind::Sha384, {}, {}, 32);
  auto h1 = sha384(Bytes{0, 0, 0, 1});
  EXPECT_EQ(to_vec(empty_secret), Bytes(h1.begin(), h1.begin() + 32));
  expect_failure<InvalidArgument>(
      [&] { kdf::x963(HashKind::Sha384, secret, {}, kdf::x963_max_length(HashKind::Sha384) + 1); },
      "one byte beyond the X9.63 limit");
}

// -------------------------------------------------------------- ECDSA/ECDH

Bytes der_integer(Bytes v) {
  while (v.size() > 1 && v[0] == 0) v.erase(v.begin());
  if (v.empty()) v.push_back(0);
  if (v[0] & 0x80) v.insert(v.begin(), 0);
  Bytes out{0x02, static_cast<std::uint8_t>(v.size())};
  out.insert(out.end(), v.begin(), v.end());
  return out;
}

// der_signature encodes (r, s) as the ASN.1 SEQUENCE of RFC 3279.
Bytes der_signature(const Bytes& r, const Bytes& s) {
  Bytes body = der_integer(r), si = der_integer(s);
  body.insert(body.end(), si.begin(), si.end());
  Bytes out{0x30, static_cast<std::uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes point(const std::string& x, const std::string& y) {
  Bytes p{0x04};
  Bytes bx = left_pad(unhex(x), 48), by = left_pad(unhex(y), 48);
  p.insert(p.end(), bx.begin(), bx.end());
  p.insert(p.end(), by.begin(), by.end());
  return p;
}

TEST(EcdsaKnownAnswers, NistSigVerP384Sha384) {
  int passes = 0, fails = 0;
  for (const auto& r : read_records("asymmetric/ECDSA/FIPS_186-3/SigVer.rsp")) {
    if (r.section != "P-384,SHA-384") continue;
    const bool expected = r.at("Result")[0] == 'P';
    (expected ? passes : fails)++;
    std::optional<ec::PublicKey> key;
    try {
      key = ec::PublicKey::from_point(ec::Curve::P384, point(r.at("Qx"), r.at("Qy")));
    } catch (const InvalidArgument&) {
      EXPECT_FALSE(expected) << r.name() << ": valid public key refused";
      EXPECT_EQ(ERR_peek_error(), 0ul) << r.name();
      continue;
    }
    Bytes sig = der_signature(unhex(r.at("R")), unhex(r.at("S")));
    Bytes msg = unhex(r.at("Msg"));
    if (expected) {
      EXPECT_NO_THROW(key->verify(HashKind::Sha384, sig, msg)) << r.name();
    } else {
      expect_failure<InvalidSignature>([&] { key->verify(HashKind::Sha384, sig, msg); }, r.name());
    }
  }
  EXPECT_GT(passes, 0);
  EXPECT_GT(fails, 0);
}

TEST(EcdhKnownAnswers, NistKasEccCdhP384) {
  int passes = 0, fails = 0;
  for (const char* file :
       {"asymmetric/ECDH/KASValidityTest_ECCStaticUnified_NOKC_ZZOnly_init.fax",
        "asymmetric/ECDH/KASValidityTest_ECCStaticUnified_NOKC_ZZOnly_resp.fax"}) {
    for (const auto& r : read_records(file)) {
      if (r.section != "ED - SHA384") continue;
      const bool expected = r.at("Result")[0] == 'P';
      (expected ? passes : fails)++;
      // A case fails when the peer's point is off the curve, when the
      // private value does not give the stated public point, or when Z
      // differs; each check must find exactly the failing cases.
      bool ok = true;
      try {
        auto peer =
            ec::PublicKey::from_point(ec::Curve::P384, point(r.at("QsCAVSx"), r.at("QsCAVSy")));
        auto own = ec::PrivateKey::from_private_value(ec::Curve::P384, unhex(r.at("dsIUT")));
        auto stated =
            ec::PublicKey::from_point(ec::Curve::P384, point(r.at("QsIUTx"), r.at("QsIUTy")));
        if (!own.public_key().same_key(stated)) ok = false;
        auto z = own.exchange(peer);
        EXPECT_EQ(z.size(), 48u) << r.name();
        if (to_vec(z) != left_pad(unhex(r.at("Z")), 48)) ok = false;
        // Both directions agree when the CAVS key is consistent.
        auto cavs = ec::PrivateKey::from_private_value(ec::Curve::P384, unhex(r.at("dsCAVS")));
        if (cavs.public_key().same_key(peer)) {
          EXPECT_EQ(to_vec(cavs.exchange(own.public_key())), to_vec(z)) << r.name();
        }
      } catch (const InvalidArgument&) {
        ok = false;
      }
      EXPECT_EQ(ERR_peek_error(), 0ul) << r.name();
      ERR_clear_error();
      EXPECT_EQ(ok, expected) << r.name() << " (" << r.at("Result") << ")";
    }
  }
  EXPECT_EQ(passes, 36);
  EXPECT_EQ(fails, 24);
}

TEST(Ec, SignaturesVerifyAndTamperingIsRefused) {
  auto key = p384::generate_private_key();
  auto other = p384::generate_private_key();
  const Bytes data = to_vec(as_bytes("signed message"));
  Bytes sig = key.sign(HashKind::Sha384, data);
  EXPECT_NO_THROW(key.public_key().verify(HashKind::Sha384, sig, data));
  EXPECT_NO_THROW(key.public_key().verify(HashKind::Sha384, key.sign(HashKind::Sha384, {}), {}));
  Bytes bad_data = data, bad_sig = sig;
  bad_data[0] ^= 1;
  bad_sig[sig.size() - 1] ^= 1;
  const std::vector<std::tuple<std::string, ec::PublicKey, Bytes, Bytes>> cases = {
      {"data changed", key.public_key(), bad_data, sig},
      {"signature changed", key.public_key(), data, bad_sig},
      {"other key", other.public_key(), data, sig},
      {"empty signature", key.public_key(), data, {}},
      {"not DER", key.public_key(), data, Bytes(sig.size(), 0x30)},
  };
  for (const auto& [name, pub, d, s] : cases)
    expect_failure<InvalidSignature>([&] { pub.verify(HashKind::Sha384, s, d); }, name);
}

TEST(Ec, ExchangeRefusesAPeerOnAnotherCurve) {
  auto key = p384::generate_private_key();
  auto peer = ec::PrivateKey::generate(ec::Curve::P256).public_key();
  expect_failure<InvalidArgument>([&] { key.exchange(peer); }, "P-384 with P-256");
}

TEST(Ec, SerialisationIsStableAndLoadsBack) {
  auto key = p384::generate_private_key();
  EXPECT_EQ(to_vec(key.to_der()), to_vec(key.to_der()));
  auto pem = key.to_pem();
  EXPECT_EQ(std::string(as_chars(pem.view()).substr(0, 28)), "-----BEGIN PRIVATE KEY-----\n");
  auto pub_pem = key.public_key().to_pem();
  EXPECT_EQ(std::string(as_chars(pub_pem).substr(0, 27)), "-----BEGIN PUBLIC KEY-----\n");
  auto back = p384::load_pem_private_key(pem);
  EXPECT_EQ(to_vec(back.to_der()), to_vec(key.to_der()));
  EXPECT_TRUE(p384::load_der_public_key(key.public_key().to_der()).same_key(key.public_key()));
  EXPECT_EQ(ERR_peek_error(), 0ul);
}

// ------------------------------------------------------------------ P-384

TEST(P384, RefusalsWriteOneInfoLineEachAndLeaveNoOpenSslError) {
  auto p384_key = p384::generate_private_key();
  auto p256_key = ec::PrivateKey::generate(ec::Curve::P256);
  auto p521_key = ec::PrivateKey::generate(ec::Curve::P521);
  const Bytes p384_private_pem = to_vec(p384_key.to_pem());
  const Bytes p384_public_pem = p384_key.public_key().to_pem();
  using p384::Loader;
  struct Case {
    std::string name;
    Loader loader;
    Bytes input;
  };
  const std::vector<Case> cases = {
      {"garbage PEM public", Loader::PemPublic, to_vec(as_bytes("not a key"))},
      {"empty PEM public", Loader::PemPublic, {}},
      {"P-256 public", Loader::PemPublic, p256_key.public_key().to_pem()},
      {"P-521 public", Loader::PemPublic, p521_key.public_key().to_pem()},
      {"RSA public", Loader::PemPublic,
       read_file("asymmetric/PEM_Serialization/rsa_public_key.pem")},
      {"DSA public", Loader::PemPublic,
       read_file("asymmetric/PEM_Serialization/dsa_public_key.pem")},
      {"private given to public loader", Loader::PemPublic, p384_private_pem},
      {"garbage PEM private", Loader::PemPrivate,
       to_vec(as_bytes("-----BEGIN PRIVATE KEY-----\n"))},
      {"empty PEM private", Loader::PemPrivate, {}},
      {"P-256 private", Loader::PemPrivate, to_vec(p256_key.to_pem())},
      {"RSA private", Loader::PemPrivate, read_file("asymmetric/PKCS8/unenc-rsa-pkcs8.pem")},
      {"public given to private loader", Loader::PemPrivate, p384_public_pem},
      {"encrypted PKCS #8 P-384", Loader::PemPrivate,
       pem_of(p384_key.pkey(), true, EVP_aes_256_cbc())},
      {"encrypted traditional P-384", Loader::PemPrivate,
       pem_of(p384_key.pkey(), true, EVP_aes_256_cbc(), true)},
      {"garbage DER", Loader::DerPublic, to_vec(as_bytes("\x30\x03\x02\x01"))},
      {"empty DER", Loader::DerPublic, {}},
      {"P-256 DER", Loader::DerPublic, p256_key.public_key().to_der()},
      {"P-521 DER", Loader::DerPublic, p521_key.public_key().to_der()},
      {"RSA DER", Loader::DerPublic, read_file("asymmetric/DER_Serialization/rsa_public_key.der")},
      {"PEM given to DER loader", Loader::DerPublic, p384_public_pem},
      {"private DER given to DER public loader", Loader::DerPublic, to_vec(p384_key.to_der())},
  };
  for (const auto& c : cases) {
    SinkScope scope;
    const std::string message(p384::message(c.loader));
    expect_failure<InvalidArgument>(
        [&] {
          switch (c.loader) {
            case Loader::PemPublic:
              p384::load_pem_public_key(c.input);
              break;
            case Loader::PemPrivate:
              p384::load_pem_private_key(c.input);
              break;
            case Loader::DerPublic:
              p384::load_der_public_key(c.input);
              break;
          }
        },
        c.name, message);
    ASSERT_EQ(scope.sink->lines.size(), 1u) << c.name;
    EXPECT_EQ(scope.sink->lines[0].logger, "velna.crypto.p384") << c.name;
    EXPECT_EQ(scope.sink->lines[0].level, log::Level::Info) << c.name;
    EXPECT_EQ(scope.sink->lines[0].text, message) << c.name;
  }
  SinkScope scope;
  EXPECT_NO_THROW(p384::load_pem_public_key(p384_public_pem));
  EXPECT_NO_THROW(p384::load_pem_private_key(p384_private_pem));
  EXPECT_NO_THROW(p384::load_der_public_key(p384_key.public_key().to_der()));
  EXPECT_TRUE(scope.sink->lines.empty());
  EXPECT_EQ(ERR_peek_error(), 0ul);
}

TEST(P384, MessagesAreTheSystemsOwn) {
  EXPECT_EQ(p384::message(p384::Loader::PemPublic),
            "Public Key is not an EC P384 key in PEM format.");
  EXPECT_EQ(p384::message(p384::Loader::PemPrivate),
            "Private Key is not an EC P384 in PEM foramt.");
  EXPECT_EQ(p384::message(p384::Loader::DerPublic),
            "Public Key is not an EC P384 key in DER format.");
}

int prompts = 0;
int count_prompt(UI*, UI_STRING*) {
  ++prompts;
  return 0;
}

TEST(P384, EncryptedPemIsRefusedWithoutEverPrompting) {
  // Any prompt that OpenSSL falls back to goes through the default UI method;
  // a counting method there sees it without touching the terminal.
  std::unique_ptr<UI_METHOD, decltype(&UI_destroy_method)> counting(UI_create_method("counting"),
                                                                    UI_destroy_method);
  UI_method_set_reader(counting.get(), count_prompt);
  const UI_METHOD* previous = UI_get_default_method();
  UI_set_default_method(counting.get());
  auto key = p384::generate_private_key();
  for (bool traditional : {false, true}) {
    Bytes pem = pem_of(key.pkey(), true, EVP_aes_256_cbc(), traditional);
    // The detector works: OpenSSL's own loader without a callback prompts.
    prompts = 0;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    EVP_PKEY* p = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    EVP_PKEY_free(p);
    ERR_clear_error();
    EXPECT_GT(prompts, 0) << "the counting UI method is not consulted";
    prompts = 0;
    SinkScope scope;
    expect_failure<InvalidArgument>([&] { p384::load_pem_private_key(pem); },
                                    traditional ? "traditional" : "PKCS #8",
                                    p384::message(p384::Loader::PemPrivate));
    EXPECT_EQ(prompts, 0) << (traditional ? "traditional" : "PKCS #8");
    expect_failure<InvalidArgument>([&] { ec::PrivateKey::from_pem(pem); }, "core loader");
    EXPECT_EQ(prompts, 0);
  }
  UI_set_default_method(previous);
}

// ---------------------------------------------------------------- random

TEST(Random, DrawsExactCountsAndRefusesCountsAboveTheLimit) {
  EXPECT_TRUE(random_bytes(0).empty());
  for (std::size_t n : {8u, 32u, 64u, 128u}) {
    auto a = random_bytes(n), b = random_bytes(n);
    EXPECT_EQ(a.size(), n);
    EXPECT_NE(a, b) << n;
    EXPECT_EQ(random_secret(n).size(), n);
  }
  // A reservation that faults on any access: the refusal must come before
  // the buffer is touched, and nothing is allocated.
  const std::size_t size = kMaxRandomRequest + 1;
  void* region = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  expect_failure<InvalidArgument>(
      [&] { fill_random(MutableByteView(static_cast<std::uint8_t*>(region), size)); },
      "kMaxRandomRequest + 1");
  munmap(region, size);
}

// ------------------------------------------------------------------ FIPS

bool fips_module_present() {
  const char* dir = OPENSSL_info(OPENSSL_INFO_MODULES_DIR);
  return dir && std::filesystem::exists(std::filesystem::path(dir) / "fips.so");
}

// exercise_primitives runs every primitive once; it returns the number of
// failures and reports each on stderr (it also runs in a child process).
int exercise_primitives() {
  int failures = 0;
  auto check = [&](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "primitive failed: %s\n", what);
      ++failures;
    }
  };
  try {
    check(to_hex(sha384(as_bytes("abc"))).substr(0, 16) == "cb00753f45a35e8b", "SHA-384");
    Bytes key(32, 1), iv(16, 0);
    check(aes::ctr_transform(key, iv, aes::ctr_transform(key, iv, Bytes(20, 3))) == Bytes(20, 3),
          "AES-CTR");
    Bytes mac_key(128, 2);
    auto tag = hmac::sha384(mac_key, as_bytes("x"));
    hmac::verify_sha384(mac_key, as_bytes("x"), tag);
    check(kdf::x963(HashKind::Sha384, key, {}, 32).size() == 32, "X9.63 KDF");
    check(kdf::pbkdf2_hmac(HashKind::Sha384, key, Bytes(8, 4), 10, 32).size() == 32, "PBKDF2");
    check(random_bytes(16).size() == 16, "random");
    auto a = p384::generate_private_key(), b = p384::generate_private_key();
    a.public_key().verify(HashKind::Sha384, a.sign(HashKind::Sha384, as_bytes("m")), as_bytes("m"));
    check(to_vec(a.exchange(b.public_key())) == to_vec(b.exchange(a.public_key())), "ECDH");
    check(p384::load_pem_private_key(a.to_pem()).public_key().same_key(a.public_key()), "PEM");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "primitive threw: %s\n", e.what());
    ++failures;
  }
  return failures;
}

void check_fips_switch() {
  if (fips_module_present()) {
    EXPECT_NO_THROW(fips::enable());
    EXPECT_TRUE(fips::enabled());
  } else {
    expect_failure<AssertionFailure>([] { fips::enable(); }, "FIPS switch",
                                     "Unable to set FIPS mode.");
    EXPECT_FALSE(fips::enabled());
    // A second attempt fails the same way.
    expect_failure<AssertionFailure>([] { fips::enable(); }, "FIPS switch again",
                                     "Unable to set FIPS mode.");
  }
}

TEST(Fips, SwitchFailsHereAndEveryPrimitiveStillWorks) {
  EXPECT_EQ(exercise_primitives(), 0);
  check_fips_switch();
  EXPECT_EQ(exercise_primitives(), 0);
}

TEST(FipsDeathTest, SwitchAsTheFirstCallOfAProcessLeavesEveryPrimitiveWorking) {
  // "threadsafe" runs the body in a freshly started process, where OpenSSL
  // has not yet loaded any provider.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool refused = false;
        try {
          fips::enable();
        } catch (const AssertionFailure&) {
          refused = true;
        }
        if (refused == fips_module_present()) std::exit(2);
        if (ERR_peek_error() != 0) std::exit(3);
        std::exit(exercise_primitives() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace velna
