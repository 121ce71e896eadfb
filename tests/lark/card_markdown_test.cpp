/*
 * Checks how terminal text becomes the parts of a chat card: markdown with hard line breaks, plain
 * text, parsed tables and the JSON elements sent in the card. Most cases are tables of input and
 * expected output run through one loop, with the case name printed on failure. The text and parser
 * functions are tested first, then the element builder, whose expected results repeat their rules.
 * Joining of wrapped lines hangs on a process-wide switch, so a test whose result depends on it
 * must set it before calling the converters.
 */
#include <gtest/gtest.h>

#include "cards/notify_settings.h"
#include "lark/card_markdown.h"

namespace kivo::lark {
namespace {

// Builds a pipe table with headers h0, h1 and so on, and no trailing newline. A cell's number is
// its row, not its column, so table(2, 1) gives "| h0 | h1 |", "|---|---|" and "| v0 | v0 |".
std::string table(size_t columns, size_t rows, const std::string& cell = "v") {
  std::string out = "|";
  for (size_t c = 0; c < columns; ++c) out += " h" + std::to_string(c) + " |";
  out += "\n|";
  for (size_t c = 0; c < columns; ++c) out += "---|";
  for (size_t r = 0; r < rows; ++r) {
    out += "\n|";
    for (size_t c = 0; c < columns; ++c) out += " " + cell + std::to_string(r) + " |";
  }
  return out;
}

// The merge switch is process-wide; each case sets it and the fixture puts it back.
class CardMarkdown : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = cards::LarkNotifyMergeWrappedLines(); }
  // GoogleTest runs TearDown after a failed ASSERT too, so a test that returns early does not leak
  // its setting into the next one.
  void TearDown() override { cards::SetLarkNotifyMergeWrappedLines(saved_); }
  bool saved_ = false;
};

struct MarkdownCase {
  const char* name;
  std::string text;
  std::string want;
};

TEST_F(CardMarkdown, TextBecomesMarkdownWithHardBreaks) {
  cards::SetLarkNotifyMergeWrappedLines(false);
  // Two spaces before a newline are markdown's hard break; the last line, blank lines and fenced
  // lines get none. In a converted table the first column stands alone in bold and later ones read
  // "**header：** value" with a full-width colon, so Tom and 3 under Name and Age give "**Tom**"
  // and "**Age：** 3". A blank line parts the rows.
  const std::vector<MarkdownCase> cases = {
      {"empty", "", ""},
      {"white space stays", "   ", "   "},
      {"CR LF and a lone CR", "a\r\nb\rc", "a  \nb  \nc"},
      {"two trailing spaces are not doubled", "a  \nb", "a  \nb"},
      {"blank lines get no break", "a\n\nb", "a  \n\nb"},
      {"header and rule without rows stay text", "| h1 | h2 |\n| --- | --- |", "h1 | h2"},
      {"a table becomes key-value lines", "| Name | Age |\n|---|---|\n| Tom | 3 |\n| Ann | 4 |",
       "**Tom**  \n**Age：** 3  \n\n**Ann**  \n**Age：** 4"},
      {"extra cells are bare values", "| A | B |\n|---|---|\n| x | y | z |", "**x**  \n**B：** y  \nz"},
      {"empty cells add nothing", "| A | B |\n|---|---|\n|  | y |", "**B：** y"},
      {"an image becomes its text and the notice", "see ![diagram](http://x/y.png) here",
       "see diagram（图片未随卡片发送） here"},
      {"an image without text is the notice alone", "![](<a b.png>)", "（图片未随卡片发送）"},
      {"a fenced table stays as written", "```\n| a | b |\n|---|---|\n| 1 | 2 |\n```",
       "```\n| a | b |\n|---|---|\n| 1 | 2 |\n```"},
      {"lines before a fence get breaks, not inside", "x\n```\nk\nl\n```\ny", "x  \n```\nk\nl\n```\ny"},
      {"an input prompt is set apart", "done\n  › next", "done  \n\n› next"},
      {"a marker block is set apart", "text\n  • Ran ls\n⏺ Edit", "text  \n\n• Ran ls  \n\n⏺ Edit"},
      {"a marker after a blank line adds no second blank", "text\n\n• Ran", "text  \n\n• Ran"},
      {"a lone row loses its outer pipes", "| just | a row |", "just | a row"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LarkTerminalMarkdownTextWithMerge(c.text, false), c.want) << c.name;
  }
}

