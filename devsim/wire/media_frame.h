// The media frame header of the devices' streams lives in the container library that the
// host shares (qorv_media); the simulator and the SDK stand-ins use it by these names.
#pragma once

#include "qorv_media/media_frame.h"

namespace qorv::wire {

namespace detail = media::detail;
using media::decodeMediaHeader;
using media::encodeMediaHeader;
using media::kMediaAudio;
using media::kMediaHeaderSize;
using media::kMediaMaxPayload;
using media::kMediaSync;
using media::kMediaVideo;
using media::kVideoKeyFrame;
using media::kVideoOtherFrame;
using media::mediaHeaderChecksum;
using media::MediaFrameHeader;
using media::MediaKind;
using media::VideoKeyFlag;

}  // namespace qorv::wire
