// A PKCS#11 module for the token engine's tests whose function fails on
// demand: this build's GOST module (gostp11.so) with one fault. C_Digest of
// data that begins with kFailingDigestMark answers CKR_FUNCTION_FAILED, as a
// token whose function failed would; every other call, and every other
// name a loader looks up in the module, is the GOST module's own. Built as
// cx_test_gostp11_failing_digest.so beside the GOST module.
#pragma once

namespace cxtest {

inline constexpr char kFailingDigestMark[] = "cx test: the token's function fails: ";

}  // namespace cxtest
