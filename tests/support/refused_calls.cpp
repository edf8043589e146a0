#include "refused_calls.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <vector>

namespace qv::fixture {

bool refuse_calls(std::initializer_list<Refusal> refusals) {
  // Each refusal: load the call's number; not it: on to the next refusal.
  // Then (with an argument) load the argument's low half (this is a
  // little-endian machine), mask it, and compare.
  std::vector<sock_filter> filter;
  for (const Refusal& r : refusals) {
    const bool with_arg = r.arg >= 0;
    const uint8_t skip = with_arg ? 4 : 1;  // the instructions after the number's test
    filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(r.nr), 0, skip));
    if (with_arg) {
      filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                                static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * static_cast<size_t>(r.arg))));
      filter.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, r.mask));
      filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, r.value, 0, 1));
      filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(r.error) & 0xFFFF)));
    } else {
      filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(r.error) & 0xFFFF)));
    }
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

bool refuse_naming_descriptors() {
  // linkat(fd, "", dir, name, AT_EMPTY_PATH): not allowed; linkat of
  // "/proc/self/fd/N" with AT_SYMLINK_FOLLOW: no such file.
  return refuse_calls({
      {__NR_linkat, 4, 0xFFFFFFFF, AT_EMPTY_PATH, EPERM},
      {__NR_linkat, 4, 0xFFFFFFFF, AT_SYMLINK_FOLLOW, ENOENT},
  });
}

bool refuse_files_without_names() {
  return refuse_calls({
      {__NR_openat, 2, O_TMPFILE, O_TMPFILE, EOPNOTSUPP},
      {__NR_open, 1, O_TMPFILE, O_TMPFILE, EOPNOTSUPP},
  });
}

}  // namespace qv::fixture
