// views/images.h: attachment pictures on screen: the thumbnails of the
// conversation pane and the picture of the image viewer window.
#pragma once

namespace qv::views::images {

// Thumbnail textures of the loaded conversation's attachments, by
// attachment ROWID.  Emptied whenever a backup is opened or another
// conversation is loaded.
struct ThumbnailCache {};

// The picture shown enlarged in the image viewer window.
struct ImageViewer {};

}  // namespace qv::views::images
