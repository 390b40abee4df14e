// The cryptographic library of the package: hash algorithms and contexts,
// HMAC, elliptic-curve keys with ECDSA and ECDH, key serialisation, the X9.63
// KDF, PBKDF2 and the OpenSSL backend object, over the velna core. The
// modules of velna.crypto bind these objects; nothing else is public here.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <openssl/opensslv.h>

#include <limits>
#include <optional>
#include <string>

#include "velna/crypto/digest.h"
#include "velna/crypto/ec.h"
#include "velna/crypto/hmac.h"
#include "velna/crypto/kdf.h"
#include "velna/error.h"
#include "velna_py.h"

namespace {

namespace pyb = pybind11;
using namespace pyb::literals;
using velna::ByteView;
using velna::HashKind;
using vp::bytes_arg;
using vp::new_bytes;
using vp::to_bytes;

// Hash algorithm objects carry only their kind; name, digest_size and
// block_size are class attributes, so they read on the class as well.
struct HashAlgorithm {
  // Set only by the constructor of HashAlgorithmOf; hash_kind reads it back to pick the core
  // algorithm.
  HashKind kind;
};
// One C++ type per kind lets pybind11 register a separate Python class for each algorithm; the
// default constructor fixes kind to K, so add_hash can read the kind from a default-built tag.
template <HashKind K>
struct HashAlgorithmOf : HashAlgorithm {
  HashAlgorithmOf() : HashAlgorithm{K} {}
};

// Accepts an instance of the bound HashAlgorithm or any of its registered subclasses; anything
// else raises TypeError before the cast, so the cast below does not meet a foreign type.
HashKind hash_kind(pyb::handle algorithm) {
  if (!pyb::isinstance<HashAlgorithm>(algorithm))
    vp::raise_type_error("Expected instance of hashes.HashAlgorithm.");
  return algorithm.cast<HashAlgorithm&>().kind;
}

// An incremental context (velna::Hasher or velna::hmac::Mac) until it is
// finalized.
template <typename T>
struct Context {
  // The Python algorithm object exactly as passed in; the algorithm property returns it unchanged
  // and copy hands the same object to the new context.
  pyb::object algorithm;
  // Empty once take has run; from then on update, copy, finalize and verify all reach live and
  // raise AlreadyFinalized.
  std::optional<T> state;
  T& live() {
    if (!state) throw velna::AlreadyFinalized("Context was already finalized.");
    return *state;
  }
  // take ends the context and hands over what it held.
  T take() {
    // The state is reset here, before the caller finalizes or verifies, so a context whose
    // finalize or verify throws still counts as finalized and cannot be retried.
    T done = std::move(live());
    state.reset();
    return done;
  }
};
using HashContext = Context<velna::Hasher>;
using HmacContext = Context<velna::hmac::Mac>;

// bind_context adds what hash and HMAC contexts share: algorithm, update,
// copy and finalize.
template <typename T>
void bind_context(pyb::class_<Context<T>>& c) {
  c.def_property_readonly("algorithm", [](Context<T>& h) { return h.algorithm; })
      .def(
          "update",
          [](Context<T>& h, pyb::object data) {
            // The argument is converted before live is checked, so a wrong data type raises its
            // own error even on a finalized context.
            ByteView v = bytes_arg(data, "data");
            T& state = h.live();
            // The view rests on the bytes of data, which this call's argument keeps alive until
            // the work returns; the byte count goes along with the work.
            vp::run_released(v.size(), [&] { state.update(v); });
          },
          "data"_a)
      .def("copy",
           [](Context<T>& h) {
             // The new context gets the core's copy of the state and the same algorithm object;
             // the original stays live, and copying a finalized context raises through live.
             return Context<T>{h.algorithm, h.live().copy()};
           })
      .def("finalize", [](Context<T>& h) { return to_bytes(h.take().finalize()); });
}

struct EllipticCurve {
  // Read back by curve_arg; set only by the constructor of EllipticCurveOf.
  velna::ec::Curve curve;
};
template <velna::ec::Curve C>
struct EllipticCurveOf : EllipticCurve {
  // As with HashAlgorithmOf, a default-built tag carries its curve, so add_curve needs no separate
  // value.
  EllipticCurveOf() : EllipticCurve{C} {}
};

struct Ecdsa {
  // Checked by hash_kind when ECDSA is built and resolved again by ecdsa_hash at each sign or
  // verify.
  pyb::object algorithm;
};
// Marker type: exchange only tests that its algorithm argument is an instance of it.
struct Ecdh {};
// Marker type: private_bytes accepts only an instance of it as encryption_algorithm.
struct NoEncryption {};

using velna::ec::Encoding;
// Each of these enums has one value; public_bytes and private_bytes take it as an unnamed
// parameter, so the output is chosen by the encoding alone.
enum class PrivateFormat { PKCS8 };
enum class PublicFormat { SubjectPublicKeyInfo };

// Numbers are plain Python integers so that they compare and print as such.
struct PublicNumbers {
  // Not range-checked here; negatives and non-integers of other kinds are caught only when
  // int_bytes converts them.
  pyb::int_ x, y;
  // Checked to be an EllipticCurve at construction; compared and hashed by its name attribute.
  pyb::object curve;
};
struct PrivateNumbers {
  pyb::int_ private_value;
  // Held by value, so the private numbers keep their own copy of the public numbers they were
  // built from.
  PublicNumbers public_numbers;
};

struct X963Kdf {
  HashKind kind;
  // Already accepted by check_x963_length for this hash kind at construction.
  std::size_t length;
  pyb::bytes sharedinfo;
  // Set by the first derive; a second derive raises AlreadyFinalized.
  bool used = false;
};

struct Pbkdf2Hmac {
  HashKind kind;
  std::size_t length;
  pyb::bytes salt;
  // Produced by the core's pbkdf2_iterations from the checked Python integer.
  std::uint32_t iterations;
  // Same single-use rule as X963Kdf.used.
  bool used = false;
};

// Set in module init before any key object can exist; curve_object looks the curve classes up on
// it by name.
PyObject* curves_module = nullptr;  // ec, kept for the life of the process

velna::ec::Curve curve_arg(pyb::handle curve) {
  if (!pyb::isinstance<EllipticCurve>(curve))
    vp::raise_type_error("curve must be an EllipticCurve instance");
  // Safe to cast because the isinstance test above has already rejected anything else with
  // TypeError.
  return curve.cast<EllipticCurve&>().curve;
}

// Makes a fresh instance of the Python curve class on each call; any curve other than P256 or P384
// maps to SECP521R1. Since instances differ, the numbers' __eq__ compares curves by name rather
// than identity.
pyb::object curve_object(velna::ec::Curve c) {
  const char* cls = c == velna::ec::Curve::P256   ? "SECP256R1"
                    : c == velna::ec::Curve::P384 ? "SECP384R1"
                                                  : "SECP521R1";
  return pyb::handle(curves_module).attr(cls)();
}

// Parses the text in base 16 into a Python int; if it does not parse, the pending Python error is
// rethrown, and on success the new reference is stolen so the result owns it.
pyb::int_ int_from_hex(const std::string& hex) {
  PyObject* o = PyLong_FromString(hex.c_str(), nullptr, 16);
  if (!o) throw pyb::error_already_set();
  return pyb::reinterpret_steal<pyb::int_>(o);
}

// int_bytes is the big-endian form of a non-negative integer, as short as
// it can be; how long a coordinate or scalar may be is the core's rule.
velna::Bytes int_bytes(pyb::handle value) {
  // PyLong_Check also accepts bool, a subclass of int, so True is taken as 1.
  if (!PyLong_Check(value.ptr())) vp::raise_type_error("Coordinates must be integers.");
  // RichCompareBool gives 1, 0 or -1 on error; only a result of 1 raises, so zero passes.
  if (PyObject_RichCompareBool(value.ptr(), pyb::int_(0).ptr(), Py_LT) == 1)
    vp::raise_value_error("Coordinates must be positive.");
  // The byte count rounds the bit length up: 256 has bit_length 9, giving (9+7)/8 = 2 bytes, 01
  // 00. Zero has bit_length 0 and gives an empty byte string.
  const std::size_t bits = value.attr("bit_length")().cast<std::size_t>();
  pyb::bytes b = value.attr("to_bytes")((bits + 7) / 8, "big");
  auto v = vp::view_of(b);
  return velna::Bytes(v.begin(), v.end());
}

PublicNumbers public_numbers_of(const velna::ec::Key& key) {
  // Coordinates come from the core as hex text and are turned into Python ints, with the curve
  // rebuilt as a Python object.
  return {int_from_hex(key.x_hex()), int_from_hex(key.y_hex()), curve_object(key.curve())};
}

velna::ec::PublicKey public_key_from_numbers(const PublicNumbers& n) {
  // The curve is checked first, so a bad curve raises TypeError before the coordinates are
  // converted.
  auto c = curve_arg(n.curve);
  return velna::ec::PublicKey::from_coordinates(c, int_bytes(n.x), int_bytes(n.y));
}

HashKind ecdsa_hash(pyb::handle signature_algorithm) {
  // A signature algorithm other than ECDSA raises UnsupportedAlgorithm, not TypeError; the hash
  // inside is then checked again by hash_kind.
  if (!pyb::isinstance<Ecdsa>(signature_algorithm))
    throw velna::UnsupportedAlgorithm("Unsupported elliptic curve signature algorithm.");
  return hash_kind(signature_algorithm.cast<Ecdsa&>().algorithm);
}

void check_no_password(pyb::handle password) {
  // Only None passes; any other value, including empty bytes, raises TypeError.
  if (!password.is_none()) vp::raise_type_error("Encrypted private keys are not supported.");
}

std::size_t length_arg(pyb::handle length) {
  if (!PyLong_Check(length.ptr())) vp::raise_type_error("length must be an integer");
  long long v = PyLong_AsLongLong(length.ptr());
  // A return of -1 with an error set means overflow, which is reported as a range error; a real -1
  // has no error set and falls through to the negative check.
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    vp::raise_value_error("length is out of range");
  }
  if (v < 0) vp::raise_value_error("length must be non-negative");
  // Narrowing to std::size_t (32 bits on armhf) must not wrap.
  if (static_cast<unsigned long long>(v) > std::numeric_limits<std::size_t>::max())
    vp::raise_value_error("length is out of range");
  // Both checks above have passed, so the cast keeps the value: for example 32 stays 32, while
  // 2**40 has already raised on a 32-bit size_t.
  return static_cast<std::size_t>(v);
}

