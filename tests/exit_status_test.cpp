// The one mapping from a run's failures and outcomes to the tool's exit
// statuses: each kind of failure, raised where it arises, has its status.

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <opencv2/core.hpp>
#include <stdexcept>
#include <string>

#include "app/exit_status.h"
#include "catalogue/errors.h"
#include "storage/errors.h"
#include "support/names.h"

namespace {

using cylmosaic::Failure;
using cylmosaic::RunError;
using cylmosaic::storage::StorageError;

// One row of the failure table. The row holds a callable that throws, not an exception object, so
// rows can throw unrelated types and a derived exception is not sliced to its base by being
// stored.
struct FailureCase {
  const char* name;
  std::function<void()> raise;
  int status;
};

class FailureStatuses : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureStatuses, AreGivenByTheAppAlone) {
  try {
    GetParam().raise();
    // Reached only when raise returns normally. Without it, a row that throws nothing would pass
    // with no status checked.
    FAIL() << "nothing thrown";
  } catch (const std::exception& e) {
    // The catch is by reference, so the dynamic type survives and a StorageError can be told from
    // a bad_alloc here. The message is printed only on a mismatch.
    EXPECT_EQ(cylmosaic::app::exitStatusOf(e), GetParam().status) << e.what();
  }
}

// The same shortage maps differently by how it arrives: a bare std::bad_alloc gives 2, while a
// RunError carrying OutOfMemory gives 4. The two storage kinds also split, NoRoom to 2 and
// FileFailed to 4.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FailureStatuses,
    ::testing::Values(
        FailureCase{"BadInput", [] { throw cylmosaic::fileError("a.json", "not valid JSON"); }, 2},
        // Logs and evaluation images are written by then: the outputs are
        // incomplete, so it is an output failure whatever stopped the run.
        FailureCase{"OutOfMemoryMidRun", [] { throw RunError(Failure::OutOfMemory, "b.json: out of memory"); }, 4},
        FailureCase{"OutputFailed", [] { throw RunError(Failure::OutputFailed, "b.png: worker failed"); }, 4},
        FailureCase{"NoRoomForTheCanvasFile",
                    [] { throw StorageError(StorageError::Kind::NoRoom, "/scratch", "not enough free space"); }, 2},
        FailureCase{"CanvasFileFailed",
                    [] { throw StorageError(StorageError::Kind::FileFailed, "/scratch/c.raw", "EIO"); }, 4},
        FailureCase{"AllocationBeforeTheRunWrote", [] { throw std::bad_alloc(); }, 2},
        FailureCase{"LibraryRejection", [] { throw cv::Exception(cv::Error::StsBadArg, "bad", "f", "x.cpp", 1); }, 2},
        FailureCase{"AnythingElse", [] { throw std::runtime_error("odd"); }, 2}),
    fixtures::ByName());

TEST(FailureKinds, AnAllocationFailureIsOutOfMemoryAnythingElseAnOutputFailure) {
  EXPECT_EQ(cylmosaic::stoppedBy(std::bad_alloc()), Failure::OutOfMemory);
  // OpenCV reports a failed allocation with its own exception type, so the error code has to be
  // looked at: StsNoMem counts as out of memory, while StsBadArg in the same type is an output
  // failure.
  EXPECT_EQ(cylmosaic::stoppedBy(cv::Exception(cv::Error::StsNoMem, "no memory", "f", "x.cpp", 1)),
            Failure::OutOfMemory);
  EXPECT_EQ(cylmosaic::stoppedBy(cv::Exception(cv::Error::StsBadArg, "bad", "f", "x.cpp", 1)),
            Failure::OutputFailed);
  EXPECT_EQ(cylmosaic::stoppedBy(std::runtime_error("disk")), Failure::OutputFailed);
}

TEST(StorageErrors, NameTheFileAndTheCause) {
  const StorageError e(StorageError::Kind::FileFailed, "/scratch/c.raw", "cannot size the canvas file (EIO)");
  EXPECT_EQ(std::string(e.what()), "/scratch/c.raw: cannot size the canvas file (EIO)");
  EXPECT_EQ(e.path(), "/scratch/c.raw");
}

// One row of the outcome table: set edits a summary already marked as composed, so a row states
// only its difference from a successful run.
struct SummaryCase {
  const char* name;
  std::function<void(cylmosaic::RunSummary&)> set;
  int status;
};

class SummaryStatuses : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(SummaryStatuses, TakeTheHighestThatApplies) {
  cylmosaic::RunSummary summary;
  summary.composed = true;
  // Must follow the assignment to composed, or NothingComposed would have its false overwritten
  // and yield 0 instead of 1.
  GetParam().set(summary);
  EXPECT_EQ(cylmosaic::app::exitStatusOf(summary), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, SummaryStatuses,
    ::testing::Values(
        SummaryCase{"Built", [](cylmosaic::RunSummary&) {}, 0},
        SummaryCase{"NothingComposed", [](cylmosaic::RunSummary& s) { s.composed = false; }, 1},
        SummaryCase{"Skipped", [](cylmosaic::RunSummary& s) { s.skipped = 1; }, 3},
        SummaryCase{"Shadowed", [](cylmosaic::RunSummary& s) { s.shadowed = 2; }, 3},
        SummaryCase{"WriteFailed", [](cylmosaic::RunSummary& s) { s.writeFailed = true; }, 4},
        SummaryCase{"SkippedAndWriteFailed",
                    [](cylmosaic::RunSummary& s) {
                      // Skipped alone gives 3 and a failed write alone gives 4; together they give
                      // 4, so statuses are neither added nor decided by the first problem.
                      s.skipped = 1;
                      s.writeFailed = true;
                    },
                    4}),
    fixtures::ByName());

}  // namespace
