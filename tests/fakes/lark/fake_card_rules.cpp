/*
 * Checks the JSON of a message card and names the first problem found as a path and a reason; an
 * empty string means that none was found. CardProblem tells the card forms apart, and a "2.0" card
 * goes to a Checker. card2 checks the outer parts and then walks the body, with element and
 * elements calling each other for nested components. A table gives each component's properties,
 * and checks for particular tags follow the general ones. Checks stop at the first failure, and
 * element ids are collected across the whole card.
 */
#include "fakes/lark/fake_card_rules.h"

#include <cctype>
#include <map>
#include <set>
#include <vector>

namespace kivo::fakes {

namespace {

using nlohmann::json;
using Names = std::set<std::string>;

// The table fills these fields by position, so their order matters. A property named in required,
// choices or children must also be in allowed, because the unknown-property check looks only there
// and in kCommon.
struct Component {
  Names allowed;                          // besides tag, element_id and margin
  Names required;
  // Tested only when the property is present; a property that must also exist belongs in required
  // as well.
  std::map<std::string, Names> choices;   // properties whose text is one of these
  // Each name is also handed down as the place where the nested components stand, which is how a
  // column is recognised as being inside "columns".
  std::vector<std::string> children;      // arrays of components inside it
};

const Names kAlign = {"left", "center", "right"};
const Names kVertical = {"top", "center", "bottom"};

// The components the service writes, as JSON 2.0 describes them.
const std::map<std::string, Component>& components() {
  // Built once, on the first call, and shared by later ones; the references that element() keeps
  // into it stay valid.
  static const std::map<std::string, Component> table = {
      {"markdown", {{"content", "text_size", "text_align", "icon", "i18n_content", "href"}, {"content"},
                    {{"text_align", kAlign}}, {}}},
      {"div", {{"text", "icon", "width", "fields"}, {}, {}, {}}},
      {"hr", {{}, {}, {}, {}}},
      {"button",
       {{"type", "size", "width", "text", "icon", "hover_tips", "disabled", "disabled_tips", "confirm", "behaviors",
         "form_action_type", "name"},
        {},
        {{"type", {"default", "primary", "danger", "text", "primary_text", "danger_text", "primary_filled",
                   "danger_filled", "laser"}},
         {"size", {"tiny", "small", "medium", "large"}},
         {"form_action_type", {"submit", "reset"}}},
        {}}},
      {"column_set",
       {{"flex_mode", "background_style", "horizontal_spacing", "horizontal_align", "columns", "action"},
        {},
        {{"flex_mode", {"none", "stretch", "flow", "bisect", "trisect"}}, {"horizontal_align", kAlign}},
        {"columns"}}},
      {"column",
       {{"background_style", "width", "weight", "horizontal_spacing", "horizontal_align", "vertical_align",
         "vertical_spacing", "direction", "padding", "elements", "action"},
        {},
        {{"vertical_align", kVertical}, {"horizontal_align", kAlign}, {"direction", {"vertical", "horizontal"}}},
        {"elements"}}},
      {"form",
       {{"name", "elements", "direction", "padding", "horizontal_spacing", "horizontal_align", "vertical_spacing",
         "vertical_align"},
        {"name", "elements"},
        {},
        {"elements"}}},
      {"input",
       {{"name", "required", "disabled", "placeholder", "default_value", "width", "max_length", "input_type",
         "show_icon", "rows", "auto_resize", "max_rows", "label", "label_position", "value", "behaviors", "confirm",
         "fallback", "disabled_tips"},
        {"name"},
        {{"input_type", {"text", "multiline_text", "password"}}},
        {}}},
      {"select_static",
       {{"type", "name", "required", "disabled", "initial_option", "placeholder", "width", "options", "behaviors",
         "confirm"},
        {"options"},
        {{"type", {"default", "text"}}},
        {}}},
      {"table",
       {{"page_size", "row_height", "row_max_height", "freeze_first_column", "header_style", "columns", "rows"},
        {"columns", "rows"},
        {},
        {}}},
  };
  return table;
}

// Accepted on every component in addition to its own list, so the table does not repeat them.
const Names kCommon = {"tag", "element_id", "margin"};
// The older form's top-level "elements" is not among these, so a card that mixes it with a schema
// is refused as having an unknown property.
const Names kTop = {"schema", "config", "card_link", "header", "body"};
// wide_screen_mode is the older form's key; the platform keeps taking it in
// a JSON 2.0 card's config and ignores it.
const Names kConfig = {"streaming_mode", "streaming_config", "summary",        "locales",
                       "enable_forward", "update_multi",     "width_mode",     "use_custom_translation",
                       "enable_forward_interaction",         "style",          "wide_screen_mode"};
const Names kHeader = {"title", "subtitle", "text_tag_list", "i18n_text_tag_list", "template", "icon", "padding",
                       "i18n_title", "i18n_subtitle"};
const Names kBody = {"elements", "direction", "padding", "horizontal_spacing", "horizontal_align", "vertical_spacing",
                     "vertical_align"};
const Names kTemplates = {"blue", "wathet", "turquoise", "green", "yellow", "orange", "red", "carmine",
                          "violet", "purple", "indigo", "grey", "default"};

// Holds the state of one card's check. Use a new one for each card, since a leftover problem would
// hide later ones and leftover ids would count as duplicates.
struct Checker {
  std::string problem;
  Names ids;

