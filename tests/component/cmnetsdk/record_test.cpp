// Record queries with the "at most N entries" buffer, playback by file and by time, and
// the library's own download.
#include <filesystem>
#include <fstream>

#include "support.h"

namespace cmntest {
namespace {

namespace fs = std::filesystem;

// Lists a device's recordings, plays them by file or by time, and downloads them. query() reads
// the list into a padded buffer, and entryOf() picks one entry by name to feed playback and
// download. Playback and download report through a Recorder, so the tests wait until its last
// position equals the file size and take its mutex before they read what it collected. Each test
// needs the fixture's login first, and stopPlay ends playbacks and downloads alike.
struct Query {
  bool ok = false;
  int count = -1;
  std::vector<CmnFileEntry> entries;
};

// Queries with a buffer of `room` entries plus a sentinel entry behind it.
Query query(CMN_LONG handle, CMN_LONG channel, CMN_LONG type, int room, int bufferBytes = -1) {
  Query q;
  // The extra entry lies behind the size the library is told about, so a write past the end lands
  // in memory the test owns and can check. It also means entries[0] exists when room is 0.
  std::vector<CmnFileEntry> buffer(static_cast<std::size_t>(room) + 1);
  // The fill pattern is what untouched() looks for, so it must be in place before the call.
  std::memset(buffer.data(), 0xAB, buffer.size() * sizeof(CmnFileEntry));
  CmnTime from = timeOf(2024, 5, 1, 0, 0, 0), to = timeOf(2024, 5, 2, 0, 0, 0);
  // A negative bufferBytes means "exactly room entries". An explicit value lets a test claim a
  // size that is no whole number of entries, such as 100 bytes with room 0.
  const int bytes = bufferBytes >= 0 ? bufferBytes : room * static_cast<int>(sizeof(CmnFileEntry));
  q.ok = sdk().findFiles(handle, channel, type, &from, &to, nullptr, buffer.data(), bytes, &q.count,
                         4000, 0);
  q.entries = std::move(buffer);
  return q;
}

// Compares raw bytes, padding included, so a single byte written anywhere in the entry makes the
// result false.
bool untouched(const CmnFileEntry& e) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&e);
  return std::all_of(p, p + sizeof e, [](std::uint8_t b) { return b == 0xAB; });
}

TEST_F(SdkTest, QueryNeverWritesMoreEntriesThanTheBufferHolds) {
  const CMN_LONG handle = login();
  ASSERT_GT(handle, 0);
  struct Case {
    int room;
    int expected;
  };
  // Channel 1 has seven matching files: rooms of 3 and 1 cut the list, 7 fits it exactly and 10
  // leaves space over.
  for (const Case c : {Case{3, 3}, Case{7, 7}, Case{10, 7}, Case{1, 1}}) {
    SCOPED_TRACE("room for " + std::to_string(c.room));
    const Query q = query(handle, 1, cmn::testing::kSearchAll, c.room);
    ASSERT_TRUE(q.ok);
    EXPECT_EQ(q.count, c.expected);
    // Runs up to and including index room, which is the sentinel. With room 10 it checks entries 7
    // to 10, with room 3 only entry 3.
    for (int i = c.expected; i <= c.room; ++i)
      EXPECT_TRUE(untouched(q.entries[i])) << "entry " << i;
  }
  // A buffer smaller than one entry holds none.
  const Query tiny = query(handle, 1, cmn::testing::kSearchAll, 0, 100);
  // Having no space for an entry is a success with count 0, not an error.
  EXPECT_TRUE(tiny.ok);
  EXPECT_EQ(tiny.count, 0);
  EXPECT_TRUE(untouched(tiny.entries[0]));
}

