// What the Message-PRO engine's CRL tests through the dispatcher share: the
// signatures of one text they verify, an engine a child process makes over
// a key set user's folders, a CRL folder's files told by their content, and
// the library flavour that cannot name a CRL's key.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "crl_counting_kinds.h"
#include "mpro_hub.h"

namespace mptest {

// The text the CRL tests' signers sign.
inline constexpr char kSignedText[] = "pay 200";

// Into aOut: "data", holding kSignedText, and for each PKI user of aWho
// "sig-<who>", openssl's CMS signature of it by that user (DER, no
// certificates).
inline void SignTheText(const std::string& aOut, std::initializer_list<const char*> aWho) {
  const Pki& pki = Pki::Get();
  std::string sign = "cd '" + aOut + "' && printf '" + kSignedText + "' > data";
  for (const std::string who : aWho)
    sign += std::string(" && ") + kOpenssl + " cms" + kEngine + " -sign -nocerts -binary -outform DER -signer " +
            (pki / who) + ".pem -inkey " + (pki / who) + ".key -in data -out sig-" + who;
  RunOk(sign);
}

// VerifyData on e of aSig, a signature of kSignedText: its answer.
inline int32_t VerifyTheText(CxhubEngine* e, const Bytes& aSig) {
  const std::string data = kSignedText;
  std::vector<char16_t> uid(800, 0);
  return Hub().VerifyData(e, data.data(), int32_t(data.size()), aSig.data(), int32_t(aSig.size()), uid.data());
}

// An engine over the folders of a key set user in aDir (TUserDirs), set as
// MproHubTest::UserEngine sets them but with no test assertion, for a child
// process; nullptr when it could not be made or a parameter did not take.
inline CxhubEngine* ChildUserEngine(const std::string& aDir) {
  CxhubEngine* e = Hub().InitCryptoEngine(kType);
  if (!e) return nullptr;
  for (const auto& [n, v] : std::vector<std::pair<int, std::string>>{
           {1, aDir + "/self.pem"}, {2, aDir + "/certs"}, {3, aDir + "/keys"}, {25, aDir + "/ca"}, {26, aDir + "/crl"}})
    if (Hub().SetCryptoParamValue(e, n, U16(v).c_str()) != 0) {
      Hub().DoneCryptoEngine(e);
      return nullptr;
    }
  return e;
}

// A folder's files by name, each told by which of the known CRLs it holds
// (aKnown: label and content, PEM or DER; a PEM CRL is also known by its
// DER, the form IncludeCRL stores), "?" for anything else.
inline std::map<std::string, std::string> FolderCrls(const std::string& aDir,
                                                     const std::vector<std::pair<std::string, std::string>>& aKnown) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(aDir)) {
    const std::string text = ReadText(e.path());
    std::string& label = files[e.path().filename().string()] = "?";
    for (const auto& [name, bytes] : aKnown)
      if (bytes == text || (!text.empty() && cxtest::crlcount::PemToDer(bytes) == text)) label = name;
  }
  return files;
}

// The library without MP_GetCRLIssuerKey: the flavour under bin/ that
// lacks it, for this process (a child of its own).
inline void UseLibraryWithoutTheKeyCheck() {
  setenv("CX_LIBRARY_ALIASES",
         ("mespro3.dll=" + std::string(CX_BIN_DIR) + "/mespro3_flavours/no_crl_check/mespro3.so").c_str(), 1);
}

}  // namespace mptest
