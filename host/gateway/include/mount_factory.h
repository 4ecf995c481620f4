// A mount's media: the pipeline every mount serves (H.264 and PCMA from two appsrc
// elements). Each client gets a media of its own, fed by a sink on the mount's one live
// view, so that each starts at a key frame of its own.
#pragma once

#include <memory>
#include <string>

#include "appsrc_sink.h"

typedef struct _GstRTSPMediaFactory GstRTSPMediaFactory;
typedef struct _GstRTSPMedia GstRTSPMedia;

namespace qorv::host::gateway {

std::string mountLaunchLine();
GstRTSPMediaFactory* newMountFactory();
// The sink that feeds a media of such a factory (at its "media-configure").
std::shared_ptr<AppsrcSink> sinkOfMedia(GstRTSPMedia* media);

}  // namespace qorv::host::gateway
