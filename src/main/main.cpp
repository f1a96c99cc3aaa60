/*
 * Hands the command line to run_main and exits with its status.
 */
#include "main/entry.hpp"

int main(int argc, char** argv) { return qb::run_main(argc, argv); }