pyb::bytes optional_bytes(pyb::handle o, const char* name) {
  // None becomes an empty bytes object, so derive always has a sharedinfo view.
  if (o.is_none()) return pyb::bytes("");
  bytes_arg(o, name);
  // bytes_arg is called only to reject a wrong type; the object is then kept with its own
  // reference, so the stored bytes outlive the caller's argument.
  return pyb::reinterpret_borrow<pyb::bytes>(o);
}

// bind_hashes makes the submodule hashes: the hash algorithms and the incremental hash context.
void bind_hashes(pyb::module_& m) {
  auto hashes = m.def_submodule("hashes", "Hash algorithms and hash contexts.");
  pyb::class_<HashAlgorithm>(hashes, "HashAlgorithm", "Base class of the hash algorithms.");
  // The generic lambda uses the tag only for its type; each call registers one subclass of
  // HashAlgorithm.
  auto add_hash = [&](auto tag, const char* cls) {
    using T = decltype(tag);
    HashKind kind = T{}.kind;
    pyb::class_<T, HashAlgorithm> c(hashes, cls);
    c.def(pyb::init<>());
    // Set as class attributes, so they can be read on the class itself without an instance.
    c.attr("name") = std::string(velna::hash_name(kind));
    c.attr("digest_size") = velna::digest_size(kind);
    c.attr("block_size") = velna::block_size(kind);
    // The representation depends only on the class name captured here, never on the instance.
    c.def("__repr__", [cls](pyb::handle) { return std::string("<") + cls + ">"; });
  };
  add_hash(HashAlgorithmOf<HashKind::Sha1>{}, "SHA1");
  add_hash(HashAlgorithmOf<HashKind::Sha224>{}, "SHA224");
  add_hash(HashAlgorithmOf<HashKind::Sha256>{}, "SHA256");
  add_hash(HashAlgorithmOf<HashKind::Sha384>{}, "SHA384");
  add_hash(HashAlgorithmOf<HashKind::Sha512>{}, "SHA512");

  pyb::class_<HashContext> hash(hashes, "Hash", "An incremental hash context.");
  // The backend argument is accepted and ignored; the algorithm is checked by hash_kind before a
  // Hasher is built for its kind.
  hash.def(pyb::init([](pyb::object algorithm, pyb::object) {
             return HashContext{algorithm, velna::Hasher(hash_kind(algorithm))};
           }),
           "algorithm"_a, "backend"_a = pyb::none());
  bind_context(hash);
}

