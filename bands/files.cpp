// The work directory of a staged run: the plan, each band's links, the
// solve, each band's composed part. Binary files with a kind, the hash of
// the inputs they were made from, their payload and an end mark; each
// written under a temporary name and renamed into place when whole.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <sstream>

#include "bands/bands.h"
#include "bands/constants.h"
#include "catalogue/constants.h"
#include "catalogue/errors.h"
#include "mosaic/frame.h"
#include "platform/temporaries.h"

namespace fs = std::filesystem;

namespace cylmosaic::bands {

// Stores the result of each stage in the work directory and runs the stages from those files. The
// order is writePlan, runLinksStage for each band, runSolveStage, runComposeStage for each band,
// then readSolve and readParts. The header hashes form a chain: the plan's bytes go into each
// links file's hash, the links files' bytes into the solve's, and the plan's and solve's hashes
// into each part's, so a stage can tell when its input has changed. Values are stored in the
// machine's own byte order and sizes, so all stages need the same layout.
std::uint64_t hashBytes(const std::string& bytes, std::uint64_t seed) {
  // FNV-1a over 8-byte words, then the tail; enough to tell inputs apart.
  std::uint64_t h = 0xcbf29ce484222325ull ^ seed;
  const std::size_t words = bytes.size() / 8;
  for (std::size_t k = 0; k < words; ++k) {
    std::uint64_t v;
    // Copied rather than read through a cast pointer, because the string's bytes need not be
    // aligned for a 64-bit load. A string of 20 bytes gives two words here and four tail bytes
    // below.
    std::memcpy(&v, bytes.data() + 8 * k, 8);
    h = (h ^ v) * 0x100000001b3ull;
    // Multiplication carries a change only towards the higher bits; this shift brings the high
    // bits back down so that they affect the low ones too.
    h ^= h >> 29;
  }
  for (std::size_t k = 8 * words; k < bytes.size(); ++k) {
    h = (h ^ static_cast<unsigned char>(bytes[k])) * 0x100000001b3ull;
  }
  return h ^ bytes.size();
}

std::string linksFile(std::size_t band) { return "links-" + std::to_string(band) + ".bin"; }
std::string partFile(std::size_t band) { return "part-" + std::to_string(band) + ".bin"; }

namespace {

// Collects a file's content in memory as raw bytes. Values go in one by one, so no struct padding
// reaches the file and equal values give equal bytes, which the hashes and the comparison in
// writePlan rely on.
class Writer {
 public:
  // Meant for plain numbers, as it copies the object's memory. The type of the argument fixes the
  // width in the file, so the matching Reader::get must name the same type.
  template <class T>
  void put(const T& v) {
    bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  // Chosen over the template for strings. The length goes first, so the text may hold any bytes
  // and needs no terminator.
  void put(const std::string& s) {
    put<std::uint64_t>(s.size());
    bytes += s;
  }
  std::string bytes;
};

// Walks through the bytes of a stage file; the calls must mirror the order and types of the
// Writer's calls. It keeps a reference to the bytes, so the string must outlive the reader.
class Reader {
 public:
  Reader(const std::string& bytes, std::string file) : bytes_(bytes), file_(std::move(file)) {}
  template <class T>
  T get() {
    T v;
    need(sizeof v);
    std::memcpy(&v, bytes_.data() + at_, sizeof v);
    at_ += sizeof v;
    return v;
  }
  std::string text() {
    const std::uint64_t n = get<std::uint64_t>();
    need(n);
    std::string s = bytes_.substr(at_, n);
    at_ += n;
    return s;
  }
  void need(std::uint64_t n) const {
    // Every advance of at_ is checked here first, so at_ stays within the size and the subtraction
    // cannot wrap. Adding n to at_ instead could overflow when a damaged file gives a huge length.
    if (n > bytes_.size() - at_) throw fileError(file_, "cut short: not a whole stage file");
  }
  std::size_t at() const { return at_; }

