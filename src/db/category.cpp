#include "db/category.hpp"

#include <string>

namespace qb {
namespace {

constexpr std::array<std::string_view, all_categories.size()> category_names = {
    "video", "xxx", "music", "audiobook", "ebook", "comic", "software", "game", "archive", "other", "unknown",
};

// How the JSON reader names an unexpected value in its invalid-type errors.
std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "unit value";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + format_f64(value.get<double>()) + "`";
    case Json::value_t::string: {
      std::string out = "string ";
      append_json_string(out, value.get_ref<const std::string&>());
      return out;
    }
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Result<Category> category_from_variant(std::string_view name) {
  if (auto category = find_category(name)) return *category;
  return unknown_category_variant(name);
}

}  // namespace

std::string_view category_name(Category category) noexcept {
  const auto id = static_cast<std::size_t>(category);
  return id < category_names.size() ? category_names[id] : category_names.back();
}

std::optional<Category> find_category(std::string_view name) noexcept {
  for (std::size_t id = 0; id < category_names.size(); ++id) {
    if (category_names[id] == name) return all_categories[id];
  }
  return std::nullopt;
}

Category parse_category(std::string_view text) noexcept { return find_category(text).value_or(Category::unknown); }

Error unknown_category_variant(std::string_view text) {
  std::string message = "unknown variant `";
  message += text;
  message += "`, expected one of ";
  for (std::size_t id = 0; id < category_names.size(); ++id) {
    if (id > 0) message += ", ";
    message += '`';
    message += category_names[id];
    message += '`';
  }
  return Error(std::move(message));
}

Result<Category> category_from_json(const Json& value) {
  if (value.is_string()) return category_from_variant(value.get_ref<const std::string&>());
  if (!value.is_object()) return Error("expected value");
  if (value.size() != 1) return Error("invalid value: map, expected map with a single key");
  const auto entry = value.begin();
  Category category = QB_TRY(category_from_variant(entry.key()));
  if (!entry.value().is_null()) return Error("invalid type: " + describe_json_value(entry.value()) + ", expected unit");
  return category;
}

}  // namespace qb
