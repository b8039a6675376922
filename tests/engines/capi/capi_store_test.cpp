// Key containers, the system store "MY", certificate selection, PFX import,
// key names and key password changes of the CryptoAPI engine over the
// stand-in, through the engine's Import and ExportObject handlers: openssl
// makes the certificates, keys and PFX files and verifies what the engine
// signs with the keys it wrote; capitool lists containers and "MY"; Python
// computes the Base64 of the selection texts. Every password comes from a
// test callback, the selection dialog answers through CX_CRYPTUI_AUTO.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "capi2_h.h"
#include "ce_capi2.h"
#include "cx_datatypes.h"
#include "platform/platform.h"
#include "../../support/openssl_shell.h"
#include "capi_password_answers.h"
#include "capi_home.h"

namespace {

using cxtest::Shell;

constexpr char kGost[] = "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider";
constexpr char kRsa[] = "Microsoft Enhanced Cryptographic Provider v1.0";
constexpr char kToken[] = "GOST R 34.10-2001 eToken CSP";

std::u16string U(const std::string& s) { return plat::Utf8ToUtf16(s); }
std::string A(const std::u16string& s) { return plat::Utf16ToUtf8(s); }

using capitest::Answer;
using capitest::gAnswers;
using capitest::gPrompts;

// The host's key deletion confirmation: its answer and what it was asked.
int32_t gDeleteAnswer = 0;
std::vector<std::u16string> gDeleteAsked;
int32_t CX_STDCALL ConfirmDelete(const char16_t* aKeyName, void*, int32_t) {
  gDeleteAsked.push_back(aKeyName);
  return gDeleteAnswer;
}

class CapiStore : public ::testing::Test {
  capitest::TCapiHome FHome{"cx_capi_store_"};
 protected:
  void SetUp() override {
    unsetenv("CX_REMOVABLE_DRIVES");
    unsetenv("CX_CRYPTUI_AUTO");
    // A token provider whose containers are on a token in reader "R"; the
    // CA, the users and the data are the same in every case.
    ASSERT_TRUE(FHome.Cached(
        "capi-store",
        "mkdir -p ca ab home && printf 'extendedKeyUsage=clientAuth\\n' > ext.cnf && echo '" + std::string(kToken) +
            ";75;gost2001;reader=R;token=ETOKEN;serial=00AB12' > home/providers.conf"
            " && openssl req -engine gost -x509 -newkey gost2001 -pkeyopt paramset:A -nodes -keyout ca.key"
            " -subj '/CN=Root CA' -days 30 -addext keyUsage=critical,keyCertSign,cRLSign -out ca/ca.cer"
            " && openssl req -engine gost -new -newkey gost2001 -pkeyopt paramset:A -nodes -keyout one.key"
            " -subj '/O=Bank/CN=User One' -out one.csr && openssl x509 -engine gost -req -in one.csr -CA ca/ca.cer"
            " -CAkey ca.key -set_serial 7 -days 10 -extfile ext.cnf -out one.pem"
            " && openssl req -engine gost -new -newkey gost2001 -pkeyopt paramset:A -nodes -keyout two.key"
            " -subj '/CN=Corr Two' -out two.csr && openssl x509 -engine gost -req -in two.csr -CA ca/ca.cer"
            " -CAkey ca.key -set_serial 8 -days 10 -out ab/two.cer"
            " && head -c 3000 /dev/urandom > data.bin"));
    gAnswers.clear();
    gPrompts.clear();
    gDeleteAsked.clear();
    gDeleteAnswer = 0;
    // Every prompt reaches the test's callback, never a keyboard window.
    capi::SetInternalPasswordCallback(nullptr, &Answer);
  }
  void TearDown() override {
    FEngines.clear();
    capi::FreeCryptoAPICache();
    capi::SetInternalPasswordCallback(nullptr, nullptr);
    unsetenv("CX_CRYPTUI_AUTO");
  }

  // A shell command in the test's folder; %s takes aArg.
  std::string Sh(const std::string& aCommand, const char* aArg = nullptr) {
    std::string command = aCommand;
    if (aArg) {
      const size_t at = command.find("%s");
      if (at != std::string::npos) command.replace(at, 2, aArg);
    }
    return Shell("cd '" + FDir + "' && " + command);
  }
  std::string Tool(const std::string& aArgs) { return Sh("'" + std::string(CX_BIN_DIR) + "/capitool' " + aArgs); }
  std::string Containers(const char* aProvider = kGost) {
    return Tool("list --provider '" + std::string(aProvider) + "'");
  }
  void Import(const std::string& aContainer, const std::string& aKey, const std::string& aCert,
              const char* aProvider = kGost) {
    Tool("import --provider '" + std::string(aProvider) + "' --container '" + aContainer + "' --key " + aKey +
         (aCert.empty() ? "" : " --cert " + aCert));
  }

  // An engine of the fixture's user; time-outs 0, so that every key use
  // loads the key again.
  capi::TCryptoAPI20Engine& Engine(const char* aProvider = kGost, const std::u16string& aLocation = u"CN",
                                   const std::string& aCert = "one.pem") {
    FEngines.push_back(std::make_unique<capi::TCryptoAPI20Engine>());
    capi::TCryptoAPI20Engine& e = *FEngines.back();
    e.SetCryptoParamValue(1, U(aProvider).c_str());
    e.SetCryptoParamValue(3, U(FDir + "/" + aCert).c_str());
    e.SetCryptoParamValue(4, U(FDir + "/ca").c_str());
    e.SetCryptoParamValue(5, U(FDir + "/ab").c_str());
    e.SetCryptoParamValue(9, u"0");
    e.SetCryptoParamValue(10, u"0");
    e.SetCryptoParamValue(22, u"CN");
    e.SetCryptoParamValue(23, aLocation.c_str());
    e.SetPasswordRequestEx(&Answer);
    return e;
  }

