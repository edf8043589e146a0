// The export job on a worker thread and the channel it reports through.
#include <gtest/gtest.h>

#include <thread>

#include "fixture_export.h"
#include "fixture_sms.h"
#include "qv/export_.h"
#include "test_env.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qv::export_ {
namespace {

namespace fs = std::filesystem;
using fixture::TempDir;

// Takes the chat by value and moves it into the event, so a string literal at the call site is
// copied once at most.
ExportEvent progress(std::string chat, uint64_t current, uint64_t total) {
  return ExportEvent{ExportEvent::Progress{std::move(chat), current, total}};
}

// "progress {chat} {current}/{total}", "finished {chats} chats" or
// "failed: {text}": short strings the tests compare.
std::string describe(const ExportEvent& e) {
  if (const auto* p = std::get_if<ExportEvent::Progress>(&e.value)) {
    return "progress " + p->chat + " " + std::to_string(p->current) + "/" + std::to_string(p->total);
  }
  // An event that is not Progress has to be Finished here; std::get throws std::bad_variant_access
  // for another alternative, which would fail the test.
  const auto& outcome = std::get<ExportEvent::Finished>(e.value).outcome;
  if (outcome) return "finished " + std::to_string(outcome->chats) + " chats";
  return "failed: " + outcome.error();
}

TEST(ExportChannel, DeliversInOrderAndClosesAfterTheSenderIsGone) {
  auto [sender, receiver] = make_export_channel();
  EXPECT_FALSE(receiver.try_receive());
  EXPECT_FALSE(receiver.is_closed());
  EXPECT_TRUE(sender.send(progress("a", 1, 2)));
  EXPECT_TRUE(sender.send(progress("b", 2, 2)));
  { ExportEventSender gone = std::move(sender); }
  // The inner block above moved the sender into a local that died at its brace. The moved-from
  // variable lives on to the end of the test and must not count as a sender.
  EXPECT_FALSE(receiver.is_closed());  // two events still waiting
  EXPECT_EQ(describe(*receiver.try_receive()), "progress a 1/2");
  EXPECT_EQ(describe(*receiver.receive()), "progress b 2/2");
  EXPECT_TRUE(receiver.is_closed());
  EXPECT_FALSE(receiver.try_receive());
  EXPECT_FALSE(receiver.receive());  // does not wait once closed
}

TEST(ExportChannel, SendToAGoneReceiverIsRefused) {
  auto [sender, receiver] = make_export_channel();
  { ExportEventReceiver gone = std::move(receiver); }
  EXPECT_FALSE(sender.send(progress("a", 1, 1)));
}

TEST(ExportChannel, ReceiveWaitsForAnotherThread) {
  auto [sender, receiver] = make_export_channel();
  // The thread owns the only live sender, and its closure is destroyed when the thread function
  // ends. That closes the channel and ends the receive loop below. The lambda is mutable because
  // send is called on the captured object.
  std::thread worker([s = std::move(sender)]() mutable {
    for (uint64_t i = 1; i <= 1000; ++i) s.send(progress("c", i, 1000));
  });
  uint64_t last = 0;
  while (auto e = receiver.receive()) {
    const auto& p = std::get<ExportEvent::Progress>(e->value);
    // Comparing with last + 1 catches a lost, repeated or reordered event, not just a wrong total.
    EXPECT_EQ(p.current, last + 1);
    last = p.current;
  }
  // The join is needed even though the loop has ended: destroying a joinable std::thread calls
  // std::terminate.
  worker.join();
  EXPECT_EQ(last, 1000u);
  EXPECT_TRUE(receiver.is_closed());
}

class ExportJobRun : public ::testing::Test {
 protected:
  // Builds two conversations with one message each. The phone number chat is added first and also
  // has the newer message, so it comes first both by insertion and by newest date.
  static fs::path make_backup(const fs::path& parent, const std::string& name, std::optional<std::string> password) {
    fixture::SmsDb sms;
    const int64_t ann = sms.add_handle("+15550100001");
    const int64_t first = sms.add_chat({.identifier = "+15550100001", .participants = {ann}});
    sms.add_message(first, {.text = "hi", .date = 730000000, .handle_id = ann});
    const int64_t second = sms.add_chat({.identifier = "Book club", .display_name = "Book club"});
    sms.add_message(second, {.text = "chapter 3", .date = 720000000, .is_from_me = true});
    fixture::BackupSpec spec;
    spec.password = std::move(password);
    return fixture::write_sms_backup(parent, name, sms, spec);
  }

