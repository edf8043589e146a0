// A picture attachment whose stored file claims 200 GiB (a sparse file, no
// room taken): the program opens that backup at start, shows the
// conversation with its bubbles and asks for the thumbnail in every frame,
// and the picture gets none; "View" opens no viewer.  Nothing ends the
// program and the backup is not touched.
#include <gtest/gtest.h>

#include "app/app.h"
#include "attachments_fixture.h"
#include "fixture.h"
#include "gui_test_support.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;

class HugeAttachment : public GuiTest, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, HugeAttachment, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

TEST_P(HugeAttachment, ItsConversationOpensAndDrawsWithoutIt) {
  const std::optional<std::string> password = GetParam() ? std::optional<std::string>("pw") : std::nullopt;
  const auto backup = fixture::write_attachments_backup(root(), "huge", password);
  const std::string id = fixture::file_id_for("MediaDomain", "Library/SMS/Attachments/aa/01/IMG_1.JPG");
  fixture::extend_sparse(backup.folder / id.substr(0, 2) / id, uint64_t{200} << 30);
  const std::string before = fixture::folder_digest(backup.folder);

  App app = App::create();
  if (password) app.open_backup(0, *password);
  ASSERT_TRUE(app.loaded_backup) << app.open_error.value_or("");
  app.section = Section::Messages;
  app.selected_chat = backup.photos;
  app.select_conversation(backup.photos);
  ASSERT_FALSE(app.messages.empty());
  screen_.frame(app, 3);

  const Attachment* photo = nullptr;
  for (const Message& m : app.messages) {
    if (m.rowid == backup.photo_message) photo = &m.attachments.at(0);
  }
  ASSERT_NE(photo, nullptr);
  EXPECT_EQ(app.thumbnails.lookup(&app.loaded_backup->backup, *photo), nullptr);
  app.open_image_viewer(*photo);
  EXPECT_FALSE(app.image_viewer);
  EXPECT_NE(app.status.find("IMG_1.JPG"), std::string::npos) << app.status;
  screen_.frame(app);

  app.loaded_backup.reset();
  EXPECT_EQ(fixture::folder_digest(backup.folder), before);
}

}  // namespace
}  // namespace qv::app
