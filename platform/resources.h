#pragma once
// What the machine lets this process use: memory and cores. Limits come
// from the machine (available memory), the process (address-space limit)
// and its control group (memory limit, CPU quota and affinity).

#include <string>

namespace cylmosaic::platform {

// Bytes this process may still take, and what sets that bound.
struct MemoryBound {
  double bytes = 0;     // 0: nothing could be read (no bound known)
  std::string source;   // "available memory", "address-space limit", "control-group limit"
};

// The smallest of: the machine's available memory (MemAvailable), the
// address space left under RLIMIT_AS, and the room left under the control
// group's memory limit.
MemoryBound usableMemory();

// Parsers of the kernel's text files, pure for tests.
// "MemAvailable:   123 kB" in /proc/meminfo, in bytes; 0 when absent.
double meminfoAvailable(const std::string& meminfo);
// "VmSize:   123 kB" in /proc/self/status, in bytes; 0 when absent.
double statusVmSize(const std::string& status);
// A control-group limit file ("max", or a number of bytes, or v1's huge
// "no limit" value): the limit, or 0 for none.
double cgroupLimit(const std::string& text);

}  // namespace cylmosaic::platform
