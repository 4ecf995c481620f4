#include "served_device.h"

#include <tuple>

namespace qorv::host::gateway {

bool sameDevice(const ServedDevice& a, const ServedDevice& b) {
  auto fields = [](const ServedDevice& d) {
    const cli::ConnectionOptions& c = d.connection;
    return std::tie(d.name, d.plugin, d.adapterId, c.address, c.port, c.user, c.password, c.p2p,
                    c.channelLayout);
  };
  return fields(a) == fields(b);
}

}  // namespace qorv::host::gateway
