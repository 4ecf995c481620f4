// Captures whose output fails them: record on a full disk, a stream on stdout that cannot
// be written or whose reader goes away, and the cut that keeps a recording cut short
// playable.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "gateway_fixture.h"
#include "local_pipeline.h"

namespace qorv::test::gateway {

namespace {

class CaptureFailures : public Gateway {
 protected:
  void TearDown() override {
    if (m_mounted) ::umount2(m_full.c_str(), MNT_DETACH);
    Gateway::TearDown();
  }

  std::vector<std::string> hostArgs(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"/usr/bin/env",     "GW_B_PASS=b-pass",
                                     "GW_C_PASS=c-pass", QORV_HOST,
                                     "--devices",        (m_folder / "devices.yaml").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  ProgramResult host(const std::vector<std::string>& args,
                     std::chrono::milliseconds timeout = 30s) {
    return run(hostArgs(args), timeout);
  }
  std::string file(const std::string& name) const { return (m_folder / name).string(); }

  // A file system of `size` under the test's folder (a tmpfs); false when this process may
  // not mount one (the test is skipped then).
  bool mountSmallDisk(const char* size, std::string& why) {
    m_full = m_folder / "full";
    fs::create_directories(m_full);
    if (::mount("tmpfs", m_full.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                (std::string("size=") + size).c_str()) != 0) {
      why = std::strerror(errno);
      return false;
    }
    m_mounted = true;
    return true;
  }

  // Fills the small disk to its last block.
  void fillSmallDisk() {
    std::ofstream filler(m_full / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())).flush()) {
    }
  }

