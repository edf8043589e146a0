// gui_exit_bench: the program closed while it exports an encrypted backup.
//
//   build/rel/bench/gui/gui_exit_bench [rounds] [--plain-exit]
//        (default 30 rounds)
//
// Writes an encrypted backup with one conversation of 120 attachments of
// 1 MiB (each decrypted as it is copied), then, `rounds` times, forks a
// process that starts the export as the export window does (a detached
// worker owning the job), waits until its first conversation is under way
// and a few milliseconds more, so that the copies are running, and ends as
// the program ends when its window closes (app::end_program).  Counts the
// rounds whose process ended by a signal instead of its status.  With
// --plain-exit the process ends through std::exit, the exit handlers
// running while the export still runs: the way the program ended before.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/export_worker.h"
#include "app/window.h"
#include "fixture.h"
#include "fixture_sms.h"
#include "qv/export_.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fs = std::filesystem;
using namespace qv;

namespace {

constexpr char kPassword[] = "bench";

fs::path write_backup(const fs::path& parent) {
  fixture::SmsDb sms;
  const int64_t ann = sms.add_handle("+15550100001");
  const int64_t chat = sms.add_chat({.identifier = "+15550100001", .participants = {ann}});
  for (int i = 0; i < 120; ++i) {
    const int64_t m = sms.add_message(chat, {.text = fmt::format("clip {}", i), .date = 700000000 + i, .handle_id = ann});
    sms.add_attachment(m, {.filename = fmt::format("~/Library/SMS/Attachments/{:02x}/{}/CLIP_{}.MOV", i, i, i),
                           .contents = Bytes(size_t{1} << 20, static_cast<uint8_t>(i))});
  }
  fixture::BackupSpec spec;
  spec.password = kPassword;
  sms.add_to(spec);
  return fixture::write_backup(parent, "exit-bench", spec);
}

// The child: starts the export, lets the copies get going, ends.
[[noreturn]] void export_then_end(const fs::path& backup, const fs::path& destination, bool plain_exit, int round) {
  auto [sender, receiver] = export_::make_export_channel();
  export_::ExportJob job{std::move(sender), backup, {}, std::string(kPassword)};
  job.options.destination = destination;
  job.options.formats = {export_::ExportFormat::Text};
  job.options.include_attachments = true;
  job.options.skip_empty_chats = true;
  if (app::start_export_worker(std::move(job))) std::_Exit(3);
  if (!receiver.receive()) std::_Exit(4);  // the first progress: the conversation is under way
  std::this_thread::sleep_for(std::chrono::milliseconds(5 + (round * 7) % 40));
  if (plain_exit) std::exit(0);
  app::end_program(0);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 30;
  bool plain_exit = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--plain-exit") == 0) {
      plain_exit = true;
    } else {
      rounds = std::atoi(argv[i]);
    }
  }
  fixture::TempDir tmp;
  const fs::path backup = write_backup(tmp.path());
  int signalled = 0, failed = 0;
  for (int round = 0; round < rounds; ++round) {
    const fs::path destination = tmp.path() / fmt::format("out-{}", round);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
      std::perror("fork");
      return 1;
    }
    if (child == 0) export_then_end(backup, destination, plain_exit, round);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) {
      ++signalled;
      std::printf("round %d: ended by signal %d (%s)\n", round, WTERMSIG(status), strsignal(WTERMSIG(status)));
    } else if (WEXITSTATUS(status) != 0) {
      ++failed;
      std::printf("round %d: status %d\n", round, WEXITSTATUS(status));
    }
    std::error_code ec;
    fs::remove_all(destination, ec);
  }
  std::printf("%s: %d of %d rounds ended by a signal, %d with a failure status\n",
              plain_exit ? "std::exit" : "app::end_program", signalled, rounds, failed);
  return signalled == 0 && failed == 0 ? 0 : 1;
}