  // Always returns false, so a check can record its message and stop in one statement. Only the
  // first message is kept: "body.elements[2].tag" and "required text" become
  // "body.elements[2].tag: required text".
  bool fail(const std::string& at, const std::string& what) {
    if (problem.empty()) problem = at + ": " + what;
    return false;
  }

  // Takes two sets so that a component's own names and kCommon need not be merged for each call.
  // nlohmann::json keeps object keys sorted, so of several unknown properties the alphabetically
  // first is reported.
  bool onlyKnown(const json& v, const Names& a, const Names& b, const std::string& at) {
    for (const auto& [k, _] : v.items()) {
      if (!a.count(k) && !b.count(k)) return fail(at + "." + k, "unknown property");
    }
    return true;
  }

  // {"tag":"plain_text"|"lark_md","content":…}
  bool text(const json& v, const std::string& at) {
    if (!v.is_object()) return fail(at, "a text must be an object");
    const std::string tag = v.value("tag", "");
    if (tag != "plain_text" && tag != "lark_md") return fail(at + ".tag", "a text is plain_text or lark_md");
    if (!v.contains("content") || !v["content"].is_string()) return fail(at + ".content", "required text");
    return onlyKnown(v, {"tag", "content", "text_size", "text_color", "text_align", "lines", "i18n_content"}, {}, at);
  }

  // An empty array passes. A callback's value may be of any type or absent, open_url needs its
  // default_url as a string, and for form_action only the type is looked at.
  bool behaviors(const json& v, const std::string& at) {
    if (!v.is_array()) return fail(at, "behaviors must be an array");
    for (size_t i = 0; i < v.size(); ++i) {
      const std::string here = at + "[" + std::to_string(i) + "]";
      const json& b = v[i];
      if (!b.is_object()) return fail(here, "a behavior must be an object");
      const std::string type = b.value("type", "");
      if (type == "callback") {
        if (!onlyKnown(b, {"type", "value"}, {}, here)) return false;
      } else if (type == "open_url") {
        if (!b.contains("default_url") || !b["default_url"].is_string()) return fail(here + ".default_url", "required text");
        if (!onlyKnown(b, {"type", "default_url", "android_url", "ios_url", "pc_url"}, {}, here)) return false;
      } else if (type != "form_action") {
        return fail(here + ".type", "a behavior is callback, open_url or form_action");
      }
    }
    return true;
  }

