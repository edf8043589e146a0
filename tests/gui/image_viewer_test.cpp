// Attachment pictures in the program (gui_test_support.h): thumbnails read
// from a backup and kept within their budget, the image viewer window
// opened, drawn, closed with Escape, and its "Save as…" and "Open in
// default viewer".
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>

#include "app/app.h"
#include "fixture.h"
#include "fixture_pictures.h"
#include "fixture_sample.h"
#include "fixture_sms.h"
#include "gui_test_support.h"
#include "platform/dialogs.h"
#include "views/images.h"
#include "widgets/widgets.h"

// Designated initializers name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
namespace images = views::images;
using fixture::TempDir;

constexpr int kEscapeKey = 2;
constexpr char kViewer[] = "###image-viewer";
constexpr char kPassword[] = "pictures";

// A 4032 x 3024 photo stored as taken with the phone held upright: EXIF
// orientation 6 turns it a quarter clockwise.  Plain bands, quick to make.
const Bytes& upright_photo() {
  static const Bytes photo = [] {
    constexpr int w = 4032, h = 3024;
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
    for (size_t i = 0; i < px.size(); i += 3) {
      const size_t x = (i / 3) % w;
      px[i] = static_cast<uint8_t>(x * 255 / w);
      px[i + 1] = 120;
      px[i + 2] = 200;
    }
    return fixture::with_orientation(fixture::encode_jpeg(px, w, h, 80), 6);
  }();
  return photo;
}

Bytes heic_bytes() { return fixture::to_bytes(std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24)); }

fixture::SmsAttachmentSpec file_at(const std::string& device_path, std::optional<Bytes> contents) {
  fixture::SmsAttachmentSpec a;
  a.filename = device_path;
  a.contents = std::move(contents);
  return a;
}

std::string at(const std::string& name) { return "~/Library/SMS/Attachments/0a/01/G/" + name; }

class ImageViewerTest : public GuiTest {
 protected:
  ImageViewerTest() {
    ImGui::GetIO().KeyMap[ImGuiKey_Escape] = kEscapeKey;
    images::set_texture_hooks({[this](std::string_view name, const images::DecodedImage&) {
                                 uploaded_.emplace_back(name);
                                 return reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(++next_id_));
                               },
                               [this](ImTextureID) { ++released_; }});
    auto fake = std::make_unique<platform::FakeDialogs>();
    dialogs_ = fake.get();
    platform::set_dialog_backend(std::move(fake));
  }
  ~ImageViewerTest() override {
    images::set_texture_hooks({});
    platform::set_dialog_backend(nullptr);
  }

  // "Pictures iPhone": the conversation "Pictures" with one attachment per
  // message, of every kind a thumbnail meets, and "Other" with one photo
  // named like one in "Pictures".
  void write_backup(std::optional<std::string> password = std::nullopt) {
    fixture::SmsDb sms;
    const int64_t ann = sms.add_handle("+15550100001");
    pictures_chat_ = sms.add_chat({.identifier = "+15550100001", .participants = {ann}});
    const int64_t bob = sms.add_handle("+15550100002");
    other_chat_ = sms.add_chat({.identifier = "+15550100002", .participants = {bob}});
    const std::vector<uint8_t> small = fixture::landscape_rgb(120, 80, 3);
    const std::vector<fixture::SmsAttachmentSpec> files = {
        file_at(at("IMG_0001.JPG"), upright_photo()),
        file_at(at("photo.JPG"), fixture::png_picture(300, 200, 5)),  // PNG content under a JPEG name
        file_at(at("IMG_0002.HEIC"), heic_bytes()),
        file_at(at("wide.png"), fixture::png_picture(6000, 10, 6)),
        file_at(at("small.gif"), fixture::gif_picture(100, 50, 7)),
        file_at(at("missing.jpg"), std::nullopt),
        file_at("/var/mobile/Library/SMS/Attachments/0b/02/H/var.jpg", fixture::encode_jpeg(small, 120, 80)),
        file_at("/private/var/mobile/Library/SMS/Attachments/0c/03/I/private.jpg", fixture::encode_jpeg(small, 120, 80)),
        file_at(at("sticker.webp"), fixture::webp_picture(160, 160, 8)),
        file_at(at("notes.pdf"), fixture::pdf_document({"not a picture"})),
    };
    int64_t date = 700'000'000;
    for (const auto& f : files) {
      const int64_t m = sms.add_message(pictures_chat_, {.text = "\xEF\xBF\xBC", .date = date++, .handle_id = ann});
      sms.add_attachment(m, f);
    }
    const int64_t m = sms.add_message(other_chat_, {.text = "\xEF\xBF\xBC", .date = date++, .handle_id = bob});
    sms.add_attachment(m, file_at("~/Library/SMS/Attachments/0d/04/J/IMG_0001.JPG", fixture::jpeg_picture(200, 100, 9)));

    fixture::BackupSpec spec;
    spec.device_name = "Pictures iPhone";
    spec.password = password;
    // A catalogue row whose stored file is not there (yet).
    fixture::FileSpec late;
    late.domain = "MediaDomain";
    late.relative_path = "Library/SMS/Attachments/0e/05/K/late.jpg";
    late.contents = fixture::jpeg_picture(64, 48, 10);
    late.store = false;
    spec.files.push_back(late);
    folder_ = fixture::write_sms_backup(root(), "pictures", sms, spec);
  }

  // The program started on it, the "Pictures" conversation loaded.
  App open(bool encrypted = false) {
    App app = App::create();
    if (encrypted) app.open_backup(0, kPassword);
    EXPECT_TRUE(app.loaded_backup);
    app.select_conversation(pictures_chat_);
    return app;
  }

  static const Attachment& named(const App& app, std::string_view filename) {
    for (const Message& m : app.messages) {
      for (const Attachment& a : m.attachments) {
        if (a.filename == filename) return a;
      }
    }
    ADD_FAILURE() << "no attachment " << filename;
    static const Attachment none;
    return none;
  }

  static const images::Texture* thumbnail(App& app, const Attachment& a) {
    return app.thumbnails.lookup(&app.loaded_backup->backup, a);
  }

  void press_escape(App& app) {
    ImGui::GetIO().KeysDown[kEscapeKey] = true;
    screen_.frame(app);
    ImGui::GetIO().KeysDown[kEscapeKey] = false;
    screen_.frame(app);
  }

  bool click_in_viewer(App& app, const char* label) {
    return screen_.click(app, kViewer, Screen::label(label));
  }

  int64_t pictures_chat_ = 0, other_chat_ = 0;
  fs::path folder_;
  std::vector<std::string> uploaded_;
  int released_ = 0;
  uintptr_t next_id_ = 100;
  platform::FakeDialogs* dialogs_ = nullptr;
};

