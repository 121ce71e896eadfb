/*
 * Exercises the writing, reading and comparing of snapshot source strings, which have a base such
 * as "headless:buffer" and, after it, optional key=value fields separated by semicolons.
 * FormatSnapshotSource produces the string, ParseSnapshotSourceContinuity takes it apart, and
 * ChooseNotifyTextAnchorPolicy decides from two such strings, their responders and their widths
 * whether, and how closely, two snapshots may be lined up. Most of the checks are tables: small
 * helpers build inputs and expected results, and a label is traced for each row so that a failure
 * points to it. One further test feeds what was written back into the reader.
 */
#include "session/snapshot_source.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kivo::session {
namespace {

// The written form of the continuity fields, spelled out for readable tables.
std::string Fields(const std::string& version, const std::string& epoch, const std::string& type,
                   const std::string& atCapacity, const std::string& guardActive, const std::string& guardLine,
                   const std::string& cursorLine) {
  // The keys stand in the exact order the formatter is held to, since the format table compares
  // whole strings. All values are plain text, so that the parse table can also pass ones that a
  // typed field could not carry, such as "+2", "yes" or "4x".
  return ";continuity_version=" + version + ";render_epoch=" + epoch + ";buffer_type=" + type +
         ";buffer_at_capacity=" + atCapacity + ";anchor_guard_active=" + guardActive +
         ";anchor_guard_line=" + guardLine + ";cursor_line=" + cursorLine;
}

// A source with version 2 and an active guard, so that rows state only what varies. With base
// "headless:buffer", epoch "7" and lines "12" and "40" it ends in
// "anchor_guard_active=true;anchor_guard_line=12;cursor_line=40".
std::string Continuous(const std::string& base, const std::string& epoch, const std::string& guardLine,
                       const std::string& cursorLine, const std::string& type = "normal",
                       const std::string& atCapacity = "false") {
  return base + Fields("2", epoch, type, atCapacity, "true", guardLine, cursorLine);
}

struct FormatCase {
  const char* name;
  std::string kind;
  std::string label;
  // Rows fill this in the order version, render epoch, buffer type, at capacity, guard active,
  // guard line, cursor line. The last is optional, and leaving it out is written as -1.
  snapshotSourceContinuityFields fields;
  std::string want;
};

// Fields are written all together or not at all. A version, an epoch, a non-blank buffer type, the
// capacity flag or the guard flag is each enough to bring out the full set, while the guard and
// cursor lines do not count: {0, 0, "  ", false, false, 3, 4} still gives the bare base. The label
// is query-escaped, so "x;y=1" becomes "x%3By%3D1" and cannot be taken for a further field. A
// label that is empty or blank turns into "unknown".
TEST(SnapshotSourceTest, FormatTable) {
  const std::vector<FormatCase> cases = {
      {"label alone", "browser", "buffer", {}, "browser:buffer"},
      {"empty label", "headless", "", {}, "headless:unknown"},
      {"blank label", "browser", " \t", {}, "browser:unknown"},
      {"label escaped as a query component", "browser", "a b/c~d", {}, "browser:a+b%2Fc~d"},
      {"label with a semicolon", "browser", "x;y=1", {}, "browser:x%3By%3D1"},
      {"all fields", "headless", "buffer", {2, 7, "normal", false, true, 12, 40},
       "headless:buffer" + Fields("2", "7", "normal", "false", "true", "12", "40")},
      {"cursor line not sent", "browser", "buffer", {2, 7, "normal", true, false, -1, std::nullopt},
       "browser:buffer" + Fields("2", "7", "normal", "true", "false", "-1", "-1")},
      {"buffer type lower-cased and trimmed", "browser", "buffer", {2, 3, " Alternate ", false, false, -1, 5},
       "browser:buffer" + Fields("2", "3", "alternate", "false", "false", "-1", "5")},
      {"buffer type escaped", "browser", "buffer", {2, 3, "a b;c", false, false, -1, 0},
       "browser:buffer" + Fields("2", "3", "a+b%3Bc", "false", "false", "-1", "0")},
      {"blank buffer type alone writes no fields", "browser", "dom", {0, 0, "  ", false, false, 3, 4},
       "browser:dom"},
      {"version alone writes the fields", "browser", "buffer", {2, 0, "", false, false, -1, std::nullopt},
       "browser:buffer" + Fields("2", "0", "", "false", "false", "-1", "-1")},
      {"epoch alone writes the fields", "browser", "buffer", {0, 9, "", false, false, -1, std::nullopt},
       "browser:buffer" + Fields("0", "9", "", "false", "false", "-1", "-1")},
      {"buffer type alone writes the fields", "browser", "empty", {0, 0, "empty", false, false, -1, std::nullopt},
       "browser:empty" + Fields("0", "0", "empty", "false", "false", "-1", "-1")},
      {"at capacity alone writes the fields", "browser", "buffer", {0, 0, "", true, false, -1, std::nullopt},
       "browser:buffer" + Fields("0", "0", "", "true", "false", "-1", "-1")},
      {"guard alone writes the fields", "browser", "buffer", {0, 0, "", false, true, 0, std::nullopt},
       "browser:buffer" + Fields("0", "0", "", "false", "true", "0", "-1")},
      {"largest epoch", "browser", "buffer", {4294967295u, 18446744073709551615u, "normal", false, false, -1, -1},
       "browser:buffer" + Fields("4294967295", "18446744073709551615", "normal", "false", "false", "-1", "-1")},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatSnapshotSource(c.kind, c.label, c.fields), c.want);
  }
}