// bind_HMAC binds HMAC, an incremental HMAC context.
void bind_HMAC(pyb::module_& m) {
  pyb::class_<HmacContext> hmac(m, "HMAC", "An incremental HMAC context.");
  hmac.def(pyb::init([](pyb::object key, pyb::object algorithm, pyb::object) {
             // The key is converted before the algorithm is checked, so a wrong key type is
             // reported first.
             ByteView k = bytes_arg(key, "key");
             return HmacContext{algorithm, velna::hmac::Mac(hash_kind(algorithm), k)};
           }),
           "key"_a, "algorithm"_a, "backend"_a = pyb::none());
  bind_context(hmac);
  hmac.def(
      "verify",
      [](HmacContext& h, pyb::object signature) {
        ByteView s = bytes_arg(signature, "signature");
        // take consumes the context before the core verifies, so a context is finalized after
        // verify whether the signature matches or the core raises.
        h.take().verify(s);
      },
      "signature"_a);
}

// bind_serialization makes the submodule serialization: the key encodings and formats.
void bind_serialization(pyb::module_& m) {
  auto ser = m.def_submodule("serialization", "Key serialisation formats.");
  // Encoding is the core's own enum, so the value chosen in Python is passed straight to encode.
  pyb::enum_<Encoding>(ser, "Encoding").value("PEM", Encoding::Pem).value("DER", Encoding::Der);
  pyb::enum_<PrivateFormat>(ser, "PrivateFormat").value("PKCS8", PrivateFormat::PKCS8);
  pyb::enum_<PublicFormat>(ser, "PublicFormat")
      .value("SubjectPublicKeyInfo", PublicFormat::SubjectPublicKeyInfo);
  pyb::class_<NoEncryption>(ser, "NoEncryption").def(pyb::init<>());
}

