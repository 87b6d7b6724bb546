/*
 * Turns a built exchange phase into an SVG timeline and short text summaries, and decides which
 * tiles get a lane in it. A lane request is first parsed into a choice, then resolved against the
 * built phase into an ordered list of tiles, and that list gives the lanes from top to bottom. The
 * picture class fixes its whole layout in its constructor; its drawing steps then append markup to
 * one string, so their call order is also the stacking order. Layout and summaries share one
 * ranking of tiles, so the lanes and the printed busiest tiles agree.
 */
#include "timeline.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <numeric>
#include <system_error>

namespace ondrix_phase {
namespace {

// Page layout in pixels.
constexpr double PLOT_LEFT = 78;
// The cycle scale is stretched to fill this width whatever the phase length, so pixels per cycle
// differ from picture to picture.
constexpr double PLOT_WIDTH = 1100;
constexpr double RIGHT_MARGIN = 150;  // room for the phase-length and bound labels
constexpr double TITLE_HEIGHT = 52;
constexpr double AXIS_HEIGHT = 26;
constexpr double LEGEND_LINE = 18;
// Lanes share about this much height; each gets at least MIN and at most MAX pixels.
constexpr double LANES_HEIGHT = 1800;
// The floor of 2 leaves each half of a lane one pixel high, since sends take the upper half and
// receives the lower.
constexpr double MIN_LANE = 2;
constexpr double MAX_LANE = 22;
// Lane labels are at least this far apart.
constexpr double LABEL_SPACING = 11;
// Transfers get a colour key line each up to this many; beyond, hovering names them.
constexpr std::size_t KEYED_TRANSFERS = 16;
// Receivers named in a hover text before the rest are counted.
constexpr std::size_t NAMED_RECEIVERS = 6;

// The plot lines, their labels and the legend share these constants, so a changed colour stays
// matched with its key.
constexpr const char* PHASE_COLOUR = "#d62728";
constexpr const char* BOUND_COLOUR = "#1f5fbf";
constexpr const char* RESERVED_COLOUR = "#9a9a9a";

// Formats with one decimal and drops a trailing ".0" to keep the markup short: 12.34 gives "12.3"
// and 12.0 gives "12". The size test keeps the two-character comparison within the string.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  std::string result = text;
  if (result.size() > 2 && result.compare(result.size() - 2, 2, ".0") == 0)
    result.resize(result.size() - 2);
  return result;
}

// Works character by character, so the ampersand of an entity it has just written is not escaped
// again. Line breaks are dropped along with the other control characters; only tab stays. The cast
// to unsigned char keeps bytes from 0x80 up, so UTF-8 text passes through even where char is
// signed.
std::string escape(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      default:
        // Control characters have no place in XML 1.0 text.
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\t')
          escaped += c;
    }
  }
  return escaped;
}

// Well-separated hues, one per transfer (the golden angle), at a fixed saturation and lightness.
std::string transfer_colour(std::size_t index, double lightness) {
  // Hue, saturation and lightness are converted to RGB by sixths of the colour circle. Index 0 at
  // lightness 0.45 has hue 0, chroma 0.9 * 0.70 = 0.63 and x = 0, so red is 0.63 before the
  // offset.
  const double hue = std::fmod(static_cast<double>(index) * 137.508, 360.0);
  const double saturation = 0.70;
  const double chroma = (1 - std::fabs(2 * lightness - 1)) * saturation;
  const double h = hue / 60.0;
  const double x = chroma * (1 - std::fabs(std::fmod(h, 2.0) - 1));
  double r = 0, g = 0, b = 0;
  if (h < 1) {
    r = chroma, g = x;
  } else if (h < 2) {
    r = x, g = chroma;
  } else if (h < 3) {
    g = chroma, b = x;
  } else if (h < 4) {
    g = x, b = chroma;
  } else if (h < 5) {
    r = x, b = chroma;
  } else {
    r = chroma, b = x;
  }
  // The offset m lifts all three channels to the wanted lightness. For index 0 at 0.45 it is 0.45
  // - 0.315 = 0.135, giving red 0.765 and green and blue 0.135, written "#c32222".
  const double m = lightness - chroma / 2;
  // Exactly the hash sign, six hex digits and the terminating null.
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x",
                static_cast<unsigned>(std::lround((r + m) * 255)),
                static_cast<unsigned>(std::lround((g + m) * 255)),
                static_cast<unsigned>(std::lround((b + m) * 255)));
  return text;
}

