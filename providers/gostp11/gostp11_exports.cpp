// Entry points of gostp11.so: the PKCS#11 functions, the function table of
// C_GetFunctionList and the two vendor sets. Each runs its operation inside
// the guard, with the sessions of tokens taken out ended before and after
// it (gostp11_sessions.h), and adds nothing else.
#include "gostp11_module.h"
#include "gostp11_sessions.h"

namespace {

// A table entry for a standard function the module does not do.
template <class F>
struct TNotSupported;
// Matches only a pointer to a function returning CK_RV and pulls out its parameter types. Any
// other type reaches the primary template, which has no body, so it fails to compile.
template <class... A>
struct TNotSupported<CK_RV (*)(A...)> {
  // The parameters are unnamed and ignored. Because the list is the slot's own, the address of
  // Call fits that table slot exactly, with no cast.
  static CK_RV Call(A...) { return CKR_FUNCTION_NOT_SUPPORTED; }
};

}  // namespace

// The argument is a whole call, arguments included, so for example GOSTP11_RUN(Logout(session))
// runs gostp11::Logout(session) inside a lambda that captures the entry's parameters by reference.
// The macro holds the return itself, so each entry body is this one line, and RunEntry's result is
// what the caller gets.
#define GOSTP11_RUN(call) return gostp11::RunEntry([&] { return gostp11::call; })

extern "C" {
#pragma GCC visibility push(default)

// The entry checks nothing itself; any check of args, null included, is left to
// gostp11::Initialize, as in every other forwarding entry here.
CK_RV C_Initialize(void* args) { GOSTP11_RUN(Initialize(args)); }
CK_RV C_Finalize(void* reserved) { GOSTP11_RUN(Finalize(reserved)); }
CK_RV C_GetInfo(CK_INFO_PTR info) { GOSTP11_RUN(GetInfo(info)); }
CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  GOSTP11_RUN(GetSlotList(tokenPresent, list, count));
}
CK_RV C_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
  GOSTP11_RUN(GetSlotInfo(slot, info));
}
CK_RV C_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  GOSTP11_RUN(GetTokenInfo(slot, info));
}
CK_RV C_GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
  GOSTP11_RUN(GetMechanismList(slot, list, count));
}
CK_RV C_GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
  GOSTP11_RUN(GetMechanismInfo(slot, type, info));
}
CK_RV C_InitToken(CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen, CK_UTF8CHAR_PTR label) {
  GOSTP11_RUN(InitToken(slot, pin, pinLen, label));
}
CK_RV C_InitPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen) {
  GOSTP11_RUN(InitPIN(session, pin, pinLen));
}
CK_RV C_SetPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen,
               CK_UTF8CHAR_PTR newPin, CK_ULONG newLen) {
  // Both PIN pairs have the same types, so swapping old and new arguments here would still
  // compile; the order must follow SetPIN's parameters.
  GOSTP11_RUN(SetPIN(session, oldPin, oldLen, newPin, newLen));
}
CK_RV C_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, void* application, CK_NOTIFY notify,
                    CK_SESSION_HANDLE_PTR session) {
  GOSTP11_RUN(OpenSession(slot, flags, application, notify, session));
}
CK_RV C_CloseSession(CK_SESSION_HANDLE session) { GOSTP11_RUN(CloseSession(session)); }
// Takes a slot, not a session handle.
CK_RV C_CloseAllSessions(CK_SLOT_ID slot) { GOSTP11_RUN(CloseAllSessions(slot)); }
CK_RV C_GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) {
  GOSTP11_RUN(GetSessionInfo(session, info));
}
CK_RV C_Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen) {
  GOSTP11_RUN(Login(session, user, pin, pinLen));
}
CK_RV C_Logout(CK_SESSION_HANDLE session) { GOSTP11_RUN(Logout(session)); }
CK_RV C_CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count,
                     CK_OBJECT_HANDLE_PTR object) {
  GOSTP11_RUN(CreateObject(session, templ, count, object));
}
CK_RV C_DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  GOSTP11_RUN(DestroyObject(session, object));
}
CK_RV C_GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                          CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
  GOSTP11_RUN(GetAttributeValue(session, object, templ, count));
}
CK_RV C_FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
  GOSTP11_RUN(FindObjectsInit(session, templ, count));
}
CK_RV C_FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max,
                    CK_ULONG_PTR count) {
  GOSTP11_RUN(FindObjects(session, objects, max, count));
}
CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE session) { GOSTP11_RUN(FindObjectsFinal(session)); }
CK_RV C_DigestInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism) {
  GOSTP11_RUN(DigestInit(session, mechanism));
}
CK_RV C_Digest(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLen, CK_BYTE_PTR digest,
               CK_ULONG_PTR digestLen) {
  GOSTP11_RUN(Digest(session, data, dataLen, digest, digestLen));
}
CK_RV C_DigestUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG partLen) {
  GOSTP11_RUN(DigestUpdate(session, part, partLen));
}
CK_RV C_DigestFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR digest, CK_ULONG_PTR digestLen) {
  GOSTP11_RUN(DigestFinal(session, digest, digestLen));
}
CK_RV C_SignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  GOSTP11_RUN(SignInit(session, mechanism, key));
}
CK_RV C_Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLen, CK_BYTE_PTR signature,
             CK_ULONG_PTR signatureLen) {
  GOSTP11_RUN(Sign(session, data, dataLen, signature, signatureLen));
}
CK_RV C_SignUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG partLen) {
  GOSTP11_RUN(SignUpdate(session, part, partLen));
}
CK_RV C_SignFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG_PTR signatureLen) {
  GOSTP11_RUN(SignFinal(session, signature, signatureLen));
}
CK_RV C_VerifyInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  GOSTP11_RUN(VerifyInit(session, mechanism, key));
}
CK_RV C_Verify(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLen, CK_BYTE_PTR signature,
               CK_ULONG signatureLen) {
  GOSTP11_RUN(Verify(session, data, dataLen, signature, signatureLen));
}
CK_RV C_VerifyUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG partLen) {
  GOSTP11_RUN(VerifyUpdate(session, part, partLen));
}
CK_RV C_VerifyFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG signatureLen) {
  GOSTP11_RUN(VerifyFinal(session, signature, signatureLen));
}
CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                        CK_ATTRIBUTE_PTR publicTemplate, CK_ULONG publicCount,
                        CK_ATTRIBUTE_PTR privateTemplate, CK_ULONG privateCount,
                        CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey) {
  // The public and private template and count pairs share types, as do the two handle outputs, so
  // a wrong order still compiles; keep them in GenerateKeyPair's order.
  GOSTP11_RUN(GenerateKeyPair(session, mechanism, publicTemplate, publicCount, privateTemplate,
                              privateCount, publicKey, privateKey));
}
CK_RV C_GenerateRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length) {
  GOSTP11_RUN(GenerateRandom(session, data, length));
}

