// Feeds every file of a fuzz target's corpus folder (QORV_FUZZ_CORPUS) to its entry
// function: the seeds, and the inputs of crashes once found, so that a fixed fault stays
// fixed in every build, fuzzer or not. A crash or a broken invariant aborts the test
// binary; the line printed before each input names the culprit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

TEST(QORV_FUZZ_SUITE, EveryCorpusInputPasses) {
  namespace fs = std::filesystem;
  const fs::path folder = QORV_FUZZ_CORPUS;
  ASSERT_TRUE(fs::is_directory(folder)) << folder;
  std::vector<fs::path> inputs;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.is_regular_file() && entry.path().filename().string()[0] != '.')
      inputs.push_back(entry.path());
  std::sort(inputs.begin(), inputs.end());
  ASSERT_FALSE(inputs.empty()) << "no inputs in " << folder;
  for (const fs::path& input : inputs) {
    std::ifstream in(input, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    std::printf("replaying %s (%zu bytes)\n", input.filename().c_str(), bytes.size());
    std::fflush(stdout);
    // libFuzzer never passes a null pointer, also for an empty input.
    const std::uint8_t none = 0;
    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.empty() ? &none : bytes.data(), bytes.size()), 0)
        << input;
  }
}
