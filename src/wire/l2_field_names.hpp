// The relay's MessagePack names: the message tags in variant order, and each record's field
// names in declaration order (which is also the order of the positional form). Both decoders
// read by these tables.
#pragma once

#include <array>
#include <string_view>

namespace tarnwell::wire::field_names {

inline constexpr std::array<std::string_view, 7> kTags = {
    "depth", "trade", "rt_volume", "contract_info", "snapshot", "depth_status", "luld"};
inline constexpr std::array<std::string_view, 5> kEntryFields = {"position", "side", "price",
                                                                 "size", "exchange"};
inline constexpr std::array<std::string_view, 7> kDepthFields = {
    "symbol", "position", "operation", "side", "price", "size", "exchange"};
inline constexpr std::array<std::string_view, 5> kTradeFields = {"symbol", "time", "price", "size",
                                                                 "exchange"};
inline constexpr std::array<std::string_view, 3> kRtVolumeFields = {"symbol", "total_volume",
                                                                    "vwap"};
inline constexpr std::array<std::string_view, 4> kContractFields = {"symbol", "long_name",
                                                                    "industry", "category"};
inline constexpr std::array<std::string_view, 3> kSnapshotFields = {"symbol", "bids", "asks"};
inline constexpr std::array<std::string_view, 2> kStatusFields = {"symbol", "message"};
inline constexpr std::array<std::string_view, 4> kLuldFields = {"symbol", "limit_up", "limit_down",
                                                                "indicator"};

}  // namespace tarnwell::wire::field_names
