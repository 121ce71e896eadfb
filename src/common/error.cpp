/*
 * Builds errors as shared nodes that are not changed once an Error holds them. Causes and joined
 * members are linked by pointer, not copied, so copies and wraps keep the identity that Is
 * compares; equal text alone does not match.
 */
#include "common/error.h"

namespace kivo {

Error Error::New(std::string message) {
  auto s = std::make_shared<State>();
  s->message = std::move(message);
  return Error(std::move(s));
}

Error Error::Wrap(std::string context, const Error& cause) {
  if (cause.ok()) return Error();
  auto s = std::make_shared<State>();
  s->message = context.empty() ? cause.message() : context + ": " + cause.message();
  s->cause = cause.state_;
  return Error(std::move(s));
}

// Unlike Wrap, this gives a failure even when cause is success.
Error Error::WithCause(std::string message, const Error& cause) {
  auto s = std::make_shared<State>();
  s->message = std::move(message);
  s->cause = cause.state_;
  return Error(std::move(s));
}

Error Error::Join(std::vector<Error> errors) {
  std::vector<std::shared_ptr<const State>> kept;
  for (auto& e : errors) {
    if (e.state_) kept.push_back(e.state_);
  }
  if (kept.empty()) return Error();
  // A lone failure is returned as its own node, so its identity and its Cause stay as they were.
  if (kept.size() == 1) return Error(kept.front());
  auto s = std::make_shared<State>();
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) s->message += "\n";
    s->message += kept[i]->message;
  }
  s->joined = std::move(kept);
  return Error(std::move(s));
}

std::string Error::message() const { return state_ ? state_->message : std::string(); }

// Depth first: the node, its cause, then the joined members. Nodes link only to nodes made
// earlier, so the recursion ends.
bool Error::Matches(const std::shared_ptr<const State>& s, const State* target) {
  if (!s) return false;
  if (s.get() == target) return true;
  if (Matches(s->cause, target)) return true;
  for (const auto& j : s->joined) {
    if (Matches(j, target)) return true;
  }
  return false;
}

bool Error::Is(const Error& target) const {
  if (!target.state_) return !state_;
  return Matches(state_, target.state_.get());
}

Error Error::Cause() const {
  if (!state_ || !state_->cause) return Error();
  return Error(state_->cause);
}

}  // namespace kivo
