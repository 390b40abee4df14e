/*
 * Secret byte buffers that are wiped with OPENSSL_cleanse before their memory is freed, plus small
 * byte helpers. Copies get a fresh buffer, while moves hand the pointer over and leave the source
 * empty.
 */
#include "velna/bytes.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>

#include "velna/error.h"
#include "velna/hex.h"

namespace velna {

// A size of zero holds a null pointer; otherwise the n bytes start zeroed.
SecretBytes::SecretBytes(std::size_t n) : data_(n ? new std::uint8_t[n]() : nullptr), size_(n) {}

SecretBytes::SecretBytes(ByteView data) : SecretBytes(data.size()) {
  if (size_) std::memcpy(data_, data.data(), size_);
}

SecretBytes::SecretBytes(const SecretBytes& other) : SecretBytes(other.view()) {}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  // The copy is built first and then move-assigned, so release wipes the old buffer.
  if (this != &other) *this = SecretBytes(other);
  return *this;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    release();
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

SecretBytes::~SecretBytes() { release(); }

// Clearing the pointer and size makes a second release, as the destructor does after a move-out,
// do nothing.
void SecretBytes::release() {
  if (data_) {
    OPENSSL_cleanse(data_, size_);
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
}

bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  // Lengths are compared openly; only the contents are compared in constant time.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void check_length_field(std::string_view name, std::uint64_t stored, std::size_t actual) {
  if (stored != actual)
    throw BuildError(std::string(name) + " does not match the bytes that follow it");
}

std::string to_hex(ByteView data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) hex::append_byte(out, b);
  return out;
}

}  // namespace velna
