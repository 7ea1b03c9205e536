// The program's version text, shown by --version and on the book panel.
#pragma once

#include <string_view>

namespace tarnwell::core {
inline constexpr std::string_view kVersion = "0.9.108 (04057239)";
}  // namespace tarnwell::core