  // Signs data.bin into aFile with the given answers; 0 when openssl
  // verifies it against the CA folder.
  int32_t Sign(capi::TCryptoAPI20Engine& e, std::vector<std::optional<std::u16string>> aAnswers,
               const std::string& aFile = "s.sig") {
    gAnswers.assign(aAnswers.begin(), aAnswers.end());
    gPrompts.clear();
    const std::vector<uint8_t> data = cxtest::ReadBytes(FDir + "/data.bin");
    std::vector<uint8_t> sig(size_t(e.GetMaxSignatureLength()));
    int32_t size = 0;
    const int32_t r = e.SignData(const_cast<uint8_t*>(data.data()), int32_t(data.size()), sig.data(), size, u"");
    if (r == 0) {
      sig.resize(size_t(size));
      FSignature = sig;
      FILE* f = fopen((FDir + "/" + aFile).c_str(), "wb");
      fwrite(sig.data(), 1, sig.size(), f);
      fclose(f);
    }
    return r;
  }

  std::vector<uint8_t> Bytes(const std::string& aFile) { return cxtest::ReadBytes(FDir + "/" + aFile); }

  // ExportObject with a text answer of at most aRoom bytes.
  int32_t Export(capi::TCryptoAPI20Engine& e, int32_t aType, const void* aParam, int32_t aParamSize, int32_t aFlags,
                 std::vector<uint8_t>& aOut, int32_t aRoom = 65536) {
    aOut.assign(size_t(aRoom), 0xEE);
    int32_t size = aRoom;
    const int32_t r = e.ExportObject(aType, const_cast<void*>(aParam), aParamSize, aFlags, aOut.data(), size);
    aOut.resize(r == 0 ? size_t(std::max(size, 0)) : 0);
    return r;
  }
  static std::string Text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }
  static std::u16string Wide(const std::vector<uint8_t>& v) {
    std::u16string s(v.size() / 2, u'\0');
    std::memcpy(s.data(), v.data(), s.size() * 2);
    return s;
  }

  const std::string FDir = FHome.Dir();
  std::vector<std::unique_ptr<capi::TCryptoAPI20Engine>> FEngines;
  std::vector<uint8_t> FSignature;
};