// ---- Thumbnails ------------------------------------------------------------------

TEST_F(ImageViewerTest, EachKindOfAttachmentGetsItsThumbnailOrNone) {
  write_backup();
  App app = open();
  const struct {
    const char* name;
    int w, h;  // 0: no thumbnail
  } cases[] = {
      {"IMG_0001.JPG", 390, 520},  // 4032 x 3024 stored, upright 3024 x 4032
      {"photo.JPG", 300, 200},     // decoded as the PNG it is
      {"IMG_0002.HEIC", 0, 0},     // not a picture name
      {"wide.png", 520, 1},
      {"small.gif", 100, 50},
      {"missing.jpg", 0, 0},       // not in the backup
      {"var.jpg", 120, 80},        // "/var/mobile/" dropped: the same relative path
      {"private.jpg", 120, 80},    // "/private/var/mobile/..." looked up as it is
      {"sticker.webp", 160, 160},
      {"notes.pdf", 0, 0},
  };
  std::vector<std::string> expected_uploads;
  for (const auto& c : cases) {
    const Attachment& a = named(app, c.name);
    const images::Texture* t = thumbnail(app, a);
    if (c.w == 0) {
      EXPECT_EQ(t, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(t, nullptr) << c.name;
    EXPECT_EQ(t->width(), c.w) << c.name;
    EXPECT_EQ(t->height(), c.h) << c.name;
    expected_uploads.push_back("att-" + std::to_string(a.rowid));
  }
  EXPECT_EQ(uploaded_, expected_uploads);
  EXPECT_EQ(app.thumbnails.failures(), 3u);

  const ImVec2 drawn = images::thumbnail_draw_size(390, 520);
  EXPECT_FLOAT_EQ(drawn.x, 195.0f);
  EXPECT_FLOAT_EQ(drawn.y, 260.0f);

  Attachment no_path;
  no_path.rowid = 9999;
  no_path.filename = "nopath.jpg";
  EXPECT_EQ(thumbnail(app, no_path), nullptr);
}

TEST_F(ImageViewerTest, AFailureIsNotRetriedUntilTheCacheIsEmptied) {
  write_backup();
  App app = open();
  Attachment late;
  late.rowid = 5000;
  late.device_path = "~/Library/SMS/Attachments/0e/05/K/late.jpg";
  late.filename = "late.jpg";
  EXPECT_EQ(thumbnail(app, late), nullptr);

  // The stored file turns up; the remembered failure stands.
  const std::string id = fixture::file_id_for("MediaDomain", "Library/SMS/Attachments/0e/05/K/late.jpg");
  fs::create_directories(folder_ / id.substr(0, 2));
  fixture::write_bytes(folder_ / id.substr(0, 2) / id, fixture::jpeg_picture(64, 48, 10));
  EXPECT_EQ(thumbnail(app, late), nullptr);
  EXPECT_TRUE(uploaded_.empty());

  app.thumbnails = {};
  const images::Texture* t = thumbnail(app, late);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->width(), 64);
}

// Decoded side by side, the thumbnails are those made one at a time: the
// same pictures and failures, nothing read or uploaded again afterwards.
TEST_F(ImageViewerTest, PrefetchedThumbnailsAreThoseMadeOneAtATime) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    fs::remove_all(root());
    fs::create_directories(root());
    write_backup(encrypted ? std::optional<std::string>(kPassword) : std::nullopt);
    App app = open(encrypted);
    std::vector<const Attachment*> all;
    for (const Message& m : app.messages) {
      for (const Attachment& a : m.attachments) all.push_back(&a);
    }
    ASSERT_EQ(all.size(), 10u);
    std::map<int64_t, std::pair<int, int>> one_at_a_time;
    for (const Attachment* a : all) {
      const images::Texture* t = thumbnail(app, *a);
      one_at_a_time[a->rowid] = t ? std::pair(t->width(), t->height()) : std::pair(0, 0);
    }
    const std::vector<std::string> uploads = uploaded_;
    ASSERT_EQ(uploads.size(), 7u);

    auto sorted = [](std::vector<std::string> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    // Side by side; started ahead, then looked up; started ahead, then
    // side by side; and started, left running when the cache goes, and
    // started again.
    for (const char* way : {"prefetch", "start, lookup", "start, prefetch", "start, drop, start, prefetch"}) {
      SCOPED_TRACE(way);
      const std::string w = way;
      uploaded_.clear();
      app.thumbnails = {};
      if (w.starts_with("start")) app.thumbnails.start(&app.loaded_backup->backup, all);
      if (w.find("drop") != std::string::npos) {
        app.thumbnails = {};
        EXPECT_EQ(app.thumbnails.started(), 0u);
        app.thumbnails.start(&app.loaded_backup->backup, all);
      }
      if (w.ends_with("prefetch")) {
        app.thumbnails.prefetch(&app.loaded_backup->backup, all);
        EXPECT_EQ(app.thumbnails.started(), 0u);
        EXPECT_EQ(app.thumbnails.textures(), 7u);
        EXPECT_EQ(app.thumbnails.failures(), 3u);
      }
      for (const Attachment* a : all) {
        const images::Texture* t = thumbnail(app, *a);
        EXPECT_EQ(t ? std::pair(t->width(), t->height()) : std::pair(0, 0), one_at_a_time[a->rowid]) << a->filename;
      }
      EXPECT_EQ(app.thumbnails.started(), 0u);
      if (w == "prefetch" || w == "start, lookup") {
        EXPECT_EQ(uploaded_, uploads);
      } else {
        EXPECT_EQ(sorted(uploaded_), sorted(uploads));
      }
    }
    uploaded_.clear();
  }
}

