// _encrypt and _decrypt: one portion into one authenticated section and
// back, through crypto.aes, crypto.random and the hmac functions as the
// module finds them at each call. crypto.aes is reached as an attribute of
// the crypto package and never loaded here.
#include <pybind11/pybind11.h>

#include <cstdint>

#include "container.h"
#include "record_fields.h"
#include "velna/crypto/aes.h"
#include "velna/log.h"

namespace velna::crypto_container {

using namespace pyb::literals;

namespace {

// Our own functions of other modules: while the module still finds them, a
// decryption runs in the core (a container encryption too: encryption.cpp).
vp::Own n_random{"velna.crypto.random"};
vp::Own n_create_iv{"velna.crypto.aes.create_iv"};
vp::Own n_aes_encrypt{"velna.crypto.aes.encrypt"};
vp::Own n_aes_decrypt{"velna.crypto.aes.decrypt"};
vp::Own n_digest{"velna.crypto.hmac.digest"};
vp::Own n_verify{"velna.crypto.hmac.verify"};

// The functions a section encryption calls, looked up at the call.
struct EncryptTools {
  pyb::object aes, create_iv, encrypt, digest, random;
  EncryptTools() {
    pyb::object crypto = crypto_pkg();
    aes = get(crypto, N().aes);
    create_iv = get(aes, N().create_iv);
    encrypt = get(aes, N().encrypt);
    digest = get(hmac_mod(), N().digest);
    random = get(crypto, N().random);
  }
};

[[noreturn]] void digest_failure() {
  velna::log::write(vc::kLogger, velna::log::Level::Error, vc::kDigestFailure);
  // crypto.aes may be missing; then its AttributeError stands in.
  pyb::object aes = get(crypto_pkg(), N().aes);
  vp::raise_error(get(aes, N().DecryptionError), vc::kDigestFailure);
}

// verify_digest is hmac.verify(mac_key, encrypted, digest) of the section
// |s|, its failure logged and raised as DecryptionError.
void verify_digest(const vc::SectionView& s, pyb::handle keys) {
  pyb::object verify = get(hmac_mod(), N().verify);
  pyb::object mac_key = keys_mac_key(keys);
  if (n_verify.is(verify)) {
    ByteView mk = vp::bytes_arg(mac_key, "key");
    bool ok =
        vp::run_released(s.encrypted.size(), [&] { return vc::section_digest_matches(mk, s); });
    if (!ok) digest_failure();
    return;
  }
  try {
    verify(mac_key, vp::to_bytes(s.encrypted), vp::to_bytes(s.digest));
  } catch (pyb::error_already_set& e) {
    if (e.matches(get(crypto_pkg(), N().InvalidSignature))) digest_failure();
    throw;
  }
}

}  // namespace

ByteView plaintext_view(pyb::handle ptxt) {
  if (vp::is_text(ptxt)) return velna::as_bytes(vp::text_utf8(ptxt));
  if (vp::is_bytes(ptxt)) return vp::view_of(ptxt);
  vp::raise_value_error("Can only encrypt str or bytes");
}

bool section_primitives_are_ours() {
  EncryptTools tools;
  return n_create_iv.is(tools.create_iv) && n_random.is(tools.random) &&
         n_aes_encrypt.is(tools.encrypt) && n_digest.is(tools.digest);
}

pyb::bytes encrypt_portion(pyb::handle ptxt, pyb::handle keys) {
  ByteView plain = plaintext_view(ptxt);
  EncryptTools tools;
  pyb::object iv = call0(tools.create_iv);
  pyb::object cipher_key = keys_cipher_key(keys);
  pyb::object mac_key = keys_mac_key(keys);
  pyb::object data = vp::is_text(ptxt) ? pyb::object(vp::to_bytes(plain)) : borrow(ptxt.ptr());
  pyb::object ct = tools.encrypt("iv"_a = iv, "cipher_key"_a = cipher_key, "data"_a = data);
  pyb::object dg = tools.digest(mac_key, ct);
  vp::record::Buffer ivb(iv, "iv"), ctb(ct, "encrypted"), dgb(dg, "digest");
  vc::SectionView v{ivb.view(), ctb.view(), dgb.view(), {}};
  std::size_t n = vc::section_size(v);
  return vp::new_bytes(n, [&](std::uint8_t* out) { vc::write_section(v, {out, n}); });
}

pyb::bytes decrypt_portion(pyb::handle ciphertxt, pyb::handle keys) {
  pyb::object holder;
  ByteView data = vp::stable_bytes(ciphertxt, holder);
  vc::SectionView s = vc::parse_section(data);
  verify_digest(s, keys);
  pyb::object aes = get(crypto_pkg(), N().aes);
  pyb::object decrypt = get(aes, N().decrypt);
  pyb::object cipher_key = keys_cipher_key(keys);
  if (n_aes_decrypt.is(decrypt)) {
    ByteView ck = vp::bytes_arg(cipher_key, "key");
    velna::aes::check_parameters(ck, s.iv);
    return vp::new_bytes(s.encrypted.size(), [&](std::uint8_t* out) {
      velna::aes::ctr_transform(ck, s.iv, s.encrypted, out);
    });
  }
  return decrypt("cipher_key"_a = cipher_key, "iv"_a = vp::to_bytes(s.iv),
                 "data"_a = vp::to_bytes(s.encrypted));
}

void bind_sections(pyb::module_& m) {
  m.def("_encrypt", &encrypt_portion, "Encrypts one portion into a section.", "ptxt"_a,
        "container_keys"_a);
  m.def("_decrypt", &decrypt_portion, "Verifies and decrypts one section.", "ciphertxt"_a,
        "container_keys"_a);
}

}  // namespace velna::crypto_container
