// Attachment pictures: which names are tried, and the size thumbnails are
// drawn at.
#include <gtest/gtest.h>

#include "views/images.h"

namespace qv::views::images {
namespace {

TEST(ImageName, PictureEndingsInAnyAsciiCase) {
  const struct {
    const char* name;
    bool picture;
  } cases[] = {
      {"IMG_0001.jpg", true},   {"photo.JPG", true},  {"a.jpeg", true},      {"x.PnG", true},
      {"anim.gif", true},       {"s.webp", true},     {"IMG_0001.HEIC", false}, {"scan.heif", false},
      {"doc.pdf", false},       {"jpg", false},       {".png", true},        {"", false},
      {"a.jpg.desktop", false}, {"a.jpgx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_image_name(c.name), c.picture) << c.name;
}

TEST(ThumbnailSize, LongerEdgeAtMost260PointsNeverEnlarged) {
  const struct {
    int w, h;
    float dw, dh;
  } cases[] = {
      {390, 520, 195.0f, 260.0f},
      {300, 200, 260.0f, 173.333f},
      {100, 50, 100.0f, 50.0f},
      {520, 1, 260.0f, 0.5f},
  };
  for (const auto& c : cases) {
    const ImVec2 s = thumbnail_draw_size(c.w, c.h);
    EXPECT_NEAR(s.x, c.dw, 0.01f) << c.w << "x" << c.h;
    EXPECT_NEAR(s.y, c.dh, 0.01f) << c.w << "x" << c.h;
  }
}

}  // namespace
}  // namespace qv::views::images
