/*
 * Each test compares dotted OID text byte for byte against its own fixed list, so another spelling
 * of the same identifier (leading zeros, spaces) never matches.
 */
#include "Co_types.h"

bool IsRSAAlgOID(std::string_view oid) {
  // Only the arcs 1 to 4 under 1.2.840.113549.1.1 match; any other arc of that branch returns
  // false.
  return oid == "1.2.840.113549.1.1.1" || oid == "1.2.840.113549.1.1.2" ||
         oid == "1.2.840.113549.1.1.3" || oid == "1.2.840.113549.1.1.4";
}

bool IsAlg5849OID(std::string_view oid) {
  return oid == "1.3.6.1.4.1.5849.1.1.5" || oid == "1.3.6.1.4.1.5849.1.6.2";
}

bool IsGOST2001AlgOID(std::string_view oid) {
  return oid == "1.2.643.2.2.20" || oid == "1.2.643.2.2.19";
}

bool IsGOST2012AlgOID(std::string_view oid) {
  return oid == "1.2.643.7.1.1.1.1" || oid == "1.2.643.7.1.1.1.2";
}