// A tick step of 1, 2 or 5 times a power of ten giving about `ticks` ticks over `span`.
double tick_step(double span, double ticks) {
  // A step below one cycle would be meaningless, so the raw step is held at 1 or more, which also
  // keeps log10 from seeing zero. A span of 1020 with 10 ticks gives raw 102 and power 100; 100 is
  // too small, so the step is 200.
  const double raw = std::max(span / ticks, 1.0);
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (const double factor : {1.0, 2.0, 5.0, 10.0}) {
    if (factor * power >= raw)
      return factor * power;
  }
  // Reached only if rounding in log10 and pow leaves the power slightly low.
  return 10 * power;
}

// Eight receivers come out as the first six, separated by commas, then " and 2 more"; six or fewer
// are all named.
std::string receivers_text(const std::vector<std::uint16_t>& receivers) {
  std::string text;
  for (std::size_t i = 0; i < receivers.size() && i < NAMED_RECEIVERS; ++i)
    text += (i ? ", " : "") + std::to_string(receivers[i]);
  if (receivers.size() > NAMED_RECEIVERS)
    text += " and " + std::to_string(receivers.size() - NAMED_RECEIVERS) + " more";
  return text;
}

// "transfers[3]: 3 -> 4, 64 words"
std::string transfer_name(const PhaseDescription& description, std::size_t index) {
  const PhaseTransfer& transfer = description.transfers[index];
  return transfer_place(index) + ": " + std::to_string(transfer.source) + " -> " +
         receivers_text(transfer.receivers) + ", " + std::to_string(transfer.words) +
         (transfer.paired ? " double words (paired)" : " words");
}

// A source is credited once per transfer however many receivers it has, and each receiver gets the
// full count: 64 words to three receivers add 64 to each of the four tiles. Paired transfers add
// their count as it stands, without doubling it. Tiles at or past the given size are skipped, so
// the caller can index the result with the same bound.
std::vector<std::uint64_t> words_moved(const PhaseDescription& description, std::size_t tiles) {
  std::vector<std::uint64_t> moved(tiles, 0);
  for (const PhaseTransfer& transfer : description.transfers) {
    if (transfer.source < tiles)
      moved[transfer.source] += transfer.words;
    for (const std::uint16_t receiver : transfer.receivers) {
      if (receiver < tiles)
        moved[receiver] += transfer.words;
    }
  }
  return moved;
}

// The whole text must be a plain decimal tile number: empty text, a sign, a space, trailing
// characters, overflow and numbers from D440_TILE_COUNT up are all refused. The output is written
// only on success, and the range check comes before the narrowing to 16 bits.
bool parse_tile(std::string_view text, std::uint16_t& tile) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value >= D440_TILE_COUNT)
    return false;
  tile = static_cast<std::uint16_t>(value);
  return true;
}

// Collects SVG elements in one string; what is appended later is painted over what came before.
// Hover texts and label contents are escaped here, but fills, strokes, extra attributes and raw
// text go in as given, so the caller must pass them as valid markup.
class Svg {
 public:
  void rect(double x, double y, double width, double height, std::string_view fill,
            std::string_view hover = {}, std::string_view extra = {}) {
    // Widths are raised to at least 0.6 pixels so that a very short interval in a long phase still
    // shows and can be hovered.
    text_ += "<rect x=\"" + number(x) + "\" y=\"" + number(y) + "\" width=\"" +
             number(std::max(width, 0.6)) + "\" height=\"" + number(height) + "\" fill=\"" +
             std::string(fill) + '"';
    if (!extra.empty())
      text_ += ' ' + std::string(extra);
    if (hover.empty()) {
      text_ += "/>\n";
    } else {
      // Viewers show a title child element as the hover text, so a bar with one cannot be a
      // self-closing element.
      text_ += "><title>" + escape(hover) + "</title></rect>\n";
    }
  }
  void line(double x1, double y1, double x2, double y2, std::string_view stroke, double width,
            std::string_view extra = {}) {
    text_ += "<line x1=\"" + number(x1) + "\" y1=\"" + number(y1) + "\" x2=\"" + number(x2) +
             "\" y2=\"" + number(y2) + "\" stroke=\"" + std::string(stroke) + "\" stroke-width=\"" +
             number(width) + '"';
    if (!extra.empty())
      text_ += ' ' + std::string(extra);
    text_ += "/>\n";
  }
  void label(double x, double y, std::string_view content, std::string_view extra = {}) {
    text_ += "<text x=\"" + number(x) + "\" y=\"" + number(y) + '"';
    if (!extra.empty())
      text_ += ' ' + std::string(extra);
    text_ += '>' + escape(content) + "</text>\n";
  }
  void raw(std::string_view text) { text_ += text; }
  [[nodiscard]] std::string& text() { return text_; }

 private:
  std::string text_;
};