// Export 43: every container, the one whose key is the certificate's, a
// provider parameter per container; the size protocol; Export 44 reads the
// certificate kept in a container; Export 47 the key name (SHA-1 of the key
// bits, as openssl computes it), Export 48 the provider's version, Export 50
// the key algorithm of a certificate and of the user's own.
TEST_F(CapiStore, ContainersCertificatesAndKeyNames) {
  Import("User One", "one.key", "one.pem");
  Import("Bare", "two.key", "");
  capi::TCryptoAPI20Engine& e = Engine();
  std::vector<uint8_t> out;

  ASSERT_EQ(Export(e, CX_EXPORT_CONTAINER_NAMES_LIST, nullptr, 0, 0, out), 0);
  std::u16string names = Wide(out);
  EXPECT_TRUE(names == u"User One\r\nBare\r\n" || names == u"Bare\r\nUser One\r\n") << A(names);
  // The need is the text with its zero character; the size after the copy
  // one byte less.
  int32_t size = 0;
  ASSERT_EQ(e.ExportObject(CX_EXPORT_CONTAINER_NAMES_LIST, nullptr, 0, 0, nullptr, size), 0);
  EXPECT_EQ(size, int32_t(names.size() + 1) * 2);
  EXPECT_EQ(int32_t(out.size()), size - 1);
  std::vector<uint8_t> small(size_t(size - 1));
  int32_t room = size - 1;
  EXPECT_EQ(e.ExportObject(CX_EXPORT_CONTAINER_NAMES_LIST, nullptr, 0, 0, small.data(), room), CX_CAPI_BAD_PARAMETERS);
  EXPECT_EQ(room, size);
  const std::vector<uint8_t> der = cxtest::ReadBytes(FDir + "/one.pem");
  ASSERT_EQ(Export(e, CX_EXPORT_CONTAINER_NAMES_LIST, der.data(), int32_t(der.size()), 0, out), 0);
  EXPECT_EQ(Wide(out).substr(0, 10), u"User One\r\n");
  ASSERT_EQ(Export(e, CX_EXPORT_CONTAINER_NAMES_LIST, der.data(), int32_t(der.size()), PP_UNIQUE_CONTAINER, out), 0);
  EXPECT_EQ(Wide(out).substr(0, 10), u"User One\r\n");

  // Export 44: the container's certificate, as openssl reads it.
  const std::u16string container = u"User One";
  ASSERT_EQ(Export(e, CX_EXPORT_CERTIFICATES_FROM_CONTAINER, container.c_str(), 0, 0, out), 0);
  ASSERT_EQ(out.size(), Text(out).size());
  FILE* f = fopen((FDir + "/kept.pem").c_str(), "wb");
  fwrite(out.data(), 1, out.size(), f);
  fclose(f);
  EXPECT_EQ(Sh("openssl x509 -in kept.pem -outform DER | sha1sum"), Sh("openssl x509 -in one.pem -outform DER | sha1sum"));
  EXPECT_NE(Export(e, CX_EXPORT_CERTIFICATES_FROM_CONTAINER, u"Bare", 0, 0, out), 0);
  EXPECT_EQ(Export(e, CX_EXPORT_CERTIFICATES_FROM_CONTAINER, nullptr, 0, 0, out), CX_CAPI_BAD_PARAMETERS);

  // Export 47: 40 hexadecimal digits, 82 bytes with the zero character.
  std::string sha = Sh("openssl x509 -engine gost -in one.pem -pubkey -noout"
                       " | openssl pkey -engine gost -pubin -outform DER | tail -c 66 | openssl sha1 -r");
  sha = sha.substr(0, 40);
  for (char& c : sha) c = char(toupper(c));
  ASSERT_EQ(e.ExportObject(CX_EXPORT_KEY_NAME, const_cast<uint8_t*>(der.data()), int32_t(der.size()), 0, nullptr, size),
            0);
  EXPECT_EQ(size, 1024);
  ASSERT_EQ(Export(e, CX_EXPORT_KEY_NAME, der.data(), int32_t(der.size()), 0, out, 1024), 0);
  EXPECT_EQ(out.size(), 82u);
  EXPECT_EQ(A(Wide(out)), sha + std::string(1, '\0'));
  room = 81;
  EXPECT_EQ(e.ExportObject(CX_EXPORT_KEY_NAME, const_cast<uint8_t*>(der.data()), int32_t(der.size()), 0, small.data(),
                           room),
            CX_CAPI_BAD_POINTER_OR_LENGTH);
  EXPECT_EQ(room, 82);

  // Export 48: the platform's PP_VERSION (4.0 for a GOST provider).
  uint32_t version = 0;
  size = sizeof version;
  ASSERT_EQ(e.ExportObject(CX_EXPORT_PROV_VERSION, nullptr, 0, 0, &version, size), 0);
  EXPECT_EQ(size, 4);
  EXPECT_EQ(version, 0x0400u);

  // Export 50: the key algorithm of a given certificate and of the own one.
  ASSERT_EQ(e.ExportObject(CX_EXPORT_PKEY_ALG_OID, nullptr, 0, 0, nullptr, size), 0);
  EXPECT_EQ(size, 128);
  ASSERT_EQ(Export(e, CX_EXPORT_PKEY_ALG_OID, der.data(), int32_t(der.size()), 0, out, 128), 0);
  EXPECT_EQ(Text(out), "1.2.643.2.2.19");
  ASSERT_EQ(Export(e, CX_EXPORT_PKEY_ALG_OID, nullptr, 0, 0, out, 128), 0);
  EXPECT_EQ(Text(out), "1.2.643.2.2.19");

  // Export 55 and 54: subject and issuer as text (characters with the zero).
  char16_t name[256] = {};
  size = 256;
  ASSERT_EQ(e.ExportObject(CX_EXPORT_CERT_NAME, const_cast<uint8_t*>(der.data()), int32_t(der.size()),
                           CERT_SIMPLE_NAME_STR, name, size),
            0);
  EXPECT_EQ(A(name), "Bank, User One");
  EXPECT_EQ(size, 15);
  size = 256;
  ASSERT_EQ(e.ExportObject(CX_EXPORT_CERT_ISSUER_NAME, const_cast<uint8_t*>(der.data()), int32_t(der.size()),
                           CERT_SIMPLE_NAME_STR, name, size),
            0);
  EXPECT_EQ(A(name), "Root CA");
}

// InstallCertsInMyStore: the own certificate goes into its key container
// and, with the key link, into "MY": 1; a second call finds it there: 0; an
// extended key usage the certificate lacks: -2. A container without a
// certificate installs nothing.
TEST_F(CapiStore, InstallCertsInMyStore) {
  Import("User One", "one.key", "");
  Import("Other", "two.key", "");
  capi::TCryptoAPI20Engine& e = Engine();
  EXPECT_EQ(Tool("store-list --store MY"), "");
  ASSERT_EQ(e.InstallCertsInMyStore(nullptr), 1);
  std::string thumb = Sh("openssl x509 -in one.pem -noout -fingerprint -sha1 | cut -d= -f2 | tr -d ':\\n'");
  EXPECT_EQ(Tool("store-list --store MY"), thumb + "\tUser One\t" + kGost + "\n");
  // The certificate is kept in its container now.
  std::vector<uint8_t> out;
  EXPECT_EQ(Export(e, CX_EXPORT_CERTIFICATES_FROM_CONTAINER, u"User One", 0, 0, out), 0);
  EXPECT_EQ(e.InstallCertsInMyStore(nullptr), 0);
  EXPECT_EQ(e.InstallCertsInMyStore(u"1.3.6.1.5.5.7.3.2"), 0);
  EXPECT_EQ(e.InstallCertsInMyStore(u"1.3.6.1.5.5.7.3.4"), -2);
  EXPECT_EQ(e.InstallCertsInMyStore(u"1.3.6.1.5.5.7.3.2;1.3.6.1.5.5.7.3.4"), -2);
  EXPECT_EQ(Tool("store-list --store MY"), thumb + "\tUser One\t" + kGost + "\n");
}

