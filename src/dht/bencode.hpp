#pragma once

// The bencode codec lives in the shared library; this path is kept for code that includes it from here.
#include "common/bencode.hpp"