 private:
  const std::string& bytes_;
  std::string file_;
  std::size_t at_ = 0;
};

// An empty file gives an empty string, not an error here; the header checks refuse it afterwards.
std::string readWhole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw fileError(file.string(), "cannot be read");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The header of a stage file: its kind and the hash of its inputs.
void putHeader(Writer& w, const char* kind, std::uint64_t inputs) {
  // The header takes 8 + 4 + 8 = 20 bytes. upToDate, readSolvedPlaces and readParts work out
  // offsets from this layout, so they must change together with it.
  w.bytes.append(kind, kStageKindLength);
  w.put(kStageFormat);
  w.put(inputs);
}

// Leaves the reader in front of the inputs hash, so every caller has to read that hash before the
// payload.
void checkHeader(Reader& r, const std::string& bytes, const char* kind, const std::string& file) {
  r.need(kStageKindLength);
  if (bytes.compare(0, kStageKindLength, kind) != 0) throw fileError(file, std::string("not a ") + kind + " file");
  // The kind was compared in `bytes` directly; this only steps over it.
  r.get<std::array<char, kStageKindLength>>();
  if (r.get<std::uint32_t>() != kStageFormat) throw fileError(file, "written by another version of the stages");
}

// True when `file` is whole (header and end mark) and made from `inputs`.
bool upToDate(const fs::path& file, const char* kind, std::uint64_t inputs) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  char head[kStageKindLength + sizeof(std::uint32_t) + sizeof(std::uint64_t)];
  if (!in.read(head, sizeof head)) return false;
  if (std::memcmp(head, kind, kStageKindLength) != 0) return false;
  std::uint32_t format;
  std::uint64_t hash;
  std::memcpy(&format, head + kStageKindLength, sizeof format);
  std::memcpy(&hash, head + kStageKindLength + sizeof format, sizeof hash);
  if (format != kStageFormat || hash != inputs) return false;
  // The head has been read in full, so the file is at least 20 bytes long and this seek cannot go
  // before its start. Only head and tail are read, which keeps the test cheap for large parts.
  in.seekg(-static_cast<std::streamoff>(kStageKindLength), std::ios::end);
  char end[kStageKindLength];
  return static_cast<bool>(in.read(end, kStageKindLength)) && std::memcmp(end, kStageEnd, kStageKindLength) == 0;
}

// Adds the end mark itself, so callers pass the content without it. Each step gives an empty
// string on success, and the first failure skips the rest and is thrown.
void commit(const fs::path& file, const std::string& bytes) {
  std::string error;
  const auto tmp = platform::TemporaryFile::create(file.string(), error);
  if (!tmp) throw RunError(Failure::OutputFailed, file.string() + ": " + error);
  std::string failure = tmp->write(bytes);
  if (failure.empty()) failure = tmp->write(std::string(kStageEnd, kStageKindLength));
  if (failure.empty()) failure = tmp->commit();
  if (!failure.empty()) throw RunError(Failure::OutputFailed, file.string() + ": " + failure);
}

// Writes a link as a record of fixed size: three ints, seven doubles and the status as an int, 72
// bytes with 4-byte ints. getLink must read the same order. Residual and closure are not part of
// it; runSolveStage writes them after each record.
void putLink(Writer& w, const global::Link& l) {
  w.put(l.first);
  w.put(l.second);
  w.put(l.turns);
  w.put(l.nominalOffset.x);
  w.put(l.nominalOffset.y);
  w.put(l.offset.x);
  w.put(l.offset.y);
  w.put(l.confidence);
  w.put(l.texture);
  w.put(l.weight);
  w.put(static_cast<int>(l.status));
}

global::Link getLink(Reader& r) {
  global::Link l;
  l.first = r.get<int>();
  l.second = r.get<int>();
  l.turns = r.get<int>();
  l.nominalOffset.x = r.get<double>();
  l.nominalOffset.y = r.get<double>();
  l.offset.x = r.get<double>();
  l.offset.y = r.get<double>();
  l.confidence = r.get<double>();
  l.texture = r.get<double>();
  l.weight = r.get<double>();
  l.status = static_cast<global::LinkStatus>(r.get<int>());
  return l;
}

// Gives each band its own seed, so that a links or part file of one band does not pass for
// another's although both come from the same plan. The factor is odd, so different bands cannot
// get equal seeds; the + 1 keeps band 0 from having seed 0.
std::uint64_t bandSeed(std::size_t band) { return 0x9e3779b97f4a7c15ull * (band + 1); }

// Every band's links, and the hash of all their files in band order.
std::vector<global::Link> readLinks(const fs::path& work, const Plan& plan, std::uint64_t planHash,
                                    std::uint64_t& combined) {
  // The chain starts from the plan's hash, and each file's hash is the seed of the next, so the
  // result depends on the plan, on every file's bytes and on the band order.
  combined = planHash;
  std::vector<global::Link> links;
  for (std::size_t b = 0; b < plan.bands.size(); ++b) {
    const fs::path file = work / linksFile(b);
    const std::string bytes = readWhole(file);
    // This must stay the same expression as the inputs in runLinksStage, or finished links files
    // would be refused.
    if (!upToDate(file, kLinksKind, hashBytes(std::to_string(planHash), bandSeed(b)))) {
      throw fileError(file.string(), "missing, cut short or made from another plan: run the links stage of band " +
                                         std::to_string(b) + " first");
    }
    combined = hashBytes(bytes, combined);
    Reader r(bytes, file.string());
    checkHeader(r, bytes, kLinksKind, file.string());
    // Steps over the inputs hash. With two links the file has 20 + 2 * 72 + 8 = 172 bytes: 152
    // remain here, then 80, then 8, which is the end mark and stops the loop.
    r.get<std::uint64_t>();
    // Links up to the end mark.
    while (bytes.size() - r.at() > kStageKindLength) links.push_back(getLink(r));
  }
  return links;
}

std::uint64_t fileHash(const std::string& bytes) { return hashBytes(bytes); }

}  // namespace

// The header's inputs hash is 0, as no earlier stage file goes into a plan. An option that a later
// stage needs must be written here and read at the same place in readPlan, since the stages know
// the survey only through these bytes.
std::string planBytes(const Plan& plan) {
  Writer w;
  putHeader(w, kPlanKind, 0);
  w.put(plan.canvas.width);
  w.put(plan.canvas.height);
  w.put(plan.frame.width);
  w.put(plan.frame.height);
  w.put(plan.options.scale.x);
  w.put(plan.options.scale.y);
  w.put(plan.options.turnPixels);
  w.put(plan.options.sensorError);
  w.put<std::uint64_t>(plan.bands.size());
  for (const Band& b : plan.bands) {
    w.put(b.top);
    w.put(b.bottom);
  }
  w.put<std::uint64_t>(plan.snapshots.size());
  for (const global::Snapshot& s : plan.snapshots) {
    w.put(s.sidecar);
    w.put(s.imagePath);
    w.put(s.nominal.x);
    w.put(s.nominal.y);
  }
  return w.bytes;
}

Plan readPlan(const fs::path& file, std::string* bytesOut) {
  const std::string bytes = readWhole(file);
  if (!upToDate(file, kPlanKind, 0)) throw fileError(file.string(), "missing or cut short: run the plan stage first");
  Reader r(bytes, file.string());
  checkHeader(r, bytes, kPlanKind, file.string());
  r.get<std::uint64_t>();
  Plan p;
  p.canvas.width = r.get<int>();
  p.canvas.height = r.get<int>();
  p.frame.width = r.get<int>();
  p.frame.height = r.get<int>();
  // Not stored separately: the registration's frame size is the plan's own.
  p.options.frameSize = p.frame;
  p.options.scale.x = r.get<double>();
  p.options.scale.y = r.get<double>();
  p.options.turnPixels = r.get<double>();
  p.options.sensorError = r.get<double>();
  const std::uint64_t bands = r.get<std::uint64_t>();
  for (std::uint64_t k = 0; k < bands; ++k) {
    Band b;
    b.top = r.get<int>();
    b.bottom = r.get<int>();
    p.bands.push_back(b);
  }
  const std::uint64_t n = r.get<std::uint64_t>();
  p.snapshots.reserve(n);
  for (std::uint64_t k = 0; k < n; ++k) {
    global::Snapshot s;
    s.sidecar = r.text();
    s.imagePath = r.text();
    s.nominal.x = r.get<double>();
    s.nominal.y = r.get<double>();
    p.snapshots.push_back(std::move(s));
  }
  // The end mark is cut off, so the caller gets what planBytes produced and every stage hashes the
  // same bytes.
  if (bytesOut) *bytesOut = bytes.substr(0, bytes.size() - kStageKindLength);
  return p;
}

void writePlan(const fs::path& work, const Plan& plan, std::ostream& err) {
  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec) throw RunError(Failure::OutputFailed, work.string() + ": cannot make the work directory (" + ec.message() + ")");
  const fs::path file = work / kPlanFile;
  const std::string bytes = planBytes(plan);
  // A plan's inputs hash is fixed at 0, so this shows only that the old file is whole; the byte
  // comparison below decides whether it is the same plan.
  if (upToDate(file, kPlanKind, 0)) {
    std::string old = readWhole(file);
    // The old file is longer by the 8 bytes of the end mark, which `bytes` lacks.
    if (old.size() == bytes.size() + kStageKindLength && old.compare(0, bytes.size(), bytes) == 0) {
      err << "cylmosaic: note: " << file.string() << " is up to date" << std::endl;
      return;
    }
  }
  commit(file, bytes);
  err << "cylmosaic: note: " << file.string() << ": " << plan.snapshots.size() << " frames in "
      << plan.bands.size() << " bands" << std::endl;
}