// The timeline picture of one phase, drawn part by part in the order the parts stack on the
// page: page and title, lane shading, cycle axis, reserved waits, transfer bars, lane ends,
// lane labels, the phase-length and bound lines, the legend. Each part reads the layout fixed
// when the picture is made: the lane height from the lane count, the cycle scale from the
// phase length, and where the plot and the legend sit.
class TimelinePicture {
 public:
  // Keeps references to the description and the built phase and a view of the lanes, so all three
  // must outlive the picture. The drawing steps match placed transfers to described ones by index,
  // so both lists must be in the same order.
  TimelinePicture(const PhaseDescription& description, const BuiltPhase& built,
                  std::span<const std::uint16_t> lanes)
      : description_(description), built_(built), lanes_(lanes) {
    // Counts an empty lane list as one lane, which avoids a division by zero and leaves a plot
    // with some height.
    const std::size_t lane_count = std::max<std::size_t>(lanes.size(), 1);
    // Ten lanes would get 180 pixels and are cut to 22; 100 lanes get 18 each; 1000 lanes get
    // floor(1.8) = 1, raised to 2, so the plot grows to 2000 pixels.
    lane_height_ =
        std::clamp(std::floor(LANES_HEIGHT / static_cast<double>(lane_count)), MIN_LANE, MAX_LANE);
    // With more than 300 lanes the height falls to 5 or less, and details such as end marks and
    // bar insets are left out.
    thin_ = lane_height_ < 6;
    plot_height_ = lane_height_ * static_cast<double>(lane_count);
    // At least 1, so that a phase of zero cycles does not make the scale divide by zero.
    phase_cycles_ = std::max<double>(built.phase.event_cycles, 1);
    // The extra two percent keeps the phase line clear of the frame: it stands about 1078 pixels
    // into the 1100 of the plot.
    cycles_span_ = phase_cycles_ * 1.02;
    // If a tile were listed twice, emplace would keep its first lane, and its bars would be drawn
    // there.
    for (std::size_t i = 0; i < lanes.size(); ++i)
      lane_of_.emplace(lanes[i], i);
    keyed_ = description.transfers.size() <= KEYED_TRANSFERS;
    // Two fixed legend lines, then one per transfer or a single hint. draw_legend must advance by
    // the same number of lines, or the page height no longer fits it.
    const std::size_t legend_lines = 2 + (keyed_ ? description.transfers.size() : 1);
    // A plot over 600 pixels also has tick labels below it and needs the larger gap.
    // draw_cycle_axis tests the same limit, so change both together.
    legend_top_ = PLOT_TOP + plot_height_ + (plot_height_ > 600 ? 52 : 34);
    page_height_ = legend_top_ + LEGEND_LINE * static_cast<double>(legend_lines) + 16;
  }

  // The document, its white page and the two title lines: the headline and the phase against
  // its bound.
  void draw_page_and_title(std::string_view title) {
    // Must be the first output: it opens the svg element that finish closes.
    svg_.raw("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    svg_.raw("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(PAGE_WIDTH) +
             "\" height=\"" + number(page_height_) + "\" viewBox=\"0 0 " + number(PAGE_WIDTH) +
             ' ' + number(page_height_) +
             "\" font-family=\"DejaVu Sans, Helvetica, Arial, sans-serif\">\n");
    // raw does not escape, so the title is escaped here; the headline below goes through label,
    // which does it.
    svg_.raw("<title>" + escape(std::string(title) + ": exchange phase timeline") + "</title>\n");
    // The background is painted before everything else, since it would cover whatever came
    // earlier.
    svg_.rect(0, 0, PAGE_WIDTH, page_height_, "#ffffff");

    const std::uint32_t bound = built_.lower_bound.cycles;
    const std::string headline = std::string(title) + ": " +
                                 counted(description_.transfers.size(), "transfer", "transfers") +
                                 " placed " + std::string(placed_how(built_.placement)) + ", " +
                                 counted(lanes_.size(), "tile", "tiles") + " shown";
    svg_.label(PLOT_LEFT, 22, headline, "font-size=\"16\" font-weight=\"bold\"");
    char ratio[32];
    // A bound of zero prints a ratio of 0.00 instead of dividing by it.
    std::snprintf(ratio, sizeof ratio, "%.2f", bound ? phase_cycles_ / bound : 0.0);
    svg_.label(PLOT_LEFT, 42,
               "phase " + std::to_string(built_.phase.event_cycles) + " cycles, set by tile " +
                   std::to_string(built_.longest_tile) + "; lower bound " + std::to_string(bound) +
                   " cycles (" + describe_bound(built_.lower_bound) + "), " + ratio +
                   " times the bound" + (lanes_.size() > 1 ? "; busiest tiles first" : ""),
               "font-size=\"12\" fill=\"#333333\"");
  }

