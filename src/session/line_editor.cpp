#include "session/line_editor.h"

#include <algorithm>
#include <utility>

#include "common/strings.h"
#include "common/utf8.h"
#include "session/input_escape.h"

namespace kivo::session {

namespace {

constexpr size_t kNoRun = static_cast<size_t>(-1);
constexpr size_t kKeptDecodeCapacity = 16 * 1024;

size_t CountNonSpace(const char32_t* chars, size_t count) {
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) n += IsUnicodeSpace(chars[i]) ? 0 : 1;
  return n;
}

// The keys ApplyInputEscape knows, by their exact characters.
constexpr std::u32string_view kRight[] = {U"\x1b[C", U"\x1bOC"};
constexpr std::u32string_view kLeft[] = {U"\x1b[D", U"\x1bOD"};
constexpr std::u32string_view kHome[] = {U"\x1b[H", U"\x1bOH", U"\x1b[1~", U"\x1b[7~"};
constexpr std::u32string_view kEnd[] = {U"\x1b[F", U"\x1bOF", U"\x1b[4~", U"\x1b[8~"};
constexpr std::u32string_view kDelete = U"\x1b[3~";
constexpr std::u32string_view kPasteStart = U"\x1b[200~";
constexpr std::u32string_view kPasteEnd = U"\x1b[201~";

template <size_t N>
bool OneOf(std::u32string_view seq, const std::u32string_view (&keys)[N]) {
  return std::find(std::begin(keys), std::end(keys), seq) != std::end(keys);
}

}  // namespace

bool InputLineEditor::RecordInput(std::string_view raw, std::string* previousLastInputText) {
  wantPrevious_ = previousLastInputText != nullptr;
  previousCaptured_ = false;
  previous_.clear();

  DecodeUTF8(raw, InvalidUTF8::ReplaceEachByte, decoded_);
  const std::u32string& text = decoded_;
  const std::u32string_view view(text);
  bool submitted = false;
  // Characters to insert are gathered into runs, so that a paste costs one
  // insertion, not one per character, also in the middle of the line.
  size_t run = kNoRun;
  auto flush = [&](size_t end) {
    if (run == kNoRun) return;
    insertAtCursor(text.data() + run, end - run);
    run = kNoRun;
  };

  for (size_t i = 0; i < text.size();) {
    const char32_t c = text[i];
    if (c == kInputEscape) {
      flush(i);
      const size_t len = InputEscapeSequenceLength(view, i);
      ApplyInputEscape(view.substr(i, len));
      i += len;
      continue;
    }
    // Inside a bracketed paste every key is text, Enter and Ctrl-C included.
    if (bracketedPaste_ || (c >= 32 && c != 127)) {
      if (run == kNoRun) run = i;
      ++i;
      continue;
    }
    flush(i);
    switch (c) {
      case 1:  // Ctrl-A
        cursor_ = 0;
        break;
      case 3:  // Ctrl-C
        capturePrevious();
        setLastInput(std::string());
        line_.clear();
        nonSpace_ = 0;
        cursor_ = 0;
        unreliable_ = false;
        break;
      case 4:  // Ctrl-D
        deleteUnderCursor();
        break;
      case 5:  // Ctrl-E
        cursor_ = line_.size();
        break;
      case 8:    // Backspace
      case 127:  // DEL
        cursor_ = std::min(cursor_, line_.size());
        if (cursor_ > 0) {
          eraseRange(cursor_ - 1, 1);
          --cursor_;
        }
        break;
      case 9:   // Tab: completion
      case 18:  // Ctrl-R: reverse search
        unreliable_ = true;
        break;
      case 10:
      case 13:
        submitLine();
        submitted = true;
        break;
      case 11:  // Ctrl-K
        if (cursor_ < line_.size()) eraseRange(cursor_, line_.size() - cursor_);
        break;
      case 21:  // Ctrl-U
        cursor_ = std::min(cursor_, line_.size());
        if (cursor_ > 0) eraseRange(0, cursor_);
        cursor_ = 0;
        break;
      case 23:  // Ctrl-W
        DeleteInputWordBeforeCursor();
        break;
      default:
        break;
    }
    ++i;
  }
  flush(text.size());
  // Keep the buffer for the usual small writes, not the size of a long paste.
  if (decoded_.capacity() > kKeptDecodeCapacity) std::u32string().swap(decoded_);

  wantPrevious_ = false;
  if (submitted) {
    if (previousLastInputText != nullptr) *previousLastInputText = std::move(previous_);
    previous_.clear();
    return true;
  }
  if (nonSpace_ > 0 && !unreliable_) {
    // LastInputText is now the trimmed line; follow it instead of copying it.
    lastInputText_.clear();
    lastTracksLine_ = true;
    intact_ = line_.size();
    savedTails_.clear();
  } else {
    // LastInputText stays as it was, which may be a line this write changed.
    detachLastInput();
  }
  return false;
}

