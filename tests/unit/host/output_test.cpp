// What the user reads: tables, device text made printable, sizes, the JSON document and
// the error line, and progress on a terminal and in a log.
#include <gtest/gtest.h>

#include <sstream>

#include "failure.h"
#include "output.h"
#include "progress.h"

namespace qorv::host::cli {
namespace {

TEST(Table, ColumnsAsWideAsTheirWidestCellInCharacters) {
  Table table({{"#", true}, {"name"}, {"size", true}});
  table.add({"0", "Süd", "1.00 KiB"});
  table.add({"12", "north gate", "5 B"});
  table.add({"3"});  // short rows are padded
  EXPECT_EQ(table.render(), " #  name            size\n"
                            " 0  Süd         1.00 KiB\n"
                            "12  north gate       5 B\n"
                            " 3\n");
}

TEST(Text, DeviceBytesBecomePrintable) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"S\xc3\xbc"
       "d",
       "S\xc3\xbc"
       "d"},                       // UTF-8 stays
      {"\xc4\xcf", "\\xc4\\xcf"},  // a double-byte code page text does not
      {"a\tb\x7f", "a\\x09b\\x7f"},
      {"back\\slash", "back\\x5cslash"},
      {"\xe2\x82", "\\xe2\\x82"},  // cut sequence
      {"\xf8\x88\x80\x80\x80", "\\xf8\\x88\\x80\\x80\\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(printableText(c.in), c.out) << c.in;
  const char field[4] = {'a', 'b', 'c', 'd'};  // no NUL: the field's size bounds it
  EXPECT_EQ(fixedText(field, 4), "abcd");
  EXPECT_EQ(fixedText("ab\0cd", 5), "ab");
  const std::uint8_t bytes[] = {0x01, 0xa0, 0xff};
  EXPECT_EQ(hexBytes(bytes, 3), "01 a0 ff");
}

TEST(Text, SizesAndRates) {
  EXPECT_EQ(formatBytes(0), "0 B");
  EXPECT_EQ(formatBytes(1023), "1023 B");
  EXPECT_EQ(formatBytes(1024), "1.00 KiB");
  EXPECT_EQ(formatBytes(1536 * 1024), "1.50 MiB");
  EXPECT_EQ(formatBitrate(1'970'000), "1.97 Mbit/s");
  EXPECT_EQ(formatBitrate(64'000), "64.0 kbit/s");
  EXPECT_EQ(formatNumber(2.5), "2.5");
  EXPECT_EQ(formatNumber(10), "10");
}

TEST(Output, JsonDocumentCarriesResultAndError) {
  std::ostringstream out, err;
  Output output(out, err, /*json=*/true, /*quiet=*/false, /*terminal=*/false);
  output.doc()["command"] = "login";
  output.line("not in the JSON");
  const Failure failure = hostErrorFailure("Qorv_LoginDevice", -11301);
  output.finish(failure.exitCode(), &failure);
  EXPECT_EQ(err.str(), "qorv-host: Qorv_LoginDevice failed: -11301 wrong password\n");
  const Json doc = Json::parse(out.str());
  EXPECT_EQ(doc["ok"], false);
  EXPECT_EQ(doc["exit_code"], 1);
  EXPECT_EQ(doc["command"], "login");
  EXPECT_EQ(doc["error"]["call"], "Qorv_LoginDevice");
  EXPECT_EQ(doc["error"]["host_error"], -11301);
  EXPECT_EQ(doc["error"]["meaning"], "wrong password");
}

TEST(Output, TextModeWritesLinesAndNoDocument) {
  std::ostringstream out, err;
  Output output(out, err, false, /*quiet=*/true, false);
  output.line("hello");
  output.note("quiet: not shown");
  output.doc()["x"] = 1;
  output.finish(0, nullptr);
  EXPECT_EQ(out.str(), "hello\n");
  EXPECT_EQ(err.str(), "");
  // Text that is not UTF-8 does not break the JSON document.
  std::ostringstream jout;
  Output json(jout, err, true, true, false);
  json.doc()["name"] = std::string("\xc4\xcf");
  json.finish(0, nullptr);
  EXPECT_TRUE(Json::accept(jout.str()));
}

TEST(ProgressBar, PlainLinesAtEachTenthOnly) {
  std::ostringstream err;
  ProgressBar bar(err, "download", /*terminal=*/false, /*enabled=*/true);
  for (double f : {0.0, 0.01, 0.05, 0.1, 0.15, 0.42, 0.42, 1.0, 1.0}) bar.update(f, "x");
  bar.finish("12 KiB");
  EXPECT_EQ(err.str(), "download: 0% x\n"
                       "download: 10% x\n"
                       "download: 40% x\n"
                       "download: 100% x\n"
                       "download: done 12 KiB\n");
}

// A finished bar stands at 100% even when the last report was lower (Brivane's percent
// stops short of 100 before its completion signal).
TEST(ProgressBar, FinishedWorkShowsOneHundredPercent) {
  std::ostringstream plain;
  {
    ProgressBar bar(plain, "rec.raw", false, true);
    bar.update(0.37, "x");
    bar.finish("16 B");
  }
  EXPECT_EQ(plain.str(), "rec.raw: 30% x\nrec.raw: 100%\nrec.raw: done 16 B\n");
  std::ostringstream term;
  {
    ProgressBar bar(term, "rec.raw", true, true);
    bar.update(0.37, "x");
    bar.finish("16 B");
  }
  EXPECT_NE(term.str().find("] 100% 16 B"), std::string::npos) << term.str();
}

TEST(ProgressBar, TransfersShowBytesSpeedAndTimeLeft) {
  using Clock = ProgressBar::Clock;
  const auto t0 = Clock::now();
  std::ostringstream err;
  ProgressBar bar(err, "3 of 144 ch00.raw", false, true);
  bar.transfer(0.0, 0, 8u << 20, t0);
  bar.transfer(0.25, 2u << 20, 8u << 20, t0 + std::chrono::seconds(2));
  bar.transfer(0.5, 4u << 20, std::nullopt, t0 + std::chrono::seconds(4));  // total unknown
  EXPECT_EQ(err.str(), "3 of 144 ch00.raw: 0% 0 B of 8.00 MiB\n"
                       "3 of 144 ch00.raw: 20% 2.00 MiB of 8.00 MiB  1.00 MiB/s  ETA 0:06\n"
                       "3 of 144 ch00.raw: 50% 4.00 MiB  1.00 MiB/s  ETA 0:04\n");
}

TEST(ProgressBar, TerminalBarRedrawsInPlaceAtMostEveryTenthOfASecond) {
  std::ostringstream err;
  using Clock = ProgressBar::Clock;
  const auto t0 = Clock::now();
  {
    ProgressBar bar(err, "live", /*terminal=*/true, true);
    bar.update(0.5, "1 MiB", t0);
    bar.update(0.6, "skipped", t0 + std::chrono::milliseconds(50));
    bar.update(2.0, "", t0 + std::chrono::milliseconds(60));  // clamped, and 100% always drawn
    bar.finish("done");
  }
  const std::string text = err.str();
  EXPECT_EQ(text.find("skipped"), std::string::npos);
  EXPECT_NE(text.find("\rlive [###############...............]  50% 1 MiB\x1b[K"),
            std::string::npos);
  EXPECT_NE(text.find("\rlive [##############################] 100%\x1b[K"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  // A bar left unfinished (the work failed) still ends its line.
  std::ostringstream failed;
  {
    ProgressBar bar(failed, "x", true, true);
    bar.update(0.3, "");
  }
  EXPECT_EQ(failed.str().back(), '\n');
  std::ostringstream off;
  {
    ProgressBar bar(off, "x", true, /*enabled=*/false);
    bar.update(0.3, "");
    bar.finish("y");
  }
  EXPECT_EQ(off.str(), "");
}

}  // namespace
}  // namespace qorv::host::cli
