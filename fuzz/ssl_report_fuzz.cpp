// OpenSSL engine readers of certificate, request and CRL files: reports of
// a buffer and of a file, the UID and kind of a buffer, the key-generation
// values of a certificate, and a CRL (a delivered file's one, and every CRL
// of a folder file) checked against the fixture's CA and user certificate.
// Never crash, never write past the caller's buffers.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "SslFixture.h"

namespace {

struct TReaders {
  ossl::TOSSLEngine& E = fuzz::SslEngine();
  ossl::TOpenSSL_DLL* Ctx = nullptr;
  X509* CA = nullptr;
  X509* User = nullptr;
  std::string File = fuzz::ScratchFile("report.cer");
  std::vector<std::u16string> Names;
  TReaders() {
    FUZZ_CHECK(E.GetCryptoAPI(E.GetOSSLParam(), Ctx, false) == 0);
    int32_t code = 0;
    const std::string ca = fuzz::ReadScratch(fuzz::FixtureFile("ssl/ca.cer"));
    CA = Ctx->ReadCertificate(ca.data(), int32_t(ca.size()), code);
    const std::string user = fuzz::ReadScratch(fuzz::FixtureFile("ssl/83.cer"));
    User = Ctx->ReadCertificate(user.data(), int32_t(user.size()), code);
    FUZZ_CHECK(CA && User);
    for (int32_t i = ossl::kParamKeyGenCommonName; i <= ossl::kParamKeyGenCountry; ++i) {
      std::vector<char16_t> name(256, u'\0');
      E.GetCryptoParamName(i, name.data());
      Names.emplace_back(name.data());
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 20000) return 0;
  static TReaders r;
  std::vector<uint8_t> buf(data, data + size);
  const int32_t n = int32_t(size);

  std::vector<uint8_t> report(4096);
  int32_t length = int32_t(report.size());
  if (fuzz::Trace("ExportKeyReportByBuffer",
                  r.E.ExportKeyReportByBuffer(0, buf.data(), n, report.data(), length)) == 0)
    FUZZ_CHECK(length >= 0 && size_t(length) <= report.size());

  fuzz::WriteScratch(r.File, std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<char16_t> text(size_t(r.E.GetMaxReportSize()) + 1, u'\0');
  fuzz::Trace("GetReportByFile", r.E.GetReportByFile(fuzz::U16(r.File).c_str(), text.data()));
  FUZZ_CHECK(std::char_traits<char16_t>::length(text.data()) < text.size());

  std::string sn;
  r.Ctx->GetCertSNByBuffer(buf.data(), n, sn);
  r.Ctx->GetOSSLCertOrRequestTypeByBuffer(buf.data(), n);
  std::string info;
  r.Ctx->GetCertKeyGenParams(buf.data(), n, r.Names, info);

  int32_t code = 0;
  if (X509_CRL* crl = r.Ctx->ReadCRL(buf.data(), n, code)) {
    cx::TCrlFacts facts;
    if (r.Ctx->CRLFacts(crl, facts)) r.Ctx->FindCRLSigner(crl, facts, {r.CA});
    r.Ctx->IsRevoked(r.User, {crl}, {r.CA});
    r.Ctx->FX509_CRL_free(crl);
  }
  // The same bytes as a file of the CRL folder: every CRL it holds.
  std::vector<X509_CRL*> crls;
  if (r.Ctx->ReadCRLs(std::string_view(reinterpret_cast<const char*>(data), size), crls)) {
    FUZZ_CHECK(!crls.empty());
    r.Ctx->IsRevoked(r.User, crls, {r.CA});
  }
  for (X509_CRL* crl : crls) r.Ctx->FX509_CRL_free(crl);
  return 0;
}