void InputLineEditor::ApplyInputEscape(std::u32string_view sequence) {
  if (OneOf(sequence, kRight)) {
    cursor_ = std::min(cursor_ + 1, line_.size());
  } else if (OneOf(sequence, kLeft)) {
    if (cursor_ > 0) cursor_ = std::min(cursor_ - 1, line_.size());
  } else if (OneOf(sequence, kHome)) {
    cursor_ = 0;
  } else if (OneOf(sequence, kEnd)) {
    cursor_ = line_.size();
  } else if (sequence == kDelete) {
    deleteUnderCursor();
  } else if (sequence == kPasteStart) {
    bracketedPaste_ = true;
  } else if (sequence == kPasteEnd) {
    bracketedPaste_ = false;
  } else {
    // History (up, down) and every key not modelled here: the shell's line
    // may now differ from this copy.
    unreliable_ = true;
  }
}

void InputLineEditor::DeleteInputWordBeforeCursor() {
  cursor_ = std::min(cursor_, line_.size());
  size_t start = cursor_;
  while (start > 0 && IsUnicodeSpace(line_[start - 1])) --start;
  while (start > 0 && !IsUnicodeSpace(line_[start - 1])) --start;
  if (start < cursor_) eraseRange(start, cursor_ - start);
  cursor_ = start;
}

void InputLineEditor::ResetForStructuredSubmission(std::string_view text) {
  std::string recorded = TrimUnicodeSpace(CleanInputForRecord(text));
  if (!recorded.empty()) {
    setLastInput(std::move(recorded));
  } else {
    detachLastInput();
  }
  line_.clear();
  nonSpace_ = 0;
  cursor_ = 0;
  unreliable_ = false;
  bracketedPaste_ = false;
}

std::string InputLineEditor::InputLineBuffer() const { return EncodeUTF8(line_); }

std::string InputLineEditor::LastInputText() const {
  return lastTracksLine_ ? trackedText() : lastInputText_;
}

bool InputLineEditor::LastInputTextBlank() const {
  // A followed line is only ever one that had a character other than white
  // space, and every text of its own is stored trimmed.
  return !lastTracksLine_ && lastInputText_.empty();
}

void InputLineEditor::insertAtCursor(const char32_t* chars, size_t count) {
  cursor_ = std::min(cursor_, line_.size());
  beforeChangeAt(cursor_);
  line_.insert(cursor_, chars, count);
  nonSpace_ += CountNonSpace(chars, count);
  cursor_ += count;
}

void InputLineEditor::eraseRange(size_t pos, size_t count) {
  beforeChangeAt(pos);
  nonSpace_ -= CountNonSpace(line_.data() + pos, count);
  line_.erase(pos, count);
}

void InputLineEditor::deleteUnderCursor() {
  if (cursor_ < line_.size()) eraseRange(cursor_, 1);
}

void InputLineEditor::beforeChangeAt(size_t pos) {
  if (!lastTracksLine_ || pos >= intact_) return;
  savedTails_.emplace_back(line_, pos, intact_ - pos);
  intact_ = pos;
}

std::string InputLineEditor::trackedText() const {
  const std::u32string_view line(line_);
  if (savedTails_.empty()) return EncodeUTF8(TrimUnicodeSpace(line.substr(0, intact_)));
  std::u32string old(line.substr(0, intact_));
  for (auto it = savedTails_.rbegin(); it != savedTails_.rend(); ++it) old += *it;
  return EncodeUTF8(TrimUnicodeSpace(old));
}

void InputLineEditor::detachLastInput() {
  if (lastTracksLine_) setLastInput(trackedText());
}

void InputLineEditor::setLastInput(std::string text) {
  lastInputText_ = std::move(text);
  lastTracksLine_ = false;
  intact_ = 0;
  savedTails_.clear();
}

void InputLineEditor::submitLine() {
  capturePrevious();
  if (unreliable_) {
    setLastInput(std::string());
  } else if (nonSpace_ > 0) {
    setLastInput(EncodeUTF8(TrimUnicodeSpace(line_)));
  } else {
    detachLastInput();  // an empty line leaves LastInputText as it was
  }
  line_.clear();
  nonSpace_ = 0;
  cursor_ = 0;
  unreliable_ = false;
}

void InputLineEditor::capturePrevious() {
  if (!wantPrevious_ || previousCaptured_) return;
  previous_ = LastInputText();
  previousCaptured_ = true;
}

}  // namespace kivo::session