TEST_F(CardMarkdown, PlainTextJoinsSoftWrapsOnlyWithTheSwitchAndTheFlag) {
  struct Case {
    bool sw, flag;
    std::string want;
  };
  // Joining needs both the switch and the caller's flag; either one alone leaves the break. CR LF
  // still comes out as a bare newline, and unlike the markdown form no trailing spaces are added.
  for (const Case& c : std::vector<Case>{{true, true, "abcdef"}, {true, false, "abc\ndef"}, {false, true, "abc\ndef"}}) {
    cards::SetLarkNotifyMergeWrappedLines(c.sw);
    // The two bools print as digits, so "10" in a failure means switch on, flag off.
    EXPECT_EQ(LarkTerminalPlainTextWithMerge("abc\r\ndef", c.flag), c.want) << c.sw << c.flag;
  }
}

TEST_F(CardMarkdown, InputPromptStartsWithTheGuillemetAfterSpace) {
  struct Case {
    std::string line;
    bool want;
  };
  // The second line starts with an ideographic space, which is several bytes in UTF-8, so a check
  // of single ASCII space bytes would miss it. A plain ">" is not a prompt.
  for (const Case& c : std::vector<Case>{{"› a", true}, {"\u3000 ›", true}, {"a ›", false}, {"", false}, {">", false}}) {
    EXPECT_EQ(StartsLarkNotifyInputPrompt(c.line), c.want) << c.line;
  }
}

TEST_F(CardMarkdown, TableParsingNeedsRuleAndRows) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    size_t want_lines;
    size_t want_header;
  };
  // The line count covers header, rule and rows: in the fourth case 1 + 1 + 2 = 4, and "after" is
  // left for the caller. A refused table reports zero lines and an empty header. Two dashes are
  // too few for a rule; three are enough.
  const std::vector<Case> cases = {
      {"too short", {"| a |", "|---|"}, 0, 0},
      {"no rule", {"| a |", "| b |", "| c |"}, 0, 0},
      {"rule but no row", {"| a |", "|---|", "text"}, 0, 0},
      {"two rows then text", {"| a | b |", "|:---:|---|", "| 1 | 2 |", "| 3 | 4 |", "after"}, 4, 2},
      {"short rule dashes", {"| a |", "|--|", "| 1 |"}, 0, 0},
  };
  for (const auto& c : cases) {
    ParsedMarkdownTable t = ParseLarkMarkdownTable(c.lines);
    EXPECT_EQ(t.Lines, c.want_lines) << c.name;
    EXPECT_EQ(t.Header.size(), c.want_header) << c.name;
  }
  // The parser keeps the padding around header cells; the element builder removes it, as
  // TableComponentFields shows with " **Name** ".
  ParsedMarkdownTable t = ParseLarkMarkdownTable({"| a | b |", "|---|---|", "| 1 | 2 |"});
  EXPECT_EQ(t.Header, (std::vector<std::string>{" a ", " b "}));  // untrimmed
}

std::vector<std::string> tags(const std::vector<Json>& elements) {
  std::vector<std::string> out;
  for (const auto& e : elements) out.push_back(e["tag"].get<std::string>());
  return out;
}

TEST_F(CardMarkdown, ElementsHoldTextAndTheFirstFiveTables) {
  // Text from "screen" is rejoined when the switch is on, which would change the line breaks
  // expected below.
  cards::SetLarkNotifyMergeWrappedLines(false);
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want_tags;
  };
  std::string seven;
  // The "sep" line ends each table; without it the next table's header would follow as one more
  // pipe row of the table before.
  for (int i = 0; i < 7; ++i) seven += (i ? "\nsep\n" : "") + table(2, 1);
  // Seven tables give ten elements: five tables, the four separators between them, and one
  // markdown element holding everything after the fifth table. A table of 51 columns also falls
  // back to text, as does one inside a fence.
  const std::vector<Case> cases = {
      {"empty", "", {"markdown"}},
      {"plain", "hello", {"markdown"}},
      {"table only", table(2, 2), {"table"}},
      {"text around a table", "before\n" + table(2, 1) + "\nafter", {"markdown", "table", "markdown"}},
      {"seven tables",
       seven,
       {"table", "markdown", "table", "markdown", "table", "markdown", "table", "markdown", "table", "markdown"}},
      {"fifty columns", table(50, 1), {"table"}},
      {"fifty-one columns", table(51, 1), {"markdown"}},
      {"fenced table", "```\n" + table(2, 1) + "\n```", {"markdown"}},
  };
  for (const auto& c : cases) {
    auto elements = LarkTerminalTextElements(c.text, {"screen"});
    EXPECT_EQ(tags(elements), c.want_tags) << c.name;
  }
  auto elements = LarkTerminalTextElements(seven, {"screen"});
  const std::string last = elements.back()["content"].get<std::string>();
  // The sixth and seventh tables, written as key-value lines in the same element as their
  // separators, so nothing past the table limit is lost.
  EXPECT_EQ(last, "sep  \n**v0**  \n**h1：** v0  \nsep  \n**v0**  \n**h1：** v0");
  auto wide = LarkTerminalTextElements(table(51, 1), {"screen"});
  // h50 is the last of the 51 headers, so finding it shows that the text form keeps the columns to
  // the end.
  EXPECT_NE(wide[0]["content"].get<std::string>().find("**h50：** v0"), std::string::npos);
  auto fenced = LarkTerminalTextElements("```\n" + table(2, 1) + "\n```", {"screen"});
  EXPECT_EQ(fenced[0]["content"], "```\n" + table(2, 1) + "\n```");
}

