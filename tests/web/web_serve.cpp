// Runs the server the way `quillbarrow --config <file> serve` does, for the browser test while the command line
// does not start it yet. Usage: web_serve --config <file> serve

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "api/server.hpp"
#include "common/log.hpp"
#include "config/config.hpp"
#include "db/database.hpp"

int main(int argc, char** argv) {
  if (argc != 4 || std::string_view(argv[1]) != "--config" || std::string_view(argv[3]) != "serve") {
    std::fprintf(stderr, "usage: web_serve --config <file> serve\n");
    return 2;
  }
  qb::log::init(qb::log::filter_from_env(std::getenv("SPDLOG_LEVEL")), false);
  auto config = qb::load_config(argv[2]);
  if (!config) {
    std::fprintf(stderr, "Error: %s\n", config.error().report().c_str());
    return 1;
  }
  auto database = qb::open_database(config->database.path, config->database.cache_size_mib);
  if (!database) {
    std::fprintf(stderr, "Error: %s\n", database.error().report().c_str());
    return 1;
  }
  auto status = qb::run_server(*config, *database);
  if (!status) {
    std::fprintf(stderr, "Error: %s\n", status.error().report().c_str());
    return 1;
  }
  return 0;
}
