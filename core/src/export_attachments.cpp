// A conversation's attachment copies, made several at once by the program's helpers and
// named exactly as copying them one after the other names them.
//
// One by one, each attachment in message order is looked up in the
// catalogue, copied whole under a temporary name of its own and then given
// its name in the attachments folder, where the name it gets depends on the
// names given before it.  Copying is what costs (opening two files, the
// kernel's copy, closing), naming is one step: so the copies of the
// conversation's distinct stored files are made at once, a window of them
// at a time, into files without a name where the file system can make them
// (nothing of a copy never named is left, and the folder is not locked for
// each one), and named afterwards in message order, each as soon as its
// copy is done:
//
//   1. look up every attachment in order (the first lookup that fails ends
//      the export, after the attachments before it were copied);
//   2. copy the first attachment of each stored file, on the helpers and
//      this thread at once, a window of them ahead of the naming;
//   3. in order: name each copy, link a stored file already named, and count
//      missing a file the backup does not hold readably (a later attachment
//      of that stored file tries again, one by one, as one by one it would).
//
// A copy that could not be written ends the export, as one by one it would
// at the same attachment.  But copies made at once share the free space:
// each is begun only when there is room for it beside the copies in flight
// (backup::promise_room), so a later copy may have taken the room an
// earlier one needed.  So when a copy failed to write, the copies beside it
// are removed and it is tried again, and the rest, one by one.
//
// Where the attachments folder cannot be made, everything is copied one by
// one (and fails there as it would).  A copy that ran out of the program's
// own resources (descriptors, memory) is no missing attachment either: the
// copies in flight are let go and it is tried again one by one, where it
// ends the export if it fails again.  The lookups read only the catalogue,
// so they may be made ahead of their turn (while the conversation before is
// written).
#include <sys/resource.h>

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <unordered_map>

#include "attachment_copy.h"
#include "export_internal.h"
#include "platform/platform.h"
#include "platform/folder.h"

namespace qv::export_::detail {
namespace {

namespace fs = std::filesystem;

// Whether an attachment might be named like a copy still being written
// (".quorvel-..."), which one by one never meets: only one copy at a time
// is being written, its own.  Sanitizing a name never makes this word.
bool names_a_partial_copy(const std::vector<AttachmentRows::Item>& items) {
  return std::any_of(items.begin(), items.end(), [](const AttachmentRows::Item& item) {
    return item.attachment->filename.find("quorvel") != std::string::npos;
  });
}

constexpr size_t kNoJob = SIZE_MAX;

// A copy made at once: under its temporary name, or why not.
using Copied = std::expected<messages::detail::PartialCopy, backup::CopyFailure>;

// Removes the copies made at once that were not given a name, however the
// conversation's copying ends.  REQUIRES: no job is running.
class LeftoverCopies {
 public:
  explicit LeftoverCopies(std::vector<Copied>& copies) : copies_(copies) {}
  ~LeftoverCopies() { remove_all(); }
  LeftoverCopies(const LeftoverCopies&) = delete;
  LeftoverCopies& operator=(const LeftoverCopies&) = delete;

  void remove_all() {
    for (Copied& copy : copies_) {
      // A copy goes with its PartialCopy: closed unnamed, or its temporary
      // name removed.
      if (copy) copy = std::unexpected(backup::CopyFailure{CoreError::other("removed"), backup::CopyFault::Source});
    }
  }

 private:
  std::vector<Copied>& copies_;
};

// Waits for every job of a batch when it goes, however the batch ends.
class BatchGuard {
 public:
  explicit BatchGuard(CopyHelpers& helpers) : helpers_(helpers) {}
  ~BatchGuard() { finish(); }
  BatchGuard(const BatchGuard&) = delete;
  BatchGuard& operator=(const BatchGuard&) = delete;

  // A batch was begun on the helpers.
  void begun() { begun_ = true; }
  // Waits for every job of the batch, once.
  void finish() {
    if (!begun_) return;
    begun_ = false;
    helpers_.finish();
  }

 private:
  CopyHelpers& helpers_;
  bool begun_ = false;
};

// What a copy that threw (no memory for its buffers) ends the export with.
CoreError copy_failure(const std::exception_ptr& thrown, std::string_view filename) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::bad_alloc&) {
    return CoreError::other(fmt::format("out of memory copying {}", filename));
  } catch (const std::exception& e) {
    return CoreError::other(fmt::format("copying {}: {}", filename, e.what()));
  }
}

}  // namespace

size_t CopyHelpers::fitting_window(size_t window) {
  // A finished copy holds a descriptor until it is named, and one being
  // made holds two; the rest of the program keeps a share of its own
  // (databases, fonts, the window).
  constexpr rlim_t kKeptForTheRest = 128;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::max<size_t>(1, window);
  const rlim_t room = limit.rlim_cur > kKeptForTheRest ? (limit.rlim_cur - kKeptForTheRest) / 2 : 1;
  return std::clamp<size_t>(static_cast<size_t>(room), 1, std::max<size_t>(1, window));
}

CopyHelpers::CopyHelpers(size_t most_at_once, size_t window)
    : window_(fitting_window(window)), group_(most_at_once) {}

void CopyHelpers::begin(size_t count, std::function<void(size_t)> job) {
  job_ = std::move(job);
  thrown_.assign(count, nullptr);
  handles_.reserve((count + kCopiesPerTask - 1) / kCopiesPerTask);
  for (size_t first = 0; first < count; first += kCopiesPerTask) {
    const size_t end = std::min(count, first + kCopiesPerTask);
    handles_.push_back(group_.run([this, first, end] {
      for (size_t i = first; i < end; ++i) {
        try {
          job_(i);
        } catch (...) {
          thrown_[i] = std::current_exception();
        }
      }
    }));
  }
}

