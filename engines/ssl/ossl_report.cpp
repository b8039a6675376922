// Reports of the provider context on cached certificates.
#include "ossl_h.h"

namespace ossl {

int32_t TOpenSSL_DLL::GetCertReportBySN(const TOSSLParam& aParam, const std::string& aSN,
                                        std::u16string& aDump) {
  aDump.clear();
  int32_t code = CX_SSL_OK;
  X509* cert = GetCertificateByUID(aParam, aSN, false, code);
  if (!cert) return code;
  code = CertReport(cert, aDump);
  FX509_free(cert);
  return code;
}

}  // namespace ossl
