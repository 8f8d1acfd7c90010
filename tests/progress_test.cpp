// The summary line and the progress line on standard error.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "app/progress.h"

using cylmosaic::MemberPlace;
using cylmosaic::RegistrationRecord;
using cylmosaic::RunSettings;
using cylmosaic::RunSummary;

namespace {

// Pins the exact text that users see on standard error: the closing summary, the progress line
// that is redrawn in place, and the cut applied to floods of repeated warnings. The summary tests
// fill a RunSummary by hand and compare wording and rounding. The other tests write into a string
// stream and then examine its characters or its lines, so a change of wording in the program has
// to be made here too.
TEST(Summary, NamesEveryCountAndTheResult) {
  RunSummary s;
  s.loaded = 9;
  s.groups = 2;
  s.singletons = 1;
  s.placed = 2;
  s.registered = 5;
  s.skipped = 1;
  s.composed = true;
  s.canvasSize = {10010, 2230};
  s.resultWritten = true;
  s.resultPath = "out/result0GIOJSDFI.png";
  EXPECT_EQ(cylmosaic::app::summaryLine(s, 3.14159),
            "cylmosaic: 9 snapshots loaded, 2 groups, 1 singletons; 2 placed, 5 registered, 1 "
            "skipped; canvas 10010 x 2230; 3.14 s; mosaic written to out/result0GIOJSDFI.png");
  // The result path stays set, yet the line must now say that no mosaic was written: the flags
  // decide the wording, not the path.
  s.composed = false;
  s.resultWritten = false;
  EXPECT_NE(cylmosaic::app::summaryLine(s, 0).find("no canvas; 0.00 s; no mosaic written"),
            std::string::npos);
}

// Global mode: the links, then what the link graph came to.
TEST(Summary, GlobalModeNamesTheLinkGraph) {
  RunSummary s;
  s.loaded = 20;
  s.groups = 1;
  s.placed = 1;
  s.registered = 19;
  s.composed = true;
  s.canvasSize = {5390, 1539};
  s.resultWritten = true;
  s.resultPath = "result0GIOJSDFI.png";
  s.globalRegistration = true;
  s.linksKept = 48;
  s.linksDropped = 12;
  // Only the largest error is named, to three decimals: 0.1852 becomes 0.185.
  s.closureErrors = {0.1852, 0.05};
  s.linkBlocks = 2;
  s.framesWithoutKeptLink = 3;
  s.unlinkedFrames = 1;
  s.brokenRings = 1;
  // Agrees with the counts above: 12 dropped of 48 + 12 measured links is 0.2, printed as 20.0 %.
  s.droppedLinkShare = 0.2;
  EXPECT_EQ(cylmosaic::app::summaryLine(s, 2.5),
            "cylmosaic: 20 snapshots loaded, 1 groups, 0 singletons; 1 placed, 19 registered, 0 skipped; links 48 "
            "kept, 12 dropped, largest closure error 0.185 px; 2 blocks, 3 frames without a kept link (1 unlinked), "
            "1 broken rings, 20.0 % of the measured links dropped; canvas 5390 x 1539; 2.50 s; mosaic written to "
            "result0GIOJSDFI.png");
  // One block takes the singular, and with no closure errors the phrase about the largest one
  // disappears instead of showing a zero.
  s.linkBlocks = 1;
  s.closureErrors.clear();
  EXPECT_NE(cylmosaic::app::summaryLine(s, 2.5).find("links 48 kept, 12 dropped; 1 block, 3 frames"),
            std::string::npos);
}

TEST(Progress, RewritesOneLineAndEndsIt) {
  std::ostringstream err;
  cylmosaic::app::ProgressLine line(err, 4);
  line.update(1, 1);
  line.update(4, 2);  // the last update is always drawn
  line.finish();
  const std::string text = err.str();
  EXPECT_EQ(text.front(), '\r');
  EXPECT_NE(text.find("1/4 snapshots, group 1"), std::string::npos) << text;
  EXPECT_NE(text.find("4/4 snapshots, group 2"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');
  // The updates must not end the line themselves; the single newline comes from finish().
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

// 100,000 members without images once gave 100,080 warning lines: after
// the first of a kind, the rest of that kind are counted, and one line at
// the end says how many were not shown.
struct FloodCase {
  const char* name;
  // How many warnings of one kind are let through before the rest are only counted.
  std::size_t shown;
  int imagesMissing, damaged;
  // The lines the output must end with, in order, the open progress line included.
  std::vector<std::string> lastLines;
};

class WarningFlood : public ::testing::TestWithParam<FloodCase> {};

TEST_P(WarningFlood, IsCutToAFewOfEachKindAndACount) {
  const FloodCase& c = GetParam();
  std::ostringstream err;
  {
    // Declared before the stream that writes through it, so it is destroyed after that stream.
    cylmosaic::app::MessageBuffer buffer(err, c.shown);
    std::ostream messages(&buffer);
    for (int i = 0; i < c.imagesMissing; ++i) {
      messages << "cylmosaic: warning: /s/snap_" << i << ".png: cannot read image; member skipped" << std::endl;
      // A different message in the middle of the flood, written only when there are at least two
      // missing images. It must come through once, whatever happens to the warnings around it.
      if (i == 1) messages << "cylmosaic: note: something else" << std::endl;
    }
    for (int i = 0; i < c.damaged; ++i) {
      // The declared width differs in each message (9000, 9001, ...), yet all must fall under one
      // kind. That works only if digits are set aside when kinds are compared, which is why the
      // count line shows #### in their place.
      messages << "cylmosaic: warning: /s/d" << i << ".png: image declares " << 9000 + i << " x 9000 pixels"
               << std::endl;
    }
    messages << "\rwriting result.tif: 50 %" << std::flush;  // an open line goes out at once
    // Checked before the newline is sent, since a progress line held back until its end would be
    // of no use.
    EXPECT_NE(err.str().find("\rwriting result.tif: 50 %"), std::string::npos);
    // Ends the open line, so that the counts written by finish() start on lines of their own.
    messages << "\n" << std::flush;
    buffer.finish();
  }
  std::vector<std::string> got;
  std::stringstream s(err.str());
  // Splits at newlines only, so the carriage return stays at the front of the progress line, as
  // the expected lines have it.
  for (std::string line; std::getline(s, line);) got.push_back(line);
  const auto count = [&](const std::string& text) {
    return std::count_if(got.begin(), got.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  // The count line repeats the warning's text and so matches too: with 100000 missing and a limit
  // of 20, that is 20 + 1 = 21 lines. With exactly 20 missing there is no count line, and 20
  // match.
  EXPECT_EQ(count("cannot read image; member skipped"),
            std::min<long>(c.imagesMissing, static_cast<long>(c.shown)) + (c.imagesMissing > static_cast<int>(c.shown)));
  EXPECT_EQ(count("something else"), c.imagesMissing > 1 ? 1 : 0);
  // Must stop the test here: with fewer lines than expected, the subtraction below would step
  // before the start of the vector.
  ASSERT_GE(got.size(), c.lastLines.size());
  const std::vector<std::string> tail(got.end() - static_cast<long>(c.lastLines.size()), got.end());
  EXPECT_EQ(tail, c.lastLines);
}

// The first case sits exactly on the limit, where nothing is cut. In the second, 100000 - 20
// leaves 99980 not shown. In the third each kind has its own limit of 2, leaving 3 - 2 = 1
// (singular "warning") and 5 - 2 = 3, with the kind that appeared first reported first.
INSTANTIATE_TEST_SUITE_P(
    Kinds, WarningFlood,
    ::testing::Values(
        FloodCase{"fewerThanTheLimit", 20, 20, 0, {"\rwriting result.tif: 50 %"}},
        FloodCase{"oneKindOver",
                  20,
                  100000,
                  0,
                  {"\rwriting result.tif: 50 %",
                   "cylmosaic: warning: 99980 more warnings of this kind not shown (100000 in all): cannot read "
                   "image; member skipped"}},
        FloodCase{"twoKindsNumbersAside",
                  2,
                  3,
                  5,
                  {"\rwriting result.tif: 50 %",
                   "cylmosaic: warning: 1 more warning of this kind not shown (3 in all): cannot read image; member "
                   "skipped",
                   "cylmosaic: warning: 3 more warnings of this kind not shown (5 in all): image declares #### x "
                   "#### pixels"}}),
    [](const testing::TestParamInfo<FloodCase>& p) { return std::string(p.param.name); });

}  // namespace
