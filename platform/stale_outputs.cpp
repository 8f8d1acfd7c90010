/*
 * Tells which outputs of an earlier run the current one left alone, by comparing file identities.
 * stampOutputs has to run before anything is written and untouchedOutputs afterwards, on the same
 * directory.
 */
#include "platform/stale_outputs.h"

#include <sys/stat.h>

namespace cylmosaic::platform {

namespace {

std::string pathOf(const std::string& directory, const std::string& name) {
  return (directory.empty() ? std::string(".") : directory) + "/" + name;
}

bool stamp(const std::string& path, OutputStamp& out) {
  struct stat info {};
  // A link is stamped as itself, not as its target.
  if (::lstat(path.c_str(), &info) != 0) return false;
  out.device = info.st_dev;
  out.inode = info.st_ino;
  out.modified = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
  return true;
}

}  // namespace

std::vector<OutputStamp> stampOutputs(const std::string& directory, const std::vector<std::string>& names) {
  std::vector<OutputStamp> stamps;
  for (const std::string& name : names) {
    OutputStamp s;
    s.name = name;
    // Absent names get no stamp, so a file first created by this run is never reported.
    if (stamp(pathOf(directory, name), s)) stamps.push_back(s);
  }
  return stamps;
}

std::vector<std::string> untouchedOutputs(const std::string& directory, const std::vector<OutputStamp>& before) {
  std::vector<std::string> untouched;
  for (const OutputStamp& old : before) {
    OutputStamp now;
    if (!stamp(pathOf(directory, old.name), now)) continue;
    // A renamed-in file differs by inode, one rewritten in place by its time.
    if (now.device == old.device && now.inode == old.inode && now.modified == old.modified) {
      untouched.push_back(old.name);
    }
  }
  return untouched;
}

}  // namespace cylmosaic::platform
