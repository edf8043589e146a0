// fixture_crypto.h: the device's side of backup encryption, for fixtures.
// Uses OpenSSL directly so the fixtures never depend on the code they test.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "qv/crypto.h"

namespace qv::fixture {

struct KeybagSpec {
  std::string password;
  uint32_t sha1_iterations = 10;
  std::optional<uint32_t> sha256_iterations = 10;
  std::vector<uint32_t> classes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
};

struct EncryptionKeys {
  Bytes keybag;                           // "BackupKeyBag" bytes
  std::map<uint32_t, Key256> class_keys;  // the unwrapped class keys
};

// A keybag as a device writes one: UUID, VERS, TYPE, WRAP, SALT, ITER, DPSL,
// DPIC, then per class UUID, CLAS, WRAP (3), KTYP, WPKY.
EncryptionKeys make_keybag(const KeybagSpec& spec);

// Builds one tag-length-value record.
Bytes tlv(const char tag[4], const Bytes& value);
Bytes tlv_u32(const char tag[4], uint32_t value);

Key256 random_key();
Bytes wrap_key(const Key256& kek, const Key256& key);  // RFC 3394, 40 bytes
// 4-byte little-endian class, then the wrapped key.
Bytes wrapped_key_blob(uint32_t protection_class, const Key256& class_key, const Key256& key);
// AES-256-CBC, zero IV, PKCS#7 padding.
Bytes encrypt_cbc_pkcs7(const Key256& key, const Bytes& plain);
Bytes pbkdf2_openssl(const std::string& hash, const Bytes& password, const Bytes& salt, uint32_t iterations);

}  // namespace qv::fixture