namespace {

global::FrameReader frameReader(const cv::Size& size) {
  // The size is captured by value, so the reader does not depend on the lifetime of the argument.
  return [size](const std::string& path) { return readFrame(path, size); };
}

// The plan of a band's task, with the hash of its bytes; a band the plan
// does not have is refused.
Plan readBandPlan(const fs::path& work, std::size_t band, std::uint64_t& planHash) {
  std::string bytes;
  Plan plan = readPlan(work / kPlanFile, &bytes);
  planHash = fileHash(bytes);
  // The stages index plan.bands with this number afterwards, so it is checked once here for both
  // of them.
  if (band >= plan.bands.size()) {
    throw fileError((work / kPlanFile).string(), "has " + std::to_string(plan.bands.size()) + " bands, no band " +
                                                     std::to_string(band));
  }
  return plan;
}

}  // namespace

void runLinksStage(const fs::path& work, std::size_t band, std::ostream& err) {
  std::uint64_t planHash = 0;
  const Plan plan = readBandPlan(work, band, planHash);
  const fs::path file = work / linksFile(band);
  // Covers the plan's bytes, image paths included, and the band number.
  const std::uint64_t inputs = hashBytes(std::to_string(planHash), bandSeed(band));
  if (upToDate(file, kLinksKind, inputs)) {
    err << "cylmosaic: note: " << file.string() << " is up to date" << std::endl;
    return;
  }
  // Written run by run as the links are measured: whole, or not at all.
  std::string error;
  // Opened before the measuring starts, so a directory that cannot be written to fails before the
  // long work.
  const auto tmp = platform::TemporaryFile::create(file.string(), error);
  if (!tmp) throw RunError(Failure::OutputFailed, file.string() + ": " + error);
  Writer head;
  putHeader(head, kLinksKind, inputs);
  std::string failure = tmp->write(head.bytes);
  std::size_t count = 0;
  // Receives the links one run at a time and writes without a lock, so the calls must not overlap.
  // After a failed write the later runs are still measured and counted but not written, and the
  // first failure is the one reported below.
  measureBand(plan, band, frameReader(plan.frame), [&](std::vector<global::Link>&& links) {
    Writer w;
    for (const global::Link& l : links) putLink(w, l);
    count += links.size();
    if (failure.empty()) failure = tmp->write(w.bytes);
  }, kLinkRunFrames);
  // The end mark goes last, after every run, because upToDate takes it as the sign of a whole
  // file.
  if (failure.empty()) failure = tmp->write(std::string(kStageEnd, kStageKindLength));
  if (failure.empty()) failure = tmp->commit();
  if (!failure.empty()) throw RunError(Failure::OutputFailed, file.string() + ": " + failure);
  err << "cylmosaic: note: " << file.string() << ": " << count << " links" << std::endl;
}

