// crypto.cpp: the backup keybag, its unlock, and the decryption of the
// catalogue and of single files.
//
// Keybag layout ("BackupKeyBag"): records back to back, no gaps.
//
//   OFFSET  SIZE  DESCRIPTION
//   0       4     tag, four ASCII letters
//   4       4     value length L, unsigned big-endian
//   8       L     value
//
// A number value is its first 4 bytes, big-endian; extra bytes are ignored.
// Worked example: 56 45 52 53 | 00 00 00 04 | 00 00 00 05  is VERS = 5.
//
// The first UUID belongs to the keybag; every later UUID opens a class record
// that runs until the next UUID or the end:
//
//   UUID VERS TYPE WRAP SALT ITER DPSL DPIC | UUID CLAS WRAP KTYP WPKY | UUID ...
//   '---------- keybag header -------------' '------ class record -----'
//
// WRAP counts in both parts: in the header it is the keybag's, inside a record
// the record's.  CLAS, KTYP and WPKY only count inside a record.
//
// Wrapped-key blob (ManifestKey, a file's EncryptionKey):
//
//   OFFSET  SIZE  DESCRIPTION
//   0       4     protection class, unsigned little-endian
//   4       40    RFC 3394 wrapping of a 32-byte key
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fmt/format.h>
#include <memory>

#include "qv/crypto.h"

namespace qv::crypto {
namespace {

constexpr size_t kWrappedKeySize = 40;
constexpr size_t kBlobClassSize = 4;
constexpr size_t kAesBlock = 16;
constexpr uint32_t kWrapPasswordBit = 2;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

uint32_t read_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint32_t read_le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

bool tag_is(const uint8_t* tag, const char (&name)[5]) { return std::memcmp(tag, name, 4) == 0; }

// Wipes derived keys once they are no longer needed.
template <typename Buffer>
void cleanse(Buffer& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}

// Devices derive with 10,000 (SHA-1) and 10,000,000 (SHA-256) rounds; a
// count far beyond that is damage or an attempt to keep the program busy
// for hours, and is refused before any round is run.
Result<void> check_iterations(const Keybag& kb) {
  for (const std::optional<uint32_t>& n : {std::optional<uint32_t>(kb.iterations), kb.dp_iterations}) {
    if (n && *n > kMaxIterations) return fail(CoreError::keybag(fmt::format("keybag iteration count {} too large", *n)));
  }
  return {};
}

}  // namespace

Result<Keybag> parse_keybag(std::span<const uint8_t> bytes) {
  Keybag kb;
  std::optional<KeybagClass> open_class;
  bool uuid_seen = false;

  auto close_class = [&kb, &open_class] {
    if (open_class) kb.classes.insert_or_assign(open_class->class_id, std::move(*open_class));
    open_class.reset();
  };

  const size_t n = bytes.size();
  size_t p = 0;
  while (n - p >= 8) {
    const uint8_t* tag = bytes.data() + p;
    const size_t len = read_be32(tag + 4);
    if (len > n - p - 8) return fail(CoreError::keybag("truncated keybag"));
    const std::span<const uint8_t> value = bytes.subspan(p + 8, len);
    p += 8 + len;

    // A number tag that counts here must hold at least 4 bytes.
    auto number = [&value]() -> std::optional<uint32_t> {
      if (value.size() < 4) return std::nullopt;
      return read_be32(value.data());
    };
    auto set_number = [&](uint32_t& field) -> bool {
      const auto v = number();
      if (!v) return false;
      field = *v;
      return true;
    };

    bool ok = true;
    if (tag_is(tag, "UUID")) {
      if (!uuid_seen) {
        kb.uuid.assign(value.begin(), value.end());
        uuid_seen = true;
      } else {
        close_class();
        open_class.emplace();
      }
    } else if (tag_is(tag, "VERS")) {
      ok = set_number(kb.version);
    } else if (tag_is(tag, "TYPE")) {
      ok = set_number(kb.keybag_type);
    } else if (tag_is(tag, "WRAP")) {
      ok = set_number(open_class ? open_class->wrap : kb.wrap);
    } else if (tag_is(tag, "SALT")) {
      kb.salt.assign(value.begin(), value.end());
    } else if (tag_is(tag, "ITER")) {
      ok = set_number(kb.iterations);
    } else if (tag_is(tag, "DPSL")) {
      kb.dp_salt.emplace(value.begin(), value.end());
    } else if (tag_is(tag, "DPIC")) {
      uint32_t v = 0;
      ok = set_number(v);
      if (ok) kb.dp_iterations = v;
    } else if (open_class && tag_is(tag, "CLAS")) {
      ok = set_number(open_class->class_id);
    } else if (open_class && tag_is(tag, "KTYP")) {
      ok = set_number(open_class->key_type);
    } else if (open_class && tag_is(tag, "WPKY")) {
      open_class->wrapped_key.assign(value.begin(), value.end());
    }
    if (!ok) return fail(CoreError::keybag("truncated keybag"));
  }
  close_class();

  if (kb.salt.empty() || kb.iterations == 0) return fail(CoreError::keybag("keybag missing SALT/ITER"));
  if (auto r = check_iterations(kb); !r) return fail(r.error());
  return kb;
}

Result<void> unlock_keybag(Keybag& keybag, std::span<const uint8_t> password) {
  if (auto r = check_iterations(keybag); !r) return r;
  Bytes k;
  if (keybag.dp_salt && keybag.dp_iterations && *keybag.dp_iterations != 0) {
    k.resize(32);
    pbkdf2_hmac_sha256(password, *keybag.dp_salt, *keybag.dp_iterations, k);
  } else {
    k.assign(password.begin(), password.end());
  }
  Key256 kek{};
  pbkdf2_hmac_sha1(k, keybag.salt, keybag.iterations, kek);
  cleanse(k);

  int unwrapped = 0;
  int failed = 0;
  for (auto& [id, cls] : keybag.classes) {
    if ((cls.wrap & kWrapPasswordBit) == 0) continue;
    auto key = unwrap_key(kek, cls.wrapped_key);
    if (key) {
      cls.key = *key;
      ++unwrapped;
    } else {
      ++failed;
    }
  }
  cleanse(kek);

  if (unwrapped == 0 || failed != 0) return fail(CoreError::wrong_password());
  return {};
}

Result<Key256> unwrap_key(const Key256& kek, std::span<const uint8_t> wrapped) {
  if (wrapped.size() != kWrappedKeySize) {
    return fail(CoreError::keybag(fmt::format("wrapped key length {} (expected 40)", wrapped.size())));
  }
  // With the default IV, OpenSSL compares the integrity register against
  // A6A6A6A6A6A6A6A6 itself and fails the final step on a mismatch: that is
  // what a wrong key-encryption key looks like.  With 40 bytes in, nothing
  // else can fail short of running out of memory, which we report the same
  // way rather than inventing an error.
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail(CoreError::wrong_password());
  EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  // The unwrap writes the whole input length minus 8, and OpenSSL wants room
  // for one more block than it reports.
  std::array<uint8_t, kWrappedKeySize + kAesBlock> out{};
  int n = 0;
  int m = 0;
  const bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_wrap(), nullptr, kek.data(), nullptr) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), out.data(), &n, wrapped.data(), static_cast<int>(wrapped.size())) == 1 &&
                  EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &m) == 1 && n + m == 32;
  Key256 key{};
  if (ok) std::copy_n(out.begin(), key.size(), key.begin());
  cleanse(out);
  if (!ok) return fail(CoreError::wrong_password());
  return key;
}

