// The frame search of the container library (qorv_media), by the simulator's names.
#pragma once

#include "devsim/wire/media_frame.h"
#include "qorv_media/frame_scanner.h"

namespace qorv::wire {

using media::FrameScan;
using media::MediaScanner;
using media::ScannedFrame;
using media::scanMediaFrame;

}  // namespace qorv::wire
