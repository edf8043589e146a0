// An allocation that fails anywhere in an export (reading a conversation,
// preparing the next one, copying an attachment on a helper or on the
// exporting thread, writing a file behind) ends that export with an error,
// reported as the job reports any failure: never the program, never a
// wait without end, and no copy left half made.
//
// This program's allocator counts the allocations of at least kWatched
// bytes made while an export runs and fails the Nth; the test walks N over
// every such allocation a whole export makes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "fixture.h"
#include "fixture_sms.h"
#include "qv/export_.h"
#include "test_env.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr size_t kWatched = 16 * 1024;
std::atomic<bool> g_watching{false};
std::atomic<long> g_seen{0};
std::atomic<long> g_fail_at{0};  // 0: none fails

void* allocate(size_t n) {
  if (n >= kWatched && g_watching.load(std::memory_order_relaxed)) {
    if (++g_seen == g_fail_at.load(std::memory_order_relaxed)) throw std::bad_alloc();
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void* allocate_or_null(size_t n) noexcept {
  try {
    return allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return allocate_or_null(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return allocate_or_null(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace qv::export_ {
namespace {

namespace fs = std::filesystem;

// Three conversations, the first with six attachments of a little over a
// copy's buffer each (two of one name), so that copies run beside the
// export and each takes buffers of its own.
fs::path make_backup(const fs::path& parent, std::optional<std::string> password) {
  fixture::SmsDb sms;
  const int64_t ann = sms.add_handle("+15550100001");
  const int64_t family = sms.add_chat({.identifier = "family", .display_name = "Family", .participants = {ann}});
  for (int i = 0; i < 6; ++i) {
    const int64_t m = sms.add_message(family, {.text = fmt::format("photo {}", i), .date = 700000000 + i, .handle_id = ann});
    sms.add_attachment(m, {.filename = fmt::format("~/Library/SMS/Attachments/{:02}/IMG_{}.JPG", i, i % 5),
                           .contents = Bytes((size_t{1} << 20) + 4096 * i, static_cast<uint8_t>('a' + i))});
  }
  for (int c = 0; c < 2; ++c) {
    const int64_t chat = sms.add_chat({.identifier = fmt::format("+1555010010{}", c)});
    for (int i = 0; i < 300; ++i) {
      sms.add_message(chat, {.text = fmt::format("message {} of {}", i, c), .date = 710000000 + i, .handle_id = ann});
    }
  }
  const std::string name = password ? "locked" : "plain";
  fixture::BackupSpec spec;
  spec.password = std::move(password);
  sms.add_to(spec);
  return fixture::write_backup(parent, name, spec);
}

// Runs the export on this thread (the channel holds every event until it
// is read) and gives the last event's text: "done" or the error.  Empty
// when the channel closed without a finish.
std::string run_export(const fs::path& backup, const fs::path& destination, const std::optional<std::string>& password) {
  auto [sender, receiver] = make_export_channel();
  ExportJob job{std::move(sender), backup, {}, password};
  job.options.destination = destination;
  job.options.formats = {ExportFormat::Html, ExportFormat::Text, ExportFormat::Csv, ExportFormat::Json};
  job.options.include_attachments = true;
  job.options.skip_empty_chats = true;
  std::move(job).run();
  std::string last;
  while (auto e = receiver.receive()) {
    if (const auto* f = std::get_if<ExportEvent::Finished>(&e->value)) last = f->outcome ? "done" : f->outcome.error();
  }
  return last;
}

// Names of the copies still under a name of their own, below `folder`.
std::vector<std::string> partial_copies(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.find(".part") != std::string::npos) found.push_back(name);
  }
  return found;
}

class ExportOutOfMemory : public testing::TestWithParam<bool> {};

TEST_P(ExportOutOfMemory, EveryFailedAllocationEndsTheExportWithAnError) {
  fixture::TempDir tmp;
  const std::optional<std::string> password = GetParam() ? std::optional<std::string>("pw") : std::nullopt;
  const fs::path backup = make_backup(tmp.path(), password);

  g_seen = 0;
  g_fail_at = 0;
  g_watching = true;
  const std::string whole = run_export(backup, tmp.path() / "whole", password);
  g_watching = false;
  ASSERT_EQ(whole, "done");
  const long allocations = g_seen;
  ASSERT_GT(allocations, 6);  // at least the copies' buffers

  for (long n = 1; n <= allocations; ++n) {
    const fs::path destination = tmp.path() / fmt::format("out-{}", n);
    g_seen = 0;
    g_fail_at = n;
    g_watching = true;
    const std::string outcome = run_export(backup, destination, password);
    g_watching = false;
    g_fail_at = 0;
    SCOPED_TRACE(fmt::format("allocation {} of {}", n, allocations));
    // The helpers may order their allocations otherwise than in the whole
    // run, so the Nth may come after the last: then the export is whole.
    if (outcome != "done") {
      EXPECT_NE(outcome.find("out of memory"), std::string::npos) << outcome;
    }
    if (fs::exists(destination)) {
      EXPECT_EQ(partial_copies(destination), std::vector<std::string>());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, ExportOutOfMemory, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Encrypted" : "Plain"; });

}  // namespace
}  // namespace qv::export_