  // within is the name of the property whose array holds this component, "elements" or "columns".
  // The tag is settled first because it selects the table entry that the remaining checks use.
  bool element(const json& e, const std::string& at, const std::string& within) {
    if (!e.is_object()) return fail(at, "a component must be an object");
    if (!e.contains("tag") || !e["tag"].is_string()) return fail(at + ".tag", "required text");
    const std::string tag = e["tag"].get<std::string>();
    const auto& table = components();
    auto it = table.find(tag);
    if (it == table.end()) return fail(at + ".tag", "JSON 2.0 has no component \"" + tag + "\"");
    // A column lives only in a column_set's columns, and nothing else does.
    if ((tag == "column") != (within == "columns")) return fail(at + ".tag", "\"" + tag + "\" cannot stand here");
    const Component& c = it->second;
    if (!onlyKnown(e, c.allowed, kCommon, at)) return false;
    // Must come before the tag-specific checks below. They read e["content"], e["options"],
    // e["rows"] and the like directly, and operator[] on a const json with a missing key is
    // undefined behaviour.
    for (const auto& r : c.required) {
      if (!e.contains(r)) return fail(at + "." + r, "required");
    }
    // The comparison is exact, so a text_align of "left" passes while "Left" or a number fails.
    for (const auto& [name, values] : c.choices) {
      if (!e.contains(name)) continue;
      if (!e[name].is_string() || !values.count(e[name].get<std::string>())) {
        return fail(at + "." + name, "not one of the accepted values");
      }
    }
    if (e.contains("element_id")) {
      if (!e["element_id"].is_string() || !AcceptedElementID(e["element_id"].get<std::string>())) {
        return fail(at + ".element_id",
                    "letters, digits and underscores, starting with a letter, at most 20 characters");
      }
      // insert() reports false in second when the id is already there. The set spans the whole
      // card, so two components in different columns cannot share an id either.
      if (!ids.insert(e["element_id"].get<std::string>()).second) return fail(at + ".element_id", "used twice");
    }
    // These names hold text objects in whichever component allows them. One that the component
    // does not allow has already been refused as unknown.
    for (const char* t : {"text", "placeholder", "label", "hover_tips", "disabled_tips"}) {
      if (e.contains(t) && !text(e[t], at + "." + t)) return false;
    }
    if (e.contains("behaviors") && !behaviors(e["behaviors"], at + ".behaviors")) return false;
    // The required check only proved that content is present; this one proves that it is a string.
    if (tag == "markdown" && !e["content"].is_string()) return fail(at + ".content", "required text");
    if (tag == "select_static") {
      const json& options = e["options"];
      if (!options.is_array()) return fail(at + ".options", "options must be an array");
      // Starts out true when no initial_option is given, as there is nothing to look for. With
      // options "a" and "b", an initial_option of "c" leaves it false; so does an empty options
      // list.
      bool initialFound = !e.contains("initial_option");
      for (size_t i = 0; i < options.size(); ++i) {
        const std::string here = at + ".options[" + std::to_string(i) + "]";
        const json& o = options[i];
        if (!o.is_object() || !o.contains("value") || !o["value"].is_string()) return fail(here + ".value", "required text");
        // Two failures meet here. If text() refused the object, it has already recorded its own
        // message; if the text is missing, problem is still empty and the message is set here.
        if (!o.contains("text") || !text(o["text"], here + ".text")) return problem.empty() ? fail(here + ".text", "required") : false;
        if (!onlyKnown(o, {"text", "value", "icon"}, {}, here)) return false;
        if (e.contains("initial_option") && e["initial_option"] == o["value"]) initialFound = true;
      }
      if (!initialFound) return fail(at + ".initial_option", "names no option");
    }
    if (tag == "button" && e.contains("confirm")) {
      const json& c2 = e["confirm"];
      // Both keys are proved present before c2["title"] and c2["text"] are read below, for the
      // same reason as the required properties.
      if (!c2.is_object() || !c2.contains("title") || !c2.contains("text")) {
        return fail(at + ".confirm", "a confirmation has a title and a text");
      }
      if (!text(c2["title"], at + ".confirm.title") || !text(c2["text"], at + ".confirm.text")) return false;
      if (!onlyKnown(c2, {"title", "text"}, {}, at + ".confirm")) return false;
    }
    // A table's columns describe data and have no tag, so they are checked here and not as nested
    // components, which is why the table entry lists no children. The rows are checked only to be
    // an array.
    if (tag == "table") {
      if (!e["columns"].is_array() || !e["rows"].is_array()) return fail(at, "a table's columns and rows are arrays");
      for (size_t i = 0; i < e["columns"].size(); ++i) {
        const json& col = e["columns"][i];
        const std::string here = at + ".columns[" + std::to_string(i) + "]";
        if (!col.is_object() || !col.contains("name") || !col["name"].is_string()) return fail(here + ".name", "required text");
        if (!onlyKnown(col, {"name", "display_name", "data_type", "width", "horizontal_align", "vertical_align", "format",
                             "date_format"},
                       {}, here)) {
          return false;
        }
      }
      if (e.contains("header_style") &&
          !onlyKnown(e["header_style"], {"text_align", "text_size", "background_style", "text_color", "bold", "lines"},
                     {}, at + ".header_style")) {
        return false;
      }
    }
    // The child's name extends the path and also becomes within, giving paths such as
    // "body.elements[0].columns[1].elements[0]". Problems deep in the card are therefore reported
    // with their full position.
    for (const auto& child : c.children) {
      if (!e.contains(child)) continue;
      if (!e[child].is_array()) return fail(at + "." + child, "must be an array");
      if (!elements(e[child], at + "." + child, child)) return false;
    }
    // Runs after the nested walk, which has already shown that each direct element is an object
    // with a string tag, so value("tag", "") can read it. An input needs its name anywhere; this
    // adds the same demand for a form's direct select_static and button elements.
    if (tag == "form") {
      // A form's own controls carry names, so that the submitted values can be told apart.
      for (size_t i = 0; i < e["elements"].size(); ++i) {
        const json& inner = e["elements"][i];
        const std::string t = inner.value("tag", "");
        if ((t == "input" || t == "select_static" || t == "button") && !inner.contains("name")) {
          return fail(at + ".elements[" + std::to_string(i) + "].name", "required inside a form");
        }
      }
    }
    return true;
  }

