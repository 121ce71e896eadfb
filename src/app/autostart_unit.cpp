/*
 * Builds the text of a systemd user unit from an AutoStartSpec. AutoStartUnitText passes the
 * values through SystemdQuote, and the first word refused ends the build with its error, so no
 * partial unit text is returned.
 */
#include "app/autostart_unit.h"

#include "common/quoted_text.h"

namespace kivo::app {

Result<std::string> SystemdQuote(const std::string& word) {
  std::string out = "\"";
  for (char c : word) {
    const auto u = static_cast<unsigned char>(c);
    // The unsigned value keeps UTF-8 bytes from 0x80 up out of this test, where a signed char
    // would be negative. A newline let through would end the unit line early.
    if (u < 0x20 || u == 0x7f) return Error::New("autostart: path holds a control character: " + QuoteText(word));
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default: out += c;
    }
  }
  out += "\"";
  return out;
}

Result<std::string> AutoStartUnitText(const AutoStartSpec& spec) {
  // Name and value are quoted as one word, so a space in DataDir does not split the assignment.
  auto env = SystemdQuote("KIVO_HOME=" + spec.DataDir);
  if (!env) return env.error();
  std::string exec;
  for (const std::string& word : {spec.Binary, std::string("--port"), spec.Port, std::string("--config-dir"),
                                  spec.ConfigDir}) {
    auto q = SystemdQuote(word);
    if (!q) return q.error();
    if (!exec.empty()) exec += " ";
    exec += *q;
  }
  return "[Unit]\n"
         "Description=Kivo local AI assistant\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "Environment=" + *env + "\n"
         "ExecStart=" + exec + "\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

}  // namespace kivo::app