TEST_F(SdkTest, QueryReportsKindsSizesInKilobytesAndTheDevicesReferences) {
  const CMN_LONG handle = login();
  ASSERT_GT(handle, 0);
  // Room for ten is more than the five files of channel 0, so the list is not cut short.
  const Query q = query(handle, 0, cmn::testing::kSearchAll, 10);
  ASSERT_TRUE(q.ok);
  ASSERT_EQ(q.count, 5);
  const auto recordings = site->recordings("nvr");
  for (int i = 0; i < q.count; ++i) {
    const CmnFileEntry& e = q.entries[i];
    SCOPED_TRACE(e.name);
    // Looked up by name, so the order in which the simulator keeps its recordings does not matter
    // here.
    const auto r = std::find_if(recordings.begin(), recordings.end(),
                                [&](const auto& r) { return r.name == e.name; });
    ASSERT_NE(r, recordings.end());
    EXPECT_EQ(e.channel, 0u);
    // The index doubles as the expected kind, because the channel holds one file of each kind from
    // 0 to 4 and the query returns them by time.
    EXPECT_EQ(e.recordKind, i) << "timed, motion, alarm, manual, native in time order";
    // Widened to 64 bits before the multiplication, so a large kilobyte count cannot wrap.
    EXPECT_EQ(std::uint64_t(e.size) * 1024, r->size) << "the file is whole kilobytes";
    EXPECT_EQ(e.deviceValue1, r->refs.ref1);
    EXPECT_EQ(e.deviceValue2, r->refs.ref2);
    EXPECT_EQ(e.deviceValue3, r->refs.ref3);
    EXPECT_EQ(e.start.year, 2024);
    // Each file lasts two seconds. Comparing the seconds fields alone works as long as no file
    // runs across a full minute.
    EXPECT_EQ(e.end.second - e.start.second, 2);
  }
  // A search type picks one kind: 3 the timed files (kind 0), 5 the native ones (kind 4).
  const Query timed = query(handle, 0, 3, 10);
  ASSERT_TRUE(timed.ok);
  ASSERT_EQ(timed.count, 1);
  EXPECT_STREQ(timed.entries[0].name, "timed.dav");
  const Query native = query(handle, 0, 5, 10);
  ASSERT_EQ(native.count, 1);
  EXPECT_STREQ(native.entries[0].name, "native.dav");
  // Type 9 names no kind. The error is read straight after the refused call, before another call
  // can replace it.
  EXPECT_FALSE(query(handle, 0, 9, 10).ok);
  EXPECT_EQ(sdk().lastError(), cmn::testing::kErrUnsupported);
  EXPECT_FALSE(query(handle, 9, 0, 10).ok) << "no such channel";
}

// The entry of a recording as a query reports it.
CmnFileEntry entryOf(CMN_LONG handle, const char* name) {
  const Query q = query(handle, 0, cmn::testing::kSearchAll, 10);
  for (int i = 0; i < q.count; ++i)
    if (std::strcmp(q.entries[i].name, name) == 0) return q.entries[i];
  // Also reached when the query failed without a positive count. The failure is not fatal here, so
  // the caller goes on with a zeroed entry.
  ADD_FAILURE() << name << " not found";
  return {};
}

TEST_F(SdkTest, PlaybackByFileOffersEachBlockOnce) {
  const CMN_LONG handle = login();
  ASSERT_GT(handle, 0);
  CmnFileEntry entry = entryOf(handle, "motion.dav");
  // Entries give kilobytes while the position callback and the collected data count bytes.
  const std::uint32_t size = entry.size * 1024;
  // A consumer that takes every block gets the whole file, the stream head first.
  const CMN_LONG whole =
      sdk().playFile(handle, &entry, nullptr, &Recorder::onPosition, &rec, &Recorder::onData, &rec);
  ASSERT_GT(whole, 0);
  // In each pair, second is the position and first the total, so this waits for the report that
  // reaches the end of the file.
  ASSERT_TRUE(
      rec.waitFor([&] { return !rec.positions.empty() && rec.positions.back().second == size; }));
  {
    // The braces release the mutex before stopPlay, so a callback still waiting for it can finish.
    std::lock_guard lock(rec.mutex);
    // Equal sizes show that no block was lost or offered twice.
    EXPECT_EQ(rec.data.size(), size);
    EXPECT_EQ(rec.blocks.front().type, cmn::testing::kDataHead);
    EXPECT_EQ(rec.positions.back().first, size);
  }
  EXPECT_TRUE(sdk().stopPlay(whole));

  // Blocks the consumer refuses are gone: they are not offered again.
  Recorder late;
  // Set before playback starts, since the callback counts it down from the first block on.
  late.refuseFirst = 3;
  const CMN_LONG play = sdk().playFile(handle, &entry, nullptr, &Recorder::onPosition, &late,
                                       &Recorder::onData, &late);
  ASSERT_GT(play, 0);
  // Positions still reach the full size although three blocks were refused, so refused data counts
  // as played.
  ASSERT_TRUE(late.waitFor(
      [&] { return !late.positions.empty() && late.positions.back().second == size; }));
  {
    std::lock_guard lock(late.mutex);
    ASSERT_FALSE(late.blocks.empty());
    EXPECT_LT(late.data.size(), size) << "three blocks were dropped";
    EXPECT_EQ(late.blocks.front().type, cmn::testing::kDataStream) << "the head was one of them";
  }
  // The device is sent the three references exactly as the query delivered them.
  EXPECT_EQ(lastArgs("play.byname")["refs"],
            (nlohmann::json{entry.deviceValue1, entry.deviceValue2, entry.deviceValue3}));
  EXPECT_TRUE(sdk().stopPlay(play));
  // The first stop ended the handle, so a second one finds nothing to stop.
  EXPECT_FALSE(sdk().stopPlay(play));

  // References that are not the file's own are refused by the device.
  entry.deviceValue1 += 1;
  EXPECT_EQ(sdk().playFile(handle, &entry, nullptr, nullptr, nullptr, &Recorder::onData, &rec), 0);
  EXPECT_EQ(sdk().lastError(), 12u);
}

