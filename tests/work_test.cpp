// The helper facility's promises: bounded by the CPUs the process may use,
// errors carried home, cancelled as a group, working without any thread,
// sound while the process exits.
#include "qv/work.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixture.h"
#include "no_new_threads.h"

namespace {

using qv::work::Group;
using qv::work::Handle;

// Waits (bounded, against a hang) until `flag` is set.
bool eventually(const std::atomic<bool>& flag) {
  for (int i = 0; i < 60000 && !flag; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return flag;
}

std::string message_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  }
}

// The most tasks seen running at once on threads other than the test's.
class Overlap {
 public:
  void enter() {
    const int now = ++running_;
    int seen = most_.load();
    while (now > seen && !most_.compare_exchange_weak(seen, now)) {
    }
    std::lock_guard lock(mutex_);
    threads_.insert(std::this_thread::get_id());
  }
  void leave() { --running_; }
  int most() const { return most_; }
  size_t threads() const { return threads_.size(); }

 private:
  std::atomic<int> running_{0};
  std::atomic<int> most_{0};
  std::mutex mutex_;
  std::set<std::thread::id> threads_;
};

TEST(Work, WhatATaskThrowsReachesTheOneWhoWaitsAsAValue) {
  Group group;
  const Handle fine = group.run([] {});
  const Handle failing = group.run([] { throw std::runtime_error("disk on fire"); });
  const Handle out_of_memory = group.run([] { throw std::bad_alloc(); });

  const std::exception_ptr first = group.wait();
  ASSERT_TRUE(first);
  EXPECT_EQ(fine.wait(), nullptr);
  EXPECT_EQ(message_of(failing.wait()), "disk on fire");
  EXPECT_THROW(std::rethrow_exception(out_of_memory.wait()), std::bad_alloc);
  // Told once: the next wait has nothing new to say.
  EXPECT_EQ(group.wait(), nullptr);
}

TEST(Work, ForEachRunsEveryIndexOnceAndThrowsOnlyOnceTheOthersEnded) {
  constexpr size_t kCount = 2000;
  std::vector<std::atomic<int>> calls(kCount);
  qv::work::for_each(kCount, qv::work::most_workers(), [&](size_t i) { ++calls[i]; });
  for (size_t i = 0; i < kCount; ++i) ASSERT_EQ(calls[i].load(), 1) << i;

  std::atomic<int> running{0};
  std::atomic<bool> still_running_when_thrown{false};
  try {
    qv::work::for_each(kCount, qv::work::most_workers(), [&](size_t i) {
      ++running;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      --running;
      if (i == 100) throw std::bad_alloc();
    });
    ADD_FAILURE() << "the failure was lost";
  } catch (const std::bad_alloc&) {
    still_running_when_thrown = running.load() != 0;
  }
  EXPECT_FALSE(still_running_when_thrown);
}

TEST(Work, TheWholeProgramRunsNoMoreTasksAtOnceThanItHasWorkers) {
  Overlap overlap;
  const auto task = [&] {
    overlap.enter();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    overlap.leave();
  };
  // Many callers at once, each with its own group: the limit is the
  // program's, not theirs.
  std::vector<std::unique_ptr<Group>> groups;
  for (int g = 0; g < 6; ++g) {
    groups.push_back(std::make_unique<Group>());
    for (int t = 0; t < 40; ++t) groups.back()->run(task);
  }
  // Waiting runs tasks on this thread too: leave them to the workers.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (auto& g : groups) g->wait();
  EXPECT_LE(overlap.most(), static_cast<int>(qv::work::most_workers()) + 1);  // + the waiting thread
  EXPECT_LE(overlap.threads(), qv::work::most_workers() + 1);
}

