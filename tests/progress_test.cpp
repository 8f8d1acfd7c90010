// The summary line and the progress line on standard error.

#include <gtest/gtest.h>

#include <sstream>

#include "app/progress.h"

using cylmosaic::MemberPlace;
using cylmosaic::RegistrationRecord;
using cylmosaic::RunSettings;
using cylmosaic::RunSummary;

namespace {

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
  s.composed = false;
  s.resultWritten = false;
  EXPECT_NE(cylmosaic::app::summaryLine(s, 0).find("no canvas; 0.00 s; no mosaic written"),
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
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

}  // namespace
