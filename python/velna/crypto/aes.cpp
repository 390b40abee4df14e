// velna.crypto.aes: AES-CTR encryption under fresh IVs, and DecryptionError.
#include <pybind11/pybind11.h>

#include "fast_path.h"
#include "velna/crypto/aes.h"
#include "velna/crypto/random.h"
#include "velna_py.h"

namespace {

namespace pyb = pybind11;
using namespace pyb::literals;

// Set once when the module loads and read at each call, so that random_bytes, transform and
// create_iv see the crypto package's attributes as they are bound now.
PyObject* crypto_package = nullptr;  // kept for the life of the process
struct Names {
  VELNA_PY_NAME_FIELD(random)
};
const Names& N() { return vp::table<Names>(); }
vp::Own own_random{"velna.crypto.random"};

// random_bytes draws |n| bytes with crypto.random as it is bound now.
pyb::bytes random_bytes(std::size_t n) {
  // While crypto.random is still the function registered under own_random, the first lambda fills
  // the n bytes in C++; once a caller has replaced it, the second calls the replacement with n.
  return vp::late_bound(
      crypto_package, N().random, own_random,
      [n] { return vp::new_bytes(n, [n](std::uint8_t* out) {
              velna::fill_random({out, n});
            }); },
      [n](pyb::object random) { return random(n); });
}

pyb::bytes transform(pyb::object data, pyb::object cipher_key, pyb::object iv) {
  pyb::handle(crypto_package).attr("backend");
  velna::ByteView d = vp::bytes_arg(data, "data");
  velna::ByteView key = vp::bytes_arg(cipher_key, "key");
  velna::ByteView nonce = vp::bytes_arg(iv, "nonce");
  // Key and nonce are checked before the output buffer is allocated, so wrong sizes fail without
  // producing any bytes.
  velna::aes::check_parameters(key, nonce);
  // The output has exactly as many bytes as the input.
  return vp::new_bytes(d.size(),
                       [&](std::uint8_t* out) { velna::aes::ctr_transform(key, nonce, d, out); });
}

}  // namespace

PYBIND11_MODULE(aes, m) {
  vp::ModuleSetup setup;
  m.doc() = "AES-256 in CTR mode.";
  auto utils = pyb::module_::import("velna.utils");
  m.attr("pad") = utils.attr("pad");
  auto crypto = pyb::module_::import("velna.crypto");
  m.attr("crypto") = crypto;
  crypto_package = vp::keep(crypto);

  // Half an AES block (128 bits), counted in bytes.
  m.attr("NONCE_LENGTH") = 128 / 16;

  vp::define_error(m, "DecryptionError",
                   "Raised for decryption problems, for instance when decrypted data that should "
                   "be a de-serialisable JSON string is not.");

  // encrypt and decrypt share one function: CTR mode XORs the data with a keystream, so applying
  // it twice with the same key and nonce gives back the input.
  m.def("decrypt", &transform, "Decrypts data with AES-256 in CTR mode.", "data"_a, "cipher_key"_a,
        "iv"_a);
  m.def("encrypt", &transform, "Encrypts data with AES-256 in CTR mode.", "data"_a, "cipher_key"_a,
        "iv"_a);
  m.def(
      "create_iv",
      [m]() -> pyb::object {
        return vp::late_bound(
            crypto_package, N().random, own_random,
            [] { return vp::to_bytes(velna::aes::make_iv()); },
            [&m](pyb::object random) {
              // Through a replaced crypto.random, the nonce is drawn and then padded to twice its
              // length, which matches the nonce-then-zeros block that make_iv builds natively.
              pyb::object nonce = random(velna::aes::kNonceLength);
              return m.attr("pad")(nonce, "length"_a = 2 * velna::aes::kNonceLength);
            });
      },
      "Creates an initial counter block: a random nonce followed by zero bytes.");
  // The key goes through random_bytes, so a replaced crypto.random supplies keys too.
  m.def(
      "create_key", [] { return random_bytes(velna::aes::kKeyLength); },
      "Creates a random AES-256 key.");
  // The container module runs the core directly while these are our own.
  for (const char* name : {"create_iv", "encrypt", "decrypt"})
    vp::register_native((std::string("velna.crypto.aes.") + name).c_str(), m.attr(name));
}
