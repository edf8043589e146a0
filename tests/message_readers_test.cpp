// The message database's helpers: a read shared with them ends, however
// it ends, with none of them still at work on it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "fixture.h"
#include "fixture_sms.h"
#include "message_readers.h"
#include "qv/backup.h"
#include "qv/messages.h"
#include "test_env.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qv::messages {
namespace {

namespace fs = std::filesystem;

// Waits for `done`, for a few seconds at the most: long enough for a
// helper to take a task on any machine, so that a test goes on either way.
template <typename F>
void wait_until(F done) {
  for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class MessageReaders : public testing::Test {
 protected:
  void SetUp() override {
    fixture::SmsDb sms;
    const int64_t chat = sms.add_chat({.identifier = "+15550100001"});
    for (int i = 0; i < 50; ++i) sms.add_message(chat, {.text = fmt::format("m{}", i), .date = 700000000 + i});
    auto backup = backup::open_backup(fixture::write_sms_backup(tmp_.path(), "backup", sms), std::nullopt);
    ASSERT_TRUE(backup);
    backup_.emplace(std::move(*backup));
    auto db = open_message_database(*backup_, AddressBook{});
    ASSERT_TRUE(db);
    db_.emplace(std::move(*db));
    if (!db_->readers) GTEST_SKIP() << "one core: no helpers to share with";
  }

  fixture::ScopedTempRoot temp_;
  fixture::TempDir tmp_;
  std::optional<backup::Backup> backup_;
  std::optional<MessageDatabase> db_;
};

TEST_F(MessageReaders, ATaskThatThrowsOnTheCallerEndsTheReadWithNoHelperStillAtIt) {
  detail::Readers& readers = *db_->readers;
  const auto caller = std::this_thread::get_id();
  std::atomic<int> begun_on_helpers{0}, on_helpers{0};
  const detail::Readers::Task failing = [&](size_t, backup::Connection&) {
    if (std::this_thread::get_id() == caller) {
      // Thrown once the helpers are at the read, which is what could go wrong.
      wait_until([&] { return begun_on_helpers > 0; });
      throw std::runtime_error("no memory for the rows");
    }
    ++begun_on_helpers;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ++on_helpers;
  };
  EXPECT_THROW(readers.run(200, failing, db_->connection), std::runtime_error);
  ASSERT_GT(begun_on_helpers.load(), 0) << "no helper took part";
  // Nothing of that read is begun or still running once it has thrown.
  const int ended = on_helpers;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(on_helpers.load(), ended);

  // The helpers go on serving reads.
  std::vector<std::atomic<int>> calls(300);
  readers.run(calls.size(), [&](size_t i, backup::Connection&) { ++calls[i]; }, db_->connection);
  for (size_t i = 0; i < calls.size(); ++i) ASSERT_EQ(calls[i].load(), 1) << i;
}

TEST_F(MessageReaders, WhatAHelperThrowsIsThrownToTheCaller) {
  detail::Readers& readers = *db_->readers;
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> thrown{false};
  const detail::Readers::Task failing = [&](size_t, backup::Connection&) {
    if (std::this_thread::get_id() != caller) {
      thrown = true;
      throw std::runtime_error("helper failed");
    }
    // The caller lets the helpers take some.
    wait_until([&] { return thrown.load(); });
  };
  try {
    readers.run(400, failing, db_->connection);
    ADD_FAILURE() << (thrown ? "what the helper threw was lost" : "no helper took part");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "helper failed");
  }
  auto listed = list_messages(*db_, 1);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 50u);
}

}  // namespace
}  // namespace qv::messages