// Runs outside RunEntry, so it neither takes the guard nor ends sessions.
CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
// For C_CopyObject this gives TNotSupported<CK_C_CopyObject>::Call, where CK_C_CopyObject is the
// standard typedef of that slot's pointer type, so each stub takes exactly that slot's signature.
// The macro is undefined right after the table.
#define GOSTP11_NONE(name) TNotSupported<CK_##name>::Call
  // A static local, built once, so the pointer handed out stays valid for as long as the library
  // is loaded. Initialization is by position: each entry must sit at its field's place in
  // CK_FUNCTION_LIST. Neighbouring slots often share a signature, so a moved entry can still
  // compile. {2, 20} fills the version field, major 2, minor 20.
  static CK_FUNCTION_LIST table = {
      {2, 20},
      C_Initialize,
      C_Finalize,
      C_GetInfo,
      C_GetFunctionList,
      C_GetSlotList,
      C_GetSlotInfo,
      C_GetTokenInfo,
      C_GetMechanismList,
      C_GetMechanismInfo,
      C_InitToken,
      C_InitPIN,
      C_SetPIN,
      C_OpenSession,
      C_CloseSession,
      C_CloseAllSessions,
      C_GetSessionInfo,
      GOSTP11_NONE(C_GetOperationState),
      GOSTP11_NONE(C_SetOperationState),
      C_Login,
      C_Logout,
      C_CreateObject,
      GOSTP11_NONE(C_CopyObject),
      C_DestroyObject,
      GOSTP11_NONE(C_GetObjectSize),
      C_GetAttributeValue,
      GOSTP11_NONE(C_SetAttributeValue),
      C_FindObjectsInit,
      C_FindObjects,
      C_FindObjectsFinal,
      GOSTP11_NONE(C_EncryptInit),
      GOSTP11_NONE(C_Encrypt),
      GOSTP11_NONE(C_EncryptUpdate),
      GOSTP11_NONE(C_EncryptFinal),
      GOSTP11_NONE(C_DecryptInit),
      GOSTP11_NONE(C_Decrypt),
      GOSTP11_NONE(C_DecryptUpdate),
      GOSTP11_NONE(C_DecryptFinal),
      C_DigestInit,
      C_Digest,
      C_DigestUpdate,
      GOSTP11_NONE(C_DigestKey),
      C_DigestFinal,
      C_SignInit,
      C_Sign,
      C_SignUpdate,
      C_SignFinal,
      GOSTP11_NONE(C_SignRecoverInit),
      GOSTP11_NONE(C_SignRecover),
      C_VerifyInit,
      C_Verify,
      C_VerifyUpdate,
      C_VerifyFinal,
      GOSTP11_NONE(C_VerifyRecoverInit),
      GOSTP11_NONE(C_VerifyRecover),
      GOSTP11_NONE(C_DigestEncryptUpdate),
      GOSTP11_NONE(C_DecryptDigestUpdate),
      GOSTP11_NONE(C_SignEncryptUpdate),
      GOSTP11_NONE(C_DecryptVerifyUpdate),
      GOSTP11_NONE(C_GenerateKey),
      C_GenerateKeyPair,
      GOSTP11_NONE(C_WrapKey),
      GOSTP11_NONE(C_UnwrapKey),
      GOSTP11_NONE(C_DeriveKey),
      GOSTP11_NONE(C_SeedRandom),
      C_GenerateRandom,
      GOSTP11_NONE(C_GetFunctionStatus),
      GOSTP11_NONE(C_CancelFunction),
      GOSTP11_NONE(C_WaitForSlotEvent),
  };
