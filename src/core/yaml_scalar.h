// How a plain (unquoted) YAML scalar resolves to a number: the YAML 1.1 integer forms
// and the floating-point forms. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace of {

// Decimal with an optional sign, "0x" (hex), "0b" (binary), "0o" or a leading "0" (octal),
// with "_" allowed between digits. Empty when the text is not an integer or overflows int64.
std::optional<int64_t> parseYamlInt(std::string_view text);

// "1.5", "-2.", ".5", "1e3", "1_000.5", ".inf", "-.Inf", ".nan". Empty when not a float.
std::optional<double> parseYamlFloat(std::string_view text);

// The value cut toward zero; empty for NaN and values outside int64.
std::optional<int64_t> truncateToInt64(double value);

// The YAML tag name of a plain scalar: "!!null", "!!bool", "!!int", "!!float" or "!!str".
std::string_view plainScalarTag(std::string_view text);

}  // namespace of
