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

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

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

  const size_t most_ = std::max(std::thread::hardware_concurrency(), 1u);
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

}  // namespace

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
  (void)wait();
}

Handle Group::run(std::function<void()> task) {
  auto t = std::make_shared<Task>();
  t->fn = std::move(task);
  t->group = state_;
  Pool& p = pool();
  std::unique_lock lock(p.mutex);
  p.queue(lock, state_, t);
  return Handle(std::move(t));
}

std::exception_ptr Group::wait() {
  Pool& p = pool();
  GroupState& group = *state_;
  std::unique_lock lock(p.mutex);
  for (;;) {
    if (!group.queued.empty()) {
      std::shared_ptr<Task> task = p.take_front(group);
      p.run_here(lock, *task);
      continue;
    }
    if (group.unfinished == 0) break;
    group.changed.wait(lock);
  }
  return std::exchange(group.first_error, nullptr);
}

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