  // Each call makes a new channel and replaces receiver_, so run a job and read its events before
  // making the next one.
  ExportJob job(const fs::path& backup, std::optional<std::string> password = std::nullopt) {
    auto [sender, receiver] = make_export_channel();
    receiver_.emplace(std::move(receiver));
    ExportJob j{std::move(sender), backup, {}, std::move(password)};
    j.options.destination = out_ / "export";
    j.options.formats = {ExportFormat::Csv, ExportFormat::Text};
    return j;
  }

  // Runs the job on a detached worker, the way the window starts it, and
  // collects every event until the channel closes.
  std::vector<std::string> run_detached(ExportJob j) {
    // run is called on an rvalue, so the captured job must be movable, hence mutable. With the
    // thread detached there is nothing to join: the closing channel is the sign that the job is
    // over.
    std::thread([j = std::move(j)]() mutable { std::move(j).run(); }).detach();
    std::vector<std::string> events;
    while (auto e = receiver_->receive()) events.push_back(describe(*e));
    return events;
  }

  TempDir tmp_;
  TempDir out_;
  std::optional<ExportEventReceiver> receiver_;
};

TEST_F(ExportJobRun, ProgressPerConversationThenOneFinished) {
  const fs::path backup = make_backup(tmp_.path(), "plain", std::nullopt);
  const auto events = run_detached(job(backup));
  const std::vector<std::string> want = {"progress +15550100001 1/2", "progress Book club 2/2", "finished 2 chats"};
  EXPECT_EQ(events, want);
  EXPECT_TRUE(receiver_->is_closed());
  EXPECT_TRUE(fs::exists(out_ / "export" / "Book club [2]" / "messages.txt"));
}

TEST_F(ExportJobRun, WrongPasswordArrivesAsTheErrorText) {
  const fs::path backup = make_backup(tmp_.path(), "locked", "right");
  const auto events = run_detached(job(backup, "wrong"));
  EXPECT_EQ(events, std::vector<std::string>{"failed: wrong backup password"});
  // The argument is evaluated first, so job has already installed the new receiver when
  // run_detached starts reading.
  EXPECT_EQ(run_detached(job(backup, "right")).back(), "finished 2 chats");
}

TEST_F(ExportJobRun, DestinationErrorArrivesAsTheErrorText) {
  const fs::path backup = make_backup(tmp_.path(), "plain", std::nullopt);
  // A plain file takes the destination's name, so the export folder cannot be made there.
  fixture::write_bytes(out_ / "export", fixture::to_bytes("not a folder"));
  const auto events = run_detached(job(backup));
  ASSERT_EQ(events.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test. The system's own
  // wording after the path is left open.
  EXPECT_EQ(events[0].rfind("failed: io error at " + (out_ / "export").string() + ": ", 0), 0u) << events[0];
}

TEST_F(ExportJobRun, GoesOnWhenTheReceiverIsGone) {
  const fs::path backup = make_backup(tmp_.path(), "plain", std::nullopt);
  ExportJob j = job(backup);
  receiver_.reset();
  // Runs on the calling thread, so the files can be checked as soon as it returns.
  std::move(j).run();
  EXPECT_TRUE(fs::exists(out_ / "export" / "all-messages.csv"));
  EXPECT_TRUE(fs::exists(out_ / "export" / "Book club [2]" / "messages.csv"));
}

}  // namespace
}  // namespace qv::export_
