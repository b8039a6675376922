// The token context's certificates and objects: the own certificate, the
// certificates of others in the store, and the key pair and certificate
// objects on the token (altok_h.h).
#include <cstring>

#include "RGenUtil.h"
#include "altok_h.h"
#include "cx_results_token.h"
#include "tok_text.h"

namespace token {

// ---- Own certificate ----------------------------------------------------------------

int32_t TARDToken_DLL::LoadSelfPubKeyBuffer(const uint8_t* aBuffer, int32_t aLength) {
  // Bytes that decode as PEM are swapped for their DER form, so the comparison with the held
  // certificate and the parse below both see DER.
  const std::string step = "LoadSelfPubKeyBuffer";
  if (!aBuffer || aLength <= 0) return CX_TOKEN_BAD_ARGUMENT;
  std::vector<uint8_t> bytes(aBuffer, aBuffer + aLength);
  std::vector<uint8_t> der;
  if (DecodePEMCertificate(bytes, der)) bytes.swap(der);
  TLoggedWriteLock lock = WriteScope(step);
  int32_t r = 0;
  // The same certificate again changes nothing and returns 0 without setting FSelfPubKeyChanged.
  // Different bytes first clear the held certificate, so a parse failure leaves no own certificate
  // loaded rather than the old one.
  if (bytes != SelfPubData.Buf) {
    SelfPubData = {};
    TCertInfo info;
    r = FCertInfoReader(bytes, info);
    if (r == 0) {
      SelfPubData.Buf = bytes;
      SelfPubData.Info = info;
      FSelfPubKeyChanged = true;
    }
  }
  StepLog(step, Fmt("Result=%d", r));
  return r;
}

// Works like LoadSelfPubKeyBuffer, but takes no lock of its own. An unreadable file gives its own
// error code and leaves the held certificate as it was.
int32_t TARDToken_DLL::ILoadSelfPubKeyFromFile(const std::u16string& aName) {
  std::vector<uint8_t> bytes;
  if (!ReadFileToBytes(aName, bytes)) return CX_TOKEN_OWN_CERT_UNREADABLE;
  std::vector<uint8_t> der;
  if (DecodePEMCertificate(bytes, der)) bytes.swap(der);
  // An empty file never counts as the same certificate: it goes on to the parse and clears the
  // held one.
  if (bytes == SelfPubData.Buf && !bytes.empty()) return 0;
  SelfPubData = {};
  TCertInfo info;
  const int32_t r = FCertInfoReader(bytes, info);
  if (r != 0) return r;
  SelfPubData.Buf = bytes;
  SelfPubData.Info = info;
  FSelfPubKeyChanged = true;
  return 0;
}

bool TARDToken_DLL::CheckSelfCertificateLoaded() {
  // True when a certificate file is configured, even one not yet read or unreadable, or when a
  // buffer has been loaded.
  return !Params.PubKey.empty() || !SelfPubData.Buf.empty();
}

int32_t TARDToken_DLL::GetCurrentUID(std::string& aUID) {
  aUID.clear();
  // A configured file takes precedence over a loaded buffer and is read and parsed again on every
  // call.
  if (!Params.PubKey.empty()) return GetUIDByCertFile(Params.PubKey, aUID);
  if (!SelfPubData.Buf.empty()) {
    aUID = SelfPubData.Info.UID;
    return 0;
  }
  return CX_TOKEN_NO_CURRENT_CERT;
}

int32_t TARDToken_DLL::GetUIDByCertFile(const std::u16string& aFile, std::string& aUID) {
  std::vector<uint8_t> bytes;
  if (!ReadFileToBytes(aFile, bytes)) return CX_TOKEN_CERT_FILE_UNREADABLE;
  return GetCertUIDBuffer(bytes, aUID);
}

int32_t TARDToken_DLL::GetCertUIDBuffer(const std::vector<uint8_t>& aBytes, std::string& aUID) {
  TCertInfo info;
  const int32_t r = FCertInfoReader(aBytes, info);
  if (r == 0) aUID = info.UID;
  return r;
}

bool TARDToken_DLL::LockSelfCertificate(std::vector<uint8_t>& aBytes) {
  // The read lock is released at scope end only on the false path. On true, the caller must pair
  // this with UnLockSelfCertificate.
  TLoggedReadLock lock = ReadScope("LockSelfCertificate");
  if (SelfPubData.Buf.empty()) return false;
  aBytes = SelfPubData.Buf;
  lock.Keep();  // held until UnLockSelfCertificate
  return true;
}

void TARDToken_DLL::UnLockSelfCertificate() { EndKeptRead("UnLockSelfCertificate"); }

int32_t TARDToken_DLL::LoadPubKeyBuffer(const uint8_t* aBuffer, int32_t aLength) {
  if (!aBuffer || aLength <= 0) return CX_TOKEN_BAD_ARGUMENT;
  std::vector<uint8_t> bytes(aBuffer, aBuffer + aLength);
  std::vector<uint8_t> der;
  if (DecodePEMCertificate(bytes, der)) bytes.swap(der);
  TCertInfo info;
  const int32_t r = FCertInfoReader(bytes, info);
  if (r != 0) return r;
  // Certificates of others go into the store under their UID only. Unlike the own certificate, no
  // context lock is taken here.
  PubStore.AddCertificate(StoreKey(info.UID), {}, bytes.data(), int32_t(bytes.size()), info);
  return 0;
}

bool TARDToken_DLL::FindCertInStore(const std::string& aUID, std::vector<uint8_t>& aBytes) {
  return PubStore.CopyCertificate(StoreKey(aUID), aBytes);
}

// ---- Token objects -------------------------------------------------------------------

int32_t TARDToken_DLL::FindObject(TAttrTemplate& aTemplate, CK_OBJECT_HANDLE& aObject) {
  const std::string step = "FindObject";
  aObject = 0;
  int32_t r = 0;
  // Only the first match is taken. Once C_FindObjectsInit has succeeded, C_FindObjectsFinal always
  // runs, and its result goes into fr so it cannot replace the answer of C_FindObjects.
  if (!Exec(step, "C_FindObjectsInit",
            dll->P.FC_FindObjectsInit(FSession, aTemplate.Data(), aTemplate.Count()), r))
    return r;
  CK_ULONG found = 0;
  const bool ok = Exec(step, "C_FindObjects", dll->P.FC_FindObjects(FSession, &aObject, 1, &found), r);
  int32_t fr = 0;
  Exec(step, "C_FindObjectsFinal", dll->P.FC_FindObjectsFinal(FSession), fr);
  if (!ok) return r;
  // A handle of 0 is treated as no match, since callers use 0 to mean "no object".
  if (found == 0 || aObject == 0) {
    aObject = 0;
    return CX_TOKEN_OBJECT_NOT_FOUND;
  }
  return 0;
}

int32_t TARDToken_DLL::PrivKeyExist(const std::string& aID, bool& aExists) {
  TAttrTemplate t;
  t.SetText(CKA_ID, aID);
  t.SetUlong(CKA_CLASS, CKO_PRIVATE_KEY);
  CK_OBJECT_HANDLE h = 0;
  const int32_t r = FindObject(t, h);
  aExists = r == 0;
  // Not found is a normal answer here: aExists is false and the result is 0. Any other error is
  // passed on, with aExists false.
  return r == CX_TOKEN_OBJECT_NOT_FOUND ? 0 : r;
}

int32_t TARDToken_DLL::ReadAttribute(const std::string& aStep, CK_OBJECT_HANDLE aObject,
                                     CK_ATTRIBUTE_TYPE aType, std::vector<uint8_t>& aValue) {
  // Two-call pattern: the first call, with no buffer, asks only for the length, and the second
  // fills a buffer of that size.
  CK_ATTRIBUTE a{aType, nullptr, 0};
  int32_t r = 0;
  if (!Exec(aStep, "C_GetAttributeValue", dll->P.FC_GetAttributeValue(FSession, aObject, &a, 1), r))
    return r;
  // The module reports CK_UNAVAILABLE_INFORMATION for a value it will not give (for example a
  // sensitive attribute). This is turned into CKR_ATTRIBUTE_TYPE_INVALID instead of allocating
  // that huge length.
  if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return int32_t(CKR_ATTRIBUTE_TYPE_INVALID);
  aValue.assign(a.ulValueLen, 0);
  a.pValue = aValue.empty() ? nullptr : aValue.data();
  if (!Exec(aStep, "C_GetAttributeValue", dll->P.FC_GetAttributeValue(FSession, aObject, &a, 1), r))
    return r;
  // The second call may report a shorter length than the first, so the buffer is trimmed to it.
  aValue.resize(a.ulValueLen);
  return 0;
}

int32_t TARDToken_DLL::FindTokenPublicKey(const std::vector<uint8_t>& aValue,
                                          CK_OBJECT_HANDLE& aObject) {
  const std::string step = "FindTokenPublicKey";
  aObject = 0;
  TAttrTemplate t;
  // Every public key object on the token is walked one handle at a time. Each one's CKA_VALUE is
  // compared byte for byte with aValue, and the first equal key wins.
  t.SetBool(CKA_TOKEN, true);
  t.SetUlong(CKA_CLASS, CKO_PUBLIC_KEY);
  int32_t r = 0;
  if (!Exec(step, "C_FindObjectsInit", dll->P.FC_FindObjectsInit(FSession, t.Data(), t.Count()), r))
    return r;
  // The result stays "not on token" unless a match sets 0 or a C_FindObjects failure sets its own
  // code.
  r = CX_TOKEN_PUBLIC_KEY_NOT_ON_TOKEN;
  for (;;) {
    CK_OBJECT_HANDLE h = 0;
    CK_ULONG found = 0;
    int32_t fr = 0;
    if (!Exec(step, "C_FindObjects", dll->P.FC_FindObjects(FSession, &h, 1, &found), fr)) {
      r = fr;
      break;
    }
    if (found == 0) break;
    std::vector<uint8_t> value;
    // A key whose value cannot be read is skipped.
    if (ReadAttribute(step, h, CKA_VALUE, value) == 0 && value == aValue) {
      aObject = h;
      r = 0;
      break;
    }
  }
  int32_t fr = 0;
  Exec(step, "C_FindObjectsFinal", dll->P.FC_FindObjectsFinal(FSession), fr);
  return r;
}

int32_t TARDToken_DLL::LoadKeyPair() {
  const std::string step = "LoadKeyPair";
  // The public key is found by the value taken from the own certificate. Its CKA_ID then links to
  // the private key, so both handles come from the same pair.
  int32_t r = FindTokenPublicKey(SelfPubData.Info.PubData, FPublicKey);
  if (r != 0) return r;
  std::vector<uint8_t> id, type;
  r = ReadAttribute(step, FPublicKey, CKA_ID, id);
  if (r != 0) return r;
  r = ReadAttribute(step, FPublicKey, CKA_KEY_TYPE, type);
  if (r != 0) return r;
  FPublicKeyType = 0;
  // The key type is copied only when the attribute has exactly the size of CK_KEY_TYPE; otherwise
  // FPublicKeyType stays 0.
  if (type.size() == sizeof(CK_KEY_TYPE)) std::memcpy(&FPublicKeyType, type.data(), type.size());
  TAttrTemplate t;
  t.SetBytes(CKA_ID, id);
  t.SetUlong(CKA_CLASS, CKO_PRIVATE_KEY);
  r = FindObject(t, FPrivateKey);
  return r == CX_TOKEN_OBJECT_NOT_FOUND ? CX_TOKEN_PRIVATE_KEY_NOT_ON_TOKEN : r;
}

int32_t TARDToken_DLL::FindCertByName(const std::string& aUID, CK_OBJECT_HANDLE& aObject) {
  TAttrTemplate t;
  t.SetUlong(CKA_CLASS, CKO_CERTIFICATE);
  t.SetText(CKA_ID, aUID);
  const int32_t r = FindObject(t, aObject);
  // A missing certificate gives 0 with aObject 0. Callers test the handle for 0 to decide whether
  // to create the object.
  return r == CX_TOKEN_OBJECT_NOT_FOUND ? 0 : r;
}

int32_t TARDToken_DLL::LoadCERWith(const char* aStep, TAttrTemplate& aTemplate,
                                   const std::vector<uint8_t>& aCert, CK_OBJECT_HANDLE& aObject) {
  aTemplate.SetBytes(CKA_VALUE, aCert);
  int32_t r = 0;
  // The certificate is created first with the bytes as given. If that fails and the bytes decode
  // as PEM, a second try uses the DER form.
  if (Exec(std::string(aStep) + " DoLoad", "C_CreateObject",
           dll->P.FC_CreateObject(FSession, aTemplate.Data(), aTemplate.Count(), &aObject), r))
    return 0;
  std::vector<uint8_t> der;
  // Bytes that are not PEM return the first failure unchanged. The caller's template keeps the
  // last CKA_VALUE set.
  if (!DecodePEMCertificate(aCert, der)) return r;
  aTemplate.SetBytes(CKA_VALUE, der);
  Exec(std::string(aStep) + " DoLoad", "C_CreateObject",
       dll->P.FC_CreateObject(FSession, aTemplate.Data(), aTemplate.Count(), &aObject), r);
  return r;
}

namespace {
void CertificateTemplate(TAttrTemplate& t, const std::string& aUID) {
  t.SetUlong(CKA_CLASS, CKO_CERTIFICATE);
  t.SetText(CKA_ID, aUID);
  t.SetBool(CKA_TOKEN, true);
  t.SetBool(CKA_PRIVATE, false);
  // Empty placeholder only: LoadCERWith replaces CKA_VALUE with the certificate bytes before each
  // C_CreateObject.
  t.SetBytes(CKA_VALUE, nullptr, 0);
  t.SetUlong(CKA_CERTIFICATE_TYPE, CKC_X_509);
}
}  // namespace

int32_t TARDToken_DLL::LoadCER(const std::vector<uint8_t>& aCert, const TCertInfo&,
                               CK_OBJECT_HANDLE& aObject, const std::string& aUID) {
  TAttrTemplate t;
  CertificateTemplate(t, aUID);
  return LoadCERWith("LoadCER", t, aCert, aObject);
}

int32_t TARDToken_DLL::LoadCERJC2(const std::vector<uint8_t>& aCert, const TCertInfo& aInfo,
                                  CK_OBJECT_HANDLE& aObject, const std::string& aUID) {
  TAttrTemplate t;
  CertificateTemplate(t, aUID);
  // The IsJaCarta2 variant adds the DER serial number and subject to the common certificate
  // template.
  t.SetBytes(CKA_SERIAL_NUMBER, aInfo.SerialDer);
  t.SetBytes(CKA_SUBJECT, aInfo.SubjectDer);
  return LoadCERWith("LoadCERJC2", t, aCert, aObject);
}

int32_t TARDToken_DLL::EnsureSelfCertificate() {
  // A certificate already loaded is used as it is. Otherwise the configured file is loaded, and
  // with no file the call fails.
  if (!SelfPubData.Buf.empty()) return 0;
  if (Params.PubKey.empty()) return CX_TOKEN_OWN_CERT_NOT_LOADED;
  return ILoadSelfPubKeyFromFile(Params.PubKey);
}

int32_t TARDToken_DLL::LoadSelfPrivateKey(const TCallSettings& aCall, TTokenOperation& aHold) {
  const std::string step = "LoadSelfPrivateKey";
  int32_t r = EnsureSelfCertificate();
  if (r != 0) return r;
  // The key is found on the login just made: no other context's login
  // ends it before.
  r = InitTokenWorkHeld(Params.SerialNo, aCall.SafeDevice, aHold);
  if (r != 0) return r;
  // The order matters: the own certificate is loaded, token work is begun and held in aHold, the
  // certificate is added to the store, the key pair is found, and the token certificate is found
  // or created. Any failure returns at once, leaving FSelfPubKeyChanged set and aHold to be ended
  // by its owner.
  PubStore.AddCertificate(StoreKey(SelfPubData.Info.UID), {}, SelfPubData.Buf.data(),
                          int32_t(SelfPubData.Buf.size()), SelfPubData.Info);
  r = LoadKeyPair();
  if (r != 0) return r;
  r = FindCertByName(SelfPubData.Info.UID, FhSelfCrt);
  if (r != 0) return r;
  if (FhSelfCrt == 0) {
    r = dll->IsJaCarta2()
            ? LoadCERJC2(SelfPubData.Buf, SelfPubData.Info, FhSelfCrt, SelfPubData.Info.UID)
            : LoadCER(SelfPubData.Buf, SelfPubData.Info, FhSelfCrt, SelfPubData.Info.UID);
    if (r != 0) return r;
  }
  // The flag is cleared only after the handles and the token certificate are all in place.
  FSelfPubKeyChanged = false;
  StepLog(step, "Result=0");
  return 0;
}

int32_t TARDToken_DLL::FindKeyHandlesAgain(TTokenOperation& aHold) {
  const std::string step = "FindKeyHandlesAgain";
  uint64_t generation = 0;
  // Stale handles are allowed here, so Begin fails only when the login is Gone; a bad session also
  // fails. generation receives the login's generation as it is when the operation begins.
  if (!aHold.Begin(*dll, FLoginSlot, FLoginTicket, true, &generation) || !CheckSession(FSession, true)) return -1;
  int32_t r = LoadKeyPair();
  if (r == 0) r = FindCertByName(SelfPubData.Info.UID, FhSelfCrt);
  if (r == 0 && FhSelfCrt == 0)
    r = dll->IsJaCarta2() ? LoadCERJC2(SelfPubData.Buf, SelfPubData.Info, FhSelfCrt, SelfPubData.Info.UID)
                          : LoadCER(SelfPubData.Buf, SelfPubData.Info, FhSelfCrt, SelfPubData.Info.UID);
  if (r != 0) {
    // On failure all three handles are cleared, so nothing uses handles that may have been dropped
    // with the logout.
    FPrivateKey = FPublicKey = FhSelfCrt = 0;
    return r;
  }
  // Storing the generation from when the handles were found makes the ticket Current again, so
  // later operations begun without stale handles allowed can run.
  FLoginTicket.Generation = generation;
  StepLog(step, "Result=0");
  return 0;
}

}  // namespace token
