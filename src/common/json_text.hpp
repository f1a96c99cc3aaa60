#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qb {

using Json = nlohmann::ordered_json;

enum class JsonStyle { compact, pretty };

// Writes a document the way every output of the program does: two-space pretty or compact layout,
// floats in shortest round-trip form ("0.00001", "2.0", "1e16"), non-finite floats as null,
// text as UTF-8 with invalid bytes replaced, never throwing.
std::string json_text(const Json& value, JsonStyle style);

void append_json_string(std::string& out, std::string_view text);
void append_json_f64(std::string& out, double value);
std::string format_f64(double value);

}  // namespace qb
