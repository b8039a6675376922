// The engine base class: parameters, root path, limits, default answers and
// the dispatch of Import and ExportObject by data type.
#include "cryptobj.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include <unistd.h>

#include "DbugIntf.h"
#include "cx_datatypes.h"
#include "engine_recording.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;

// An engine with three parameters, as a subclass constructor would set them.
class TParamEngine : public TCryptoEngine {
 public:
  // Three parameters with 1-based indexes; the second has an empty name and the first value starts
  // with the root macro.
  TParamEngine() {
    FParamNames = {u"Key path", u"", u"User UID"};
    FParamValues = {u"%ValtorRoot%\\keys", u"x", u""};
  }
  // Resets the flag so a test can see whether a later call sets it again.
  void ClearChanged() { FParamsChanged = false; }
};

// Stops at the first terminator, so the '#' filler behind a written text is never compared.
std::u16string Text(const char16_t* s) { return std::u16string(s); }

TEST(CryptoEngineParams, NamesAndValuesByIndex) {
  TParamEngine e;
  EXPECT_EQ(e.GetCryptoParamNumber(), 3);
  char16_t buf[1100];
  struct Case {
    int32_t i;
    const char16_t* name;
    const char16_t* value;
  } cases[] = {{1, u"Key path", u"%ValtorRoot%\\keys"},
               {2, u"", u"x"},  // an empty name reads as empty
               {3, u"User UID", u""},
               {0, u"", u""},
               {4, u"", u""},
               {-1, u"", u""}};
  for (const auto& c : cases) {
    // Refilling before each call means a getter that wrote nothing would fail the comparison, so
    // out-of-range indexes 0, 4 and -1 must still write an empty string.
    std::fill(std::begin(buf), std::end(buf), u'#');
    e.GetCryptoParamName(c.i, buf);
    EXPECT_EQ(Text(buf), c.name) << c.i;
    std::fill(std::begin(buf), std::end(buf), u'#');
    e.GetCryptoParamValue(c.i, buf);
    EXPECT_EQ(Text(buf), c.value) << c.i;
  }
}

TEST(CryptoEngineParams, SetValueMarksChangeOnlyWhenAccepted) {
  TParamEngine e;
  // Construction that fills the parameters leaves the flag set.
  EXPECT_TRUE(e.ParamsChanged());  // after construction
  e.ClearChanged();
  // The revision moves on with every accepted value and every root path,
  // and only then.
  uint64_t revision = e.ParamsRevision();
  // Indexes outside 1..3 are refused with -1 and move neither the flag nor the revision.
  EXPECT_EQ(e.SetCryptoParamValue(4, u"v"), -1);
  EXPECT_EQ(e.SetCryptoParamValue(0, u"v"), -1);
  EXPECT_FALSE(e.ParamsChanged());
  EXPECT_EQ(e.ParamsRevision(), revision);
  // An empty value is accepted like any other and sets the flag.
  EXPECT_EQ(e.SetCryptoParamValue(1, u""), 0);
  EXPECT_TRUE(e.ParamsChanged());
  EXPECT_NE(e.ParamsRevision(), revision);
  revision = e.ParamsRevision();
  e.ClearChanged();
  // The root path moves the revision, set or cleared, but never the flag.
  e.SetRootPath(u"/tmp/root");
  EXPECT_NE(e.ParamsRevision(), revision);
  revision = e.ParamsRevision();
  e.SetRootPath(u"");
  EXPECT_NE(e.ParamsRevision(), revision);
  EXPECT_FALSE(e.ParamsChanged());  // the root is no parameter
  char16_t buf[64] = u"#####";
  e.GetCryptoParamValue(1, buf);
  EXPECT_EQ(Text(buf), u"");
  // Stored unchanged: blanks and the macro stay.
  EXPECT_EQ(e.SetCryptoParamValue(3, u"  %VALTORROOT%x "), 0);
  e.GetCryptoParamValue(3, buf);
  EXPECT_EQ(Text(buf), u"  %VALTORROOT%x ");
}

TEST(CryptoEngineParams, LongValueIsCutToTheBufferOfTheMaximum) {
  TParamEngine e;
  std::u16string value(2000, u'v');
  // 2000 characters are stored in full; the cut happens only on reading.
  ASSERT_EQ(e.SetCryptoParamValue(2, value.c_str()), 0);
  std::vector<char16_t> buf(1100, u'#');
  e.GetCryptoParamValue(2, buf.data());
  // The value maximum is 1024, and the getter spends one slot of it on the terminator: 1023
  // characters.
  EXPECT_EQ(std::u16string(buf.data()), std::u16string(1023, u'v'));
  EXPECT_EQ(buf[1024], u'#');  // nothing written behind the 1024 characters
}

TEST(CryptoEngineParams, LongNameStaysInsideTheMaximum) {
  class TLongName : public TCryptoEngine {
   public:
    TLongName() {
      FParamNames = {std::u16string(300, u'n')};
      FParamValues = {u""};
    }
  } e;
  // The buffer holds the maximum of 255 characters and the terminator.
  std::vector<char16_t> buf(300, u'#');
  e.GetCryptoParamName(1, buf.data());
  // 300 characters are cut to the name maximum of 255, with the terminator in slot 255.
  EXPECT_EQ(std::u16string(buf.data()), std::u16string(255, u'n'));
  EXPECT_EQ(buf[256], u'#');
}

// Backslashes become '/', and a trailing '/' is added only where missing; an empty path stays
// empty with no separator.
TEST(CryptoEngineRoot, SetRootPathAddsOneSeparator) {
  TCryptoEngine e;
  e.SetRootPath(u"/opt/root");
  EXPECT_EQ(e.RootPath(), u"/opt/root/");
  e.SetRootPath(u"/opt/other/");
  EXPECT_EQ(e.RootPath(), u"/opt/other/");
  e.SetRootPath(u"C:\\Root");
  EXPECT_EQ(e.RootPath(), u"C:/Root/");
  e.SetRootPath(u"");
  EXPECT_EQ(e.RootPath(), u"");
}

