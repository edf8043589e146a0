// The workers behind qv/work.h.
//
// One lock guards everything: the groups' queues, which groups have work a
// worker may take, and the workers' count.  Tasks are coarse (a file
// copied, a picture decoded, thousands of rows read), so the lock is held
// for moments between long stretches without it.
//
// A group is "listed" while it has queued tasks and room for one more on a
// worker; workers take the first task of the first listed group, and a
// group that still has both goes to the back of the list, so groups share
// the workers in turn.
//
// The pool, and everything a worker or a task touches of the facility's
// own, is made once and never destroyed: tasks may still run while the
// exit handlers registered after the first worker's start, and the static
// objects made after it, go.
#include "qv/work.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace qv::work {
namespace detail {

struct Task {
  enum class State : uint8_t { Queued, Running, Done };
  std::function<void()> fn;
  std::shared_ptr<GroupState> group;
  State state = State::Queued;
  std::exception_ptr error;
};

struct GroupState {
  explicit GroupState(size_t most) : most_at_once(std::max<size_t>(most, 1)) {}
  size_t most_at_once;
  size_t on_workers = 0;  // tasks running on workers
  size_t unfinished = 0;  // queued or running anywhere
  std::deque<std::shared_ptr<Task>> queued;
  std::exception_ptr first_error;  // since the last wait
  bool listed = false;
  std::condition_variable changed;  // a task ended, or one was queued
};

}  // namespace detail

namespace {

using detail::GroupState;
using detail::Task;

// The tasks this thread is running, innermost first (a waiter may run
// another task inside the one it runs).
struct Running {
  explicit Running(const GroupState& g) : group(&g), outer(t_innermost) { t_innermost = this; }
  ~Running() { t_innermost = outer; }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  // How many of them are `group`'s.
  static size_t of(const GroupState& group) {
    size_t n = 0;
    for (const Running* r = t_innermost; r; r = r->outer) n += r->group == &group;
    return n;
  }

  const GroupState* group;
  Running* outer;
  static thread_local Running* t_innermost;
};

thread_local Running* Running::t_innermost = nullptr;

// ---- How many workers ------------------------------------------------------------

// The CPUs of the process's affinity mask; the machine's when it cannot
// be read.  The mask is as large as the kernel's, which refuses a smaller
// one.
size_t affinity_cpus() {
  for (size_t cpus = CPU_SETSIZE; cpus <= (size_t{1} << 20); cpus *= 2) {
    const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(cpus), [](cpu_set_t* s) { CPU_FREE(s); });
    if (!set) break;
    const size_t bytes = CPU_ALLOC_SIZE(cpus);
    if (::sched_getaffinity(0, bytes, set.get()) == 0) return static_cast<size_t>(CPU_COUNT_S(bytes, set.get()));
    if (errno != EINVAL) break;
  }
  return std::thread::hardware_concurrency();
}

