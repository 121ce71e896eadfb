#include "lark/card_action_values.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "common/strings.h"

namespace kivo::lark {

namespace {

std::string numberText(const Json& v) {
  if (v.is_number_integer()) return v.is_number_unsigned() ? std::to_string(v.get<uint64_t>())
                                                           : std::to_string(v.get<int64_t>());
  const double d = v.get<double>();
  if (!std::isfinite(d)) return {};
  // A whole number (the platform may send 3.0 for 3) reads as the integer.
  if (std::floor(d) == d && std::fabs(d) < 1e15) return std::to_string(static_cast<int64_t>(d));
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);  // shortest form that reads back as d
  if (ec != std::errc()) return {};
  return std::string(buf, end);
}

Json toast(const char* type, const std::string& text) {
  return Json{{"toast", {{"type", type}, {"content", text}}}};
}

}  // namespace

std::string CardValueText(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return numberText(*it);
  return {};
}

int64_t CardValueUpdateNo(const Json& value) {
  const std::string text = TrimUnicodeSpace(CardValueText(value, kCardValueUpdateNo));
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return n;
}

Json CardInfoToast(const std::string& text) { return toast("info", text); }
Json CardWarningToast(const std::string& text) { return toast("warning", text); }

}  // namespace kivo::lark
