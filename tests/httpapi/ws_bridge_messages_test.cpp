// The terminal WebSocket's message formats and the filter for the terminal's
// own query replies.

#include <gtest/gtest.h>

#include "httpapi/ws_bridge_filter.h"
#include "httpapi/ws_bridge_messages.h"

namespace kivo::httpapi {
namespace {

// Exercises the text side of the terminal WebSocket as plain functions from strings to strings or
// structs, without a connection. Input from the page passes a filter that removes the terminal's
// automatic replies but keeps keystrokes. Client JSON is decoded into a message, from which a
// one-line source description is built for snapshots and input baselines. Messages to the page are
// compared as exact text.
TEST(TerminalResponseFilter, DropsCompleteRepliesAndKeepsKeys) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::string esc = "\x1b";
  // The final byte separates replies from keys with similar parameters: ESC[12;40R is dropped
  // while ESC[1;5C stays. In the typed text case the first c ends the reply and the second is a
  // typed letter, so "abc" remains. A sequence that is cut short or malformed passes through
  // unchanged, so no typed byte is lost to a guess.
  const std::vector<Case> cases = {
      {"cursor report", esc + "[12;40R", ""},
      {"device attributes", esc + "[?1;2c", ""},
      {"secondary attributes", esc + "[>0;276;0c", ""},
      {"device status", esc + "[0n", ""},
      {"window report", esc + "[8;36;120t", ""},
      {"keyboard flags", esc + "[?1u", ""},
      {"OSC colour ended by BEL", esc + "]11;rgb:0000/0000/0000\x07", ""},
      {"OSC colour ended by ST", esc + "]10;rgb:ffff/ffff/ffff" + esc + "\\", ""},
      {"DCS reply", esc + "P1$r0m" + esc + "\\", ""},
      {"replies around typed text", "a" + esc + "[24;80Rb" + esc + "[?1;2cc", "abc"},
      {"arrow key", esc + "[A", esc + "[A"},
      {"ctrl arrow", esc + "[1;5C", esc + "[1;5C"},
      {"insert key", esc + "[2~", esc + "[2~"},
      {"bracketed paste", esc + "[200~hi" + esc + "[201~", esc + "[200~hi" + esc + "[201~"},
      {"SS3 F1", esc + "OP", esc + "OP"},
      {"lone ESC", esc, esc},
      {"ESC at the end", "x" + esc, "x" + esc},
      {"unterminated OSC keeps everything", esc + "]11;rgb", esc + "]11;rgb"},
      {"incomplete report", esc + "[12;40", esc + "[12;40"},
      {"no parameter after [", esc + "[R", esc + "[R"},
      {"control byte inside", esc + "[1\n2R", esc + "[1\n2R"},
      {"plain text", "ls -la\r", "ls -la\r"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FilterTerminalResponses(c.in), c.want) << c.name;
  }
}

TEST(SnapshotSource, LabelAndContinuityFields) {
  struct Case {
    const char* name;
    std::string json;
    bool headless;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"blank label", R"({"type":"snapshot","source":"  "})", false, "browser:unknown"},
      {"blank label, headless", R"({"type":"snapshot"})", true, "headless:unknown"},
      {"label escaped", R"({"type":"snapshot","source":" dom view "})", false, "browser:dom+view"},
      {"lines alone add nothing",
       R"({"type":"snapshot","source":"dom","anchor_guard_line":4,"cursor_line":9})", false,
       "browser:dom"},
      {"full fields",
       R"({"type":"snapshot","source":"buffer","continuity_version":2,"render_epoch":7,)"
       R"("buffer_type":"normal","anchor_guard_active":true,"anchor_guard_line":12,"cursor_line":40})",
       false,
       "browser:buffer;continuity_version=2;render_epoch=7;buffer_type=normal;"
       "buffer_at_capacity=false;anchor_guard_active=true;anchor_guard_line=12;cursor_line=40"},
      {"buffer type normalised, no cursor",
       R"({"type":"snapshot","source":"buffer","continuity_version":2,"buffer_type":"Normal "})",
       true,
       "headless:buffer;continuity_version=2;render_epoch=0;buffer_type=normal;"
       "buffer_at_capacity=false;anchor_guard_active=false;anchor_guard_line=0;cursor_line=-1"},
      {"null cursor line",
       R"({"type":"snapshot","source":"buffer","buffer_at_capacity":true,"cursor_line":null})",
       false,
       "browser:buffer;continuity_version=0;render_epoch=0;buffer_type=;"
       "buffer_at_capacity=true;anchor_guard_active=false;anchor_guard_line=0;cursor_line=-1"},
  };
  for (const auto& c : cases) {
    auto m = DecodeClientMessage(c.json);
    // Stops the test before an empty result would be dereferenced below.
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(SnapshotSourceOf(*m, c.headless), c.want) << c.name;
  }
  // An input message describes its baseline screen in separate baseline_ fields. Its plain source
  // is set to "ignored" to show that it does not leak into the result.
  auto in = DecodeClientMessage(
      R"({"type":"input","source":"ignored","baseline_source":"buffer",)"
      R"("baseline_continuity_version":2,"baseline_render_epoch":3,"baseline_buffer_type":"alternate",)"
      R"("baseline_cursor_line":5})");
  ASSERT_TRUE(in);
  EXPECT_EQ(BaselineSourceOf(*in, false),
            "browser:buffer;continuity_version=2;render_epoch=3;buffer_type=alternate;"
            "buffer_at_capacity=false;anchor_guard_active=false;anchor_guard_line=0;cursor_line=5");
}