// The first line of a small file of the kernel's; empty when it is not
// there.
std::string first_line(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::optional<uint64_t> whole_number(std::string_view text) {
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// `quota` microseconds of CPU time in each `period`, in whole CPUs.
std::optional<size_t> cpus_of(std::string_view quota, std::string_view period) {
  const std::optional<uint64_t> q = whole_number(quota);
  const std::optional<uint64_t> p = whole_number(period);
  if (!q || !p || *q == 0 || *p == 0) return std::nullopt;  // "max", "-1": none
  return static_cast<size_t>(*q / *p + (*q % *p != 0));
}

// A v2 cgroup's cpu.max: "max 100000" (none) or "150000 100000".
std::optional<size_t> cpu_max_limit(const std::filesystem::path& folder) {
  const std::string text = first_line(folder / "cpu.max");
  const size_t space = text.find(' ');
  if (space == std::string::npos) return std::nullopt;
  return cpus_of(std::string_view(text).substr(0, space), std::string_view(text).substr(space + 1));
}

// A v1 cgroup's quota (-1: none) and period.
std::optional<size_t> cfs_limit(const std::filesystem::path& folder) {
  return cpus_of(first_line(folder / "cpu.cfs_quota_us"), first_line(folder / "cpu.cfs_period_us"));
}

// The smallest limit of the cgroup at `path` below the mount at `top` and
// of those above it.  A container often sees its own cgroup at the top of
// the mount whatever its path says, so the path's folders that are not
// there are passed over.
std::optional<size_t> smallest_limit(const std::filesystem::path& top, std::string_view path,
                                     std::optional<size_t> (*limit_in)(const std::filesystem::path&)) {
  std::vector<std::filesystem::path> folders{top};
  for (const std::filesystem::path& part : std::filesystem::path(path).relative_path()) {
    // A cgroup beside this namespace's ("/../x") is not below the mount.
    if (part == "..") {
      folders.resize(1);
      break;
    }
    if (part.empty() || part == ".") continue;
    folders.push_back(folders.back() / part);
  }
  std::optional<size_t> smallest;
  for (const std::filesystem::path& folder : folders) {
    const std::optional<size_t> cpus = limit_in(folder);
    if (cpus && (!smallest || *cpus < *smallest)) smallest = cpus;
  }
  return smallest;
}

// The CPUs the process may use, at least 1.
size_t usable_cpus() {
  size_t cpus = affinity_cpus();
  std::ifstream in("/proc/self/cgroup");
  const std::string self_cgroup{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (const std::optional<size_t> quota = detail::cgroup_cpu_limit("/sys/fs/cgroup", self_cgroup)) {
    cpus = std::min(cpus, *quota);
  }
  return std::max<size_t>(cpus, 1);
}

// ---- The pool --------------------------------------------------------------------

class Pool;
Pool& pool();

class Pool {
 public:
  std::mutex mutex;

  size_t most() const { return most_; }

  // Queues `task` of `group`; starts a worker when the idle ones are fewer
  // than the tasks waiting and there is room for one.
  void queue(std::unique_lock<std::mutex>&, const std::shared_ptr<GroupState>& group, std::shared_ptr<Task> task) {
    group->queued.push_back(std::move(task));
    ++group->unfinished;
    ++waiting_;
    group->changed.notify_all();
    list(group);
    if (waiting_ > idle_ && threads_ < most_ && !closing_) start_worker();
  }

  // Whether a worker will take what is queued: one runs and the pool is
  // not closed.
  bool has_workers() const { return threads_ > 0 && !closing_; }

  // The first queued task of `group`, now running on the calling thread.
  std::shared_ptr<Task> take_front(GroupState& group) {
    std::shared_ptr<Task> task = std::move(group.queued.front());
    group.queued.pop_front();
    --waiting_;
    task->state = Task::State::Running;
    return task;
  }

  // Takes `task` out of its group's queue; false when it is not there.
  bool take(Task& task) {
    auto& q = task.group->queued;
    const auto at = std::find_if(q.begin(), q.end(), [&](const std::shared_ptr<Task>& t) { return t.get() == &task; });
    if (at == q.end()) return false;
    q.erase(at);
    --waiting_;
    return true;
  }

  // Runs a taken task with the lock let go; its closure goes before the
  // lock is taken again.
  void run_here(std::unique_lock<std::mutex>& lock, Task& task) {
    std::exception_ptr error;
    {
      // Made first, so that it also covers the closure's going.
      const Running running(*task.group);
      const std::function<void()> fn = std::move(task.fn);
      lock.unlock();
      try {
        fn();
      } catch (...) {
        error = std::current_exception();
      }
    }
    lock.lock();
    finish(task, std::move(error));
  }

  // Runs here the tasks of `group` no worker has begun, then waits until
  // no more than `stay` of its tasks (running on this thread) are
  // unfinished.  Gives the first exception since the last wait.
  std::exception_ptr wait(GroupState& group, size_t stay) {
    std::unique_lock lock(mutex);
    for (;;) {
      if (!group.queued.empty()) {
        std::shared_ptr<Task> task = take_front(group);
        run_here(lock, *task);
        continue;
      }
      if (group.unfinished <= stay) break;
      group.changed.wait(lock);
    }
    return std::exchange(group.first_error, nullptr);
  }

  void finish(Task& task, std::exception_ptr error) {
    GroupState& group = *task.group;
    task.state = Task::State::Done;
    task.error = std::move(error);
    if (task.error && !group.first_error) group.first_error = task.error;
    --group.unfinished;
    group.changed.notify_all();
  }

  // Every queued task of `group` dropped; they are handed back so that
  // their closures, which may own much, go once the lock is let go (no one
  // touches the closure of a task that has ended).
  std::deque<std::shared_ptr<Task>> cancel(GroupState& group) {
    std::deque<std::shared_ptr<Task>> dropped;
    dropped.swap(group.queued);
    for (const std::shared_ptr<Task>& task : dropped) {
      cancel_one(*task);
      --waiting_;
    }
    return dropped;
  }

  // `task`, taken out of its queue, dropped.
  void cancel_one(Task& task) {
    task.state = Task::State::Done;
    task.error = cancelled_;
    --task.group->unfinished;
    task.group->changed.notify_all();
  }

 private:
  void list(const std::shared_ptr<GroupState>& group) {
    if (group->listed || group->queued.empty() || group->on_workers >= group->most_at_once || closing_) return;
    group->listed = true;
    ready_.push_back(group);
    work_.notify_one();
  }

  void start_worker() {
    try {
      std::thread([this] { worker(); }).detach();
    } catch (const std::system_error&) {
      return;  // the tasks run on the threads that wait for them
    }
    ++threads_;
    ++idle_;  // counted as idle from the start, so a burst starts no more than it needs
    if (!exit_handler_) {
      exit_handler_ = true;
      std::atexit([] { pool().close(); });
    }
  }

  void worker() {
    std::unique_lock lock(mutex);
    for (;;) {
      work_.wait(lock, [&] { return closing_ || !ready_.empty(); });
      if (closing_) break;
      std::shared_ptr<GroupState> group = std::move(ready_.front());
      ready_.pop_front();
      group->listed = false;
      if (group->queued.empty()) continue;  // cancelled, or taken by its waiter
      std::shared_ptr<Task> task = take_front(*group);
      ++group->on_workers;
      ++running_;
      --idle_;
      list(group);
      run_here(lock, *task);
      ++idle_;
      --running_;
      --group->on_workers;
      list(group);
      if (closing_ && running_ == 0) quiet_.notify_all();
    }
    --idle_;
    --threads_;
  }

  // The exit handler: no task starts on a worker from here on, and those
  // running end first.
  void close() {
    std::unique_lock lock(mutex);
    closing_ = true;
    for (const auto& group : ready_) group->listed = false;
    ready_.clear();
    work_.notify_all();
    quiet_.wait(lock, [&] { return running_ == 0; });
  }

  const size_t most_ = usable_cpus();
  // What a dropped task hands over; with the pool, never destroyed.
  const std::exception_ptr cancelled_ = std::make_exception_ptr(Cancelled{});
  std::condition_variable work_;   // a group was listed, or closing
  std::condition_variable quiet_;  // no task running on a worker
  std::deque<std::shared_ptr<GroupState>> ready_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  size_t running_ = 0;
  size_t waiting_ = 0;  // queued tasks of every group
  bool closing_ = false;
  bool exit_handler_ = false;
};

Pool& pool() {
  static Pool* const the_pool = new Pool;  // never destroyed, see above
  return *the_pool;
}

// `fn` as a task of `group`, made before the lock is taken.
std::shared_ptr<Task> new_task(const std::shared_ptr<GroupState>& group, std::function<void()> fn) {
  auto task = std::make_shared<Task>();
  task->fn = std::move(fn);
  task->group = group;
  return task;
}

}  // namespace

std::optional<size_t> detail::cgroup_cpu_limit(const std::filesystem::path& root, std::string_view self_cgroup) {
  // Lines "hierarchy:controllers:path"; v2's is "0::path".
  std::optional<size_t> smallest;
  while (!self_cgroup.empty()) {
    const size_t end = std::min(self_cgroup.find('\n'), self_cgroup.size());
    const std::string_view line = self_cgroup.substr(0, end);
    self_cgroup.remove_prefix(std::min(end + 1, self_cgroup.size()));
    const size_t first = line.find(':');
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    std::optional<size_t> cpus;
    if (line.substr(0, first) == "0" && controllers.empty()) {
      cpus = smallest_limit(root, path, cpu_max_limit);
    } else {
      for (std::string_view rest = controllers; !rest.empty();) {
        const size_t comma = std::min(rest.find(','), rest.size());
        if (rest.substr(0, comma) == "cpu") cpus = smallest_limit(root / "cpu", path, cfs_limit);
        rest.remove_prefix(std::min(comma + 1, rest.size()));
      }
    }
    if (cpus && (!smallest || *cpus < *smallest)) smallest = cpus;
  }
  return smallest;
}

// ---- Handle --------------------------------------------------------------------

std::exception_ptr Handle::wait(Meanwhile meanwhile) const {
  if (!task_) return nullptr;
  Pool& p = pool();
  Task& task = *task_;
  GroupState& group = *task.group;
  std::unique_lock lock(p.mutex);
  if (task.state == Task::State::Queued && p.take(task)) {
    task.state = Task::State::Running;
    p.run_here(lock, task);
    return task.error;
  }
  while (task.state != Task::State::Done) {
    if (meanwhile == Meanwhile::Help && !group.queued.empty()) {
      std::shared_ptr<Task> other = p.take_front(group);
      p.run_here(lock, *other);
      continue;
    }
    group.changed.wait(lock);
  }
  return task.error;
}

bool Handle::done() const {
  if (!task_) return true;
  std::lock_guard lock(pool().mutex);
  return task_->state == Task::State::Done;
}

bool Handle::cancel() const {
  if (!task_) return false;
  Pool& p = pool();
  {
    std::lock_guard lock(p.mutex);
    if (task_->state != Task::State::Queued || !p.take(*task_)) return false;
    p.cancel_one(*task_);
  }
  task_->fn = nullptr;
  return true;
}

// ---- Group ---------------------------------------------------------------------

Group::Group(size_t most_at_once) : state_(std::make_shared<GroupState>(most_at_once)) {}

Group::~Group() { end(); }

Group::Group(Group&& other) noexcept : state_(std::move(other.state_)), left_(std::exchange(other.left_, false)) {}

Group& Group::operator=(Group&& other) noexcept {
  if (this != &other) {
    end();
    state_ = std::move(other.state_);
    left_ = std::exchange(other.left_, false);
  }
  return *this;
}

void Group::end() noexcept {
  if (!state_ || left_) return;
  try {
    cancel();
  } catch (const std::bad_alloc&) {
    // Then they run here, in wait: wasted, but nothing is left behind.
  }
  // Gone inside a task of its own: that task ends only after this.
  (void)pool().wait(*state_, Running::of(*state_));
}

Handle Group::run(std::function<void()> task) {
  auto t = new_task(state_, std::move(task));
  Pool& p = pool();
  std::unique_lock lock(p.mutex);
  p.queue(lock, state_, t);
  return Handle(std::move(t));
}

void Group::run_unwaited(std::function<void()> task) {
  const auto t = new_task(state_, std::move(task));
  Pool& p = pool();
  std::unique_lock lock(p.mutex);
  p.queue(lock, state_, t);
  // No one would run it before the group's wait, holding what it owns
  // until then.
  if (!p.has_workers() && p.take(*t)) {
    t->state = Task::State::Running;
    p.run_here(lock, *t);
  }
}

std::exception_ptr Group::wait() { return pool().wait(*state_, 0); }

void Group::cancel() {
  Pool& p = pool();
  std::deque<std::shared_ptr<Task>> dropped;
  {
    std::lock_guard lock(p.mutex);
    dropped = p.cancel(*state_);
  }
  for (const std::shared_ptr<Task>& task : dropped) task->fn = nullptr;
}

void Group::leave() noexcept {
  try {
    cancel();
  } catch (const std::bad_alloc&) {
    // They run on a worker after all; their closures own what they touch.
  }
  left_ = true;
}

size_t Group::unfinished() const {
  std::lock_guard lock(pool().mutex);
  return state_->unfinished;
}

// ---- Sharing a loop --------------------------------------------------------------

size_t most_workers() { return pool().most(); }

void for_each(size_t count, size_t most_helpers, const std::function<void(size_t)>& body) {
  if (count == 0) return;
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  const auto loop = [&] {
    for (size_t i = next++; i < count && !stop.load(std::memory_order_relaxed); i = next++) {
      try {
        body(i);
      } catch (...) {
        stop = true;
        throw;
      }
    }
  };
  const size_t helpers = std::min({most_helpers, count - 1, most_workers()});
  Group group(helpers);
  std::exception_ptr mine;
  try {
    for (size_t h = 0; h < helpers; ++h) group.run(loop);
    loop();
  } catch (...) {
    stop = true;
    mine = std::current_exception();
  }
  // Whatever a helper has not begun is done by now.
  group.cancel();
  std::exception_ptr theirs = group.wait();
  if (mine) std::rethrow_exception(mine);
  if (theirs) std::rethrow_exception(theirs);
}

}  // namespace qv::work