namespace {

std::uint64_t solveInputs(const fs::path& work, const Plan& plan, const std::string& planBytesRead,
                          std::vector<global::Link>& links) {
  std::uint64_t combined = 0;
  // The links have to be read even when the solve turns out to be up to date, because the hash
  // that decides it covers their files' bytes.
  links = readLinks(work, plan, fileHash(planBytesRead), combined);
  return combined;
}

}  // namespace

void runSolveStage(const fs::path& work, std::ostream& err) {
  std::string bytes;
  const Plan plan = readPlan(work / kPlanFile, &bytes);
  std::vector<global::Link> links;
  const std::uint64_t inputs = solveInputs(work, plan, bytes, links);
  const fs::path file = work / kSolveFile;
  if (upToDate(file, kSolveKind, inputs)) {
    err << "cylmosaic: note: " << file.string() << " is up to date" << std::endl;
    return;
  }
  // The links are moved into the solve; from here on only r.links may be used.
  const global::Registration r = solveBands(plan, std::move(links));
  Writer w;
  putHeader(w, kSolveKind, inputs);
  // The places come straight after the header, ahead of the links, so that readSolvedPlaces can
  // stop reading before the links begin.
  w.put<std::uint64_t>(r.solved.size());
  for (const cv::Point2d& p : r.solved) {
    w.put(p.x);
    w.put(p.y);
  }
  w.put<std::uint64_t>(r.links.size());
  for (const global::Link& l : r.links) {
    putLink(w, l);
    // Flags are stored as one byte each, and readSolved takes any value but zero as true.
    w.put<char>(l.hasResidual);
    w.put(l.residual);
    w.put<char>(l.hasClosure);
    w.put(l.closure);
  }
  commit(file, w.bytes);
  err << "cylmosaic: note: " << file.string() << ": " << r.solved.size() << " frames, " << r.kept << " links kept, "
      << r.dropped << " dropped" << std::endl;
}

