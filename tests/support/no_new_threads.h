// no_new_threads.h: a process in which no thread can be started, as when
// the system's limit on processes is reached.
#pragma once

namespace qv::fixture {

// From now on every attempt of this process to start a thread fails as at
// the system's limit (pthread_create gives EAGAIN; std::thread throws
// std::system_error).  Threads already running go on.  For a test's own
// child process only (a death test in the "threadsafe" style): it cannot be
// undone.  False when the system refused the filter.
bool forbid_new_threads();

}  // namespace qv::fixture
