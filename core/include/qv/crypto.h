// qv/crypto.h: the backup keybag, key derivation and decryption.
//
// An encrypted backup keeps, in Manifest.plist, a keybag ("BackupKeyBag")
// whose class keys are wrapped with a key derived from the backup password,
// and the wrapped key of Manifest.db ("ManifestKey").  Every encrypted file
// of the catalogue carries its own wrapped key.  Unlocking:
//
//   password --PBKDF2-HMAC-SHA256(DPSL, DPIC)--> k      (skipped without DPSL/DPIC)
//   k        --PBKDF2-HMAC-SHA1(SALT, ITER)----> kek
//   kek      --AES key unwrap (RFC 3394)-------> class keys (records with WRAP bit 2)
//   class key--AES key unwrap------------------> file key  --AES-256-CBC, zero IV--> data
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "qv/error.h"

namespace qv {

using Bytes = std::vector<uint8_t>;
using Key256 = std::array<uint8_t, 32>;

// One protection-class record of the keybag.
struct KeybagClass {
  Bytes wrapped_key;           // "WPKY"; empty when missing
  uint32_t class_id = 0;       // "CLAS"
  uint32_t wrap = 0;           // "WRAP"; bit 2 marks a password-wrapped key
  uint32_t key_type = 0;       // "KTYP"
  std::optional<Key256> key;   // set by crypto::unlock_keybag
};

// The parsed backup keybag.
struct Keybag {
  Bytes uuid;                               // first "UUID"
  Bytes salt;                               // "SALT" (PBKDF2-HMAC-SHA1)
  std::optional<Bytes> dp_salt;             // "DPSL" (PBKDF2-HMAC-SHA256)
  std::optional<uint32_t> dp_iterations;    // "DPIC"
  std::map<uint32_t, KeybagClass> classes;  // by "CLAS"; later records replace earlier
  uint32_t version = 0;                     // "VERS"
  uint32_t keybag_type = 0;                 // "TYPE"
  uint32_t wrap = 0;                        // the keybag's own "WRAP"
  uint32_t iterations = 0;                  // "ITER"
};

namespace crypto {

// The most derivation rounds a keybag may ask for, in either stage.
// Devices use 10,000 (ITER) and 10,000,000 (DPIC).
constexpr uint32_t kMaxIterations = 100'000'000;

// Parses the tag-length-value records of "BackupKeyBag".  No class key is
// unwrapped.  Errors: Keybag "truncated keybag", "keybag missing SALT/ITER",
// "keybag iteration count {} too large" (ITER or DPIC above kMaxIterations).
[[nodiscard]] Result<Keybag> parse_keybag(std::span<const uint8_t> bytes);

// Derives the key-encryption key from `password` (its bytes exactly) and
// unwraps every class key whose record has WRAP bit 2.  Succeeds only when at
// least one key was unwrapped and none failed; else WrongPassword.  A
// count above kMaxIterations is refused first, with the Keybag error of
// parse_keybag.
[[nodiscard]] Result<void> unlock_keybag(Keybag& keybag, std::span<const uint8_t> password);

// RFC 3394 unwrap of a 40-byte wrapped key under a 256-bit key.
// Errors: Keybag "wrapped key length {} (expected 40)"; WrongPassword when
// the integrity register is not A6A6A6A6A6A6A6A6.
[[nodiscard]] Result<Key256> unwrap_key(const Key256& kek, std::span<const uint8_t> wrapped);

// Unwraps `wrapped` with the unlocked key of protection class `class_id`.
// Errors: Keybag "no class key for protection class {}", "class {} key not
// unlocked", and those of unwrap_key.
[[nodiscard]] Result<Key256> unwrap_with_class_key(const Keybag& keybag, uint32_t class_id,
                                                   std::span<const uint8_t> wrapped);

// AES-256-CBC with a zero IV over the whole 16-byte blocks of `data`; a
// trailing partial block is dropped and no padding is removed.
Bytes decrypt_aes_cbc(const Key256& key, std::span<const uint8_t> data);

// The key of Manifest.db: `manifest_key` is a 4-byte little-endian class
// then the wrapped key.  Errors: Keybag "ManifestKey too short", and those
// of unwrap_with_class_key.
[[nodiscard]] Result<Key256> unwrap_manifest_key(const Keybag& keybag, std::span<const uint8_t> manifest_key);

// Decrypts Manifest.db with unwrap_manifest_key's key.  PKCS#7 padding is
// removed when it is well formed.  Errors: those of unwrap_manifest_key.
[[nodiscard]] Result<Bytes> decrypt_manifest_db(const Keybag& keybag, std::span<const uint8_t> manifest_key,
                                                std::span<const uint8_t> data);

// PBKDF2 with HMAC-SHA1 / HMAC-SHA256, bit-identical to OpenSSL's
// PKCS5_PBKDF2_HMAC but doing only the two compressions per round.  Fills
// all of `out`, whatever its length; `iterations` 0 is taken as 1.
void pbkdf2_hmac_sha1(std::span<const uint8_t> password, std::span<const uint8_t> salt, uint32_t iterations,
                      std::span<uint8_t> out);
void pbkdf2_hmac_sha256(std::span<const uint8_t> password, std::span<const uint8_t> salt, uint32_t iterations,
                        std::span<uint8_t> out);

}  // namespace crypto
}  // namespace qv
