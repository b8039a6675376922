// GOST PKCS#11 module: the files of a slot folder (slot.conf, token.dat and
// the object files), written from the input and read through the module's
// operations as a host does: slots, token information, every object and its
// attributes; with the first byte's bit 0 also after a login with the
// user PIN (signing with each private key, verifying with each public one),
// with bit 1 the direct reader of the private keys. Never crash; what the
// module hands out fits the caller's buffers.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "Gostp11Files.h"
#include "gostp11_module.h"

namespace {

namespace g = gostp11;

constexpr char kUserPin[] = "123456";  // the PIN of the seeds' token

template <class F>
CK_RV Call(F&& aBody) {
  return g::Guard([&] { return aBody(); });
}

// The slots' folder with one slot folder, named by CX_GOSTP11_DIR.
const std::string& SlotDir() {
  static const std::string dir = [] {
    const std::string root = fuzz::ScratchFolder("slots");
    std::filesystem::create_directories(root + "/slot0");
    ::setenv(GOSTP11_DIR_VARIABLE, root.c_str(), 1);
    return root + "/slot0";
  }();
  return dir;
}

void WriteSlot(const std::vector<std::string_view>& aParts) {
  const std::string& dir = SlotDir();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    std::filesystem::remove(entry.path(), ec);
  fuzz::WriteScratch(dir + "/slot.conf", aParts[0]);
  if (aParts.size() > 1 && !aParts[1].empty()) fuzz::WriteScratch(dir + "/token.dat", aParts[1]);
  for (size_t i = 2; i < aParts.size(); ++i) fuzz::WriteScratch(dir + "/" + fuzz::ObjectFileName(i - 1), aParts[i]);
}

// Every attribute a host asks for, each alone: its length, then its value.
void ReadAttributes(CK_SESSION_HANDLE aSession, CK_OBJECT_HANDLE aObject) {
  static const CK_ATTRIBUTE_TYPE kTypes[] = {
      CKA_CLASS, CKA_KEY_TYPE, CKA_TOKEN, CKA_PRIVATE, CKA_LABEL, CKA_ID, CKA_VALUE, CKA_SUBJECT,
      CKA_SERIAL_NUMBER, CKA_CERTIFICATE_TYPE, CKA_GOSTR3410_PARAMS, CKA_GOSTR3411_PARAMS, CKA_SIGN,
      CKA_VERIFY};
  for (CK_ATTRIBUTE_TYPE type : kTypes) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    if (Call([&] { return g::GetAttributeValue(aSession, aObject, &a, 1); }) != CKR_OK) continue;
    FUZZ_CHECK(a.ulValueLen < (1UL << 24));
    std::vector<uint8_t> value(a.ulValueLen ? a.ulValueLen : 1);
    a.pValue = value.data();
    if (Call([&] { return g::GetAttributeValue(aSession, aObject, &a, 1); }) == CKR_OK)
      FUZZ_CHECK(a.ulValueLen <= value.size());
  }
}

std::vector<CK_OBJECT_HANDLE> FindAll(CK_SESSION_HANDLE aSession) {
  std::vector<CK_OBJECT_HANDLE> found;
  if (Call([&] { return g::FindObjectsInit(aSession, nullptr, 0); }) != CKR_OK) return found;
  CK_OBJECT_HANDLE batch[4];
  CK_ULONG n = 0;
  while (Call([&] { return g::FindObjects(aSession, batch, 4, &n); }) == CKR_OK && n > 0) {
    FUZZ_CHECK(n <= 4);
    found.insert(found.end(), batch, batch + n);
  }
  Call([&] { return g::FindObjectsFinal(aSession); });
  return found;
}

// Signs a digest with each private key and verifies it with each public
// one (the module refuses what the key's kind does not take).
void UseKeys(CK_SESSION_HANDLE aSession, const std::vector<CK_OBJECT_HANDLE>& aObjects) {
  for (CK_OBJECT_HANDLE h : aObjects) {
    CK_OBJECT_CLASS cls = 0;
    CK_ATTRIBUTE a{CKA_CLASS, &cls, sizeof cls};
    if (Call([&] { return g::GetAttributeValue(aSession, h, &a, 1); }) != CKR_OK) continue;
    if (cls != CKO_PRIVATE_KEY) continue;
    for (CK_MECHANISM_TYPE type : {CKM_GOSTR3410, CKM_GOSTR3410_512}) {
      CK_MECHANISM m{type, nullptr, 0};
      std::vector<uint8_t> digest(type == CKM_GOSTR3410 ? 32 : 64, 0x5A);
      if (Call([&] { return g::SignInit(aSession, &m, h); }) != CKR_OK) continue;
      std::vector<uint8_t> sig(128);
      CK_ULONG length = sig.size();
      if (Call([&] { return g::Sign(aSession, digest.data(), digest.size(), sig.data(), &length); }) != CKR_OK)
        continue;
      FUZZ_CHECK(length <= sig.size());
      for (CK_OBJECT_HANDLE p : aObjects) {
        if (Call([&] { return g::VerifyInit(aSession, &m, p); }) != CKR_OK) continue;
        Call([&] { return g::Verify(aSession, digest.data(), digest.size(), sig.data(), length); });
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 40000) return 0;
  const uint8_t flags = data[0];
  WriteSlot(fuzz::SplitSlotFiles(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1)));
  FUZZ_CHECK(Call([] { return g::Initialize(nullptr); }) == CKR_OK);
  CK_ULONG count = 0;
  std::vector<CK_SLOT_ID> slots;
  if (Call([&] { return g::GetSlotList(CK_FALSE, nullptr, &count); }) == CKR_OK && count > 0) {
    slots.resize(count);
    if (Call([&] { return g::GetSlotList(CK_FALSE, slots.data(), &count); }) != CKR_OK) count = 0;
    FUZZ_CHECK(count <= slots.size());
    slots.resize(count);
  }
  for (CK_SLOT_ID slot : slots) {
    CK_SLOT_INFO slotInfo;
    Call([&] { return g::GetSlotInfo(slot, &slotInfo); });
    CK_TOKEN_INFO tokenInfo;
    Call([&] { return g::GetTokenInfo(slot, &tokenInfo); });
    CK_SESSION_HANDLE session = 0;
    if (Call([&] { return g::OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session); }) != CKR_OK)
      continue;
    for (CK_OBJECT_HANDLE h : FindAll(session)) ReadAttributes(session, h);
    if ((flags & 1) &&
        Call([&] {
          return g::Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin)),
                          std::strlen(kUserPin));
        }) == CKR_OK) {
      const std::vector<CK_OBJECT_HANDLE> all = FindAll(session);
      for (CK_OBJECT_HANDLE h : all) ReadAttributes(session, h);
      UseKeys(session, all);
      Call([&] { return g::Logout(session); });
    }
    Call([&] { return g::CloseSession(session); });
  }
  FUZZ_CHECK(Call([] { return g::Finalize(nullptr); }) == CKR_OK);
  if (flags & 2) Call([] {
      g::ReadStoredPrivateKeys(SlotDir(), kUserPin);
      return CKR_OK;
    });
  return 0;
}