struct ParseCase {
  const char* name;
  std::string source;
  snapshotSourceContinuity want;
};

// Sets every compared field explicitly, so the expected results do not lean on the struct's own
// defaults. In the rows, -1 stands for a line that is not known, and the last two flags say
// whether a known key was seen and whether the whole set was accepted.
snapshotSourceContinuity Parsed(std::string base, int version, uint64_t epoch, std::string type, bool atCapacity,
                                bool guardActive, int guardLine, int cursorLine, bool hasFields, bool valid) {
  snapshotSourceContinuity r;
  r.base = std::move(base);
  r.version = version;
  r.renderEpoch = epoch;
  r.bufferType = std::move(type);
  r.atCapacity = atCapacity;
  r.guardActive = guardActive;
  r.guardLine = guardLine;
  r.cursorLine = cursorLine;
  r.hasFields = hasFields;
  r.valid = valid;
  return r;
}

// How much survives a bad field depends on which one it is. A repeated key keeps only the base. A
// wrong version, epoch, base or buffer type resets version and epoch but leaves the buffer type as
// read. A bad capacity or guard value keeps version and epoch and drops the flags and lines. A bad
// cursor line loses just the cursor line. In each of these cases hasFields is true and valid is
// false.
TEST(SnapshotSourceTest, ParseTable) {
  const std::string hb = "headless:buffer";
  // The limits: 18446744073709551615 is the largest 64-bit epoch and is accepted, one more is
  // refused, and so is 0. A cursor line may be absent or -1 and the source stays valid; a guard
  // line has to be sent, and -1 is allowed only while the guard is inactive. Unknown keys are
  // skipped and do not set hasFields.
  const std::vector<ParseCase> cases = {
      {"base alone", "browser:buffer", Parsed("browser:buffer", 0, 0, "", false, false, -1, -1, false, false)},
      {"base trimmed", "  browser:dom  ", Parsed("browser:dom", 0, 0, "", false, false, -1, -1, false, false)},
      {"every field", Continuous(hb, "7", "12", "40"),
       Parsed(hb, 2, 7, "normal", false, true, 12, 40, true, true)},
      {"without cursor line",
       hb + ";continuity_version=2;render_epoch=7;buffer_type=normal;buffer_at_capacity=false;"
            "anchor_guard_active=true;anchor_guard_line=12",
       Parsed(hb, 2, 7, "normal", false, true, 12, -1, true, true)},
      {"guard inactive without a line", hb + Fields("2", "5", "alternate", "true", "false", "-1", "-1"),
       Parsed(hb, 2, 5, "alternate", true, false, -1, -1, true, true)},
      {"keys and values in any case, spaces around",
       hb + "; Continuity_Version = 2 ;RENDER_EPOCH= 7;Buffer_Type = NORMAL ;buffer_at_capacity= FALSE;"
            "anchor_guard_active =True;anchor_guard_line= 3 ; cursor_line =4",
       Parsed(hb, 2, 7, "normal", false, true, 3, 4, true, true)},
      {"unknown keys and fields without = are skipped",
       hb + ";x=1;junk" + Fields("2", "7", "normal", "false", "true", "12", "40") + ";extra=yes",
       Parsed(hb, 2, 7, "normal", false, true, 12, 40, true, true)},
      {"only unknown keys", hb + ";foo=1;bar", Parsed(hb, 0, 0, "", false, false, -1, -1, false, false)},
      {"repeated key", Continuous(hb, "7", "12", "40") + ";render_epoch=7",
       Parsed(hb, 0, 0, "", false, false, -1, -1, true, false)},
      {"repeated key in another case", hb + ";buffer_type=normal;BUFFER_TYPE=normal",
       Parsed(hb, 0, 0, "", false, false, -1, -1, true, false)},
      {"version 3", hb + Fields("3", "7", "normal", "false", "true", "12", "40"),
       Parsed(hb, 0, 0, "normal", false, false, -1, -1, true, false)},
      {"version missing", hb + ";render_epoch=7;buffer_type=normal",
       Parsed(hb, 0, 0, "normal", false, false, -1, -1, true, false)},
      {"version with a sign", hb + Fields("+2", "7", "normal", "false", "true", "12", "40"),
       Parsed(hb, 0, 0, "normal", false, false, -1, -1, true, false)},
      {"render epoch 0", hb + Fields("2", "0", "normal", "false", "true", "12", "40"),
       Parsed(hb, 0, 0, "normal", false, false, -1, -1, true, false)},
      {"render epoch beyond 64 bits", hb + Fields("2", "18446744073709551616", "normal", "false", "true", "1", "1"),
       Parsed(hb, 0, 0, "normal", false, false, -1, -1, true, false)},
      {"largest render epoch", hb + Fields("2", "18446744073709551615", "normal", "false", "true", "1", "1"),
       Parsed(hb, 2, 18446744073709551615u, "normal", false, true, 1, 1, true, true)},
      {"empty base", Fields("2", "7", "normal", "false", "true", "12", "40"),
       Parsed("", 0, 0, "normal", false, false, -1, -1, true, false)},
      {"empty buffer type", hb + Fields("2", "7", "", "false", "true", "12", "40"),
       Parsed(hb, 0, 0, "", false, false, -1, -1, true, false)},
      {"at capacity yes", hb + Fields("2", "7", "normal", "yes", "true", "12", "40"),
       Parsed(hb, 2, 7, "normal", false, false, -1, -1, true, false)},
      {"guard flag missing", hb + ";continuity_version=2;render_epoch=7;buffer_type=normal;buffer_at_capacity=true",
       Parsed(hb, 2, 7, "normal", false, false, -1, -1, true, false)},
      {"active guard at line -1", hb + Fields("2", "7", "normal", "false", "true", "-1", "40"),
       Parsed(hb, 2, 7, "normal", false, false, -1, -1, true, false)},
      {"guard line below -1", hb + Fields("2", "7", "normal", "false", "false", "-2", "40"),
       Parsed(hb, 2, 7, "normal", false, false, -1, -1, true, false)},
      {"guard line missing",
       hb + ";continuity_version=2;render_epoch=7;buffer_type=normal;buffer_at_capacity=false;"
            "anchor_guard_active=false",
       Parsed(hb, 2, 7, "normal", false, false, -1, -1, true, false)},
      {"guard line not a number", hb + Fields("2", "7", "normal", "false", "true", "x", "40"),
       Parsed(hb, 2, 7, "normal", false, false, -1, -1, true, false)},
      {"cursor line -2", hb + Fields("2", "7", "normal", "true", "true", "12", "-2"),
       Parsed(hb, 2, 7, "normal", true, true, 12, -1, true, false)},
      {"cursor line not a number", hb + Fields("2", "7", "normal", "false", "true", "12", "4x"),
       Parsed(hb, 2, 7, "normal", false, true, 12, -1, true, false)},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const snapshotSourceContinuity got = ParseSnapshotSourceContinuity(c.source);
    // Rejected sources are compared field by field too, so a change in which values are cleared
    // shows up even when valid stays false.
    EXPECT_EQ(got.base, c.want.base);
    EXPECT_EQ(got.version, c.want.version);
    EXPECT_EQ(got.renderEpoch, c.want.renderEpoch);
    EXPECT_EQ(got.bufferType, c.want.bufferType);
    EXPECT_EQ(got.atCapacity, c.want.atCapacity);
    EXPECT_EQ(got.guardActive, c.want.guardActive);
    EXPECT_EQ(got.guardLine, c.want.guardLine);
    EXPECT_EQ(got.cursorLine, c.want.cursorLine);
    EXPECT_EQ(got.hasFields, c.want.hasFields);
    EXPECT_EQ(got.valid, c.want.valid);
  }
}

