#include "preview/torrents/detail/listen_interfaces.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace qb::preview::detail {

namespace {

constexpr unsigned route_up = 0x1;        // RTF_UP
constexpr unsigned route_reject = 0x200;  // RTF_REJECT

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

bool all_zero(std::string_view hex) { return !hex.empty() && hex.find_first_not_of('0') == std::string_view::npos; }

std::optional<unsigned> hex_flags(std::string_view hex) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
  if (ec != std::errc() || end != hex.data() + hex.size()) return std::nullopt;
  return value;
}

// Only names libtorrent's list can carry (no commas, colons or spaces); loopback is never a way out.
bool usable_device(std::string_view name) {
  if (name.empty() || name == "lo") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-' || c == '@';
  });
}

// Where a routing table keeps what is read here, by field index.
struct RouteTable {
  std::size_t fields;                   // fields of a route line
  std::array<std::size_t, 2> all_zero;  // destination and its mask or prefix length
  std::size_t flags;                    // hexadecimal RTF_* flags
  std::size_t device;
};
// Iface Destination Gateway Flags RefCnt Use Metric Mask ...
constexpr RouteTable ipv4_table{8, {1, 7}, 3, 0};
// destination prefix-length source prefix-length next-hop metric refcount use flags device
constexpr RouteTable ipv6_table{10, {0, 1}, 8, 9};

// Adds the devices of the table's default routes that are up and not refusing.
void add_default_devices(std::vector<std::string>& devices, std::string_view text, const RouteTable& table) {
  for (auto line : lines(text)) {
    auto w = words(line);
    if (w.size() < table.fields || !all_zero(w[table.all_zero[0]]) || !all_zero(w[table.all_zero[1]])) continue;
    auto flags = hex_flags(w[table.flags]);
    if (!flags || !(*flags & route_up) || (*flags & route_reject)) continue;
    const std::string_view name = w[table.device];
    if (usable_device(name) && std::find(devices.begin(), devices.end(), name) == devices.end())
      devices.emplace_back(name);
  }
}

}  // namespace

std::string listen_interfaces(std::string_view ipv4_routes, std::string_view ipv6_routes) {
  std::vector<std::string> devices;
  add_default_devices(devices, ipv4_routes, ipv4_table);
  add_default_devices(devices, ipv6_routes, ipv6_table);
  if (devices.empty()) return "127.0.0.1:0,[::1]:0";
  std::string out;
  for (const auto& device : devices) {
    if (!out.empty()) out += ',';
    out += device + ":0";
  }
  return out;
}

std::string read_routes(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace qb::preview::detail