// bind_curves binds the curves of ec, and the ECDSA and ECDH algorithm objects.
void bind_curves(pyb::module_& ec) {
  pyb::class_<EllipticCurve>(ec, "EllipticCurve", "Base class of the curves.");
  // Mirrors add_hash: one registered subclass of EllipticCurve per curve, with name and key_size
  // set as class attributes.
  auto add_curve = [&](auto tag, const char* cls) {
    using T = decltype(tag);
    velna::ec::Curve c = T{}.curve;
    pyb::class_<T, EllipticCurve> k(ec, cls);
    k.def(pyb::init<>());
    k.attr("name") = std::string(velna::ec::curve_name(c));
    k.attr("key_size") = velna::ec::curve_bits(c);
    k.def("__repr__", [cls](pyb::handle) { return std::string("<") + cls + ">"; });
  };
  add_curve(EllipticCurveOf<velna::ec::Curve::P256>{}, "SECP256R1");
  add_curve(EllipticCurveOf<velna::ec::Curve::P384>{}, "SECP384R1");
  add_curve(EllipticCurveOf<velna::ec::Curve::P521>{}, "SECP521R1");

  pyb::class_<Ecdsa>(ec, "ECDSA", "ECDSA with the given hash algorithm.")
      .def(pyb::init([](pyb::object algorithm) {
             // Called only for its check; the kind is dropped and the object itself is stored.
             hash_kind(algorithm);
             return Ecdsa{algorithm};
           }),
           "algorithm"_a)
      .def_property_readonly("algorithm", [](Ecdsa& e) { return e.algorithm; });
  pyb::class_<Ecdh>(ec, "ECDH", "Raw elliptic-curve Diffie-Hellman.").def(pyb::init<>());
}

