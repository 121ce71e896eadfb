#pragma once
// What the fake platform accepts as a card: the card JSON 2.0 rules the
// platform documents for the parts the service writes (the card's top level,
// `config`, `header`, `body`, and the components button, column_set, column,
// div, form, hr, input, markdown, select_static and table, each with its own
// properties), and the loose older form, which the platform still takes.
// A component or property outside these is refused, as the platform refuses
// what JSON 2.0 does not know.

#include <string>

#include <nlohmann/json.hpp>

namespace kivo::fakes {

// Empty when the platform takes the card; otherwise what it refuses, with
// the place in the card ("body.elements[2].element_id: …").
std::string CardProblem(const nlohmann::json& card);

// Letters, digits and underscores, starting with a letter, at most 20 characters.
bool AcceptedElementID(const std::string& id);

}  // namespace kivo::fakes
