#include "rtsp_server.h"

#include <gst/rtsp-server/rtsp-server.h>

namespace qorv::host::gateway {

GstRTSPServer* newRtspServer(const std::string& address, int port) {
  GstRTSPServer* server = gst_rtsp_server_new();
  gst_rtsp_server_set_address(server, address.c_str());
  gst_rtsp_server_set_service(server, std::to_string(port).c_str());
  GstRTSPThreadPool* pool = gst_rtsp_server_get_thread_pool(server);
  gst_rtsp_thread_pool_set_max_threads(pool, kClientThreads);
  g_object_unref(pool);
  return server;
}

}  // namespace qorv::host::gateway
