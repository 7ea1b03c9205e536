// The hand-over of frames from a connection's reader to the task that uses the connection, both
// on the same strand: no lock, no channel, no trip through the scheduler for frames that the
// task's sink routes the moment a read brings them.
//
// A read's frames go first to the sink, if the task set one: it deals at once with those it can
// (a depth update with room in its channel, say) and leaves the rest, in order, to wait for the
// task's own loop (a message that needs a write, a full channel, the end). While frames wait,
// the reader reads nothing more, so back-pressure reaches the socket; it goes on once the task
// has taken them all and asks again, so a frame never overtakes one the task is still handling.
#pragma once

#include "relay/ws_client/ws_frames.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace tarnwell::ws_client {

// The frames of one read of the socket, in arrival order.
using WsFrameBatch = std::vector<WsFrame>;

// Deals with frames as a read brings them, on the connection's strand.
class WsFrameSink {
 public:
  virtual ~WsFrameSink() = default;
  // How many of the first `frames` it has dealt with; the others wait for the task, in order.
  virtual std::size_t take(std::span<WsFrame> frames) = 0;
};

class WsFrameQueue;

// Sets a sink for as long as it lives.
class WsSinkScope {
 public:
  WsSinkScope(WsFrameQueue& frames, WsFrameSink& sink);
  ~WsSinkScope();
  WsSinkScope(const WsSinkScope&) = delete;
  WsSinkScope& operator=(const WsSinkScope&) = delete;

 private:
  WsFrameQueue& frames_;
};

class WsFrameQueue {
 public:
  // Reader side. The frames of one read: the sink's, then the queue's; true when some wait for
  // the task (the reader then waits for idle()). Empties `frames`.
  bool offer(WsFrameBatch& frames);
  // No frame comes after those offered: once they are taken, take() gives End.
  void end();
  bool waiting() const { return next_ < queued_.size(); }
  // Cancelled when the task has taken every waiting frame and asks for more; null: none.
  void wake_reader_with(boost::asio::steady_timer* timer) { reader_timer_ = timer; }
  // A read brought bytes at `at`, whether or not they completed a frame.
  void bytes_arrived(std::chrono::steady_clock::time_point at) { last_arrival_ = at; }

  // Task side. The sink for the frames of the reads to come; null: every frame waits.
  void set_sink(WsFrameSink* sink) { sink_ = sink; }
  // The next waiting frame; End once the reading is over and all are taken. Nothing when none
  // waits: the task has dealt with everything before, and the reader may read on.
  std::optional<WsFrame> take();
  // Cancelled when a frame waits or the reading ends, until cleared with null.
  void wake_task_with(boost::asio::steady_timer* timer) { task_timer_ = timer; }
  // When a read last brought bytes; the clock's start before the first.
  std::chrono::steady_clock::time_point last_arrival() const { return last_arrival_; }

 private:
  WsFrameSink* sink_ = nullptr;
  WsFrameBatch queued_;
  std::size_t next_ = 0;
  bool ended_ = false;
  std::chrono::steady_clock::time_point last_arrival_{};
  boost::asio::steady_timer* reader_timer_ = nullptr;
  boost::asio::steady_timer* task_timer_ = nullptr;
};

}  // namespace tarnwell::ws_client