  // Every second lane shaded, so that neighbouring lanes stay apart.
  void draw_lane_shading() {
    for (std::size_t lane = 0; lane < lanes_.size(); ++lane) {
      if (lane % 2 == 1)
        svg_.rect(PLOT_LEFT, lane_top(lane), PLOT_WIDTH, lane_height_, "#f1f1f4");
    }
  }

  // Ticks above the lanes and faint grid lines through them; a tall picture repeats the labels
  // below the lanes.
  void draw_cycle_axis() {
    // A phase of 500 cycles spans 510, so the raw step of 51 becomes 100 and ticks fall at 0, 100
    // and on to 500.
    const double step = tick_step(cycles_span_, 10);
    const bool axis_below = plot_height_ > 600;
    for (double cycle = 0; cycle <= cycles_span_; cycle += step) {
      const double x = x_of(cycle);
      svg_.line(x, PLOT_TOP, x, PLOT_TOP + plot_height_, "#dddddd", 1);
      svg_.line(x, PLOT_TOP - 5, x, PLOT_TOP, "#555555", 1);
      svg_.label(x, PLOT_TOP - 8, number(cycle), "font-size=\"11\" text-anchor=\"middle\"");
      if (axis_below) {
        svg_.line(x, PLOT_TOP + plot_height_, x, PLOT_TOP + plot_height_ + 5, "#555555", 1);
        svg_.label(x, PLOT_TOP + plot_height_ + 30, number(cycle),
                   "font-size=\"11\" text-anchor=\"middle\"");
      }
    }
    svg_.label(PLOT_LEFT - 6, PLOT_TOP - 8, "cycle", "font-size=\"11\" text-anchor=\"end\"");
  }

  // A reserved tile waits in the upper half of its lane, where a send of its own would be (the
  // partner of a paired source: the 64-bit send drives its lane). Drawn before the bars, under
  // them.
  void draw_reserved_waits() {
    // One grey bar per reserved tile and send, from the send's offset to its sender_horizon.
    // Reserved tiles without a lane are skipped, so a picture of a few tiles shows only their own
    // waits.
    for (std::size_t index = 0; index < built_.transfers.size(); ++index) {
      const PlacedTransfer& placed = built_.transfers[index];
      const std::string name = transfer_name(description_, index);
      for (const std::uint16_t tile : placed.reserved) {
        const auto lane = lane_of_.find(tile);
        if (lane == lane_of_.end())
          continue;
        for (const PlacedSend& send : placed.sends) {
          svg_.rect(x_of(send.offset), lane_top(lane->second),
                    width_of(send.offset, send.sender_horizon), half(), RESERVED_COLOUR,
                    name + ": tile " + std::to_string(tile) + " reserved until cycle " +
                        std::to_string(send.sender_horizon));
        }
      }
    }
  }

  // Transfer by transfer: every send's payload in the upper half of the source's lane, every
  // receive's source interval (light) and memory writes (solid) in the lower half of its
  // receiver's lane.
  void draw_transfer_bars() {
    for (std::size_t index = 0; index < built_.transfers.size(); ++index) {
      const std::string name = transfer_name(description_, index);
      // The same hue at two lightnesses ties a receive's light interval to its solid writes and to
      // the send they come from. The legend uses the same values.
      const std::string solid = transfer_colour(index, 0.45);
      draw_sends(index, name, solid);
      draw_receives(index, name, solid, transfer_colour(index, 0.80));
    }
  }

  // Every tile's end, and the tile that sets the phase length outlined.
  void draw_lane_ends() {
    for (std::size_t lane = 0; lane < lanes_.size(); ++lane) {
      const std::uint16_t tile = lanes_[lane];
      // A listed tile may lie past the end of the cycle table; it has no end to mark.
      if (tile >= built_.phase.tile_event_cycles.size())
        continue;
      const double end = x_of(built_.phase.tile_event_cycles[tile]);
      if (!thin_)
        svg_.line(end, lane_top(lane), end, lane_top(lane) + lane_height_, "#222222", 1.5);
      if (tile == built_.longest_tile) {
        // No fill, so the bars beneath stay visible. The outline is drawn in thin lanes too, where
        // the end marks are left out.
        svg_.rect(PLOT_LEFT, lane_top(lane), PLOT_WIDTH, lane_height_, "none", {},
                  "stroke=\"" + std::string(PHASE_COLOUR) + "\" stroke-width=\"" +
                      number(thin_ ? 1 : 1.5) + '"');
      }
    }
  }