// ExpandRootPath looks for the macro only at the start, matched without regard to case, and then
// turns every backslash into '/'. ReplaceRootMacro replaces each occurrence anywhere and drops one
// separator right after it, but leaves other backslashes as they are.
TEST(CryptoEngineRoot, ExpandAndReplaceTheMacro) {
  TCryptoEngine e;
  e.SetRootPath(u"/opt/Root");
  struct Case {
    const char16_t* path;
    const char16_t* expanded;
    const char16_t* replaced;
  } cases[] = {
      // Case is kept: file names are case-sensitive here.
      {u"%valtorroot%\\Keys\\a.key", u"/opt/Root/Keys/a.key", u"/opt/Root/Keys\\a.key"},
      {u"%ValtorRoot%/Keys", u"/opt/Root/Keys", u"/opt/Root/Keys"},
      {u"%ValtorRoot%", u"/opt/Root/", u"/opt/Root/"},
      {u"D:\\%ValtorRoot%\\x", u"D:\\%ValtorRoot%\\x", u"D:\\/opt/Root/x"},
      {u"a%VALTORROOT%b%ValtorRoot%\\c", u"a%VALTORROOT%b%ValtorRoot%\\c",
       u"a/opt/Root/b/opt/Root/c"},
      {u"Keys\\a.key", u"Keys\\a.key", u"Keys\\a.key"},
      {u"%ValtorRoo", u"%ValtorRoo", u"%ValtorRoo"},
      {u"", u"", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(e.ExpandRootPath(c.path), c.expanded) << plat::Utf16ToUtf8(c.path);
    EXPECT_EQ(e.ReplaceRootMacro(c.path), c.replaced) << plat::Utf16ToUtf8(c.path);
  }
}

TEST(CryptoEngineRoot, WithoutRootTheMacroVanishes) {
  TCryptoEngine e;
  // With no root the macro is removed together with one following separator, leaving a relative
  // path.
  EXPECT_EQ(e.ExpandRootPath(u"%ValtorRoot%Keys"), u"Keys");
  EXPECT_EQ(e.ExpandRootPath(u"%ValtorRoot%\\Keys"), u"Keys");
}

TEST(CryptoEngineRoot, RootContainingTheMacroIsReplacedOnce) {
  TCryptoEngine e;
  e.SetRootPath(u"/r/%ValtorRoot%");
  // The result is not scanned again, so the macro inside the root survives into the output.
  EXPECT_EQ(e.ReplaceRootMacro(u"%ValtorRoot%\\x"), u"/r/%ValtorRoot%/x");
}

TEST(CryptoEngineRoot, DirectoriesAndTemplatePath) {
  TCryptoEngine e;
  e.SetRootPath(u"/opt/root");
  // ExpandRootDir expands like ExpandRootPath and then makes sure of one trailing '/', as "keys" →
  // "keys/" shows; empty stays empty.
  EXPECT_EQ(e.ExpandRootDir(u"%ValtorRoot%\\Keys"), u"/opt/root/Keys/");
  EXPECT_EQ(e.ExpandRootDir(u"/tmp/x/"), u"/tmp/x/");
  EXPECT_EQ(e.ExpandRootDir(u"keys"), u"keys/");
  EXPECT_EQ(e.ExpandRootDir(u""), u"");
  // The template path is stored already expanded, so the getter returns the directory form.
  e.SetKeyTemplatePath(u"%ValtorRoot%\\Templates");
  EXPECT_EQ(e.KeyTemplatePath(), u"/opt/root/Templates/");
  e.SetKeyTemplatePath(u"/tmp/t/");
  EXPECT_EQ(e.KeyTemplatePath(), u"/tmp/t/");
  e.SetKeyTemplatePath(u"");
  EXPECT_EQ(e.KeyTemplatePath(), u"");
}

TEST(CryptoEngineLimits, BaseValues) {
  TCryptoEngine e;
  EXPECT_EQ(e.GetMaxEncodeAddition(), 255);
  EXPECT_EQ(e.GetMaxSignatureLength(), 255);
  EXPECT_EQ(e.GetMaxUIDLength(), 255);
  EXPECT_EQ(e.GetMaxCryptoParamNameLength(), 255);
  EXPECT_EQ(e.GetMaxCryptoParamValueLength(), 1024);
  EXPECT_EQ(e.GetMaxErrorStringLength(), 255);
  EXPECT_EQ(e.GetMaxPasswordLength(), 255);
  EXPECT_EQ(e.GetMaxPublicKeyTransferSize(), 4096);
  // 510 here is 255 + 255; the subclass test below shows which part follows the signature length.
  EXPECT_EQ(e.GetMaxSignAddition(), 510);
  EXPECT_EQ(e.GetMaxFilePathLength(), 255);
  // Three items times the encode addition of 255 gives 765.
  EXPECT_EQ(e.GetMaxMultiEncodeAddition(3), 765);
  EXPECT_EQ(e.GetRemoteGenType(), 1);
  // -1 here is the unimplemented answer, not a size.
  EXPECT_EQ(e.GetMaxReportSize(), -1);
  EXPECT_EQ(e.GetCryptoParamNumber(), 0);
}

TEST(CryptoEngineLimits, SignAdditionFollowsTheSubclassLimits) {
  class TBig : public TCryptoEngine {
   public:
    int32_t GetMaxSignatureLength() override { return 4000; }
    int32_t GetMaxEncodeAddition() override { return 100; }
  } e;
  // The overridden signature length of 4000 plus 255 gives 4255; the encode addition of 100
  // doesn't enter it.
  EXPECT_EQ(e.GetMaxSignAddition(), 4255);
  EXPECT_EQ(e.GetMaxMultiEncodeAddition(4), 400);
  // The item count is the number of ';' plus one, times 100: "a;b;" has two separators, so 3 * 100
  // = 300.
  EXPECT_EQ(e.GetMaxAdditionEx(u"a;b;"), 300);  // a trailing ";" adds an item
  EXPECT_EQ(e.GetMaxAdditionEx(u"a"), 100);
  EXPECT_EQ(e.GetMaxAdditionEx(u""), 100);
  // Null and empty both count as one item.
  EXPECT_EQ(e.GetMaxAdditionEx(nullptr), 100);
  EXPECT_EQ(e.GetMaxAdditionEx(u";;"), 300);
}

TEST(CryptoEngineDefaults, UnimplementedOperationsAnswerMinusOne) {
  TCryptoEngine e;
  int32_t n = 0;
  char buf8[64] = {};
  char16_t buf16[64] = {};
  uint8_t data[8] = {};
  std::string id = "old";
  const std::vector<std::pair<const char*, std::function<int32_t()>>> cases = {
      {"IncludeCRLBuffer", [&] { return e.IncludeCRLBuffer(0, data, 8); }},
      {"IncludePKBuffer", [&] { return e.IncludePKBuffer(0, data, 8); }},
      {"IncludePublicEncodeKeyBuffer", [&] { return e.IncludePublicEncodeKeyBuffer(0, data, 8); }},
      {"IncludeCAFile", [&] { return e.IncludeCAFile(0, data); }},
      {"ImportTokenLogoutFlag", [&] { return e.ImportTokenLogoutFlag(); }},
      {"DeleteSelfKey", [&] { return e.DeleteSelfKey(0, data, 8); }},
      {"ExportOpenKey", [&] { return e.ExportOpenKey(0, data, data, n); }},
      {"ExportRandomBuffer", [&] { return e.ExportRandomBuffer(data, 8); }},
      {"IncludePublicKey", [&] { return e.IncludePublicKey(u"f"); }},
      {"UpdateCertificateCash", [&] { return e.UpdateCertificateCash(u"u"); }},
      {"GenerateNewSSK", [&] { return e.GenerateNewSSK(); }},
      {"SignFile", [&] { return e.SignFile(u"f"); }},
      {"TransPrivateKeyFromFileToTM", [&] { return e.TransPrivateKeyFromFileToTM(); }},
      {"RemoteGenerateStart", [&] { return e.RemoteGenerateStart(buf8); }},
      {"RemoteGenerateStartEx", [&] { return e.RemoteGenerateStartEx(u"u", buf8, n); }},
      {"AddSign", [&] { return e.AddSign(data, n, u"u"); }},
      {"GetReport", [&] { return e.GetReport(u"u", buf16); }},
      {"GetMaxReportSize", [&] { return e.GetMaxReportSize(); }},
      {"HashData", [&] { return e.HashData(data, 8, 1, data, n); }},
      {"ShowCertificate", [&] { return e.ShowCertificate(u"u"); }},
      {"InstallCertsInMyStore", [&] { return e.InstallCertsInMyStore(u"1.2"); }},
      {"RegisterOIDInfo", [&] { return e.RegisterOIDInfo(u"1.2", u"n"); }},
      {"GetParamInfo", [&] { return e.GetParamInfo(1, n, data, n); }},
      {"GetTokenID", [&] { return e.GetTokenID(id); }},
  };
  // Each default returns -1 without throwing; the name labels a failing case.
  for (const auto& [name, call] : cases) EXPECT_EQ(call(), -1) << name;
  // Besides answering -1, GetTokenID clears what the caller passed in.
  EXPECT_EQ(id, "");  // GetTokenID empties the identifier
}

TEST(CryptoEngineDefaults, OperationsThatDoWork) {
  TCryptoEngine e;
  EXPECT_EQ(e.ImportNeedThreadFlag(true), 0);
  EXPECT_FALSE(e.IsDifferentKeys());
  bool compatible = true;
  // The base answers -1 and also sets the flag to false, so a caller that ignores the code still
  // reads "not compatible".
  EXPECT_EQ(e.CheckSignAlgCompatible(u"OpenSSL", u"u", compatible), -1);
  EXPECT_FALSE(compatible);
  CxBool32 match = 0;
  // The base returns 0 and writes -1 into the match flag even with null inputs.
  EXPECT_EQ(e.CertAndRequestTransferMatch(nullptr, nullptr, match), 0);
  EXPECT_EQ(match, -1);
  char16_t buf[8] = u"junk";
  e.GetLastErrorMessage(buf);
  // The base has no message and writes an empty string over the old buffer content.
  EXPECT_EQ(Text(buf), u"");
  e.ResetAllKeys();
}

// Unlike the optional operations, these core ones throw EAbstractError instead of answering a
// code.
TEST(CryptoEngineDefaults, CoreOperationsRaiseWhenNotImplemented) {
  TCryptoEngine e;
  int32_t n = 0;
  char16_t uid[8] = {};
  EXPECT_THROW(e.SignData(uid, 1, uid, n, u""), EAbstractError);
  EXPECT_THROW(e.VerifyData(uid, 1, uid, 1, uid), EAbstractError);
  EXPECT_THROW(e.VerifySignWOCheckValidity(uid, 1, uid, 1, uid), EAbstractError);
  EXPECT_THROW(e.EncodeData(uid, n, u""), EAbstractError);
  EXPECT_THROW(e.DecodeData(uid, n, u""), EAbstractError);
  EXPECT_THROW(e.GetCurrentUID(uid), EAbstractError);
  EXPECT_THROW(e.GetEncodeUIDBySignUID(u"", uid), EAbstractError);
}

TEST(CryptoEngineDefaults, CallbacksAndWindowHandle) {
  TCryptoEngine e;
  // CX_STDCALL on a captureless lambda gives the calling convention the callback types require, so
  // it converts to their function-pointer types.
  auto pass = [](char16_t*, int32_t) CX_STDCALL -> CxBool32 { return -1; };
  auto passEx = [](const char16_t*, char16_t*, int32_t) CX_STDCALL -> CxBool32 { return -1; };
  auto del = [](const char16_t*, void*, int32_t) CX_STDCALL -> int32_t { return 1; };
  e.SetPasswordRequest(pass);
  e.SetPasswordRequestEx(passEx);
  EXPECT_EQ(e.PassReqFunc(), static_cast<TPassRequestFunc>(pass));
  EXPECT_EQ(e.PassReqExFunc(), static_cast<TPassRequestExFunc>(passEx));
  // Passing nullptr clears a callback that was set.
  e.SetPasswordRequest(nullptr);
  e.SetPasswordRequestEx(nullptr);
  EXPECT_EQ(e.PassReqFunc(), nullptr);
  EXPECT_EQ(e.PassReqExFunc(), nullptr);

  TDelKeyRequestFunc delFn = del;
  // The delete-key callback comes through Import as a void* and is stored as the same function
  // pointer.
  EXPECT_EQ(e.Import(CX_IMPORT_DEL_KEY_REQUEST_FUNC, 0, reinterpret_cast<void*>(delFn), 0), 0);
  EXPECT_EQ(e.DelKeyRequestFunc(), delFn);
  uint32_t hwnd = 0x00C0FFEE;
  // The handle is read as 4 bytes from the data pointer.
  EXPECT_EQ(e.Import(CX_IMPORT_WINDOW_HANDLE, 0, &hwnd, 4), 0);
  EXPECT_EQ(e.WindowHandle(), 0x00C0FFEEu);
  // A null data pointer with this type raises Exception rather than returning a code.
  EXPECT_THROW(e.Import(CX_IMPORT_WINDOW_HANDLE, 0, nullptr, 4), Exception);
}

TEST(CryptoEngineErrors, ErrorStringOfTheBase) {
  TCryptoEngine e;
  char16_t buf[255];
  e.GetCryptoErrorString(-106, buf);
  // The base text is a fixed prefix followed by the decimal code.
  EXPECT_EQ(Text(buf), u"CRYPTO ENGINE ERROR : -106");
  e.GetCryptoErrorString(0, buf);
  EXPECT_EQ(Text(buf), u"CRYPTO ENGINE ERROR : 0");
  e.GetCryptoErrorString(1, nullptr);  // no buffer: nothing written, no fault

  class TShort : public TCryptoEngine {
   public:
    int32_t GetMaxErrorStringLength() override { return 10; }
  } s;
  char16_t small[12];
  std::fill(std::begin(small), std::end(small), u'#');
  // A maximum of 10 leaves 9 characters and the terminator, and slot 10 stays untouched.
  s.GetCryptoErrorString(-106, small);
  EXPECT_EQ(Text(small), u"CRYPTO EN");
  EXPECT_EQ(small[10], u'#');
}

TEST(CryptoEngineErrors, ExceptionTextsAndTheirStore) {
  // The text is "Class.Method: ExceptionClass: message".
  EXPECT_EQ(MakeExceptionInfo(u"TCryptoAPI20Engine", u"SignData", Exception(u"no key")),
            u"TCryptoAPI20Engine.SignData: Exception: no key");
  EXPECT_EQ(MakeExceptionInfo(u"T", u"M", EAbstractError(u"Abstract Error")),
            u"T.M: EAbstractError: Abstract Error");
  // std::bad_alloc is reported under the class name EOutOfMemory with a fixed message.
  EXPECT_EQ(MakeExceptionInfo(u"T", u"M", std::bad_alloc()), u"T.M: EOutOfMemory: Out of memory");
  TSyncExceptStr s;
  EXPECT_EQ(s.GetLastExceptionInfo(), u"");
  s.SetLastExceptionInfo(u"T.M: Exception: x");
  EXPECT_EQ(s.GetLastExceptionInfo(), u"T.M: Exception: x");
}

// An engine that runs its operations inside the base class's guard.
class TGuardedEngine : public TCryptoEngine {
 public:
  // Every call is filed under the method name "SignData"; aPrefix stands in for the class name.
  int32_t Run(std::u16string_view aPrefix, int32_t aCode, bool aStoreText,
              std::function<int32_t()> aBody) {
    return Guarded(aPrefix, u"SignData", aCode, aStoreText, [&] { return aBody(); });
  }
};

TEST(CryptoEngineGuard, CatchesStoresTheTextUnderThePrefixAndAnswersTheCode) {
  TGuardedEngine e;
  // A normal return passes the body's value through and leaves the stored text empty.
  EXPECT_EQ(e.Run(u"TOTPEngine", -2, true, [] { return 7; }), 7);
  EXPECT_EQ(e.FiledCause().GetLastExceptionInfo(), u"");
  EXPECT_EQ(e.Run(u"TOSSLEngine", -14, true, []() -> int32_t { throw Exception(u"no key"); }),
            -14);
  EXPECT_EQ(e.FiledCause().GetLastExceptionInfo(), u"TOSSLEngine.SignData: Exception: no key");
  // A thrown value that is no exception object is filed as Exception with the text "Unknown
  // exception".
  EXPECT_EQ(e.Run(u"TCryptoAPI20Engine", 3, true, []() -> int32_t { throw 42; }), 3);
  EXPECT_EQ(e.FiledCause().GetLastExceptionInfo(),
            u"TCryptoAPI20Engine.SignData: Exception: Unknown exception");
  // Without storing: the code, and the previous text stays.
  EXPECT_EQ(e.Run(u"X", -102, false, []() -> int32_t { throw std::bad_alloc(); }), -102);
  EXPECT_EQ(e.FiledCause().GetLastExceptionInfo(),
            u"TCryptoAPI20Engine.SignData: Exception: Unknown exception");
}

// An engine with a class name, an exception code and a frame of its own
// that records what runs around its guarded operations.
class TFramedEngine : public TCryptoEngine {
 public:
  // GuardedOp takes the class name from ClassName and the answer after a caught exception from
  // ExceptionCode.
  const char16_t* ClassName() const override { return u"TFramedEngine"; }
  int32_t ExceptionCode() const override { return -77; }
  // Appends "body;" so the log shows where the body runs against the frame's entry and exit.
  int32_t Run(std::u16string_view aOperation, std::function<int32_t()> aBody) {
    return GuardedOp(aOperation, [&] {
      Log += "body;";
      return aBody();
    });
  }
  // Passes its own code, so this path answers aCode instead of -77.
  int32_t RunWithCode(int32_t aCode, std::function<int32_t()> aBody) {
    return GuardedOp(u"Install", aCode, [&] { return aBody(); });
  }
  std::string Log;

 protected:
  // Wraps each guarded call, logging entry and exit with the result. It is noexcept, so the guard
  // must catch before control returns here; the logged result shows it does.
  int32_t OperationFrame(TGuardedCall aGuarded) noexcept override {
    Log += "enter;";
    const int32_t r = aGuarded();
    Log += "leave " + std::to_string(r) + ";";
    return r;
  }
};

TEST(CryptoEngineGuard, GuardedOpNamesTheEngineAnswersItsCodeInsideItsFrame) {
  TFramedEngine e;
  EXPECT_EQ(e.Run(u"SignData", [] { return 5; }), 5);
  EXPECT_EQ(e.Log, "enter;body;leave 5;");
  EXPECT_EQ(e.FiledCause().GetLastExceptionInfo(), u"");
  // The frame also closes after a caught exception, with the engine's code.
  e.Log.clear();
  EXPECT_EQ(e.Run(u"VerifyData", []() -> int32_t { throw Exception(u"bad sign"); }), -77);
  // The frame leaves with -77, so the exception was turned into a code inside the frame.
  EXPECT_EQ(e.Log, "enter;body;leave -77;");
  EXPECT_EQ(e.FiledCause().GetLastExceptionInfo(), u"TFramedEngine.VerifyData: Exception: bad sign");
  // An operation that documents another answer.
  EXPECT_EQ(e.RunWithCode(-1, []() -> int32_t { throw std::bad_alloc(); }), -1);
  EXPECT_EQ(e.FiledCause().GetLastExceptionInfo(),
            u"TFramedEngine.Install: EOutOfMemory: Out of memory");
  // Nested operations each run in a frame of their own.
  e.Log.clear();
  // Inner returns 2 and Outer adds 1; the log shows the inner frame opens and closes wholly inside
  // the outer body.
  EXPECT_EQ(e.Run(u"Outer", [&] { return e.Run(u"Inner", [] { return 2; }) + 1; }), 3);
  EXPECT_EQ(e.Log, "enter;body;enter;body;leave 2;leave 3;");
  // The base frame runs the operation alone; the base class answers -1.
  TGuardedEngine plain;
  EXPECT_EQ(plain.ExceptionCode(), -1);
}

TEST(CryptoEngineText, MoveSafeStaysInsideTheRoom) {
  // At most aMaxLen characters and the terminator.
  char16_t dest[8];
  std::fill(std::begin(dest), std::end(dest), u'#');
  // At most 5 characters plus the terminator: six slots written, dest[6] untouched.
  EXPECT_TRUE(TCryptoEngine::MoveSafe(u"abcdefghij", dest, 5));
  EXPECT_EQ(Text(dest), u"abcde");
  EXPECT_EQ(dest[6], u'#');
  std::fill(std::begin(dest), std::end(dest), u'#');
  // A shorter source writes only its own characters and terminator, 3 slots here.
  EXPECT_TRUE(TCryptoEngine::MoveSafe(u"ab", dest, 5));
  EXPECT_EQ(Text(dest), u"ab");
  EXPECT_EQ(dest[3], u'#');
  EXPECT_TRUE(TCryptoEngine::MoveSafe(u"abcde", dest, 5));
  EXPECT_EQ(Text(dest), u"abcde");
  EXPECT_EQ(dest[6], u'#');
  // Null source, null destination and a length of zero or less are each refused with false.
  EXPECT_FALSE(TCryptoEngine::MoveSafe(nullptr, dest, 5));
  EXPECT_FALSE(TCryptoEngine::MoveSafe(u"a", nullptr, 5));
  EXPECT_FALSE(TCryptoEngine::MoveSafe(u"a", dest, 0));
  EXPECT_FALSE(TCryptoEngine::MoveSafe(u"a", dest, -3));
}

TEST(CryptoEngineTypes, NumberedNames) {
  const char16_t* expected[] = {
      u"Emulation/1.0",   u"Emulation/2.0",    u"Excellence/4.0",
      u"LAN Crypto/2.35", u"Verba-OW/4",       u"Message-PRO 1.1",
      u"Crypto COM/2.2",  u"CryptoPro CSP/1.1", u"Ms Crypto API 2.0",
      u"M-Pro v2.x",      u"M-Pro v1.34 (GOST PSE)", u"Base Guard",
      u"OpenSSL",         u"Domain-K (c) Infotecs JSC.", u"Validata Crypto Engine",
      u"Crypto-C",        u"Tumar CSP",        u"CryptoCom 32x",
      u"Agava-C",         u"LirSSL",           u"Emulation/1.0",
      u"SMS",             u"Password",         u"eToken Pass",
      u"CryptoCom 33x",   u"ZAZ Token GOST",   u"PayControl"};
  // Numbers 1 to 27 have names; number 1 and 21 share one.
  for (int32_t i = 1; i <= 27; ++i) EXPECT_EQ(GetCryptoEngineTypeName(i), expected[i - 1]) << i;
  // Numbers outside 1..27 give an empty name.
  EXPECT_EQ(GetCryptoEngineTypeName(0), u"");
  EXPECT_EQ(GetCryptoEngineTypeName(28), u"");
  EXPECT_EQ(GetCryptoEngineTypeName(-1), u"");
  // No name is longer than 26 characters.
  for (int32_t i = 1; i <= 27; ++i) EXPECT_LE(GetCryptoEngineTypeName(i).size(), 26u);
}

// ---- Import and ExportObject -------------------------------------------------------

TEST(CryptoEngineImport, DataTypesReachTheirOperations) {
  // The engine records the last operation it reached and its arguments as int64_t values, pointers
  // through V; each call answers kAnswer.
  TRecordingEngine e;
  char data[16] = "payload";
  const int64_t D = TRecordingEngine::V(static_cast<const void*>(data));
  struct Case {
    int32_t type;
    const char* op;
    // Import(type, 5, data, 9) hands on the flags 5, the data pointer and the size 9, or only the
    // parts each operation takes.
    std::vector<int64_t> args;  // as the operation receives them
  } cases[] = {
      {1, "IncludePKBuffer", {5, D, 9}},
      {2, "IncludePublicKey", {D}},
      {3, "IncludePublicEncodeKeyBuffer", {5, D, 9}},
      {4, "IncludePublicEncodeKey", {D}},
      {5, "IncludeCABuffer", {5, D, 9}},
      {6, "IncludeCAFile", {5, D}},
      {7, "IncludePublicKeyTransfer", {D}},
      {8, "IncludeCACertificateFromTransfer", {D}},
      {9, "IncludeCRLBuffer", {5, D, 9}},
      {10, "IncludeCRL", {D}},
      {11, "IncludePKBufferCashOnly", {5, D, 9}},
      {12, "IncludeCAKeyBufferCashOnly", {5, D, 9}},
      {13, "IncludeSelfPKBufferCashOnly", {5, D, 9}},
      {14, "ImportTokenLogoutFlag", {}},
      {15, "SetCallBackFunction", {5, D}},
      {16, "ImportNeedThreadFlag", {0}},  // aFlags 5 is not 1
      {17, "DeleteSelfKey", {5, D, 9}},
      {18, "ImportDelKeyRequestFunc", {5, D}},
      {19, "ImportWindowHandle", {5, D}},
  };
  for (const auto& c : cases) {
    e.LastOp.clear();
    // Every call uses flags 5 and size 9, so each shape in the table shows which of them the
    // operation gets.
    EXPECT_EQ(e.Import(c.type, 5, data, 9), TRecordingEngine::kAnswer) << c.type;
    EXPECT_EQ(e.LastOp, c.op) << c.type;
    EXPECT_EQ(e.LastArgs, c.args) << c.type;
  }
  EXPECT_EQ(e.Import(CX_IMPORT_NEED_THREAD_FLAG, 1, data, 9), TRecordingEngine::kAnswer);
  // Only flags of exactly 1 reach the operation as 1; any other value, such as 5 above, arrives as
  // 0.
  EXPECT_EQ(e.LastArgs, std::vector<int64_t>{1});
  for (int32_t type : {0, 20, 21, -1, 100}) {
    e.LastOp.clear();
    // Types with no operation answer -1 and reach nothing.
    EXPECT_EQ(e.Import(type, 5, data, 9), -1) << type;
    EXPECT_EQ(e.LastOp, "") << type;
  }
}

TEST(CryptoEngineImport, BaseAnswers) {
  TCryptoEngine e;
  // The thread flag answers 0 whatever its value.
  EXPECT_EQ(e.Import(CX_IMPORT_NEED_THREAD_FLAG, 1, nullptr, 0), 0);
  EXPECT_EQ(e.Import(CX_IMPORT_NEED_THREAD_FLAG, 0, nullptr, 0), 0);
  // A known type whose base operation is not implemented answers -1, the same as an unknown type.
  EXPECT_EQ(e.Import(CX_IMPORT_PK_BUFFER, 0, nullptr, 0), -1);
  EXPECT_EQ(e.Import(0, 0, nullptr, 0), -1);
  EXPECT_EQ(e.Import(20, 0, nullptr, 0), -1);
}

TEST(CryptoEngineExport, DataTypesReachTheirOperationsWithTheirShape) {
  TRecordingEngine e;
  char param[4], data[4];
  const int64_t P = TRecordingEngine::V(static_cast<const void*>(param));
  const int64_t D = TRecordingEngine::V(static_cast<const void*>(data));
  const int64_t PS = 11, F = 22, DS = 33;
  // Argument shapes: E1 is flags, data, size; E2 adds the parameter pointer; E3 also its size; E4
  // puts parameter and its size before the flags; E5 puts the type number first.
  enum Shape { E1, E2, E3, E4, E5 };
  struct Case {
    int32_t type;
    const char* op;
    // Types served by one operation, such as 101 to 103, use E5 so the operation learns which type
    // it got.
    Shape shape;
  } cases[] = {
      {1, "ExportOpenKey", E2},           {4, "ExportCrlsReport", E1},
      {5, "ExportCrlReportByFile", E2},   {6, "ExportTransferContent", E2},
      {7, "ExportCertUIDBySign", E3},     {8, "ExportRG_WO_dir_support", E1},
      {10, "ExportSignerDeviceName", E3}, {11, "ExportRequestForNewKey", E1},
      {12, "ExportSelfOpenKeyPresenFlag", E1}, {13, "ExportCashOpenKeySupport", E1},
      {14, "ExportKeyReportByBuffer", E3}, {15, "ExportSignReportByBuffer", E3},
      {16, "ExportTransferByBuffer", E3}, {17, "ExportParamCheckRes", E1},
      {18, "ExportDataType18", E5},       {19, "ExportCertificateFromSign", E4},
      {21, "ExportCheckDeviceList", E1},  {22, "ExportDecryptedData", E4},
      {25, "ExportUIDByFile", E4},        {28, "ExportOTPCertificate", E4},
      {29, "ReplaceOTPSignCertData", E4}, {30, "ExportOTPSignReport", E4},
      {35, "ExportTokenSerialList", E5},  {36, "ExportTokensInfo", E5},
      {37, "ExportSecKeyPath", E5},       {38, "ExportKeyDeviceInfo", E5},
      {39, "ExportKeyGenParams", E5},     {40, "ExportTokenNameList", E5},
      {41, "ExportKeyTextByBuffer", E3},  {42, "PureSignData", E4},
      {43, "ExportContainerNamesList", E5}, {44, "ExportCertificatesFromContainer", E5},
      {45, "SelectCertificate", E5},      {46, "ExportFromPFX", E5},
      {47, "ExportKeyName", E5},          {48, "ExportProvVersion", E5},
      {49, "SetKeyNewPassword", E5},      {50, "GetPKeyAlgOID", E5},
      {51, "ExportTokenMechanismInfo", E5}, {52, "ExportSignReader", E4},
      {53, "InstallSelfCertAndKey", E4},  {54, "ExportCertIssuerName", E3},
      {55, "ExportCertName", E3},         {101, "ETokenReport", E5},
      {102, "ETokenReport", E5},          {103, "ETokenReport", E5},
      {201, "OpenSSLSignData", E5},
  };
  for (const auto& c : cases) {
    std::vector<int64_t> expected;
    switch (c.shape) {
      case E1: expected = {F, D, DS}; break;
      case E2: expected = {F, P, D, DS}; break;
      case E3: expected = {F, P, PS, D, DS}; break;
      case E4: expected = {P, PS, F, D, DS}; break;
      case E5: expected = {c.type, P, PS, F, D, DS}; break;
    }
    // The size goes in by reference and is recorded as its value, 33.
    int32_t size = int32_t(DS);
    e.LastOp.clear();
    EXPECT_EQ(e.ExportObject(c.type, param, int32_t(PS), int32_t(F), data, size),
              TRecordingEngine::kAnswer)
        << c.type;
    EXPECT_EQ(e.LastOp, c.op) << c.type;
    EXPECT_EQ(e.LastArgs, expected) << c.type;
  }
  // Data type 26 hands over the size by value.
  int32_t size = 8;
  EXPECT_EQ(e.ExportObject(CX_EXPORT_RANDOM_BUFFER, param, 1, 2, data, size),
            TRecordingEngine::kAnswer);
  EXPECT_EQ(e.LastOp, "ExportRandomBuffer");
  // Parameter and flags are dropped: only data and 8 reach the operation.
  EXPECT_EQ(e.LastArgs, (std::vector<int64_t>{D, 8}));
}

TEST(CryptoEngineExport, TypesWithoutOperationAnswerMinusOne) {
  TRecordingEngine e;
  int32_t size = 4;
  char data[4];
  // Numbers between, around and beyond the table all answer -1 and reach no operation.
  for (int32_t type : {0, 2, 3, 9, 23, 24, 31, 32, 34, 56, 100, 104, 200, 202, -5}) {
    e.LastOp.clear();
    EXPECT_EQ(e.ExportObject(type, nullptr, 0, 0, data, size), -1) << type;
    EXPECT_EQ(e.LastOp, "") << type;
  }
}

// An engine whose signature is the UID it signed with; verification writes
// that UID into an empty UID buffer.
class TEchoSigner : public TCryptoEngine {
 public:
  // SignResult and VerifyResult are what SignData and VerifyData return once their checks pass.
  int32_t SignResult = 0;
  int32_t VerifyResult = 0;
  std::string SignedData;
  int32_t SignRoom = 0;
  // Records the signed data and the signature room given, remembers the UID, and reports a 7-byte
  // signature without writing it.
  int32_t SignData(void* mData, int32_t mSize, void*, int32_t& mSignSize,
                   const char16_t* UID) override {
    SignedData.assign(static_cast<const char*>(mData), size_t(mSize));
    SignRoom = mSignSize;
    FSigner = UID;
    mSignSize = 7;
    return SignResult;
  }
  // Answers 99 unless data and size match the last signing; an empty UID buffer gets the signer's
  // UID with its terminator.
  int32_t VerifyData(void* mData, int32_t mSize, void*, int32_t mSignSize,
                     char16_t* UID) override {
    if (std::string(static_cast<const char*>(mData), size_t(mSize)) != SignedData || mSignSize != 7)
      return 99;
    if (UID[0] == 0) std::memcpy(UID, FSigner.c_str(), (FSigner.size() + 1) * 2);
    return VerifyResult;
  }
  // Records what it was asked; only one engine-type name is compatible, and another fails with -7.
  int32_t CheckSignAlgCompatible(const std::u16string& aEngineTypeName, const std::u16string& aUID,
                                 bool& aCompatible) override {
    AskedType = aEngineTypeName;
    AskedUID = aUID;
    aCompatible = aEngineTypeName == u"OpenSSL";
    return aEngineTypeName == u"PayControl" ? -7 : 0;
  }
  int32_t GetTokenID(std::string& sID) override {
    sID = TokenID;
    return TokenResult;
  }
  std::u16string AskedType, AskedUID;
  std::string TokenID = "12345678";
  int32_t TokenResult = 0;

 private:
  std::u16string FSigner;
};

TEST(CryptoEngineExport, CheckedUIDSignsAndVerifies) {
  TEchoSigner e;
  int32_t size = 0;
  // A nil buffer asks for 510 bytes, 255 UTF-16 characters.
  EXPECT_EQ(e.ExportObject(CX_EXPORT_CHECKED_UID, nullptr, 0, 0, nullptr, size), 0);
  EXPECT_EQ(size, 510);
  char16_t uid[255] = u"Ivanov";
  size = 100;
  // 100 bytes is short: -1, with the 510 needed reported back.
  EXPECT_EQ(e.ExportObject(CX_EXPORT_CHECKED_UID, nullptr, 0, 0, uid, size), -1);
  EXPECT_EQ(size, 510);
  size = 510;
  EXPECT_EQ(e.ExportObject(CX_EXPORT_CHECKED_UID, nullptr, 0, 0, uid, size), 0);
  // The signed data is a fixed text, and the signature room is 255.
  EXPECT_EQ(e.SignedData, "Data for sign to check secret key ready");
  EXPECT_EQ(e.SignRoom, 255);
  // VerifyData writes only into an empty buffer, so the UID the caller sees came back from the
  // verification.
  EXPECT_EQ(Text(uid), u"Ivanov");  // written back by the verification
  // Six characters of two bytes: 12, terminator not counted.
  EXPECT_EQ(size, 12);
  e.SignResult = 42;
  size = 510;
  // A signing error is returned as it is, and size stays at what the caller gave.
  EXPECT_EQ(e.ExportObject(CX_EXPORT_CHECKED_UID, nullptr, 0, 0, uid, size), 42);
  EXPECT_EQ(size, 510);
  e.SignResult = 0;
  e.VerifyResult = 9;
  // A verification error is returned the same way, with size unchanged.
  EXPECT_EQ(e.ExportObject(CX_EXPORT_CHECKED_UID, nullptr, 0, 0, uid, size), 9);
  EXPECT_EQ(size, 510);
}

TEST(CryptoEngineExport, CheckedUIDReadsTheUIDOnlyWithinTheBuffer) {
  TEchoSigner e;
  // 255 characters of room, all taken, and more text behind the room that
  // is not the caller's UID.
  std::u16string buffer(255, u'A');
  buffer += u"BEYOND";
  int32_t size = 510;
  // All 255 characters fill the room, so the signer's UID must end at the room, not at the
  // terminator behind "BEYOND".
  EXPECT_EQ(e.ExportObject(CX_EXPORT_CHECKED_UID, nullptr, 0, 0, buffer.data(), size), 0);
  // The verification wrote back the UID the engine was asked to sign with.
  EXPECT_EQ(Text(buffer.data()), std::u16string(255, u'A'));
  EXPECT_EQ(size, 510);
}

TEST(CryptoEngineExport, IsCompatibleAsksByEngineNumber) {
  TEchoSigner e;
  int32_t answer = 55, size = 0;
  EXPECT_EQ(e.ExportObject(CX_EXPORT_IS_COMPATIBLE, nullptr, 0, 8, nullptr, size), 0);
  // The answer is an int32_t, so a size query gives 4.
  EXPECT_EQ(size, 4);
  size = 3;
  EXPECT_EQ(e.ExportObject(CX_EXPORT_IS_COMPATIBLE, nullptr, 0, 8, &answer, size), -1);
  EXPECT_EQ(size, 4);
  // A short buffer leaves the answer untouched.
  EXPECT_EQ(answer, 55);
  size = 4;
  char16_t uid[] = u"Petrov";
  // The parameter holds the UID: 14 bytes, six characters and a terminator.
  EXPECT_EQ(e.ExportObject(CX_EXPORT_IS_COMPATIBLE, uid, 14, 8, &answer, size), 0);
  // The engine number is flags + 1: flags 8 asks with the name of type 9.
  EXPECT_EQ(e.AskedType, u"Ms Crypto API 2.0");
  EXPECT_EQ(e.AskedUID, u"Petrov");
  // The answer is 1 for compatible and 0 otherwise; flags 12 gives type 13, the one name
  // TEchoSigner accepts.
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(e.ExportObject(CX_EXPORT_IS_COMPATIBLE, uid, 14, 12, &answer, size), 0);
  EXPECT_EQ(e.AskedType, u"OpenSSL");
  EXPECT_EQ(answer, 1);
  for (int32_t flags : {0, 20}) {
    EXPECT_EQ(e.ExportObject(CX_EXPORT_IS_COMPATIBLE, uid, 14, flags, &answer, size), 0);
    // Flags 0 and 20 map to types 1 and 21, which have the same name.
    EXPECT_EQ(e.AskedType, u"Emulation/1.0") << flags;
  }
  answer = 55;
  EXPECT_EQ(e.ExportObject(CX_EXPORT_IS_COMPATIBLE, uid, 14, 26, &answer, size),
            -7);  // error passed on
  // On an error the code is passed on and the answer is left as it was.
  EXPECT_EQ(answer, 55);
  EXPECT_EQ(e.ExportObject(CX_EXPORT_IS_COMPATIBLE, nullptr, 0, 99, &answer, size), 0);
  // Flags 99 gives type 100, which has no name, so an empty name is asked.
  EXPECT_EQ(e.AskedType, u"");  // no engine type of that number
  TCryptoEngine base;
  // The base's CheckSignAlgCompatible answers -1, and ExportObject passes it on.
  EXPECT_EQ(base.ExportObject(27, uid, 14, 8, &answer, size), -1);
}

std::vector<std::u16string> gLines;
// Debug callback that keeps each line sent through SetCryptDebugCallBackProcImpl.
void CX_STDCALL CollectLine(const char16_t* text) { gLines.emplace_back(text); }

TEST(CryptoEngineExport, TokenIdentifier) {
  SetCryptDebugCallBackProcImpl(CollectLine);
  gLines.clear();
  TCryptoEngine base;
  int32_t size = 0;
  EXPECT_EQ(base.ExportObject(33, nullptr, 0, 0, nullptr, size), -1);
  ASSERT_FALSE(gLines.empty());
  // The base's GetTokenID fails, and the failure code is logged.
  EXPECT_EQ(gLines.back(), u"ExportTokenID - Error -1");

  TEchoSigner e;
  EXPECT_EQ(e.ExportObject(CX_EXPORT_TOKEN_ID, nullptr, 0, 0, nullptr, size), 0);
  // A nil buffer asks for the 8 bytes of the identifier, with no terminator in the count.
  EXPECT_EQ(size, 8);
  EXPECT_EQ(gLines.back(), u"ExportTokenID - ID=12345678");
  char id[16];
  std::memset(id, '#', sizeof id);
  size = 7;
  EXPECT_EQ(e.ExportObject(CX_EXPORT_TOKEN_ID, nullptr, 0, 0, id, size), -1);
  EXPECT_EQ(size, 8);
  // The short buffer is left untouched.
  EXPECT_EQ(id[0], '#');
  size = 16;
  EXPECT_EQ(e.ExportObject(CX_EXPORT_TOKEN_ID, nullptr, 0, 0, id, size), 0);
  // A larger buffer gets the 8 bytes and the size becomes 8, not the 16 offered.
  EXPECT_EQ(size, 8);
  EXPECT_EQ(std::string(id, 9), "12345678#");  // no terminator
  // Clears the callback so later tests don't write into gLines.
  SetCryptDebugCallBackProcImpl(nullptr);
}

TEST(CryptoEnginePureSign, HexTextOfTheSignature) {
  TCryptoEngine e;
  std::vector<uint8_t> sign(300, 0xAB);
  sign[0] = 0x01;
  sign[299] = 0xF0;
  int32_t len = 0;
  EXPECT_EQ(e.GetPureSign(sign.data(), 300, 0, nullptr, len), 0);
  // 300 bytes make 600 hex characters, plus 3 for the line break after byte 255 and 1 for the
  // terminator: 604.
  EXPECT_EQ(len, 604);
  // Bytes 0 to 254 fill the first 510 characters; the break " \r\n" follows before byte 255.
  std::string expected = "01" + [] {
    std::string s;
    for (int i = 1; i < 255; ++i) s += "AB";
    return s;
  }() + " \r\n";
  for (int i = 255; i < 299; ++i) expected += "AB";
  expected += "F0";
  std::vector<char> out(700, '#');
  len = 604;
  EXPECT_EQ(e.GetPureSign(sign.data(), 300, 1, out.data(), len), 0);
  EXPECT_EQ(std::string(out.data()), expected);
  // Nothing is written behind the 604 characters.
  EXPECT_EQ(out[604], '#');
  len = 603;
  std::fill(out.begin(), out.end(), '#');
  EXPECT_EQ(e.GetPureSign(sign.data(), 300, 1, out.data(), len), -1);
  // One short is refused with -1 and the 604 needed, and the buffer is untouched.
  EXPECT_EQ(len, 604);
  EXPECT_EQ(out[0], '#');
  len = 9;
  EXPECT_EQ(e.GetPureSign(nullptr, 300, 1, out.data(), len), -1);
  EXPECT_EQ(e.GetPureSign(sign.data(), 0, 1, out.data(), len), -1);
  // Without a signature, the size is left as it was.
  EXPECT_EQ(len, 9);  // untouched
}

class CryptoEngineSaveFile : public ::testing::Test {
 protected:
  // Each test gets a directory named by process id and test name, so runs in parallel don't share
  // files; TearDown removes it.
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("cx_cryptobj_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  // Reads the whole file as binary, so "\r" and other bytes come back unchanged.
  static std::string Read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  fs::path dir;
};

TEST_F(CryptoEngineSaveFile, DataThenSignatureUnderTheRoot) {
  TCryptoEngine e;
  e.SetRootPath(plat::Utf8ToUtf16(dir.string()));
  char data[] = "DATA", sign[] = "SG";
  // The macro expands to the temp directory, and the file holds the data followed by the
  // signature.
  ASSERT_EQ(e.SaveSignedDataToFile(data, 4, sign, 2, u"%ValtorRoot%\\Out.bin"), 0);
  EXPECT_EQ(Read(dir / "Out.bin"), "DATASG");
  // Replaces the file; without a signature the data alone.
  ASSERT_EQ(e.SaveSignedDataToFile(data, 3, sign, 0, u"%ValtorRoot%\\Out.bin"), 0);
  EXPECT_EQ(Read(dir / "Out.bin"), "DAT");
  ASSERT_EQ(e.SaveSignedDataToFile(data, 4, nullptr, 2, u"%ValtorRoot%\\NoSign.bin"), 0);
  EXPECT_EQ(Read(dir / "NoSign.bin"), "DATA");
}

TEST_F(CryptoEngineSaveFile, NothingWrittenForEmptyInput) {
  TCryptoEngine e;
  char data[] = "DATA";
  std::u16string name = plat::Utf8ToUtf16((dir / "x.bin").string());
  // Each call returns 0 without writing: no data, null data, negative signature size, empty name
  // or null name.
  EXPECT_EQ(e.SaveSignedDataToFile(data, 0, data, 2, name.c_str()), 0);
  EXPECT_EQ(e.SaveSignedDataToFile(nullptr, 4, data, 2, name.c_str()), 0);
  EXPECT_EQ(e.SaveSignedDataToFile(data, 4, data, -1, name.c_str()), 0);
  EXPECT_EQ(e.SaveSignedDataToFile(data, 4, data, 2, u""), 0);
  EXPECT_EQ(e.SaveSignedDataToFile(data, 4, data, 2, nullptr), 0);
  EXPECT_FALSE(fs::exists(dir / "x.bin"));
}

TEST_F(CryptoEngineSaveFile, FailedWriteGivesMinus106) {
  TCryptoEngine e;
  char data[] = "DATA";
  std::u16string name = plat::Utf8ToUtf16((dir / "missing" / "x.bin").string());
  // A file in a directory that doesn't exist can't be opened, and the call answers -106.
  EXPECT_EQ(e.SaveSignedDataToFile(data, 4, nullptr, 0, name.c_str()), -106);
}

}  // namespace