TEST(ClientMessageDecoding, AValueOfTheWrongTypeDropsTheWholeMessage) {
  // Sizes must be whole numbers from 0 to 65535, so 70000 is out of range. 4294967296 is one more
  // than an unsigned 32-bit number can hold. Numbers and booleans sent as strings are not
  // converted, and the top level must be a complete object.
  const std::vector<std::string> dropped = {
      R"({"type":"resize","cols":-1,"rows":30})",
      R"({"type":"resize","cols":100.5,"rows":30})",
      R"({"type":"resize","cols":"100","rows":30})",
      R"({"type":"resize","cols":100,"rows":70000})",
      R"({"type":"input","data":5})",
      R"({"type":7})",
      R"({"type":"snapshot","continuity_version":-2})",
      R"({"type":"snapshot","continuity_version":4294967296})",
      R"({"type":"snapshot","render_epoch":1.5})",
      R"({"type":"snapshot","buffer_at_capacity":"true"})",
      R"({"type":"snapshot","cursor_line":"3"})",
      R"({"type":"snapshot","anchor_guard_line":1.25})",
      R"(["input"])",
      R"("input")",
      R"({"type":"input")",
      "",
  };
  for (const auto& text : dropped) EXPECT_FALSE(DecodeClientMessage(text)) << text;

  // The accepted extremes: the largest column count, zero rows, a negative guard line and the
  // largest unsigned 64-bit epoch, which would lose digits if it passed through a double. An
  // unknown key is skipped, and null counts as not sent.
  auto m = DecodeClientMessage(
      R"({"type":"resize","cols":65535,"rows":0,"extra":{"x":[1]},"anchor_guard_line":-3,)"
      R"("render_epoch":18446744073709551615,"data":null})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, "resize");
  EXPECT_EQ(m->cols, 65535);
  EXPECT_EQ(m->rows, 0);
  EXPECT_EQ(m->anchor_guard_line, -3);
  EXPECT_EQ(m->render_epoch, 18446744073709551615ull);
  EXPECT_EQ(m->data, "");
  // Absent has to stay distinct from zero, since the source description prints the two
  // differently.
  EXPECT_FALSE(m->cursor_line);
}

// The page reads these by key, and the headless renderer compares them as
// text: key order and compact form are part of the protocol.
TEST(ServerMessages, CompactWithKeysInByteOrder) {
  EXPECT_EQ(TerminalResizeMessage(120, 36), R"({"cols":120,"rows":36,"type":"terminal_resize"})");
  session::RuntimeEvent req;
  req.Type = session::kEventSnapshotRequest;
  req.RequestID = "snapshot-<a>-1";
  req.Purpose = "  input_baseline ";
  EXPECT_EQ(SnapshotRequestMessage(req),
            R"({"purpose":"input_baseline","request_id":"snapshot-\u003ca\u003e-1","type":"snapshot_request"})");
  // A purpose that is blank after trimming drops its key altogether instead of sending an empty
  // string.
  req.Purpose = "  ";
  EXPECT_EQ(SnapshotRequestMessage(req),
            R"({"request_id":"snapshot-\u003ca\u003e-1","type":"snapshot_request"})");
}

}  // namespace
}  // namespace kivo::httpapi
