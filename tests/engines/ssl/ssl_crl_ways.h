// How the OpenSSL engine's CRL tests deliver a CRL to an engine object:
// written into its CRL folder, or taken in through IncludeCRL or Import of
// a CRL file; for fixtures whose dispatcher binding (hub_binding.h) HubOf
// returns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "cx_datatypes.h"
#include "cxhub2x.h"

namespace ssltest {

template <auto HubOf>
struct TCrlWays {
  // How a CRL reaches the engine: written into its CRL folder, or taken in.
  enum TWay { kInFolder, kIncludeCRL, kImportFile };
  static const char* WayName(TWay aWay) {
    return aWay == kInFolder ? "in the folder" : aWay == kIncludeCRL ? "through IncludeCRL" : "through Import 10";
  }
  // The CRL file taken in through IncludeCRL or Import of a CRL file.
  static int32_t TakeIn(CxhubEngine* e, TWay aWay, const std::string& aFile) {
    const std::u16string name(aFile.begin(), aFile.end());
    return aWay == kIncludeCRL ? HubOf().IncludeCRL(e, name.c_str())
                               : HubOf().Import(e, CX_IMPORT_CRL_FILE, 0, const_cast<char16_t*>(name.c_str()), 0);
  }
  // The names in a folder.
  static std::set<std::string> Names(const std::string& aDir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(aDir)) names.insert(entry.path().filename().string());
    return names;
  }
};

}  // namespace ssltest
