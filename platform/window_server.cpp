// Preview windows in a child process. The window system ends the process
// whose display connection breaks; with the windows in a child, a lost
// display ends only the child, and the run learns of it when the next image
// cannot be sent.
//
// On the socket, each image is: the window name's length and the name, then
// rows, columns and type (int32 each), then the pixels, row after row.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <opencv2/highgui.hpp>
#include <string>
#include <vector>

#include "platform/windows.h"

extern char** environ;

namespace cylmosaic::platform {

namespace {

bool serverEnabled = false;

// How long a send may wait for the server, and the server for its end.
constexpr long kSendTimeoutSeconds = 10;
constexpr int kEndGraceMilliseconds = 2000;

void showNow(const std::string& window, const cv::Mat& image) {
  cv::imshow(window, image);
  cv::waitKey(1);
}

// Whole buffers over a stream socket; false when the other end is gone.
bool sendAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool receiveAll(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The child process and its socket; the child ends when the socket closes.
class WindowServer {
 public:
  static std::shared_ptr<WindowServer> start() {
    char exe[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (length <= 0) return nullptr;
    exe[length] = '\0';
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
    // Everything the child needs is made before the fork: after it, the
    // child only moves its socket into place and starts the executable.
    const int childEnd = 3;
    std::vector<std::string> env{std::string(kServerVariable) + "=" + std::to_string(childEnd)};
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, kServerVariable, std::strlen(kServerVariable)) != 0) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {exe, nullptr};
    const pid_t pid = ::fork();
    if (pid < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return nullptr;
    }
    if (pid == 0) {
      // dup2 clears close-on-exec on the copy. The window system's own
      // messages stay out of the trace and the run's diagnostics.
      const int devnull = ::open("/dev/null", O_RDWR);
      if (::dup2(fds[1], childEnd) < 0 || devnull < 0 || ::dup2(devnull, 1) < 0 ||
          ::dup2(devnull, 2) < 0) {
        ::_exit(127);
      }
      ::execve(exe, argv, envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    // A server that stops reading (a display that hangs rather than
    // breaks) counts as lost after a while, instead of stopping the run.
    const timeval timeout{kSendTimeoutSeconds, 0};
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    return std::shared_ptr<WindowServer>(new WindowServer(fds[0], pid));
  }

  ~WindowServer() {
    ::close(socket_);
    // The server ends when it reads the end of the socket; one that does
    // not within the grace time is ended.
    int status = 0;
    for (int waited = 0; waited < kEndGraceMilliseconds; waited += 10) {
      if (::waitpid(pid_, &status, WNOHANG) != 0) return;
      ::usleep(10 * 1000);
    }
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  WindowServer(const WindowServer&) = delete;
  WindowServer& operator=(const WindowServer&) = delete;

  // False when the server is gone.
  bool send(const std::string& window, const cv::Mat& image) {
    const cv::Mat pixels = image.isContinuous() ? image : image.clone();
    const std::int32_t head[4] = {static_cast<std::int32_t>(window.size()), pixels.rows, pixels.cols,
                                  pixels.type()};
    return sendAll(socket_, head, sizeof head) && sendAll(socket_, window.data(), window.size()) &&
           sendAll(socket_, pixels.data, pixels.total() * pixels.elemSize());
  }

 private:
  WindowServer(int socket, pid_t pid) : socket_(socket), pid_(pid) {}
  int socket_;
  pid_t pid_;
};

}  // namespace

void enableWindowServer() { serverEnabled = true; }

DisplayFunction windowDisplay() {
  std::shared_ptr<WindowServer> server = serverEnabled ? WindowServer::start() : nullptr;
  if (!server) return showNow;
  return [server](const std::string& window, const cv::Mat& image) {
    if (!server->send(window, image)) throw DisplayLost("the preview windows are gone (display lost)");
  };
}

int serveWindows(int socket) {
  ::unsetenv(kServerVariable);
  // The run may end at any time; a closed socket is the end of the work.
  ::signal(SIGPIPE, SIG_IGN);
  for (;;) {
    std::int32_t head[4];
    if (!receiveAll(socket, head, sizeof head)) return 0;
    const std::int32_t nameLength = head[0], rows = head[1], cols = head[2], type = head[3];
    if (nameLength < 0 || nameLength > 4096 || rows < 0 || cols < 0) return 1;
    std::string window(static_cast<std::size_t>(nameLength), '\0');
    if (!receiveAll(socket, window.data(), window.size())) return 0;
    cv::Mat image(rows, cols, type);
    if (!receiveAll(socket, image.data, image.total() * image.elemSize())) return 0;
    showNow(window, image);
  }
}

}  // namespace cylmosaic::platform
