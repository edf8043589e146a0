// fixture_keybag_vectors.h: keybags rebuilt from published password-cracker
// vectors, so key derivation and unwrap are checked against real devices.
//
// A vectors file line:  $itunes_backup$*VERSION*WPKY*ITER*SALT*DPIC*DPSL <TAB> password <TAB> source
// (hex fields; DPIC and DPSL are empty for version 9).  Lines starting with
// "#" are comments.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qv/crypto.h"

namespace qv::fixture {

struct KeybagVector {
  uint32_t version = 0;
  Bytes wrapped_key;  // one class key wrapped with the password-derived key
  uint32_t iterations = 0;
  Bytes salt;
  std::optional<uint32_t> dp_iterations;
  std::optional<Bytes> dp_salt;
  std::string password;
  std::string source;
};

// Reads every vector of the file; throws std::runtime_error on a line that
// does not follow the notation.
std::vector<KeybagVector> read_keybag_vectors(const std::filesystem::path& file);

// The vector as a device keybag: header (UUID, VERS, TYPE, WRAP, SALT, ITER,
// and DPSL/DPIC when present) and one class record (UUID, CLAS 1, WRAP 3,
// KTYP 0, WPKY).
Bytes keybag_from_vector(const KeybagVector& v);

}  // namespace qv::fixture
