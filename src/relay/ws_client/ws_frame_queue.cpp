/*
 * Hands each read's frames first to the task's sink and queues what it leaves, cancelling the
 * task's timer to wake it. The task drains the queue with take(), which cancels the reader's timer
 * once nothing waits, so reader and task take turns on one strand.
 */
#include "relay/ws_client/ws_frame_queue.hpp"

#include <algorithm>

namespace tarnwell::ws_client {

bool WsFrameQueue::offer(WsFrameBatch& frames) {
  std::size_t taken = 0;
  // A sink may not go ahead of frames that still wait for the task.
  if (sink_ != nullptr && !waiting()) taken = std::min(sink_->take(frames), frames.size());
  if (taken < frames.size()) {
    // The queue is reset only when drained, so next_ never skips frames still owed to the task.
    if (!waiting()) {
      queued_.clear();
      next_ = 0;
    }
    std::move(frames.begin() + static_cast<std::ptrdiff_t>(taken), frames.end(),
              std::back_inserter(queued_));
    if (task_timer_ != nullptr) task_timer_->cancel();
  }
  frames.clear();
  return waiting();
}

void WsFrameQueue::end() {
  ended_ = true;
  if (task_timer_ != nullptr) task_timer_->cancel();
}

std::optional<WsFrame> WsFrameQueue::take() {
  if (waiting()) return std::move(queued_[next_++]);
  if (ended_) return WsFrame{WsFrameKind::End, {}};
  if (reader_timer_ != nullptr) reader_timer_->cancel();
  return std::nullopt;
}

WsSinkScope::WsSinkScope(WsFrameQueue& frames, WsFrameSink& sink) : frames_(frames) {
  frames_.set_sink(&sink);
}

WsSinkScope::~WsSinkScope() { frames_.set_sink(nullptr); }

}  // namespace tarnwell::ws_client
