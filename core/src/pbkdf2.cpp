// pbkdf2.cpp: PBKDF2 (RFC 8018) with HMAC-SHA1 and HMAC-SHA256.
//
// Opening an encrypted backup of a current device runs 10,000,000 rounds of
// PBKDF2-HMAC-SHA256 while the user waits, so the round loop is the one hot
// spot of the program.  PKCS5_PBKDF2_HMAC goes through the generic HMAC and
// digest layers every round (context copies, buffering, finalisation).  Here
// a round is exactly two calls of the compression function:
//
//   HMAC(K, m) = H((K ^ opad) || H((K ^ ipad) || m))
//
//   1. The compressed states of the 64-byte blocks K ^ ipad and K ^ opad do
//      not depend on the round: compute them once.
//   2. From round 2 on, m is the previous digest (20 or 32 bytes), so the
//      rest of each hash fits in one final block whose padding (0x80, zeros,
//      the big-endian bit length of 64 + digest bytes) never changes:
//
//        inner block:  U[r-1] | 80 00 .. 00 | bit length of (64 + digest)
//        outer block:  inner digest | 80 00 .. 00 | same bit length
//
//      Only the leading digest bytes are rewritten each round.
//
// The compression function is OpenSSL's SHA1_Transform / SHA256_Transform,
// which picks the SHA-NI instructions where the processor has them.  The
// state words are native integers; digests are their big-endian bytes.
//
// The first round (U1 = HMAC(K, salt || INT(i))) has a message of any length
// and goes through the ordinary update/final calls from the saved ipad state.
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "qv/crypto.h"

