// qv/work.h: the program's one way to run work beside the calling thread.
//
// Everything that runs beside the thread that asked for it goes through
// here: listing and reading ahead, the export's copies and files, picture
// decodes, the search's lower-casing.  (The export worker itself is a
// thread of its own, as the export window starts it; the work it shares
// out comes here too.)  What this promises, once for every caller:
//
//   1. At most one worker per core the process may use, in the whole
//      program, however many callers share them: the CPUs its affinity
//      mask allows, or fewer where its cgroup's CPU quota is smaller
//      (counted once, when the facility is first used).  Workers start
//      when first needed and stay.
//   2. Nothing depends on starting a thread: the thread that waits for a
//      task runs it itself when no worker has begun it, whether none
//      could be started, all are busy, or the process is ending; a task
//      nobody waits for runs on the thread that hands it over when no
//      worker can take it (Group::run_unwaited).
//   3. A task that throws hands its exception to the one who waits for it,
//      as a value; no task ever ends the process.
//   4. Work is cancelled as a group: the tasks of a group not yet begun are
//      dropped, those running go on to their end.  A group may also be
//      left, so that its owner goes without waiting for them; their tasks
//      must then own what they touch.
//   5. At exit (std::exit, or the end of main) the first worker's start
//      has registered a handler that lets the tasks running on workers
//      end and starts no more; what is still queued then runs on the
//      threads that wait for it.  So the exit handlers registered, and the
//      static objects made, before the first worker started run with no
//      task on a worker; those registered or made after it may run while
//      tasks still do, and a task that touches them must be waited for
//      before the exit.  What the facility keeps itself is never
//      destroyed, so tasks, waits and cancels work at every point of the
//      exit.  (The program itself ends by std::quick_exit, which runs no
//      exit handlers at all, so that the export worker, which nobody waits
//      for, never meets freed library state either.)
#pragma once

#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace qv::work {

namespace detail {
struct Task;
struct GroupState;

// How many CPUs' time the cgroups of a process allow it: the smallest
// quota from its own cgroup up to the top, rounded up to whole CPUs; none
// when no quota is set.  `self_cgroup` is the text of /proc/self/cgroup,
// `root` where the cgroup file systems are mounted (/sys/fs/cgroup): v2's
// cpu.max there, v1's cpu.cfs_quota_us and cpu.cfs_period_us below cpu/.
std::optional<size_t> cgroup_cpu_limit(const std::filesystem::path& root, std::string_view self_cgroup);
}  // namespace detail

// What a task dropped before it began hands to whoever waits for it.
struct Cancelled : std::exception {
  const char* what() const noexcept override { return "cancelled"; }
};

// One task of a group.  Copies refer to the same task.
class Handle {
 public:
  Handle() = default;

  // What the waiting thread does while the task runs on a worker: nothing,
  // or the tasks of the same group that no worker has begun (good for a
  // batch that the waiter works through too; bad for a frame that needs
  // one picture soon).
  enum class Meanwhile { Wait, Help };

  // Runs the task on this thread when no worker has begun it, else waits
  // for it.  Gives what it threw (Cancelled when it was dropped), or null.
  std::exception_ptr wait(Meanwhile meanwhile = Meanwhile::Wait) const;
  // Whether it has ended: ran, threw, or was dropped.
  bool done() const;
  // Drops the task when no one has begun it; true when it was dropped.
  bool cancel() const;

  explicit operator bool() const { return task_ != nullptr; }

 private:
  friend class Group;
  explicit Handle(std::shared_ptr<detail::Task> task) : task_(std::move(task)) {}
  std::shared_ptr<detail::Task> task_;
};

// Tasks that end together: their owner waits for them, cancels them, or
// leaves them.
class Group {
 public:
  static constexpr size_t kAnyNumber = static_cast<size_t>(-1);

  // `most_at_once`: how many of the group's tasks may run on workers at
  // the same time (the waiting thread runs more).
  explicit Group(size_t most_at_once = kAnyNumber);
  // Cancels the tasks not begun and waits for the others, unless left.
  // What they threw is dropped: wait first to see it.  Inside one of the
  // group's own tasks (its last owner let go there) it waits for all but
  // the ones this thread is running, which end after it.
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
  // The tasks go with the group; the one moved from is empty, fit only to
  // be assigned to or to go.  Assigning ends this group's tasks first, as
  // its going would.
  Group(Group&& other) noexcept;
  Group& operator=(Group&& other) noexcept;

  // Queues `task` to run on a worker, or on the thread that waits for it.
  Handle run(std::function<void()> task);
  // Queues `task`, which nobody waits for by itself (freeing what it owns
  // beside the caller, say): when no worker can take it, because none
  // could be started or the process is exiting, it runs here before this
  // returns.  What it throws goes to the group's next wait.
  void run_unwaited(std::function<void()> task);
  // Runs here the tasks no worker has begun, then waits for those running.
  // Gives the first exception a task threw since the last wait (not
  // Cancelled), or null.
  // REQUIRES: not called from one of the group's own tasks, which it would
  // wait for for ever.
  std::exception_ptr wait();
  // Drops every task not begun.
  void cancel();
  // Drops every task not begun; those running end on their own, and the
  // group goes without waiting for them.
  void leave() noexcept;
  // Tasks queued or running.
  size_t unfinished() const;

 private:
  void end() noexcept;  // as the destructor

  std::shared_ptr<detail::GroupState> state_;
  bool left_ = false;
};

// The most workers the program runs: one per core the process may use.
size_t most_workers();

// body(i) for every i below `count`, on this thread and on up to
// `most_helpers` workers at once; returns when every call has ended.  The
// first exception a call threw is thrown here once the others have ended;
// calls not begun by then are not made.
void for_each(size_t count, size_t most_helpers, const std::function<void(size_t)>& body);

}  // namespace qv::work
