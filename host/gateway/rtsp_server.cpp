#include "rtsp_server.h"

#include <gio/gio.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <fstream>
#include <vector>

namespace qorv::host::gateway {

namespace {

// An address the UDP sockets cannot be bound to alone: every interface, or an IPv6
// link-local one (a socket needs its interface too, which the pool does not carry).
bool unrestrictable(GInetAddress* inet) {
  return g_inet_address_get_is_any(inet) ||
         (g_inet_address_get_family(inet) == G_SOCKET_FAMILY_IPV6 &&
          g_inet_address_get_is_link_local(inet));
}

// The addresses `address` stands for: itself, or a host name's; none when the sockets are
// not to be restricted (or it names nothing, and then the server cannot listen either).
std::vector<std::string> addressesOf(const std::string& address) {
  std::vector<std::string> addresses;
  if (address.find('%') != std::string::npos) return addresses;  // with an interface
  if (GInetAddress* literal = g_inet_address_new_from_string(address.c_str())) {
    if (!unrestrictable(literal)) addresses.push_back(address);
    g_object_unref(literal);
    return addresses;
  }
  GResolver* resolver = g_resolver_get_default();
  GList* resolved = g_resolver_lookup_by_name(resolver, address.c_str(), nullptr, nullptr);
  for (GList* item = resolved; item; item = item->next) {
    auto* inet = G_INET_ADDRESS(item->data);
    if (unrestrictable(inet)) {
      addresses.clear();
      break;
    }
    gchar* text = g_inet_address_to_string(inet);
    addresses.emplace_back(text);
    g_free(text);
  }
  g_resolver_free_addresses(resolved);
  g_object_unref(resolver);
  return addresses;
}

// The ports the kernel gives a socket bound to port 0, where the server's UDP ports come
// from when nothing restricts them.
void ephemeralPorts(guint16& low, guint16& high) {
  low = 32768;
  high = 60999;
  unsigned first = 0, last = 0;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  if (range >> first >> last && first > 0 && first < last && last <= 65535) {
    low = static_cast<guint16>(first);
    high = static_cast<guint16>(last);
  }
}

// Unicast addresses with their ports for the RTP and RTCP sockets of UDP clients; none
// when the server serves every interface.
GstRTSPAddressPool* unicastPoolFor(const std::string& address) {
  const std::vector<std::string> addresses = addressesOf(address);
  if (addresses.empty()) return nullptr;
  guint16 low = 0, high = 0;
  ephemeralPorts(low, high);
  GstRTSPAddressPool* pool = gst_rtsp_address_pool_new();
  bool any = false;
  for (const std::string& each : addresses)  // a TTL of 0: unicast
    any = gst_rtsp_address_pool_add_range(pool, each.c_str(), each.c_str(), low, high, 0) || any;
  if (any) return pool;
  g_object_unref(pool);
  return nullptr;
}

void unrefPool(gpointer pool, GClosure*) { g_object_unref(pool); }

// Before a SETUP's transport is set up: a stream with no address pool (its factory set
// none) takes the serving address's, so that its UDP sockets, allocated next, are bound
// there instead of on every interface. The server allocates them for both families; the
// family the pool has no address of gets none, which it accepts for a client of the other.
GstRTSPStatusCode onPreSetupRequest(GstRTSPClient*, GstRTSPContext* context, gpointer pool) {
  if (context && context->stream) {
    if (GstRTSPAddressPool* own = gst_rtsp_stream_get_address_pool(context->stream))
      g_object_unref(own);
    else
      gst_rtsp_stream_set_address_pool(context->stream, static_cast<GstRTSPAddressPool*>(pool));
  }
  return GST_RTSP_STS_OK;
}

// Each connection before its first byte is read.
void onClientConnected(GstRTSPServer*, GstRTSPClient* client, gpointer pool) {
  // A request announcing a longer body is answered 413 Request Entity Too Large and its
  // connection closed, before any buffer for the body is taken.
  if (GstRTSPConnection* connection = gst_rtsp_client_get_connection(client))
    gst_rtsp_connection_set_content_length_limit(connection, kMaxRequestBodyBytes);
  if (pool)
    g_signal_connect_data(client, "pre-setup-request", G_CALLBACK(&onPreSetupRequest),
                          g_object_ref(pool), &unrefPool, GConnectFlags(0));
}

}  // namespace

GstRTSPServer* newRtspServer(const std::string& address, int port) {
  GstRTSPServer* server = gst_rtsp_server_new();
  gst_rtsp_server_set_address(server, address.c_str());
  gst_rtsp_server_set_service(server, std::to_string(port).c_str());
  gst_rtsp_server_set_backlog(server, kListenBacklog);
  GstRTSPThreadPool* threads = gst_rtsp_server_get_thread_pool(server);
  gst_rtsp_thread_pool_set_max_threads(threads, kClientThreads);
  g_object_unref(threads);
  // The server keeps the pool as long as the handler; each client that may set up a
  // stream holds one more reference.
  GstRTSPAddressPool* pool = unicastPoolFor(address);
  g_signal_connect_data(server, "client-connected", G_CALLBACK(&onClientConnected), pool,
                        pool ? &unrefPool : nullptr, GConnectFlags(0));
  return server;
}

ServerLoop::ServerLoop()
    : m_context(g_main_context_new()), m_loop(g_main_loop_new(m_context, FALSE)) {}

ServerLoop::~ServerLoop() {
  if (m_thread.joinable()) {
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        m_loop, nullptr);
    g_source_attach(quit, m_context);
    g_source_unref(quit);
    m_thread.join();
  }
  g_main_loop_unref(m_loop);
  g_main_context_unref(m_context);
}

int ServerLoop::attach(GstRTSPServer* server, std::string& error, bool& addressInUse) {
  GError* failure = nullptr;
  GSource* source = gst_rtsp_server_create_source(server, nullptr, &failure);
  addressInUse = failure && g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_ADDRESS_IN_USE);
  if (!source) {
    error = failure ? failure->message : "cannot listen";
    if (failure) g_error_free(failure);
    return 0;
  }
  g_source_attach(source, m_context);
  g_source_unref(source);
  m_thread = std::thread([this] {
    g_main_context_push_thread_default(m_context);
    g_main_loop_run(m_loop);
    g_main_context_pop_thread_default(m_context);
  });
  return gst_rtsp_server_get_bound_port(server);
}

}  // namespace qorv::host::gateway
