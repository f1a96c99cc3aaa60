#include "main/entry.hpp"

#include <cstdio>

namespace qb {

int run_main(int, char**) {
  std::fputs("not built yet\n", stderr);
  return 1;
}

}  // namespace qb