// Export 53: the own certificate with the key link to the container its
// key was loaded from; an empty UID location 20.
TEST_F(CapiStore, InstallSelfCertAndKey) {
  Import("User One", "one.key", "one.pem");
  capi::TCryptoAPI20Engine& e = Engine();
  int32_t size = 0;
  ASSERT_EQ(e.ExportObject(CX_EXPORT_INSTALL_SELF_CERT_AND_KEY, nullptr, 0, 0, nullptr, size), 0);
  std::string thumb = Sh("openssl x509 -in one.pem -noout -fingerprint -sha1 | cut -d= -f2 | tr -d ':\\n'");
  EXPECT_EQ(Tool("store-list --store MY"), thumb + "\tUser One\t" + kGost + "\n");
  e.SetCryptoParamValue(22, u"");
  EXPECT_EQ(e.ExportObject(CX_EXPORT_INSTALL_SELF_CERT_AND_KEY, nullptr, 0, 0, nullptr, size), CX_CAPI_NO_UID_LOCATION);
}

// Export 45: size queries, the selection texts of the store without the
// dialog, the key and subject filters, and the dialog's automatic answers.
TEST_F(CapiStore, SelectCertificate) {
  Import("User One", "one.key", "one.pem");
  capi::TCryptoAPI20Engine& e = Engine();
  int32_t size = 0;
  ASSERT_EQ(e.ExportObject(CX_EXPORT_INSTALL_SELF_CERT_AND_KEY, nullptr, 0, 0, nullptr, size), 0);
  // The one certificate of "MY": its selection text.
  const std::string linked = Sh("python3 -c \"import base64;print(base64.b64encode('User One'.encode('utf-16-le'))"
                                ".decode()+'\\r\\n'+base64.b64encode('" + std::string(kGost) +
                                "'.encode('utf-16-le')).decode(),end='')\"") +
                             "\r\n";
  std::vector<uint8_t> out;
  const std::u16string onlyTitle = u"Choose";
  ASSERT_EQ(Export(e, CX_EXPORT_SELECT_CERTIFICATE, onlyTitle.c_str(), 0, 0, out), 0);
  std::string text = Text(out);
  ASSERT_EQ(text.compare(0, linked.size(), linked), 0) << text;
  FILE* f = fopen((FDir + "/sel.pem").c_str(), "wb");
  fwrite(text.data() + linked.size(), 1, text.size() - linked.size(), f);
  fclose(f);
  EXPECT_EQ(Sh("openssl x509 -in sel.pem -outform DER | sha1sum"), Sh("openssl x509 -in one.pem -outform DER | sha1sum"));
  const std::string first = text;

  // A second certificate, without a key.
  Tool("store-add --store MY --cert ab/two.cer");
  ASSERT_EQ(e.ExportObject(CX_EXPORT_SELECT_CERTIFICATE, nullptr, 0, 0, nullptr, size), 0);
  EXPECT_EQ(size, 2 * 8192);
  ASSERT_EQ(e.ExportObject(CX_EXPORT_SELECT_CERTIFICATE, nullptr, 0, 1, nullptr, size), 0);
  EXPECT_EQ(size, 8192);
  ASSERT_EQ(e.ExportObject(CX_EXPORT_SELECT_CERTIFICATE, nullptr, 0, 2, nullptr, size), 0);
  EXPECT_EQ(size, 8192);
  ASSERT_EQ(Export(e, CX_EXPORT_SELECT_CERTIFICATE, nullptr, 0, 0, out), 0);
  text = Text(out);
  // The texts are joined by CR LF CR LF after the first one's PEM.
  const size_t end = text.find("-----END CERTIFICATE-----");
  ASSERT_NE(end, std::string::npos);
  const size_t gap = end + 25;
  ASSERT_EQ(text.substr(gap, 4), "\r\n\r\n");
  EXPECT_TRUE(text.substr(0, gap) == first || text.substr(gap + 4) == first);
  // Without a key link: two empty name lines.
  EXPECT_TRUE(text.compare(0, 4, "\r\n\r\n") == 0 || text.substr(gap + 4, 4) == "\r\n\r\n");
  ASSERT_EQ(Export(e, CX_EXPORT_SELECT_CERTIFICATE, nullptr, 0, 2, out), 0);
  EXPECT_EQ(Text(out), first);

  // The subject filter: every non-empty field must match, case aside.
  for (int n : {13, 14, 15, 16, 17, 18}) e.SetCryptoParamValue(n, u"");
  e.SetCryptoParamValue(12, u"user one");
  ASSERT_EQ(e.ExportObject(CX_EXPORT_SELECT_CERTIFICATE, nullptr, 0, 4, nullptr, size), 0);
  EXPECT_EQ(size, 8192);
  ASSERT_EQ(Export(e, CX_EXPORT_SELECT_CERTIFICATE, nullptr, 0, 4, out), 0);
  EXPECT_EQ(Text(out), first);
  e.SetCryptoParamValue(33, u"7701234567");
  ASSERT_EQ(e.ExportObject(CX_EXPORT_SELECT_CERTIFICATE, nullptr, 0, 4, nullptr, size), 0);
  EXPECT_EQ(size, 0);
  e.SetCryptoParamValue(33, u"");

  // A short buffer: the need and 2.
  int32_t room = int32_t(first.size());
  std::vector<uint8_t> small(first.size());
  EXPECT_EQ(e.ExportObject(CX_EXPORT_SELECT_CERTIFICATE, nullptr, 0, 2, small.data(), room), CX_CAPI_BAD_PARAMETERS);
  EXPECT_EQ(room, int32_t(first.size()) + 1);
  // A store that does not exist.
  const std::u16string nowhere = u"t|d|NOWHERE";
  EXPECT_NE(Export(e, CX_EXPORT_SELECT_CERTIFICATE, nowhere.c_str(), 0, 0, out), 0);

#ifdef CX_HAVE_CRYPTUI
  // The dialog: cancelled gives an empty text; "index:1" the first
  // certificate of the store offered.
  setenv("CX_CRYPTUI_AUTO", "cancel", 1);
  ASSERT_EQ(Export(e, CX_EXPORT_SELECT_CERTIFICATE, nullptr, 0, 1, out), 0);
  EXPECT_EQ(Text(out), "");
  setenv("CX_CRYPTUI_AUTO", "index:1", 1);
  ASSERT_EQ(Export(e, CX_EXPORT_SELECT_CERTIFICATE, nullptr, 0, 1, out), 0);
  EXPECT_EQ(Text(out), text.substr(0, gap));
  ASSERT_EQ(Export(e, CX_EXPORT_SELECT_CERTIFICATE, nullptr, 0, 1 | 2, out), 0);
  EXPECT_EQ(Text(out), first);
#endif
}

