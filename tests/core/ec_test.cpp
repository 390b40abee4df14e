// ECDSA and ECDH on the NIST curves: published vectors, tampering and
// serialisation.
#include "velna/crypto/ec.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"
#include "velna/bytes.h"
#include "velna/crypto/digest.h"
#include "velna/crypto/ec.h"
#include "velna/crypto/p384.h"
#include "velna/error.h"

namespace velna {
namespace {

using namespace velna::test;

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

// Keys from their numbers: a coordinate or scalar is at most the field
// length, a shorter one stands for its value with leading zeros, and a
// private key must belong to the point it is given with.
TEST(Ec, KeysFromNumbersOnEveryCurve) {
  const std::pair<ec::Curve, std::size_t> curves[] = {
      {ec::Curve::P256, 32}, {ec::Curve::P384, 48}, {ec::Curve::P521, 66}};
  for (const auto& [curve, size] : curves) {
    SCOPED_TRACE(std::string(ec::curve_name(curve)));
    EXPECT_EQ(ec::field_size(curve), size);
    const auto key = ec::PrivateKey::generate(curve);
    const auto other = ec::PrivateKey::generate(curve);
    const Bytes x = unhex(key.x_hex()), y = unhex(key.y_hex());
    const Bytes value = unhex(key.private_value_hex());
    Bytes wide_x = left_pad(x, size + 1);
    Bytes bent_y = left_pad(y, size);
    bent_y.back() ^= 1;
    // The coordinates as the uncompressed point holds them.
    const Bytes point = key.public_key().to_point();
    EXPECT_EQ(Bytes(point.begin() + 1, point.begin() + 1 + static_cast<std::ptrdiff_t>(size)),
              left_pad(x, size));
    for (const Bytes& cx : {x, left_pad(x, size)})
      EXPECT_TRUE(ec::PublicKey::from_coordinates(curve, cx, y).same_key(key.public_key()));
    EXPECT_TRUE(
        ec::PrivateKey::from_numbers(curve, value, x, y).public_key().same_key(key.public_key()));
    EXPECT_TRUE(ec::PrivateKey::from_numbers(curve, left_pad(value, size), x, y)
                    .public_key()
                    .same_key(key.public_key()));
    const Bytes ox = unhex(other.x_hex()), oy = unhex(other.y_hex());
    const std::vector<std::pair<std::string, std::function<void()>>> refused = {
        {"x one byte too long, same value",
         [&] { ec::PublicKey::from_coordinates(curve, wide_x, y); }},
        {"a point off the curve", [&] { ec::PublicKey::from_coordinates(curve, x, bent_y); }},
        {"no coordinates", [&] { ec::PublicKey::from_coordinates(curve, {}, {}); }},
        {"scalar one byte too long, same value",
         [&] { ec::PrivateKey::from_private_value(curve, left_pad(value, size + 1)); }},
        {"scalar zero", [&] { ec::PrivateKey::from_private_value(curve, {}); }},
        {"scalar of another point", [&] { ec::PrivateKey::from_numbers(curve, value, ox, oy); }},
        {"point off the curve with its scalar",
         [&] { ec::PrivateKey::from_numbers(curve, value, x, bent_y); }},
    };
    for (const auto& [name, make] : refused)
      expect_failure<InvalidArgument>(make, name, "Invalid EC key.");
  }
}

// Each encoding writes the form its loader reads back, public and private.
TEST(Ec, EncodingsLoadBack) {
  const auto key = p384::generate_private_key();
  const auto pub = key.public_key();
  EXPECT_TRUE(ec::PublicKey::from_pem(pub.encode(ec::Encoding::Pem)).same_key(pub));
  EXPECT_TRUE(ec::PublicKey::from_der(pub.encode(ec::Encoding::Der)).same_key(pub));
  EXPECT_NE(to_vec(pub.encode(ec::Encoding::Pem)), to_vec(pub.encode(ec::Encoding::Der)));
  EXPECT_EQ(to_vec(ec::PrivateKey::from_pem(key.encode(ec::Encoding::Pem)).to_der()),
            to_vec(key.to_der()));
  EXPECT_EQ(to_vec(ec::PrivateKey::from_der(key.encode(ec::Encoding::Der)).to_der()),
            to_vec(key.to_der()));
}

// NoProvider makes OpenSSL's default properties name a provider that does
// not exist, so that no algorithm can be fetched, for the life of the scope.
struct NoProvider {
  const bool fips = EVP_default_properties_is_fips_enabled(nullptr) == 1;
  NoProvider() { EVP_set_default_properties(nullptr, "provider=velna-none"); }
  ~NoProvider() {
    EVP_set_default_properties(nullptr, "");
    if (fips) EVP_default_properties_enable_fips(nullptr, 1);
  }
};

// Every way of making a key from its parameters fails cleanly when OpenSSL
// cannot make the key at all, and frees what it made before (the sanitizer
// build finds a leak), then works again once it can. Reading PKCS #8 PEM
// then gives up its shortcut for OpenSSL's general reader, whatever that
// answers.
TEST(Ec, KeysOpenSslCannotMakeFailAndLeakNothing) {
  const auto key = p384::generate_private_key();
  const Bytes point = key.public_key().to_point();
  const Bytes scalar = left_pad(unhex(key.private_value_hex()), 48);
  const SecretBytes pem = key.to_pem();
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"public key from a point", [&] { ec::PublicKey::from_point(ec::Curve::P384, point); }},
      {"private key from a scalar",
       [&] { ec::PrivateKey::from_private_value(ec::Curve::P384, scalar); }},
      {"public key of a private key", [&] { key.public_key(); }},
  };
  {
    NoProvider none;
    for (const auto& [name, make] : cases) expect_failure<Error>(make, name);
    try {
      ec::PrivateKey::from_pem(pem);
    } catch (const Error&) {
    }
    ERR_clear_error();
  }
  for (const auto& [name, make] : cases) EXPECT_NO_THROW(make()) << name;
  EXPECT_TRUE(ec::PrivateKey::from_pem(pem).public_key().same_key(key.public_key()));
}

}  // namespace
}  // namespace velna
