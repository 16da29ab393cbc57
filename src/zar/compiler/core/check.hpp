#pragma once
// ZAR_CHECK guards internal invariants that no caller input can break; a failure is a bug in
// this library, so it aborts with the message instead of returning an error.

#include <cstdio>
#include <cstdlib>

#define ZAR_CHECK(cond, msg)                                                                               \
  do {                                                                                                     \
    if (!(cond)) [[unlikely]] {                                                                            \
      std::fprintf(stderr, "%s:%d: internal invariant failed: %s (%s)\n", __FILE__, __LINE__, msg, #cond); \
      std::abort();                                                                                        \
    }                                                                                                      \
  } while (false)