TEST_F(SdkTest, PlaybackByTimePausesSeeksAndStops) {
  const CMN_LONG handle = login();
  ASSERT_GT(handle, 0);
  CmnTime from = timeOf(2024, 5, 1, 11, 0, 0), to = timeOf(2024, 5, 1, 11, 0, 7);
  const CMN_LONG play = sdk().playTime(handle, 1, &from, &to, nullptr, &Recorder::onPosition, &rec,
                                       &Recorder::onData, &rec);
  ASSERT_GT(play, 0);
  EXPECT_EQ(lastArgs("play.bytime")["start"], "2024-05-01 11:00:00");
  // Waits for real data first, so that pause acts on a playback that is running.
  ASSERT_TRUE(rec.waitFor([&] { return rec.blocks.size() >= 2; }));
  EXPECT_TRUE(sdk().pause(play, 1));
  EXPECT_EQ(lastArgs("play.control")["action"], "pause");
  EXPECT_TRUE(sdk().pause(play, 0));
  EXPECT_EQ(lastArgs("play.control")["action"], "resume");
  // The position goes out as a whole percentage: 3 of 7 seconds is 42.86 percent, sent as 42.
  EXPECT_TRUE(sdk().seek(play, 3, 0));  // 3 s of a 7 s playback
  // The stream number is not known in advance, so it is copied from the request itself. What this
  // checks is the action, the value and that there are no further fields.
  EXPECT_EQ(lastArgs("play.control"),
            (nlohmann::json{{"stream", lastArgs("play.control")["stream"]},
                            {"action", "setPosition"},
                            {"value", 42}}));
  EXPECT_TRUE(sdk().stopPlay(play));
  // The lock is dropped again before the sleep. Held across it, it would keep out the late
  // callback this is meant to catch.
  const std::size_t seen = [&] {
    std::lock_guard lock(rec.mutex);
    return rec.blocks.size();
  }();
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(rec.mutex);
  EXPECT_EQ(rec.blocks.size(), seen) << "no data after the stop";
  // Month 13 makes the start time invalid, and the refusal shows as handle 0.
  CmnTime bad = timeOf(2024, 13, 1, 0, 0, 0);
  EXPECT_EQ(sdk().playTime(handle, 1, &bad, &to, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST_F(SdkTest, OwnDownloadWritesTheFileAndReportsItsProgress) {
  const CMN_LONG handle = login();
  ASSERT_GT(handle, 0);
  CmnFileEntry entry = entryOf(handle, "native.dav");
  // As a plug-in hands it on: the device's references and the kind are not needed.
  entry.deviceValue1 = entry.deviceValue2 = 0;
  entry.deviceValue3 = 0;
  entry.recordKind = 0;
  // The process id keeps test processes that run at the same time from sharing one file.
  const fs::path target =
      fs::temp_directory_path() / ("cmn-download-" + std::to_string(::getpid()) + ".dav");
  const CMN_LONG download =
      sdk().download(handle, &entry, target.c_str(), &Recorder::onProgress, &rec);
  ASSERT_GT(download, 0);
  const int size = static_cast<int>(entry.size * 1024);
  ASSERT_TRUE(
      rec.waitFor([&] { return !rec.progress.empty() && rec.progress.back().position == size; }));
  {
    std::lock_guard lock(rec.mutex);
    // Progress may repeat a position but must not go backwards.
    int last = 0;
    for (const auto& p : rec.progress) {
      EXPECT_EQ(p.handle, download);
      EXPECT_EQ(p.total, size);
      EXPECT_GE(p.position, last);
      last = p.position;
    }
  }
  EXPECT_TRUE(sdk().stopPlay(download)) << "ordinal 26 ends downloads too";
  EXPECT_EQ(fs::file_size(target), static_cast<std::uintmax_t>(size));
  // The same path is used for the refused download below, so the old file has to go before its
  // absence can prove anything.
  fs::remove(target);

  EXPECT_EQ(sdk().download(handle, &entry, "/no/such/folder/x.dav", &Recorder::onProgress, &rec),
            0);
  EXPECT_EQ(sdk().lastError(), cmn::testing::kErrFile);
  std::strcpy(entry.name, "missing.dav");
  EXPECT_EQ(sdk().download(handle, &entry, target.c_str(), &Recorder::onProgress, &rec), 0);
  EXPECT_FALSE(fs::exists(target)) << "a refused download leaves no file";
}

}  // namespace
}  // namespace cmntest