Result<Key256> unwrap_with_class_key(const Keybag& keybag, uint32_t class_id, std::span<const uint8_t> wrapped) {
  const auto it = keybag.classes.find(class_id);
  if (it == keybag.classes.end()) {
    return fail(CoreError::keybag(fmt::format("no class key for protection class {}", class_id)));
  }
  if (!it->second.key) return fail(CoreError::keybag(fmt::format("class {} key not unlocked", class_id)));
  return unwrap_key(*it->second.key, wrapped);
}

Bytes decrypt_aes_cbc(const Key256& key, std::span<const uint8_t> data) {
  const size_t whole = data.size() / kAesBlock * kAesBlock;
  Bytes out(whole);
  if (whole == 0) return out;

  // The cipher state carries over between updates, so the input goes in
  // chunks that fit OpenSSL's int lengths; files can be larger than 2 GiB.
  constexpr size_t kChunk = size_t{1} << 30;
  static_assert(kChunk % kAesBlock == 0 && kChunk <= INT_MAX);
  const uint8_t iv[kAesBlock] = {};
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1;
  for (size_t done = 0; ok && done < whole;) {
    const size_t len = std::min(kChunk, whole - done);
    int n = 0;
    ok = EVP_DecryptUpdate(ctx.get(), out.data() + done, &n, data.data() + done, static_cast<int>(len)) == 1 &&
         static_cast<size_t>(n) == len;
    done += len;
  }
  // Only an allocation failure inside OpenSSL gets here; give nothing rather
  // than bytes that look decrypted and are not.
  if (!ok) return {};
  return out;
}

Result<Key256> unwrap_manifest_key(const Keybag& keybag, std::span<const uint8_t> manifest_key) {
  if (manifest_key.size() < kBlobClassSize + kWrappedKeySize) {
    return fail(CoreError::keybag("ManifestKey too short"));
  }
  const uint32_t protection_class = read_le32(manifest_key.data());
  return unwrap_with_class_key(keybag, protection_class, manifest_key.subspan(kBlobClassSize));
}

Result<Bytes> decrypt_manifest_db(const Keybag& keybag, std::span<const uint8_t> manifest_key,
                                  std::span<const uint8_t> data) {
  auto key = unwrap_manifest_key(keybag, manifest_key);
  if (!key) return fail(key.error());

  Bytes plain = decrypt_aes_cbc(*key, data);
  cleanse(*key);
  if (!plain.empty()) {
    const uint8_t pad = plain.back();
    if (pad >= 1 && pad <= kAesBlock && plain.size() >= pad &&
        std::all_of(plain.end() - pad, plain.end(), [pad](uint8_t b) { return b == pad; })) {
      plain.resize(plain.size() - pad);
    }
  }
  return plain;
}

}  // namespace qv::crypto
