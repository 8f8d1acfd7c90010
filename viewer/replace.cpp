// A folder put in place of an earlier one, never losing the earlier one.

#include "viewer/replace.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace cylmosaic::viewer {

namespace {

std::string errnoText(int error) { return std::strerror(error); }

bool isSetAsideName(const std::string& name, const std::string& prefix) {
  return name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

int systemRename(const std::string& from, const std::string& to, unsigned flags) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags);
}

Replacement replaceFolder(const fs::path& fresh, const fs::path& target, const std::string& asidePrefix,
                          const RenameCall& rename) {
  Replacement r;
  std::error_code ec;
  const bool hadOne = fs::exists(fs::symlink_status(target, ec));
  if (!hadOne) {
    if (rename(fresh.string(), target.string(), 0) != 0) {
      r.error = "cannot rename " + fresh.string() + " into place (" + errnoText(errno) + ")";
    }
    return r;
  }
  // One step: at every moment the target holds the earlier folder or the new one.
  if (rename(fresh.string(), target.string(), RENAME_EXCHANGE) == 0) {
    r.exchanged = true;
    return r;
  }
  const int exchangeError = errno;
  if (exchangeError != EINVAL && exchangeError != ENOSYS && exchangeError != ENOTSUP) {
    r.error = "cannot exchange the earlier viewer with " + fresh.string() + " (" + errnoText(exchangeError) + ")";
    return r;
  }
  // Two steps. The folder that holds the earlier one meanwhile is no
  // temporary: neither a signal nor a sweep removes it, and a later run puts
  // it back when nothing stands at the target (restoreSetAside).
  const std::string pattern = (target.parent_path().empty() ? fs::path(".") : target.parent_path()).string() +
                              "/" + asidePrefix + "XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (!::mkdtemp(name.data())) {
    r.error = "cannot create a folder beside it (" + errnoText(errno) + ")";
    return r;
  }
  const std::string aside = name.data();
  if (rename(target.string(), aside, 0) != 0) {
    r.error = "cannot move the earlier viewer aside (" + errnoText(errno) + ")";
    ::rmdir(aside.c_str());
    return r;
  }
  if (rename(fresh.string(), target.string(), 0) == 0) {
    fs::remove_all(aside, ec);
    return r;
  }
  const int moveError = errno;
  r.error = "cannot rename " + fresh.string() + " into place (" + errnoText(moveError) + ")";
  if (rename(aside, target.string(), 0) != 0) {
    r.error += "; the earlier viewer could not be moved back (" + errnoText(errno) + ") and is kept in " + aside;
  }
  return r;
}

bool restoreSetAside(const fs::path& directory, const fs::path& target, const std::string& asidePrefix) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(target, ec))) return false;
  fs::path newest;
  fs::file_time_type newestTime{};
  for (fs::directory_iterator it(directory.empty() ? fs::path(".") : directory, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!isSetAsideName(it->path().filename().string(), asidePrefix)) continue;
    std::error_code e;
    if (!fs::is_directory(fs::symlink_status(it->path(), e)) || fs::is_empty(it->path(), e)) continue;
    const fs::file_time_type t = fs::last_write_time(it->path(), e);
    if (newest.empty() || t > newestTime) {
      newest = it->path();
      newestTime = t;
    }
  }
  if (newest.empty()) return false;
  return ::rename(newest.c_str(), target.c_str()) == 0;
}

}  // namespace cylmosaic::viewer
