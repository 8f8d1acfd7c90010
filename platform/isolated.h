#pragma once
// Work that can take its process down with it: libvips writes a full
// disk's error into a crash in some versions (a fault in the TIFF writer's
// close, an assertion in the tile pyramid's folder writer). Such work runs
// in a child process of its own, so that a crash or an abort there becomes
// one error of the run, which goes on to clean up after it.

#include <functional>
#include <string>
#include <vector>

namespace cylmosaic::platform {

// What the work hands back besides its failure: notes for standard error.
using Notes = std::vector<std::string>;

// The work: "" or the cause of its failure, and notes on the way.
using IsolatedWork = std::function<std::string(Notes& notes)>;

struct IsolatedOutcome {
  std::string failure;  // "" when the work succeeded
  Notes notes;
  bool inChild = false;  // false: it ran in this process
};

// Runs `work` in a forked child and waits for it. The child shares the
// parent's memory as it was at the fork (copy on write) and open files. A
// child ended by a signal or by an exit without a word gives a failure
// naming the signal or the status. Where no child can be started
// (a process limit), or where libvips has started in this process (its
// pool's threads would be missing in a child), the work runs here instead.
// `progress` hears, in this process, what the work passes to
// reportProgress() as it goes.
IsolatedOutcome runIsolated(const IsolatedWork& work, const std::function<void(int percent)>& progress = {});

// The same, in a child whenever one can be started, libvips or not. The
// library's messages there (warnings, an assertion's text before its
// abort) are not printed: the last of them ends a crash's failure text.
IsolatedOutcome runInChild(const IsolatedWork& work, const std::function<void(int percent)>& progress = {});

// From inside the work: percent done, for the `progress` of runIsolated.
void reportProgress(int percent);

// The failure text for a child that ended (a waitpid status) without
// saying why; "" for a clean exit.
std::string childEndText(int waitStatus);

}  // namespace cylmosaic::platform
