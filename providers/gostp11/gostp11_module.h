// The module's PKCS#11 operations (gostp11_token_calls.cpp,
// gostp11_object_calls.cpp), each with the arguments of its entry point.
// They throw TRv; the exporting unit runs them inside Guard and adds
// nothing else.
#pragma once

#include "gostp11_core.h"

namespace gostp11 {

CK_RV Initialize(void* args);
CK_RV Finalize(void* reserved);
CK_RV GetInfo(CK_INFO_PTR info);
CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count);
CK_RV GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info);
CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info);
CK_RV GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count);
CK_RV GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info);
CK_RV InitToken(CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen, CK_UTF8CHAR_PTR label);
CK_RV InitPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen);
CK_RV SetPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen,
             CK_UTF8CHAR_PTR newPin, CK_ULONG newLen);
CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, void* application, CK_NOTIFY notify,
                  CK_SESSION_HANDLE_PTR session);
CK_RV CloseSession(CK_SESSION_HANDLE session);
CK_RV CloseAllSessions(CK_SLOT_ID slot);
CK_RV GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info);
CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen);
CK_RV Logout(CK_SESSION_HANDLE session);
// CreateObject and every declaration after it through Pkcs7Verify are defined in
// gostp11_object_calls.cpp. Each of them except GenerateRandom, FreeBuffer and Pkcs7Verify runs
// its checks on the session inside OnSession.
CK_RV CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count,
                   CK_OBJECT_HANDLE_PTR object);
CK_RV DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);
CK_RV GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ,
                        CK_ULONG count);
CK_RV FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count);
// Hands out handles from the list that FindObjectsInit built, at most max per call, and resumes
// where the last call stopped. A count of 0 means the list is used up. Objects created or
// destroyed after FindObjectsInit do not change that list.
CK_RV FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max,
                  CK_ULONG_PTR count);
CK_RV FindObjectsFinal(CK_SESSION_HANDLE session);
CK_RV DigestInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism);
// A null digest pointer or a buffer that is too small only reports the length. The data is not
// hashed, and the digest stays open so the caller can retry with the same data. Any thrown error
// ends the digest.
CK_RV Digest(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLen, CK_BYTE_PTR digest,
             CK_ULONG_PTR digestLen);
CK_RV DigestUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG partLen);
CK_RV DigestFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR digest, CK_ULONG_PTR digestLen);
CK_RV SignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
// A null signature with a non-null length pointer answers the length and leaves the operation
// running. CKR_BUFFER_TOO_SMALL also leaves it running, and every other outcome ends it.
CK_RV Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLen, CK_BYTE_PTR signature,
           CK_ULONG_PTR signatureLen);
CK_RV SignUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG partLen);
CK_RV SignFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG_PTR signatureLen);
CK_RV VerifyInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
// Has no length query: success, a bad signature and every error all end the verify operation.
CK_RV Verify(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLen, CK_BYTE_PTR signature,
             CK_ULONG signatureLen);
CK_RV VerifyUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG partLen);
CK_RV VerifyFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG signatureLen);
// The private key is stored first. If storing the public key then fails, the private key is
// removed, so the caller gets either both handles or neither.
CK_RV GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                      CK_ATTRIBUTE_PTR publicTemplate, CK_ULONG publicCount,
                      CK_ATTRIBUTE_PTR privateTemplate, CK_ULONG privateCount,
                      CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey);
// Checks only that the session handle exists and does not go through the session's operations.
CK_RV GenerateRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length);

// The request function of both vendor sets (gostp11_api.h).
CK_RV CreateCsr(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey, CK_CHAR_PTR* subject,
                CK_ULONG subjectCount, CK_BYTE_PTR* csr, CK_ULONG_PTR csrLength,
                CK_OBJECT_HANDLE privateKey, CK_CHAR_PTR* attributes, CK_ULONG attributeCount,
                CK_CHAR_PTR* extensions, CK_ULONG extensionCount);
// Releases, with std::free, the malloc'd buffers that CreateCsr and Pkcs7Sign hand back. A null
// pointer does nothing.
void FreeBuffer(CK_BYTE_PTR buffer) noexcept;
// The PKCS#7 signature of both vendor sets, the JaCarta verification and
// hashing on the reader (gostp11_api.h).
CK_RV Pkcs7Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLength,
                CK_OBJECT_HANDLE certificate, CK_BYTE_PTR* signature, CK_ULONG_PTR signatureLength,
                CK_OBJECT_HANDLE privateKey, CK_OBJECT_HANDLE_PTR chain, CK_ULONG chainLength,
                CK_ULONG flags);
// Takes no session handle. It checks the signature against the module's trusted certificate store.
CK_RV Pkcs7Verify(CK_BYTE_PTR signature, CK_ULONG signatureLength, CK_BYTE_PTR data,
                  CK_ULONG dataLength);
CK_RV UseHardwareHash(CK_ULONG on);

}  // namespace gostp11
