// The certificate selection library Cryptui.so (built with the Qt parts):
// the automatic answers of CX_CRYPTUI_AUTO choose the n-th certificate of
// a store of advapi32.so or none, without a window; with Qt's offscreen
// platform the window lists the store and its OK button chooses the first.
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include <cstdlib>
#include <string>

#include "capi_api.h"
#include "capi_test_util.h"
#include "cryptui_api.h"

namespace {

using cxtest::Library;
using cxtest::files::Bytes;
using cxtest::files::ReadFile;
using cxtest::files::Shell;

class Cryptui : public ::testing::Test {
 protected:
  cxtest::TTempFolder tmp;
  Library capi{cxtest::LibraryPath("advapi32.so")};
  Library ui{cxtest::LibraryPath("Cryptui.so")};
  HCERTSTORE store = nullptr;
  std::vector<Bytes> ders;

  void SetUp() override {
    CAPI_BIND(capi, CertOpenStore);
    // The memory store starts empty, so each test that needs certificates calls Fill first.
    store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_NE(store, nullptr);
    for (const char* cn : {"First", "Second"}) {
      int rc = 0;
      // Shell reports openssl's exit status in rc; a non-zero status fails SetUp, and then the
      // test body does not run. The CN is also the output file's name, so ders[0] holds "First"
      // and ders[1] holds "Second".
      Shell("cd " + tmp.Path() + " && openssl req -x509 -newkey rsa:1024 -nodes -keyout k.pem -subj /CN=" + cn +
                " -days 2 -outform DER -out " + cn + ".der",
            &rc);
      ASSERT_EQ(rc, 0);
      ders.push_back(ReadFile(tmp / (std::string(cn) + ".der")));
    }
  }
  void TearDown() override {
    CAPI_BIND(capi, CertCloseStore);
    if (store) CertCloseStore(store, 0);
    // Cleared so that a setting from one test does not reach the next test in the same process.
    unsetenv("CX_CRYPTUI_AUTO");
  }
  void Fill() {
    CAPI_BIND(capi, CertCreateCertificateContext);
    CAPI_BIND(capi, CertAddCertificateContextToStore);
    CAPI_BIND(capi, CertFreeCertificateContext);
    // Certificates are added in the order of ders, and CERT_STORE_ADD_ALWAYS adds them without
    // looking for duplicates; the tests match the chosen certificate against ders by that order.
    for (const Bytes& d : ders) {
      PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, d.data(), DWORD(d.size()));
      ASSERT_NE(c, nullptr);
      ASSERT_TRUE(CertAddCertificateContextToStore(store, c, CERT_STORE_ADD_ALWAYS, nullptr));
      CertFreeCertificateContext(c);
    }
  }
  PCCERT_CONTEXT Select() {
    CAPI_BIND(ui, CryptUIDlgSelectCertificateFromStore);
    return CryptUIDlgSelectCertificateFromStore(store, nullptr, u"Title", u"Choose", 0, 0, nullptr);
  }
  // Copies the encoded bytes so they can be compared byte for byte with ders.
  Bytes DerOf(PCCERT_CONTEXT c) { return Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded); }
};

TEST_F(Cryptui, AutomaticAnswersChooseWithoutWindow) {
  CAPI_BIND(capi, CertFreeCertificateContext);
  Fill();
  struct {
    const char* Setting;
    int Chosen;  // index into ders, -1 for none
  } cases[] = {{"index:1", 0}, {"index:2", 1}, {"index:3", -1}, {"index:0", -1}, {"cancel", -1}};
  for (const auto& c : cases) {
    setenv("CX_CRYPTUI_AUTO", c.Setting, 1);
    PCCERT_CONTEXT chosen = Select();
    if (c.Chosen < 0) {
      EXPECT_EQ(chosen, nullptr) << c.Setting;
      continue;
    }
    ASSERT_NE(chosen, nullptr) << c.Setting;
    EXPECT_EQ(DerOf(chosen), ders[size_t(c.Chosen)]);
    // Only non-null results are freed; the null cases take the continue above.
    CertFreeCertificateContext(chosen);
  }
}

TEST_F(Cryptui, WindowListsStoreAndReturnsChoice) {
  CAPI_BIND(capi, CertFreeCertificateContext);
  Fill();
  // Set before the QApplication exists, so no display is needed.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int argc = 1;
  static char arg0[] = "cryptui_tests";
  static char* argv[] = {arg0, nullptr};
  // Static, because Qt needs argc and argv to stay valid for the application's whole life. The
  // application is made once per process and never deleted, so a repeated run reuses it.
  static QApplication* app = new QApplication(argc, argv);
  (void)app;
  int rows = -1;
  // Select blocks in the dialog's event loop, so this timer fires while the window is open. It
  // stores the row count, selects the second row and presses OK; if no list is found, rows stays
  // -1.
  QTimer::singleShot(200, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* dialog = qobject_cast<QDialog*>(w);
      if (!dialog || !dialog->isVisible()) continue;
      if (auto* list = dialog->findChild<QTreeWidget*>("certificateList")) {
        rows = list->topLevelItemCount();
        list->setCurrentItem(list->topLevelItem(1));
      }
      dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    }
  });
  PCCERT_CONTEXT chosen = Select();
  EXPECT_EQ(rows, 2);
  ASSERT_NE(chosen, nullptr);
  // The returned certificate is the selected second row, not the first one.
  EXPECT_EQ(DerOf(chosen), ders[1]);
  CertFreeCertificateContext(chosen);
}

}  // namespace
