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

// `text` as a JSON string: in double quotes; a double quote, a backslash and the control characters below 0x20
// escaped (\b \t \n \f \r by name, the others as \u00 and two lower-case hex digits); invalid UTF-8 replaced.
void append_json_string(std::string& out, std::string_view text);
// The same as a new string. Every message that quotes outside text (configuration, import and JSON reader errors)
// quotes it this way.
std::string quote_json_string(std::string_view text);
void append_json_f64(std::string& out, double value);
std::string format_f64(double value);

}  // namespace qb
