// Key locations and tokens of the Message-PRO engine: the token type word
// and slot number of a key location, and the provider context's token
// slots, token serial number checks and token information records.
#include <algorithm>
#include <string>
#include <vector>

#include "RGenUtil.h"
#include "SCardInfo.h"
#include "cx_results_mpro.h"
#include "mpro_h.h"
#include "platform/platform.h"

namespace mpro {

// ---- Key locations ----

std::u16string GetTokenPrefix(const std::u16string& aLocation) {
  // All matching is done on an upper-case copy, so the result is the canonical upper-case word,
  // not the caller's spelling.
  const std::u16string u = cx::UpperText(aLocation);
  // A type word matches only when the location starts with it, then optional digits, then a colon.
  // Example: "rutoken2:\k" matches RUTOKEN; "RUTOKEN" with no colon, or "RUTOKENX:", does not.
  auto typeWord = [&](const std::u16string& word) {
    if (u.rfind(word, 0) != 0) return false;
    size_t i = word.size();
    while (i < u.size() && u[i] >= u'0' && u[i] <= u'9') ++i;
    return i < u.size() && u[i] == u':';
  };
  if (typeWord(u"ETOKEN")) return u"ETOKEN";
  if (typeWord(u"RUTOKEN")) return u"RUTOKEN";
  if (typeWord(u"IKEY")) return u"IKEY";
  // For PKCS11 the library path after the first colon decides. ETPKCS11G and JCPKCS11 share one
  // prefix, and any other library gives an empty result.
  if (typeWord(u"PKCS11")) {
    size_t colon = u.find(u':');
    std::u16string rest = u.substr(colon + 1);
    if (rest.rfind(u"\\RTPKCS11ECP", 0) == 0) return u"PKCS11:\\RTPKCS11ECP";
    if (rest.rfind(u"\\ETPKCS11G", 0) == 0 || rest.rfind(u"\\JCPKCS11", 0) == 0) return u"PKCS11:\\JCPKCS11";
  }
  return {};
}

std::u16string NormalizeKeyPath(const std::u16string& aLocation) {
  // Every location is upper-cased. Only PKCS11 ones get each ETPKCS11G replaced by JCPKCS11,
  // matching the grouping GetTokenPrefix uses: "pkcs11:\etpkcs11g" becomes "PKCS11:\JCPKCS11".
  std::u16string u = cx::UpperText(aLocation);
  if (u.rfind(u"PKCS11", 0) == 0)
    for (size_t p; (p = u.find(u"ETPKCS11G")) != std::u16string::npos;) u.replace(p, 9, u"JCPKCS11");
  return u;
}

bool IsTokenPath(const std::u16string& aText) {
  const std::u16string u = cx::UpperText(aText);
  // Only the leading type word is checked, with no slot digits or colon required, so this is
  // looser than GetTokenPrefix; "IKEYS\x" also counts.
  for (const char16_t* w : {u"ETOKEN", u"RUTOKEN", u"IKEY", u"PKCS11"})
    if (u.rfind(w, 0) == 0) return true;
  return false;
}

std::string GetKeyFileDir(const std::string& aKeyFile) {
  // PKCS11 is detected case-insensitively from the first six characters; shorter names simply do
  // not match.
  const bool pkcs11 = cx::UpperText(plat::AnsiToUtf16(aKeyFile.substr(0, 6))) == u"PKCS11";
  size_t last = aKeyFile.find_last_of("\\/");
  if (last == std::string::npos) return {};
  size_t cut = last;
  // A disk key gives the directory above the key's own folder, a PKCS11 key its containing
  // directory. Example: "C:\keys\set1\key.dat" gives "C:\keys\", and "PKCS11:\JCPKCS11\key" gives
  // "PKCS11:\JCPKCS11\".
  if (!pkcs11 && last > 0) {
    size_t prev = aKeyFile.find_last_of("\\/", last - 1);
    if (prev != std::string::npos) cut = prev;
  }
  // A name with no separator, or one whose cut falls at index 0, gives an empty result.
  if (cut == 0) return {};
  return aKeyFile.substr(0, cut + 1);
}

// ---- Token paths and slots ----

bool SplitTokenPath(const std::u16string& aLocation, std::u16string& aType, std::u16string& aRest, int32_t& aSlot) {
  if (!IsTokenPath(aLocation)) return false;
  const std::u16string up = cx::UpperText(aLocation);
  // aType gets the upper-case word, while the slot digits and the rest are cut from aLocation as
  // the caller spelled it.
  for (const char16_t* w : {u"ETOKEN", u"RUTOKEN", u"IKEY", u"PKCS11"})
    if (up.rfind(w, 0) == 0) aType = w;
  aSlot = -1;
  size_t colon = aLocation.find(u':');
  // A token path with no colon still succeeds, with an empty rest and slot -1.
  if (colon == std::u16string::npos) {
    aRest.clear();
    return true;
  }
  std::u16string digits = aLocation.substr(aType.size(), colon - aType.size());
  // A slot is read only from one to three digits. "RUTOKEN12:\k" gives slot 12 and rest "\k";
  // "RUTOKEN1234:\k" and "PKCS11:\x" leave -1, since the "11" belongs to the type word.
  if (!digits.empty() && digits.size() < 4 &&
      std::all_of(digits.begin(), digits.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; }))
    aSlot = std::stoi(plat::Utf16ToUtf8(digits));
  aRest = aLocation.substr(colon + 1);
  return true;
}

