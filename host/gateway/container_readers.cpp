#include "container_readers.h"

#include <array>

#include "qorv_media/frame_assembler.h"

namespace qorv::host::gateway {

namespace {

using MakeReader = std::unique_ptr<media::ContainerReader> (*)();

std::unique_ptr<media::ContainerReader> framedContainer() {
  return std::make_unique<media::FrameAssembler>();
}

struct FamilyReader {
  std::string_view family;
  MakeReader make;
};

constexpr std::array kReaders = {
    FamilyReader{"brivane", &framedContainer},
    FamilyReader{"calmoth", &framedContainer},
};

}  // namespace

std::unique_ptr<media::ContainerReader> readerForFamily(std::string_view family) {
  for (const FamilyReader& r : kReaders)
    if (r.family == family) return r.make();
  // A plug-in of this contract not known by name: its devices are read as the framed
  // container until a reader of its own is added.
  return framedContainer();
}

}  // namespace qorv::host::gateway
