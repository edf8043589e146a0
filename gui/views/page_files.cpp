#include "views/page_files.h"

#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/app.h"
#include "platform/dialogs.h"
#include "platform/platform.h"
#include "platform/safe_write.h"
#include "widgets/widgets.h"

namespace qv::views {
namespace {

std::unexpected<std::string> os_error(int error) { return std::unexpected(std::string(std::strerror(error))); }

}  // namespace

std::expected<void, std::string> write_whole_file(const std::filesystem::path& path, std::string_view text) {
  // A link at the name (planted in the chosen folder, or left there) is
  // refused, never written through.
  auto fd = platform::open_for_writing(path);
  // The status line names the path itself.
  if (!fd) return std::unexpected(platform::reason_without_path(path, std::move(fd.error())));
  std::FILE* file = ::fdopen(*fd, "wb");
  if (file == nullptr) {
    const int err = errno;
    ::close(*fd);
    return os_error(err);
  }
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size() && std::fflush(file) == 0;
  const int write_error = errno;
  // A file system may report a failed write only when the file is closed.
  errno = 0;
  const bool closed = std::fclose(file) == 0;
  if (!written) return os_error(write_error != 0 ? write_error : EIO);
  if (!closed) return os_error(errno != 0 ? errno : EIO);
  return {};
}

void export_text_file(app::App& app, const std::string& title, const std::string& file_name,
                      const std::function<std::string()>& make_text,
                      const std::function<std::string(const std::string& path)>& success) {
  const auto folder = platform::pick_folder(title);
  if (!folder) return;
  const std::filesystem::path path = *folder / file_name;
  if (auto written = write_whole_file(path, make_text()); !written) {
    app.status = fmt::format("Export failed: {}", written.error());
    return;
  }
  app.status = success(platform::path_to_text(path));
}

void append_quoted_field(std::string& out, std::string_view field) {
  out.push_back('"');
  out += widgets::escape_csv_quotes(field);
  out.push_back('"');
}

}  // namespace qv::views
