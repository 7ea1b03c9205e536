// Styled text: a line is a row of spans, each a piece of UTF-8 text with one style.
#pragma once

#include "tui/widgets/style.hpp"

#include <string>
#include <utility>
#include <vector>

namespace tarnwell::tui {

struct Span {
  std::string text;  // UTF-8
  Style style;
};

struct Line {
  std::vector<Span> spans;

  Line() = default;
  Line(std::initializer_list<Span> s) : spans(s) {}
  explicit Line(std::vector<Span> s) : spans(std::move(s)) {}

  Line& add(std::string text, Style style = {}) {
    spans.push_back(Span{std::move(text), style});
    return *this;
  }
};

}  // namespace tarnwell::tui
