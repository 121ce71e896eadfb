#include "lark/split_payloads.h"

#include <charconv>
#include <iterator>
#include <utility>

#include "common/log.h"
#include "lark/frame.h"

namespace kivo::lark {

namespace {

// Header values come from the network: logged cut short, quoted, with every
// byte outside printable ASCII as \xNN.
std::string splitQuoted(std::string_view v) {
  constexpr size_t kMax = 64;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < v.size() && i < kMax; ++i) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (v.size() > kMax) out += "...";
  out += '"';
  return out;
}

std::string splitQuoted(const std::optional<std::string>& v) { return v ? splitQuoted(std::string_view(*v)) : "(none)"; }

// Decimal digits only: no sign, no space, no fraction, no exponent; nullopt
// also for a number too large for 64 bits.
std::optional<uint64_t> splitWholeNumber(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v, 10);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return v;
}

std::optional<std::string> splitFirstHeader(const Frame& frame, std::string_view key) {
  for (const auto& h : frame.Headers) {
    if (h.Key == key) return h.Value;
  }
  return std::nullopt;
}

}  // namespace

SplitPayloads::SplitPayloads(SplitPayloadLimits limits) : limits_(limits) {}

std::optional<std::string> SplitPayloads::Add(const Frame& frame, Clock::time_point now) {
  return Add(splitFirstHeader(frame, "message_id").value_or(""), splitFirstHeader(frame, "sum"),
             splitFirstHeader(frame, "seq"), frame.Payload.value_or(""), now);
}

std::optional<std::string> SplitPayloads::Add(std::string_view message_id, const std::optional<std::string>& sumText,
                                              const std::optional<std::string>& seqText, std::string data,
                                              Clock::time_point now) {
  if (!sumText && !seqText) return data;
  auto dropPart = [&](std::string_view why) {
    log::Printf("lark bridge ws split payload part dropped message_id={} sum={} seq={}: {}",
                splitQuoted(message_id), splitQuoted(sumText), splitQuoted(seqText), why);
    return std::nullopt;
  };
  const auto sum = splitWholeNumber(sumText);
  const auto seq = splitWholeNumber(seqText);
  if (!sum || !seq) return dropPart("sum and seq must both be whole numbers");
  if (*sum < 1 || *seq >= *sum) return dropPart("out of range (sum >= 1, 0 <= seq < sum)");
  if (*sum == 1) return data;
  if (message_id.empty()) return dropPart("a split payload needs a message_id");

  std::lock_guard lk(mu_);
  expireLocked(now);
  const std::string key(message_id);
  auto it = sets_.find(key);
  if (it == sets_.end()) {
    Set fresh;
    fresh.Sum = *sum;
    fresh.First = now;
    fresh.Order = nextOrder_++;
    it = sets_.emplace(key, std::move(fresh)).first;
  } else if (it->second.Sum != *sum) {
    return dropPart("sum disagrees with the first part's sum " + std::to_string(it->second.Sum));
  } else if (it->second.Parts.count(*seq)) {
    log::Printf("lark bridge ws split payload part repeated message_id={} seq={}: the first copy is kept",
                splitQuoted(message_id), *seq);
    return std::nullopt;
  }
  Set& set = it->second;
  set.Bytes += data.size();
  bytes_ += data.size();
  ++parts_;
  set.Parts.emplace(*seq, std::move(data));
  if (set.Parts.size() == set.Sum) {
    std::string joined;
    joined.reserve(set.Bytes);
    for (const auto& [_, part] : set.Parts) joined += part;
    bytes_ -= set.Bytes;
    parts_ -= set.Parts.size();
    sets_.erase(it);
    return joined;
  }
  boundLocked();
  return std::nullopt;
}

void SplitPayloads::Expire(Clock::time_point now) {
  std::lock_guard lk(mu_);
  expireLocked(now);
}

void SplitPayloads::expireLocked(Clock::time_point now) {
  for (auto it = sets_.begin(); it != sets_.end();) {
    auto next = std::next(it);
    if (now - it->second.First >= limits_.Expiry) {
      log::Printf("lark bridge ws split payload expired message_id={} parts={}/{}: incomplete after {} ms",
                  splitQuoted(std::string_view(it->first)), it->second.Parts.size(), it->second.Sum,
                  limits_.Expiry.count());
      dropLocked(it);
    }
    it = next;
  }
}

void SplitPayloads::dropLocked(std::unordered_map<std::string, Set>::iterator it) {
  bytes_ -= it->second.Bytes;
  parts_ -= it->second.Parts.size();
  sets_.erase(it);
}

void SplitPayloads::boundLocked() {
  while (!sets_.empty() && (bytes_ > limits_.MaxBytes || parts_ > limits_.MaxParts)) {
    auto oldest = sets_.begin();
    for (auto it = sets_.begin(); it != sets_.end(); ++it) {
      if (it->second.Order < oldest->second.Order) oldest = it;
    }
    log::Printf("lark bridge ws split payload dropped message_id={} parts={}/{}: over {} bytes or {} parts waiting",
                splitQuoted(std::string_view(oldest->first)), oldest->second.Parts.size(), oldest->second.Sum,
                limits_.MaxBytes, limits_.MaxParts);
    dropLocked(oldest);
  }
}

size_t SplitPayloads::WaitingSets() const {
  std::lock_guard lk(mu_);
  return sets_.size();
}

size_t SplitPayloads::WaitingParts() const {
  std::lock_guard lk(mu_);
  return parts_;
}

size_t SplitPayloads::WaitingBytes() const {
  std::lock_guard lk(mu_);
  return bytes_;
}

}  // namespace kivo::lark
