/*
 * Produces what a run shows on standard error: a progress line rewritten in place, messages with
 * repeated warnings held back, and the text of the closing summary. MessageBuffer gathers
 * characters into whole lines, counts warnings by kind and passes on what may be shown. Before it
 * writes, it clears the attached ProgressLine, which a later update draws again.
 */
#include "app/progress.h"

#include <algorithm>
#include <iomanip>
#include <sstream>

namespace cylmosaic::app {

ProgressLine::ProgressLine(std::ostream& err, std::size_t total)
    : err_(err), total_(total), start_(std::chrono::steady_clock::now()), last_() {}

void ProgressLine::update(std::size_t done, std::size_t group) {
  const auto now = std::chrono::steady_clock::now();
  // Redraws at most every 100 ms. The first call and the one that reaches the total skip the
  // limit, so the line appears at once and ends on the final count.
  if (drawn_ && done < total_ && now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
  // With 50 of 200 done after 10 s the rate is 5 frames/s and 150 / 5 = 30 s are left. The
  // subtraction is unsigned, so done must not exceed total_.
  const double left = rate > 0 ? static_cast<double>(total_ - done) / rate : 0;
  std::ostringstream line;
  // The return goes back to the line's start, and the escape sequence erases what a longer earlier
  // text left behind.
  line << std::fixed << std::setprecision(1) << "\r" << done << "/" << total_ << " snapshots, group "
       << group << ", " << rate << " frames/s, " << left << " s left\x1b[K";
  err_ << line.str() << std::flush;
  drawn_ = true;
}

void ProgressLine::finish() {
  if (drawn_) err_ << "\n" << std::flush;
  // Makes a second call write nothing, which matters because the destructor calls this too.
  drawn_ = false;
}

void ProgressLine::clear() {
  if (drawn_) err_ << "\r\x1b[K" << std::flush;
  drawn_ = false;
}

namespace {
constexpr const char* kWarningPrefix = "cylmosaic: warning: ";
}  // namespace

// "a12.png: size 640 differs" becomes "size ### differs". Each digit is replaced singly, so 9 and
// 10 give different kinds. Without ": " the whole message is the kind.
std::string warningKind(const std::string& message) {
  const std::string::size_type colon = message.find(": ");
  std::string kind = colon == std::string::npos ? message : message.substr(colon + 2);
  for (char& c : kind) {
    if (c >= '0' && c <= '9') c = '#';
  }
  return kind;
}

MessageBuffer::int_type MessageBuffer::overflow(int_type c) {
  // End of file carries no character; a value other than eof reports success.
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  xsputn(&ch, 1);
  return c;
}

void MessageBuffer::emit(const std::string& text) {
  if (text.empty()) return;
  if (line_) line_->clear();
  err_.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void MessageBuffer::line(const std::string& text) {
  if (text.rfind(kWarningPrefix, 0) == 0) {
    // Cuts the prefix and the final newline, so the text has to end in one.
    const std::string kind =
        warningKind(text.substr(std::char_traits<char>::length(kWarningPrefix), text.size() - 1 -
                                                                                     std::char_traits<char>::length(kWarningPrefix)));
    auto found = std::find_if(kinds_.begin(), kinds_.end(), [&](const auto& k) { return k.first == kind; });
    if (found == kinds_.end()) {
      kinds_.emplace_back(kind, std::make_pair(std::size_t{0}, std::size_t{0}));
      found = kinds_.end() - 1;
    }
    // Counts first, then compares: with a limit of 3 the fourth warning is held back, leaving 4
    // seen and 1 left out.
    if (++found->second.first > shownPerKind_) {
      ++found->second.second;
      return;
    }
  }
  emit(text);
}

// "ab\ncd" sends "ab\n" on and keeps "cd" for the next call. It reports all n characters as taken
// even when a warning is held back, so the stream does not fail.
std::streamsize MessageBuffer::xsputn(const char* s, std::streamsize n) {
  pending_.append(s, static_cast<std::size_t>(n));
  for (std::string::size_type end; (end = pending_.find('\n')) != std::string::npos;) {
    line(pending_.substr(0, end + 1));
    pending_.erase(0, end + 1);
  }
  return n;
}

int MessageBuffer::sync() {
  // A line still open that is no warning (the write's own progress line,
  // rewritten with "\r") goes out at once.
  if (!pending_.empty() && pending_.rfind(kWarningPrefix, 0) != 0 &&
      std::string(kWarningPrefix).rfind(pending_, 0) != 0) {
    // Text that could still grow into a warning, such as "cylmo", is kept back as well, so that it
    // gets counted once its line ends.
    emit(pending_);
    pending_.clear();
  }
  err_.flush();
  return 0;
}

void MessageBuffer::finish() {
  if (!pending_.empty()) {
    emit(pending_);
    pending_.clear();
  }
  for (const auto& [kind, counts] : kinds_) {
    if (counts.second == 0) continue;
    emit(kWarningPrefix + std::to_string(counts.second) + " more warning" + (counts.second == 1 ? "" : "s") +
         " of this kind not shown (" + std::to_string(counts.first) + " in all): " + kind + "\n");
  }
  // Lets the destructor call finish() again without repeating the counts.
  kinds_.clear();
  err_.flush();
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
    // The share is a fraction: 0.125 prints as 12.5 %. The number format is put back to the
    // default afterwards.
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
    // The TIFF is named separately only when it is not itself the result.
    if (!s.tiffPath.empty() && s.tiffPath != s.resultPath) line << " and " << s.tiffPath.string();
    // A large canvas takes a while to write: say how long.
    if (s.canvasOnDisk || !s.tiffPath.empty()) line << " in " << s.writeSeconds << " s";
  } else {
    line << "no mosaic written";
  }
  return line.str();
}

}  // namespace cylmosaic::app
