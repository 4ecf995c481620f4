// The SDK stand-ins' download file: blocks collect in its buffer and reach the system in
// large writes; the close writes the rest and says whether that worked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "qorv_sdk_client/sdk_runtime.h"

namespace {

namespace fs = std::filesystem;

TEST(DownloadFile, BlocksReachTheSystemInLargeWrites) {
  const fs::path path =
      fs::temp_directory_path() / ("qorv-download-file-" + std::to_string(::getpid()));
  qorv::sdk_client::DownloadFile file;
  ASSERT_TRUE(file.open(path.string()));
  const std::vector<std::uint8_t> block(4096, 0x5A);
  // One block fewer than fills kBuffer, so the loop ends with everything still in memory and the
  // file at size 0.
  constexpr std::size_t kBlocks = qorv::sdk_client::DownloadFile::kBuffer / 4096 - 1;
  for (std::size_t i = 0; i < kBlocks; ++i) ASSERT_TRUE(file.append(block));
  EXPECT_EQ(fs::file_size(path), 0u) << "blocks of a few KB stay in the buffer";
  // The first of these blocks still fits into kBuffer and the second goes past it, so some of the
  // data has to go out, whether a write happens at exactly full or only on overflow.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(file.append(block));
  EXPECT_GE(fs::file_size(path), qorv::sdk_client::DownloadFile::kBuffer / 2)
      << "a full buffer goes out";
  EXPECT_TRUE(file.close());
  EXPECT_EQ(fs::file_size(path), (kBlocks + 2) * 4096);
  EXPECT_FALSE(file.close()) << "nothing open any more";
  fs::remove(path);
}

TEST(DownloadFile, CloseReportsBytesThatCouldNotBeWritten) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  qorv::sdk_client::DownloadFile file;
  // This device opens like a file but fails writes with a full disk, so the error can first show
  // when close flushes.
  ASSERT_TRUE(file.open("/dev/full"));
  const std::vector<std::uint8_t> block(1000, 1);
  EXPECT_TRUE(file.append(block)) << "buffered";
  EXPECT_FALSE(file.close()) << "the buffered block met the full disk";
}

}  // namespace
