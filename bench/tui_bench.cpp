// Cost of one screen frame, and what the ncursesw backend writes for it.
//
// BM_DrawFrame composes a whole 200x60 frame: 10 levels a side of 3 venues each, 200 trades,
// 300 chart prices, the chart on. BM_BackendOutput draws through the real backend into a
// temporary file (no terminal needed) and counts the bytes an unchanged frame costs.
#include "tui/terminal/curses_terminal.hpp"
#include "tui/views/frame.hpp"
#include "tui/widgets/buffer_diff.hpp"

#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <clocale>
#include <cstdio>
#include <cstdlib>

namespace {

using namespace tarnwell;
using namespace tarnwell::tui;

ViewState busy_view() {
  ViewState v = make_view_cells(ViewCellsConfig{"ABAT", 10, true, true});
  v.feed_connected = feed::make_flag(true);
  v.max_depth = 10;
  {
    auto book = v.order_book->lock();
    const char* venues[3] = {"NSDQ", "ARCA", "EDGX"};
    std::int32_t pos = 0;
    for (int level = 0; level < 10; ++level) {
      for (int venue = 0; venue < 3; ++venue) {
        (*book)->apply_update(book::DepthUpdate{pos, book::DepthOperation::Insert, book::Side::Bid,
                                                10.00 - level * 0.01, 100 + 37 * venue + level,
                                                venues[venue]});
        (*book)->apply_update(book::DepthUpdate{pos, book::DepthOperation::Insert, book::Side::Ask,
                                                10.01 + level * 0.01, 120 + 29 * venue + level,
                                                venues[venue]});
        ++pos;
      }
    }
  }
  {
    auto trades = v.time_and_sales->lock();
    for (int i = 0; i < 200; ++i)
      (*trades)->push_back(feed::TradeTick{"09:30:15", "NSDQ", 10.0 + (i % 17) * 0.01, 100 + i});
    auto prices = v.price_history->lock();
    for (int i = 0; i < 300; ++i) (*prices)->push_back(10.0 + (i % 23) * 0.01);
  }
  *(*v.total_volume->lock()) = 1'234'567;
  *(*v.vwap->lock()) = 10.04;
  *(*v.contract->lock()) = feed::ContractSummary{"Abat Corporation", "Industrial", "Batteries"};
  return v;
}

void BM_DrawFrame(benchmark::State& state) {
  ViewState view = busy_view();
  Buffer buf(200, 60);
  std::uint64_t last_seen = 0;
  book::FlowSnapshot snapshot;
  for (auto _ : state) {
    core::Status s = render_frame(buf, view, last_seen, snapshot, input_mode::Normal{});
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(buf.cells().data());
  }
}
BENCHMARK(BM_DrawFrame)->Unit(benchmark::kMicrosecond);

// The same with a depth change before every frame, so each frame also takes a metrics sample.
void BM_DrawFrameAfterDepthUpdate(benchmark::State& state) {
  ViewState view = busy_view();
  Buffer buf(200, 60);
  std::uint64_t last_seen = 0;
  book::FlowSnapshot snapshot;
  std::int64_t size = 100;
  for (auto _ : state) {
    (*view.order_book->lock())
        ->apply_update(book::DepthUpdate{0, book::DepthOperation::Update, book::Side::Bid, 10.00,
                                         ++size % 500 + 1, "NSDQ"});
    core::Status s = render_frame(buf, view, last_seen, snapshot, input_mode::Normal{});
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_DrawFrameAfterDepthUpdate)->Unit(benchmark::kMicrosecond);

// The diff step alone over an unchanged 200x60 frame.
void BM_DiffUnchangedFrame(benchmark::State& state) {
  ViewState view = busy_view();
  Buffer a(200, 60);
  std::uint64_t last_seen = 0;
  book::FlowSnapshot snapshot;
  (void)render_frame(a, view, last_seen, snapshot, input_mode::Normal{});
  Buffer b = a;
  for (auto _ : state) benchmark::DoNotOptimize(diff_buffers(a, b));
}
BENCHMARK(BM_DiffUnchangedFrame)->Unit(benchmark::kMicrosecond);

long file_size(std::FILE* f) {
  std::fflush(f);
  struct stat st {};
  fstat(fileno(f), &st);
  return static_cast<long>(st.st_size);
}

// Bytes the backend writes: the first frame in full, then an unchanged frame, then a frame
// after one new trade. Reported as counters; the timing is that of an unchanged frame.
void BM_BackendOutput(benchmark::State& state) {
  std::setlocale(LC_ALL, "C.UTF-8");
  // The screen size curses takes when the output is no terminal.
  ::setenv("LINES", "60", 1);
  ::setenv("COLUMNS", "200", 1);
  std::FILE* out = std::tmpfile();
  std::FILE* in = std::fopen("/dev/null", "r");
  {
    CursesTerminal terminal(CursesConfig{out, in, "xterm-256color", 50, false});
    if (!terminal.create_screen() || !terminal.open_screen()) {
      state.SkipWithError("no xterm-256color terminfo");
    } else {
      ViewState view = busy_view();
      std::uint64_t last_seen = 0;
      book::FlowSnapshot snapshot;
      auto size = terminal.size();
      Buffer buf(size->width, size->height);  // curses takes its size from the terminfo entry
      (void)render_frame(buf, view, last_seen, snapshot, input_mode::Normal{});
      (void)terminal.draw(buf);
      const long first = file_size(out);
      long before = first;
      std::int64_t frames = 0;
      for (auto _ : state) {
        (void)render_frame(buf, view, last_seen, snapshot, input_mode::Normal{});
        (void)terminal.draw(buf);
        ++frames;
      }
      const long unchanged = file_size(out) - before;
      before = file_size(out);
      (*view.time_and_sales->lock())->push_back(feed::TradeTick{"09:30:16", "ARCA", 10.5, 42});
      (void)render_frame(buf, view, last_seen, snapshot, input_mode::Normal{});
      (void)terminal.draw(buf);
      state.counters["first_frame_bytes"] = static_cast<double>(first);
      state.counters["unchanged_frame_bytes"] =
          frames ? static_cast<double>(unchanged) / frames : 0.0;
      state.counters["one_trade_frame_bytes"] = static_cast<double>(file_size(out) - before);
      state.counters["screen_cells"] = static_cast<double>(size->width * size->height);
      (void)terminal.leave_alternate_screen();
      terminal.release();
    }
  }
  std::fclose(out);
  std::fclose(in);
}
BENCHMARK(BM_BackendOutput)->Unit(benchmark::kMicrosecond);

}  // namespace
