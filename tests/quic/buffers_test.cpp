// The socket-free stores of the transport: a stream's received and written bytes, the datagrams
// held for the application, and the transport parameters a connection announces.
#include "quic/datagram_queue.hpp"
#include "quic/stream_buffers.hpp"
#include "quic/transport_params.hpp"
#include "quic/udp_endpoint.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace {

using namespace tarnwell::quic;

std::vector<std::uint8_t> bytes(std::size_t n, std::size_t seed = 0) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i + seed) * 31 + i / 253);
  return out;
}

TEST(ReceiveBuffer, BytesComeOutInOrderWhateverThePiecesAndAcrossCompaction) {
  const auto sent = bytes(1'000'000);
  ReceiveBuffer buffer;
  std::vector<std::uint8_t> got;
  std::size_t in = 0;
  std::array<std::uint8_t, 7777> piece{};
  while (got.size() < sent.size()) {
    // Arrivals of 1000 bytes and reads of up to 7777 bytes, so the store is compacted often.
    for (int k = 0; k < 3 && in < sent.size(); ++k) {
      const std::size_t n = std::min<std::size_t>(1000, sent.size() - in);
      buffer.append(sent.data() + in, n);
      in += n;
    }
    const std::size_t n = buffer.take(piece);
    got.insert(got.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(buffer.unread(), 0u);
  buffer.append(sent.data(), 10);
  EXPECT_EQ(buffer.release(), 10u);  // what the application never read: its credit goes back
  EXPECT_EQ(buffer.unread(), 0u);
}

TEST(SendBuffer, UnsentRunsStartWhereSendingStoppedAndAckedChunksGo) {
  SendBuffer buffer;
  const auto a = bytes(100, 1), b = bytes(50, 2), c = bytes(30, 3);
  buffer.append(a);
  buffer.append(b);
  buffer.append(c);
  std::array<ngtcp2_vec, 2> runs{};
  auto unsent = buffer.unsent(runs);  // room for two of the three chunks
  ASSERT_EQ(unsent.runs, 2u);
  EXPECT_FALSE(unsent.to_end);
  EXPECT_EQ(runs[0].base[0], a[0]);
  EXPECT_EQ(runs[0].len, 100u);

  buffer.mark_sent(120);  // part of the second chunk went out
  unsent = buffer.unsent(runs);
  ASSERT_EQ(unsent.runs, 2u);
  EXPECT_TRUE(unsent.to_end);
  EXPECT_EQ(runs[0].len, 30u);
  EXPECT_EQ(runs[0].base[0], b[20]);
  EXPECT_EQ(runs[1].base[0], c[0]);

  buffer.acked_to(150);  // the first two chunks are acknowledged
  EXPECT_EQ(buffer.unacked(), 30u);
  buffer.mark_sent(60);
  EXPECT_TRUE(buffer.all_sent());
  EXPECT_EQ(buffer.unsent(runs).runs, 0u);
}

TEST(InboundDatagrams, OldestMakeWayAndTheRestComeOutInOrderInOneBatch) {
  struct Case {
    std::size_t limit;
    std::vector<std::size_t> sizes;
    std::vector<std::size_t> kept;  // indexes of the datagrams a batch then holds
  };
  const Case cases[] = {
      {1000, {100, 200, 300}, {0, 1, 2}},
      {500, {100, 200, 300}, {1, 2}},  // 600 bytes: the oldest goes
      {500, {400, 400, 100}, {1, 2}},
      {100, {300, 400}, {1}},  // the newest is kept even when it alone is too large
  };
  for (const auto& c : cases) {
    InboundDatagrams queue(c.limit);
    for (std::size_t i = 0; i < c.sizes.size(); ++i) queue.push(bytes(c.sizes[i], i));
    EXPECT_EQ(queue.dropped(), c.sizes.size() - c.kept.size());
    DatagramBatch batch;
    queue.take_all(batch);
    EXPECT_TRUE(queue.empty());
    ASSERT_EQ(batch.size(), c.kept.size());
    for (std::size_t k = 0; k < c.kept.size(); ++k) {
      const auto expected = bytes(c.sizes[c.kept[k]], c.kept[k]);
      EXPECT_TRUE(std::equal(batch[k].begin(), batch[k].end(), expected.begin(), expected.end()));
    }
  }
}

TEST(InboundDatagrams, OneAtATimeAndBatchesMixWithoutLoss) {
  InboundDatagrams queue(1 << 20);
  DatagramBatch batch;
  std::size_t next = 0;
  std::vector<std::size_t> seen;
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 100; ++i) queue.push(bytes(8, next++));
    for (int i = 0; i < 30; ++i) {
      const auto one = queue.take_one();
      ASSERT_TRUE(one);
      seen.push_back((*one)[0]);
    }
    queue.take_all(batch);
    for (std::size_t i = 0; i < batch.size(); ++i) seen.push_back(batch[i][0]);
  }
  ASSERT_EQ(seen.size(), next);
  for (std::size_t i = 0; i < next; ++i) ASSERT_EQ(seen[i], bytes(8, i)[0]) << i;
}

TEST(TransportParams, WhatTheRelaySeesAndAConnectionWindowForEveryStream) {
  const TransportConfig config;
  ngtcp2_transport_params params;
  fill_transport_params(config, params);
  EXPECT_EQ(params.max_idle_timeout, 30 * NGTCP2_SECONDS);
  EXPECT_EQ(params.initial_max_streams_bidi, 100u);
  EXPECT_EQ(params.initial_max_streams_uni, 100u);
  EXPECT_GT(params.max_datagram_frame_size, 0u);  // datagrams accepted
  // A peer sends no packet larger than we announce, so that must be what the reader takes whole
  // (left unset, ngtcp2 announces 65,527), and at least what QUIC requires of a receiver.
  EXPECT_EQ(params.max_udp_payload_size, PacketReader::kSlot);
  EXPECT_GE(params.max_udp_payload_size, 1200u);
  EXPECT_EQ(config.datagram_receive_buffer, 1'250'000u);
  // Room for the largest stream message (its length and 1,000,000 bytes) on each stream, and
  // for every stream the relay may have open at once on the connection.
  EXPECT_GE(params.initial_max_stream_data_uni, 1'000'004u);
  EXPECT_GE(params.initial_max_data,
            params.initial_max_streams_uni * params.initial_max_stream_data_uni);
  ngtcp2_settings settings;
  fill_settings(config, 1, settings);
  EXPECT_EQ(settings.handshake_timeout, 30 * NGTCP2_SECONDS);
}

}  // namespace
