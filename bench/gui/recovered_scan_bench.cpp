// gui_recovered_scan_bench: how long the Recovered page makes its user wait
// the first time it is shown on a backup: the scan of every conversation
// for edited, unsent and recently deleted messages.  Target: under 1.5 s on
// the scale backup.
//
//   build/rel/bench/gui/gui_recovered_scan_bench [conversations] [message rows] [repeats]
//                                                 (default 2000 500000 3)
//   build/rel/bench/gui/gui_recovered_scan_bench --backup FOLDER [repeats]
//       (a backup tools/make_scale_backup wrote, to measure again without
//       building it: make_scale_backup DIR --contacts 2000)
//
// Builds the shared synthetic plain backup of fixture_scale.h (messages
// interleaved over two years, one row in 100 in Recently Deleted, one in
// 1000 edited, one in 50 a tapback; an address book naming the numbers),
// opens it as the program does (backup, address book, message database),
// then measures, each `repeats` times on the same open database, fastest
// wall-clock run and its CPU time (user plus system, all threads):
//
//   scan        views::recovered::scan_recovered_messages: what the page
//               runs (conversations listed ahead on helper threads, finds
//               kept, sorted)
//   read ahead  messages::read_conversations with the same filter and
//               nothing kept: the reading inside the scan
//   read alone  messages::list_messages of every conversation, one after
//               the other on this thread: the reading without helpers
//   page part   what the page adds in the frame of the scan: lower-cased
//               texts of every find for the filter (the card heights are
//               measured in the same frame; see gui_frame_bench)
//
// The first run of each is printed too (statements not yet cached).  Build
// in Release: a debug build's figures say nothing.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "bench_util.h"
#include "fixture.h"
#include "fixture_scale.h"
#include "qv/addressbook.h"
#include "qv/backup.h"
#include "qv/conversation_reader.h"
#include "qv/messages.h"
#include "test_env.h"
#include "views/recovered.h"

using namespace qv;
using bench::Clock;
using bench::cpu_seconds;
using bench::seconds_since;

namespace {

struct Figure {
  double first_wall = 0, first_cpu = 0;
  double best_wall = 1e300, best_cpu = 1e300;
};

template <typename F>
Figure measure(int repeats, F&& f) {
  Figure fig;
  for (int r = 0; r < repeats; ++r) {
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    f();
    const double wall = seconds_since(t0);
    const double cpu = cpu_seconds() - cpu0;
    if (r == 0) {
      fig.first_wall = wall;
      fig.first_cpu = cpu;
    }
    if (wall < fig.best_wall) {
      fig.best_wall = wall;
      fig.best_cpu = cpu;
    }
  }
  return fig;
}

void print(const char* what, const Figure& f, const char* note = "") {
  std::printf("  %-11s first %7.3f s (CPU %7.3f s)   best %7.3f s (CPU %7.3f s)  %s\n", what, f.first_wall,
              f.first_cpu, f.best_wall, f.best_cpu, note);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const bool given = argc > 2 && std::string_view(argv[1]) == "--backup";
  const int64_t conversations = !given && argc > 1 ? std::atoll(argv[1]) : 2000;
  const int64_t rows = !given && argc > 2 ? std::atoll(argv[2]) : 500000;
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 3;
  if (conversations <= 0 || rows <= 0 || repeats <= 0) {
    std::fprintf(stderr, "usage: gui_recovered_scan_bench [conversations] [message rows] [repeats]\n"
                         "       gui_recovered_scan_bench --backup FOLDER [repeats]\n");
    return 2;
  }
  fixture::ScopedTempRoot temp_root;
  fixture::TempDir tmp;
  std::filesystem::path folder;
  if (given) {
    folder = argv[2];
  } else {
    const auto t0 = Clock::now();
    const fixture::ScaleBackup made =
        fixture::write_scale_backup(tmp.path(), bench::export_scale_spec(rows, conversations));
    std::printf("backup: %lld message rows (%lld recently deleted, %lld edited) in %lld conversations, "
                "%lld messages listed, sms.db %.1f MB, built in %.1f s\n",
                static_cast<long long>(made.message_rows), static_cast<long long>(made.deleted_messages),
                static_cast<long long>(made.edited_messages), static_cast<long long>(conversations),
                static_cast<long long>(made.listed_messages), static_cast<double>(made.sms_db_bytes) / 1e6,
                seconds_since(t0));
    folder = made.folder;
  }

  auto backup = backup::open_backup(folder, std::nullopt);
  if (!backup) return 1;
  auto book = addressbook::load_address_book(*backup);
  auto db = messages::open_message_database(*backup, book ? std::move(*book) : AddressBook{});
  if (!db) return 1;
  auto chats = messages::list_chats(*db);
  if (!chats) return 1;
  std::vector<Chat> with_messages;
  for (const Chat& c : *chats) {
    if (c.message_count >= 1) with_messages.push_back(c);
  }

  size_t finds = 0;
  const Figure scan = measure(repeats, [&] { finds = views::recovered::scan_recovered_messages(*db).size(); });
  const messages::ListFilter keep = [](std::vector<Message>& list) {
    std::erase_if(list, [](const Message& m) { return !views::recovered::is_recovered(m); });
  };
  const Figure ahead = measure(repeats, [&] {
    if (!messages::read_conversations(*db, with_messages, keep, [](size_t, std::vector<Message>&) {})) std::abort();
  });
  size_t listed = 0;
  const Figure alone = measure(repeats, [&] {
    listed = 0;
    for (const Chat& c : with_messages) {
      auto list = messages::list_messages(*db, c.rowid);
      if (!list) std::abort();
      listed += list->size();
    }
  });
  const auto items = views::recovered::scan_recovered_messages(*db);
  const Figure page = measure(repeats, [&] {
    size_t texts = 0;
    for (const auto& find : items) texts += views::recovered::filter_texts(find).size();
    if (texts == 0 && !items.empty()) std::abort();
  });

  std::printf("%zu finds in %zu conversations (%zu messages listed)\n", finds, with_messages.size(), listed);
  print("scan", scan, scan.best_wall < 1.5 ? "target 1.5 s: ok" : "target 1.5 s: OVER");
  print("read ahead", ahead);
  print("read alone", alone);
  print("page part", page);
  return 0;
}
