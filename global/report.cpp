// links.csv: every link with its measurement, its fate and its residual.

#include <algorithm>
#include <iomanip>
#include <map>
#include <sstream>

#include "global/global.h"
#include "mosaic/csv.h"

namespace cylmosaic::global {

// Turns a finished registration into text for people: a CSV with a row per link, and sentences
// warning where the link graph is weak. Both functions only read the registration and return
// strings, so writing or showing them is the caller's part. Links name their frames by index into
// the snapshots, and the warnings combine link statuses with counts, frame states and rings
// already stored in the graph. The graph must therefore have been worked out from these same links
// and statuses beforehand.
std::string linksTable(const Registration& r) {
  std::ostringstream csv;
  csv << "first_sidecar,second_sidecar,turns,nominal_dx,nominal_dy,offset_dx,offset_dy,"
         "confidence,texture,weight,status,residual,closure"
      << (r.patchLinks ? ",patches,patch_rms" : "") << "\n";
  // Ten significant digits; the stream's default of six would print 123456.78 as 123457.
  csv << std::setprecision(10);
  for (const Link& l : r.links) {
    csv << csvField(r.snapshots[static_cast<std::size_t>(l.first)].sidecar) << ','
        << csvField(r.snapshots[static_cast<std::size_t>(l.second)].sidecar) << ',' << l.turns << ','
        << l.nominalOffset.x << ',' << l.nominalOffset.y << ',' << l.offset.x << ',' << l.offset.y
        << ',' << l.confidence << ',' << l.texture << ',' << l.weight << ',' << statusText(l.status) << ',';
    // A missing residual or closure leaves its field empty, so it can't be taken for a measured 0;
    // the commas are written regardless to keep the columns aligned.
    if (l.hasResidual) csv << l.residual;
    csv << ',';
    if (l.hasClosure) csv << l.closure;
    // Must follow the same condition as the header, or rows and header differ in length. A link
    // without patches gives a count of 0 and an empty rms.
    if (r.patchLinks) {
      csv << ',' << l.patches.size() << ',';
      if (!l.patches.empty()) csv << l.patchRms;
    }
    csv << '\n';
  }
  return csv.str();
}

// Checks four things in turn: unlinked frames, split blocks, broken rings and the share of dropped
// links. The result is empty when none of them applies.
std::vector<std::string> linkGraphWarnings(const Registration& r) {
  const LinkGraph& g = r.graph;
  std::vector<std::string> warnings;
  if (g.unlinked > 0) {
    // Why each unlinked frame's measured links went, most common first.
    std::vector<std::map<std::string, std::size_t>> why(r.snapshots.size());
    for (const Link& l : r.links) {
      if (!measured(l) || l.status == LinkStatus::Kept) continue;
      // A dropped link counts for both of its frames, if both are unlinked.
      for (const int f : {l.first, l.second}) {
        const std::size_t i = static_cast<std::size_t>(f);
        if (g.state[i] == FrameLinks::Unlinked) ++why[i][statusText(l.status)];
      }
    }
    for (std::size_t i = 0; i < r.snapshots.size(); ++i) {
      if (g.state[i] != FrameLinks::Unlinked) continue;
      std::size_t total = 0;
      std::ostringstream causes;
      for (const auto& [cause, count] : why[i]) {
        causes << (total > 0 ? ", " : "") << count << ' ' << cause;
        total += count;
      }
      warnings.push_back(r.snapshots[i].sidecar + ": every one of its " + std::to_string(total) +
                         " measured links was dropped (" + causes.str() +
                         "); the frame is unlinked, left at its sidecar place, which may be off");
    }
  }
  // Only a split caused by dropping is reported: 3 blocks where the measured links already made 3
  // give no warning.
  if (g.blocks > g.measuredBlocks) {
    warnings.push_back("dropped links split the link graph into " + std::to_string(g.blocks) + " blocks (the " +
                       "measured links joined them into " + std::to_string(g.measuredBlocks) +
                       "), each placed only by its own sidecars; frames of different blocks may not meet "
                       "(registration.csv, column block)");
  }
  for (const BrokenRing& ring : g.brokenRings) {
    std::ostringstream s;
    s << "a ring of frames around the turn is broken";
    if (ring.tears.empty()) {
      s << ": its kept links no longer close it";
    } else {
      s << " at canvas columns ";
      // At most five tears are listed; with seven, the text ends in "and 2 more".
      const std::size_t shown = std::min<std::size_t>(ring.tears.size(), 5);
      for (std::size_t k = 0; k < shown; ++k) {
        // The end column of a tear is exclusive: the pair 100 and 140 prints as 100-139.
        s << (k > 0 ? ", " : "") << ring.tears[k].first << '-' << ring.tears[k].second - 1;
      }
      if (shown < ring.tears.size()) s << " and " << ring.tears.size() - shown << " more";
      s << ": no kept link crosses there";
    }
    warnings.push_back(s.str());
  }
  if (g.droppedShare > kMaxDroppedShare) {
    std::ostringstream s;
    // The share is a fraction, printed as a percentage with one decimal: 0.256 gives 25.6.
    s << std::fixed << std::setprecision(1) << 100 * g.droppedShare << " % of the " << g.measuredLinks
      << " measured links were dropped (more than " << std::setprecision(0) << 100 * kMaxDroppedShare
      << " %): the frames' places rest on few links (links.csv, column status)";
    warnings.push_back(s.str());
  }
  return warnings;
}

}  // namespace cylmosaic::global
