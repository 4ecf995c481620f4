// The container reader for a plug-in family: every family's devices deliver the container
// of qorv_media today; a make with another container adds its reader to the table.
#pragma once

#include <memory>
#include <string_view>

#include "qorv_media/container_reader.h"

namespace qorv::host::gateway {

std::unique_ptr<media::ContainerReader> readerForFamily(std::string_view family);

}  // namespace qorv::host::gateway
