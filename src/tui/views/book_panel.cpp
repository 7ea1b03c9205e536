/*
 * Builds the level-2 book panel and draws it inside a bordered block. draw_book_panel renders the
 * Block and then the lines from book_panel_lines into its inner area. book_panel_lines stacks the
 * status and information lines above a two-sided ladder: a header line, a rule, and the level rows
 * that add_level_rows makes from the bids and asks it is given. The ladder's geometry (column
 * widths, header insets, ask offsets and venue tag padding) is derived at compile time from the
 * kLadder table, so headers, level cells and venue sub-rows line up. bar_blocks scales each
 * level's size against the largest size shown on either side.
 */
#include "tui/views/book_panel.hpp"

#include "core/version.hpp"
#include "tui/views/price_text.hpp"
#include "tui/widgets/block.hpp"
#include "tui/widgets/paragraph.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

namespace tarnwell::tui {

namespace {

// The ladder's columns, each side's from its outer edge to the separator; the ask side mirrors
// the bid side. A bid cell is right-aligned after a one-cell gap; an ask cell is left-aligned
// before one, but for the outermost.
enum class LadderCell { Size, Bar, Price };

// One ladder column: the kind of cell it holds, its header text and its width in cells. The
// header's inset is kept on the bid side and mirrored on the ask side.
struct LadderColumn {
  LadderCell cell;
  std::string_view header;
  std::size_t width;
  std::size_t header_inset;  // cells between the column's outer edge and its header
};

// Ordered from the outer edge to the separator, so the bid side reads Size, Bar, Price and the ask
// side Price, Bar, Size. Every width and offset below derives from this table, so a changed width
// moves headers, cells and venue tags together.
constexpr LadderColumn kLadder[] = {
    {LadderCell::Size, "Size", 8, 4},  // the numbers' headers stand at the separator side
    {LadderCell::Bar, "Bar", 10, 1},
    {LadderCell::Price, "Price", 8, 3},
};
constexpr std::size_t kGap = 1;

// Each column takes its width plus one gap: (1+8)+(1+10)+(1+8) = 29 cells per side.
constexpr std::size_t side_width() {
  std::size_t w = 0;
  for (const LadderColumn& c : kLadder) w += kGap + c.width;
  return w;
}
constexpr std::size_t kSideWidth = side_width();

// Finds the table entry for a cell kind. The fallback to the first entry is reached only for a
// kind the table lacks.
constexpr const LadderColumn& column(LadderCell cell) {
  for (const LadderColumn& c : kLadder) {
    if (c.cell == cell) return c;
  }
  return kLadder[0];
}

// Where a column starts on the ask side, counted from the side's first cell by the separator.
constexpr std::size_t ask_offset(LadderCell cell) {
  // Subtracts from the side's full width toward the separator. Size starts at 29-9 = 20, Bar at
  // 20-11 = 9 and Price at 9-9 = 0.
  std::size_t offset = kSideWidth;
  for (const LadderColumn& c : kLadder) {
    offset -= c.width + kGap;
    if (c.cell == cell) return offset;
  }
  return offset;
}

// A venue sub-row names the venue in a tag ("[NSDQ]") beside its size: on the bid side in the
// bar column after the size, on the ask side ending where the size column starts.
constexpr std::size_t kVenueWidth = 4;
constexpr std::size_t kTagWidth = kVenueWidth + 2;
// A bid sub-row is the size right-aligned in 9 cells, a gap, the 6-cell tag, then these 29-9-1-6 =
// 13 spaces, which fill the side.
const std::string kBidVenueTail(kSideWidth - (kGap + column(LadderCell::Size).width) - kGap -
                                    kTagWidth,
                                ' ');
// 20-6 = 14 spaces put the 6-cell ask tag right before cell 20, where the ask size column starts.
const std::string kAskVenueLead(ask_offset(LadderCell::Size) - kTagWidth, ' ');

const std::string kSideGap(kSideWidth, ' ');  // a missing side: as wide as a side
// The header line and the rule below place their bar and crossing in this separator's middle
// column.
const std::string kRowSeparator = " │ ";

// -0.0 would otherwise be written "+-0.0": signs are decided on the value, zero is zero.
double no_negative_zero(double v) { return v == 0.0 ? 0.0 : v; }

// Green above `high`, red below `low`, white otherwise. Equal bounds make a three-way test against
// one value, as pressure does with 1.0.
Color above_below(double v, double high, double low) {
  if (v > high) return Color::Green;
  if (v < low) return Color::Red;
  return Color::White;
}

// Non-negative values get an explicit plus: 1.234 with 2 decimals gives "+1.23". Negatives keep
// fmt's own minus: -0.5 gives "-0.50".
std::string signed_fixed(double v, int decimals) {
  v = no_negative_zero(v);
  return fmt::format("{}{:.{}f}", v >= 0.0 ? "+" : "", v, decimals);
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Pressure is coloured against 1.0, and Z against ±0.5 (or "--" when there is none). The three
// cumulative sums are coloured against zero, and the tick counts are fixed green and red.
Line metrics_line(const book::FlowSnapshot& m) {
  Line l;
  l.add(" Pressure: ", fg(Color::Gray));
  l.add(fmt::format("{:.2f}", m.pressure), fg(above_below(m.pressure, 1.0, 1.0)));
  l.add("  Z: ", fg(Color::Gray));
  if (m.z) {
    l.add(signed_fixed(*m.z, 2), fg(above_below(*m.z, 0.5, -0.5)));
  } else {
    l.add("--", fg(Color::White));
  }
  l.add("  Cum100/20/5: ", fg(Color::Gray));
  l.add(signed_fixed(m.cum100, 1), fg(above_below(m.cum100, 0.0, 0.0)));
  l.add("/", fg(Color::Gray));
  l.add(signed_fixed(m.cum20, 1), fg(above_below(m.cum20, 0.0, 0.0)));
  l.add("/", fg(Color::Gray));
  l.add(signed_fixed(m.cum5, 1), fg(above_below(m.cum5, 0.0, 0.0)));
  l.add("  Ticks: ", fg(Color::Gray));
  l.add(fmt::format("{}", m.ticks_up), fg(Color::Green));
  l.add("/", fg(Color::Gray));
  l.add(fmt::format("{}", m.ticks_down), fg(Color::Red));
  return l;
}

// An empty exchange is named "L1". The returned reference points to the static text or into `v`,
// so it lives only as long as `v`.
const std::string& venue_name(const book::LevelVenue& v) {
  static const std::string kL1 = "L1";
  return v.exchange.empty() ? kL1 : v.exchange;
}

// A column's header cell, aligned as the side mirrors it.
std::string header_cell(const LadderColumn& c, bool bid) {
  // The padding is what the width leaves after inset and header, floored at zero. Size gives
  // 8-(4+4) = 0, Bar 10-(1+3) = 6 and Price 8-(3+5) = 0. The bid side puts the inset first, the
  // ask side last.
  const std::size_t rest = c.width - std::min(c.width, c.header_inset + c.header.size());
  const std::string inset(c.header_inset, ' '), pad(rest, ' ');
  return bid ? fmt::format("{}{}{}", inset, c.header, pad)
             : fmt::format("{}{}{}", pad, c.header, inset);
}

// The header line's two sides; the ask side's last cell is not padded.
std::pair<std::string, std::string> header_texts() {
  // Each bid column is a gap followed by its cell, 29 cells in all like a level row. The ask text
  // runs the table backward with a gap after every cell but the last, which matches add_side.
  std::string bid, ask;
  for (const LadderColumn& c : kLadder) bid += std::string(kGap, ' ') + header_cell(c, true);
  for (std::size_t i = std::size(kLadder); i-- > 0;) {
    ask += header_cell(kLadder[i], false);
    if (i > 0) ask.append(kGap, ' ');
  }
  // Drops trailing blanks so the line ends at the last header letter. On an all-blank text, npos+1
  // wraps to zero and everything is erased.
  ask.erase(ask.find_last_not_of(' ') + 1);
  return {std::move(bid), std::move(ask)};
}

// One level's cell in a column, aligned toward the separator, and its colour.
Span level_cell(const LadderColumn& c, const book::PriceLevel& level, std::int64_t scale,
                bool bid) {
  // Sizes and prices are padded to the column width, right-aligned on the bid side and
  // left-aligned on the ask side, so both face the separator. A longer value makes the cell wider.
  const Color side_color = bid ? Color::Green : Color::Red;
  switch (c.cell) {
    case LadderCell::Size:
      return {bid ? fmt::format("{:>{}}", level.size, c.width)
                  : fmt::format("{:<{}}", level.size, c.width),
              fg(side_color)};
    case LadderCell::Bar: {
      // n blocks, padded with spaces on the outer side. When scale is the largest size, n is at
      // most the 10-cell width.
      const std::size_t n = bar_blocks(level.size, scale);
      const std::string filler(c.width > n ? c.width - n : 0, ' ');
      return {bid ? filler + repeat("█", n) : repeat("█", n) + filler, fg(side_color)};
    }
    case LadderCell::Price:
      return {bid ? fmt::format("{:>{}}", price_text(level.price), c.width)
                  : fmt::format("{:<{}}", price_text(level.price), c.width),
              fg(Color::White)};
  }
  return {};
}

// One side of a level row; a missing level leaves the side blank.
void add_side(Line& row, const book::PriceLevel* level, std::int64_t scale, bool bid) {
  // A missing level fills the full 29-cell side, so the separator keeps its column.
  if (!level) {
    row.add(kSideGap);
    return;
  }
  // Bid cells get the gap in front. Ask cells, taken in reverse table order, get it behind all but
  // the outermost, so an ask side is 28 cells wide.
  if (bid) {
    for (const LadderColumn& c : kLadder) {
      Span cell = level_cell(c, *level, scale, true);
      cell.text.insert(0, kGap, ' ');
      row.add(std::move(cell.text), cell.style);
    }
    return;
  }
  for (std::size_t i = std::size(kLadder); i-- > 0;) {
    Span cell = level_cell(kLadder[i], *level, scale, false);
    if (i > 0) cell.text.append(kGap, ' ');
    row.add(std::move(cell.text), cell.style);
  }
}

void add_level_rows(std::vector<Line>& lines, const std::vector<book::PriceLevel>& bids,
                    const std::vector<book::PriceLevel>& asks) {
  // One scale for both sides: the largest size, and at least 1. The biggest level then draws a
  // full 10-block bar.
  std::int64_t scale = 1;
  for (const auto& l : bids) scale = std::max(scale, l.size);
  for (const auto& l : asks) scale = std::max(scale, l.size);

  // The i-th bid and the i-th ask share a row. The shorter side leaves its remaining rows blank.
  const std::size_t rows = std::max(bids.size(), asks.size());
  for (std::size_t i = 0; i < rows; ++i) {
    const book::PriceLevel* b = i < bids.size() ? &bids[i] : nullptr;
    const book::PriceLevel* a = i < asks.size() ? &asks[i] : nullptr;
    Line row;
    add_side(row, b, scale, true);
    row.add(kRowSeparator, fg(Color::Gray));
    add_side(row, a, scale, false);
    lines.push_back(std::move(row));

    // Only a level with two or more venues gets sub-rows. Their count follows the side with more
    // venues, and the other side shows blanks.
    const std::size_t nb = b && b->venues.size() >= 2 ? b->venues.size() : 0;
    const std::size_t na = a && a->venues.size() >= 2 ? a->venues.size() : 0;
    for (std::size_t j = 0; j < std::max(nb, na); ++j) {
      Line sub;
      if (j < nb) {
        const auto& v = b->venues[j];
        sub.add(fmt::format("{:>{}}{}[{:<{}}]{}", v.size, kGap + column(LadderCell::Size).width,
                            std::string(kGap, ' '), venue_name(v), kVenueWidth, kBidVenueTail),
                fg(Color::Gray));
      } else {
        sub.add(kSideGap, fg(Color::Gray));
      }
      sub.add(kRowSeparator, fg(Color::Gray));
      if (j < na) {
        const auto& v = a->venues[j];
        sub.add(fmt::format("{}[{:<{}}]{}{}", kAskVenueLead, venue_name(v), kVenueWidth,
                            std::string(kGap, ' '), v.size),
                fg(Color::Gray));
      } else {
        sub.add("", fg(Color::Gray));
      }
      lines.push_back(std::move(sub));
    }
  }
}

}  // namespace

// Rounds the size up to tenths of `scale`: 250 against 1000 gives ceil(2.5) = 3 blocks, and a size
// equal to scale gives 10.
std::size_t bar_blocks(std::int64_t size, std::int64_t scale) {
  double n = std::ceil(static_cast<double>(size) /
                       static_cast<double>(std::max<std::int64_t>(scale, 1)) * 10.0);
  if (!(n > 0.0)) return 0;  // negative sizes and NaN draw no bar
  // Keeps the conversion to size_t in range when size far exceeds scale.
  n = std::min(n, 1e9);
  return static_cast<std::size_t>(n);
}

// Millions keep one decimal and thousands none: 1,500,000 gives "1.5M", 12,345 gives "12K" and 950
// gives "950".
std::string volume_text(double v) {
  if (v >= 1'000'000.0) return fmt::format("{:.1f}M", v / 1'000'000.0);
  if (v >= 1000.0) return fmt::format("{:.0f}K", v / 1000.0);
  return fmt::format("{:.0f}", no_negative_zero(v));
}

// A disconnected feed is checked first, then an empty book, and only then are depth, spread and
// update count shown. The spread reads "--" when the book has none.
std::string status_line_text(const BookPanelData& d) {
  const std::string& sym = d.book.symbol;
  if (!d.feed_connected) return fmt::format(" {} L2 | DISCONNECTED", sym);
  if (d.book.bids.empty() && d.book.asks.empty())
    return fmt::format(" {} L2 | Waiting for data...", sym);
  std::optional<double> spread = d.book.spread();
  std::string spread_text =
      spread ? fmt::format("Spread: ${}", price_text(*spread)) : std::string("Spread: --");
  return fmt::format(" {} L2 | Depth: {} | {} | Updates: {}", sym, d.display_depth, spread_text,
                     d.book.update_count);
}

// Each optional line above the ladder appears only when its data is present. The blank line,
// headers, rule, rows and key help always follow.
std::vector<Line> book_panel_lines(const BookPanelData& d) {
  std::vector<Line> lines;
  // Allows for about four lines per ladder row (a level row plus its venue sub-rows) and the fixed
  // lines.
  lines.reserve(16 + 4 * std::max(d.bids.size(), d.asks.size()));
  Line status{{status_line_text(d), fg_bold(Color::White)}};
  if (!d.notice.empty()) status.add(fmt::format(" | {}", d.notice), fg(Color::Yellow));
  lines.push_back(std::move(status));
  if (!d.status_text.empty())
    lines.push_back(Line{{fmt::format(" ⚠ Depth: {}", d.status_text), fg(Color::Yellow)}});
  if (d.contract) {
    Line l{{fmt::format(" {}", d.contract->long_name), fg(Color::Yellow)}};
    if (!d.contract->industry.empty() || !d.contract->category.empty())
      l.add(fmt::format(" | {} / {}", d.contract->industry, d.contract->category), fg(Color::Gray));
    lines.push_back(std::move(l));
  }
  // Metrics appear once the book has a level on either side.
  if (!d.book.bids.empty() || !d.book.asks.empty()) lines.push_back(metrics_line(d.metrics));
  if (d.total_volume > 0.0 || d.vwap > 0.0) {
    Line l;
    l.add(" Vol: ", fg(Color::Gray));
    l.add(volume_text(d.total_volume), fg(Color::Cyan));
    l.add("  VWAP: ", fg(Color::Gray));
    l.add(price_text(d.vwap), fg(Color::Cyan));
    lines.push_back(std::move(l));
  }
  if (d.luld_enabled) {
    // Values are shown only when both limits are positive and the LULD feed is connected. An
    // enabled line otherwise reads as connecting.
    if (d.luld_up > 0.0 && d.luld_down > 0.0 && d.luld_connected) {
      Line l;
      l.add(" LULD: ", fg(Color::Gray));
      l.add("▲" + price_text(d.luld_up), fg(Color::Magenta));
      l.add(" / ", fg(Color::Gray));
      l.add("▼" + price_text(d.luld_down), fg(Color::Magenta));
      lines.push_back(std::move(l));
    } else {
      lines.push_back(Line{{" LULD: connecting...", fg(Color::Gray)}});
    }
  }
  lines.emplace_back();
  // The headers depend only on the constant table, so they are built once and kept.
  static const auto headers = header_texts();
  lines.push_back(Line{{headers.first, fg(Color::Gray)},
                       {kRowSeparator, fg(Color::Gray)},
                       {headers.second, fg(Color::Gray)}});
  // Under the separator, the crossing under its bar; the line runs from the bid side's first
  // column to the ask side's end.
  std::string rule(kGap, ' ');
  // After the gap, 29 rules reach column 29 and the crossing lands at column 30, under the
  // separator's bar. Thirty more rules cover the separator's trailing space and the 29-cell ask
  // side.
  rule.append(repeat("─", kSideWidth - kGap + 1)).append("┼").append(repeat("─", 1 + kSideWidth));
  lines.push_back(Line{{std::move(rule), fg(Color::Gray)}});
  add_level_rows(lines, d.bids, d.asks);
  lines.emplace_back();
  lines.push_back(Line{{" +/- depth │ / symbol │ l luld │ c chart │ o settings │ ? help │ q quit",
                        fg(Color::Gray)}});
  return lines;
}

// The border carries the symbol as its title and the version at the bottom right. The panel's
// lines go in the block's inner area.
void draw_book_panel(Buffer& buf, Rect area, const BookPanelData& data) {
  Block block;
  block.border_style = fg(Color::Gray);
  block.title_style = fg_bold(Color::White);
  block.title = Line{{fmt::format(" {} L2 Book ", data.book.symbol), {}}};
  block.bottom_right_title = Line{{fmt::format(" v{} ", core::kVersion), fg(Color::DarkGray)}};
  block.render(buf, area);
  render_paragraph(buf, Block::inner(area), book_panel_lines(data));
}

}  // namespace tarnwell::tui
