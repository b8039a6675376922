// The certificate selection dialog: CryptUIDlgSelectCertificateFromStore
// shows the certificates of a store (subject, issuer, validity) in a list
// and returns the one chosen, or none when the user cancels.
//
// For automatic runs the environment setting CX_CRYPTUI_AUTO answers
// without a window: "index:<n>" chooses the n-th certificate of the store
// (counted from 1), "cancel" chooses none.
//
// The store belongs to the CryptoAPI library already loaded in the process
// (crypt32, or advapi32 which is the same file); its entry points are
// looked up there.
#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QTimeZone>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "CatchAll.h"
#include "QtApplication.h"
#include "cryptui_api.h"
#include "platform/platform.h"

namespace {

struct TCrypt32 {
  decltype(&::CertEnumCertificatesInStore) Enum = nullptr;
  decltype(&::CertDuplicateCertificateContext) Duplicate = nullptr;
  decltype(&::CertFreeCertificateContext) Free = nullptr;
  decltype(&::CertNameToStrW) NameToStr = nullptr;  // optional
};

// The entry points of the CryptoAPI library the process has loaded; the
// library is looked up without adding a reference, else loaded by name
// (and then kept).
bool BindCrypt32(TCrypt32& c) {
  plat::HMODULE m = plat::GetModuleHandle(u"crypt32.dll");
  if (!m) m = plat::GetModuleHandle(u"advapi32.dll");
  if (!m) m = plat::LoadLibrary(u"crypt32.dll");
  if (!m) return false;
  c.Enum = reinterpret_cast<decltype(c.Enum)>(plat::GetProcAddress(m, "CertEnumCertificatesInStore"));
  c.Duplicate = reinterpret_cast<decltype(c.Duplicate)>(plat::GetProcAddress(m, "CertDuplicateCertificateContext"));
  c.Free = reinterpret_cast<decltype(c.Free)>(plat::GetProcAddress(m, "CertFreeCertificateContext"));
  c.NameToStr = reinterpret_cast<decltype(c.NameToStr)>(plat::GetProcAddress(m, "CertNameToStrW"));
  return c.Enum && c.Duplicate && c.Free;
}

// The certificates of the store, each with a reference of its own.
std::vector<PCCERT_CONTEXT> StoreCertificates(const TCrypt32& c, HCERTSTORE store) {
  std::vector<PCCERT_CONTEXT> certs;
  for (PCCERT_CONTEXT cert = nullptr; (cert = c.Enum(store, cert)) != nullptr;) certs.push_back(c.Duplicate(cert));
  return certs;
}

void FreeAll(const TCrypt32& c, std::vector<PCCERT_CONTEXT>& certs, PCCERT_CONTEXT keep) {
  for (PCCERT_CONTEXT cert : certs)
    if (cert != keep) c.Free(cert);
  certs.clear();
}

QString NameText(const TCrypt32& c, CERT_NAME_BLOB* name) {
  if (!c.NameToStr) return QString();
  const DWORD n = c.NameToStr(X509_ASN_ENCODING, name, CERT_SIMPLE_NAME_STR, nullptr, 0);
  if (n == 0) return QString();
  std::u16string text(n, u'\0');
  c.NameToStr(X509_ASN_ENCODING, name, CERT_SIMPLE_NAME_STR, text.data(), n);
  text.resize(n - 1);
  return QString::fromUtf16(text.data(), qsizetype(text.size()));
}

QString TimeText(const FILETIME& t) {
  const uint64_t ticks = (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  const qint64 seconds = qint64(ticks / 10000000ULL) - 11644473600LL;
  return QDateTime::fromSecsSinceEpoch(seconds, QTimeZone::utc()).toString(QStringLiteral("dd.MM.yyyy"));
}

// The index of the certificate chosen in the window; -1 when cancelled.
int ChooseInWindow(const TCrypt32& c, const std::vector<PCCERT_CONTEXT>& certs, const char16_t* title,
                   const char16_t* display) {
  static char name[] = "Cryptui";
  if (cx::qt::EnsureApplication(name) != cx::qt::TAppState::Ready) return -1;
  QDialog dialog;
  dialog.setObjectName("selectCertificateDialog");
  dialog.setWindowTitle(title ? QString::fromUtf16(title) : QStringLiteral("Select Certificate"));
  auto* layout = new QVBoxLayout(&dialog);
  if (display && *display) {
    auto* label = new QLabel(QString::fromUtf16(display), &dialog);
    label->setWordWrap(true);
    layout->addWidget(label);
  }
  auto* list = new QTreeWidget(&dialog);
  list->setObjectName("certificateList");
  list->setRootIsDecorated(false);
  list->setHeaderLabels({QStringLiteral("Issued to"), QStringLiteral("Issued by"), QStringLiteral("Valid from"),
                         QStringLiteral("Valid to")});
  for (PCCERT_CONTEXT cert : certs) {
    CERT_INFO* info = cert->pCertInfo;
    new QTreeWidgetItem(list, {NameText(c, &info->Subject), NameText(c, &info->Issuer), TimeText(info->NotBefore),
                               TimeText(info->NotAfter)});
  }
  list->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  if (!certs.empty()) list->setCurrentItem(list->topLevelItem(0));
  layout->addWidget(list);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  QObject::connect(list, &QTreeWidget::itemDoubleClicked, &dialog, &QDialog::accept);
  layout->addWidget(buttons);
  dialog.resize(640, 320);
  if (dialog.exec() != QDialog::Accepted || !list->currentItem()) return -1;
  return list->indexOfTopLevelItem(list->currentItem());
}

}  // namespace

CX_EXPORT PCCERT_CONTEXT CAPI_CALL CryptUIDlgSelectCertificateFromStore(HCERTSTORE hCertStore, void* hwnd,
                                                                      const char16_t* pwszTitle,
                                                                      const char16_t* pwszDisplayString,
                                                                      DWORD dwDontUseColumn, DWORD dwFlags,
                                                                      void* pvReserved) {
  try {
    TCrypt32 c;
    if (!hCertStore || !BindCrypt32(c)) {
      plat::SetLastError(CAPI_ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    std::vector<PCCERT_CONTEXT> certs = StoreCertificates(c, hCertStore);
    int chosen = -1;
    if (const char* autoSetting = std::getenv("CX_CRYPTUI_AUTO")) {
      const std::string_view s(autoSetting);
      if (s.substr(0, 6) == "index:") {
        const long n = std::strtol(autoSetting + 6, nullptr, 10);
        if (n >= 1 && size_t(n) <= certs.size()) chosen = int(n - 1);
      }
    } else {
      chosen = ChooseInWindow(c, certs, pwszTitle, pwszDisplayString);
    }
    PCCERT_CONTEXT result = chosen >= 0 ? certs[size_t(chosen)] : nullptr;
    FreeAll(c, certs, result);
    if (!result) plat::SetLastError(CAPI_ERROR_CANCELLED);
    return result;
  } CX_CATCH_ALL {
    plat::SetLastError(CAPI_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}