// Export 46 with a GOST PFX (GOST password-based encryption, md_gost94
// MAC): key files, the user certificate, the chain as cert_<n>.cer, the
// provider answered, no container left; the key files then sign, and
// openssl verifies the signature against the chain written.
TEST_F(CapiStore, PfxImportGost) {
  Sh("openssl pkcs12 -engine gost -export -inkey one.key -in one.pem -certfile ca/ca.cer -keypbe gost89"
     " -certpbe gost89 -macalg md_gost94 -passout pass:pfxpass -out one.pfx");
  const std::vector<uint8_t> pfx = Bytes("one.pfx");
  capi::TCryptoAPI20Engine& e = Engine(kGost, U("DISK:" + FDir + "/keys"), "out/self.cer");
  e.SetCryptoParamValue(4, U(FDir + "/chain").c_str());
  const std::string before = Containers();
  std::vector<uint8_t> out;
  int32_t size = 0;
  ASSERT_EQ(e.ExportObject(CX_EXPORT_FROM_PFX, const_cast<uint8_t*>(pfx.data()), int32_t(pfx.size()), 0, nullptr,
                           size),
            0);
  EXPECT_EQ(size, 1024);
  gAnswers = {u"pfxpass", u"keypass", u"keypass"};
  ASSERT_EQ(Export(e, CX_EXPORT_FROM_PFX, pfx.data(), int32_t(pfx.size()), 0, out, 1024), 0);
  EXPECT_EQ(Wide(out), U(kGost) + u'\0');
  ASSERT_EQ(gPrompts.size(), 3u);
  EXPECT_EQ(gPrompts[0], u"Введите пароль для импорта файла PFX/PKCS#12");
  EXPECT_EQ(Containers(), before);
  EXPECT_EQ(Sh("openssl x509 -in out/self.cer -outform DER | sha1sum"),
            Sh("openssl x509 -in one.pem -outform DER | sha1sum"));
  EXPECT_EQ(Sh("openssl x509 -in chain/cert_2.cer -outform DER | sha1sum"),
            Sh("openssl x509 -in ca/ca.cer -outform DER | sha1sum"));
  EXPECT_EQ(Sh("ls keys | wc -l"), "2\n");
  EXPECT_EQ(Sh("stat -c %a keys/*.key keys/*.mk"), "600\n600\n");

  // The key files sign with their password.
  capi::TCryptoAPI20Engine& s = Engine(kGost, U("DISK:" + FDir + "/keys"), "out/self.cer");
  s.SetCryptoParamValue(4, U(FDir + "/chain").c_str());
  ASSERT_EQ(Sign(s, {u"keypass"}), 0);
  Sh("openssl cms -verify -engine gost -binary -inform DER -in s.sig -content data.bin -CAfile chain/cert_2.cer"
     " -purpose any -out /dev/null");
  // The key cache's temporary container goes with the cache.
  s.ResetAllKeys();
  EXPECT_EQ(Containers(), before);
}

// Export 46 with an RSA PFX of openssl's defaults (AES): the key files sign
// through the RSA provider and openssl verifies.
TEST_F(CapiStore, PfxImportRsa) {
  Sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout rca.key -subj '/CN=RSA Root' -days 30"
     " -addext keyUsage=critical,keyCertSign,cRLSign -out rca.pem"
     " && openssl req -new -newkey rsa:2048 -nodes -keyout r.key -subj '/CN=Rsa User' -out r.csr"
     " && openssl x509 -req -in r.csr -CA rca.pem -CAkey rca.key -set_serial 9 -days 10 -out r.pem"
     " && openssl pkcs12 -export -inkey r.key -in r.pem -certfile rca.pem -passout pass:pw -out r.pfx");
  const std::vector<uint8_t> pfx = Bytes("r.pfx");
  capi::TCryptoAPI20Engine& e = Engine(kRsa, U("DISK:" + FDir + "/rkeys"), "rout/self.cer");
  e.SetCryptoParamValue(4, U(FDir + "/rchain").c_str());
  e.SetCryptoParamValue(6, u"SHA1");
  const std::string before = Containers(kRsa);
  std::vector<uint8_t> out;
  gAnswers = {u"pw", u"rsakeys", u"rsakeys"};
  ASSERT_EQ(Export(e, CX_EXPORT_FROM_PFX, pfx.data(), int32_t(pfx.size()), 0, out, 1024), 0);
  EXPECT_EQ(Wide(out), U(kRsa) + u'\0');
  EXPECT_EQ(Containers(kRsa), before);
  EXPECT_EQ(Sh("ls rchain"), "cert_2.cer\n");
  ASSERT_EQ(Sign(e, {u"rsakeys"}), 0);
  Sh("openssl cms -verify -binary -inform DER -in s.sig -content data.bin -CAfile rchain/cert_2.cer"
     " -purpose any -out /dev/null");
}