// bind_numbers binds the public and private numbers of elliptic-curve keys.
void bind_numbers(pyb::module_& ec) {
  pyb::class_<PublicNumbers>(ec, "EllipticCurvePublicNumbers")
      .def(pyb::init([](pyb::int_ x, pyb::int_ y, pyb::object curve) {
             // Only the curve is checked; x and y are validated later by int_bytes when a key is
             // built.
             curve_arg(curve);
             return PublicNumbers{x, y, curve};
           }),
           "x"_a, "y"_a, "curve"_a)
      .def_property_readonly("x", [](PublicNumbers& n) { return n.x; })
      .def_property_readonly("y", [](PublicNumbers& n) { return n.y; })
      .def_property_readonly("curve", [](PublicNumbers& n) { return n.curve; })
      .def(
          "public_key", [](PublicNumbers& n, pyb::object) { return public_key_from_numbers(n); },
          "backend"_a = pyb::none())
      .def(
          "__eq__",
          [](PublicNumbers& a, pyb::object other) -> pyb::object {
            // Returning NotImplemented lets Python try the reflected comparison instead of
            // answering False.
            if (!pyb::isinstance<PublicNumbers>(other))
              return pyb::reinterpret_borrow<pyb::object>(Py_NotImplemented);
            auto& b = other.cast<PublicNumbers&>();
            // Curves are compared by name because curve_object makes a new instance each time.
            return pyb::bool_(a.x.equal(b.x) && a.y.equal(b.y) &&
                              pyb::str(a.curve.attr("name")).equal(pyb::str(b.curve.attr("name"))));
          })
      .def("__hash__",
           [](PublicNumbers& n) {
             // Hashes the same three fields that __eq__ compares, so equal numbers hash equal.
             return pyb::hash(pyb::make_tuple(n.curve.attr("name"), n.x, n.y));
           })
      .def("__repr__", [](PublicNumbers& n) {
        return "<EllipticCurvePublicNumbers(curve=" +
               pyb::str(n.curve.attr("name")).cast<std::string>() +
               ", x=" + pyb::str(n.x).cast<std::string>() +
               ", y=" + pyb::str(n.y).cast<std::string>() + ">";
      });

  pyb::class_<PrivateNumbers>(ec, "EllipticCurvePrivateNumbers")
      .def(pyb::init([](pyb::int_ private_value, PublicNumbers public_numbers) {
             return PrivateNumbers{private_value, public_numbers};
           }),
           "private_value"_a, "public_numbers"_a)
      .def_property_readonly("private_value", [](PrivateNumbers& n) { return n.private_value; })
      .def_property_readonly("public_numbers", [](PrivateNumbers& n) { return n.public_numbers; })
      .def(
          "private_key",
          [](PrivateNumbers& n, pyb::object) {
            // All three integers go through int_bytes, so a negative or non-integer value raises
            // before the core sees anything.
            const PublicNumbers& pub = n.public_numbers;
            auto c = curve_arg(pub.curve);
            velna::Bytes value = int_bytes(n.private_value);
            return velna::ec::PrivateKey::from_numbers(c, value, int_bytes(pub.x),
                                                       int_bytes(pub.y));
          },
          "backend"_a = pyb::none())
      .def("__eq__",
           [](PrivateNumbers& a, pyb::object other) -> pyb::object {
             if (!pyb::isinstance<PrivateNumbers>(other))
               return pyb::reinterpret_borrow<pyb::object>(Py_NotImplemented);
             auto& b = other.cast<PrivateNumbers&>();
             // The public numbers are compared through their bound __eq__, which compares
             // coordinates and curve names.
             return pyb::bool_(a.private_value.equal(b.private_value) &&
                               pyb::cast(a.public_numbers).equal(pyb::cast(b.public_numbers)));
           })
      .def("__hash__", [](PrivateNumbers& n) {
        return pyb::hash(pyb::make_tuple(n.private_value, pyb::cast(n.public_numbers)));
      });
}

