// The folder the end of a key regeneration works in: keys/ holding the
// user's key as user.key and again as the new key __newsec.key (every user
// certificate of the fixture has that key, so 0A1B.cer stands for the one
// issued for the new key), self.cer the user's certificate 83, and the
// parameters of sign mode 2 pointing at them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "RGenUtil.h"
#include "ossl_h.h"
#include "ssl_test_util.h"
#include "store_fixture.h"

namespace ssltest {

// Makes the temporary folder <prefix>_XXXXXX into aDir and points aParam
// at it. Call it through ASSERT_NO_FATAL_FAILURE.
inline void MakeRegenFolder(const char* aPrefix, TRemovedAtExit& aDir, ossl::TOSSLParam& aParam) {
  ASSERT_FALSE(StoreDir().empty());
  ASSERT_TRUE(aDir.Make(aPrefix));
  std::filesystem::create_directories(aDir.Dir + "/keys");
  std::filesystem::copy_file(StoreDir() + "/ab/83.cer", aDir.Dir + "/self.cer");
  const std::string key = UserKeyText();
  for (const char* name : {"/keys/user.key", "/keys/__newsec.key"})
    ASSERT_TRUE(WriteBufferToFile(U16(aDir.Dir + name), key.data(), int32_t(key.size())));
  aParam.SKDir = U16(aDir.Dir + "/keys/");
  aParam.SelfCertFilename = U16(aDir.Dir + "/self.cer");
  aParam.SVMode = u"2";
}

}  // namespace ssltest