  // Every lane labelled when there is room, else every few lanes; the longest tile always.
  void draw_lane_labels() {
    // Lanes of 11 pixels or more are all labelled; at 5 pixels it is every ceil(2.2) = 3rd lane,
    // at 2 pixels every 6th.
    const std::size_t label_every =
        static_cast<std::size_t>(std::max(1.0, std::ceil(LABEL_SPACING / lane_height_)));
    // Follows the lane height between 8 and 11 pixels: a lane of 11 gets 9, while one of 2 still
    // gets a readable 8.
    const double font = std::min(11.0, std::max(8.0, lane_height_ - 2));
    for (std::size_t lane = 0; lane < lanes_.size(); ++lane) {
      const bool longest = lanes_[lane] == built_.longest_tile;
      if (lane % label_every != 0 && !longest)
        continue;
      // Text is placed by its baseline, so about a third of the font size is added to centre the
      // digits in the lane.
      const double middle = lane_top(lane) + lane_height_ / 2 + font * 0.35;
      svg_.label(PLOT_LEFT - 6, middle,
                 (lanes_.size() > 40 && !longest ? "" : "tile ") + std::to_string(lanes_[lane]),
                 "font-size=\"" + number(font) + "\" text-anchor=\"end\"" +
                     (longest ? " fill=\"" + std::string(PHASE_COLOUR) + "\" font-weight=\"bold\""
                              : std::string()));
    }
    // When labels are skipped, a title turned upright beside the lanes says how many lanes apart
    // they are.
    if (label_every > 1) {
      svg_.label(12, PLOT_TOP + plot_height_ / 2,
                 "tiles, busiest first (every " + std::to_string(label_every) + ". labelled)",
                 "font-size=\"11\" fill=\"#555555\" transform=\"rotate(-90 12 " +
                     number(PLOT_TOP + plot_height_ / 2) + ")\" text-anchor=\"middle\"");
    }
  }

  // The lower bound (dashed) and the phase length across all lanes, then the plot's frame.
  void draw_phase_and_bound() {
    // The bound's label goes below the plot and the phase's near its top, so they do not overlap
    // even when both lines fall on the same cycle.
    const std::uint32_t bound = built_.lower_bound.cycles;
    const double bottom = PLOT_TOP + plot_height_;
    const double bound_x = x_of(bound);
    svg_.line(bound_x, PLOT_TOP - 2, bound_x, bottom + 6, BOUND_COLOUR, 1.5,
              "stroke-dasharray=\"6 4\"");
    svg_.label(bound_x + 4, bottom + 18, "lower bound " + std::to_string(bound),
               "font-size=\"12\" fill=\"" + std::string(BOUND_COLOUR) + '"');
    const double phase_x = x_of(built_.phase.event_cycles);
    svg_.line(phase_x, PLOT_TOP - 2, phase_x, bottom + 6, PHASE_COLOUR, 2);
    svg_.label(phase_x + 4, PLOT_TOP + 12,
               "phase " + std::to_string(built_.phase.event_cycles) + " (tile " +
                   std::to_string(built_.longest_tile) + ")",
               "font-size=\"12\" fill=\"" + std::string(PHASE_COLOUR) + "\" font-weight=\"bold\"");
    // Drawn after the bars and shading, so that they do not cover the frame.
    svg_.rect(PLOT_LEFT, PLOT_TOP, PLOT_WIDTH, plot_height_, "none", {},
              "stroke=\"#888888\" stroke-width=\"1\"");
  }

  // The bar kinds, the lines, then the colour of every transfer (or how to find it).
  void draw_legend() {
    double y = legend_top_;
    double x = PLOT_LEFT;
    // Draws one swatch with its text and moves x on for the next, allowing about 7 pixels per
    // character since the real text width is unknown here. A 25-character text moves x by 40 + 175
    // = 215. Swatches of any height are centred in the same 12 pixels.
    const auto key = [&](std::string_view fill, double height, std::string_view text) {
      svg_.rect(x, y - 10 + (12 - height) / 2, 26, height, fill);
      svg_.label(x + 32, y, text, "font-size=\"12\"");
      x += 40 + 7.0 * static_cast<double>(text.size());
    };
    const std::string sample = transfer_colour(0, 0.45);
    key(sample, 6, "send payload (upper half)");
    key(transfer_colour(0, 0.80), 6, "receive: mux on the source (lower half)");
    key(sample, 4, "receive: memory written");
    key(RESERVED_COLOUR, 6, "reserved tile waiting (upper half)");
    y += LEGEND_LINE;
    // key has moved x along the first line, so each new line must set it back to the left edge.
    x = PLOT_LEFT;
    svg_.line(x, y - 4, x + 26, y - 4, PHASE_COLOUR, 2);
    svg_.label(x + 32, y, "phase length; the red outline marks the tile that sets it",
               "font-size=\"12\"");
    x += 420;
    svg_.line(x, y - 4, x + 26, y - 4, BOUND_COLOUR, 1.5, "stroke-dasharray=\"6 4\"");
    svg_.label(x + 32, y, "lower bound", "font-size=\"12\"");
    // Thin lanes have no end marks, so there is nothing to explain.
    if (!thin_) {
      x += 140;
      svg_.line(x + 13, y - 10, x + 13, y + 2, "#222222", 1.5);
      svg_.label(x + 32, y, "the tile's end", "font-size=\"12\"");
    }
    y += LEGEND_LINE;
    if (keyed_) {
      for (std::size_t index = 0; index < description_.transfers.size(); ++index) {
        x = PLOT_LEFT;
        key(transfer_colour(index, 0.45), 10, transfer_name(description_, index));
        y += LEGEND_LINE;
      }
    } else {
      svg_.label(PLOT_LEFT, y,
                 "one colour per transfer (" + std::to_string(description_.transfers.size()) +
                     " transfers); hover a bar to name its transfer",
                 "font-size=\"12\"");
    }
  }

