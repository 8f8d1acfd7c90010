#include "platform/isolated.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include <glib.h>

#include "platform/output_files.h"
#include "platform/vips.h"

namespace cylmosaic::platform {

namespace {

// The child's report: one line per note, then the failure, each marked.
constexpr char kNoteMark = 'N';
constexpr char kFailureMark = 'F';
// What the library said on its way (a warning, an assertion's text before
// its abort), sent at once: the child may not live to report it.
constexpr char kSaidMark = 'L';
constexpr char kProgressMark = 'P';

int childReport = -1;
// The progress function of the work running in this process, if any.
const std::function<void(int)>* hereProgress = nullptr;

void sendSaid(const char* text) {
  if (childReport < 0 || !text) return;
  std::string line(1, kSaidMark);
  line += text;
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  // An assertion's text follows a banner of its own.
  if (line.compare(1, 3, "** ") == 0) line.erase(1, 3);
  if (line.size() == 1) return;
  line += '\n';
  writeFully(childReport, line.data(), line.size());
}

void onLibraryLog(const gchar*, GLogLevelFlags, const gchar* message, gpointer) { sendSaid(message); }

void onLibraryPrint(const gchar* text) {
  // The assertion's banner line ("**") says nothing.
  if (text && std::strcmp(text, "**\n") != 0) sendSaid(text);
}

std::string flattened(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

std::string runHere(const IsolatedWork& work, Notes& notes) {
  try {
    return work(notes);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return flattened(e.what());
  }
}

[[noreturn]] void childMain(int report, const IsolatedWork& work) {
  // The library's messages (and its assertions' last words) go to the
  // parent, which folds them into the failure, not onto standard error.
  childReport = report;
  g_log_set_default_handler(onLibraryLog, nullptr);
  g_set_printerr_handler(onLibraryPrint);
  Notes notes;
  const std::string failure = runHere(work, notes);
  std::string text;
  for (const std::string& note : notes) text += kNoteMark + flattened(note) + '\n';
  if (!failure.empty()) text += kFailureMark + flattened(failure) + '\n';
  const int written = writeFully(report, text.data(), text.size());
  // Nothing of the parent's (static destructors, exit handlers) runs here.
  ::_exit(written != 0 ? 3 : failure.empty() ? 0 : 1);
}

}  // namespace

std::string childEndText(int waitStatus) {
  if (WIFSIGNALED(waitStatus)) {
    const int signal = WTERMSIG(waitStatus);
    return "its process ended with signal " + std::to_string(signal) + ", " + ::strsignal(signal);
  }
  if (WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) != 0) {
    return "its process ended with status " + std::to_string(WEXITSTATUS(waitStatus));
  }
  return {};
}

void reportProgress(int percent) {
  if (childReport >= 0) {
    const std::string line = kProgressMark + std::to_string(percent) + '\n';
    writeFully(childReport, line.data(), line.size());
  } else if (hereProgress && *hereProgress) {
    (*hereProgress)(percent);
  }
}

namespace {

IsolatedOutcome inProcess(const IsolatedWork& work, const std::function<void(int)>& progress) {
  IsolatedOutcome outcome;
  const std::function<void(int)>* outer = hereProgress;
  hereProgress = &progress;
  outcome.failure = runHere(work, outcome.notes);
  hereProgress = outer;
  return outcome;
}

}  // namespace

IsolatedOutcome runIsolated(const IsolatedWork& work, const std::function<void(int)>& progress) {
  if (vipsStarted()) return inProcess(work, progress);
  return runInChild(work, progress);
}

IsolatedOutcome runInChild(const IsolatedWork& work, const std::function<void(int)>& progress) {
  // The child's report, and its standard error: what a library (or a
  // sanitizer) prints there is not the run's to show; its last line tells
  // how a crash came.
  int pipeFds[2] = {-1, -1}, errorFds[2] = {-1, -1};
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return inProcess(work, progress);
  if (::pipe2(errorFds, O_CLOEXEC) != 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return inProcess(work, progress);
  }
  const pid_t child = ::fork();
  if (child < 0) {
    for (int fd : {pipeFds[0], pipeFds[1], errorFds[0], errorFds[1]}) ::close(fd);
    return inProcess(work, progress);
  }
  if (child == 0) {
    ::close(pipeFds[0]);
    ::close(errorFds[0]);
    ::dup2(errorFds[1], STDERR_FILENO);
    ::close(errorFds[1]);
    childMain(pipeFds[1], work);
  }
  ::close(pipeFds[1]);
  ::close(errorFds[1]);
  IsolatedOutcome outcome;
  outcome.inChild = true;
  std::string said, pending, printed, lastPrinted;
  auto take = [&](const std::string& line) {
    if (line.empty()) return;
    if (line[0] == kNoteMark) outcome.notes.push_back(line.substr(1));
    if (line[0] == kFailureMark) outcome.failure = line.substr(1);
    if (line[0] == kSaidMark) said = line.substr(1);
    if (line[0] == kProgressMark && progress) progress(std::atoi(line.c_str() + 1));
  };
  auto keepPrinted = [&] {
    for (std::size_t end; (end = printed.find('\n')) != std::string::npos;) {
      const std::string line = flattened(printed.substr(0, end));
      if (line.find_first_not_of(" =-") != std::string::npos) lastPrinted = line;
      printed.erase(0, end + 1);
    }
  };
  pollfd fds[2] = {{pipeFds[0], POLLIN, 0}, {errorFds[0], POLLIN, 0}};
  char buffer[4096];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (pollfd& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      const ssize_t got = ::read(p.fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ::close(p.fd);
        p.fd = -1;
        continue;
      }
      if (p.fd == pipeFds[0]) {
        pending.append(buffer, static_cast<std::size_t>(got));
        // Lines are taken as they come: progress shows while the child works.
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
          take(pending.substr(0, end));
          pending.erase(0, end + 1);
        }
      } else {
        printed.append(buffer, static_cast<std::size_t>(got));
        keepPrinted();
      }
    }
  }
  take(pending);
  printed += '\n';
  keepPrinted();
  if (said.empty()) said = lastPrinted;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (outcome.failure.empty()) {
    outcome.failure = childEndText(status);
    if (!outcome.failure.empty() && !said.empty()) outcome.failure += ", after: " + said;
  }
  return outcome;
}

}  // namespace cylmosaic::platform
