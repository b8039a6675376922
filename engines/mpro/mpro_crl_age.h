// How old a CRL is, read by the engine itself: the library it binds tells
// which trusted key issued a CRL but not when, and the engine links no
// libcrypto. Read with the framework's DER reader (bounded, definite
// lengths), into the age the CRL order compares (CrlAge.h).
#pragma once

#include <string_view>

#include "CrlAge.h"

namespace mpro {

// The age of the CRL in aBytes, DER or the first "X509 CRL" block of PEM
// text: thisUpdate, nextUpdate and the CRL number. Times are read in the
// forms a CA writes (UTCTime YYMMDDHHMMSSZ, GeneralizedTime
// YYYYMMDDHHMMSS[.fraction]Z). A CRL number that is not one non-negative
// INTEGER (absent, given twice, negative, padded) counts as none. False
// when the bytes hold no CRL whose structure and times read here.
bool ReadCrlAge(std::string_view aBytes, cx::TCrlAge& aAge);

}  // namespace mpro
