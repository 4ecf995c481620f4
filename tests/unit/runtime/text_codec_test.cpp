// ANSI (CP936) <-> UTF-8 text conversion.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text_codec.h"

namespace {

std::string toUtf8(const std::string& ansi) {
  std::vector<char> out(2 * ansi.size() + 2, '\x7f');
  char* end = ansiToUtf8(ansi.c_str(), out.data());
  EXPECT_EQ(*end, '\0');
  return std::string(out.data(), end);
}

std::string toAnsi(const std::string& utf8) {
  std::vector<char> out(utf8.size() + 2, '\x7f');
  char* end = utf8ToAnsi(utf8.c_str(), out.data());
  EXPECT_EQ(end[0], '\0');
  EXPECT_EQ(end[1], '\0');
  return std::string(out.data(), end);
}

TEST(TextCodec, AnsiToUtf8) {
  const struct {
    const char* name;
    std::string ansi;
    std::string utf8;
  } cases[] = {
      {"ascii", "camera-01 A", "camera-01 A"},
      {"empty", "", ""},
      {"two CJK characters", "\xD6\xD0\xCE\xC4", "\xE4\xB8\xAD\xE6\x96\x87"},
      // U+03B1 lies in 0x80..0x7FF: exactly two bytes, no NUL before the next character.
      {"alpha then CJK", "A\xA6\xC1\xD6\xD0", "A\xCE\xB1\xE4\xB8\xAD"},
      {"degree sign", "\xA1\xE3", "\xC2\xB0"},
      // A lead byte with nothing after it forms no character and must not read on.
      {"lead byte at the end", "A\xD6", "A"},
  };
  for (const auto& c : cases) EXPECT_EQ(toUtf8(c.ansi), c.utf8) << c.name;
}

TEST(TextCodec, AnsiToUtf8ClearsTheWholeDestination) {
  std::vector<char> out(2 * 3 + 2, '\x7f');
  ansiToUtf8("abc", out.data());
  EXPECT_EQ(std::string(out.data()), "abc");
  for (std::size_t i = 3; i < out.size(); ++i) EXPECT_EQ(out[i], '\0') << i;
}

TEST(TextCodec, Utf8ToAnsi) {
  const struct {
    const char* name;
    std::string utf8;
    std::string ansi;
  } cases[] = {
      {"ascii", "Lobby door", "Lobby door"},
      {"two CJK characters", "\xE4\xB8\xAD\xE6\x96\x87", "\xD6\xD0\xCE\xC4"},
      {"stray continuation byte dropped",
       "A\x80"
       "B\xBF",
       "AB"},
      {"bytes that cannot lead dropped",
       "\xFE"
       "A\xFF",
       "A"},
      // U+14E2D keeps its low 16 bits, U+4E2D.
      {"four-byte sequence", "\xF0\x94\xB8\xAD", "\xD6\xD0"},
      {"sequence cut short by the end", "A\xE4\xB8", "A"},
      {"alpha", "\xCE\xB1", "\xA6\xC1"},
  };
  for (const auto& c : cases) EXPECT_EQ(toAnsi(c.utf8), c.ansi) << c.name;
}

TEST(TextCodec, RoundTripOfMixedText) {
  const std::string ansi = "Cam \xD6\xD0\xCE\xC4 #3 \xA6\xC1";
  EXPECT_EQ(toAnsi(toUtf8(ansi)), ansi);
}

}  // namespace
