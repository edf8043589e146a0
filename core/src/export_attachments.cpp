// A conversation's attachment copies, made on several threads at once and
// named exactly as copying them one after the other names them.
//
// One by one, each attachment in message order is looked up in the
// catalogue, copied whole under a name of its own and then given its name
// in the attachments folder, where the name it gets depends on the names
// given before it.  Copying is what costs (opening two files, the kernel's
// copy, closing), naming is one rename: so the copies of the conversation's
// distinct stored files are made at once, each under a name of its own in
// the attachments folder, and named afterwards in message order, each as
// soon as its copy is done:
//
//   1. look up every attachment in order (the first lookup that fails ends
//      the export, after the attachments before it were copied);
//   2. copy the first attachment of each stored file, on the helpers and
//      this thread at once;
//   3. in order: name each copy, link a stored file already named, and copy
//      one by one what a failed copy left (a later attachment of that stored
//      file tries again, as one by one it would).
//
// Where the attachments folder cannot be made, everything is copied one by
// one (and fails there as it would).  The lookups read only the catalogue,
// so they may be made ahead of their turn (while the conversation before is
// written).
#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <unordered_map>

#include "attachment_copy.h"
#include "export_internal.h"
#include "platform/platform.h"
#include "platform/safe_write.h"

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

// What became of a copy made at once.
enum class Copy : uint8_t { None, Made, Named };  // Named: moved to its name, or removed

// Ends a batch however the naming ends: the copies not begun are dropped,
// those running are waited for, and a copy still under its own name, never
// given the attachment's, is removed.
class BatchGuard {
 public:
  BatchGuard(CopyHelpers& helpers, const std::vector<fs::path>& partials, const std::vector<Copy>& copies)
      : helpers_(helpers), partials_(partials), copies_(copies) {}
  ~BatchGuard() {
    helpers_.finish();
    for (size_t j = 0; j < partials_.size(); ++j) {
      std::error_code ec;
      if (copies_[j] == Copy::Made) fs::remove(partials_[j], ec);
    }
  }
  BatchGuard(const BatchGuard&) = delete;
  BatchGuard& operator=(const BatchGuard&) = delete;

 private:
  CopyHelpers& helpers_;
  const std::vector<fs::path>& partials_;
  const std::vector<Copy>& copies_;
};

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

CopyHelpers::CopyHelpers(size_t most_at_once) : group_(most_at_once) {}

void CopyHelpers::begin(size_t count, std::function<void(size_t)> job) {
  job_ = std::move(job);
  handles_.reserve(count);
  for (size_t i = 0; i < count; ++i) handles_.push_back(group_.run([this, i] { job_(i); }));
}

std::exception_ptr CopyHelpers::wait_for(size_t i) { return handles_[i].wait(work::Handle::Meanwhile::Help); }

void CopyHelpers::finish() {
  group_.cancel();
  group_.wait();
  handles_.clear();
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

Result<void> copy_attachments(const backup::Backup& backup, AttachmentRows rows, const fs::path& destination,
                              const std::string& chat_folder, AttachmentLinks& links, AttachmentCounts& counts,
                              CopyHelpers& helpers) {
  const fs::path relative = fs::path(chat_folder) / "attachments";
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
  std::optional<fs::path> folder;  // the attachments folder, when copies are made at once
  if (jobs.size() >= 2 && !names_a_partial_copy(items)) {
    auto made = platform::create_folders_below(destination, relative);
    if (made) folder = std::move(*made);
  }
  std::vector<fs::path> partials;
  std::vector<Copy> copies(jobs.size(), Copy::None);
  std::optional<BatchGuard> batch;
  if (folder) {
    partials.reserve(jobs.size());
    for (size_t j = 0; j < jobs.size(); ++j) partials.push_back(messages::detail::partial_copy_path(*folder));
    batch.emplace(helpers, partials, copies);
    helpers.begin(jobs.size(), [&](size_t j) {
      if (messages::detail::copy_to_partial(backup, *items[jobs[j]].row, partials[j])) copies[j] = Copy::Made;
    });
  } else {
    job_of.assign(items.size(), kNoJob);
  }

  // 3. In order: each attachment named or linked as one by one.
  messages::CopyMemory memory;
  for (size_t k = 0; k < items.size(); ++k) {
    const Attachment& a = *items[k].attachment;
    const std::optional<ManifestFile>& row = items[k].row;
    if (!row) {
      ++counts.missing;
      continue;
    }
    Result<fs::path> path = fail(CoreError::other("not copied"));
    if (const size_t job = job_of[k]; job != kNoJob) {
      if (const std::exception_ptr thrown = helpers.wait_for(job)) return fail(copy_failure(thrown, a.filename));
      if (copies[job] == Copy::Made) {
        path = messages::detail::name_copy(partials[job], *folder, *row, a.filename, memory);
        copies[job] = Copy::Named;
      }
    } else {
      path = messages::detail::export_attachment_below(backup, *row, destination, relative, a.filename, memory);
    }
    if (!path) {
      ++counts.missing;
      continue;
    }
    links.insert_or_assign(a.rowid, "attachments/" + platform::path_to_text(path->filename()));
    ++counts.linked;
  }
  if (rows.failure) return fail(std::move(*rows.failure));
  return {};
}

}  // namespace qv::export_::detail
