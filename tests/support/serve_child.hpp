#pragma once

// The server as tests and benchmarks run it: on a loopback port over one database, and as a child process that
// says on standard output where it serves.

#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "common/error.hpp"
#include "config/config.hpp"
#include "db/database.hpp"
#include "main/serve.hpp"

namespace qb::test {

// The default configuration serving `db_path` on 127.0.0.1 with an ephemeral port, the preview's data beside the
// database.
inline Config loopback_config(const std::filesystem::path& db_path) {
  Config config = default_config();
  config.server.bind = *NetAddress::parse("127.0.0.1:0");
  config.database.path = db_path;
  config.preview.data_dir = db_path.parent_path() / "preview";
  return config;
}

// Prints "Error: <report>" on standard error; the exit status of a failed child.
inline int child_failure(const Error& error) {
  std::fprintf(stderr, "Error: %s\n", error.report().c_str());
  return 1;
}

// Serves `db` until a signal stops it, printing "port=<n>" on standard output once it serves. The exit status of
// the child: 0 after a clean stop, else 1.
inline int serve_printing_port(const Config& config, const Database& db) {
  ServeHooks hooks;
  hooks.on_serving = [](std::uint16_t port) {
    std::printf("port=%u\n", static_cast<unsigned>(port));
    std::fflush(stdout);
  };
  auto status = run_server(config, db, hooks);
  return status ? 0 : child_failure(status.error());
}

}  // namespace qb::test
