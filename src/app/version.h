/*
 * Holds the program's version string as a single shared constant.
 */
#pragma once

namespace kivo::app {

inline constexpr const char* kVersion = "0.2.128";

}  // namespace kivo::app
