// Keybag records from anywhere: parsing gives a keybag or a Keybag error,
// and a keybag it gives never asks for more rounds than a device uses.
#include <cstdint>
#include <cstdlib>

#include "qv/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto keybag = qv::crypto::parse_keybag({data, size});
  if (!keybag) {
    if (!keybag.error().is(qv::CoreError::Kind::Keybag)) std::abort();
    return 0;
  }
  if (keybag->salt.empty() || keybag->iterations == 0) std::abort();
  if (keybag->iterations > qv::crypto::kMaxIterations) std::abort();
  if (keybag->dp_iterations && *keybag->dp_iterations > qv::crypto::kMaxIterations) std::abort();
  // The class keys are unwrapped with a fixed key: most fail, none may crash.
  const qv::Key256 kek{};
  for (const auto& [id, cls] : keybag->classes) {
    (void)qv::crypto::unwrap_key(kek, cls.wrapped_key);
    (void)qv::crypto::unwrap_with_class_key(*keybag, id, cls.wrapped_key);
  }
  return 0;
}
