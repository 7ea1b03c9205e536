/*
 * Answers questions about gateway codes by a linear scan of kGatewayCodes, which the compile-time
 * check below keeps free of duplicate codes so the scan finds each code's only row. Each query
 * falls back to a default (none, false, info or warn) for a code missing from the table or of
 * another kind.
 */
#include "ibkr_client/gateway_codes.hpp"

#include <fmt/format.h>

#include <iterator>

namespace tarnwell::ibkr_client {

namespace {

// Compares every pair once; it runs inside the static_assert, so a duplicate row fails the build.
constexpr bool codes_are_unique() {
  for (std::size_t i = 0; i < std::size(kGatewayCodes); ++i) {
    for (std::size_t j = i + 1; j < std::size(kGatewayCodes); ++j) {
      if (kGatewayCodes[i].code == kGatewayCodes[j].code) return false;
    }
  }
  return true;
}
// A second row of a code would never be found.
static_assert(codes_are_unique());

}  // namespace

const GatewayCode* find_gateway_code(std::int32_t code) {
  for (const GatewayCode& row : kGatewayCodes) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

bool is_notice_code(std::int32_t code) { return code >= 2100 && code <= 2199; }

ConnectionNotice connection_notice_of(std::int32_t code) {
  const GatewayCode* row = find_gateway_code(code);
  if (row == nullptr || row->kind != CodeKind::ConnectionNotice) return {};
  // Starts with the row's level and no link change, so farm rows such as 2103 give only their
  // level (warn).
  ConnectionNotice notice{row->level, std::nullopt, false};
  switch (row->effect) {
    case CodeEffect::IbLinkLost: notice.ib_connectivity_lost = true; break;
    case CodeEffect::IbLinkBack: notice.ib_connectivity_lost = false; break;
    case CodeEffect::IbLinkBackRequestsLost:
      notice.ib_connectivity_lost = false;
      notice.subscriptions_lost = true;
      break;
    default: break;
  }
  return notice;
}

bool refuses_client_id(std::int32_t code) {
  const GatewayCode* row = find_gateway_code(code);
  return row != nullptr && row->kind == CodeKind::ClientIdConflict;
}

const GatewayCode* client_id_conflict_in(std::string_view gateway_said) {
  for (const GatewayCode& row : kGatewayCodes) {
    if (row.kind != CodeKind::ClientIdConflict) continue;
    // Matches the number as a substring, so a text holding "13260" matches 326 too; empty words
    // are skipped, since an empty needle would match any text.
    if (gateway_said.find(fmt::format("{}", row.code)) != std::string_view::npos) return &row;
    for (std::string_view words : row.also_named_by) {
      if (!words.empty() && gateway_said.find(words) != std::string_view::npos) return &row;
    }
  }
  return nullptr;
}

bool is_client_id_conflict(std::string_view gateway_said) {
  return client_id_conflict_in(gateway_said) != nullptr;
}

// A known code of another kind still gets warn: 1102, a connection notice, gives warn here, not
// its row's info.
core::Level request_message_level(std::int32_t code) {
  const GatewayCode* row = find_gateway_code(code);
  if (row == nullptr || row->kind != CodeKind::RequestRefusal) return core::Level::Warn;
  return row->level;
}

bool voids_request_rows(std::int32_t code) {
  const GatewayCode* row = find_gateway_code(code);
  return row != nullptr && row->effect == CodeEffect::VoidRequestRows;
}

}  // namespace tarnwell::ibkr_client