// bind_PublicKey binds EllipticCurvePublicKey.
void bind_PublicKey(pyb::module_& ec) {
  // is_final stops Python code from subclassing the key type.
  pyb::class_<velna::ec::PublicKey>(ec, "EllipticCurvePublicKey", pyb::is_final(),
                                    "An elliptic-curve public key.")
      .def_property_readonly("curve",
                             [](const velna::ec::PublicKey& k) { return curve_object(k.curve()); })
      .def_property_readonly(
          "key_size",
          [](const velna::ec::PublicKey& k) { return velna::ec::curve_bits(k.curve()); })
      .def("public_numbers", [](const velna::ec::PublicKey& k) { return public_numbers_of(k); })
      .def(
          "verify",
          [](const velna::ec::PublicKey& k, pyb::object signature, pyb::object data,
             pyb::object signature_algorithm) {
            ByteView sig = bytes_arg(signature, "signature");
            ByteView d = bytes_arg(data, "data");
            // Both buffers are converted before the signature algorithm is checked; the core
            // decides whether the signature matches.
            k.verify(ecdsa_hash(signature_algorithm), sig, d);
          },
          "signature"_a, "data"_a, "signature_algorithm"_a)
      .def(
          "public_bytes",
          [](const velna::ec::PublicKey& k, Encoding encoding, PublicFormat) {
            // The format argument is unused; the encoding alone picks PEM or DER output.
            return to_bytes(k.encode(encoding));
          },
          "encoding"_a, "format"_a)
      .def_static(
          "from_encoded_point",
          [](pyb::object curve, pyb::object data) {
            // The curve is checked before the point bytes are converted.
            return velna::ec::PublicKey::from_point(curve_arg(curve), bytes_arg(data, "data"));
          },
          "curve"_a, "data"_a);
}

