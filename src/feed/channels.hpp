// The channels every feed hands to a mode run: one per kind of record, each bounded, with one
// table of capacities for the relay clients and the broker feed alike.
#pragma once

#include "book/order_book.hpp"
#include "core/channel.hpp"
#include "feed/records.hpp"

#include <cstddef>
#include <optional>

namespace tarnwell::feed {

inline constexpr std::size_t kDepthCapacity = 1000;
inline constexpr std::size_t kTradeCapacity = 1000;
inline constexpr std::size_t kVolumeCapacity = 200;
inline constexpr std::size_t kContractCapacity = 4;
inline constexpr std::size_t kStatusCapacity = 16;
inline constexpr std::size_t kLuldCapacity = 50;  // LULD bands: a relay feed's, the LULD client's

// The receiving ends of the records that every feed sends; the forwarding tasks take them.
struct FeedReceivers {
  core::Receiver<book::DepthUpdate> depth_rx;
  core::Receiver<TradeTick> trade_rx;
  core::Receiver<VolumeTick> volume_rx;
  core::Receiver<std::optional<ContractSummary>> contract_rx;
  core::Receiver<FeedStatus> status_rx;
};

}  // namespace tarnwell::feed
