// links.csv: every link with its measurement, its fate and its residual.

#include <iomanip>
#include <sstream>

#include "global/global.h"
#include "mosaic/csv.h"

namespace cylmosaic::global {

std::string linksTable(const Registration& r) {
  std::ostringstream csv;
  csv << "first_sidecar,second_sidecar,turns,nominal_dx,nominal_dy,offset_dx,offset_dy,"
         "confidence,texture,weight,status,residual,closure"
      << (r.patchLinks ? ",patches,patch_rms" : "") << "\n";
  csv << std::setprecision(10);
  for (const Link& l : r.links) {
    csv << csvField(r.snapshots[static_cast<std::size_t>(l.first)].sidecar) << ','
        << csvField(r.snapshots[static_cast<std::size_t>(l.second)].sidecar) << ',' << l.turns << ','
        << l.nominalOffset.x << ',' << l.nominalOffset.y << ',' << l.offset.x << ',' << l.offset.y
        << ',' << l.confidence << ',' << l.texture << ',' << l.weight << ',' << statusText(l.status) << ',';
    if (l.hasResidual) csv << l.residual;
    csv << ',';
    if (l.hasClosure) csv << l.closure;
    if (r.patchLinks) {
      csv << ',' << l.patches.size() << ',';
      if (!l.patches.empty()) csv << l.patchRms;
    }
    csv << '\n';
  }
  return csv.str();
}

}  // namespace cylmosaic::global