// The location with slot n: the type word, n, ":" and the rest. A slot the
// location already names is replaced, not kept in front of the colon.
std::u16string WithSlot(const std::u16string& aLocation, int32_t n) {
  std::u16string type, rest;
  int32_t slot;
  if (!SplitTokenPath(aLocation, type, rest, slot)) return aLocation;
  // Whatever stood between the type word and the colon is dropped. Example: "rutoken3:\k" with n =
  // 0 gives "rutoken0:\k". A non-token location comes back unchanged, and one with no colon gets
  // "n:" appended after the type word.
  return aLocation.substr(0, type.size()) + plat::Utf8ToUtf16(std::to_string(n)) + u":" + rest;
}

int32_t TMProDLL::IGetTokenSlot(const std::u16string& aPath, const std::u16string& aPrefix, int32_t aDefault) {
  Log(u"IGetTokenSlot -  " + aPath + u" " + aPrefix + u" " + plat::Utf8ToUtf16(std::to_string(aDefault)));
  // An empty prefix means the key is not on a token, so nothing is probed.
  if (aPrefix.empty()) return kNoTokenSlot;
  // A slot counts as present when the library's file-exists call succeeds on the location
  // rewritten to that slot.
  auto exists = [&](int32_t n) {
    const std::u16string candidate = WithSlot(aPath, n);
    const int r = L().FFileExists(Ansi(candidate).c_str());
    Log(u"SYNC_FileOrDirectoryExists for " + candidate + u" = " + plat::Utf8ToUtf16(std::to_string(r)));
    return r != 0;
  };
  int32_t slot = kNoTokenSlot;
  // The default slot wins when it exists. Otherwise the lowest existing slot from 0 to 9 is used,
  // and kNoTokenSlot when none exists; a missing default inside that range is probed a second time
  // by the scan.
  if (aDefault != kNoTokenSlot && exists(aDefault)) return aDefault;
  for (int32_t n = 0; n <= 9 && slot == kNoTokenSlot; ++n)
    if (exists(n)) slot = n;
  Log(u"IGetTokenSlot - TokenSlot for " + aPath + u" = " + plat::Utf8ToUtf16(std::to_string(slot)));
  return slot;
}

int32_t TMProDLL::ReadTokenInfo(const std::u16string& aLocation, int aType, std::string& aText) {
  aText.clear();
  L().FClearLastTokenError();
  const std::string loc = Ansi(aLocation);
  int len = 0;
  // Two calls: the first, with a null buffer, only reports the length, and the second fills the
  // buffer.
  int32_t r = L().FGetTokenInfo(loc.c_str(), aType, nullptr, &len);
  if (r == 0) {
    // One extra zeroed byte keeps the text terminated even when the library writes exactly len
    // bytes.
    std::vector<char> buf(size_t(len) + 1, 0);
    r = L().FGetTokenInfo(loc.c_str(), aType, buf.data(), &len);
    if (r == 0) aText = buf.data();
  }
  if (r != 0)
    Log(u"GetTokenInfo - error " + plat::Utf8ToUtf16(std::to_string(r)) + u" read info of type " +
        plat::Utf8ToUtf16(std::to_string(aType)) + u" from " + aLocation);
  return r;
}

int32_t TMProDLL::CheckHardwareDigestReader(const std::u16string& aLocation) {
  if (cx::UpperText(aLocation).rfind(u"PKCS11", 0) != 0) return 0;
  L().FClearLastTokenError();
  int32_t r = EnsureInitialized();
  if (r != 0) return r;
  std::string reader;
  // Reader information that cannot be read is treated as passing, and 0 is returned.
  if (ReadTokenInfo(aLocation, MP_TOKEN_READER, reader) != 0) return 0;
  // The reader name must begin, case-insensitively, with a fixed prefix; any other reader yields
  // CX_MPRO_CTX_READER_NO_HARDWARE_DIGEST.
  return cx::UpperText(plat::AnsiToUtf16(reader)).rfind(u"SAFETECH SAFETOUCH", 0) == 0 ? 0 : CX_MPRO_CTX_READER_NO_HARDWARE_DIGEST;
}

