// Marks the thread that is handing a stream block on (to the host's data or progress
// callback, and to a download's converter) while it holds the adapter's stream mutex.
// That mutex is not recursive: an operation that opens or closes a stream would wait for
// it on this very thread for ever, so the adapter refuses such calls here. A delivery is
// also a plug-in callback for the export frame (UnInitSDK is refused inside it).
#pragma once

#include "callback_scope.h"

namespace calmoth {

class StreamDelivery {
 public:
  StreamDelivery() noexcept;
  ~StreamDelivery();
  StreamDelivery(const StreamDelivery&) = delete;
  StreamDelivery& operator=(const StreamDelivery&) = delete;

  // True while the calling thread is inside a StreamDelivery.
  static bool active() noexcept;

 private:
  CallbackScope m_callback;
};

}  // namespace calmoth
