#include "mount_factory.h"

#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

namespace qorv::host::gateway {

std::string mountLaunchLine() {
  // The appsrc queues are bounded; when a client stalls the oldest units go. A stream the
  // client has not set up has its payloader unlinked: the tee takes that "not linked" so
  // that its appsrc does not stop with an error, which would fail the whole media when a
  // player set up only one stream. The audio's RTP times follow the blocks' placement
  // (not a count of samples): a block placed closer to the one before (to stay clear of
  // the running time) would otherwise put the audio's RTP clock ahead of the video's, and
  // a player re-timing by the first sender report would see its audio go back.
  return std::string("( appsrc name=video is-live=true format=time do-timestamp=false "
                     "max-bytes=8000000 leaky-type=downstream caps=\"") +
         kVideoCaps +
         "\" ! tee allow-not-linked=true ! h264parse config-interval=-1 "
         "! rtph264pay name=pay0 pt=96 config-interval=-1 "
         "appsrc name=audio is-live=true format=time do-timestamp=false max-bytes=1000000 "
         "leaky-type=downstream caps=\"" +
         audioCaps(8000) +
         "\" ! tee allow-not-linked=true ! rtppcmapay name=pay1 pt=8 perfect-rtptime=false )";
}

GstRTSPMediaFactory* newMountFactory() {
  GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
  gst_rtsp_media_factory_set_launch(factory, mountLaunchLine().c_str());
  gst_rtsp_media_factory_set_shared(factory, FALSE);
  gst_rtsp_media_factory_set_latency(factory, 0);
  return factory;
}

std::shared_ptr<AppsrcSink> sinkOfMedia(GstRTSPMedia* media) {
  GstElement* bin = gst_rtsp_media_get_element(media);
  GstElement* video = gst_bin_get_by_name(GST_BIN(bin), "video");
  GstElement* audio = gst_bin_get_by_name(GST_BIN(bin), "audio");
  // The server's sinks send each buffer at its time.
  auto sink = std::make_shared<AppsrcSink>(video, audio, AppsrcSink::Placement::notAhead);
  if (video) gst_object_unref(video);
  if (audio) gst_object_unref(audio);
  gst_object_unref(bin);
  return sink;
}

}  // namespace qorv::host::gateway
