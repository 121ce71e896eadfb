/*
 * Compiles configured drop-line rules into RE2 patterns and runs them over a card text. Compiling
 * checks every rule that has a pattern and hands out a read-only list; applying takes that list,
 * splits the text into rows and makes two passes. The block pass groups rows and judges each block
 * by its first row alone; the row pass then drops surviving rows or cuts pieces out of them. No
 * state is kept between calls, and the filters rely on what compiling checked, such as group
 * numbers the pattern really has.
 */
#include "cards/drop_line_filters.h"

#include <algorithm>

#include <re2/re2.h>

#include "common/quoted_text.h"
#include "common/strings.h"
#include "common/utf8.h"
#include "screen/screen_lines.h"
#include "screen/unicode_text.h"

namespace kivo::cards {

namespace {

struct DropRange {
  size_t start;
  size_t end;
};

bool startsLarkNotifyBlock(std::string_view line) {
  if (screen::IsBlank(line)) return false;
  return !IsUnicodeSpace(DecodeUTF8Char(line, 0).Code);
}

struct Block {
  size_t from;
  size_t to;  // exclusive
};

// Marker rows always open a block; outside a marker block an unindented,
// non-blank row opens one too; everything else joins the block it follows.
std::vector<Block> splitLarkNotifyBlocks(const std::vector<std::string>& lines) {
  std::vector<Block> blocks;
  bool markerBlock = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const bool isMarker = StartsLarkNotifyMarkerBlock(lines[i]);
    const bool opens = isMarker || (!markerBlock && startsLarkNotifyBlock(lines[i]));
    // The first row opens a block even when it is blank or indented, so every row lands in exactly
    // one block. While markerBlock is set, only another marker row ends the block: "• Ran", "out",
    // "done" is one block from 0 to 3, whereas "a", "  b", "c" splits into 0 to 2 and 2 to 3.
    if (blocks.empty() || opens) {
      blocks.push_back({i, i + 1});
      markerBlock = isMarker;
    } else {
      blocks.back().to = i + 1;
    }
  }
  return blocks;
}

std::vector<std::string> applyBlockFilters(const std::vector<std::string>& lines,
                                           const LarkNotifyDropLinePatterns& patterns) {
  std::vector<const LarkNotifyDropLinePattern*> heads;
  for (const auto& p : patterns) {
    if (p.kind == kDropRuleKindBlockHead) heads.push_back(&p);
  }
  if (heads.empty()) return lines;
  std::vector<std::string> kept;
  for (const Block& b : splitLarkNotifyBlocks(lines)) {
    const LarkNotifyDropLinePattern* decided = nullptr;
    // The first matching block rule in list order decides, and it sees only the head row. Without
    // a match the block stays whole.
    for (const auto* p : heads) {
      if (RE2::PartialMatch(lines[b.from], *p->re)) {
        decided = p;
        break;
      }
    }
    if (decided && decided->action == kDropRuleActionDropBlock) continue;
    // A decided block that was not dropped is keep_head, the one other action compiling accepts,
    // so only its head row stays.
    const size_t to = decided ? b.from + 1 : b.to;
    for (size_t i = b.from; i < to; ++i) kept.push_back(lines[i]);
  }
  return kept;
}

// Collects the byte ranges of the chosen groups over successive matches, then copies the row
// without them. With (\d+)ms and group 1, "took 12ms, 7ms" yields the ranges 5 to 7 and 11 to 12
// and becomes "took ms, ms".
std::string cutLineGroups(const std::string& line, const LarkNotifyDropLinePattern& p) {
  const int n = p.re->NumberOfCapturingGroups();
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n) + 1);
  std::vector<DropRange> ranges;
  re2::StringPiece text(line);
  size_t pos = 0;
  while (pos <= line.size()) {
    if (!p.re->Match(text, pos, line.size(), RE2::UNANCHORED, groups.data(), n + 1)) break;
    for (int g : p.groups) {
      const re2::StringPiece& piece = groups[static_cast<size_t>(g)];
      // A group that took no part in the match has a null data pointer, which must not reach the
      // subtraction below.
      if (piece.data() == nullptr || piece.empty()) continue;
      const auto start = static_cast<size_t>(piece.data() - line.data());
      ranges.push_back({start, start + piece.size()});
    }
    const auto matchEnd = static_cast<size_t>(groups[0].data() - line.data()) + groups[0].size();
    if (groups[0].empty()) {
      // An empty match: step over one character so the search moves on.
      if (matchEnd >= line.size()) break;
      pos = matchEnd + DecodeUTF8Char(line, matchEnd).Size;
    } else {
      pos = matchEnd;
    }
  }
  if (ranges.empty()) return line;
  std::sort(ranges.begin(), ranges.end(),
            [](const DropRange& a, const DropRange& b) { return a.start != b.start ? a.start < b.start : a.end < b.end; });
  std::vector<DropRange> merged;
  for (const DropRange& r : ranges) {
    // Nested or repeated groups can cover the same bytes, so overlapping or touching ranges become
    // one: 2 to 5 and 4 to 7 give 2 to 7. Without this, r.start - at below could wrap under zero.
    if (!merged.empty() && r.start <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, r.end);
    } else {
      merged.push_back(r);
    }
  }
  std::string out;
  size_t at = 0;
  for (const DropRange& r : merged) {
    out.append(line, at, r.start - at);
    at = r.end;
  }
  out.append(line, at, std::string::npos);
  return out;
}

}  // namespace

