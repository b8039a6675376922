// The engine with a missing or different Crypto-COM library. The library is
// loaded once per process, so every case runs in a child process of its own
// that loads the dispatcher afresh, with the library's name pointed
// elsewhere through CX_LIBRARY_ALIASES (relative to the engine's folder).
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "ccom_hub.h"

using namespace ccomtest;

namespace {

// Runs the body in a child process and returns what it answered.
std::vector<int32_t> InChild(const std::string& aliases,
                             const std::function<std::vector<int32_t>()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    setenv("CX_LIBRARY_ALIASES", aliases.c_str(), 1);
    const std::vector<int32_t> answers = body();
    const ssize_t n = write(fds[1], answers.data(), answers.size() * sizeof(int32_t));
    _exit(n < 0 ? 2 : 0);
  }
  close(fds[1]);
  std::vector<int32_t> answers;
  int32_t v;
  while (read(fds[0], &v, sizeof v) == sizeof v) answers.push_back(v);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return answers;
}

// In the child: an engine with a key set of its own; the answers of a key
// generation, a signature and its verification.
std::vector<int32_t> GenerateSignVerify() {
  THub& h = Hub();
  if (!h.Lib) return {-1000};
  h.SetCryptDebugCallBackProc(&CollectLog);
  CxhubEngine* e = h.InitCryptoEngine(u"CryptoCom 32x");
  const cxtest::TTempFolder folder("ccomtest");
  const std::string dir = folder.Path();
  std::filesystem::create_directories(dir + "/keys");
  std::filesystem::create_directories(dir + "/abonents");
  auto set = [&](int32_t i, const std::string& v) {
    h.SetCryptoParamValue(e, i, U16(v).c_str());
  };
  set(9, "Flavour");
  set(18, dir + "/self.pub");
  set(19, dir + "/keys/");
  set(1, dir + "/self.pub");
  set(2, dir + "/keys/");
  set(4, dir + "/abonents/");
  std::vector<int32_t> answers;
  answers.push_back(h.GenerateNewSEK(e));
  uint8_t data[3] = {1, 2, 3};
  std::vector<uint8_t> sig(size_t(h.GetMaxSignatureLength(e)));
  int32_t size = int32_t(sig.size());
  answers.push_back(h.SignData(e, data, 3, sig.data(), &size, nullptr));
  char16_t uid[255] = {};
  answers.push_back(h.VerifyData(e, data, 3, sig.data(), size, uid));
  h.DoneCryptoEngine(e);
  // Where the I/O group came from, and whether ccomio.dll was looked for.
  answers.push_back(CountLog(u"FCCom3xDll_loader.CComIO_DllHandle present!"));
  answers.push_back(CountLog(u"FCCom3xDll_loader.CComIO_DllHandle NOT load!"));
  answers.push_back(CountLog(u"Start exec LoadLibrary: ccomio.dll"));
  return answers;
}

}  // namespace

TEST(CcomFlavours, WithoutTheLibraryKeyOperationsGiveMinus22) {
  const auto answers =
      InChild("ccom.dll=ccom_absent.so;ccomio.dll=ccomio_absent.so", GenerateSignVerify);
  EXPECT_EQ(answers, (std::vector<int32_t>{-22, -22, -22, 0, 0, 1}));
}

TEST(CcomFlavours, TheBuiltLibraryServesEveryStep) {
  if (!std::filesystem::exists(std::string(CX_BIN_DIR) + "/ccom.so")) GTEST_SKIP() << "ccom.so is not built";
  // Version 3.3: ccomio.dll is not even looked for.
  EXPECT_EQ(InChild("", GenerateSignVerify), (std::vector<int32_t>{0, 0, 0, 0, 0, 0}));
}

TEST(CcomFlavours, LibraryForms) {
  if (!std::filesystem::exists(std::string(CX_BIN_DIR) + "/ccom_flavours/v32/ccomio.so"))
    GTEST_SKIP() << "the library's test forms are not built";
  const std::string absentIO = ";ccomio.dll=ccomio_absent.so";
  // 3.2: the I/O group and the password setter come from ccomio.dll.
  EXPECT_EQ(InChild("ccom.dll=ccom_flavours/v32/ccom.so;ccomio.dll=ccom_flavours/v32/ccomio.so",
                    GenerateSignVerify),
            (std::vector<int32_t>{0, 0, 0, 1, 0, 1}));
  // A 3.2 library whose ccomio.dll is missing binds the group from itself.
  EXPECT_EQ(InChild("ccom.dll=ccom_flavours/v32/ccom.so" + absentIO, GenerateSignVerify),
            (std::vector<int32_t>{-23, -23, -23, 0, 0, 1}));
  EXPECT_EQ(InChild("ccom.dll=ccom_flavours/no_mandatory/ccom.so" + absentIO, GenerateSignVerify),
            (std::vector<int32_t>{-23, -23, -23, 0, 0, 0}));
  EXPECT_EQ(InChild("ccom.dll=ccom_flavours/no_optional/ccom.so" + absentIO, GenerateSignVerify),
            (std::vector<int32_t>{0, 0, 0, 0, 0, 0}));
  // No readable version: ccomio.dll is tried, and without it the library
  // serves the group itself.
  EXPECT_EQ(InChild("ccom.dll=ccom_flavours/no_version/ccom.so" + absentIO, GenerateSignVerify),
            (std::vector<int32_t>{0, 0, 0, 0, 0, 1}));
}

TEST(CcomFlavours, RandomSourceWithoutCryptGenRandomFallsBack) {
  if (!std::filesystem::exists(std::string(CX_BIN_DIR) + "/ccom.so")) GTEST_SKIP() << "ccom.so is not built";
  const auto answers = InChild("advapi32.dll=ccom_test_advapi32/no_random/advapi32.so", [] {
    std::vector<int32_t> a = GenerateSignVerify();
    a.push_back(CountLog(u"TIntelProvider.Create - can not load all functions from advapi32.dll"));
    int sleeps = 0;
    std::lock_guard<std::mutex> lock(LogLock());
    for (const auto& l : LogLines())
      sleeps += l.rfind(u"TestBiologicRandomizer - sleep ", 0) == 0;
    a.push_back(sleeps >= 3 ? 1 : 0);  // steps of the generation and of the first read
    return a;
  });
  ASSERT_EQ(answers.size(), 8u);
  EXPECT_EQ(answers[0], 0);
  EXPECT_EQ(answers[1], 0);
  EXPECT_EQ(answers[2], 0);
  EXPECT_EQ(answers[6], 1);
  EXPECT_EQ(answers[7], 1);
}