namespace {

// The solve file's frame places (and, with `registration`, its links).
std::vector<cv::Point2d> readSolved(const fs::path& work, const Plan& plan, std::uint64_t& hash,
                                    global::Registration* registration) {
  const fs::path file = work / kSolveFile;
  const std::string bytes = readWhole(file);
  Reader r(bytes, file.string());
  checkHeader(r, bytes, kSolveKind, file.string());
  const std::uint64_t inputs = r.get<std::uint64_t>();
  if (!upToDate(file, kSolveKind, inputs)) throw fileError(file.string(), "cut short: run the solve stage first");
  hash = fileHash(bytes);
  const std::uint64_t n = r.get<std::uint64_t>();
  // Place k belongs to snapshot k of the plan, so the counts have to agree before anything is
  // matched by index.
  if (n != plan.snapshots.size()) throw fileError(file.string(), "made for another plan");
  std::vector<cv::Point2d> solved(n);
  for (cv::Point2d& p : solved) {
    p.x = r.get<double>();
    p.y = r.get<double>();
  }
  // The links follow the places in the file and are decoded only for a caller that passes a
  // registration.
  if (registration) {
    const std::uint64_t count = r.get<std::uint64_t>();
    registration->links.reserve(count);
    for (std::uint64_t k = 0; k < count; ++k) {
      global::Link l = getLink(r);
      l.hasResidual = r.get<char>() != 0;
      l.residual = r.get<double>();
      l.hasClosure = r.get<char>() != 0;
      l.closure = r.get<double>();
      registration->links.push_back(l);
    }
  }
  return solved;
}

// The solve file's frame places alone, read from its head: a compose task
// does not hold the links. `inputs` is the hash the solve was made from,
// which names its content as well as its bytes would.
std::vector<cv::Point2d> readSolvedPlaces(const fs::path& work, const Plan& plan, std::uint64_t& inputs) {
  const fs::path file = work / kSolveFile;
  std::ifstream in(file, std::ios::binary);
  // Kind, format, inputs hash and frame count: 8 + 4 + 8 + 8 = 28 bytes.
  char head[kStageKindLength + sizeof(std::uint32_t) + sizeof(std::uint64_t) + sizeof(std::uint64_t)];
  if (!in || !in.read(head, sizeof head)) throw fileError(file.string(), "missing or cut short: run the solve stage first");
  std::memcpy(&inputs, head + kStageKindLength + sizeof(std::uint32_t), sizeof inputs);
  // upToDate opens the file for itself, so `in` still stands right behind the head, at the first
  // place.
  if (!upToDate(file, kSolveKind, inputs)) throw fileError(file.string(), "cut short: run the solve stage first");
  std::uint64_t n = 0;
  std::memcpy(&n, head + kStageKindLength + sizeof(std::uint32_t) + sizeof(std::uint64_t), sizeof n);
  if (n != plan.snapshots.size()) throw fileError(file.string(), "made for another plan");
  // x and y alternate as runSolveStage wrote them: three frames are six doubles, 48 bytes, and
  // frame 1 takes values 2 and 3.
  std::vector<double> values(2 * n);
  if (!in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(double)))) {
    throw fileError(file.string(), "cut short: run the solve stage first");
  }
  std::vector<cv::Point2d> solved(n);
  for (std::size_t i = 0; i < n; ++i) solved[i] = {values[2 * i], values[2 * i + 1]};
  return solved;
}

}  // namespace