// Export 46's refusals: paths, the blob, the password prompts, a PFX
// without a key; no container is left behind by any of them.
TEST_F(CapiStore, PfxImportRefusals) {
  Sh("openssl pkcs12 -engine gost -export -inkey one.key -in one.pem -keypbe gost89 -certpbe gost89"
     " -macalg md_gost94 -passout pass:pfxpass -out one.pfx"
     " && openssl pkcs12 -export -nokeys -in ca/ca.cer -passout pass:pfxpass -out nokey.pfx");
  const std::vector<uint8_t> pfx = Bytes("one.pfx");
  const std::vector<uint8_t> nokey = Bytes("nokey.pfx");
  const std::string before = Containers();
  std::vector<uint8_t> out;
  capi::TCryptoAPI20Engine& e = Engine(kGost, U("DISK:" + FDir + "/keys"), "out/self.cer");
  struct TCase {
    const char* What;
    std::vector<std::optional<std::u16string>> Answers;
    const std::vector<uint8_t>* Blob;
    int32_t Code;
  };
  const std::vector<uint8_t> junk(100, 0x30);
  const std::vector<TCase> cases = {
      {"not a PFX", {u"pfxpass"}, &junk, CX_CAPI_BAD_PKCS12},
      {"password cancelled", {std::nullopt}, &pfx, CX_CAPI_BAD_PARAMETERS},
      {"empty password", {u""}, &pfx, CX_CAPI_BAD_PARAMETERS},
      {"new key password cancelled", {u"pfxpass", std::nullopt}, &pfx, CX_CAPI_CANCELLED},
      {"no key", {u"pfxpass"}, &nokey, CX_CAPI_NO_KEY_IN_PKCS12},
  };
  for (const TCase& c : cases) {
    gAnswers.assign(c.Answers.begin(), c.Answers.end());
    EXPECT_EQ(Export(e, CX_EXPORT_FROM_PFX, c.Blob->data(), int32_t(c.Blob->size()), 0, out, 1024), c.Code) << c.What;
    EXPECT_EQ(Containers(), before) << c.What;
    EXPECT_EQ(Containers(kRsa), "") << c.What;
  }
  // A wrong password: the platform's code, nothing imported.
  gAnswers = {u"wrong"};
  EXPECT_NE(Export(e, CX_EXPORT_FROM_PFX, pfx.data(), int32_t(pfx.size()), 0, out, 1024), 0);
  EXPECT_FALSE(plat::FileExists(U(FDir + "/keys")));
  EXPECT_EQ(Containers(), before);
  // The paths and the blob are checked before anybody is asked.
  gPrompts.clear();
  EXPECT_EQ(Export(e, CX_EXPORT_FROM_PFX, nullptr, 0, 0, out, 1024), CX_CAPI_BAD_PARAMETERS);
  e.SetCryptoParamValue(23, u"CN");
  EXPECT_EQ(Export(e, CX_EXPORT_FROM_PFX, pfx.data(), int32_t(pfx.size()), 0, out, 1024), CX_CAPI_BAD_PARAMETERS);
  e.SetCryptoParamValue(23, U("DISK:" + FDir + "/keys").c_str());
  e.SetCryptoParamValue(3, u"");
  EXPECT_EQ(Export(e, CX_EXPORT_FROM_PFX, pfx.data(), int32_t(pfx.size()), 0, out, 1024), CX_CAPI_BAD_PARAMETERS);
  EXPECT_TRUE(gPrompts.empty());
}