  // Closes the document and moves the text out, so it must be the last call and made once; the
  // picture's text is not usable afterwards.
  [[nodiscard]] std::string finish() {
    svg_.raw("</svg>\n");
    return std::move(svg_.text());
  }

 private:
  // 52 + 26 = 78 pixels from the top, and a page width of 78 + 1100 + 150 = 1328.
  static constexpr double PLOT_TOP = TITLE_HEIGHT + AXIS_HEIGHT;
  static constexpr double PAGE_WIDTH = PLOT_LEFT + PLOT_WIDTH + RIGHT_MARGIN;

  // For a phase of 1000 cycles the span is 1020, so cycle 510 lies at 78 + 550 = 628.
  [[nodiscard]] double x_of(double cycle) const {
    return PLOT_LEFT + cycle / cycles_span_ * PLOT_WIDTH;
  }
  // A length, so without the left offset that x_of adds. An empty interval gives 0, which rect
  // widens to its minimum.
  [[nodiscard]] double width_of(double start, double end) const {
    return (end - start) / cycles_span_ * PLOT_WIDTH;
  }
  [[nodiscard]] double lane_top(std::size_t lane) const {
    return PLOT_TOP + lane_height_ * static_cast<double>(lane);
  }
  [[nodiscard]] double half() const { return lane_height_ / 2; }

  // Does nothing when the source has no lane; the transfer's receivers may still be shown, as
  // draw_receives looks up each on its own.
  void draw_sends(std::size_t index, const std::string& name, const std::string& solid) {
    const std::uint16_t source = description_.transfers[index].source;
    const auto lane = lane_of_.find(source);
    if (lane == lane_of_.end())
      return;
    for (const PlacedSend& send : built_.transfers[index].sends) {
      svg_.rect(
          x_of(send.payload.start), lane_top(lane->second),
          width_of(send.payload.start, send.payload.end), half(), solid,
          name + ": tile " + std::to_string(source) + " sends, payload " + to_string(send.payload));
    }
  }

  void draw_receives(std::size_t index, const std::string& name, const std::string& solid,
                     const std::string& light) {
    for (const PlacedReceive& receive : built_.transfers[index].receives) {
      const auto lane = lane_of_.find(receive.tile);
      if (lane == lane_of_.end())
        continue;
      const double top = lane_top(lane->second) + half();
      const std::string where = name + ": tile " + std::to_string(receive.tile) + " receives";
      // The light interval goes first so that the solid memory writes lie on top of it.
      svg_.rect(x_of(receive.source.start), top, width_of(receive.source.start, receive.source.end),
                half(), light, where + ", mux on the source " + to_string(receive.source));
      // A fifth of the half lane is left free above and below, so the light bar shows around the
      // solid one: in a 22-pixel lane the solid bar is 6.6 of 11 pixels. Thin lanes have no room
      // for that and use the full half.
      const double inset = thin_ ? 0 : half() * 0.2;
      svg_.rect(x_of(receive.payload.start), top + inset,
                width_of(receive.payload.start, receive.payload.end), half() - 2 * inset, solid,
                where + ", memory written " + to_string(receive.payload));
    }
  }

  const PhaseDescription& description_;
  const BuiltPhase& built_;
  std::span<const std::uint16_t> lanes_;
  Svg svg_;
  // Where each shown tile's lane is.
  std::map<std::uint16_t, std::size_t> lane_of_;
  double lane_height_ = 0;
  bool thin_ = false;
  double plot_height_ = 0;
  double phase_cycles_ = 0;
  double cycles_span_ = 0;  // the cycles across the plot: a little more than the phase
  bool keyed_ = false;      // every transfer gets a line in the legend
  double legend_top_ = 0;
  double page_height_ = 0;
};

}  // namespace

