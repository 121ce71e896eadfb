/*
 * Converts records between the configuration's types, the session runtime's and the HTTP front's.
 * Each conversion copies field by field, and the list forms share one helper, so nothing is
 * checked, filtered or reordered on the way. A field added to one of these records has to be added
 * here as well, or it is lost in the crossing.
 */
#include "app/settings_service_records.h"

namespace kivo::app {
namespace {

// Out comes first because it cannot be deduced from the arguments and callers must name it. An
// empty list gives an empty list.
template <typename Out, typename In, typename F>
std::vector<Out> Map(const std::vector<In>& in, F&& f) {
  std::vector<Out> out;
  out.reserve(in.size());
  for (const In& item : in) out.push_back(f(item));
  return out;
}

}  // namespace

// Fields are matched by position, not by name: swapping two strings here would still compile.
session::AgentConfig ToSession(const AgentConfig& a) { return {a.ID, a.Name, a.Kind, a.Command}; }

std::vector<session::AgentConfig> ToSession(const std::vector<AgentConfig>& agents) {
  // The lambda picks the single-record overload; the bare name ToSession is overloaded and could
  // not be deduced as F.
  return Map<session::AgentConfig>(agents, [](const AgentConfig& a) { return ToSession(a); });
}

std::vector<session::AgentOption> ToSession(const std::vector<AgentOption>& options) {
  return Map<session::AgentOption>(options, [](const AgentOption& o) {
    return session::AgentOption{o.ID, o.Label, o.Kind, o.Command};
  });
}

std::vector<session::WorkspaceOption> ToSession(const std::vector<WorkspaceOption>& options) {
  return Map<session::WorkspaceOption>(options, [](const WorkspaceOption& w) {
    return session::WorkspaceOption{w.Label, w.Value, w.Default};
  });
}

std::vector<AgentConfig> FromSession(const std::vector<session::AgentConfig>& agents) {
  return Map<AgentConfig>(agents, [](const session::AgentConfig& a) {
    return AgentConfig{a.ID, a.Name, a.Kind, a.Command};
  });
}

std::vector<WorkspaceOption> FromSession(const std::vector<session::WorkspaceOption>& options) {
  return Map<WorkspaceOption>(options, [](const session::WorkspaceOption& w) {
    return WorkspaceOption{w.Label, w.Value, w.Default};
  });
}

// Used for the settings view; FromFront is its inverse when a save comes back, so both must carry
// the same five fields.
std::vector<httpapi::LarkNotifyDropLineRule> ToFront(const std::vector<LarkNotifyDropLineRule>& rules) {
  return Map<httpapi::LarkNotifyDropLineRule>(rules, [](const LarkNotifyDropLineRule& r) {
    return httpapi::LarkNotifyDropLineRule{r.Title, r.Pattern, r.Kind, r.Action, r.Groups};
  });
}

std::vector<LarkNotifyDropLineRule> FromFront(const std::vector<httpapi::LarkNotifyDropLineRule>& rules) {
  return Map<LarkNotifyDropLineRule>(rules, [](const httpapi::LarkNotifyDropLineRule& r) {
    return LarkNotifyDropLineRule{r.Title, r.Pattern, r.Kind, r.Action, r.Groups};
  });
}

}  // namespace kivo::app