// Export 46's answer buffer is checked before any prompt: one too small for
// the longest provider name an import can answer gives 23 with that need,
// asks nobody and writes nothing, and the same call with that need then
// imports.
TEST_F(CapiStore, PfxImportBufferCheckedFirst) {
  Sh("openssl pkcs12 -engine gost -export -inkey one.key -in one.pem -certfile ca/ca.cer -keypbe gost89"
     " -certpbe gost89 -macalg md_gost94 -passout pass:pfxpass -out one.pfx");
  const std::vector<uint8_t> pfx = Bytes("one.pfx");
  capi::TCryptoAPI20Engine& e = Engine(kGost, U("DISK:" + FDir + "/keys"), "out/self.cer");
  e.SetCryptoParamValue(4, U(FDir + "/chain").c_str());
  const std::string before = Containers();
  const int32_t need = int32_t(std::u16string_view(CP_GR3410_2012_STRONG_PROV_W).size() + 1) * 2;
  std::vector<uint8_t> out;
  // Too small for any name, and big enough for this key's name only.
  for (const int32_t room : {40, int32_t(sizeof kGost) * 2}) {
    gAnswers = {u"pfxpass", u"keypass", u"keypass"};
    gPrompts.clear();
    out.assign(size_t(room), 0xEE);
    int32_t size = room;
    EXPECT_EQ(e.ExportObject(CX_EXPORT_FROM_PFX, const_cast<uint8_t*>(pfx.data()), int32_t(pfx.size()), 0,
                             out.data(), size),
              CX_CAPI_BAD_POINTER_OR_LENGTH)
        << room;
    EXPECT_EQ(size, need) << room;
    EXPECT_TRUE(gPrompts.empty()) << room;
    EXPECT_EQ(out, std::vector<uint8_t>(size_t(room), 0xEE)) << room;
    EXPECT_FALSE(plat::FileExists(U(FDir + "/keys"))) << room;
    EXPECT_FALSE(plat::FileExists(U(FDir + "/out/self.cer"))) << room;
    EXPECT_FALSE(plat::FileExists(U(FDir + "/chain"))) << room;
    EXPECT_EQ(Containers(), before) << room;
  }
  gAnswers = {u"pfxpass", u"keypass", u"keypass"};
  gPrompts.clear();
  ASSERT_EQ(Export(e, CX_EXPORT_FROM_PFX, pfx.data(), int32_t(pfx.size()), 0, out, need), 0);
  EXPECT_EQ(Wide(out), U(kGost) + u'\0');
  EXPECT_EQ(gPrompts.size(), 3u);
  EXPECT_EQ(Sh("ls keys | wc -l"), "2\n");
  EXPECT_TRUE(plat::FileExists(U(FDir + "/out/self.cer")));
  EXPECT_EQ(Containers(), before);
}

// Export 49: a new password for key files; the old one then gives 99, the
// new one signs; a cancelled prompt leaves the files as they were; an empty
// new password leaves no ".mk"; keys not on disk 98 without a prompt. No
// temporary container and no work folder is left.
TEST_F(CapiStore, SetKeyNewPassword) {
  Import("User One", "one.key", "one.pem");
  Sh("openssl pkcs12 -engine gost -export -inkey one.key -in one.pem -keypbe gost89 -certpbe gost89"
     " -macalg md_gost94 -passout pass:p -out one.pfx");
  const std::vector<uint8_t> pfx = Bytes("one.pfx");
  const std::string keys = FDir + "/keys";
  capi::TCryptoAPI20Engine& e = Engine(kGost, U("DISK:" + keys));
  std::vector<uint8_t> out;
  gAnswers = {u"p", u"old", u"old"};
  ASSERT_EQ(Export(e, CX_EXPORT_FROM_PFX, pfx.data(), int32_t(pfx.size()), 0, out, 1024), 0);
  const std::string before = Containers();
  const std::string files = Sh("ls keys");
  const std::string base = keys + "/" + files.substr(0, 40);

  // Cancelled at the new password: the files are untouched.
  const std::vector<uint8_t> oldKey = cxtest::ReadBytes(base + ".key"), oldMk = cxtest::ReadBytes(base + ".mk");
  gAnswers = {u"old", std::nullopt};
  int32_t size = 0;
  EXPECT_EQ(e.ExportObject(CX_EXPORT_SET_KEY_NEW_PASSWORD, nullptr, 0, 0, nullptr, size), CX_CAPI_CANCELLED);
  EXPECT_EQ(cxtest::ReadBytes(base + ".key"), oldKey);
  EXPECT_EQ(cxtest::ReadBytes(base + ".mk"), oldMk);
  EXPECT_EQ(Sh("ls keys"), files);
  EXPECT_EQ(Containers(), before);
  // A wrong old password.
  gAnswers = {u"bad"};
  EXPECT_EQ(e.ExportObject(CX_EXPORT_SET_KEY_NEW_PASSWORD, nullptr, 0, 0, nullptr, size), CX_CAPI_BAD_PASSWORD);
  EXPECT_EQ(Containers(), before);

  gAnswers = {u"old", u"new", u"new"};
  ASSERT_EQ(e.ExportObject(CX_EXPORT_SET_KEY_NEW_PASSWORD, nullptr, 0, 0, nullptr, size), 0);
  ASSERT_EQ(gPrompts.size() >= 3, true);
  EXPECT_EQ(gPrompts[gPrompts.size() - 3].substr(0, 33), u"Введите старый пароль для ключей ");
  EXPECT_EQ(gPrompts[gPrompts.size() - 2].substr(0, 32), u"Задайте новый пароль для ключей ");
  EXPECT_EQ(Sh("ls keys"), files);
  EXPECT_EQ(Sh("stat -c %a keys/*"), "600\n600\n");
  EXPECT_EQ(Containers(), before);
  EXPECT_EQ(Sign(e, {u"old"}), CX_CAPI_BAD_PASSWORD);
  ASSERT_EQ(Sign(e, {u"new"}), 0);
  Sh("openssl cms -verify -engine gost -binary -inform DER -in s.sig -content data.bin -CAfile ca/ca.cer"
     " -purpose any -out /dev/null");
  e.ResetAllKeys();

  // An empty new password: no ".mk", no prompt to sign.
  gAnswers = {u"new", u""};
  ASSERT_EQ(e.ExportObject(CX_EXPORT_SET_KEY_NEW_PASSWORD, nullptr, 0, 0, nullptr, size), 0);
  EXPECT_EQ(Sh("ls keys"), files.substr(0, 45));
  ASSERT_EQ(Sign(e, {}), 0);
  EXPECT_TRUE(gPrompts.empty());
  e.ResetAllKeys();
  EXPECT_EQ(Containers(), before);

  // The backup folder cannot be made (a file is in its way): 6, and the
  // key files stay as they were.
  const std::vector<uint8_t> plainKey = cxtest::ReadBytes(base + ".key");
  Sh("touch keys/bak");
  gAnswers = {u"x", u"x"};
  EXPECT_EQ(e.ExportObject(CX_EXPORT_SET_KEY_NEW_PASSWORD, nullptr, 0, 0, nullptr, size), CX_CAPI_FILE_OPERATION);
  EXPECT_EQ(cxtest::ReadBytes(base + ".key"), plainKey);
  EXPECT_FALSE(plat::FileExists(U(base + ".mk")));
  EXPECT_EQ(Containers(), before);
  Sh("rm keys/bak");
  // Without the own certificate: 24 before any prompt.
  e.SetCryptoParamValue(3, u"");
  gPrompts.clear();
  EXPECT_EQ(e.ExportObject(CX_EXPORT_SET_KEY_NEW_PASSWORD, nullptr, 0, 0, nullptr, size), CX_CAPI_NO_USER_CERT);
  EXPECT_TRUE(gPrompts.empty());

  // Keys in a container: 98 before any prompt; an empty UID location 20.
  capi::TCryptoAPI20Engine& c = Engine();
  gPrompts.clear();
  EXPECT_EQ(c.ExportObject(CX_EXPORT_SET_KEY_NEW_PASSWORD, nullptr, 0, 0, nullptr, size), CX_CAPI_NO_PASSWORD_CHANGE);
  EXPECT_TRUE(gPrompts.empty());
  c.SetCryptoParamValue(22, u" ");
  EXPECT_EQ(c.ExportObject(CX_EXPORT_SET_KEY_NEW_PASSWORD, nullptr, 0, 0, nullptr, size), CX_CAPI_NO_UID_LOCATION);
}