#undef GOSTP11_NONE
  // A null out pointer gets CKR_ARGUMENTS_BAD and nothing is written.
  if (!list) return CKR_ARGUMENTS_BAD;
  *list = &table;
  // Each successful call hands back the address of the same table.
  return CKR_OK;
}

// ---- Vendor functions ----

CK_RV C_EX_CreateCSR(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey, CK_CHAR_PTR* subject,
                     CK_ULONG subjectCount, CK_BYTE_PTR* csr, CK_ULONG_PTR csrLength,
                     CK_OBJECT_HANDLE privateKey, CK_CHAR_PTR* attributes, CK_ULONG attributeCount,
                     CK_CHAR_PTR* extensions, CK_ULONG extensionCount) {
  // Runs inside the same guard as the standard entries; csr and csrLength are written through
  // pointers, and all arguments go to CreateCsr in this order.
  GOSTP11_RUN(CreateCsr(session, publicKey, subject, subjectCount, csr, csrLength, privateKey,
                        attributes, attributeCount, extensions, extensionCount));
}

// Not wrapped in RunEntry, so it takes no guard and ends no sessions.
CK_RV C_EX_FreeBuffer(CK_BYTE_PTR buffer) {
  // Nothing FreeBuffer does reaches the caller; the entry reports CKR_OK on every call.
  gostp11::FreeBuffer(buffer);
  return CKR_OK;
}

// The certificate, private key and chain handles are forwarded untouched; chain is a pointer with
// chainLength entries, and flags is passed to Pkcs7Sign as is.
CK_RV C_EX_PKCS7Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLength,
                     CK_OBJECT_HANDLE certificate, CK_BYTE_PTR* signature,
                     CK_ULONG_PTR signatureLength, CK_OBJECT_HANDLE privateKey,
                     CK_OBJECT_HANDLE_PTR chain, CK_ULONG chainLength, CK_ULONG flags) {
  GOSTP11_RUN(Pkcs7Sign(session, data, dataLength, certificate, signature, signatureLength,
                        privateKey, chain, chainLength, flags));
}

// Takes no session handle and has no C_EX_ twin, so it is exported under this one name only.
CK_RV pkcs7Verify(CK_BYTE_PTR signature, CK_ULONG signatureLength, CK_BYTE_PTR data,
                  CK_ULONG dataLength) {
  // Still goes through RunEntry, so session ending and the guard apply even though no session is
  // named.
  GOSTP11_RUN(Pkcs7Verify(signature, signatureLength, data, dataLength));
}

// The value of on is passed on as a CK_ULONG; what zero or any other value selects is left to
// UseHardwareHash.
CK_RV useHardwareHash(CK_ULONG on) { GOSTP11_RUN(UseHardwareHash(on)); }

// The JaCarta names of the functions both vendor sets have are the same
// functions under a second name.
GOSTP11_CREATE_CSR_FN createCSR __attribute__((alias("C_EX_CreateCSR")));
// The alias attribute makes freeBuffer a second exported symbol at the address of C_EX_FreeBuffer,
// with no code of its own. The target must be defined in this translation unit, and extern "C"
// keeps its name unmangled so the attribute can find it.
GOSTP11_FREE_BUFFER_FN freeBuffer __attribute__((alias("C_EX_FreeBuffer")));
// Still inside the visibility push, so this second name is exported just like the functions above.
GOSTP11_PKCS7_SIGN_FN pkcs7Sign __attribute__((alias("C_EX_PKCS7Sign")));

#pragma GCC visibility pop
}  // extern "C"