  // The caller must have checked that list is an array. An empty list passes, and the walk ends at
  // the first component that fails.
  bool elements(const json& list, const std::string& at, const std::string& within) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (!element(list[i], at + "[" + std::to_string(i) + "]", within)) return false;
    }
    return true;
  }

  // Expects an object whose schema has already been compared. Config and header are optional and
  // the body is required; they are checked in that order, so a bad header is reported before
  // anything in the body.
  bool card2(const json& card) {
    if (!onlyKnown(card, kTop, {}, "card")) return false;
    if (card.contains("config")) {
      const json& config = card["config"];
      if (!config.is_object()) return fail("config", "must be an object");
      if (!onlyKnown(config, kConfig, {}, "config")) return false;
      // Leaving the key out is fine. Anything present other than the boolean true fails, including
      // the string "true".
      if (config.contains("update_multi") && config["update_multi"] != true) {
        return fail("config.update_multi", "JSON 2.0 cards are shared: only true");
      }
    }
    if (card.contains("header")) {
      const json& header = card["header"];
      if (!header.is_object()) return fail("header", "must be an object");
      if (!onlyKnown(header, kHeader, {}, "header")) return false;
      if (header.contains("title") && !text(header["title"], "header.title")) return false;
      if (header.contains("template") &&
          (!header["template"].is_string() || !kTemplates.count(header["template"].get<std::string>()))) {
        return fail("header.template", "not one of the accepted colours");
      }
    }
    if (!card.contains("body") || !card["body"].is_object()) return fail("body", "required object");
    const json& body = card["body"];
    if (!onlyKnown(body, kBody, {}, "body")) return false;
    if (!body.contains("elements") || !body["elements"].is_array()) return fail("body.elements", "required array");
    // Passing "elements" as the place means that a column directly in the body is refused.
    return elements(body["elements"], "body.elements", "elements");
  }
};

}  // namespace

// "row_1" passes, while "1row", "row-1" and a 21-character id fail. The empty test comes first so
// that id[0] is a real character, and the casts are needed because isalpha and isalnum are
// undefined for negative char values.
bool AcceptedElementID(const std::string& id) {
  if (id.empty() || id.size() > 20 || !std::isalpha(static_cast<unsigned char>(id[0]))) return false;
  for (char c : id) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// The order of the tests decides the form: a card with a schema key is judged as JSON 2.0 and
// never falls through to the others, and a type key is looked at before elements.
std::string CardProblem(const json& card) {
  if (!card.is_object()) return "card: must be a JSON object";
  if (card.contains("schema")) {
    // Compared as a string, so the number 2.0 is refused too.
    if (card["schema"] != "2.0") return "schema: only \"2.0\"";
    Checker c;
    // The returned bool can be dropped because each failure also leaves its message in problem.
    c.card2(card);
    return c.problem;
  }
  // A card kept on the platform, named by its template or entity id.
  if (card.contains("type")) {
    // A missing data becomes null here, so the is_object() tests below fail and the card gets the
    // message about its type.
    const json& data = card.value("data", json());
    if (card["type"] == "template" && data.is_object() && data.contains("template_id")) return {};
    if (card["type"] == "card" && data.is_object() && data.contains("card_id")) return {};
    return "type: a template with data.template_id or a card with data.card_id";
  }
  // The older form: elements (or their translations) and an optional header.
  if (card.contains("elements") && card["elements"].is_array()) return {};
  if (card.contains("i18n_elements") && card["i18n_elements"].is_object()) return {};
  return "elements: required array";
}

}  // namespace kivo::fakes