// Accepts all, busiest:N or a comma-separated list. Every malformed input returns the same message
// quoting the whole text. Only the form and the tile range are checked here; whether the tiles
// take part in the phase is left to choose_lanes.
std::expected<LaneChoice, std::string> parse_lane_choice(std::string_view text) {
  const std::string refusal = "--tiles: \"" + std::string(text) +
                              "\" is not all, busiest:N or a list of tiles such as 1,2,3 or "
                              "0-15 (tiles 0.." +
                              std::to_string(D440_TILE_COUNT - 1) + ")";
  LaneChoice choice;
  if (text == "all")
    return choice;
  constexpr std::string_view BUSIEST = "busiest:";
  if (text.starts_with(BUSIEST)) {
    const std::string_view count = text.substr(BUSIEST.size());
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), value);
    // A count of zero would ask for no lanes and is refused, as are a missing number, trailing
    // characters and overflow.
    if (error != std::errc{} || end != count.data() + count.size() || value == 0)
      return std::unexpected(refusal);
    choice.kind = LaneChoice::Kind::Busiest;
    choice.busiest = value;
    return choice;
  }
  choice.kind = LaneChoice::Kind::Listed;
  std::size_t start = 0;
  // The bound includes text.size(), so an empty text or a trailing comma yields an empty item,
  // which parse_tile refuses. After the last item start is one past the size and the loop ends.
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view item = text.substr(start, comma - start);
    const std::size_t dash = item.find('-');
    std::uint16_t first = 0;
    std::uint16_t last = 0;
    // A single number fills both ends of the range. Only the first dash splits, so "1-2-3" fails
    // on "2-3", and a reversed range such as "5-3" fails on the order test.
    const bool valid = dash == std::string_view::npos
                           ? parse_tile(item, first) && parse_tile(item, last)
                           : parse_tile(item.substr(0, dash), first) &&
                                 parse_tile(item.substr(dash + 1), last) && first <= last;
    if (!valid)
      return std::unexpected(refusal);
    // The 32-bit counter can pass any 16-bit last value without wrapping. Tiles keep the order in
    // which they were first named, and repeats are dropped: "1,0-2" gives 1, 0, 2.
    for (std::uint32_t tile = first; tile <= last; ++tile) {
      if (std::ranges::find(choice.tiles, tile) == choice.tiles.end())
        choice.tiles.push_back(static_cast<std::uint16_t>(tile));
    }
    // The items are kept beside the flat tile list so that choose_lanes can check each range as a
    // whole and name it in an error.
    choice.items.push_back({first, last});
    start = comma + 1;
  }
  return choice;
}

// Ranks the tiles that have a program: latest end first, then most words moved, then lowest
// number. The last rule makes the order total, so equal input gives equal output although the sort
// is not stable. If tiles 3 and 7 both end at cycle 900 and 7 moved more words, 7 comes first.
std::vector<std::uint16_t> busiest_tiles(const PhaseDescription& description,
                                         const BuiltPhase& built) {
  const auto& cycles = built.phase.tile_event_cycles;
  // Sized like the cycle table, so every tile kept below can index both.
  const auto moved = words_moved(description, cycles.size());
  std::vector<std::uint16_t> tiles;
  for (std::size_t tile = 0; tile < cycles.size(); ++tile) {
    if (tile < built.phase.programs.size() && built.phase.programs[tile])
      tiles.push_back(static_cast<std::uint16_t>(tile));
  }
  std::ranges::sort(tiles, [&](std::uint16_t left, std::uint16_t right) {
    if (cycles[left] != cycles[right])
      return cycles[left] > cycles[right];
    if (moved[left] != moved[right])
      return moved[left] > moved[right];
    return left < right;
  });
  return tiles;
}

