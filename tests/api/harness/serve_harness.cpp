// Runs the server in a process of its own for tests that stop it with a signal: serve_harness <database path>.
// Prints "port=<n>" on standard output once it serves, then the log; exits 0 after a clean stop, else 1.

#include "common/log.hpp"
#include "support/serve_child.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  qb::log::init(qb::log::Filter::default_filter(), false);
  auto db = qb::open_database(argv[1], 16);
  if (!db) return qb::test::child_failure(db.error());
  return qb::test::serve_printing_port(qb::test::loopback_config(argv[1]), *db);
}
