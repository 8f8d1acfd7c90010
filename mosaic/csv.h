#pragma once
// Fields of the CSV reports.

#include <string>

namespace cylmosaic {

// A CSV field, quoted (quotes doubled) when it holds a comma, a quote or a
// line break.
std::string csvField(const std::string& text);

}  // namespace cylmosaic
