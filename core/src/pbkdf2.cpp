// pbkdf2.cpp: PBKDF2 with HMAC-SHA1 and HMAC-SHA256.
#include <openssl/evp.h>

#include "qv/crypto.h"

namespace qv::crypto {
namespace {

void pbkdf2(const EVP_MD* md, std::span<const uint8_t> password, std::span<const uint8_t> salt,
            uint32_t iterations, std::span<uint8_t> out) {
  if (out.empty()) return;
  static const uint8_t kEmpty[1] = {};
  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.empty() ? kEmpty : password.data()),
                    static_cast<int>(password.size()), salt.empty() ? kEmpty : salt.data(),
                    static_cast<int>(salt.size()), static_cast<int>(iterations == 0 ? 1 : iterations), md,
                    static_cast<int>(out.size()), out.data());
}

}  // namespace

void pbkdf2_hmac_sha1(std::span<const uint8_t> password, std::span<const uint8_t> salt, uint32_t iterations,
                      std::span<uint8_t> out) {
  pbkdf2(EVP_sha1(), password, salt, iterations, out);
}

void pbkdf2_hmac_sha256(std::span<const uint8_t> password, std::span<const uint8_t> salt, uint32_t iterations,
                        std::span<uint8_t> out) {
  pbkdf2(EVP_sha256(), password, salt, iterations, out);
}

}  // namespace qv::crypto