void runComposeStage(const fs::path& work, std::size_t band, std::ostream& err) {
  std::uint64_t planHash = 0;
  const Plan plan = readBandPlan(work, band, planHash);
  std::uint64_t solveHash = 0;
  const std::vector<cv::Point2d> solved = readSolvedPlaces(work, plan, solveHash);
  // The colon keeps the two numbers apart; without it 12 and 3 would give the same text as 1 and
  // 23.
  const std::uint64_t inputs = hashBytes(std::to_string(planHash) + ":" + std::to_string(solveHash), bandSeed(band));
  const fs::path file = work / partFile(band);
  if (upToDate(file, kPartKind, inputs)) {
    err << "cylmosaic: note: " << file.string() << " is up to date" << std::endl;
    return;
  }
  const Placements placements = placeFrames(plan, solved);
  const Band& b = plan.bands[band];
  std::string error;
  const auto tmp = platform::TemporaryFile::create(file.string(), error);
  if (!tmp) throw RunError(Failure::OutputFailed, file.string() + ": " + error);
  Writer w;
  putHeader(w, kPartKind, inputs);
  // These three ints bring the part's header to 32 bytes, after which the pixels follow row by row
  // without gaps. readParts skips them by size, so a further field here needs a change there.
  w.put(b.top);
  w.put(b.bottom);
  w.put(plan.canvas.width);
  std::string failure = tmp->write(w.bytes);
  LaidCache cache;
  const global::FrameReader read = frameReader(plan.frame);
  // Going down the rows with one cache lets frames that cross the edge of a run be reused. A
  // failed write ends the loop, so no further rows are composed. A band without rows gives a file
  // of header and end mark alone.
  for (int top = b.top; top < b.bottom && failure.empty(); top += kComposeRows) {
    const Band rows{top, std::min(b.bottom, top + kComposeRows)};
    const cv::Mat part = composeRows(plan, placements, rows, read, &cache);
    // composeRows returns a newly made matrix with one byte per pixel and no gaps between rows, so
    // total() is also the number of bytes.
    failure = tmp->write(std::string(reinterpret_cast<const char*>(part.data), part.total()));
  }
  if (failure.empty()) failure = tmp->write(std::string(kStageEnd, kStageKindLength));
  if (failure.empty()) failure = tmp->commit();
  if (!failure.empty()) throw RunError(Failure::OutputFailed, file.string() + ": " + failure);
  err << "cylmosaic: note: " << file.string() << ": rows " << b.top << " to " << b.bottom << std::endl;
}

