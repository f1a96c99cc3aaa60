#pragma once

namespace qb {

// The whole process: logging, command line, configuration, database, dispatch; answers the exit status.
int run_main(int argc, char** argv);

}  // namespace qb