// All and busiest:N contain only tiles with programs, and N beyond their number gives all of them.
// A list keeps the user's order.
std::expected<std::vector<std::uint16_t>, std::string> choose_lanes(
    const PhaseDescription& description, const BuiltPhase& built, const LaneChoice& choice) {
  switch (choice.kind) {
    case LaneChoice::Kind::All:
      return busiest_tiles(description, built);
    case LaneChoice::Kind::Busiest: {
      auto tiles = busiest_tiles(description, built);
      if (tiles.size() > choice.busiest)
        tiles.resize(choice.busiest);
      return tiles;
    }
    case LaneChoice::Kind::Listed:
      break;
  }
  const auto& programs = built.phase.programs;
  const auto busy = [&](std::uint32_t tile) { return tile < programs.size() && programs[tile]; };
  // Each item needs at least one tile with a program. A range such as 0-15 therefore passes with a
  // few busy tiles, and its idle ones are still returned and get empty lanes, while a range with
  // none is an error.
  for (const LaneChoice::Item& item : choice.items) {
    bool any = false;
    for (std::uint32_t tile = item.first; tile <= item.last && !any; ++tile)
      any = busy(tile);
    if (any)
      continue;
    if (item.first == item.last)
      return std::unexpected("--tiles: tile " + std::to_string(item.first) +
                             " has no program in this phase (it takes part in no transfer)");
    return std::unexpected("--tiles: no tile of " + std::to_string(item.first) + "-" +
                           std::to_string(item.last) +
                           " has a program in this phase (they take part in no transfer)");
  }
  return choice.tiles;
}

// The call order matters: the title step opens the document, later parts paint over earlier ones,
// and finish closes it. Grey waits go before the transfer bars, and the phase and bound lines
// cross over both.
std::string render_timeline_svg(const PhaseDescription& description, const BuiltPhase& built,
                                std::span<const std::uint16_t> lanes, std::string_view title) {
  TimelinePicture picture(description, built, lanes);
  picture.draw_page_and_title(title);
  picture.draw_lane_shading();
  picture.draw_cycle_axis();
  picture.draw_reserved_waits();
  picture.draw_transfer_bars();
  picture.draw_lane_ends();
  picture.draw_lane_labels();
  picture.draw_phase_and_bound();
  picture.draw_legend();
  return picture.finish();
}

// The article is added only when the bound equals its word_bound, including a tie with another
// bound; otherwise the words of describe_bound follow directly.
std::string lower_bound_text(const ondrix_exchange::scheduling::PhaseBound& bound) {
  const bool word_bound = bound.cycles == bound.word_bound;
  return "lower bound " + std::to_string(bound.cycles) + " set by " + (word_bound ? "the " : "") +
         describe_bound(bound);
}

// One line ending in a line break. The busy tile count covers every tile with a program, not just
// those that would be drawn.
std::string build_summary(const PhaseDescription& description, const BuiltPhase& built,
                          std::string_view phase_name, std::string_view output_name) {
  return std::string(phase_name) + ": " +
         counted(description.transfers.size(), "transfer", "transfers") + " placed " +
         std::string(placed_how(built.placement)) + ", " +
         counted(busiest_tiles(description, built).size(), "busy tile", "busy tiles") + ", " +
         counted(built.phase.event_cycles, "cycle", "cycles") + " set by tile " +
         std::to_string(built.longest_tile) + " (" + lower_bound_text(built.lower_bound) +
         "); wrote " + std::string(output_name) + '\n';
}

// Gives three lines: the phase against its bound, up to five of the busiest tiles, and the number
// of lanes drawn. The ranking is made afresh from the whole phase, so it can name tiles that have
// no lane in the picture.
std::string timeline_summary(const PhaseDescription& description, const BuiltPhase& built,
                             std::span<const std::uint16_t> lanes, std::string_view title) {
  const auto busiest = busiest_tiles(description, built);
  const std::uint32_t bound = built.lower_bound.cycles;
  char ratio[32];
  // 1500 cycles against a bound of 1200 print as 1.25; a bound of zero prints 0.00.
  std::snprintf(ratio, sizeof ratio, "%.2f",
                bound ? static_cast<double>(built.phase.event_cycles) / bound : 0.0);
  std::string text = std::string(title) + ": " +
                     counted(description.transfers.size(), "transfer", "transfers") + " placed " +
                     std::string(placed_how(built.placement)) + ", " +
                     counted(busiest.size(), "busy tile", "busy tiles") + "; phase " +
                     counted(built.phase.event_cycles, "cycle", "cycles") + " set by tile " +
                     std::to_string(built.longest_tile) + ", " +
                     lower_bound_text(built.lower_bound) + ", " + ratio + " times the bound\n";
  text += "busiest tiles:";
  for (std::size_t i = 0; i < busiest.size() && i < 5; ++i) {
    // In range because busiest_tiles returns only tiles that have an entry in this table.
    const std::uint32_t cycles = built.phase.tile_event_cycles[busiest[i]];
    // Only the first entry carries the unit, as in "7 (900 cycles), 3 (880)".
    text += (i ? ", " : " ") + std::to_string(busiest[i]) + " (" +
            (i ? std::to_string(cycles) : counted(cycles, "cycle", "cycles")) + ")";
  }
  text += "\n" + counted(lanes.size(), "lane", "lanes") + "\n";
  return text;
}

}  // namespace ondrix_phase