std::exception_ptr CopyHelpers::wait_for(size_t i) {
  if (std::exception_ptr dropped = handles_[i / kCopiesPerTask].wait(work::Handle::Meanwhile::Help)) return dropped;
  return thrown_[i];
}

void CopyHelpers::finish() {
  group_.cancel();
  group_.wait();
  handles_.clear();
  thrown_.clear();
  job_ = nullptr;
}

AttachmentRows look_up_attachments(backup::Backup& backup, std::span<const Message> messages) {
  AttachmentRows rows;
  for (const Message& m : messages) {
    for (const Attachment& a : m.attachments) {
      auto row = messages::find_attachment_file(backup, a);
      if (!row) {
        rows.failure = std::move(row.error());
        return rows;
      }
      rows.items.push_back(AttachmentRows::Item{&a, std::move(*row)});
    }
  }
  return rows;
}

Result<void> copy_attachments(const backup::Backup& backup, AttachmentRows rows, const platform::Folder& chat_folder,
                              AttachmentLinks& links, AttachmentCounts& counts, CopyHelpers& helpers) {
  constexpr std::string_view kAttachments = "attachments";
  std::vector<AttachmentRows::Item>& items = rows.items;

  // 2. The first attachment of each stored file is copied at once.
  std::vector<size_t> jobs;    // the item of each copy
  std::vector<size_t> job_of(items.size(), kNoJob);  // the copy made at once for an item
  {
    std::unordered_map<std::string_view, size_t> seen;
    for (size_t k = 0; k < items.size(); ++k) {
      if (items[k].row && seen.try_emplace(items[k].row->file_id, jobs.size()).second) {
        job_of[k] = jobs.size();
        jobs.push_back(k);
      }
    }
  }
  std::optional<platform::Folder> folder;  // the attachments folder, when copies are made at once
  if (jobs.size() >= 2 && !names_a_partial_copy(items)) {
    auto made = chat_folder.folder(kAttachments);
    if (made) folder = std::move(*made);
  }
  std::vector<Copied> copies;  // the copies made at once, by job
  copies.reserve(jobs.size());
  const backup::CopyFailure not_copied{CoreError::other("not copied"), backup::CopyFault::Source};
  for (size_t j = 0; j < jobs.size(); ++j) copies.emplace_back(std::unexpected(not_copied));
  LeftoverCopies leftovers(copies);  // declared before the batch: removed once every job has ended
  BatchGuard batch(helpers);
  size_t window_first = 0;  // the copies begun last: [window_first, window_end)
  size_t window_end = 0;
  const auto begin_window = [&](size_t first) {
    window_first = first;
    window_end = std::min(jobs.size(), first + helpers.window());
    helpers.begin(window_end - first, [&, first](size_t i) {
      const AttachmentRows::Item& item = items[jobs[first + i]];
      copies[first + i] = messages::detail::copy_to_partial(backup, *item.row, *folder, item.attachment->filename);
    });
    batch.begun();
  };

  // 3. In order: each attachment named or linked as one by one.
  messages::CopyMemory memory;
  bool one_by_one_from_here = false;  // set when a copy made at once failed to write
  for (size_t k = 0; k < items.size(); ++k) {
    const Attachment& a = *items[k].attachment;
    const std::optional<ManifestFile>& row = items[k].row;
    if (!row) {
      ++counts.missing;
      continue;
    }
    std::expected<std::string, backup::CopyFailure> name;
    bool one_by_one = true;
    if (const size_t job = job_of[k]; folder && !one_by_one_from_here && job != kNoJob) {
      if (job >= window_end) {
        batch.finish();  // every copy of the window before was named
        begin_window(job);
      }
      if (const std::exception_ptr thrown = helpers.wait_for(job - window_first)) {
        return fail(copy_failure(thrown, a.filename));
      }
      Copied& copy = copies[job];
      if (copy) {
        one_by_one = false;
        auto named = messages::detail::name_copy(*copy, *folder, *row, a.filename, memory);
        copy = std::unexpected(backup::CopyFailure{CoreError::other("named"), backup::CopyFault::Source});
        if (named) name = std::move(*named);
        else name = std::unexpected(backup::CopyFailure{std::move(named.error()), backup::CopyFault::Destination});
      } else if (copy.error().fault == backup::CopyFault::Source) {
        one_by_one = false;
        name = std::unexpected(std::move(copy.error()));
      } else {
        // Writing failed, maybe only because the copies made beside it
        // took the room (or the disk, or the descriptors) first, which one
        // by one they would not have: those later copies go, and from here
        // on everything is copied one by one, this one first.
        batch.finish();
        leftovers.remove_all();
        one_by_one_from_here = true;
      }
    }
    if (one_by_one) {
      name = messages::detail::export_attachment_below(backup, *row, chat_folder, kAttachments, a.filename, memory);
    }
    if (!name) {
      if (name.error().fault != backup::CopyFault::Source) return fail(std::move(name.error().error));
      ++counts.missing;
      continue;
    }
    links.insert_or_assign(a.rowid, "attachments/" + platform::path_to_text(*name));
    ++counts.linked;
  }
  if (rows.failure) return fail(std::move(*rows.failure));
  return {};
}

}  // namespace qv::export_::detail
