// The `file` blob of a catalogue row from anywhere: it parses to a record,
// whose key, when there is one, is a copy of bytes the blob held.
#include <cstdint>
#include <cstdlib>

#include "qv/backup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const qv::FileRecord record = qv::backup::parse_file_record({data, size});
  if (record.encryption_key && record.encryption_key->size() > size) std::abort();
  return 0;
}