TEST(Work, AGroupTakesNoMoreWorkersThanItsShare) {
  Overlap overlap;
  Group group(2);
  for (int t = 0; t < 30; ++t) {
    group.run([&] {
      overlap.enter();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      overlap.leave();
    });
  }
  // Let the workers do it all before waiting, so this thread adds none.
  for (int i = 0; i < 10000 && group.unfinished() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  group.wait();
  EXPECT_LE(overlap.most(), 2);
}

TEST(Work, TasksCancelledBeforeTheyBeganNeverRun) {
  Group group(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first_began{false};
  std::atomic<int> later_ran{0};
  group.run([&] {
    first_began = true;
    released.wait_for(std::chrono::seconds(60));
  });
  std::vector<Handle> later;
  for (int i = 0; i < 5; ++i) later.push_back(group.run([&] { ++later_ran; }));
  // The first holds the group's one worker; the rest wait behind it.
  ASSERT_TRUE(eventually(first_began));
  EXPECT_TRUE(later[0].cancel());
  group.cancel();
  release.set_value();
  EXPECT_EQ(group.wait(), nullptr);
  EXPECT_EQ(later_ran.load(), 0);
  for (const Handle& h : later) EXPECT_THROW(std::rethrow_exception(h.wait()), qv::work::Cancelled);
}

TEST(Work, ALeftGroupGoesAtOnceAndItsRunningTaskEndsOnItsOwn) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto began = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto queued_ran = std::make_shared<std::atomic<bool>>(false);
  {
    Group group(1);
    group.run([=] {
      *began = true;
      released.wait_for(std::chrono::seconds(60));
      *ended = true;
    });
    group.run([=] { *queued_ran = true; });
    ASSERT_TRUE(eventually(*began));
    group.leave();
  }  // goes while its first task still waits
  EXPECT_FALSE(*ended);
  release->set_value();
  EXPECT_TRUE(eventually(*ended));
  EXPECT_FALSE(*queued_ran);
}

TEST(Work, AWaiterThatHelpsRunsTheGroupsOtherTasks) {
  Group group(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> began{false};
  const Handle slow = group.run([&] {
    began = true;
    released.wait_for(std::chrono::seconds(60));
  });
  const auto caller = std::this_thread::get_id();
  std::atomic<int> on_caller{0};
  for (int i = 0; i < 3; ++i) {
    group.run([&] {
      if (std::this_thread::get_id() == caller) ++on_caller;
    });
  }
  group.run([&] { release.set_value(); });
  ASSERT_TRUE(eventually(began));
  // The slow one holds the group's only worker: the waiter works through
  // the rest, the last of which lets the slow one end.
  EXPECT_EQ(slow.wait(Handle::Meanwhile::Help), nullptr);
  EXPECT_EQ(on_caller.load(), 3);
  group.wait();
}

// Tests whose body runs in a child process of its own, which starts the
// facility afresh.
class WorkInAChild : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

class WorkWithoutThreads : public WorkInAChild {};

TEST_F(WorkWithoutThreads, EveryTaskRunsOnTheThreadThatWaits) {
  EXPECT_EXIT(
      {
        if (!qv::fixture::forbid_new_threads()) std::_Exit(2);
        const auto caller = std::this_thread::get_id();
        std::atomic<int> elsewhere{0};
        std::atomic<int> ran{0};
        Group group;
        std::vector<Handle> handles;
        for (int i = 0; i < 8; ++i) {
          handles.push_back(group.run([&] {
            ++ran;
            if (std::this_thread::get_id() != caller) ++elsewhere;
          }));
        }
        if (handles[5].wait() != nullptr || ran != 1) std::_Exit(3);
        if (group.wait() != nullptr || ran != 8) std::_Exit(4);
        std::atomic<int> indexes{0};
        qv::work::for_each(100, 8, [&](size_t) { ++indexes; });
        if (indexes != 100 || elsewhere != 0) std::_Exit(5);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// Set by the task that is still running when the process begins to exit.
std::atomic<bool> g_task_ended{false};

TEST_F(WorkWithoutThreads, NoTaskIsStillRunningWhenTheExitHandlersRun) {
  EXPECT_EXIT(
      {
        // Registered before the facility's own handler, so it runs after
        // it: by then the task must have ended.
        std::atexit([] { std::_Exit(g_task_ended ? 0 : 3); });
        std::atomic<bool> began{false};
        Group group;
        group.run([&] {
          began = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          g_task_ended = true;
        });
        if (!eventually(began)) std::_Exit(4);
        group.leave();
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(WorkWithoutThreads, ATaskNobodyWaitsForRunsAtOnceWhenNoWorkerCanBeHad) {
  EXPECT_EXIT(
      {
        if (!qv::fixture::forbid_new_threads()) std::_Exit(2);
        const auto caller = std::this_thread::get_id();
        Group group;
        for (int i = 0; i < 3; ++i) {
          // As the export retires a written conversation: only its memory
          // to free.
          auto freed = std::make_shared<std::atomic<bool>>(false);
          auto owned = std::shared_ptr<int>(new int(i), [=](int* p) {
            delete p;
            *freed = true;
          });
          group.run_unwaited([owned = std::move(owned)] {});
          if (!*freed) std::_Exit(3);
        }
        std::thread::id ran_on;
        group.run_unwaited([&] {
          ran_on = std::this_thread::get_id();
          throw std::runtime_error("disk on fire");
        });
        if (ran_on != caller || group.unfinished() != 0) std::_Exit(4);
        if (message_of(group.wait()) != "disk on fire") std::_Exit(5);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(Work, ATaskNobodyWaitsForIsLeftToAWorkerWhenThereIsOne) {
  Group group;
  std::atomic<bool> ran{false};
  std::thread::id ran_on;
  group.run_unwaited([&] {
    ran_on = std::this_thread::get_id();
    ran = true;
  });
  ASSERT_TRUE(eventually(ran));
  group.wait();
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

// Exit handlers that drop a queued task and say whether waiting for it
// gave Cancelled.
void exit_if_a_dropped_task_does_not_read_as_cancelled() {
  Group group(1);
  std::atomic<bool> release{false};
  // Holds the group's one place on a worker, if a worker still takes it.
  group.run([&] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  const Handle dropped = group.run([] {});
  if (!dropped.cancel()) std::_Exit(5);
  release = true;
  group.wait();
  const std::exception_ptr given = dropped.wait();
  if (!given) std::_Exit(6);  // it would read as run
  try {
    std::rethrow_exception(given);
  } catch (const qv::work::Cancelled&) {
    return;
  } catch (...) {
  }
  std::_Exit(7);
}

TEST_F(WorkInAChild, ATaskDroppedWhileTheProcessExitsReadsAsCancelled) {
  EXPECT_EXIT(
      {
        // Runs last, once the facility's own handler stopped the workers.
        std::atexit([] {
          exit_if_a_dropped_task_does_not_read_as_cancelled();
          std::_Exit(0);
        });
        std::atomic<bool> began{false};
        Group first;
        first.run([&] { began = true; });
        if (!eventually(began)) std::_Exit(3);
        first.wait();
        // Registered after the first worker started: runs while workers
        // may still run tasks, and after the static objects made later
        // went.
        std::atexit(exit_if_a_dropped_task_does_not_read_as_cancelled);
        // A task dropped during the run, as closing a view does, after
        // that handler was registered.
        exit_if_a_dropped_task_does_not_read_as_cancelled();
        std::exit(1);
      },
      testing::ExitedWithCode(0), "");
}

// In a child: whether the facility counts two workers once the process may
// use only two of `mine`, as under `taskset -c 5,6`.
bool counts_two_workers_on_two_cpus(const cpu_set_t& mine) {
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&two) < 2; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) CPU_SET(cpu, &two);
  }
  if (::sched_setaffinity(0, sizeof two, &two) != 0) return false;
  // A cgroup quota of one CPU would leave one.
  std::ifstream in("/proc/self/cgroup");
  const std::string self_cgroup{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const size_t quota = qv::work::detail::cgroup_cpu_limit("/sys/fs/cgroup", self_cgroup).value_or(2);
  return qv::work::most_workers() == std::min<size_t>(2, quota);
}

TEST_F(WorkInAChild, WorkersAreCountedOnTheCpusTheProcessMayUse) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (::sched_getaffinity(0, sizeof mine, &mine) != 0 || CPU_COUNT(&mine) < 2) GTEST_SKIP() << "fewer than 2 CPUs";
  // Before the facility is first used.
  EXPECT_EXIT(std::_Exit(counts_two_workers_on_two_cpus(mine) ? 0 : 3), testing::ExitedWithCode(0), "");
}

TEST(Work, ACgroupsCpuQuotaCountsInWholeCpusAndTheSmallestOnTheWayUpHolds) {
  struct Case {
    const char* name;
    const char* self_cgroup;                                 // /proc/self/cgroup
    std::vector<std::pair<const char*, const char*>> files;  // below the mount
    std::optional<size_t> cpus;
  };
  const std::vector<Case> cases = {
      {"v2, no quota", "0::/user.slice/app\n", {{"user.slice/app/cpu.max", "max 100000\n"}}, std::nullopt},
      {"v2, one and a half", "0::/app\n", {{"app/cpu.max", "150000 100000\n"}}, 2},
      {"v2, under one", "0::/app\n", {{"app/cpu.max", "20000 100000\n"}}, 1},
      {"v2, a parent's is smaller",
       "0::/a/b\n",
       {{"a/cpu.max", "300000 100000\n"}, {"a/b/cpu.max", "max 100000\n"}},
       3},
      {"v2, the child's is smaller",
       "0::/a/b\n",
       {{"a/cpu.max", "300000 100000\n"}, {"a/b/cpu.max", "100000 100000\n"}},
       1},
      // A container sees its own cgroup at the top of the mount.
      {"v2, path not below the mount", "0::/docker/0123abcd\n", {{"cpu.max", "400000 100000\n"}}, 4},
      {"v2, beside the namespace", "0::/../other\n", {{"cpu.max", "200000 100000\n"}}, 2},
      {"v1",
       "12:pids:/x\n4:cpu,cpuacct:/x\n1:name=systemd:/x\n",
       {{"cpu/x/cpu.cfs_quota_us", "250000\n"}, {"cpu/x/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1, no quota",
       "4:cpu,cpuacct:/x\n",
       {{"cpu/x/cpu.cfs_quota_us", "-1\n"}, {"cpu/x/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1, cpuacct alone",
       "2:cpuacct:/x\n",
       {{"cpu/x/cpu.cfs_quota_us", "100000\n"}, {"cpu/x/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1 and v2, the smaller",
       "0::/\n1:cpu:/\n",
       {{"cpu.max", "500000 100000"}, {"cpu/cpu.cfs_quota_us", "200000"}, {"cpu/cpu.cfs_period_us", "100000"}},
       2},
      {"no files", "0::/app\n", {}, std::nullopt},
      {"garbled", "0::/app\nno colons\n:\n", {{"app/cpu.max", "1x 100000\n"}}, std::nullopt},
      {"no period", "0::/app\n", {{"app/cpu.max", "100000\n"}}, std::nullopt},
      {"a zero period", "0::/app\n", {{"app/cpu.max", "100000 0\n"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    const qv::fixture::TempDir root;
    for (const auto& [name, text] : c.files) qv::fixture::write_bytes(root / name, qv::fixture::to_bytes(text));
    EXPECT_EQ(qv::work::detail::cgroup_cpu_limit(root.path(), c.self_cgroup), c.cpus) << c.name;
  }
}

// Owns a group, and goes with the last task that keeps it.
struct Owner {
  Group group;
};

TEST_F(WorkInAChild, AGroupThatGoesInsideItsOwnTaskWaitsForItsOtherTasksOnly) {
  EXPECT_EXIT(
      {
        ::alarm(60);  // it would wait for itself for ever
        std::atomic<bool> other_began{false};
        std::atomic<bool> other_ended{false};
        const auto other = [&] {
          other_began = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          other_ended = true;
        };
        // Its last owner lets go inside the task: the closure keeps it.
        {
          auto owner = std::make_shared<Owner>();
          owner->group.run(other);
          if (!eventually(other_began)) std::_Exit(2);
          const Handle last = owner->group.run([keep = owner] {});
          owner.reset();
          if (last.wait() != nullptr || !other_ended) std::_Exit(3);
        }
        // The task destroys it outright.
        other_began = other_ended = false;
        {
          std::atomic<bool> went{false};
          auto* group = new Group;
          group->run(other);
          if (!eventually(other_began)) std::_Exit(4);
          const Handle last = group->run([&, group] {
            delete group;
            went = other_ended.load();
          });
          if (last.wait() != nullptr || !went) std::_Exit(5);
        }
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
