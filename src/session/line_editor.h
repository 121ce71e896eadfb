#pragma once
// The session's own copy of the shell's command line. The service never sees
// the shell's line, only the bytes viewers type, so it replays every keystroke
// the way a line editor would to know what the user last typed. When the copy
// may have drifted (history, completion, reverse search, a key it does not
// model) the line is marked unreliable and its text is not recorded.
//
// Not synchronised: the owning RuntimeSession calls it under its own lock.
//
// Long pastes stay linear: the line is kept as code points and only encoded
// when its text is asked for, and the last input text that follows the line
// being typed is not copied per write (see lastTracksLine_).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::session {

class InputLineEditor {
 public:
  // Replays the raw text of one write. Returns whether a line was submitted.
  // When previousLastInputText is given and a line was submitted, it receives
  // LastInputText as it stood before this call (the round logic needs it only
  // then); it is left alone otherwise.
  bool RecordInput(std::string_view raw, std::string* previousLastInputText = nullptr);

  // One escape sequence (as split by inputEscapeSequenceLength).
  void ApplyInputEscape(std::u32string_view sequence);

  // Ctrl-W: back over white space, then over the word before it.
  void DeleteInputWordBeforeCursor();

  // A whole text submitted as one input: the line emptied, the cursor at 0,
  // both flags cleared; the text without escape sequences, trimmed, becomes
  // LastInputText unless it is blank.
  void ResetForStructuredSubmission(std::string_view text);

  std::string InputLineBuffer() const;
  const std::u32string& InputLineCharacters() const { return line_; }
  // In characters (code points), 0 = before the first.
  size_t InputCursor() const { return cursor_; }
  bool InputRecordUnreliable() const { return unreliable_; }
  bool InputBracketedPaste() const { return bracketedPaste_; }
  std::string LastInputText() const;
  // Without building the text.
  bool LastInputTextBlank() const;

 private:
  void insertAtCursor(const char32_t* chars, size_t count);
  void eraseRange(size_t pos, size_t count);
  void deleteUnderCursor();
  // Called before the line changes at pos or after it.
  void beforeChangeAt(size_t pos);
  // The followed line's text, trimmed.
  std::string trackedText() const;
  // Turns the followed line into a text of its own before it is lost.
  void detachLastInput();
  void setLastInput(std::string text);
  void submitLine();
  void capturePrevious();

  std::u32string line_;
  size_t cursor_ = 0;
  bool unreliable_ = false;
  bool bracketedPaste_ = false;
  size_t nonSpace_ = 0;  // characters of line_ that are not white space

  // LastInputText is either lastInputText_ or, while lastTracksLine_ is set,
  // the trimmed line as it stood at the end of the last write. Copying that
  // line at every write would make a paste typed in small writes quadratic,
  // so edits only keep what they are about to overwrite of it: line_[0,
  // intact_) is still its start, and savedTails_, the newest one first, are
  // the rest. Appending at the end saves nothing.
  std::string lastInputText_;
  bool lastTracksLine_ = false;
  size_t intact_ = 0;
  std::vector<std::u32string> savedTails_;

  std::u32string decoded_;  // the current write as characters

  // The previous LastInputText for the caller of RecordInput.
  bool wantPrevious_ = false;
  bool previousCaptured_ = false;
  std::string previous_;
};

}  // namespace kivo::session
