// refused_calls.h: a process in which particular system calls fail, as on a
// system or file system that does not offer them.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace qv::fixture {

// One call to refuse: system call `nr`, when the low 32 bits of its
// argument `arg` masked with `mask` equal `value` (every call of `nr` when
// `arg` is -1), fails with `error` without being made.
struct Refusal {
  long nr;
  int arg = -1;
  uint32_t mask = 0;
  uint32_t value = 0;
  int error = 0;
};

// From now on every call that one of `refusals` names fails with its
// error; the first that matches decides.  For a test's own child process
// only (a death test in the "threadsafe" style): it cannot be undone.
// False when the system refused the filter.
bool refuse_calls(std::initializer_list<Refusal> refusals);

// The refusals of a process that can make a file without a name but never
// give it one: linking a descriptor is refused without the privilege (as
// before Linux 6.10), and /proc is not mounted.
bool refuse_naming_descriptors();

// The refusal of a file system that cannot make a file without a name
// (vfat, exFAT, NFS, CIFS).
bool refuse_files_without_names();

}  // namespace qv::fixture
