// The one catch-all of the libraries.
//
// A thread that its runtime ends or cancels (pthread_exit, pthread_cancel:
// Python ends a daemon thread so at exit, from inside a host callback that
// an engine called) unwinds through every frame with a forced unwind. A
// handler that swallowed it would abort the whole process ("exception not
// rethrown"), so every catch-all lets it pass first:
//   try { ... } CX_CATCH_ALL { ... }
// A catch-all that ends in `throw;` lets it pass already. A function that
// such an unwind may leave (one that calls a host callback, logs, or
// reaches a cancellation point) is not noexcept either: the unwind would
// end the process at its boundary.
#pragma once

#include <cxxabi.h>

#define CX_CATCH_ALL                  \
  catch (abi::__forced_unwind&) {     \
    throw;                            \
  }                                   \
  catch (...)