bool StartsLarkNotifyMarkerBlock(std::string_view line) {
  for (size_t i = 0; i < line.size();) {
    UTF8Char r = DecodeUTF8Char(line, i);
    if (!IsUnicodeSpace(r.Code)) return r.Code == U'\u2022' || r.Code == U'\u23FA';
    i += r.Size;
  }
  return false;
}

Result<std::shared_ptr<const LarkNotifyDropLinePatterns>> CompileLarkNotifyDropLineRules(
    const std::vector<LarkNotifyDropLineRule>& rules) {
  auto out = std::make_shared<LarkNotifyDropLinePatterns>();
  for (const LarkNotifyDropLineRule& rule : rules) {
    std::string pattern = TrimUnicodeSpace(rule.Pattern);
    // Skipped before kind and action are looked at, so an unknown kind on a rule without a pattern
    // is no error.
    if (pattern.empty()) continue;
    std::string kind = NormalizeLarkNotifyRuleKind(rule.Kind);
    // A line rule normalises to an empty kind, but the filters compare with the full name.
    if (kind.empty()) kind = kDropRuleKindLine;
    if (kind != kDropRuleKindLine && kind != kDropRuleKindBlockHead && kind != kDropRuleKindLineGroup) {
      return Error::New("invalid lark notify filter kind " + QuoteText(rule.Kind));
    }
    std::string action = NormalizeLarkNotifyRuleAction(kind, rule.Action);
    if (kind == kDropRuleKindBlockHead && action != kDropRuleActionDropBlock && action != kDropRuleActionKeepHead) {
      return Error::New("invalid lark notify block filter action " + QuoteText(rule.Action));
    }
    std::vector<int> groups;
    for (int64_t g : rule.Groups) {
      // Zero (the whole match), negative and repeated numbers are passed over without an error;
      // the upper bound keeps the cast to int exact.
      if (g > 0 && g < (1 << 20) && std::find(groups.begin(), groups.end(), g) == groups.end()) {
        groups.push_back(static_cast<int>(g));
      }
    }
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_shared<const RE2>(pattern, options);
    if (!re->ok()) {
      std::string title = TrimUnicodeSpace(rule.Title);
      std::string text = "invalid lark notify drop line pattern " + QuoteText(pattern);
      if (!title.empty()) text += " (" + title + ")";
      return Error::New(text + ": " + re->error());
    }
    if (kind == kDropRuleKindLineGroup) {
      if (groups.empty()) {
        return Error::New("lark notify line group filter " + QuoteText(pattern) + " requires at least one capture group");
      }
      for (int g : groups) {
        if (g > re->NumberOfCapturingGroups()) {
          return Error::New("lark notify line group filter " + QuoteText(pattern) + " references missing capture group " +
                            std::to_string(g));
        }
      }
    }
    out->push_back({kind, action, std::move(re), std::move(groups)});
  }
  return std::shared_ptr<const LarkNotifyDropLinePatterns>(std::move(out));
}

std::string ApplyLarkNotifyFilters(std::string_view text, const LarkNotifyDropLinePatterns& patterns) {
  if (patterns.empty() || text.empty()) return std::string(text);
  std::vector<std::string> lines = screen::SplitVisibleLines(text);
  std::vector<std::string> kept = applyBlockFilters(lines, patterns);

  std::string out;
  bool first = true;
  for (std::string& line : kept) {
    bool dropped = false;
    // Rules run in list order on the row as it stands, so a line rule placed after a line-group
    // rule sees the row already cut.
    for (const LarkNotifyDropLinePattern& p : patterns) {
      if (p.kind == kDropRuleKindLine) {
        if (RE2::PartialMatch(line, *p.re)) {
          dropped = true;
          break;
        }
      } else if (p.kind == kDropRuleKindLineGroup) {
        line = cutLineGroups(line, p);
      }
    }
    if (dropped) continue;
    // The flag decides rather than out.empty(), because a first row that is empty or was cut to
    // nothing still needs its line break.
    if (!first) out.push_back('\n');
    out += line;
    first = false;
  }
  return out;
}

}  // namespace kivo::cards
