#pragma once
// Putting a finished folder in place of an earlier one without ever losing
// the earlier one: swapped in one step where the file system can, else set
// aside, the new one moved in, and the earlier one put back when it cannot.

#include <filesystem>
#include <functional>
#include <string>

namespace cylmosaic::viewer {

// rename(2) with renameat2's flags (0, or RENAME_EXCHANGE): 0, or -1 with
// errno set. Replaceable so that tests can make a step fail.
using RenameCall = std::function<int(const std::string& from, const std::string& to, unsigned flags)>;
int systemRename(const std::string& from, const std::string& to, unsigned flags);

struct Replacement {
  std::string error;       // empty: the fresh folder is at target
  bool exchanged = false;  // the earlier folder now stands at the fresh folder's path
};

// Moves the folder `fresh` to `target`. An earlier `target` is exchanged
// with it where renameat2 can; else it is moved to an empty folder of a
// fresh name "<asidePrefix>XXXXXX" beside it (removed by nothing while it
// holds the earlier one), and removed once the fresh folder is in place or
// moved back when it cannot be. When even that fails, the error names the
// folder that holds the earlier one.
Replacement replaceFolder(const std::filesystem::path& fresh, const std::filesystem::path& target,
                          const std::string& asidePrefix, const RenameCall& rename = systemRename);

// A run ended between the two steps of the set-aside left the earlier
// folder at "<asidePrefix>XXXXXX" and nothing at `target`: moves the newest
// such folder back. Returns whether one was.
bool restoreSetAside(const std::filesystem::path& directory, const std::filesystem::path& target,
                     const std::string& asidePrefix);

}  // namespace cylmosaic::viewer
