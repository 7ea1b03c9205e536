// How every price is written on the screen: two decimals at 1 or more, four below 1 (so every
// negative price gets four), no thousands separators.
#pragma once

#include <string>

namespace tarnwell::tui {

std::string price_text(double price);

}  // namespace tarnwell::tui
