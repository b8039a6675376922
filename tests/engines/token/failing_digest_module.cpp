// The GOST module with a C_Digest that fails on demand
// (failing_digest_module.h). The module links gostp11.so: a loader's
// dlsym of any other name finds the GOST module's export among this
// module's dependencies, and the real C_Digest is the one of the GOST
// module's function list.
#include <p11-kit-1/p11-kit/pkcs11.h>

#include <cstring>
#include <vector>

#include "failing_digest_module.h"

namespace {

CK_FUNCTION_LIST_PTR GostFunctions() {
  static CK_FUNCTION_LIST_PTR list = [] {
    CK_FUNCTION_LIST_PTR l = nullptr;
    return C_GetFunctionList(&l) == CKR_OK ? l : nullptr;
  }();
  return list;
}

bool Marked(CK_BYTE_PTR aData, CK_ULONG aSize) {
  const size_t n = std::strlen(cxtest::kFailingDigestMark);
  return aData && aSize >= n && std::memcmp(aData, cxtest::kFailingDigestMark, n) == 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_Digest(CK_SESSION_HANDLE aSession, CK_BYTE_PTR aData,
                                                               CK_ULONG aSize, CK_BYTE_PTR aDigest,
                                                               CK_ULONG_PTR aDigestSize) {
  CK_FUNCTION_LIST_PTR f = GostFunctions();
  if (!f) return CKR_GENERAL_ERROR;
  if (!Marked(aData, aSize)) return f->C_Digest(aSession, aData, aSize, aDigest, aDigestSize);
  // A failed C_Digest ends the digest operation: the GOST module's is
  // finished first, so that the session is as a real token leaves it.
  CK_ULONG size = 0;
  if (f->C_Digest(aSession, aData, aSize, nullptr, &size) == CKR_OK) {
    std::vector<CK_BYTE> scratch(size ? size : 1);
    f->C_Digest(aSession, aData, aSize, scratch.data(), &size);
  }
  return CKR_FUNCTION_FAILED;
}
