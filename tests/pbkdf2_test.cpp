/*
 * Checks PBKDF2 over HMAC-SHA1 and HMAC-SHA256 in three ways: against published vectors, against
 * OpenSSL on generated input, and against properties the results must have whatever the input.
 * Results are compared as hex text where a readable mismatch matters, and as raw bytes elsewhere.
 * The generated input comes from a fixed seed, so a failing case comes back on the next run.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fmt/format.h>
#include <random>
#include <string>

#include "qv/crypto.h"

using namespace qv;

namespace {

enum class Hash { Sha1, Sha256 };

// The wanted length reaches the pbkdf2 functions only as the size of out, so out must be sized
// before the call. Copying from string views keeps embedded NULs in the password and salt.
Bytes derive(Hash h, std::string_view password, std::string_view salt, uint32_t iterations, size_t length) {
  Bytes out(length);
  const Bytes pw(password.begin(), password.end());
  const Bytes s(salt.begin(), salt.end());
  if (h == Hash::Sha1) {
    crypto::pbkdf2_hmac_sha1(pw, s, iterations, out);
  } else {
    crypto::pbkdf2_hmac_sha256(pw, s, iterations, out);
  }
  return out;
}

// Pads each byte to two digits, so 0x0c gives "0c" and the text lines up with the published
// values.
std::string hex(const Bytes& b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

struct Vector {
  // Becomes the last part of the test's name, so it must be unique in the suite and hold only
  // letters, digits and underscores.
  std::string name;
  Hash hash;
  std::string password;
  std::string salt;
  uint32_t iterations;
  size_t length;
  // Lower-case hex as hex() writes it, two digits for each byte of length: 20 bytes make 40
  // digits.
  std::string expected;
};

class PublishedVectors : public testing::TestWithParam<Vector> {};

TEST_P(PublishedVectors, Match) {
  const Vector& v = GetParam();
  EXPECT_EQ(hex(derive(v.hash, v.password, v.salt, v.iterations, v.length)), v.expected);
}

using namespace std::string_literals;

// RFC 6070 (PBKDF2-HMAC-SHA1) and RFC 7914 section 11 (PBKDF2-HMAC-SHA256).
// RFC 6070's 16777216-round vector is left out: too slow under the sanitizer.
INSTANTIATE_TEST_SUITE_P(
    Rfc, PublishedVectors,
    testing::Values(
        Vector{"Rfc6070OneRound", Hash::Sha1, "password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
        Vector{"Rfc6070TwoRounds", Hash::Sha1, "password", "salt", 2, 20,
               "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
        Vector{"Rfc6070FourThousandRounds", Hash::Sha1, "password", "salt", 4096, 20,
               "4b007901b765489abead49d926f721d065a429c1"},
        Vector{"Rfc6070TwoBlocks", Hash::Sha1, "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt",
               4096, 25, "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        Vector{"Rfc6070EmbeddedNul", Hash::Sha1, "pass\0word"s, "sa\0lt"s, 4096, 16,
               "56fa6aa75548099dcc37d7f03425e0c3"},
        Vector{"Rfc7914OneRound", Hash::Sha256, "passwd", "salt", 1, 64,
               "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
               "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        Vector{"Rfc7914EightyThousandRounds", Hash::Sha256, "Password", "NaCl", 80000, 64,
               "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
               "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"}),
    [](const testing::TestParamInfo<Vector>& info) { return info.param.name; });

Bytes openssl_pbkdf2(Hash h, const Bytes& pw, const Bytes& salt, uint32_t iterations, size_t length) {
  Bytes out(length);
  // An empty vector's data() may be null, so empty input points here instead. The length passed is
  // still 0, so this byte does not enter the result.
  const uint8_t empty[1] = {};
  const int ok = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pw.empty() ? empty : pw.data()),
                                   static_cast<int>(pw.size()), salt.empty() ? empty : salt.data(),
                                   static_cast<int>(salt.size()), static_cast<int>(iterations),
                                   h == Hash::Sha1 ? EVP_sha1() : EVP_sha256(), static_cast<int>(length), out.data());
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_EQ(ok, 1);
  return out;
}

// Takes the generator by reference so that its state moves on; a copy would give the password and
// the salt the same leading bytes.
Bytes random_bytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& c : b) c = static_cast<uint8_t>(rng());
  return b;
}

// Lengths around the block size (64), the digest sizes (20, 32) and the
// point (56) where the first round's message needs a second block.
TEST(Pbkdf2, SameAsOpenSslForEveryLengthNearABoundary) {
  std::mt19937 rng(20240309);
  const size_t password_lengths[] = {0, 1, 20, 32, 55, 63, 64, 65, 100, 128, 129, 300};
  // The first round hashes the salt plus a 4-byte block number, and padding needs at least 9 more
  // bytes. Salt 51 gives 51 + 4 + 9 = 64, exactly one block; salt 52 spills into a second.
  const size_t salt_lengths[] = {0, 1, 16, 20, 51, 52, 55, 56, 64, 100, 200};
  const size_t out_lengths[] = {1, 19, 20, 21, 31, 32, 33, 40, 64, 65, 100};
  const uint32_t iteration_counts[] = {1, 2, 3, 17, 1000};
  int n = 0;
  for (Hash h : {Hash::Sha1, Hash::Sha256}) {
    for (size_t pl : password_lengths) {
      for (size_t sl : salt_lengths) {
        // Output length and iteration count follow the running number n instead of adding loops,
        // which keeps it to 12 * 11 = 132 cases per hash. For n = 7 they are 40 bytes and 3
        // iterations.
        const size_t ol = out_lengths[static_cast<size_t>(n) % std::size(out_lengths)];
        const uint32_t it = iteration_counts[static_cast<size_t>(n) % std::size(iteration_counts)];
        ++n;
        const Bytes pw = random_bytes(rng, pl);
        const Bytes salt = random_bytes(rng, sl);
        Bytes ours(ol);
        if (h == Hash::Sha1) {
          crypto::pbkdf2_hmac_sha1(pw, salt, it, ours);
        } else {
          crypto::pbkdf2_hmac_sha256(pw, salt, it, ours);
        }
        ASSERT_EQ(hex(ours), hex(openssl_pbkdf2(h, pw, salt, it, ol)))
            << (h == Hash::Sha1 ? "sha1" : "sha256") << " password " << pl << " salt " << sl << " out " << ol
            << " iterations " << it;
      }
    }
  }
}

TEST(Pbkdf2, EveryOutputLengthIsAPrefixOfTheLongest) {
  for (Hash h : {Hash::Sha1, Hash::Sha256}) {
    // 97 bytes end in a partial block for both hashes: 4 * 20 + 17 for SHA-1 and 3 * 32 + 1 for
    // SHA-256.
    const Bytes longest = derive(h, "pw", "salt", 5, 97);
    for (size_t len = 1; len < longest.size(); ++len) {
      EXPECT_EQ(derive(h, "pw", "salt", 5, len), Bytes(longest.begin(), longest.begin() + static_cast<long>(len)));
    }
  }
}

// At 32 bytes SHA-1 needs two blocks and SHA-256 one, so the zero case is checked with and without
// a second block.
TEST(Pbkdf2, ZeroIterationsCountAsOne) {
  EXPECT_EQ(derive(Hash::Sha256, "pw", "salt", 0, 32), derive(Hash::Sha256, "pw", "salt", 1, 32));
  EXPECT_EQ(derive(Hash::Sha1, "pw", "salt", 0, 32), derive(Hash::Sha1, "pw", "salt", 1, 32));
}

}  // namespace
