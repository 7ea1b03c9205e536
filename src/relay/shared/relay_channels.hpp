// The six record channels of a relay client and what starting one returns to the shell.
#pragma once

#include "book/order_book.hpp"
#include "book/placed_rows.hpp"
#include "core/channel.hpp"
#include "feed/channels.hpp"
#include "feed/flag.hpp"
#include "feed/records.hpp"

#include <atomic>
#include <memory>
#include <optional>

namespace tarnwell::relay {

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
  // The rows the depth records sent so far leave in the book, so that a new relay session can
  // clear the lost one's before its own first message.
  book::PlacedRows placed;
};

// What starting a QUIC or WebSocket relay client returns: every feed's channels, plus the LULD
// bands that come on the relay's feed itself and the connection flag.
struct RelayClientHandle : feed::FeedReceivers {
  core::Receiver<feed::LuldBands> luld_rx;
  ConnectionFlag connected;
};

// Creates the six channels with their capacities, in order, and a false flag.
inline std::pair<RelaySenders, RelayClientHandle> make_relay_channels() {
  auto [depth_tx, depth_rx] = core::make_channel<book::DepthUpdate>(feed::kDepthCapacity);
  auto [trade_tx, trade_rx] = core::make_channel<feed::TradeTick>(feed::kTradeCapacity);
  auto [volume_tx, volume_rx] = core::make_channel<feed::VolumeTick>(feed::kVolumeCapacity);
  auto [contract_tx, contract_rx] =
      core::make_channel<std::optional<feed::ContractSummary>>(feed::kContractCapacity);
  auto [status_tx, status_rx] = core::make_channel<feed::FeedStatus>(feed::kStatusCapacity);
  auto [luld_tx, luld_rx] = core::make_channel<feed::LuldBands>(feed::kLuldCapacity);
  auto flag = feed::make_flag(false);
  return {RelaySenders{std::move(depth_tx),
                       std::move(trade_tx),
                       std::move(volume_tx),
                       std::move(contract_tx),
                       std::move(status_tx),
                       std::move(luld_tx),
                       {}},
          RelayClientHandle{{std::move(depth_rx), std::move(trade_rx), std::move(volume_rx),
                             std::move(contract_rx), std::move(status_rx)},
                            std::move(luld_rx),
                            std::move(flag)}};
}

}  // namespace tarnwell::relay
