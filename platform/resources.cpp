#include "platform/resources.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <vector>

namespace cylmosaic::platform {

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// "<name>:  <n> kB" in a kernel status text, in bytes.
double kibField(const std::string& text, const std::string& name) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, name.size() + 1, name + ":") != 0) continue;
    std::istringstream fields(line.substr(name.size() + 1));
    double kib = 0;
    if (fields >> kib) return kib * 1024;
  }
  return 0;
}

// Limits above this are the kernel's way of saying "none" (v1 prints
// 9223372036854771712).
constexpr double kNoLimit = 1e18;

// The control-group folders that may hold this process's limits, innermost
// first: the process's own group under each mount (v2, then v1), and the
// mount's root, which is the process's group inside a container.
std::vector<std::string> cgroupDirs(const std::string& controller) {
  std::vector<std::string> dirs;
  std::istringstream lines(readFile("/proc/self/cgroup"));
  std::string line;
  while (std::getline(lines, line)) {
    // "<id>:<controllers>:<path>"
    const auto a = line.find(':');
    const auto b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    const std::string path = line.substr(b + 1);
    if (controllers.empty()) {
      dirs.push_back("/sys/fs/cgroup" + path);
    } else if (("," + controllers + ",").find("," + controller + ",") != std::string::npos) {
      dirs.push_back("/sys/fs/cgroup/" + controller + path);
    }
  }
  dirs.push_back("/sys/fs/cgroup");
  dirs.push_back("/sys/fs/cgroup/" + controller);
  return dirs;
}

// Room left under the memory limit of this process's control group, or 0.
double cgroupMemoryRoom() {
  for (const std::string& dir : cgroupDirs("memory")) {
    const std::string v2 = readFile(dir + "/memory.max");
    if (!v2.empty()) {
      const double limit = cgroupLimit(v2);
      if (limit <= 0) return 0;
      const double used = cgroupLimit(readFile(dir + "/memory.current"));
      return std::max(limit - used, 1.0);
    }
    const std::string v1 = readFile(dir + "/memory.limit_in_bytes");
    if (!v1.empty()) {
      const double limit = cgroupLimit(v1);
      if (limit <= 0) return 0;
      const double used = cgroupLimit(readFile(dir + "/memory.usage_in_bytes"));
      return std::max(limit - used, 1.0);
    }
  }
  return 0;
}

}  // namespace

double meminfoAvailable(const std::string& meminfo) { return kibField(meminfo, "MemAvailable"); }

double statusVmSize(const std::string& status) { return kibField(status, "VmSize"); }

double cgroupLimit(const std::string& text) {
  std::istringstream in(text);
  std::string word;
  if (!(in >> word) || word == "max") return 0;
  char* end = nullptr;
  const double value = std::strtod(word.c_str(), &end);
  if (end == word.c_str() || !std::isfinite(value) || value <= 0 || value >= kNoLimit) return 0;
  return value;
}

MemoryBound usableMemory() {
  MemoryBound bound;
  auto consider = [&bound](double bytes, const char* source) {
    if (bytes > 0 && (bound.bytes == 0 || bytes < bound.bytes)) {
      bound.bytes = bytes;
      bound.source = source;
    }
  };
  consider(meminfoAvailable(readFile("/proc/meminfo")), "available memory");
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const double left =
        static_cast<double>(limit.rlim_cur) - statusVmSize(readFile("/proc/self/status"));
    consider(std::max(left, 1.0), "address-space limit");
  }
  consider(cgroupMemoryRoom(), "control-group limit");
  return bound;
}

}  // namespace cylmosaic::platform