// bind_PrivateKey binds EllipticCurvePrivateKey and the functions of ec that make one.
void bind_PrivateKey(pyb::module_& ec) {
  pyb::class_<velna::ec::PrivateKey>(ec, "EllipticCurvePrivateKey", pyb::is_final(),
                                     "An elliptic-curve private key.")
      .def_property_readonly("curve",
                             [](const velna::ec::PrivateKey& k) { return curve_object(k.curve()); })
      .def_property_readonly(
          "key_size",
          [](const velna::ec::PrivateKey& k) { return velna::ec::curve_bits(k.curve()); })
      .def("public_key", &velna::ec::PrivateKey::public_key)
      .def("private_numbers",
           [](const velna::ec::PrivateKey& k) {
             // The scalar comes from the core as hex, like the coordinates in public_numbers_of.
             return PrivateNumbers{int_from_hex(k.private_value_hex()), public_numbers_of(k)};
           })
      .def(
          "sign",
          [](const velna::ec::PrivateKey& k, pyb::object data, pyb::object signature_algorithm) {
            ByteView d = bytes_arg(data, "data");
            // Both the data view and the hash are resolved while the GIL is still held, because
            // they read Python objects; the lambda below uses only C++ values.
            const HashKind hash = ecdsa_hash(signature_algorithm);
            // A signature is long work whatever the length of |data|.
            return to_bytes(vp::run_without_gil([&] { return k.sign(hash, d); }));
          },
          "data"_a, "signature_algorithm"_a)
      .def(
          "exchange",
          [](const velna::ec::PrivateKey& k, pyb::object algorithm, pyb::object peer_public_key) {
            // The algorithm is checked before the peer key, so an unsupported algorithm is
            // reported even when the peer key is also wrong.
            if (!pyb::isinstance<Ecdh>(algorithm))
              throw velna::UnsupportedAlgorithm(
                  "This backend does not support this elliptic curve exchange algorithm.");
            if (!pyb::isinstance<velna::ec::PublicKey>(peer_public_key))
              vp::raise_type_error("peer_public_key must be an EllipticCurvePublicKey");
            // The cast is safe because the isinstance test above already rejected anything that is
            // not a bound public key.
            auto secret = k.exchange(peer_public_key.cast<velna::ec::PublicKey&>());
            return to_bytes(secret);
          },
          "algorithm"_a, "peer_public_key"_a)
      .def(
          "private_bytes",
          [](const velna::ec::PrivateKey& k, Encoding encoding, PrivateFormat,
             pyb::object encryption_algorithm) {
            // Any other object, including None, raises ValueError.
            if (!pyb::isinstance<NoEncryption>(encryption_algorithm))
              vp::raise_value_error("Only unencrypted private keys can be written.");
            return to_bytes(k.encode(encoding));
          },
          "encoding"_a, "format"_a, "encryption_algorithm"_a);

  ec.def(
      "generate_private_key",
      [](pyb::object curve, pyb::object) {
        // The unnamed backend parameter is accepted and ignored.
        return velna::ec::PrivateKey::generate(curve_arg(curve));
      },
      "curve"_a, "backend"_a = pyb::none());
  ec.def(
      "derive_private_key",
      [](pyb::object private_value, pyb::object curve, pyb::object) {
        auto c = curve_arg(curve);
        // The scalar goes through int_bytes, so a negative value raises ValueError; its length
        // rule belongs to the core.
        return velna::ec::PrivateKey::from_private_value(c, int_bytes(private_value));
      },
      "private_value"_a, "curve"_a, "backend"_a = pyb::none());
}

// bind_kdfs binds the key derivation functions X963KDF and PBKDF2HMAC.
void bind_kdfs(pyb::module_& m) {
  pyb::class_<X963Kdf>(m, "X963KDF", "The ANSI X9.63 key derivation function.")
      .def(pyb::init(
               [](pyb::object algorithm, pyb::object length, pyb::object sharedinfo, pyb::object) {
                 // Checks run in order: algorithm, then length type and range, then the core's
                 // length limit for this hash, and only then sharedinfo.
                 HashKind kind = hash_kind(algorithm);
                 std::size_t n = length_arg(length);
                 velna::kdf::check_x963_length(kind, n);
                 return X963Kdf{kind, n, optional_bytes(sharedinfo, "sharedinfo")};
               }),
           "algorithm"_a, "length"_a, "sharedinfo"_a, "backend"_a = pyb::none())
      .def(
          "derive",
          [](X963Kdf& k, pyb::object key_material) {
            ByteView secret = bytes_arg(key_material, "key_material");
            // key_material is converted before the used check, so a wrong type raises TypeError
            // even on a used instance.
            if (k.used) throw velna::AlreadyFinalized("X963KDF instances can only be used once.");
            // The flag is set before derivation, so an instance stays used even if x963 throws.
            k.used = true;
            return to_bytes(velna::kdf::x963(k.kind, secret, vp::view_of(k.sharedinfo), k.length));
          },
          "key_material"_a);

  pyb::class_<Pbkdf2Hmac>(m, "PBKDF2HMAC", "PBKDF2 with HMAC as the pseudorandom function.")
      .def(pyb::init([](pyb::object algorithm, pyb::object length, pyb::object salt,
                        pyb::object iterations, pyb::object) {
             HashKind kind = hash_kind(algorithm);
             std::size_t n = length_arg(length);
             bytes_arg(salt, "salt");
             // iterations gets the same integer checks as length; the core then applies its own
             // rule for narrowing the value to 32 bits.
             std::uint32_t it = velna::kdf::pbkdf2_iterations(length_arg(iterations));
             return Pbkdf2Hmac{kind, n, pyb::reinterpret_borrow<pyb::bytes>(salt), it};
           }),
           "algorithm"_a, "length"_a, "salt"_a, "iterations"_a, "backend"_a = pyb::none())
      .def(
          "derive",
          [](Pbkdf2Hmac& k, pyb::object key_material) {
            ByteView secret = bytes_arg(key_material, "key_material");
            if (k.used) throw velna::AlreadyFinalized("PBKDF2 instances can only be used once.");
            // As in X963KDF, the instance is spent before the derivation runs.
            k.used = true;
            // The view rests on the salt object held by this instance, which lives for the whole
            // call.
            ByteView salt = vp::view_of(k.salt);
            // Always long: the work is the iteration count, not the input.
            velna::SecretBytes out = vp::run_without_gil([&] {
              return velna::kdf::pbkdf2_hmac(k.kind, secret, salt, k.iterations, k.length);
            });
            return to_bytes(out);
          },
          "key_material"_a);
}