// Import 17: the host's confirmation decides; without a callback the own
// key container is deleted.
TEST_F(CapiStore, DeleteSelfKey) {
  Import("User One", "one.key", "one.pem");
  Import("Keep", "two.key", "ab/two.cer");
  capi::TCryptoAPI20Engine& e = Engine();
  const std::string both = Containers();
  ASSERT_NE(both.find("User One"), std::string::npos);
  ASSERT_EQ(e.Import(CX_IMPORT_DEL_KEY_REQUEST_FUNC, 0, reinterpret_cast<void*>(&ConfirmDelete), 0), 0);
  gDeleteAnswer = 0;
  EXPECT_EQ(e.Import(CX_IMPORT_DELETE_SELF_KEY, 0, nullptr, 0), 0);
  EXPECT_EQ(gDeleteAsked, std::vector<std::u16string>{u"User One"});
  EXPECT_EQ(Containers(), both);
  // Signing still works: nothing was deleted.
  EXPECT_EQ(Sign(e, {}), 0);
  ASSERT_EQ(e.Import(CX_IMPORT_DEL_KEY_REQUEST_FUNC, 0, nullptr, 0), 0);
  EXPECT_EQ(e.Import(CX_IMPORT_DELETE_SELF_KEY, 0, nullptr, 0), 0);
  EXPECT_EQ(Containers(), "Keep\n");
  EXPECT_NE(Sign(e, {}), 0);
  e.SetCryptoParamValue(22, u"");
  EXPECT_EQ(e.Import(CX_IMPORT_DELETE_SELF_KEY, 0, nullptr, 0), CX_CAPI_NO_UID_LOCATION);
}

// Export 52: the reader of a token signature; a signature made without a
// reader gives an empty text; a short buffer 23, no signature 23.
TEST_F(CapiStore, SignReader) {
  Import("User One", "one.key", "one.pem", kToken);
  capi::TCryptoAPI20Engine& t = Engine(kToken);
  ASSERT_EQ(Sign(t, {}), 0);
  const std::vector<uint8_t> tokenSig = FSignature;
  std::vector<uint8_t> out;
  int32_t size = 0;
  ASSERT_EQ(t.ExportObject(CX_EXPORT_SIGN_READER, const_cast<uint8_t*>(tokenSig.data()), int32_t(tokenSig.size()), 0,
                           nullptr, size),
            0);
  EXPECT_EQ(size, 255);
  ASSERT_EQ(Export(t, CX_EXPORT_SIGN_READER, tokenSig.data(), int32_t(tokenSig.size()), 0, out, 255), 0);
  EXPECT_EQ(Text(out), "R");
  char small[1];
  size = 1;
  EXPECT_EQ(t.ExportObject(CX_EXPORT_SIGN_READER, const_cast<uint8_t*>(tokenSig.data()), int32_t(tokenSig.size()), 0,
                           small, size),
            CX_CAPI_BAD_POINTER_OR_LENGTH);
  EXPECT_EQ(size, 2);
  EXPECT_EQ(Export(t, CX_EXPORT_SIGN_READER, nullptr, 0, 0, out, 255), CX_CAPI_BAD_POINTER_OR_LENGTH);

  Import("User One", "one.key", "one.pem");
  capi::TCryptoAPI20Engine& g = Engine();
  ASSERT_EQ(Sign(g, {}), 0);
  ASSERT_EQ(Export(g, CX_EXPORT_SIGN_READER, FSignature.data(), int32_t(FSignature.size()), 0, out, 255), 0);
  EXPECT_EQ(Text(out), "");
}

}  // namespace