TEST_F(CardMarkdown, EmptyAndBlankTextEachGiveOneElement) {
  auto empty = LarkTerminalTextElements("", {""});
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0], (Json{{"tag", "markdown"}, {"content", ""}}));
  // Blank text is neither trimmed nor dropped: the element carries it exactly as given.
  auto blank = LarkTerminalTextElements("  \n ", {""});
  ASSERT_EQ(blank.size(), 1u);
  EXPECT_EQ(blank[0]["content"], "  \n ");
}

TEST_F(CardMarkdown, TableComponentFields) {
  // The rows are uneven on purpose. The fourth cell of the first row has no header and is dropped,
  // while Ann's row is filled up with empty strings to three columns. Header marks such as ** and
  // backticks are stripped, and an image in a cell becomes its text and the notice.
  auto t = LarkMarkdownTableElement({" **Name** ", "`Age`", "_Note_"},
                                    {{" Tom ", "3", "![pic](x.png)", "dropped"}, {"Ann"}});
  Json want = {
      {"tag", "table"},
      {"columns",
       Json::array({{{"name", "col_0"}, {"display_name", "Name"}, {"data_type", "lark_md"}, {"width", "auto"},
                     {"vertical_align", "top"}},
                    {{"name", "col_1"}, {"display_name", "Age"}, {"data_type", "lark_md"}, {"width", "auto"},
                     {"vertical_align", "top"}},
                    {{"name", "col_2"}, {"display_name", "Note"}, {"data_type", "lark_md"}, {"width", "auto"},
                     {"vertical_align", "top"}}})},
      {"rows", Json::array({{{"col_0", "Tom"}, {"col_1", "3"}, {"col_2", "pic（图片未随卡片发送）"}},
                            {{"col_0", "Ann"}, {"col_1", ""}, {"col_2", ""}}})},
      {"page_size", 2},
      {"row_height", "auto"},
      {"row_max_height", "999px"},
      {"freeze_first_column", true},
      {"header_style", {{"bold", true}, {"background_style", "grey"}, {"lines", 1}}}};
  // Compares the whole object, so a key added to or missing from the element fails as well as a
  // wrong value.
  EXPECT_EQ(t, want);

  // Twelve rows stay in one element but show ten to a page, where the two-row table above has a
  // page size of 2. With two columns the first is not frozen; with three, above, it is.
  auto twelve = LarkTerminalTextElements(table(2, 12), {"screen"});
  ASSERT_EQ(twelve.size(), 1u);
  EXPECT_EQ(twelve[0]["page_size"], 10);
  EXPECT_EQ(twelve[0]["rows"].size(), 12u);
  EXPECT_EQ(twelve[0]["freeze_first_column"], false);
}

TEST_F(CardMarkdown, AnAgentsOwnMessageIsNeverRejoined) {
  // The switch stays on for both calls, so only the source name makes the difference: the hook's
  // message keeps its line break as a hard break, the screen text is joined.
  cards::SetLarkNotifyMergeWrappedLines(true);
  auto hook = LarkTerminalTextElements("abc\ndef", {"claude_hook:last_assistant_message"});
  EXPECT_EQ(hook[0]["content"], "abc  \ndef");
  auto screen = LarkTerminalTextElements("abc\ndef", {"screen"});
  EXPECT_EQ(screen[0]["content"], "abcdef");
}

TEST_F(CardMarkdown, InvalidUTF8NeverThrows) {
  // \xff and \xfe never occur in UTF-8, and \xc3 opens a two-byte sequence that the space after it
  // breaks off. Those spaces also end the C++ hex escapes, which would otherwise take in any hex
  // digits that follow.
  const std::string bad = "ok \xff\xfe | x\n|---|\n| \xc3 |";
  std::vector<Json> elements;
  EXPECT_NO_THROW(elements = LarkTerminalTextElements(bad, {"screen"}));
  ASSERT_FALSE(elements.empty());
  // Serialising is checked separately, because bad bytes could pass through building the elements
  // and fail only when the JSON is written out.
  EXPECT_NO_THROW((void)JsonDump(Json(elements)));
}

}  // namespace
}  // namespace kivo::lark