// SHA*_Init/Update/Final/Transform are deprecated in OpenSSL 3 in favour of
// EVP, but EVP hides the compression function and the intermediate state
// that the round loop is built on.  They are still exported and supported.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace qv::crypto {
namespace {

constexpr size_t kBlockSize = 64;

void store_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t load_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

struct Sha1 {
  using Ctx = SHA_CTX;
  static constexpr size_t kWords = 5;
  static constexpr size_t kDigest = SHA_DIGEST_LENGTH;
  static void init(Ctx& c) { SHA1_Init(&c); }
  static void update(Ctx& c, const uint8_t* p, size_t n) { SHA1_Update(&c, p, n); }
  static void final(Ctx& c, uint8_t* out) { SHA1_Final(out, &c); }
  static void transform(Ctx& c, const uint8_t* block) { SHA1_Transform(&c, block); }
  static void digest(const uint8_t* p, size_t n, uint8_t* out) { SHA1(p, n, out); }
  static void get_state(const Ctx& c, uint32_t* s) {
    s[0] = c.h0;
    s[1] = c.h1;
    s[2] = c.h2;
    s[3] = c.h3;
    s[4] = c.h4;
  }
  static void set_state(Ctx& c, const uint32_t* s) {
    c.h0 = s[0];
    c.h1 = s[1];
    c.h2 = s[2];
    c.h3 = s[3];
    c.h4 = s[4];
  }
};

struct Sha256 {
  using Ctx = SHA256_CTX;
  static constexpr size_t kWords = 8;
  static constexpr size_t kDigest = SHA256_DIGEST_LENGTH;
  static void init(Ctx& c) { SHA256_Init(&c); }
  static void update(Ctx& c, const uint8_t* p, size_t n) { SHA256_Update(&c, p, n); }
  static void final(Ctx& c, uint8_t* out) { SHA256_Final(out, &c); }
  static void transform(Ctx& c, const uint8_t* block) { SHA256_Transform(&c, block); }
  static void digest(const uint8_t* p, size_t n, uint8_t* out) { SHA256(p, n, out); }
  static void get_state(const Ctx& c, uint32_t* s) { std::copy_n(c.h, kWords, s); }
  static void set_state(Ctx& c, const uint32_t* s) { std::copy_n(s, kWords, c.h); }
};

template <typename H>
void pbkdf2(std::span<const uint8_t> password, std::span<const uint8_t> salt, uint32_t iterations,
            std::span<uint8_t> out) {
  static_assert(H::kWords * 4 == H::kDigest);
  using Ctx = typename H::Ctx;
  if (out.empty()) return;
  if (iterations == 0) iterations = 1;

  // The HMAC key block: the password, or its digest when longer than a block,
  // zero-filled to 64 bytes.
  std::array<uint8_t, kBlockSize> key{};
  if (password.size() > kBlockSize) {
    H::digest(password.data(), password.size(), key.data());
  } else if (!password.empty()) {
    std::memcpy(key.data(), password.data(), password.size());
  }
  std::array<uint8_t, kBlockSize> pad{};
  Ctx inner_ctx;
  Ctx outer_ctx;
  for (size_t i = 0; i < kBlockSize; ++i) pad[i] = key[i] ^ 0x36;
  H::init(inner_ctx);
  H::update(inner_ctx, pad.data(), pad.size());
  for (size_t i = 0; i < kBlockSize; ++i) pad[i] = key[i] ^ 0x5c;
  H::init(outer_ctx);
  H::update(outer_ctx, pad.data(), pad.size());
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(pad.data(), pad.size());

  uint32_t inner_state[H::kWords];
  uint32_t outer_state[H::kWords];
  H::get_state(inner_ctx, inner_state);
  H::get_state(outer_ctx, outer_state);

  // The fixed final blocks of rounds 2 and later.
  std::array<uint8_t, kBlockSize> inner_block{};
  std::array<uint8_t, kBlockSize> outer_block{};
  constexpr uint64_t kBits = (kBlockSize + H::kDigest) * 8;
  for (auto* b : {&inner_block, &outer_block}) {
    (*b)[H::kDigest] = 0x80;
    for (int i = 0; i < 8; ++i) (*b)[kBlockSize - 1 - i] = static_cast<uint8_t>(kBits >> (8 * i));
  }

  Ctx work;
  uint32_t acc[H::kWords];
  uint8_t digest[H::kDigest];
  for (uint32_t block = 1; !out.empty(); ++block) {
    // U1 = HMAC(key, salt || INT(block)).
    uint8_t index[4];
    store_be32(index, block);
    work = inner_ctx;
    if (!salt.empty()) H::update(work, salt.data(), salt.size());
    H::update(work, index, sizeof index);
    H::final(work, digest);
    work = outer_ctx;
    H::update(work, digest, sizeof digest);
    H::final(work, digest);
    for (size_t w = 0; w < H::kWords; ++w) acc[w] = load_be32(digest + 4 * w);
    std::memcpy(inner_block.data(), digest, sizeof digest);

    for (uint32_t r = 1; r < iterations; ++r) {
      H::set_state(work, inner_state);
      H::transform(work, inner_block.data());
      uint32_t s[H::kWords];
      H::get_state(work, s);
      for (size_t w = 0; w < H::kWords; ++w) store_be32(outer_block.data() + 4 * w, s[w]);

      H::set_state(work, outer_state);
      H::transform(work, outer_block.data());
      H::get_state(work, s);
      for (size_t w = 0; w < H::kWords; ++w) {
        store_be32(inner_block.data() + 4 * w, s[w]);
        acc[w] ^= s[w];
      }
    }

    for (size_t w = 0; w < H::kWords; ++w) store_be32(digest + 4 * w, acc[w]);
    const size_t n = std::min(out.size(), sizeof digest);
    std::memcpy(out.data(), digest, n);
    out = out.subspan(n);
  }

  OPENSSL_cleanse(&inner_ctx, sizeof inner_ctx);
  OPENSSL_cleanse(&outer_ctx, sizeof outer_ctx);
  OPENSSL_cleanse(&work, sizeof work);
  OPENSSL_cleanse(inner_state, sizeof inner_state);
  OPENSSL_cleanse(outer_state, sizeof outer_state);
  OPENSSL_cleanse(inner_block.data(), inner_block.size());
  OPENSSL_cleanse(outer_block.data(), outer_block.size());
  OPENSSL_cleanse(acc, sizeof acc);
  OPENSSL_cleanse(digest, sizeof digest);
}

}  // namespace

void pbkdf2_hmac_sha1(std::span<const uint8_t> password, std::span<const uint8_t> salt, uint32_t iterations,
                      std::span<uint8_t> out) {
  pbkdf2<Sha1>(password, salt, iterations, out);
}

void pbkdf2_hmac_sha256(std::span<const uint8_t> password, std::span<const uint8_t> salt, uint32_t iterations,
                        std::span<uint8_t> out) {
  pbkdf2<Sha256>(password, salt, iterations, out);
}

}  // namespace qv::crypto

#pragma GCC diagnostic pop