// Builds the registration from the plan's snapshots and the solve file's places and links. What
// can be derived from these, such as the counts, the closures and the graph, is not stored and is
// worked out again here.
global::Registration readSolve(const fs::path& work, const Plan& plan) {
  global::Registration r;
  std::uint64_t hash = 0;
  r.snapshots = plan.snapshots;
  r.solved = readSolved(work, plan, hash, &r);
  // If two snapshots share a sidecar name, the later index replaces the earlier one.
  for (std::size_t i = 0; i < r.snapshots.size(); ++i) r.bySidecar[r.snapshots[i].sidecar] = i;
  for (const global::Link& l : r.links) {
    if (l.hasClosure) r.closures.push_back(l.closure);
    // Every status other than Kept counts as dropped, so the two counts add up to the number of
    // links.
    if (l.status == global::LinkStatus::Kept) {
      ++r.kept;
    } else {
      ++r.dropped;
    }
  }
  r.indexLinks();
  std::vector<cv::Point2d> nominal(r.snapshots.size());
  for (std::size_t i = 0; i < nominal.size(); ++i) nominal[i] = r.snapshots[i].nominal;
  r.graph = global::linkGraph(r.links, nominal, plan.frame.width, plan.options.turnPixels);
  return r;
}

void readParts(const fs::path& work, const Plan& plan, cv::Mat& canvas, const std::function<void(int, int)>& use) {
  for (std::size_t b = 0; b < plan.bands.size(); ++b) {
    const fs::path file = work / partFile(b);
    std::ifstream in(file, std::ios::binary);
    const Band& band = plan.bands[b];
    // The common header and the three ints of runComposeStage, 8 + 4 + 8 + 12 = 32 bytes; the
    // first pixel row starts there.
    const std::size_t header = kStageKindLength + sizeof(std::uint32_t) + sizeof(std::uint64_t) + 3 * sizeof(int);
    in.seekg(static_cast<std::streamoff>(header));
    if (!upToDate(file, kPartKind, [&] {
          std::uint64_t h = 0;
          std::ifstream head(file, std::ios::binary);
          head.seekg(static_cast<std::streamoff>(kStageKindLength + sizeof(std::uint32_t)));
          head.read(reinterpret_cast<char*>(&h), sizeof h);
          return h;
        }())) {
      throw fileError(file.string(), "missing or cut short: run the compose stage of band " + std::to_string(b) + " first");
    }
    for (int r = band.top; r < band.bottom; ++r) {
      // Announces rows in runs counted from the band's top: a band of rows 256 to 1792 gives
      // use(256, 1280) and use(1280, 1792).
      if ((r - band.top) % kComposeRows == 0 && use) use(r, std::min(band.bottom, r + kComposeRows));
      // Reads straight into the canvas, which must already be allocated with one byte per pixel.
      // Going row by row also works for a canvas whose rows are padded in memory.
      if (!in.read(reinterpret_cast<char*>(canvas.ptr(r)), canvas.cols)) {
        throw fileError(file.string(), "missing or cut short: run the compose stage of band " + std::to_string(b) +
                                           " first");
      }
    }
  }
}

}  // namespace cylmosaic::bands