  fs::path m_full;
  bool m_mounted = false;
};

std::string streamsOf(const std::string& path) {
  return run({"ffprobe", "-v", "error", "-show_entries",
              "stream=codec_name,width,height,sample_rate", "-of", "csv=p=0", path})
      .out;
}

// The packets ffprobe reads of the stream kind `select` ("v", "a"; "" for all).
int packets(const std::string& path, const std::string& select = "") {
  std::vector<std::string> args = {"ffprobe", "-v", "error", "-count_packets"};
  if (!select.empty()) args.insert(args.end(), {"-select_streams", select});
  args.insert(args.end(), {"-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", path});
  std::istringstream lines(run(args).out);
  int total = 0;
  for (std::string line; std::getline(lines, line);) total += std::atoi(line.c_str());
  return total;
}

// Everything ffmpeg says, reading the whole file and decoding it ("" for a clean file).
std::string readingErrors(const std::string& path) {
  const ProgramResult r = run({"ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"});
  if (r.exitCode != 0) return "exit " + std::to_string(r.exitCode) + ": " + r.err;
  return decoderErrors(r.err);
}

// The disk fills while record writes: it says so naming the file, exits 6, and every file
// left plays to its end without an error; a segment begun on the full disk is not left
// empty. A snapshot on a full disk leaves no partial picture. (The segment-naming object once went
// before the pipeline that calls it: a use after free here, under AddressSanitizer an error every
// run.)
TEST_F(CaptureFailures, RecordOnAFullDiskKeepsWhatPlaysAndNamesIt) {
  std::string why;
  if (!mountSmallDisk("120k", why))
    GTEST_SKIP() << "cannot mount a small tmpfs to fill (" << why << "): needs root";
  struct Case {
    const char* name;
    const char* segment;  // nullptr: one file
    const char* streams;
  };
  const char* const mkvStreams = "h264,640,360\npcm_alaw,8000\n";
  const char* const mp4Streams = "h264,640,360\naac,8000\n";
  for (const Case& c : {Case{"rec.mkv", nullptr, mkvStreams}, Case{"rec.mp4", nullptr, mp4Streams},
                        Case{"cam.mkv", "1", mkvStreams}, Case{"cam.mp4", "2", mp4Streams}}) {
    SCOPED_TRACE(std::string(c.name) + (c.segment ? std::string(" --segment ") + c.segment : ""));
    for (const auto& entry : fs::directory_iterator(m_full)) fs::remove(entry.path());
    const std::string output = (m_full / c.name).string();
    // Far longer than the disk lasts (a few seconds): it ends with the disk full.
    std::vector<std::string> args = {"record", "-d", "bcam", "-s", "120", "-o", output};
    if (c.segment) args.insert(args.end(), {"--segment", c.segment});
    const ProgramResult r = host(args, 200s);
    EXPECT_EQ(r.exitCode, 6) << r.err;
    EXPECT_NE(r.err.find("disk full writing " + m_full.string() + "/"), std::string::npos) << r.err;
    if (!c.segment) {
      EXPECT_NE(r.err.find("disk full writing " + output + "; it keeps"), std::string::npos)
          << r.err;
      EXPECT_TRUE(fs::exists(output));
    }
    int files = 0;
    for (const auto& entry : fs::directory_iterator(m_full)) {
      const std::string path = entry.path().string();
      SCOPED_TRACE(path);
      ++files;
      EXPECT_GT(fs::file_size(path), 0u);
      EXPECT_EQ(streamsOf(path), c.streams);
      EXPECT_GT(packets(path, "v"), 0);
      EXPECT_EQ(readingErrors(path), "");
    }
    EXPECT_GE(files, c.segment ? 2 : 1) << r.err;
  }

  // A snapshot on a disk filled to its end: no half picture is left.
  for (const auto& entry : fs::directory_iterator(m_full)) fs::remove(entry.path());
  fillSmallDisk();
  const std::string jpeg = (m_full / "still.jpg").string();
  const ProgramResult r = host({"snapshot", "-d", "bcam", "-o", jpeg});
  EXPECT_EQ(r.exitCode, 6) << r.err;
  EXPECT_NE(r.err.find("disk full writing " + jpeg), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(jpeg));
}

// The raw stream of a live view or a playback, or a download, into a file on a disk
// filled to its end: the command ends at once, as a local file failure that says the disk
// is full (not an I/O error at the end of its time, not a stall).
TEST_F(CaptureFailures, StreamsAndDownloadsOnAFullDiskEndSayingSo) {
  std::string why;
  if (!mountSmallDisk("64k", why))
    GTEST_SKIP() << "cannot mount a small tmpfs to fill (" << why << "): needs root";
  fillSmallDisk();
  for (const char* command : {"live", "playback"}) {
    SCOPED_TRACE(command);
    const std::string raw = (m_full / (std::string(command) + ".raw")).string();
    std::vector<std::string> args = {command, "-d", "bcam", "-s", "100", "-o", raw};
    if (std::string(command) == "playback") args.insert(args.end(), {"--index", "0"});
    const ProgramResult written = host(args, 60s);
    EXPECT_EQ(written.exitCode, 6) << written.err;
    EXPECT_NE(written.err.find("cannot write " + raw + ": disk full"), std::string::npos)
        << written.err;
  }

  // A download there: Calmoth's plug-in reports the full disk, Brivane's only stops moving;
  // both end within moments as a local file failure, not after the stall timeout.
  for (const char* device : {"bcam", "ccam"}) {
    SCOPED_TRACE(device);
    const std::string file = (m_full / (std::string(device) + ".rec")).string();
    const ProgramResult downloaded =
        host({"download", "-d", device, "--index", "0", "-o", file, "--idle-timeout", "120"}, 60s);
    EXPECT_EQ(downloaded.exitCode, 6) << downloaded.err;
    EXPECT_NE(downloaded.err.find("disk full"), std::string::npos) << downloaded.err;
  }
}

// Stdout that cannot take the stream (/dev/full) fails the command with the reason; only
// a reader that closed the pipe is a clean end.
TEST_F(CaptureFailures, StreamToStdoutThatCannotBeWrittenFails) {
  for (const char* command : {"live", "playback"}) {
    for (const char* format : {"mkv", "h264"}) {
      SCOPED_TRACE(std::string(command) + " " + format);
      std::vector<std::string> args = {command, "-d", "bcam",     "-s",  "30",
                                       "-o",    "-",  "--format", format};
      if (std::string(command) == "playback") args.insert(args.end(), {"--index", "0"});
      std::vector<std::string> shell = {"/bin/sh", "-c", "exec \"$@\" >/dev/full", "sh"};
      const std::vector<std::string> argv = hostArgs(args);
      shell.insert(shell.end(), argv.begin(), argv.end());
      const ProgramResult r = run(shell, 60s);
      EXPECT_EQ(r.exitCode, 6) << r.err;
      EXPECT_NE(r.err.find("cannot write the stream to stdout: disk full"), std::string::npos)
          << r.err;
      EXPECT_EQ(r.err.find("the reader closed"), std::string::npos) << r.err;
    }
  }
}

// The device's stream stalls after its first blocks. Without a reader going away the
// playback on stdout ends as one to a file does: the data stopped, long before its -s.
// Paused for ten minutes, so that it does not end by itself, nothing more is written; the
// player then closes the pipe: playback -o - ends at once, with exit 0. (It used to notice
// only on its next write, after the pause.)
TEST_F(CaptureFailures, PlaybackToStdoutEndsWhenItsDataStopsOrItsReaderGoes) {
  // Ten blocks: a third of a second of the recording.
  ASSERT_EQ(simulator({"fault", "--device", "bcam", "--op", "play.byname", "--stall",
                       "--stall-after", "10"})
                .exitCode,
            0);
  const std::vector<std::string> args = {"playback", "-d", "bcam",     "--index", "0",
                                         "-o",       "-",  "--format", "h264"};
  // What those blocks make on stdout, read whole.
  std::vector<std::string> untilItStops = args;
  untilItStops.insert(untilItStops.end(), {"-s", "600"});
  const ProgramResult whole = host(untilItStops, 60s);
  ASSERT_FALSE(whole.timedOut) << "went on after the data stopped: " << whole.err;
  ASSERT_EQ(whole.exitCode, 0) << whole.err;
  ASSERT_GT(whole.out.size(), 0u);

  std::vector<std::string> paused = hostArgs(args);
  // The pause begins at a third of -s (2 s), well after the ten blocks came and before the
  // quiet that ends a playback (3 s after them).
  paused.insert(paused.end(), {"-s", "6", "--pause", "600000"});
  const fs::path errFile = m_folder / "playback.err";
  const auto err = [&] {
    std::ifstream in(errFile);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  ChildProcess playback(paused, ChildProcess::Reads::standardOutput, errFile.string());
  ASSERT_TRUE(playback.running());
  // All of it written: from here on nothing more comes.
  ASSERT_TRUE(playback.readBytes(whole.out.size(), 60s)) << err();
  playback.closeOutput();
  const std::optional<int> code = playback.waitExit(60s);
  ASSERT_TRUE(code) << "still playing after its reader closed the pipe: " << err();
  EXPECT_EQ(*code, 0) << err();
  EXPECT_NE(err().find("the reader closed the stream"), std::string::npos) << err();
}

// A recording cut anywhere (as a full disk cuts it) is cut back to a file that plays to its
// end without an error, or found to hold nothing playable; a whole one is left as it is.
// The sources: finished files (MKV with its sizes and index written, MP4 in fragments) and
// an MKV killed while it was written (sizes unknown, as a live muxer leaves them).
TEST_F(CaptureFailures, RecordingCutAnywhereIsTrimmedToWhatPlays) {
  {
    Background killed(hostArgs({"record", "-d", "bcam", "-o", file("killed.mkv")}),
                      ChildProcess::Reads::standardError);
    ASSERT_TRUE(killed.waitFor("recording channel 0", 20s)) << killed.seen();
    std::error_code ec;
    for (int i = 0; i < 300 && fs::file_size(file("killed.mkv"), ec) < 100000; ++i)
      std::this_thread::sleep_for(100ms);
    killed.stop(SIGKILL);
  }
  for (const char* name : {"whole.mkv", "whole.mp4", "killed.mkv"}) {
    SCOPED_TRACE(name);
    const std::string path = file(name);
    const bool killed = std::string(name) == "killed.mkv";
    if (!killed) {
      const ProgramResult r = host({"record", "-d", "bcam", "-s", "3", "-o", path});
      ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    std::string why;
    const auto first = host::gateway::trimRecording(path, why);
    ASSERT_TRUE(first) << why;
    EXPECT_TRUE(first->playable);
    // A finished file is whole; the killed one may end inside a block. Once trimmed, a file
    // is whole.
    if (!killed) {
      EXPECT_FALSE(first->cut);
    }
    const auto again = host::gateway::trimRecording(path, why);
    ASSERT_TRUE(again) << why;
    EXPECT_FALSE(again->cut);
    EXPECT_EQ(again->bytes, first->bytes);
    EXPECT_EQ(readingErrors(path), "");
    std::string bytes;
    {
      std::ifstream in(path, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_GT(bytes.size(), 50000u);

    // Cuts inside the headers, and at many points through the frames and the index.
    std::vector<std::size_t> cuts = {0, 3, 20, 40, 100, 300, 600};
    for (std::size_t i = 1; i < 24; ++i) cuts.push_back(bytes.size() * i / 24 + i);
    cuts.push_back(bytes.size() - 1);
    int playable = 0;
    for (const std::size_t cut : cuts) {
      SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(bytes.size()));
      const std::string part = file("part-" + std::string(name));
      std::ofstream(part, std::ios::binary | std::ios::trunc)
          .write(bytes.data(), static_cast<std::streamsize>(cut));
      const auto trimmed = host::gateway::trimRecording(part, why);
      ASSERT_TRUE(trimmed) << why;
      EXPECT_EQ(trimmed->bytes, fs::file_size(part));
      EXPECT_LE(trimmed->bytes, cut);
      // Nothing to play only before the first whole frames of its tracks: the cuts come in
      // order, so once one plays, every later one does.
      if (cut <= 600 || !trimmed->playable) {
        EXPECT_FALSE(trimmed->playable);
        EXPECT_EQ(playable, 0);
        continue;
      }
      ++playable;
      EXPECT_GT(packets(part), 0);
      EXPECT_EQ(readingErrors(part), "");
    }
    EXPECT_GE(playable, static_cast<int>(cuts.size()) / 2);
  }
}

}  // namespace

}  // namespace qorv::test::gateway
