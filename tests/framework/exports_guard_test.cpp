// What every export answers when the engine raises, for the constants of
// every engine library: an engine whose operations all raise, and a nil
// engine handle, must give the library's code for an operation, -1 for a
// size query, nothing for a procedure, and no exception at all.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>

#include "EngineExports.h"
#include "KxSysTools.h"
#include "engine_throwing.h"

namespace {

using cx::TEngineExportsCore;
using C = cx::TEngineExportsCore;
using L = const cx::TEngineLibraryConstants&;

// INT64_MIN is far below any 32-bit value, so it cannot equal a widened int32_t or bool answer
// from an export.
constexpr int64_t kNoResult = INT64_MIN;  // a procedure's "answer"

// Calls one export of the layer; answers its result (kNoResult for a
// procedure, 0/1 for a nil/non-nil engine object).
using TCall = std::function<int64_t(L, void*)>;

// Builds the name-to-call table for one test. The buffers are static so the captureless lambdas
// can reach them and their addresses outlive this function. The in/out sizes n and m are reset to
// 8 only when the table is built, not before each call, so a call that changes them affects later
// calls.
std::map<std::string, TCall> AllExports() {
  static char16_t w[4096];
  static char a[4096];
  static uint8_t d[64];
  static int32_t n, m;
  static CxBool32 b;
  // Wrapping each lambda in TCall gives the braced list a single mapped type. Lambdas that return
  // kNoResult already deduce int64_t; the others name it so the export's result is widened
  // explicitly.
  auto P = [](auto f) { return TCall(f); };
  n = 8;
  m = 8;
  return {
      {"GetCryptObj", P([](L l, void*) -> int64_t {
         return C::GetCryptObj(l, [](const char16_t*) -> TCryptoEngine* {
           throw Exception(u"no engine");
         }, u"x") != nullptr;
       })},
      {"DoneEngine", P([](L l, void*) { C::DoneEngine(l, nullptr); return kNoResult; })},
      {"GetMaxEncodeAddition", P([](L l, void* h) -> int64_t { return C::GetMaxEncodeAddition(l, h); })},
      {"GetMaxSignatureLength", P([](L l, void* h) -> int64_t { return C::GetMaxSignatureLength(l, h); })},
      {"GetMaxUIDLength", P([](L l, void* h) -> int64_t { return C::GetMaxUIDLength(l, h); })},
      {"GetMaxCryptoParamNameLength", P([](L l, void* h) -> int64_t { return C::GetMaxCryptoParamNameLength(l, h); })},
      {"GetMaxCryptoParamValueLength", P([](L l, void* h) -> int64_t { return C::GetMaxCryptoParamValueLength(l, h); })},
      {"GetMaxErrorStringLength", P([](L l, void* h) -> int64_t { return C::GetMaxErrorStringLength(l, h); })},
      {"GetCryptoParamNumber", P([](L l, void* h) -> int64_t { return C::GetCryptoParamNumber(l, h); })},
      {"GetCryptoParamName", P([](L l, void* h) { C::GetCryptoParamName(l, h, 1, w); return kNoResult; })},
      {"GetCryptoParamValue", P([](L l, void* h) { C::GetCryptoParamValue(l, h, 1, w); return kNoResult; })},
      {"SetCryptoParamValue", P([](L l, void* h) -> int64_t { return C::SetCryptoParamValue(l, h, 1, u"v"); })},
      {"GetEncodeUIDBySignUID", P([](L l, void* h) -> int64_t { return C::GetEncodeUIDBySignUID(l, h, u"u", w); })},
      {"GetCryptoErrorString", P([](L l, void* h) { C::GetCryptoErrorString(l, h, 1, w); return kNoResult; })},
      {"EncodeData", P([](L l, void* h) -> int64_t { return C::EncodeData(l, h, d, &n, u"u"); })},
      {"DecodeData", P([](L l, void* h) -> int64_t { return C::DecodeData(l, h, d, &n, u"u"); })},
      {"SignData", P([](L l, void* h) -> int64_t { return C::SignData(l, h, d, 8, d, &n, u"u"); })},
      {"VerifyData", P([](L l, void* h) -> int64_t { return C::VerifyData(l, h, d, 8, d, 8, w); })},
      {"GetCurrentUserUID", P([](L l, void* h) -> int64_t { return C::GetCurrentUserUID(l, h, w); })},
      {"GenerateNewSSK", P([](L l, void* h) -> int64_t { return C::GenerateNewSSK(l, h); })},
      {"GenerateNewSEK", P([](L l, void* h) -> int64_t { return C::GenerateNewSEK(l, h); })},
      {"IsDifferentKeys", P([](L l, void* h) -> int64_t { return C::IsDifferentKeys(l, h); })},
      {"SetPasswordRequestFunc", P([](L l, void* h) { C::SetPasswordRequestFunc(l, h, nullptr); return kNoResult; })},
      {"GetMaxPasswordLength", P([](L l, void* h) -> int64_t { return C::GetMaxPasswordLength(l, h); })},
      {"IncludePublicKey", P([](L l, void* h) -> int64_t { return C::IncludePublicKey(l, h, u"f"); })},
      {"IncludePublicEncodeKey", P([](L l, void* h) -> int64_t { return C::IncludePublicEncodeKey(l, h, u"f"); })},
      {"SignFile", P([](L l, void* h) -> int64_t { return C::SignFile(l, h, u"f"); })},
      {"VerifyFile", P([](L l, void* h) -> int64_t { return C::VerifyFile(l, h, u"f", w); })},
      {"RemoveSignaturesFromFile", P([](L l, void* h) -> int64_t { return C::RemoveSignaturesFromFile(l, h, u"f"); })},
      {"GetLastErrorMessage", P([](L l, void* h) { C::GetLastErrorMessage(l, h, w); return kNoResult; })},
      {"SetRootPath", P([](L l, void* h) { C::SetRootPath(l, h, u"/tmp/cx_guard_root"); return kNoResult; })},
      {"TransSignatureFromFileToTM", P([](L l, void* h) -> int64_t { return C::TransSignatureFromFileToTM(l, h); })},
      {"TransPrivateKeyFromFileToTM", P([](L l, void* h) -> int64_t { return C::TransPrivateKeyFromFileToTM(l, h); })},
      {"SetTMRequestFunc", P([](L l, void* h) { C::SetTMRequestFunc(l, h, nullptr); return kNoResult; })},
      {"ClearCash", P([](L l, void* h) { C::ClearCash(l, h); return kNoResult; })},
      {"RemoteGenerateStart", P([](L l, void* h) -> int64_t { return C::RemoteGenerateStart(l, h, a); })},
      {"SetRemoteGeneratePath", P([](L l, void* h) { C::SetRemoteGeneratePath(l, h, u"p"); return kNoResult; })},
      {"AddSign", P([](L l, void* h) -> int64_t { return C::AddSign(l, h, d, &n, u"u"); })},
      {"RemoveSign", P([](L l, void* h) -> int64_t { return C::RemoveSign(l, h, d, &n, w); })},
      {"GetMaxSignAddition", P([](L l, void* h) -> int64_t { return C::GetMaxSignAddition(l, h); })},
      {"GetPublicKeyTransfer", P([](L l, void* h) -> int64_t { return C::GetPublicKeyTransfer(l, h, u"u", a); })},
      {"RemoteGenerateFinish", P([](L l, void* h) -> int64_t { return C::RemoteGenerateFinish(l, h, a); })},
      {"SavePublicKeyFromTransfer", P([](L l, void* h) -> int64_t { return C::SavePublicKeyFromTransfer(l, h, u"p", a); })},
      {"GetMaxPublicKeyTransferSize", P([](L l, void* h) -> int64_t { return C::GetMaxPublicKeyTransferSize(l, h); })},
      {"IncludePublicKeyTransfer", P([](L l, void* h) -> int64_t { return C::IncludePublicKeyTransfer(l, h, a); })},
      {"ExcludeSelfPublicKeyTransfer", P([](L l, void* h) -> int64_t { return C::ExcludeSelfPublicKeyTransfer(l, h, a); })},
      {"GetMaxFilePathLength", P([](L l, void* h) -> int64_t { return C::GetMaxFilePathLength(l, h); })},
      {"GetRemoteGenType", P([](L l, void* h) -> int64_t { return C::GetRemoteGenType(l, h); })},
      {"SaveSignedDataToFile", P([](L l, void* h) -> int64_t { return C::SaveSignedDataToFile(l, h, d, 8, d, 8, u"f"); })},
      {"GetPublicKeyTransferByFile", P([](L l, void* h) -> int64_t { return C::GetPublicKeyTransferByFile(l, h, a, u"f"); })},
      {"GetMaxReportSize", P([](L l, void* h) -> int64_t { return C::GetMaxReportSize(l, h); })},
      {"GetReport", P([](L l, void* h) -> int64_t { return C::GetReport(l, h, u"u", w); })},
      {"GetMaxAdditionEx", P([](L l, void* h) -> int64_t { return C::GetMaxAdditionEx(l, h, u"a;b"); })},
      {"GetUIDByPublicKeyTransfer", P([](L l, void* h) -> int64_t { return C::GetUIDByPublicKeyTransfer(l, h, a, w); })},
      {"UpdateCertificateCash", P([](L l, void* h) -> int64_t { return C::UpdateCertificateCash(l, h, u"u"); })},
      {"GetMaxPublicKeyPropertiesLength", P([](L l, void* h) -> int64_t { return C::GetMaxPublicKeyPropertiesLength(l, h); })},
      {"GetPublicKeyProperties", P([](L l, void* h) -> int64_t { return C::GetPublicKeyProperties(l, h, u"u", w); })},
      {"RemoteGenerateStartEx", P([](L l, void* h) -> int64_t { return C::RemoteGenerateStartEx(l, h, u"u", a, &m); })},
      {"RemoteGenerateFinishEx", P([](L l, void* h) -> int64_t { return C::RemoteGenerateFinishEx(l, h, a, &m); })},
      {"GetPublicKeyPropertiesByTransfer", P([](L l, void* h) -> int64_t { return C::GetPublicKeyPropertiesByTransfer(l, h, a, w); })},
      {"GetPublicKeyPropertiesByFile", P([](L l, void* h) -> int64_t { return C::GetPublicKeyPropertiesByFile(l, h, u"f", w); })},
      {"IncludeCACertificateFromTransfer", P([](L l, void* h) -> int64_t { return C::IncludeCACertificateFromTransfer(l, h, a); })},
      {"CreateDirStructure", P([](L l, void* h) -> int64_t { return C::CreateDirStructure(l, h, u"s", u"c"); })},
      {"RemoveCertificate", P([](L l, void* h) -> int64_t { return C::RemoveCertificate(l, h, u"u"); })},
      {"VerifySignWOCheckValidity", P([](L l, void* h) -> int64_t { return C::VerifySignWOCheckValidity(l, h, d, 8, d, 8, w); })},
      {"CertAndRequestTransferMatch", P([](L l, void* h) -> int64_t { return C::CertAndRequestTransferMatch(l, h, a, a, &b); })},
      {"IncludeCRL", P([](L l, void* h) -> int64_t { return C::IncludeCRL(l, h, u"f"); })},
      {"ConvertTransferToSignedRequest", P([](L l, void* h) -> int64_t { return C::ConvertTransferToSignedRequest(l, h, a); })},
      {"HashData", P([](L l, void* h) -> int64_t { return C::HashData(l, h, d, 8, 1, d, &n); })},
      {"GetPureSign", P([](L l, void* h) -> int64_t { return C::GetPureSign(l, h, d, 8, 1, a, &n); })},
      {"ShowCertificate", P([](L l, void* h) -> int64_t { return C::ShowCertificate(l, h, u"u"); })},
      {"GetUIDByCertIdent", P([](L l, void* h) -> int64_t { return C::GetUIDByCertIdent(l, h, u"c", w); })},
      {"InstallCertsInMyStore", P([](L l, void* h) -> int64_t { return C::InstallCertsInMyStore(l, h, u"1.2"); })},
      {"RegisterOIDInfo", P([](L l, void* h) -> int64_t { return C::RegisterOIDInfo(l, h, u"1.2", u"n"); })},
      {"GetParamInfo", P([](L l, void* h) -> int64_t { return C::GetParamInfo(l, h, 1, &n, w, &m); })},
      {"Import", P([](L l, void* h) -> int64_t { return C::Import(l, h, 1, 0, d, 8); })},
      {"CheckCompatibles", P([](L l, void*) -> int64_t { return C::CheckCompatibles(l, u"no such engine"); })},
      {"ExportObject", P([](L l, void* h) -> int64_t { return C::ExportObject(l, h, 1, a, 8, 0, d, &n); })},
      {"SetCryptDebugCallBackProc", P([](L l, void*) { C::SetCryptDebugCallBackProc(l, nullptr); return kNoResult; })},
  };
}

// Entries that must answer -1 whenever the engine raises or the handle is nil, whatever the
// library. IsDifferentKeys is checked here like a size.
const std::set<std::string> kSizeQueries = {
    "GetMaxEncodeAddition", "GetMaxSignatureLength", "GetMaxUIDLength",
    "GetMaxCryptoParamNameLength", "GetMaxCryptoParamValueLength", "GetMaxErrorStringLength",
    "GetCryptoParamNumber", "GetMaxPasswordLength", "GetMaxPublicKeyTransferSize",
    "GetMaxFilePathLength", "GetRemoteGenType", "GetMaxSignAddition", "GetMaxReportSize",
    "GetMaxPublicKeyPropertiesLength", "GetMaxAdditionEx", "IsDifferentKeys"};
// Entries with no result. The table answers kNoResult for them, and the test only requires that
// each call returns without an exception escaping.
const std::set<std::string> kProcedures = {
    "DoneEngine", "GetCryptoParamName", "GetCryptoParamValue", "GetCryptoErrorString",
    "SetPasswordRequestFunc", "SetTMRequestFunc", "GetLastErrorMessage", "SetRootPath",
    "ClearCash", "SetRemoteGeneratePath", "SetCryptDebugCallBackProc"};

// One row per engine library, holding the answers its exports must give when the engine fails.
struct LibraryCase {
  // The constants set the exports are run with. The row's name must equal that set's LibraryName.
  const cx::TEngineLibraryConstants* lib;
  const char* name;
  int32_t code;            // answer of a guarded operation
  bool onlyThreeGuarded;   // GetParamInfo, Import and ExportObject only
  int32_t installCerts;    // answer of InstallCertsInMyStore
};

// Six rows answer their own code from every guarded operation. The two flagged onlyThreeGuarded
// answer their code only from GetParamInfo, Import and ExportObject, and -1 elsewhere.
// InstallCertsInMyStore answers -1 for three libraries and the library code for the other five.
const LibraryCase kLibraries[] = {
    {&cx::kCapi2xLibrary, "cx_capi2x", 3, false, -1},
    {&cx::kMpro2xLibrary, "cx_mpro2x", -102, false, -102},
    {&cx::kSsl2xLibrary, "cx_ssl2x", -14, false, -14},
    {&cx::kEpw2xLibrary, "cx_epw2x", -2, false, -2},
    {&cx::kPw2xLibrary, "cx_pw2x", -2, false, -2},
    {&cx::kSms2xLibrary, "cx_sms2x", -2, false, -2},
    {&cx::kToken2xLibrary, "cx_token2x", -2, true, -1},
    {&cx::kCcom2xLibrary, "cx_ccom2x", -2, true, -1},
};

// The order of the checks matters: procedures, the two computed answers and the size queries are
// settled before any per-library rule. For the token row, SignFile falls through to the
// onlyThreeGuarded check and gives -1, while Import skips it and gives -2. GetMaxUIDLength gives
// -1 from the size list before reaching either check.
int64_t Expected(const LibraryCase& c, const std::string& entry) {
  if (kProcedures.count(entry)) return kNoResult;
  if (entry == "GetCryptObj") return 0;        // nil
  if (entry == "CheckCompatibles") return 0;   // not an accepted type
  if (kSizeQueries.count(entry)) return -1;
  if (entry == "InstallCertsInMyStore") return c.installCerts;
  if (c.onlyThreeGuarded && entry != "GetParamInfo" && entry != "Import" && entry != "ExportObject")
    return -1;  // what the host sees through the dispatcher
  return c.code;
}

// Runs every library over every table entry twice: once with a live engine whose operations all
// raise and once with a nil handle.
TEST(EngineExportGuards, EveryEntryOfEveryLibrary) {
  const auto exports = AllExports();
  // ASSERT stops the test here if the count is wrong. A name listed twice in the initializer is
  // kept once by std::map, so it shows up as a smaller size.
  ASSERT_EQ(exports.size(), 79u);
  // Each numbered export from 1 up to kEngineExportCount must have a table entry under its
  // exported name. A missing one fails and reports its number.
  for (int32_t i = 1; i <= cx::kEngineExportCount; ++i)
    EXPECT_TRUE(exports.count(std::string(cx::EngineEntryName(cx::TEngineEntry(i))))) << i;
  for (const auto& c : kLibraries) {
    // EXPECT_STREQ compares characters, so the row's name must match the constants' LibraryName
    // exactly.
    EXPECT_STREQ(c.lib->LibraryName, c.name);
    // A fresh raising engine for each library, passed as the opaque handle and released when that
    // library's loop ends.
    TThrowingEngine* engine = new TThrowingEngine;
    // The DoneEngine entry releases nullptr, not the handle it is given, so the engine survives
    // every entry until the explicit release below.
    for (const auto& [entry, call] : exports) {
      const int64_t expected = Expected(c, entry);
      // The file path limit is no operation of the engine: it cannot raise.
      const int64_t fromEngine = entry == "GetMaxFilePathLength" ? 255 : expected;
      // GetMaxFilePathLength gives 255 with the engine but still -1 with the nil handle, because
      // it is among the size queries.
      EXPECT_EQ(call(*c.lib, engine), fromEngine) << c.name << " " << entry << " (raising engine)";
      EXPECT_EQ(call(*c.lib, nullptr), expected) << c.name << " " << entry << " (nil handle)";
      // Beyond the observed answers, cx::ExceptionAnswer must report the same value for the entry.
      // Procedures are left out, and so are the two entries whose 0 is computed rather than a
      // library code.
      if (expected != kNoResult && entry != "GetCryptObj" && entry != "CheckCompatibles") {
        const auto& name = entry;   // clang 14 cannot capture a structured binding
        EXPECT_EQ(cx::ExceptionAnswer(*c.lib, cx::TEngineEntry(
                      [&] {
                        for (int32_t i = 1; i <= cx::kEngineExportCount; ++i)
                          if (cx::EngineEntryName(cx::TEngineEntry(i)) == name) return i;
                        return 0;
                      }())),
                  expected)
            << c.name << " " << entry;
      }
    }
    // Released through the same library's exports that the engine was used with.
    C::DoneEngine(*c.lib, engine);
  }
}

// For each library, every known engine type name must be accepted exactly when it is in that
// library's set. The last row's set is empty, so CheckCompatibles must answer 0 for every type
// there.
TEST(EngineExportGuards, CompatibilityLists) {
  struct Case {
    const cx::TEngineLibraryConstants* lib;
    std::set<std::u16string> accepted;
  } cases[] = {
      {&cx::kCapi2xLibrary,
       {u"Validata Crypto Engine", u"Ms Crypto API 2.0", u"CryptoPro CSP/1.1", u"M-Pro v2.x",
        u"LirSSL", u"OpenSSL", u"ZAZ Token GOST"}},
      {&cx::kMpro2xLibrary, {u"Ms Crypto API 2.0", u"M-Pro v2.x", u"LirSSL", u"ZAZ Token GOST"}},
      {&cx::kSsl2xLibrary, {u"Ms Crypto API 2.0", u"OpenSSL"}},
      {&cx::kEpw2xLibrary, {u"Ms Crypto API 2.0", u"OpenSSL"}},
      {&cx::kPw2xLibrary, {u"Ms Crypto API 2.0", u"OpenSSL"}},
      {&cx::kSms2xLibrary, {u"Ms Crypto API 2.0", u"OpenSSL"}},
      {&cx::kToken2xLibrary, {u"Ms Crypto API 2.0", u"M-Pro v2.x"}},
      {&cx::kCcom2xLibrary, {}},
  };
  for (const auto& c : cases) {
    // Engine type numbers start at 1. Each is turned into its registered name so the check goes by
    // name, as CheckCompatibles does.
    for (int32_t i = 1; i <= kCryptoEngineTypeCount; ++i) {
      std::u16string type = GetCryptoEngineTypeName(i);
      // count gives 1 or 0, which matches the export's 1 for an accepted type and 0 for any other.
      EXPECT_EQ(C::CheckCompatibles(*c.lib, type.c_str()), c.accepted.count(type) ? 1 : 0)
          << c.lib->LibraryName << " " << i;
    }
    // Exact comparison, with case; no name is no type.
    EXPECT_EQ(C::CheckCompatibles(*c.lib, u"ms crypto api 2.0"), 0);
    EXPECT_EQ(C::CheckCompatibles(*c.lib, u"Ms Crypto API 2.0 "), 0);
    EXPECT_EQ(C::CheckCompatibles(*c.lib, nullptr), 0);
  }
}

// The token engine's library gives each engine its own root and leaves the
// process-wide root alone; the others fix the process-wide root as well.
TEST(EngineExportGuards, TokenLibrarySetsOnlyTheEngineRoot) {
  TCryptoEngine* a = new TCryptoEngine;
  TCryptoEngine* b = new TCryptoEngine;
  // Each engine gets the path it was given with a trailing separator added: u"/r1" becomes
  // u"/r1/".
  C::SetRootPath(cx::kToken2xLibrary, a, u"/r1");
  C::SetRootPath(cx::kToken2xLibrary, b, u"/r2");
  EXPECT_EQ(a->RootPath(), u"/r1/");
  EXPECT_EQ(b->RootPath(), u"/r2/");
  // Both token-library calls left the process-wide root empty.
  EXPECT_TRUE(GetGlobalRootPath().empty());
  // The same engine passed through a non-token library also sets the process-wide root.
  C::SetRootPath(cx::kSsl2xLibrary, a, u"/r3");
  // Only the first three characters are compared, so a trailing separator on the global root does
  // not affect the check.
  EXPECT_EQ(GetGlobalRootPath().substr(0, 3), u"/r3");
  // Both engines are released through the token library's DoneEngine.
  C::DoneEngine(cx::kToken2xLibrary, a);
  C::DoneEngine(cx::kToken2xLibrary, b);
}

TEST(EngineExportGuards, DoneEngineSwallowsAFailingRelease) {
  // The destructor is declared noexcept(false) so the throw leaves it instead of ending the
  // process. DoneEngine must then contain that exception.
  struct TFailingRelease : TCryptoEngine {
    ~TFailingRelease() noexcept(false) override { throw Exception(u"release failed"); }
  };
  // Each library gets its own failing engine. An exception escaping DoneEngine would fail the
  // test.
  for (const auto* lib : cx::kEngineLibraries)
    EXPECT_NO_FATAL_FAILURE(C::DoneEngine(*lib, new TFailingRelease));
}

// A plain base engine used through kSsl2xLibrary's exports. It checks that working answers pass
// through and that the path and callback setters reach the engine.
TEST(EngineExportGuards, WorkingEngineAnswersPassUnchanged) {
  TCryptoEngine* e = new TCryptoEngine;
  L lib = cx::kSsl2xLibrary;
  EXPECT_EQ(C::GetMaxCryptoParamValueLength(lib, e), 1024);
  EXPECT_EQ(C::GetMaxPublicKeyPropertiesLength(lib, e), -1);  // the report size
  EXPECT_EQ(C::GetMaxFilePathLength(lib, e), 255);
  // The false from IsDifferentKeys arrives as 0.
  EXPECT_EQ(C::IsDifferentKeys(lib, e), 0);
  // Import gives 0 for data type 16 with flag 1 and -1 for data type 0, both with a null buffer of
  // size 0.
  EXPECT_EQ(C::Import(lib, e, 16, 1, nullptr, 0), 0);
  EXPECT_EQ(C::Import(lib, e, 0, 0, nullptr, 0), -1);
  EXPECT_EQ(C::UpdateCertificateCash(lib, e, u"u"), 0);  // unsupported: caches emptied, 0
  // Preset to 0 so that -1 afterwards shows the call wrote the result.
  CxBool32 match = 0;
  EXPECT_EQ(C::CertAndRequestTransferMatch(lib, e, nullptr, nullptr, &match), 0);
  EXPECT_EQ(match, -1);
  // The remote-generation path becomes the engine's key template path, again with a trailing
  // separator added.
  C::SetRemoteGeneratePath(lib, e, u"/tmp/tpl");
  EXPECT_EQ(e->KeyTemplatePath(), u"/tmp/tpl/");
  // A captureless lambda with the CX_STDCALL calling convention, so it converts to the TM request
  // function pointer type.
  auto tm = [](TTMRequest) CX_STDCALL -> int32_t { return 0; };
  C::SetTMRequestFunc(lib, e, tm);
  // The engine keeps exactly the pointer that was passed.
  EXPECT_EQ(e->TMRequestFunc(), static_cast<TTMRequestFunc>(tm));
  C::DoneEngine(lib, e);
}

}  // namespace
