// Helpers of the screen tests: a view state with its cells, a fake terminal that feeds events
// and records frames, and lookups of text and colours in a rendered buffer.
#pragma once

#include "tui/terminal/terminal.hpp"
#include "tui/view_state.hpp"
#include "tui/widgets/buffer.hpp"
#include "tui/widgets/char_width.hpp"

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarnwell::tui::testing {

inline ViewState test_view(std::string symbol = "ABAT", std::size_t depth = 10,
                           std::size_t max_depth = 10) {
  ViewState v = make_view_cells(ViewCellsConfig{std::move(symbol), depth, false, false});
  v.feed_connected = feed::make_flag(true);
  v.max_depth = max_depth;
  v.host = "127.0.0.1";
  v.port = 4001;
  v.protocol = "quic";
  v.remote = "wss://relay.test/api/ws/l2";
  v.quic_url = "quic://relay.test:4433";
  return v;
}

inline void add_row(ViewState& v, book::Side side, std::int32_t pos, double price,
                    std::int64_t size, std::string exchange = "NSDQ") {
  auto book = v.order_book->lock();
  (*book)->apply_update(
      book::DepthUpdate{pos, book::DepthOperation::Insert, side, price, size, std::move(exchange)});
}

// The column (in cells) where `needle` starts in row y, or -1.
inline int find_in_row(const Buffer& buf, int y, std::string_view needle) {
  // Walk cells so that the result is a column, not a byte offset.
  std::string row;
  std::vector<int> col_of_byte;
  for (int x = 0; x < buf.width(); ++x) {
    char32_t c = buf.at(x, y).symbol;
    if (c == 0) continue;
    std::size_t before = row.size();
    append_utf8(row, c);
    col_of_byte.resize(row.size(), -1);
    col_of_byte[before] = x;
  }
  std::size_t at = row.find(needle);
  return at == std::string::npos ? -1 : col_of_byte[at];
}

// The first row holding `needle`, or -1.
inline int find_row(const Buffer& buf, std::string_view needle) {
  for (int y = 0; y < buf.height(); ++y)
    if (buf.row_text(y).find(needle) != std::string::npos) return y;
  return -1;
}

// Rows y0..y1-1, columns x0..x1-1, joined by newlines (continuation cells skipped).
inline std::string region_text(const Buffer& buf, int x0, int y0, int x1, int y1) {
  std::string out;
  for (int y = y0; y < y1; ++y) {
    if (y > y0) out.push_back('\n');
    for (int x = x0; x < x1; ++x)
      if (buf.at(x, y).symbol != 0) append_utf8(out, buf.at(x, y).symbol);
  }
  return out;
}

// A terminal without a console: a fixed size, a script of poll results, recorded frames and
// calls, and steps that can be made to fail.
class FakeTerminal final : public Terminal {
 public:
  using Poll = std::function<core::Result<std::optional<TerminalEvent>>()>;

  TerminalSize screen{100, 30};
  std::deque<Poll> script;         // one entry per poll; an empty script quits with "q"
  std::vector<Buffer> frames;      // every frame drawn
  std::vector<std::string> calls;  // the names of the steps, in order
  std::string fail_step;           // the step that returns an error
  std::function<void()> on_poll;   // runs before every poll

  void key(KeyEvent k) {
    script.push_back([k] {
      return core::Result<std::optional<TerminalEvent>>(std::optional<TerminalEvent>(k));
    });
  }
  void event(TerminalEvent e) {
    script.push_back([e] {
      return core::Result<std::optional<TerminalEvent>>(std::optional<TerminalEvent>(e));
    });
  }
  void quiet() {
    script.push_back(
        [] { return core::Result<std::optional<TerminalEvent>>(std::optional<TerminalEvent>()); });
  }
  void text(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) key(KeyEvent::character(next_code_point(s, pos)));
  }

  core::Status enable_raw_mode() override { return step("enable_raw_mode"); }
  core::Status enter_alternate_screen() override { return step("enter_alternate_screen"); }
  core::Status open_screen() override { return step("open_screen"); }
  core::Status clear() override { return step("clear"); }
  core::Result<TerminalSize> size() override {
    if (fail_step == "size") return core::Error("size failed");
    return screen;
  }
  core::Status draw(const Buffer& frame) override {
    if (auto s = step("draw"); !s) return s;
    frames.push_back(frame);
    return {};
  }
  core::Result<std::optional<TerminalEvent>> poll_event(std::chrono::milliseconds) override {
    if (on_poll) on_poll();
    if (fail_step == "poll") return core::Error("poll failed");
    if (script.empty()) return std::optional<TerminalEvent>(KeyEvent::character(U'q'));
    Poll p = std::move(script.front());
    script.pop_front();
    return p();
  }
  core::Status disable_raw_mode() override { return step("disable_raw_mode"); }
  core::Status leave_alternate_screen() override { return step("leave_alternate_screen"); }
  void release() override { calls.push_back("release"); }

 private:
  core::Status step(const char* name) {
    if (std::string_view(name) != "draw") calls.push_back(name);
    if (fail_step == name) return core::Error(std::string(name) + " failed");
    return {};
  }
};

}  // namespace tarnwell::tui::testing
