// What the parts of the OpenSSL binding share when they call the library:
// a bound function or an exception, and library objects freed when the
// scope ends.
#pragma once

#include "CxExcept.h"

namespace ossl {

// The function of a binding row; a row the library did not export throws
// instead of being called through a null pointer.
template <class F>
F Need(F f) {
  if (!f) throw Exception(u"OpenSSL function is not bound");
  return f;
}

// Frees a library object when the scope ends unless released. R is the
// return type of the library's free function (void, or int for BIO_free).
template <class T, class R = void>
struct TLibOwned {
  T* P = nullptr;
  R (*Free)(T*) = nullptr;
  ~TLibOwned() {
    if (P && Free) Free(P);
  }
  T* Release() {
    T* p = P;
    P = nullptr;
    return p;
  }
};

}  // namespace ossl
