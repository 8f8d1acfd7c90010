#include "app/progress.h"

#include <algorithm>
#include <iomanip>
#include <sstream>

namespace cylmosaic::app {

ProgressLine::ProgressLine(std::ostream& err, std::size_t total)
    : err_(err), total_(total), start_(std::chrono::steady_clock::now()), last_() {}

void ProgressLine::update(std::size_t done, std::size_t group) {
  const auto now = std::chrono::steady_clock::now();
  if (drawn_ && done < total_ && now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
  const double left = rate > 0 ? static_cast<double>(total_ - done) / rate : 0;
  std::ostringstream line;
  line << std::fixed << std::setprecision(1) << "\r" << done << "/" << total_ << " snapshots, group "
       << group << ", " << rate << " frames/s, " << left << " s left\x1b[K";
  err_ << line.str() << std::flush;
  drawn_ = true;
}

void ProgressLine::finish() {
  if (drawn_) err_ << "\n" << std::flush;
  drawn_ = false;
}

void ProgressLine::clear() {
  if (drawn_) err_ << "\r\x1b[K" << std::flush;
  drawn_ = false;
}

MessageBuffer::int_type MessageBuffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  xsputn(&ch, 1);
  return c;
}

std::streamsize MessageBuffer::xsputn(const char* s, std::streamsize n) {
  if (line_) line_->clear();
  err_.write(s, n);
  return n;
}

int MessageBuffer::sync() {
  err_.flush();
  return 0;
}

std::string summaryLine(const RunSummary& s, double seconds) {
  std::ostringstream line;
  line << "cylmosaic: " << s.loaded << " snapshots loaded, " << s.groups << " groups, "
       << s.singletons << " singletons; " << s.placed << " placed, " << s.registered
       << " registered, " << s.skipped << " skipped; ";
  if (s.globalRegistration) {
    line << "links " << s.linksKept << " kept, " << s.linksDropped << " dropped";
    if (!s.closureErrors.empty()) {
      const double largest = *std::max_element(s.closureErrors.begin(), s.closureErrors.end());
      line << ", largest closure error " << std::setprecision(3) << largest << " px";
    }
    line << "; " << s.linkBlocks << (s.linkBlocks == 1 ? " block, " : " blocks, ") << s.framesWithoutKeptLink
         << " frames without a kept link (" << s.unlinkedFrames << " unlinked), " << s.brokenRings
         << " broken rings, " << std::fixed << std::setprecision(1) << 100 * s.droppedLinkShare
         << " % of the measured links dropped; " << std::defaultfloat << std::setprecision(6);
  }
  if (s.composed) {
    line << "canvas " << s.canvasSize.width << " x " << s.canvasSize.height << "; ";
  } else {
    line << "no canvas; ";
  }
  line << std::fixed << std::setprecision(2) << seconds << " s; ";
  if (s.resultWritten) {
    line << "mosaic written to " << s.resultPath.string();
    if (!s.tiffPath.empty() && s.tiffPath != s.resultPath) line << " and " << s.tiffPath.string();
    // A large canvas takes a while to write: say how long.
    if (s.canvasOnDisk || !s.tiffPath.empty()) line << " in " << s.writeSeconds << " s";
  } else {
    line << "no mosaic written";
  }
  return line.str();
}

}  // namespace cylmosaic::app
