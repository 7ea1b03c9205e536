#include "tui/views/price_text.hpp"

#include <fmt/format.h>

namespace tarnwell::tui {

std::string price_text(double price) {
  // For example, 12.5 becomes "12.50" and 0.1234 becomes "0.1234".
  return price >= 1.0 ? fmt::format("{:.2f}", price) : fmt::format("{:.4f}", price);
}

}  // namespace tarnwell::tui
