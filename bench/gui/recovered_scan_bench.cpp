// gui_recovered_scan_bench: how long the Recovered page makes its user wait
// the first time it is shown on a backup: the scan of every conversation
// for edited, unsent and recently deleted messages.  Target: at most twice
// the floor below, and under 0.5 s on the scale backup.
//
//   build/rel/bench/gui/gui_recovered_scan_bench [conversations] [message rows] [repeats]
//                                                 (default 2000 500000 3)
//   build/rel/bench/gui/gui_recovered_scan_bench --backup FOLDER [repeats]
//       (a plain backup, such as one tools/make_scale_backup or
//       phone_bench --keep wrote, to measure again without building it)
//
// Builds the shared synthetic plain backup of fixture_scale.h (messages
// interleaved over two years, one row in 100 in Recently Deleted, one in
// 1000 edited, one in 50 a tapback; an address book naming the numbers),
// opens it as the program does (backup, address book, message database),
// then measures, each `repeats` times, fastest wall-clock run and its CPU
// time (user plus system, all threads):
//
//   scan        views::recovered::scan_recovered_messages on a newly opened
//               database (its chat list read, as opening a backup does):
//               what the page runs (messages::list_recovered_
//               messages: the chat list and the finds; the finds sorted)
//   floor       a new connection of the database library alone stepping the
//               candidate rows (message_summary_info, an edit or retraction
//               date, or a Recently Deleted row) and fetching every value
//               of the columns a list reads, in the same run
//   listing     the finds as listing every conversation gives them
//               (messages::read_conversations, each list filtered): the
//               scan's way before, on the same open database
//   page part   what the page adds in the frame of the scan: lower-cased
//               texts of every find for the filter (the card heights are
//               measured in the same frame; see gui_frame_bench)
//
// Then checks that the scan's finds are the listing's, field for field
// (fixture::describe), and says so.  The first run of each is printed too.
// Build in Release: a debug build's figures say nothing.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bench_sqlite.h"
#include "bench_util.h"
#include "fixture.h"
#include "fixture_message_reference.h"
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

  // As the program opens a backup: the database, then its chat list for
  // the conversation list.
  const auto open = [&] {
    auto backup = backup::open_backup(folder, std::nullopt);
    if (!backup) std::exit(1);
    auto book = addressbook::load_address_book(*backup);
    auto db = messages::open_message_database(*backup, book ? std::move(*book) : AddressBook{});
    if (!db || !messages::list_chats(*db)) std::exit(1);
    return std::move(*db);
  };
  const std::filesystem::path sms = bench::sms_path(folder);

  // The page's scan and the floor, alternately, each scan on a database
  // opened for it (opening is not measured).
  Figure scan, floor;
  std::vector<views::recovered::RecoveredMessage> items;
  int64_t candidates = 0;
  for (int r = 0; r < repeats; ++r) {
    MessageDatabase db = open();
    const Figure once = measure(1, [&] { items = views::recovered::scan_recovered_messages(db); });
    const Figure rows = measure(1, [&] { candidates = bench::read_rows(sms, bench::kCandidateRows, 0); });
    for (auto [to, from] : {std::pair{&scan, &once}, std::pair{&floor, &rows}}) {
      if (r == 0) to->first_wall = from->first_wall, to->first_cpu = from->first_cpu;
      if (from->best_wall < to->best_wall) to->best_wall = from->best_wall, to->best_cpu = from->best_cpu;
    }
  }

  MessageDatabase db = open();
  auto chats = messages::list_chats(db);
  if (!chats) return 1;
  std::erase_if(*chats, [](const Chat& c) { return c.message_count < 1; });
  std::vector<std::vector<Message>> listed(chats->size());
  const messages::ListFilter keep = [](std::vector<Message>& list) {
    std::erase_if(list, [](const Message& m) { return !messages::is_recovered(m); });
  };
  const Figure listing = measure(repeats, [&] {
    if (!messages::read_conversations(db, *chats, keep, [&](size_t i, std::vector<Message>& list) {
          listed[i] = std::move(list);
        })) {
      std::abort();
    }
  });
  auto found = messages::list_recovered_messages(db);
  if (!found) return 1;
  size_t differ = 0, finds = 0;
  std::vector<std::vector<Message>> scanned;
  for (size_t i = 0; i < found->chats.size(); ++i) {
    if (found->chats[i].message_count >= 1) scanned.push_back(std::move(found->messages[i]));
  }
  for (size_t i = 0; i < chats->size(); ++i) {
    finds += scanned[i].size();
    differ += fixture::describe(scanned[i]) == fixture::describe(listed[i]) ? 0 : 1;
  }
  const Figure page = measure(repeats, [&] {
    size_t texts = 0;
    for (const auto& find : items) texts += views::recovered::filter_texts(find).size();
    if (texts == 0 && !items.empty()) std::abort();
  });

  std::printf("%zu finds (%zu by the page's scan) in %zu conversations; %lld candidate rows\n", finds, items.size(),
              chats->size(), static_cast<long long>(candidates));
  const double ratio = scan.best_wall / floor.best_wall;
  const std::string verdict =
      fmt::format("ratio {:.2f} (target <= 2.0, under 0.5 s): {}", ratio,
                  ratio <= 2.0 && scan.best_wall < 0.5 ? "ok" : "OVER");
  print("scan", scan, verdict.c_str());
  print("floor", floor);
  print("listing", listing);
  print("page part", page);
  std::printf("the scan's finds are the listing's: %s\n",
              differ == 0 ? "yes, field for field" : fmt::format("NO, {} conversations differ", differ).c_str());
  return differ == 0 ? 0 : 1;
}
