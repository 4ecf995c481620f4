#include "stream_delivery.h"

namespace calmoth {

namespace {
// Nesting depth on this thread; touched by its own thread only.
thread_local int t_deliveryDepth = 0;
}  // namespace

StreamDelivery::StreamDelivery() noexcept { ++t_deliveryDepth; }

StreamDelivery::~StreamDelivery() { --t_deliveryDepth; }

bool StreamDelivery::active() noexcept { return t_deliveryDepth > 0; }

}  // namespace calmoth
