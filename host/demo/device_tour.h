// The steps of a tour that need a device, from the discovery to the logout: one method
// per step, run in kTourSteps order by run(). A failed login skips the rest, and no
// recording found skips what plays or downloads one.
#pragma once

#include <cstddef>
#include <string>

#include "demo.h"
#include "operations.h"
#include "session.h"
#include "tour_recorder.h"

namespace qorv::host::cli {

class DeviceTour {
 public:
  DeviceTour(const TourTarget& target, Session& session, TourRecorder& tour, Output& out);
  void run();

 private:
  void discovery();
  void login();
  void loginP2p();
  void alarm();
  void live(const char* name, int streamType);
  void keyFrame();
  void ptzPreset();
  void ptzCruise();
  void search();
  void playback(const RecordFileInfo& entry);
  void download(const RecordFileInfo& entry, const std::string& format);
  void config();
  void io();
  void clock();
  void talk();
  void logout();

  // One PTZ command by its name; the calls it took.
  std::size_t ptz(const char* action, int preset, int point = 0);

  const TourTarget& m_target;
  Session& m_session;
  TourRecorder& m_tour;
  Output& m_out;
  const Family m_family;
  const int m_channel;
  const int m_shortWait;  // key frame request delay and PTZ movement time, in ms
  AlarmState& m_alarms;
  Long m_login = 0;
  SearchResult m_found;
  std::size_t m_pick = 0;  // the entry of m_found that is played and downloaded
};

}  // namespace qorv::host::cli
