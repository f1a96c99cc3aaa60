// Runs the create-password command alone, so tests can give it a terminal of their own.

#include <cstdio>

#include "auth/password_file.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto status = qb::auth::create_password_file(argv[1], argv[2]);
  if (!status) {
    std::fprintf(stderr, "Error: %s\n", status.error().report().c_str());
    return 1;
  }
  return 0;
}
