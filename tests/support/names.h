#pragma once
// Readable names for the cases of parameterised tests, so that a failing
// case says which it is (Cases/BadOptions.Exit.../frame_size_0x605, not /3).

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

namespace fixtures {

// `text` as a test name: letters and digits stay, a point between digits
// becomes p (1.5 -> 1p5), a minus before a digit "minus", every other run
// of characters one underscore; "empty" when nothing is left.
inline std::string testName(const std::string& text) {
  std::string out;
  auto digit = [&](std::size_t i) { return i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (std::isalnum(static_cast<unsigned char>(c))) {
      out += c;
    } else if (c == '.' && i > 0 && digit(i - 1) && digit(i + 1)) {
      out += 'p';
    } else if (c == '-' && digit(i + 1)) {
      out += "minus";
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out.empty() ? "empty" : out;
}

// A number as a test name (-5.5 -> minus5p5).
template <class Number>
std::string numberName(Number value) {
  std::ostringstream s;
  s << value;
  return testName(s.str());
}

// Cases that carry a `name`.
struct ByName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return testName(std::string(info.param.name));
  }
};

// Cases that are a command line's arguments: the options without their
// dashes and the values ("frame_size_0x605"); "defaults" for none.
struct ByArguments {
  std::string operator()(const ::testing::TestParamInfo<std::vector<std::string>>& info) const {
    std::string joined;
    for (const std::string& a : info.param) joined += (a.rfind("--", 0) == 0 ? a.substr(2) : a) + " ";
    return info.param.empty() ? "defaults" : testName(joined);
  }
};

// Cases named by a function of the case (a number, a size).
template <class Function>
auto nameFrom(Function describe) {
  return [describe](const auto& info) { return testName(describe(info.param)); };
}

}  // namespace fixtures