int32_t TMProDLL::CheckSecretKeyDeviceID(const std::u16string& aPrefix, const std::u16string& aPath,
                                         std::string& aTokenID) {
  // With no token prefix or no expected ID, no check is made and 0 is returned.
  if (aPrefix.empty() || aTokenID.empty()) return 0;
  Log(u"CheckSecretKeyDeviceID - TokenPrefix=" + aPrefix + u", aPath=" + aPath + u", TokenID=" +
      plat::AnsiToUtf16(aTokenID));
  std::string serial;
  int32_t r = ReadTokenInfo(aPath, MP_TOKEN_SERIAL, serial);
  if (r != 0) return r;
  serial = NormalizeSerialStr(serial);
  Log(u"CheckSecretKeyDeviceID - Read TokenID=" + plat::AnsiToUtf16(serial));
  // Both serials go through NormalizeSerialStr and are compared case-insensitively; aTokenID
  // itself is not changed.
  if (cx::UpperText(plat::AnsiToUtf16(serial)) != cx::UpperText(plat::AnsiToUtf16(NormalizeSerialStr(aTokenID)))) {
    Log(u"CheckSecretKeyDeviceID - Read TokenID=" + plat::AnsiToUtf16(serial) + u" is not equals to " +
        plat::AnsiToUtf16(aTokenID));
    return CX_MPRO_WRONG_TOKEN_SERIAL;
  }
  return 0;
}

// ---- Token information ----

int32_t TMProDLL::GetTokenID(std::string& sID) {
  sID.clear();
  // A key not on a token gives an empty sID and 0.
  if (FParams.TokenPrefix.empty()) return 0;
  TReadLock lock(MesproCache);
  L().FClearLastTokenError();
  int32_t r = EnsureInitialized();
  // The crypto parameters are repaired before the key location is resolved, both under the cache
  // read lock.
  if (r == 0) r = RepaireCryptoParamsForContext(true);
  if (r == 0) {
    const std::u16string location = ResolvedKeyLocation();
    r = ReadTokenInfo(location, MP_TOKEN_SERIAL, sID);
    if (r == 0) {
      sID = NormalizeSerialStr(sID);
      Log(u"IGetTokenID (" + location + u"): " + plat::AnsiToUtf16(sID));
    }
  }
  if (r != 0) Log(u"GetTokenID Error " + plat::Utf8ToUtf16(std::to_string(r)));
  return r;
}

int32_t TMProDLL::GetTokensInfo(std::string& sInfo, int32_t& iCode, const std::string& SerialNo) {
  L().FClearLastTokenError();
  int32_t r = EnsureInitialized();
  if (r != 0) return r;
  // The list binds the library this context already uses and initialised.
  TSCardList list(LibraryModule());
  // On failure iCode carries the list's own code, and sInfo is left as the caller passed it.
  if (!list.ReadSlotsInfo(iCode)) {
    Log(u"ReadSlotsInfo ERROR " + plat::Utf8ToUtf16(std::to_string(iCode)));
    return CX_MPRO_NO_TOKEN_SLOTS;
  }
  const std::string wanted = NormalizeSerialStr(SerialNo);
  sInfo.clear();
  for (size_t i = 0; i < list.Count(); ++i) {
    const TSCard& c = list[i];
    // The filter applies only when SerialNo is given, and both sides are compared after
    // NormalizeSerialStr, with no upper-casing here.
    if (!SerialNo.empty() && NormalizeSerialStr(c.FSerialNo) != wanted) continue;
    sInfo += MakeTokenInfoRecord(c.FSerialNo, c.FDeviceType, c.FDeviceName, c.FDevicePath, c.FSlotID, c.FReaderName);
    // Each record is followed by ';'. When no token matches, sInfo is empty and 0 is still
    // returned.
    sInfo += ';';
  }
  return 0;
}

int32_t TMProDLL::GetKeyDeviceInfo(std::string& sInfo, int32_t& iCode) {
  // For a token key, the current token's serial is read first and the list is filtered to it; a
  // failing GetTokenID returns its code.
  if (IsTokenPath(FParams.IniSecDir)) {
    std::string serial;
    int32_t r = GetTokenID(serial);
    return r != 0 ? r : GetTokensInfo(sInfo, iCode, serial);
  }
  const std::string dir = Ansi(FParams.IniSecDir);
  // A disk key gives one record, with the directory as both its name and path and slot 0.
  sInfo = MakeTokenInfoRecord("", "DISK", dir, dir, 0, "DISK") + ";";
  return 0;
}

}  // namespace mpro
