#pragma once
// A picture source over another whose pictures may come without the rows
// that changed: a compositor that sends no damage (Mutter 43's screen
// casts), or a picture whose damage was lost on the way. Such a compositor
// may also send a picture when nothing changed (a frame it drew again, or
// sent again after holding it back for the frame rate). Each picture that
// comes whole is compared here with the picture handed over before (the
// one the source lends beside it, or else a copy kept here): one equal to it
// is nothing new (`unchanged`), and one that differs is handed over with the
// rows that differ, that picture (or the copy) lent beside it as the picture
// before. A picture that names its changed rows passes as it came, the copy
// following those rows. The first picture, and any asked for `again`, is
// handed over whole.

#include <memory>

#include "Platform/linux/shared/CaptureStream.h"

namespace tolvane::platform {

std::unique_ptr<CompositorPictureSource> comparedPictures(std::unique_ptr<CompositorPictureSource> source);

}  // namespace tolvane::platform
