/*
 * Plays the writing side of the backup key scheme. make_keybag turns a password into a
 * key-encryption key, makes a random key per protection class and stores each one wrapped among
 * tag-length-value records. wrapped_key_blob wraps a further key under one of those class keys,
 * and encrypt_cbc_pkcs7 encrypts data with such a key.
 */
#include "fixture_crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace qv::fixture {

// The value's size goes between tag and value as four big-endian bytes: a 20-byte salt gets 00 00
// 00 14. Only four tag characters are copied, so a literal's terminating zero stays out.
Bytes tlv(const char tag[4], const Bytes& value) {
  Bytes out(tag, tag + 4);
  const auto n = static_cast<uint32_t>(value.size());
  out.push_back(static_cast<uint8_t>(n >> 24));
  out.push_back(static_cast<uint8_t>(n >> 16));
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

Bytes tlv_u32(const char tag[4], uint32_t v) {
  return tlv(tag, Bytes{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v)});
}

Key256 random_key() {
  Key256 k{};
  if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) throw std::runtime_error("RAND_bytes");
  return k;
}

Bytes pbkdf2_openssl(const std::string& hash, const Bytes& password, const Bytes& salt, uint32_t iterations) {
  Bytes out(32);
  // Any name other than "sha1" selects SHA-256.
  const EVP_MD* md = hash == "sha1" ? EVP_sha1() : EVP_sha256();
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                        salt.data(), static_cast<int>(salt.size()), static_cast<int>(iterations), md,
                        static_cast<int>(out.size()), out.data()) != 1)
    throw std::runtime_error("PKCS5_PBKDF2_HMAC");
  return out;
}

Bytes wrap_key(const Key256& kek, const Key256& key) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // EVP refuses the wrap ciphers unless this flag is set before the init call.
  EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  Bytes out(40);
  int n = 0, m = 0;
  // A null IV selects the standard's default value. The 32 key bytes come out as 40, the extra 8
  // carrying the integrity check.
  if (EVP_EncryptInit_ex(ctx, EVP_aes_256_wrap(), nullptr, kek.data(), nullptr) != 1 ||
      EVP_EncryptUpdate(ctx, out.data(), &n, key.data(), static_cast<int>(key.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, out.data() + n, &m) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    throw std::runtime_error("AES wrap");
  }
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// The class is written low byte first, the opposite of tlv: class 3 is 03 00 00 00. With the 40
// wrapped bytes the blob is 44 long.
Bytes wrapped_key_blob(uint32_t protection_class, const Key256& class_key, const Key256& key) {
  Bytes out{static_cast<uint8_t>(protection_class), static_cast<uint8_t>(protection_class >> 8),
            static_cast<uint8_t>(protection_class >> 16), static_cast<uint8_t>(protection_class >> 24)};
  const Bytes w = wrap_key(class_key, key);
  out.insert(out.end(), w.begin(), w.end());
  return out;
}

Bytes encrypt_cbc_pkcs7(const Key256& key, const Bytes& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const uint8_t iv[16] = {};
  // Padding adds 1 to 16 bytes, so 16 spare are enough: 20 bytes become 32, and 32 become 48.
  Bytes out(plain.size() + 16);
  int n = 0, m = 0;
  if (EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv) != 1 ||
      EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, out.data() + n, &m) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    throw std::runtime_error("AES-CBC");
  }
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

EncryptionKeys make_keybag(const KeybagSpec& spec) {
  const Bytes salt(20, 0x5A);
  const Bytes dp_salt(20, 0xA5);
  Bytes pw(spec.password.begin(), spec.password.end());
  Bytes k = pw;
  // The SHA-256 result replaces the password as input to the SHA-1 derivation. Zero iterations
  // skip this round, yet DPSL and a DPIC of 0 are still written below; with nullopt neither record
  // is.
  if (spec.sha256_iterations && *spec.sha256_iterations > 0) {
    k = pbkdf2_openssl("sha256", pw, dp_salt, *spec.sha256_iterations);
  }
  const Bytes kek_bytes = pbkdf2_openssl("sha1", k, salt, spec.sha1_iterations);
  Key256 kek{};
  std::copy(kek_bytes.begin(), kek_bytes.end(), kek.begin());

  EncryptionKeys keys;
  Bytes& kb = keys.keybag;
  auto add = [&kb](const Bytes& rec) { kb.insert(kb.end(), rec.begin(), rec.end()); };
  add(tlv("UUID", Bytes(16, 0x11)));
  add(tlv_u32("VERS", 5));
  add(tlv_u32("TYPE", 1));
  add(tlv_u32("WRAP", 1));
  add(tlv("SALT", salt));
  add(tlv_u32("ITER", spec.sha1_iterations));
  if (spec.sha256_iterations) {
    add(tlv("DPSL", dp_salt));
    add(tlv_u32("DPIC", *spec.sha256_iterations));
  }
  for (uint32_t cls : spec.classes) {
    const Key256 ck = random_key();
    keys.class_keys[cls] = ck;
    // Each class record opens with a UUID of its own: for class 3, sixteen bytes of 0x23.
    add(tlv("UUID", Bytes(16, static_cast<uint8_t>(0x20 + cls))));
    add(tlv_u32("CLAS", cls));
    add(tlv_u32("WRAP", 3));
    add(tlv_u32("KTYP", 0));
    add(tlv("WPKY", wrap_key(kek, ck)));
  }
  return keys;
}

}  // namespace qv::fixture
