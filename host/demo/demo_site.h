// The site `qorv-host demo` runs against when no device is given: the simulator's embedded
// default site, started in this process on free loopback ports, with the SDK stand-ins'
// discovery (and, when the site has one, P2P relay) variables pointed at it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "demo.h"
#include "output.h"
#include "session.h"

namespace qorv::host::cli {

// The device a plug-in's tour uses, and how to reach it.
struct DemoDevice {
  std::string name;
  std::string family;
  ConnectionOptions connection;
  std::optional<ConnectionOptions> p2p;
  std::string p2pWhyNot;
};

class DemoSite {
 public:
  // Starts the site and sets the variables; throws Failure (exit 1) when it cannot start.
  static std::unique_ptr<DemoSite> start();
  ~DemoSite();  // stops the site: every connection closed, its threads joined
  DemoSite(const DemoSite&) = delete;
  DemoSite& operator=(const DemoSite&) = delete;

  // The first device of the family ("brivane", "calmoth") in the site.
  std::optional<DemoDevice> device(std::string_view family) const;
  // The site's side of the tour of that device; lives as long as this object.
  TourSite& tourSite(const std::string& device);

  // What runs where, for the user; and the same as JSON.
  std::vector<std::string> describe() const;
  Json json() const;

  struct Impl;

 private:
  explicit DemoSite(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

}  // namespace qorv::host::cli
