// A secret key deleted through Import 17 (DeleteSelfKey) signs in no handle
// of the process afterwards, whatever the key time-outs (an hour here):
// not on the handle that deleted it, nor on another handle of the same
// settings, a new one, or one of other settings over the same key set
// (another key context), for a key set on disk and one on a token
// (SoftHSM2 standing for the eToken module); and so when the deletion is
// asked from inside the PIN request of a signature; nor in a new process,
// nor (on disk) in another process that held the key in its cache.
// Every scenario runs in a child process the test waits for a bounded
// time.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ccom_token_hub.h"
#include "cx_datatypes.h"
#include "../../support/nested_calls.h"
#include "../../support/process_pair.h"
#include "../../support/softhsm_tokens.h"

namespace ccomdeleted {

using namespace ccomtest;

constexpr int kBound = 60;  // seconds a scenario may take before it counts as hung
constexpr int kRounds = 4;  // signatures tried on each handle after the deletion

class CcomDeletedKey : public CcomHost {
 protected:
  void SetUp() override {
    if (!LibraryPresent()) GTEST_SKIP() << "ccom.so is not built";
    CcomHost::SetUp();
    Hub().SetCryptDebugCallBackProc(nullptr);
  }

  // A handle of the process, its password callback the one that counts and
  // makes the nested call, keeping its key for an hour.
  static CxhubEngine* OpenKeeping() {
    CxhubEngine* e = Hub().InitCryptoEngine(u"CryptoCom 32x");
    Hub().Import(e, CX_IMPORT_CALLBACK_FUNCTION, 0, reinterpret_cast<void*>(&cxtest::NestingPasswordRequestEx), 0);
    SetIn(e, 7, "3600");
    SetIn(e, 8, "3600");
    return e;
  }
  // Sets a parameter in a child, where a failure ends nothing.
  static void SetIn(CxhubEngine* e, int32_t aParam, const std::string& aValue) {
    Hub().SetCryptoParamValue(e, aParam, U16(aValue).c_str());
  }
  static int32_t SignOnce(CxhubEngine* e) {
    const std::vector<uint8_t> data(64, uint8_t(0x4B));
    std::vector<uint8_t> sig(size_t(Hub().GetMaxSignatureLength(e)), 0);
    int32_t size = int32_t(sig.size());
    return Hub().SignData(e, const_cast<uint8_t*>(data.data()), int32_t(data.size()), sig.data(), &size, nullptr);
  }
  // The signatures that answer 0, kRounds tries on each handle.
  static int Signed(const std::vector<CxhubEngine*>& aHandles) {
    int made = 0;
    for (int round = 0; round < kRounds; ++round)
      for (CxhubEngine* e : aHandles) made += SignOnce(e) == 0;
    return made;
  }
  static int32_t DeleteKey(CxhubEngine* e) { return Hub().Import(e, CX_IMPORT_DELETE_SELF_KEY, 0, nullptr, 0); }
};

// A key set on disk, its key kept by the handle that deletes it and by a
// handle that reaches the key folder through a link (another context,
// another spelling of the same file).
TEST_F(CcomDeletedKey, ADeletedDiskKeySignsInNoHandle) {
  for (const bool throughLink : {false, true}) {
    SCOPED_TRACE(throughLink ? "deleted through the link" : "deleted through the key folder");
    const TKeySet k = MakeKeySet(Open(), "DeletedDisk");
    const std::string link = k.Dir + "/linked";
    std::filesystem::create_directory_symlink(k.SKeyDir, link);
    // A handle's settings: the key set's, its key folder named directly or
    // through the link.
    const auto useKeySet = [&](CxhubEngine* e, bool aLinked) {
      SetIn(e, 1, k.PubFile);
      SetIn(e, 2, aLinked ? link + "/" : k.SKeyDir);
      SetIn(e, 4, k.AbonentDir);
      return e;
    };
    const std::string text = cxtest::TextWithinSeconds(kBound, [&] {
      CxhubEngine* direct = useKeySet(OpenKeeping(), false);
      CxhubEngine* linked = useKeySet(OpenKeeping(), true);
      if (SignOnce(direct) != 0 || SignOnce(linked) != 0) return std::string("no signature before the deletion");
      const int32_t deleted = DeleteKey(throughLink ? linked : direct);
      const int made = Signed({direct, linked, useKeySet(OpenKeeping(), false), useKeySet(OpenKeeping(), true)});
      return "deleted " + std::to_string(deleted) + "; signatures after it " + std::to_string(made);
    });
    EXPECT_EQ(text, "deleted 0; signatures after it 0");
    // A new process of the same settings finds no key either.
    const std::string fresh = cxtest::TextWithinSeconds(kBound, [&] {
      return "new process signatures " + std::to_string(Signed({useKeySet(OpenKeeping(), false),
                                                                useKeySet(OpenKeeping(), true)}));
    });
    EXPECT_EQ(fresh, "new process signatures 0");
  }
}

// A key set on disk whose key another process holds in its cache (an
// hour's time-outs): once this process deletes the key, the other one
// signs no more (its cache looks at the key file before each use).
TEST_F(CcomDeletedKey, ADeletedDiskKeySignsInNoOtherProcess) {
  const TKeySet k = MakeKeySet(Open(), "DeletedElsewhere");
  const auto useKeySet = [&](CxhubEngine* e) {
    SetIn(e, 1, k.PubFile);
    SetIn(e, 2, k.SKeyDir);
    SetIn(e, 4, k.AbonentDir);
    return e;
  };
  const std::string text = cxtest::TextWithinSeconds(kBound, [&] {
    CxhubEngine* held = nullptr;
    return cxtest::InProcessPair(
        [&] {
          held = useKeySet(OpenKeeping());
          return "signed " + std::to_string(SignOnce(held));
        },
        [&] { return "deleted " + std::to_string(DeleteKey(useKeySet(OpenKeeping()))); },
        [&] { return "signatures after it " + std::to_string(Signed({held})); });
  });
  EXPECT_EQ(text, "signed 0; deleted 0; signatures after it 0");
}

// A key set on a token. The handles of three settings over the same key
// set (three key contexts, public keys in folders of their own) keep the
// key; the key is deleted through one of them, outside any callback or
// from inside the PIN request of a signature that reads the key into
// another context's cache.
inline constexpr char kTokenLabel[] = "tokenD";
class CcomDeletedTokenKey : public TOneETokenSuite<CcomDeletedKey, kTokenLabel> {
 protected:
  static CxhubEngine* UseTokenKeySet(CxhubEngine* e, const std::string& aAbonents) {
    SetIn(e, 1, "ETOKEN");
    SetIn(e, 2, "0D1D");
    SetIn(e, 3, "ETOKEN_" + Store->Tokens[0].Serial);
    SetIn(e, 4, aAbonents);
    return e;
  }
};

TEST_F(CcomDeletedTokenKey, ADeletedTokenKeySignsInNoHandle) {
  cxtest::NestingPassword() = kPin;
  enum TDeleter { kSigned, kOtherSettings };
  const struct {
    const char* Name;
    bool FromPinRequest;
    TDeleter Through;
  } cases[] = {
      {"through the handle that signed", false, kSigned},
      {"through a handle of other settings", false, kOtherSettings},
      {"from the PIN request of the other settings' signature, through its handle", true, kOtherSettings},
      {"from the PIN request of the other settings' signature, through the handle that signed", true, kSigned},
  };
  const std::string abonents[3] = {TempDir(), TempDir(), TempDir()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string text = cxtest::TextWithinSeconds(kBound, [&] {
      // The key set, made and used on settings of its own.
      CxhubEngine* maker = OpenKeeping();
      SetIn(maker, 9, "TokenDeleted");
      SetIn(maker, 18, "ETOKEN");
      SetIn(maker, 19, "0D1D");
      SetIn(maker, 20, "ETOKEN_" + Store->Tokens[0].Serial);
      if (Hub().GenerateNewSEK(maker) != 0) return std::string("no key set on the token");
      UseTokenKeySet(maker, abonents[0]);
      CxhubEngine* signer = UseTokenKeySet(OpenKeeping(), abonents[1]);
      CxhubEngine* other = UseTokenKeySet(OpenKeeping(), abonents[2]);
      if (SignOnce(maker) != 0 || SignOnce(signer) != 0) return std::string("no signature before the deletion");
      CxhubEngine* deleter = c.Through == kSigned ? signer : other;
      std::string deleted;
      if (c.FromPinRequest) {
        // The other settings' first signature reads the key and asks for
        // the PIN; the deletion comes from inside that request.
        const std::string counts =
            cxtest::RunNested(1, 1, [&](int, int) { return SignOnce(other); }, [&](int) { return DeleteKey(deleter); }, 1);
        deleted = counts.substr(counts.find("nested ") + 7);
      } else {
        if (SignOnce(other) != 0) return std::string("no signature before the deletion");
        deleted = std::to_string(DeleteKey(deleter));
      }
      const int made = Signed({maker, signer, other, UseTokenKeySet(OpenKeeping(), abonents[0]),
                               UseTokenKeySet(OpenKeeping(), abonents[1]), UseTokenKeySet(OpenKeeping(), abonents[2])});
      return "deleted " + deleted + "; signatures after it " + std::to_string(made);
    });
    EXPECT_EQ(text, std::string("deleted ") + (c.FromPinRequest ? "0x1" : "0") + "; signatures after it 0");
    // A new process of the same settings finds no key either.
    const std::string fresh = cxtest::TextWithinSeconds(kBound, [&] {
      return "new process signatures " +
             std::to_string(Signed({UseTokenKeySet(OpenKeeping(), abonents[0]), UseTokenKeySet(OpenKeeping(), abonents[1]),
                                    UseTokenKeySet(OpenKeeping(), abonents[2])}));
    });
    EXPECT_EQ(fresh, "new process signatures 0");
  }
}

}  // namespace ccomdeleted