// A stored file of 200 GiB (sparse: it takes no room) under a picture's
// name: neither the thumbnail nor the viewer reads a byte of it.
TEST_F(ImageViewerTest, APictureFileLargerThanAnyPhotoIsNeverRead) {
  write_backup();
  const std::string id = fixture::file_id_for("MediaDomain", "Library/SMS/Attachments/0a/01/G/IMG_0001.JPG");
  fixture::extend_sparse(folder_ / id.substr(0, 2) / id, uint64_t{200} << 30);
  App app = open();
  const Attachment& photo = named(app, "IMG_0001.JPG");
  EXPECT_EQ(thumbnail(app, photo), nullptr);
  app.thumbnails = {};
  const Attachment* batch[] = {&photo, &named(app, "small.gif")};
  app.thumbnails.prefetch(&app.loaded_backup->backup, batch);
  EXPECT_EQ(app.thumbnails.failures(), 1u);
  EXPECT_EQ(app.thumbnails.textures(), 1u);

  app.open_image_viewer(named(app, "small.gif"));
  app.open_image_viewer(photo);
  EXPECT_EQ(app.status, "IMG_0001.JPG is too large to show (200.0 GB)");
  EXPECT_EQ(screen_.status_colour(app), widgets::kErrorColour);
  ASSERT_TRUE(app.image_viewer);
  EXPECT_EQ(app.image_viewer->attachment.filename, "small.gif");
}

