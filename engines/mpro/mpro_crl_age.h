// How old a CRL is, read by the engine itself: the library it binds tells
// which trusted key issued a CRL but not when, and the engine links no
// libcrypto. Read with the framework's CRL reader (CrlFacts.h: bounded,
// definite lengths), into the age the CRL order compares (CrlAge.h).
#pragma once

#include <string_view>

#include "CrlFacts.h"

namespace mpro {

// The age of the one CRL in aBytes, DER or the one "X509 CRL" block of PEM
// text (cx::ReadOneCrl): thisUpdate, nextUpdate and the CRL number. False
// when the bytes hold no CRL whose structure and times read here, or more
// than one.
bool ReadCrlAge(std::string_view aBytes, cx::TCrlAge& aAge);

// The same, with everything the CRL judgement needs (cx::TCrlFacts).
bool ReadCrlFileFacts(std::string_view aBytes, cx::TCrlFacts& aFacts);

}  // namespace mpro
