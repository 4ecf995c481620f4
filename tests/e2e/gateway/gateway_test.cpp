// The gateway's mounts read by real clients (ffprobe, ffmpeg), and the commands that
// capture through the gateway's pipelines (snapshot, record, streams on stdout).
#include <future>

#include "gateway_fixture.h"

namespace qorv::test::gateway {

namespace {

TEST_F(Gateway, EveryMountServesH264AndPcmaAtItsSizeAndOtherPathsAre404) {
  ASSERT_GT(serve(), 0);
  const std::vector<std::pair<std::string, Streams>> mounts = {
      {"brivane/bcam/0/main", {"h264 640x360", "pcm_alaw 8000"}},
      {"brivane/bcam/0/sub", {"h264 320x180", "pcm_alaw 8000"}},
      {"calmoth/ccam/0/main", {"h264 640x360", "pcm_alaw 8000"}},
      {"calmoth/ccam/0/sub", {"h264 320x180", "pcm_alaw 8000"}},
  };
  for (const auto& [mount, streams] : mounts) EXPECT_EQ(probe(mount), streams) << mount;
  for (const char* unknown : {"brivane/bcam/1/main", "calmoth/bcam/0/main", "brivane/bcam/0/sub2",
                              "brivane/bcam", "nothing"}) {
    const ProgramResult r = run({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", url(unknown)});
    EXPECT_NE(r.exitCode, 0) << unknown;
    EXPECT_NE(r.err.find("404"), std::string::npos) << unknown << ": " << r.err;
  }
}

TEST_F(Gateway, ThreeSecondsCopiedByTwoClientsDecodeCleanlyFromOneLiveView) {
  ASSERT_GT(serve({"--linger", "30"}), 0);
  const auto copy = [this](const std::string& name) {
    return run({"ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", url("brivane/bcam/0/main"),
                "-t", "3", "-c", "copy", "-y", (m_folder / name).string()});
  };
  auto first = std::async(std::launch::async, copy, "one.mkv");
  auto second = std::async(std::launch::async, copy, "two.mkv");
  for (auto* client : {&first, &second}) {
    const ProgramResult r = client->get();
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
  for (const char* name : {"one.mkv", "two.mkv"}) {
    // Every frame decodes: neither decoder reports an error over the whole file. (The
    // null muxer may remark on timestamps that ffmpeg's RTSP client itself shifts when the
    // first RTCP sender report arrives; those are no decode errors.)
    const ProgramResult decoded =
        run({"ffmpeg", "-v", "error", "-i", (m_folder / name).string(), "-f", "null", "-"});
    EXPECT_EQ(decoded.exitCode, 0) << name;
    EXPECT_EQ(decoderErrors(decoded.err), "") << name;
    const ProgramResult length = run({"ffprobe", "-v", "error", "-show_entries", "format=duration",
                                      "-of", "csv=p=0", (m_folder / name).string()});
    EXPECT_GE(std::atof(length.out.c_str()), 2.5) << name;
  }
  EXPECT_EQ(requests("bcam", "live.open"), 1);
}

// A player may set up only the video of a mount (or only the audio): the stream it left
// out must not fail the shared media for the clients that come while it plays, and those
// get both streams.
TEST_F(Gateway, ClientTakingOneStreamLeavesTheMountWholeForTheOthers) {
  ASSERT_GT(serve({"--linger", "30"}), 0);
  const std::string mount = "brivane/bcam/0/main";
  for (const char* only : {"video", "audio"}) {
    SCOPED_TRACE(only);
    auto partial = std::async(std::launch::async, [&] {
      return run({"ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-allowed_media_types", only,
                  "-i", url(mount), "-t", "6", "-c", "copy", "-y",
                  (m_folder / (std::string(only) + ".mkv")).string()});
    });
    // While it plays: its file has begun.
    const fs::path partialFile = m_folder / (std::string(only) + ".mkv");
    std::error_code ec;
    for (int i = 0; i < 200 && fs::file_size(partialFile, ec) == 0; ++i)
      std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(500ms);
    const std::string whole = (m_folder / ("whole-" + std::string(only) + ".mkv")).string();
    const ProgramResult copied = run({"ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i",
                                      url(mount), "-t", "2", "-c", "copy", "-y", whole});
    EXPECT_EQ(copied.exitCode, 0) << copied.err;
    // Both streams came, with frames of each.
    for (const char* kind : {"v", "a"}) {
      const ProgramResult frames =
          run({"ffprobe", "-v", "error", "-count_packets", "-select_streams", kind, "-show_entries",
               "stream=nb_read_packets", "-of", "csv=p=0", whole});
      EXPECT_GT(std::atoi(frames.out.c_str()), 10) << kind << ": " << frames.err;
    }
    const ProgramResult first = partial.get();
    EXPECT_EQ(first.exitCode, 0) << first.err;
  }
}

// Players that come one after the other to the same mount, some while its view is still
// open for the one before, some as the view closes after its linger, some after: each
// gets video (the view reopens, the mount's media is made anew). A client whose media's
// first unit was placed at the clock's own time got none at all.
TEST_F(Gateway, ClientsComingAgainAroundTheViewsCloseEachGetVideo) {
  ASSERT_GT(serve({"--linger", "0.3"}), 0);
  const std::string mount = "brivane/bcam/0/main";
  // Pauses between one client's leaving and the next one's coming, around the linger.
  const std::chrono::milliseconds pauses[] = {0ms, 150ms, 300ms, 450ms, 2000ms,
                                              0ms, 250ms, 350ms, 600ms, 2000ms};
  int round = 0;
  for (const auto pause : pauses) {
    SCOPED_TRACE("client " + std::to_string(++round));
    const std::string out = (m_folder / ("again" + std::to_string(round) + ".mkv")).string();
    // Video only on odd rounds, as a player may set up; both streams on the others.
    std::vector<std::string> args = {"ffmpeg", "-v", "error", "-rtsp_transport", "tcp"};
    if (round % 2 == 1) args.insert(args.end(), {"-allowed_media_types", "video"});
    args.insert(args.end(),
                {"-i", url(mount), "-map", "0:v", "-frames:v", "10", "-c", "copy", "-y", out});
    const ProgramResult r = run(args, 40s);
    ASSERT_FALSE(r.timedOut) << "no video came";
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const ProgramResult frames =
        run({"ffprobe", "-v", "error", "-count_packets", "-select_streams", "v", "-show_entries",
             "stream=nb_read_packets", "-of", "csv=p=0", out});
    EXPECT_GE(std::atoi(frames.out.c_str()), 10) << frames.err;
    std::this_thread::sleep_for(pause);
  }
  // The pauses longer than the linger closed the view between clients.
  EXPECT_GE(requests("bcam", "live.open"), 2);
}

// A device that goes away ends its clients' streams (Brivane: no frame for 3 s; Calmoth:
// its disconnect callback) instead of leaving them silent; the mount serves again once
// the device is back.
TEST_F(Gateway, LostDeviceEndsTheClientsStreamAndTheMountServesAgainAfterItsReturn) {
  ASSERT_GT(serve({"--linger", "0"}), 0);
  for (const auto& [device, mount] :
       {std::pair{"bcam", "brivane/bcam/0/main"}, std::pair{"ccam", "calmoth/ccam/0/main"}}) {
    SCOPED_TRACE(device);
    auto client = std::async(std::launch::async, [&, m = std::string(mount)] {
      return run({"ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", url(m), "-c", "copy",
                  "-y", (m_folder / (std::string(device) + ".mkv")).string()},
                 40s);
    });
    const auto opened = m_serve->waitEvent(
        {{"event", "view"}, {"state", "opened"}, {"mount", std::string("/") + mount}}, 20s);
    ASSERT_TRUE(opened) << m_serve->seen();
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(simulator("offline", device).exitCode, 0);
    const ProgramResult ended = client.get();
    EXPECT_FALSE(ended.timedOut) << "the client's stream did not end";
    ASSERT_EQ(simulator("online", device).exitCode, 0);
    EXPECT_TRUE(m_serve->waitEvent(
        {{"event", "device"}, {"device", device}, {"state", "logged-in"}}, 40s, *opened))
        << m_serve->seen();
    EXPECT_EQ(probe(mount), (Streams{"h264 640x360", "pcm_alaw 8000"}));
  }
}

// SIGTERM and SIGINT are how a service is stopped: a clean stop, exit 0 and "ok".
TEST_F(Gateway, InterruptStopsTheViewsAndLogsEveryDeviceOut) {
  ASSERT_GT(serve(), 0);
  EXPECT_EQ(probe("calmoth/ccam/0/main").size(), 2u);
  EXPECT_EQ(m_serve->stop(SIGTERM), 0) << m_serve->seen();
  m_serve->drain();
  ASSERT_FALSE(m_serve->events().empty());
  EXPECT_EQ(m_serve->events().back().value("ok", false), true) << m_serve->events().back();
  for (const char* device : {"bcam", "ccam"}) {
    EXPECT_EQ(requests(device, "logout"), 1) << device;
    EXPECT_EQ(requests(device, "live.open"), requests(device, "live.close")) << device;
  }
}

}  // namespace

namespace {

class Capture : public Gateway {
 protected:
  // qorv-host with the device file and the passwords in its environment.
  ProgramResult host(std::vector<std::string> args, std::chrono::milliseconds timeout = 30s) {
    args.insert(args.begin(), {QORV_HOST, "--devices", (m_folder / "devices.yaml").string()});
    return runProgram({args, {"GW_B_PASS=b-pass", "GW_C_PASS=c-pass"}, "", timeout});
  }
  std::string file(const std::string& name) const { return (m_folder / name).string(); }
};

std::string streamsOf(const std::string& path) {
  const ProgramResult r =
      run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height,sample_rate",
           "-of", "csv=p=0", path});
  return r.out;
}

TEST_F(Capture, SnapshotIsAJpegOfTheStreamsSize) {
  struct Case {
    const char* device;
    const char* stream;
    const char* size;
  };
  for (const Case& c : {Case{"bcam", "main", "640,360"}, Case{"ccam", "sub", "320,180"}}) {
    SCOPED_TRACE(c.device);
    const std::string jpeg = file(std::string(c.device) + ".jpg");
    const ProgramResult r = host({"snapshot", "-d", c.device, "--stream", c.stream, "-o", jpeg});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(streamsOf(jpeg), std::string("mjpeg,") + c.size + "\n");
    // It decodes.
    EXPECT_EQ(run({"ffmpeg", "-v", "error", "-i", jpeg, "-f", "null", "-"}).err, "");
  }
}

TEST_F(Capture, RecordingKeepsALawInMkvAndConvertsToAacInMp4) {
  for (const auto& [name, streams] : {std::pair{"rec.mkv", "h264,640,360\npcm_alaw,8000\n"},
                                      std::pair{"rec.mp4", "h264,640,360\naac,8000\n"}}) {
    SCOPED_TRACE(name);
    const ProgramResult r = host({"record", "-d", "bcam", "-s", "2", "-o", file(name)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(streamsOf(file(name)), streams);
    const ProgramResult decoded =
        run({"ffmpeg", "-v", "error", "-i", file(name), "-f", "null", "-"});
    EXPECT_EQ(decoderErrors(decoded.err), "");
  }
  // An existing file is kept.
  EXPECT_EQ(host({"record", "-d", "bcam", "-s", "1", "-o", file("rec.mkv")}).exitCode, 6);
}

TEST_F(Capture, RecordingKilledMidwayStillPlays) {
  Background record(
      {"/usr/bin/env", "GW_C_PASS=c-pass", QORV_HOST, "--devices",
       (m_folder / "devices.yaml").string(), "record", "-d", "ccam", "-o", file("killed.mkv")},
      ChildProcess::Reads::standardError);
  ASSERT_TRUE(record.waitFor("recording channel 0", 20s)) << record.seen();
  // Until a few frames are on disk.
  std::error_code ec;
  for (int i = 0; i < 100 && fs::file_size(file("killed.mkv"), ec) < 50000; ++i)
    std::this_thread::sleep_for(100ms);
  record.stop(SIGKILL);
  EXPECT_EQ(streamsOf(file("killed.mkv")), "h264,640,360\npcm_alaw,8000\n");
  const ProgramResult frames =
      run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v", "-show_entries",
           "stream=nb_read_frames", "-of", "csv=p=0", file("killed.mkv")});
  EXPECT_GT(std::atoi(frames.out.c_str()), 10) << frames.err;
}

TEST_F(Capture, SegmentsAreFilesNamedByChannelAndStart) {
  const ProgramResult r =
      host({"record", "-d", "bcam", "-s", "5", "--segment", "2", "-o", file("cam.mkv")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(m_folder))
    if (entry.path().extension() == ".mkv") names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  ASSERT_GE(names.size(), 2u);
  for (const std::string& name : names) {
    // cam-ch0-YYYYmmdd-HHMMSS.mkv, or with -N after it.
    const std::string stamp = name.substr(std::min<std::size_t>(name.size(), 8), 15);
    EXPECT_EQ(name.rfind("cam-ch0-", 0), 0u) << name;
    EXPECT_TRUE(stamp.size() == 15 && stamp[8] == '-' &&
                std::all_of(stamp.begin(), stamp.end(),
                            [](char c) { return c == '-' || (c >= '0' && c <= '9'); }))
        << name;
    EXPECT_EQ(streamsOf(file(name)), "h264,640,360\npcm_alaw,8000\n") << name;
  }
}

TEST_F(Capture, LiveToStdoutIsAStreamAPlayerReads) {
  for (const auto& [format, streams] :
       {std::pair{"mkv", "h264,640,360\npcm_alaw,8000\n"}, std::pair{"h264", "h264,640,360\n"}}) {
    SCOPED_TRACE(format);
    const ProgramResult r = host({"live", "-d", "bcam", "-s", "2", "-o", "-", "--format", format});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Stdout is the stream alone, from its first byte; the text went to stderr.
    const std::string path = file(std::string("stdout.") + format);
    std::ofstream(path, std::ios::binary) << r.out;
    EXPECT_EQ(streamsOf(path), streams);
    EXPECT_NE(r.err.find("to stdout"), std::string::npos) << r.err;
  }
}

TEST_F(Capture, PlaybackToStdoutIsAStreamAPlayerReads) {
  struct Case {
    const char* device;
    std::vector<std::string> which;  // by file or by time
    const char* format;
    const char* streams;
  };
  for (const Case& c : {Case{"bcam", {"--index", "0"}, "mkv", "h264,640,360\npcm_alaw,8000\n"},
                        Case{"ccam", {}, "h264", "h264,640,360\n"}}) {
    SCOPED_TRACE(std::string(c.device) + " " + c.format);
    std::vector<std::string> args{"playback", "-d", c.device,   "-s",    "2",
                                  "-o",       "-",  "--format", c.format};
    args.insert(args.end(), c.which.begin(), c.which.end());
    const ProgramResult r = host(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string path = file(std::string("playback.") + c.format);
    std::ofstream(path, std::ios::binary) << r.out;
    EXPECT_EQ(streamsOf(path), c.streams);
    EXPECT_EQ(decoderErrors(run({"ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"}).err), "");
    // The summary went to stderr with the rest of the text.
    EXPECT_NE(r.err.find("to stdout"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("frames"), std::string::npos) << r.err;
  }
  // No JSON document can share stdout with the stream.
  EXPECT_EQ(host({"--json", "playback", "-d", "bcam", "-o", "-"}).exitCode, 2);
}

}  // namespace

}  // namespace qorv::test::gateway