// bind_Backend binds the backend object: key loaders that return the objects above.
void bind_Backend(pyb::module_& m) {
  // An empty local type; its only instance is stored as the module attribute backend.
  struct Backend {};
  pyb::class_<Backend>(m, "Backend", "The OpenSSL backend.")
      .def_property_readonly("name", [](Backend&) { return "openssl"; })
      .def("openssl_version_text", [](Backend&) { return std::string(OPENSSL_VERSION_TEXT); })
      .def(
          "load_pem_public_key",
          [](Backend&, pyb::object data) {
            // The data is converted and handed to the core's PEM parser; the result is returned as
            // a bound public key.
            return velna::ec::PublicKey::from_pem(bytes_arg(data, "data"));
          },
          "data"_a)
      .def(
          "load_der_public_key",
          [](Backend&, pyb::object data) {
            return velna::ec::PublicKey::from_der(bytes_arg(data, "data"));
          },
          "data"_a)
      .def(
          "load_pem_private_key",
          [](Backend&, pyb::object data, pyb::object password) {
            ByteView d = bytes_arg(data, "data");
            // The password is checked after the data is converted, so a wrong data type is
            // reported first.
            check_no_password(password);
            return velna::ec::PrivateKey::from_pem(d);
          },
          "data"_a, "password"_a)
      .def(
          "load_der_private_key",
          [](Backend&, pyb::object data, pyb::object password) {
            ByteView d = bytes_arg(data, "data");
            check_no_password(password);
            return velna::ec::PrivateKey::from_der(d);
          },
          "data"_a, "password"_a);
  // Assigned once during init; every use of backend shares this object.
  m.attr("backend") = Backend{};
}

}  // namespace

PYBIND11_MODULE(_cryptolib, m) {
  vp::ModuleSetup setup;
  m.doc() = "The package's cryptographic library over OpenSSL.";

  vp::define_error(m, "InvalidSignature", "A signature or MAC that does not verify.");
  vp::define_error(m, "AlreadyFinalized", "A single-use object was used a second time.");
  vp::define_error(m, "UnsupportedAlgorithm", "An algorithm or key type that is not supported.");
  vp::define_error(m, "ParseError", "Binary data that ends before a field is complete.");
  vp::define_error(m, "BuildError", "A record that cannot be written in its binary layout.");

  bind_hashes(m);
  bind_HMAC(m);
  bind_serialization(m);
  auto ec = m.def_submodule("ec", "Elliptic-curve keys, ECDSA and ECDH.");
  // The ec submodule is stored before its classes are bound, so curve_object can find the curve
  // classes once any key reports its curve.
  curves_module = vp::keep(ec);
  bind_curves(ec);
  // The numbers are bound after the curves, since their constructors check curves through
  // curve_arg.
  bind_numbers(ec);
  bind_PublicKey(ec);
  bind_PrivateKey(ec);
  // The KDFs depend on the hash classes bound earlier, through hash_kind.
  bind_kdfs(m);
  bind_Backend(m);
}
