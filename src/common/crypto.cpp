/*
 * Hashes, derives keys, draws random bytes and writes hex, passing binary data in std::string
 * values that may hold zero bytes. The functions share no state of their own and need no order of
 * calls; RandomHex is RandomBytes followed by Hex, and the rest stand alone. Failure shows in two
 * ways: the random functions return an Error, Pbkdf2Sha256 an empty string.
 */
#include "common/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace kivo::crypto {

std::string Sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC sets len to the digest's real size, 32 for SHA-256, so only that part of the larger
  // buffer is returned.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string Pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations,
                         size_t key_len) {
  std::string out(key_len, '\0');
  if (key_len == 0) return out;
  int ok = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                             reinterpret_cast<const unsigned char*>(salt.data()),
                             static_cast<int>(salt.size()), iterations, EVP_sha256(),
                             static_cast<int>(key_len), reinterpret_cast<unsigned char*>(out.data()));
  // Fails only on bad parameters (iterations < 1); an empty key never matches a stored one.
  if (ok != 1) return std::string();
  return out;
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    unsigned long code = ERR_get_error();
    char buf[256] = "unknown error";
    // A zero code means OpenSSL queued no reason, so the preset text stays in buf.
    if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
    return Error::New(std::string("random source failed: ") + buf);
  }
  return out;
}

Result<std::string> RandomHex(size_t n) {
  auto bytes = RandomBytes(n);
  if (!bytes) return bytes.error();
  return Hex(*bytes);
}

std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // Where char is signed, a byte such as 0xF0 would shift to a negative index without this cast.
    auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes one length for both sides, so the sizes must agree first. Its time then
  // depends on that length, not on where the bytes differ.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kivo::crypto
