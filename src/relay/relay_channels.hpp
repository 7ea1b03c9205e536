// The six record channels of a relay client and what starting one returns to the shell.
#pragma once

#include "app/feed_records.hpp"
#include "book/order_book.hpp"
#include "core/channel.hpp"
#include "tui/feed_records.hpp"

#include <atomic>
#include <memory>
#include <optional>

namespace tarnwell::relay {

inline constexpr std::size_t kDepthCapacity = 1000;
inline constexpr std::size_t kTradeCapacity = 1000;
inline constexpr std::size_t kVolumeCapacity = 200;
inline constexpr std::size_t kContractCapacity = 4;
inline constexpr std::size_t kStatusCapacity = 16;
inline constexpr std::size_t kLuldCapacity = 50;

// True from a successful subscription until that relay session ends; written only by the client.
using ConnectionFlag = std::shared_ptr<std::atomic<bool>>;

// The sending ends, owned by the client task; dropping them closes the channels.
struct RelaySenders {
  core::Sender<book::DepthUpdate> depth;
  core::Sender<tui::TradeTick> trade;
  core::Sender<app::VolumeTick> volume;
  core::Sender<std::optional<tui::ContractSummary>> contract;
  core::Sender<app::FeedStatus> status;
  core::Sender<app::LuldBands> luld;
};

// What starting a QUIC or WebSocket relay client returns.
struct RelayClientHandle {
  core::Receiver<book::DepthUpdate> depth_rx;
  core::Receiver<tui::TradeTick> trade_rx;
  core::Receiver<app::VolumeTick> volume_rx;
  core::Receiver<std::optional<tui::ContractSummary>> contract_rx;
  core::Receiver<app::FeedStatus> status_rx;
  core::Receiver<app::LuldBands> luld_rx;
  ConnectionFlag connected;
};

// Creates the six channels with their capacities, in order, and a false flag.
inline std::pair<RelaySenders, RelayClientHandle> make_relay_channels() {
  auto [depth_tx, depth_rx] = core::make_channel<book::DepthUpdate>(kDepthCapacity);
  auto [trade_tx, trade_rx] = core::make_channel<tui::TradeTick>(kTradeCapacity);
  auto [volume_tx, volume_rx] = core::make_channel<app::VolumeTick>(kVolumeCapacity);
  auto [contract_tx, contract_rx] = core::make_channel<std::optional<tui::ContractSummary>>(kContractCapacity);
  auto [status_tx, status_rx] = core::make_channel<app::FeedStatus>(kStatusCapacity);
  auto [luld_tx, luld_rx] = core::make_channel<app::LuldBands>(kLuldCapacity);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  return {RelaySenders{std::move(depth_tx), std::move(trade_tx), std::move(volume_tx), std::move(contract_tx),
                       std::move(status_tx), std::move(luld_tx)},
          RelayClientHandle{std::move(depth_rx), std::move(trade_rx), std::move(volume_rx), std::move(contract_rx),
                            std::move(status_rx), std::move(luld_rx), std::move(flag)}};
}

}  // namespace tarnwell::relay