TEST_F(ImageViewerTest, TheLeastRecentlyDrawnThumbnailsGoWhenTheBudgetIsExceeded) {
  write_backup();
  App app = open();
  const Attachment& gif = named(app, "small.gif");        // 100 x 50: 20,000 bytes
  const Attachment& var = named(app, "var.jpg");          // 120 x 80: 38,400 bytes
  const Attachment& priv = named(app, "private.jpg");     // 120 x 80
  const Attachment& missing = named(app, "missing.jpg");
  app.thumbnails = images::ThumbnailCache(80'000);
  auto draw = [&](const Attachment& a) {
    screen_.frame(app);  // each in a frame of its own
    return thumbnail(app, a);
  };

  EXPECT_EQ(draw(missing), nullptr);
  ASSERT_NE(draw(var), nullptr);
  ASSERT_NE(draw(priv), nullptr);
  ASSERT_NE(draw(gif), nullptr);  // 96,800 bytes: var.jpg, drawn longest ago, goes
  EXPECT_EQ(app.thumbnails.textures(), 2u);
  EXPECT_EQ(app.thumbnails.pixel_bytes(), 58'400u);
  EXPECT_EQ(released_, 1);
  EXPECT_EQ(uploaded_.size(), 3u);

  ASSERT_NE(draw(priv), nullptr);  // still held: nothing read or uploaded
  EXPECT_EQ(uploaded_.size(), 3u);
  ASSERT_NE(draw(var), nullptr);   // decoded again; now small.gif is the oldest
  EXPECT_EQ(uploaded_.size(), 4u);
  EXPECT_EQ(uploaded_.back(), "att-" + std::to_string(var.rowid));
  EXPECT_EQ(app.thumbnails.pixel_bytes(), 76'800u);
  EXPECT_EQ(released_, 2);
  EXPECT_EQ(app.thumbnails.failures(), 1u);  // the failure stays remembered
}

TEST_F(ImageViewerTest, ThumbnailsDrawnInTheCurrentFrameAreNeverReleased) {
  write_backup();
  App app = open();
  app.thumbnails = images::ThumbnailCache(40'000);
  screen_.frame(app);
  for (const char* name : {"small.gif", "var.jpg", "private.jpg"}) ASSERT_NE(thumbnail(app, named(app, name)), nullptr);
  EXPECT_EQ(app.thumbnails.textures(), 3u);  // above the budget, but all in use
  EXPECT_EQ(released_, 0);

  screen_.frame(app);
  ASSERT_NE(thumbnail(app, named(app, "sticker.webp")), nullptr);
  EXPECT_EQ(app.thumbnails.textures(), 1u);
  EXPECT_EQ(released_, 3);
}

TEST_F(ImageViewerTest, EveryPictureOfTheSampleBackupGetsAnUprightThumbnail) {
  fixture::write_sample_backups(root(), {.sha1_iterations = 10, .sha256_iterations = 10});
  App app = App::create();
  ASSERT_TRUE(app.loaded_backup);
  std::map<std::string, const images::Texture*> thumbnails;
  for (const Chat& chat : app.loaded_backup->chats) {
    app.select_conversation(chat.rowid);
    for (const Message& m : app.messages) {
      for (const Attachment& a : m.attachments) {
        if (!images::is_image_name(a.filename)) continue;
        const images::Texture* t = thumbnail(app, a);
        EXPECT_NE(t, nullptr) << a.filename;
        thumbnails[a.filename] = t;
      }
    }
  }
  EXPECT_GE(thumbnails.size(), 12u);
  EXPECT_TRUE(thumbnails.count("party.gif"));
  EXPECT_TRUE(thumbnails.count("IMG-20240325-WA0007.webp"));
}

// The pictures stored turned are shown upright: sky on top, water below.
TEST(SamplePictures, PhotosStoredTurnedAreShownUpright) {
  for (const int orientation : {2, 3, 5, 6, 8}) {
    const auto im = images::decode_image(fixture::oriented_photo(480, 640, 8841, orientation), 520);
    ASSERT_TRUE(im) << orientation;
    EXPECT_EQ(im->width, 390) << orientation;
    EXPECT_EQ(im->height, 520) << orientation;
    const auto reference = images::decode_image(fixture::jpeg_picture(480, 640, 8841), 520);
    double difference = 0;
    for (size_t i = 0; i < im->pixels.size(); ++i) difference += std::abs(im->pixels[i] - reference->pixels[i]);
    EXPECT_LT(difference / static_cast<double>(im->pixels.size()), 4.0) << orientation;
  }
}

// ---- Opening the viewer -------------------------------------------------------------

TEST_F(ImageViewerTest, TheViewerShowsTheUprightPictureAndKeepsTheFilesBytes) {
  write_backup();
  App app = open();
  app.status = "before";
  const Attachment& photo = named(app, "IMG_0001.JPG");
  app.open_image_viewer(photo);
  ASSERT_TRUE(app.image_viewer);
  EXPECT_EQ(app.image_viewer->texture.width(), 1800);
  EXPECT_EQ(app.image_viewer->texture.height(), 2400);
  EXPECT_EQ(uploaded_, std::vector<std::string>{"viewer-" + std::to_string(photo.rowid)});
  EXPECT_EQ(app.image_viewer->attachment.rowid, photo.rowid);
  EXPECT_TRUE(app.image_viewer->bytes == upright_photo());
  EXPECT_EQ(app.status, "before");
}

TEST_F(ImageViewerTest, AFailedOpenSaysWhyAndLeavesTheOpenPicture) {
  write_backup();
  App app = open();
  app.open_image_viewer(named(app, "small.gif"));
  ASSERT_TRUE(app.image_viewer);
  const ImTextureID shown = app.image_viewer->texture.id();

  Attachment no_path;
  no_path.rowid = 9999;
  no_path.filename = "nopath.jpg";
  const struct {
    Attachment attachment;
    std::string status;
  } cases[] = {
      {named(app, "missing.jpg"), "missing.jpg is not in the backup"},
      {no_path, "nopath.jpg is not in the backup"},
      {named(app, "IMG_0002.HEIC"), "Could not decode IMG_0002.HEIC"},
      {named(app, "notes.pdf"), "Could not decode notes.pdf"},
  };
  for (const auto& c : cases) {
    app.open_image_viewer(c.attachment);
    EXPECT_EQ(app.status, c.status);
    EXPECT_EQ(screen_.status_colour(app), widgets::kErrorColour) << c.status;
    ASSERT_TRUE(app.image_viewer);
    EXPECT_EQ(app.image_viewer->texture.id(), shown);
    EXPECT_EQ(app.image_viewer->attachment.filename, "small.gif");
  }
}

TEST_F(ImageViewerTest, AnotherConversationEmptiesCacheAndViewerAnotherBackupOnlyTheCache) {
  write_backup();
  App app = open();
  ASSERT_NE(thumbnail(app, named(app, "small.gif")), nullptr);
  app.open_image_viewer(named(app, "small.gif"));
  app.select_conversation(other_chat_);
  EXPECT_EQ(app.thumbnails.textures(), 0u);
  EXPECT_FALSE(app.image_viewer);
  EXPECT_EQ(released_, 2);

  ASSERT_NE(thumbnail(app, named(app, "IMG_0001.JPG")), nullptr);
  app.open_image_viewer(named(app, "IMG_0001.JPG"));
  app.open_backup(0, std::nullopt);
  EXPECT_EQ(app.thumbnails.textures(), 0u);
  ASSERT_TRUE(app.image_viewer);
  EXPECT_EQ(app.image_viewer->texture.width(), 200);
  screen_.frame(app);
  EXPECT_TRUE(Screen::shows("IMG_0001.JPG###image-viewer"));
}

TEST_F(ImageViewerTest, AnEncryptedBackupsPicturesAreDecryptedForThumbnailsAndTheViewer) {
  write_backup(kPassword);
  App app = open(/*encrypted=*/true);
  ASSERT_NE(thumbnail(app, named(app, "IMG_0001.JPG")), nullptr);
  app.open_image_viewer(named(app, "IMG_0001.JPG"));
  ASSERT_TRUE(app.image_viewer);
  EXPECT_TRUE(app.image_viewer->bytes == upright_photo());
}

TEST_F(ImageViewerTest, WithoutABackupNothingIsInTheBackup) {
  App app = App::create();
  Attachment a;
  a.rowid = 1;
  a.device_path = at("x.jpg");
  a.filename = "x.jpg";
  app.open_image_viewer(a);
  EXPECT_EQ(app.status, "x.jpg is not in the backup");
  EXPECT_EQ(app.thumbnails.lookup(nullptr, a), nullptr);
}

// ---- The window -----------------------------------------------------------------------

TEST_F(ImageViewerTest, TheWindowFitsThePictureBelowItsToolbar) {
  write_backup();
  App app = open();
  app.open_image_viewer(named(app, "IMG_0001.JPG"));
  screen_.frame(app, 2);
  const ImGuiWindow* w = ImGui::FindWindowByName("IMG_0001.JPG###image-viewer");
  ASSERT_TRUE(w && w->Active);
  EXPECT_FLOAT_EQ(w->Size.x, 1280 * 0.8f);
  EXPECT_FLOAT_EQ(w->Size.y, 820 * 0.85f);
  EXPECT_EQ(w->Flags & ImGuiWindowFlags_NoResize, 0);

  const ImGuiWindow* picture = nullptr;
  for (ImGuiWindow* c : w->DC.ChildWindows) picture = c;
  ASSERT_NE(picture, nullptr);
  const ImVec2 fitted = images::viewer_draw_size(1800, 2400, picture->Size);
  EXPECT_NEAR(picture->ContentSize.x, fitted.x, 0.5f);
  EXPECT_NEAR(picture->ContentSize.y, fitted.y, 0.5f);
  EXPECT_NEAR(fitted.y, picture->Size.y, 0.5f);  // as tall as the space: shrunk to fit
  EXPECT_LT(fitted.x, picture->Size.x);
}

// The viewer opens at its default size, and then stands wholly inside the
// program's window in every frame: when that window shrinks under it, and
// when it is dragged or resized past an edge.
TEST_F(ImageViewerTest, TheWindowStaysInsideTheProgramsWindowInEveryFrame) {
  write_backup();
  App app = open();
  ImGuiIO& io = ImGui::GetIO();
  io.BackendFlags |= ImGuiBackendFlags_HasMouseCursors;  // as with GLFW: grips on both lower corners, and borders
  const auto viewer = [] { return ImGui::FindWindowByName(kViewer); };
  const auto expect_inside = [&] {
    const ImGuiWindow* w = viewer();
    ASSERT_TRUE(w && w->Active);
    EXPECT_GE(w->Pos.x, 0.0f);
    EXPECT_GE(w->Pos.y, 0.0f);
    EXPECT_LE(w->Pos.x + w->Size.x, io.DisplaySize.x);
    EXPECT_LE(w->Pos.y + w->Size.y, io.DisplaySize.y);
  };
  // Presses at `from`, moves to `to` in ten steps and lets go, a frame each.
  const auto drag = [&](ImVec2 from, ImVec2 to) {
    io.MousePos = from;
    screen_.frame(app);
    io.MouseDown[0] = true;
    for (int i = 0; i <= 10; ++i) {
      io.MousePos = ImVec2(from.x + (to.x - from.x) * i / 10.0f, from.y + (to.y - from.y) * i / 10.0f);
      screen_.frame(app);
      ASSERT_NO_FATAL_FAILURE(expect_inside());
    }
    io.MouseDown[0] = false;
    screen_.frame(app);
    io.MousePos = ImVec2(-1, -1);
    screen_.frame(app);
    ASSERT_NO_FATAL_FAILURE(expect_inside());
  };

  // Opened at 1280 x 820 at its default size; then the program's window
  // shrinks to its smallest: the very next frame holds the viewer whole.
  app.open_image_viewer(named(app, "IMG_0001.JPG"));
  screen_.frame(app, 2);
  ASSERT_NO_FATAL_FAILURE(expect_inside());
  EXPECT_FLOAT_EQ(viewer()->Size.x, 1280 * 0.8f);
  EXPECT_FLOAT_EQ(viewer()->Size.y, 820 * 0.85f);
  io.DisplaySize = ImVec2(960, 600);
  screen_.frame(app);
  ASSERT_NO_FATAL_FAILURE(expect_inside());
  EXPECT_FLOAT_EQ(viewer()->Size.x, 960.0f);
  EXPECT_FLOAT_EQ(viewer()->Size.y, 600.0f);

  io.DisplaySize = ImVec2(1280, 820);
  screen_.frame(app);
  // Its title bar dragged past the lower-right corner: it stops there.
  const ImGuiWindow* w = viewer();
  ASSERT_NO_FATAL_FAILURE(drag(ImVec2(w->Pos.x + w->Size.x * 0.5f, w->Pos.y + 6), ImVec2(2000, 1500)));
  EXPECT_FLOAT_EQ(viewer()->Pos.x + viewer()->Size.x, 1280.0f);
  EXPECT_FLOAT_EQ(viewer()->Pos.y + viewer()->Size.y, 820.0f);
  // Its lower-left grip dragged past the left side: the left edge stops
  // there, the right one stays.
  w = viewer();
  ASSERT_NO_FATAL_FAILURE(drag(ImVec2(w->Pos.x + 3, w->Pos.y + w->Size.y - 3), ImVec2(-300, 1000)));
  EXPECT_FLOAT_EQ(viewer()->Pos.x, 0.0f);
  EXPECT_FLOAT_EQ(viewer()->Pos.x + viewer()->Size.x, 1280.0f);
  // Made smaller, then its lower-right grip dragged past that corner.
  w = viewer();
  ASSERT_NO_FATAL_FAILURE(drag(ImVec2(w->Pos.x + w->Size.x - 3, w->Pos.y + w->Size.y - 3), ImVec2(700, 500)));
  EXPECT_LT(viewer()->Size.x, 1000.0f);
  w = viewer();
  ASSERT_NO_FATAL_FAILURE(drag(ImVec2(w->Pos.x + w->Size.x - 3, w->Pos.y + w->Size.y - 3), ImVec2(1700, 1200)));
  EXPECT_FLOAT_EQ(viewer()->Pos.x + viewer()->Size.x, 1280.0f);
  EXPECT_FLOAT_EQ(viewer()->Pos.y + viewer()->Size.y, 820.0f);
}

// Opened first at the program's smallest size, it takes the default part
// of that size.
TEST_F(ImageViewerTest, OpenedAtTheSmallestSizeItTakesItsDefaultPartOfIt) {
  write_backup();
  App app = open();
  ImGui::GetIO().DisplaySize = ImVec2(960, 600);
  app.open_image_viewer(named(app, "IMG_0001.JPG"));
  screen_.frame(app, 2);
  const ImGuiWindow* w = ImGui::FindWindowByName(kViewer);
  ASSERT_TRUE(w && w->Active);
  EXPECT_FLOAT_EQ(w->Size.x, 960 * 0.8f);
  EXPECT_FLOAT_EQ(w->Size.y, 600 * 0.85f);
  EXPECT_FLOAT_EQ(w->Pos.x, (960 - w->Size.x) / 2);
}

TEST_F(ImageViewerTest, EscapeClosesTheViewerWhereverTheKeyboardIs) {
  write_backup();
  App app = open();
  app.open_image_viewer(named(app, "small.gif"));
  screen_.frame(app);
  ImGui::FocusWindow(ImGui::FindWindowByName("##sidebar"));
  screen_.frame(app);
  press_escape(app);
  EXPECT_FALSE(app.image_viewer);
  EXPECT_FALSE(Screen::shows("small.gif###image-viewer"));
  EXPECT_EQ(released_, 1);
}

TEST_F(ImageViewerTest, CloseClosesIt) {
  write_backup();
  App app = open();
  app.open_image_viewer(named(app, "small.gif"));
  ASSERT_TRUE(click_in_viewer(app, "Close"));
  EXPECT_FALSE(app.image_viewer);
}

// Saving over a file gives its name the new bytes: the file's other names
// (a snapshot's hard link) keep the old ones, and a save that fails
// part-way leaves the file as it was.
TEST_F(ImageViewerTest, SaveAsWritesTheFileAsStoredUnderTheChosenPath) {
  write_backup();
  App app = open();
  app.open_image_viewer(named(app, "IMG_0001.JPG"));
  TempDir out;
  const fs::path target = out.path() / "kept.jpg";
  fixture::write_bytes(target, fixture::to_bytes("an older file"));
  fs::create_hard_link(target, out.path() / "snapshot.jpg");
  dialogs_->save_answers = {target, target};
  {
    const fixture::ScopedFileSizeLimit full_disk(100);
    app.save_viewed_image();
  }
  EXPECT_EQ(app.status, "Save failed: io error at " + target.string() + ": File too large");
  EXPECT_TRUE(fixture::read_bytes(target) == fixture::to_bytes("an older file"));

  ASSERT_TRUE(click_in_viewer(app, "Save as\u2026"));
  EXPECT_EQ(dialogs_->calls, (std::vector<std::string>{"save_file:IMG_0001.JPG", "save_file:IMG_0001.JPG"}));
  EXPECT_TRUE(fixture::read_bytes(target) == upright_photo());
  EXPECT_EQ(app.status, "Saved " + target.string());
  EXPECT_TRUE(app.image_viewer);  // saving leaves it open
  EXPECT_TRUE(fixture::read_bytes(out.path() / "snapshot.jpg") == fixture::to_bytes("an older file"));
  EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator()), 2);
}

TEST_F(ImageViewerTest, SaveAsCancelledOrFailing) {
  write_backup();
  App app = open();
  app.open_image_viewer(named(app, "small.gif"));
  app.status = "before";
  app.save_viewed_image();  // the dialog is cancelled
  EXPECT_EQ(app.status, "before");

  // The file is named, as the exports name theirs, and in red.
  TempDir out;
  const fs::path target = out.path() / "no such folder" / "x.gif";
  dialogs_->save_answers = {target};
  app.save_viewed_image();
  EXPECT_EQ(app.status, "Save failed: io error at " + target.string() + ": No such file or directory");
  EXPECT_EQ(screen_.status_colour(app), widgets::kErrorColour);
}

TEST_F(ImageViewerTest, OpenWritesAPrivateCopyAndHandsItToTheLauncher) {
  write_backup();
  const fs::path expected = temp_.program_temp() / "quorvel-view" / "IMG_0001.JPG";
  {
    App app = open();
    app.open_image_viewer(named(app, "IMG_0001.JPG"));
    ASSERT_TRUE(click_in_viewer(app, "Open in default viewer"));
    EXPECT_EQ(dialogs_->calls, std::vector<std::string>{"open:" + expected.string()});
    EXPECT_TRUE(fixture::read_bytes(expected) == upright_photo());
    struct stat st {};
    ASSERT_EQ(::stat(expected.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The same name from another conversation replaces it.
    app.select_conversation(other_chat_);
    app.open_image_viewer(named(app, "IMG_0001.JPG"));
    app.open_viewed_image_externally();
    EXPECT_TRUE(fixture::read_bytes(expected) == app.image_viewer->bytes);
    EXPECT_EQ(dialogs_->calls.size(), 2u);
  }
  // The copy stays after the program ends.
  EXPECT_EQ(temp_.leftovers(), std::vector<std::string>{"quorvel-view"});
  EXPECT_TRUE(fs::exists(expected));
}

TEST_F(ImageViewerTest, NamesThatAreNoFileNamesOrNoPictureNames) {
  write_backup();
  App app = open();
  const Attachment& gif = named(app, "small.gif");
  // The window keeps the name as it is; the save dialog is offered it as
  // one plain name, so it opens where it would for any file.
  const struct {
    std::string name;
    std::string offered;
    std::string written;
  } cases[] = {
      {"a/b.gif", "a_b.gif", "a_b.gif"},
      {"", "file", "file.gif"},  // written by its real format, never a bare "file"
      {"launch.desktop", "launch.desktop", "launch.desktop.gif"},
      {"../../../../../home/victim/Pictures/family.png", ".._.._.._.._.._home_victim_Pictures_family.png",
       ".._.._.._.._.._home_victim_Pictures_family.png"},
  };
  for (const auto& c : cases) {
    Attachment a = gif;
    a.filename = c.name;
    app.open_image_viewer(a);
    screen_.frame(app);
    EXPECT_TRUE(Screen::shows((c.name + kViewer).c_str())) << c.name;
    dialogs_->calls.clear();
    app.save_viewed_image();
    app.open_viewed_image_externally();
    const fs::path written = temp_.program_temp() / "quorvel-view" / c.written;
    EXPECT_EQ(dialogs_->calls, (std::vector<std::string>{"save_file:" + c.offered, "open:" + written.string()}));
    EXPECT_TRUE(fs::is_regular_file(written)) << c.written;
  }
}

TEST_F(ImageViewerTest, NothingIsLaunchedWhenTheCopyCannotBeWritten) {
  write_backup();
  App app = open();
  app.open_image_viewer(named(app, "small.gif"));
  fixture::write_bytes(temp_.program_temp() / "quorvel-view", fixture::to_bytes("a file in the way"));
  app.open_viewed_image_externally();
  EXPECT_EQ(app.status, "Could not write temp file: Not a directory");
  EXPECT_EQ(screen_.status_colour(app), widgets::kErrorColour);
  EXPECT_TRUE(dialogs_->calls.empty());
}

}  // namespace
}  // namespace qv::app
