// P-384 key loading: refusals, their log lines and messages.
#include "velna/crypto/p384.h"

#include <gtest/gtest.h>
#include <openssl/ui.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "velna/bytes.h"
#include "velna/crypto/ec.h"
#include "velna/error.h"
#include "velna/log.h"

namespace velna {
namespace {

using namespace velna::test;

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

}  // namespace
}  // namespace velna
