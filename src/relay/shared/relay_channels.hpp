// The six record channels of a relay client and what starting one returns to the shell.
#pragma once

#include "book/order_book.hpp"
#include "core/channel.hpp"
#include "feed/flag.hpp"
#include "feed/records.hpp"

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
  core::Sender<feed::TradeTick> trade;
  core::Sender<feed::VolumeTick> volume;
  core::Sender<std::optional<feed::ContractSummary>> contract;
  core::Sender<feed::FeedStatus> status;
  core::Sender<feed::LuldBands> luld;
};

// What starting a QUIC or WebSocket relay client returns.
struct RelayClientHandle {
  core::Receiver<book::DepthUpdate> depth_rx;
  core::Receiver<feed::TradeTick> trade_rx;
  core::Receiver<feed::VolumeTick> volume_rx;
  core::Receiver<std::optional<feed::ContractSummary>> contract_rx;
  core::Receiver<feed::FeedStatus> status_rx;
  core::Receiver<feed::LuldBands> luld_rx;
  ConnectionFlag connected;
};

// Creates the six channels with their capacities, in order, and a false flag.
inline std::pair<RelaySenders, RelayClientHandle> make_relay_channels() {
  auto [depth_tx, depth_rx] = core::make_channel<book::DepthUpdate>(kDepthCapacity);
  auto [trade_tx, trade_rx] = core::make_channel<feed::TradeTick>(kTradeCapacity);
  auto [volume_tx, volume_rx] = core::make_channel<feed::VolumeTick>(kVolumeCapacity);
  auto [contract_tx, contract_rx] =
      core::make_channel<std::optional<feed::ContractSummary>>(kContractCapacity);
  auto [status_tx, status_rx] = core::make_channel<feed::FeedStatus>(kStatusCapacity);
  auto [luld_tx, luld_rx] = core::make_channel<feed::LuldBands>(kLuldCapacity);
  auto flag = feed::make_flag(false);
  return {RelaySenders{std::move(depth_tx), std::move(trade_tx), std::move(volume_tx),
                       std::move(contract_tx), std::move(status_tx), std::move(luld_tx)},
          RelayClientHandle{std::move(depth_rx), std::move(trade_rx), std::move(volume_rx),
                            std::move(contract_rx), std::move(status_rx), std::move(luld_rx),
                            std::move(flag)}};
}

}  // namespace tarnwell::relay
