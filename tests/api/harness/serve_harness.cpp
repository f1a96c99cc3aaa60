// Runs the server in a process of its own for tests that stop it with a signal: serve_harness <database path>.
// Prints "port=<n>" on standard output once it serves, then the log; exits 0 after a clean stop, else 1.

#include <cstdio>
#include <filesystem>

#include "common/log.hpp"
#include "main/serve.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  qb::log::init(qb::log::Filter::default_filter(), false);
  auto db = qb::open_database(argv[1], 16);
  if (!db) {
    std::fprintf(stderr, "Error: %s\n", db.error().report().c_str());
    return 1;
  }
  qb::Config config = qb::default_config();
  config.server.bind = *qb::NetAddress::parse("127.0.0.1:0");
  config.database.path = argv[1];
  config.preview.data_dir = std::filesystem::path(argv[1]).parent_path() / "preview";
  qb::ServeHooks hooks;
  hooks.on_serving = [](std::uint16_t port) {
    std::printf("port=%u\n", static_cast<unsigned>(port));
    std::fflush(stdout);
  };
  auto status = qb::run_server(config, *db, hooks);
  if (!status) {
    std::fprintf(stderr, "Error: %s\n", status.error().report().c_str());
    return 1;
  }
  return 0;
}