TEST(SnapshotSourceTest, WhatThePageSendsReadsBack) {
  const std::vector<snapshotSourceContinuityFields> sent = {
      {2, 1, "normal", false, true, 0, 0},
      {2, 99, "Alternate", true, false, -1, std::nullopt},
      {2, 18446744073709551615u, "normal", true, true, 1000000, 2147483647},
  };
  for (const auto& f : sent) {
    const std::string source = FormatSnapshotSource("headless", "buffer", f);
    SCOPED_TRACE(source);
    const snapshotSourceContinuity got = ParseSnapshotSourceContinuity(source);
    EXPECT_TRUE(got.valid);
    EXPECT_TRUE(IsBufferSnapshotContinuityBase(got.base));
    EXPECT_EQ(got.renderEpoch, f.renderEpoch);
    EXPECT_EQ(got.atCapacity, f.bufferAtCapacity);
    EXPECT_EQ(got.guardActive, f.anchorGuardActive);
    EXPECT_EQ(got.guardLine, f.anchorGuardLine);
    EXPECT_EQ(got.cursorLine, f.cursorLine.value_or(-1));
  }
}

// The base has to match as a whole once surrounding spaces and letter case are set aside. "
// Headless:BUFFER " passes, while "browser:buffers" and a "buffer" without its kind do not.
TEST(SnapshotSourceTest, BufferBaseTable) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"browser:buffer", true},  {"headless:buffer", true},       {" Headless:BUFFER ", true},
      {"browser:dom", false},    {"browser:input-baseline", false}, {"buffer", false},
      {"browser:buffers", false}, {"", false},                    {"unknown", false},
  };
  for (const auto& [base, want] : cases) {
    SCOPED_TRACE(base);
    EXPECT_EQ(IsBufferSnapshotContinuityBase(base), want);
  }
}

