// A boolean shared between a feed and the screen: a feed's connection flag, or a display switch
// the screen turns and a feed reads.
#pragma once

#include <atomic>
#include <memory>

namespace tarnwell::feed {

using AtomicFlag = std::shared_ptr<std::atomic<bool>>;

inline AtomicFlag make_flag(bool value) { return std::make_shared<std::atomic<bool>>(value); }

}  // namespace tarnwell::feed