struct PolicyCase {
  const char* name;
  std::string prevSource;
  const void* prevResponder;
  // 0 means that the number of columns is not known.
  int prevCols;
  std::string curSource;
  const void* curResponder;
  int curCols;
  NotifyTextAnchorPolicy want;
};

TEST(SnapshotSourceTest, AnchorPolicyTable) {
  // Only the addresses matter: two distinct objects stand for two responders, and nothing here
  // reads their values.
  static int subscriberA = 0;
  static int subscriberB = 0;
  const void* a = &subscriberA;
  const void* b = &subscriberB;
  const std::string bb = "browser:buffer";
  const std::string hb = "headless:buffer";
  // In order: allowed, identity, guard line before and now, cursor line before and now. A refusal
  // has -1 in all four lines; "plain" allows the comparison but knows no lines.
  const NotifyTextAnchorPolicy none{false, false, -1, -1, -1, -1};
  const NotifyTextAnchorPolicy plain{true, false, -1, -1, -1, -1};
  // Two routes lead to a yes. Sources without fields must be equal and have no responder; their
  // widths may differ only if one is 0. Valid fields need the same buffer base, epoch and
  // responder, equal known widths, a normal buffer and a guard still active. The lines are then
  // handed on: guards 12 and 30 with cursors 40 and 52 give {true, true, 12, 30, 40, 52}. A buffer
  // may reach capacity in between, but one that was at capacity and no longer is gets refused.
  // Invalid fields do not fall back to the first route, even in equal strings.
  const std::vector<PolicyCase> cases = {
      {"equal plain sources without responders", bb, nullptr, 80, bb, nullptr, 80, plain},
      {"equal plain sources with a responder", bb, a, 80, bb, a, 80, none},
      {"responder only on one side", bb, nullptr, 80, bb, a, 80, none},
      {"plain sources that differ", bb, nullptr, 80, "browser:dom", nullptr, 80, none},
      {"plain sources, columns unknown on one side", bb, nullptr, 0, bb, nullptr, 120, plain},
      {"plain sources, columns differ", bb, nullptr, 80, bb, nullptr, 120, none},
      {"continuous buffer", Continuous(hb, "7", "12", "40"), a, 80, Continuous(hb, "7", "30", "52"), a, 80,
       {true, true, 12, 30, 40, 52}},
      {"continuous buffer without responders", Continuous(bb, "3", "0", "5"), nullptr, 100,
       Continuous(bb, "3", "2", "9"), nullptr, 100, {true, true, 0, 2, 5, 9}},
      {"cursor lines not sent", Continuous(hb, "7", "12", "-1"), a, 80, Continuous(hb, "7", "30", "-1"), a, 80,
       {true, true, 12, 30, -1, -1}},
      {"other responder", Continuous(hb, "7", "12", "40"), a, 80, Continuous(hb, "7", "30", "52"), b, 80, none},
      {"browser baseline, headless current", Continuous(bb, "7", "12", "40"), nullptr, 80,
       Continuous(hb, "7", "30", "52"), nullptr, 80, none},
      {"render epochs differ", Continuous(hb, "7", "12", "40"), a, 80, Continuous(hb, "8", "30", "52"), a, 80,
       none},
      {"columns differ", Continuous(hb, "7", "12", "40"), a, 80, Continuous(hb, "7", "30", "52"), a, 100, none},
      {"columns unknown on one side", Continuous(hb, "7", "12", "40"), a, 0, Continuous(hb, "7", "30", "52"), a,
       80, none},
      {"alternate buffer", Continuous(hb, "7", "12", "40", "alternate"), a, 80,
       Continuous(hb, "7", "30", "52", "alternate"), a, 80, none},
      {"baseline at capacity, current not", Continuous(hb, "7", "12", "40", "normal", "true"), a, 80,
       Continuous(hb, "7", "30", "52", "normal", "false"), a, 80, none},
      {"current at capacity, baseline not", Continuous(hb, "7", "12", "40", "normal", "false"), a, 80,
       Continuous(hb, "7", "30", "52", "normal", "true"), a, 80, {true, true, 12, 30, 40, 52}},
      {"both at capacity", Continuous(hb, "7", "12", "40", "normal", "true"), a, 80,
       Continuous(hb, "7", "30", "52", "normal", "true"), a, 80, {true, true, 12, 30, 40, 52}},
      {"guard gone from the current buffer", Continuous(hb, "7", "12", "40"), a, 80,
       hb + Fields("2", "7", "normal", "false", "false", "-1", "52"), a, 80, none},
      {"fields on one side only", bb, nullptr, 80, Continuous(bb, "7", "30", "52"), nullptr, 80, none},
      {"invalid fields on both sides, equal strings", hb + Fields("3", "7", "normal", "false", "true", "1", "1"),
       nullptr, 80, hb + Fields("3", "7", "normal", "false", "true", "1", "1"), nullptr, 80, none},
      {"continuity on a dom capture", Continuous("browser:dom", "7", "12", "40"), a, 80,
       Continuous("browser:dom", "7", "30", "52"), a, 80, none},
  };
  for (const PolicyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The earlier snapshot goes first and the current one second. Swapping them would exchange the
    // reported lines and turn the capacity rule around, since that rule is not symmetric.
    const NotifyTextAnchorPolicy got = ChooseNotifyTextAnchorPolicy(c.prevSource, c.prevResponder, c.prevCols,
                                                              c.curSource, c.curResponder, c.curCols);
    EXPECT_EQ(got.allowed, c.want.allowed);
    EXPECT_EQ(got.identity, c.want.identity);
    EXPECT_EQ(got.prevGuardLine, c.want.prevGuardLine);
    EXPECT_EQ(got.curGuardLine, c.want.curGuardLine);
    EXPECT_EQ(got.prevCursorLine, c.want.prevCursorLine);
    EXPECT_EQ(got.curCursorLine, c.want.curCursorLine);
  }
}

}  // namespace
}  // namespace kivo::session
