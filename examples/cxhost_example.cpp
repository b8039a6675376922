// Example host program: loads the crypto dispatcher cxhub2x.so from its own
// folder at run time and plays a client and its bank with every engine type
// that runs on one machine, one after the other, each party with an engine
// of that type:
//   openssl  "OpenSSL": RSA-2048 keys certified by an RSA CA of the host;
//   capi     "Ms Crypto API 2.0" with the GOST R 34.10-2001 provider: keys
//            in containers of the CryptoAPI stand-in (under $CX_CAPI_HOME);
//   mpro     "M-Pro v2.x": key sets on disk;
//   ccom     "CryptoCom 32x": key sets on disk, public keys without
//            certificates;
//   token    "ZAZ Token GOST" on the GOST PKCS#11 module: a token for each
//            party in a token folder made for the run ($CX_GOSTP11_DIR).
// For each: the keys are generated through the engine with their requests
// and certified by the host's small CA (made with libcrypto; a GOST CA,
// through OpenSSL's GOST engine, for the GOST engines); the parties exchange
// their certificates or public keys the way the engine does (public-key
// transfers where it has them); the client signs a payment order, the bank
// verifies it and learns the signer, and refuses a changed copy; where the
// engine encrypts, the client encrypts the order for the bank, only the
// bank opens it, and a changed envelope is refused.
// Usage: cxhost_example [folder [engine ...]] with engines among openssl,
// capi, mpro, ccom and token (all by default). The work is done in the
// folder (made when missing; "cxhost_work" in the current folder by
// default), one sub-folder per engine named as above (made again on every
// run), which keeps payment_order.txt, its signature
// (payment_order.txt.p7s for PKCS#7 signatures, DER; payment_order.txt.sig
// for Crypto-COM's own) and ca.pem, the CA certificate, for
// `openssl cms -verify`, and the two parties' folders client/ and bank/.
// The host points CX_CAPI_HOME and CX_GOSTP11_DIR into the work folder and
// names the GOST PKCS#11 module for the token engine in CX_LIBRARY_ALIASES.
// Every step is printed, with the dispatcher's debug lines of a failed one.
// Exit code 0 when every step succeeded, 1 when one failed, 2 when the
// dispatcher cannot be loaded or the folder cannot be used.
#define OPENSSL_SUPPRESS_DEPRECATED  // OpenSSL's GOST engine is an ENGINE
#include <dlfcn.h>
#include <openssl/engine.h>
#include <openssl/obj_mac.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "GostEngine.h"
#include "cx_datatypes.h"
#include "cxhub2x.h"
#include "gostp11_api.h"
#include "mini_ca.h"

namespace fs = std::filesystem;

namespace {

void* gDispatcher;
fs::path gBinDir;
int gFailedSteps;
// The dispatcher's debug lines since the last step, shown when it fails.
std::vector<std::string> gDebugLines;

// The dispatcher's export of that name, typed as cxhub2x.h declares it.
template <class F>
F* Bind(const char* name) {
  void* p = dlsym(gDispatcher, name);
  if (p == nullptr) {
    std::fprintf(stderr, "cxhub2x.so lacks the export %s\n", name);
    std::exit(2);
  }
  return reinterpret_cast<F*>(p);
}
#define CX(name) Bind<decltype(::name)>(#name)

std::string ToUtf8(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size()) c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}
// Path and text as UTF-16 (file names are UTF-8 on Linux).
std::u16string FromUtf8(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    const int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < n && i + size_t(k) < s.size(); ++k) c = (c << 6) | (s[i + size_t(k)] & 0x3F);
    i += size_t(n);
    if (c >= 0x10000) {
      c -= 0x10000;
      out += char16_t(0xD800 + (c >> 10));
      out += char16_t(0xDC00 + (c & 0x3FF));
    } else {
      out += char16_t(c);
    }
  }
  return out;
}
std::u16string U16(const fs::path& p) { return FromUtf8(p.string()); }
// A folder as an engine parameter: with its trailing separator.
std::u16string U16Dir(const fs::path& p) { return FromUtf8(p.string() + "/"); }

void CX_STDCALL OnDebugLine(const char16_t* text) {
  if (gDebugLines.size() < 200) gDebugLines.push_back(ToUtf8(text ? text : u""));
}
void ShowDebugLines() {
  for (const std::string& line : gDebugLines) std::printf("  [debug] %s\n", line.c_str());
  gDebugLines.clear();
}

// Prints a step's result (with the engine's text for a failure code).
bool Step(CxhubEngine* engine, const std::string& what, int32_t code) {
  if (code == 0) {
    std::printf("%-66s ok\n", what.c_str());
    gDebugLines.clear();
    return true;
  }
  std::u16string text(1024, u'\0');
  if (engine != nullptr) CX(GetCryptoErrorString)(engine, code, text.data());
  text.resize(std::char_traits<char16_t>::length(text.c_str()));
  std::printf("%-66s FAILED: code %d %s\n", what.c_str(), code, ToUtf8(text).c_str());
  ShowDebugLines();
  ++gFailedSteps;
  return false;
}
bool Expect(const std::string& what, bool ok) {
  std::printf("%-66s %s\n", what.c_str(), ok ? "ok" : "FAILED");
  if (!ok) {
    ShowDebugLines();
    ++gFailedSteps;
  }
  gDebugLines.clear();
  return ok;
}
void Note(const std::string& text) { std::printf("  %s\n", text.c_str()); }

std::vector<unsigned char> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
bool WriteFile(const fs::path& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), std::streamsize(size));
  return bool(out.flush());
}
bool WriteFile(const fs::path& path, const std::string& data) {
  return WriteFile(path, data.data(), data.size());
}
bool WriteFile(const fs::path& path, const std::vector<unsigned char>& data) {
  return WriteFile(path, data.data(), data.size());
}

// Marks a folder as made by this program, so that a later run may make it
// again.
constexpr char kMarker[] = ".cxhost_example";

// A fresh folder; false when the name is taken by something this program
// did not make.
bool MakeFreshFolder(const fs::path& dir) {
  std::error_code ec;
  if (fs::exists(dir, ec)) {
    if (!fs::exists(dir / kMarker, ec)) {
      std::fprintf(stderr, "%s exists and was not made by this program; choose another folder\n",
                   dir.c_str());
      return false;
    }
    fs::remove_all(dir, ec);
  }
  fs::create_directories(dir, ec);
  return !ec && WriteFile(dir / kMarker, std::string());
}
bool MakeFolders(std::initializer_list<fs::path> dirs) {
  std::error_code ec;
  for (const fs::path& d : dirs)
    if (fs::create_directories(d, ec), ec) return false;
  return true;
}

// The password and PIN callbacks of the host. Keys made here carry no
// password, so the host answers "cancelled" to a password request; the
// tokens made for the run have the PIN below.
CxBool32 CX_STDCALL NoPassword(char16_t*, int32_t) { return 0; }
CxBool32 CX_STDCALL NoKeyPassword(const char16_t*, char16_t*, int32_t) { return 0; }
constexpr char kTokenUserPin[] = "12345678";
constexpr char kTokenSoPin[] = "87654321";
CxBool32 CX_STDCALL GiveTokenPin(const char16_t*, char16_t* buffer, int32_t size) {
  const size_t n = std::strlen(kTokenUserPin);
  if (buffer == nullptr || size <= int32_t(n)) return 0;
  for (size_t i = 0; i < n; ++i) buffer[i] = char16_t(kTokenUserPin[i]);
  buffer[n] = 0;
  return 1;
}

// One side of the exchange: its engine, folder and UID.
struct TParty {
  const char* Role;
  fs::path Dir;
  CxhubEngine* Engine = nullptr;
  std::u16string UID;

  TParty(const char* role, fs::path dir) : Role(role), Dir(std::move(dir)) {}
  ~TParty() {
    if (Engine) CX(DoneCryptoEngine)(Engine);
  }
  TParty(const TParty&) = delete;
  TParty& operator=(const TParty&) = delete;

  std::string Who() const { return Role; }
  bool Open(const char16_t* type) {
    Engine = CX(InitCryptoEngine)(type);
    return Expect(Who() + ": \"" + ToUtf8(type) + "\" engine created", Engine != nullptr);
  }
  bool Set(int32_t number, const std::u16string& value) {
    return Step(Engine, Who() + ": parameter " + std::to_string(number) + " := \"" + ToUtf8(value) + "\"",
                CX(SetCryptoParamValue)(Engine, number, value.c_str()));
  }
  bool Set(int32_t number, const fs::path& value) { return Set(number, U16(value)); }
  bool Set(int32_t number, const char16_t* value) { return Set(number, std::u16string(value)); }
  bool ReadUID() {
    std::u16string uid(size_t(CX(GetMaxUIDLength)(Engine)) + 1, u'\0');
    if (!Step(Engine, Who() + ": its UID", CX(GetCurrentUserUID)(Engine, uid.data()))) return false;
    UID = uid.c_str();
    Note(Who() + " UID: " + ToUtf8(UID));
    return true;
  }
};

// The CA certifies the request the party's engine wrote; the certificate
// is saved (DER, or PEM when asked) as the file given.
bool Certify(TParty& p, const cxdemo::TMiniCa& ca, const fs::path& request, long serial,
             const fs::path& certFile, bool pem = false) {
  const std::vector<unsigned char> bytes = ReadFile(request);
  X509* cert = ca.Issue(std::string(bytes.begin(), bytes.end()), serial, 365);
  const bool ok = Expect(p.Who() + ": the CA certifies the request (" + request.filename().string() + ")",
                         cert != nullptr &&
                             WriteFile(certFile, pem ? cxdemo::Pem(cert) : cxdemo::Der(cert)));
  X509_free(cert);
  return ok;
}

// The sender's certificate goes to the receiver as a signed public-key
// transfer; the receiver reads its UID, checks its signature and takes the
// certificate into its correspondents.
bool SendTransfer(TParty& from, TParty& to) {
  std::vector<char> transfer(size_t(CX(GetMaxPublicKeyTransferSize)(from.Engine)) + 1, '\0');
  if (!Step(from.Engine, from.Who() + ": public-key transfer of its own key for the " + to.Who(),
            CX(ExcludeSelfPublicKeyTransfer)(from.Engine, transfer.data())))
    return false;
  std::u16string uid(size_t(CX(GetMaxUIDLength)(to.Engine)) + 1, u'\0');
  if (!Step(to.Engine, to.Who() + ": UID in the transfer",
            CX(GetUIDByPublicKeyTransfer)(to.Engine, transfer.data(), uid.data())) ||
      !Expect(to.Who() + ": the transfer carries the " + from.Who() + "'s UID", from.UID == uid.c_str()))
    return false;
  return Step(to.Engine, to.Who() + ": transfer's signature checked, the " + from.Who() + "'s key included",
              CX(IncludePublicKeyTransfer)(to.Engine, transfer.data()));
}

// The sender's certificate (or Crypto-COM public-key file) reaches the
// receiver as a file, which the receiver's engine includes among its
// correspondents (IncludePublicKey). Engines that look a signer up among
// the certificates they hold need it before they can check the sender's
// transfers and signatures.
bool SendKeyFile(TParty& from, TParty& to, const fs::path& file, const std::string& what) {
  const fs::path received = to.Dir / (from.Who() + file.extension().string());
  std::error_code ec;
  fs::copy_file(file, received, fs::copy_options::overwrite_existing, ec);
  return Expect(from.Who() + ": its " + what + " file handed to the " + to.Who(), !ec) &&
         Step(to.Engine, to.Who() + ": the " + from.Who() + "'s " + what + " included",
              CX(IncludePublicKey)(to.Engine, U16(received).c_str()));
}

// The order file of an engine's folder.
std::vector<unsigned char> WriteOrder(const fs::path& orderFile) {
  const std::string text =
      "Payment order No 42\nPayer: ACME Ltd\nPayee: Example Bank\nAmount: 1000.00 RUB\n";
  if (!Expect("payment_order.txt written", WriteFile(orderFile, text))) return {};
  return ReadFile(orderFile);
}

// The client signs the payment order, the bank verifies the signature from
// the files it received and refuses a changed copy.
void SignAndVerify(TParty& client, TParty& bank, const fs::path& orderFile, const std::string& kind,
                   const std::string& extension) {
  const std::vector<unsigned char> order = ReadFile(orderFile);
  std::vector<unsigned char> sign(size_t(CX(GetMaxSignatureLength)(client.Engine)));
  int32_t signSize = int32_t(sign.size());
  if (!Step(client.Engine, "client: sign the payment order (" + kind + ")",
            CX(SignData)(client.Engine, order.data(), int32_t(order.size()), sign.data(), &signSize,
                         nullptr)))
    return;
  sign.resize(size_t(signSize));
  const fs::path signFile = orderFile.string() + extension;
  Expect("client: signature saved to " + signFile.filename().string(), WriteFile(signFile, sign));

  const std::vector<unsigned char> data = ReadFile(orderFile);
  const std::vector<unsigned char> signature = ReadFile(signFile);
  std::u16string signer(size_t(CX(GetMaxUIDLength)(bank.Engine)) + 1, u'\0');
  if (Step(bank.Engine, "bank: verify the signature",
           CX(VerifyData)(bank.Engine, data.data(), int32_t(data.size()), signature.data(),
                          int32_t(signature.size()), signer.data()))) {
    Note("signer: " + ToUtf8(signer.c_str()));
    Expect("bank: the signer is the client", client.UID == signer.c_str());
  }
  std::vector<unsigned char> changed = data;
  changed[changed.size() / 2] ^= 0x01;
  std::u16string other(size_t(CX(GetMaxUIDLength)(bank.Engine)) + 1, u'\0');
  const int32_t refused = CX(VerifyData)(bank.Engine, changed.data(), int32_t(changed.size()),
                                         signature.data(), int32_t(signature.size()), other.data());
  Expect("bank: a changed copy of the order is refused (code " + std::to_string(refused) + ")", refused != 0);
}

// What an engine's envelopes promise beyond secrecy.
struct TEnvelopeTraits {
  // The envelope carries an integrity check (a digest or MAC of the data):
  // a changed envelope is refused. CMS EnvelopedData carries none: a
  // changed envelope opens to changed data, which the signature catches.
  bool Integrity = true;
};

// The client encrypts the payment order for the bank; only the bank opens
// it, and a changed envelope does not give back the order.
void EncryptAndDecrypt(TParty& client, TParty& bank, const fs::path& orderFile, const TEnvelopeTraits& traits) {
  const std::vector<unsigned char> order = ReadFile(orderFile);
  std::vector<unsigned char> envelope(order);
  envelope.resize(order.size() + size_t(CX(GetMaxAdditionEx)(client.Engine, bank.UID.c_str())));
  int32_t size = int32_t(order.size());
  if (!Step(client.Engine, "client: encrypt the payment order for the bank",
            CX(EncodeData)(client.Engine, envelope.data(), &size, bank.UID.c_str())))
    return;
  envelope.resize(size_t(size));
  const fs::path encFile = orderFile.string() + ".enc";
  Expect("client: envelope saved to " + encFile.filename().string(), WriteFile(encFile, envelope));

  const std::vector<unsigned char> received = ReadFile(encFile);
  std::vector<unsigned char> opened = received;
  size = int32_t(opened.size());
  // DecodeData names the sender where the engine knows it.
  std::u16string sender(size_t(CX(GetMaxUIDLength)(bank.Engine)) + 1, u'\0');
  if (Step(bank.Engine, "bank: decrypt the payment order",
           CX(DecodeData)(bank.Engine, opened.data(), &size, sender.data()))) {
    opened.resize(size_t(size));
    Expect("bank: the decrypted order equals the client's", opened == order);
  }
  // One byte of the ciphertext changed.
  std::vector<unsigned char> changed = received;
  changed[changed.size() - 5] ^= 0x01;
  size = int32_t(changed.size());
  const int32_t refused = CX(DecodeData)(bank.Engine, changed.data(), &size, sender.data());
  if (traits.Integrity) {
    Expect("bank: a changed copy of the envelope is refused (code " + std::to_string(refused) + ")",
           refused != 0);
  } else {
    const bool same = refused == 0 && std::vector<unsigned char>(changed.begin(), changed.begin() + size) == order;
    Expect(refused != 0 ? "bank: a changed copy of the envelope is refused (code " + std::to_string(refused) + ")"
                        : "bank: a changed copy of the envelope opens to a changed order",
           !same);
    if (refused == 0) Note("(a CMS envelope carries no integrity check of its own: the signature does)");
  }
  std::vector<unsigned char> own = received;
  size = int32_t(own.size());
  std::u16string clientSide(size_t(CX(GetMaxUIDLength)(client.Engine)) + 1, u'\0');
  const int32_t notForClient = CX(DecodeData)(client.Engine, own.data(), &size, clientSide.data());
  Expect("client: cannot open the envelope made for the bank (code " + std::to_string(notForClient) + ")",
         notForClient != 0);
}

// ---- The CAs ----------------------------------------------------------------------------------

// The RSA CA, or a GOST R 34.10-2001 CA (parameter set A, signing with
// GOST R 34.11-94) made through OpenSSL's GOST engine; its certificate is
// saved as ca.pem in the engine's folder.
std::unique_ptr<cxdemo::TMiniCa> MakeCa(const fs::path& dir, bool gost) {
  std::unique_ptr<cxdemo::TMiniCa> ca;
  if (!gost) {
    ca = std::make_unique<cxdemo::TMiniCa>("Example CA");
  } else {
    ENGINE* e = cx::GostEngine();
    EVP_PKEY* key = nullptr;
    const EVP_MD* md = e ? ENGINE_get_digest(e, NID_id_GostR3411_94) : nullptr;
    EVP_PKEY_CTX* ctx = e ? EVP_PKEY_CTX_new_id(NID_id_GostR3410_2001, e) : nullptr;
    if (ctx && EVP_PKEY_keygen_init(ctx) > 0 && EVP_PKEY_CTX_ctrl_str(ctx, "paramset", "A") > 0)
      EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    ca = std::make_unique<cxdemo::TMiniCa>("Example GOST CA", key, md);
  }
  if (!Expect(std::string(gost ? "GOST R 34.10-2001" : "RSA-2048") + " CA certificate made (ca.pem)",
              ca->Ok() && WriteFile(dir / "ca.pem", cxdemo::Pem(ca->Certificate()))))
    return nullptr;
  return ca;
}

// ---- "OpenSSL" --------------------------------------------------------------------------------

// The party's engine makes its RSA-2048 key and request; the CA certifies
// the request; CreateDirStructure places the certificate and the CA's.
bool SetUpSslParty(TParty& p, const cxdemo::TMiniCa& ca, const fs::path& caFile, long serial,
                   const char16_t* commonName, const char16_t* company) {
  if (!p.Open(u"OpenSSL")) return false;
  const fs::path keys = p.Dir / "keys";
  if (!(p.Set(12, u"2048") && p.Set(13, commonName) && p.Set(14, u"") && p.Set(15, company) &&
        p.Set(20, p.Dir / "new.req") && p.Set(21, U16Dir(keys))) ||
      !Step(p.Engine, p.Who() + ": new RSA-2048 key and its request", CX(GenerateNewSEK)(p.Engine)) ||
      !Certify(p, ca, p.Dir / "new.req", serial, p.Dir / "issued.cer"))
    return false;
  // The engine's folders; both engines sign PKCS#7 (sign mode "4").
  if (!(p.Set(1, U16Dir(keys)) && p.Set(2, p.Dir / "self.cer") && p.Set(3, p.Dir / "abonents") &&
        p.Set(4, p.Dir / "ca") && p.Set(5, p.Dir / "crl") && p.Set(22, u"4") && p.Set(8, u"RC4")) ||
      !MakeFolders({p.Dir / "crl"}) ||
      !Step(p.Engine, p.Who() + ": place its certificate and the CA's",
            CX(CreateDirStructure)(p.Engine, U16(p.Dir / "issued.cer").c_str(), U16(caFile).c_str())))
    return false;
  return p.ReadUID();
}

void RunSsl(const fs::path& dir) {
  const auto ca = MakeCa(dir, false);
  if (!ca) return;
  TParty client("client", dir / "client"), bank("bank", dir / "bank");
  if (!MakeFolders({client.Dir, bank.Dir}) ||
      !SetUpSslParty(client, *ca, dir / "ca.pem", 0x83, u"Client 1", u"ACME Ltd") ||
      !SetUpSslParty(bank, *ca, dir / "ca.pem", 0x0A1B, u"Bank", u"Example Bank") ||
      !SendTransfer(client, bank) || !SendTransfer(bank, client))
    return;
  const fs::path order = dir / "payment_order.txt";
  if (WriteOrder(order).empty()) return;
  SignAndVerify(client, bank, order, "detached PKCS#7, sign mode 4", ".p7s");
  EncryptAndDecrypt(client, bank, order, {});
}

// ---- "Ms Crypto API 2.0" ----------------------------------------------------------------------

constexpr char16_t kCapiType[] = u"Ms Crypto API 2.0";
constexpr char16_t kGostProvider[] = u"Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider";

// The engine makes a GOST key in a new container of the provider (named
// after the common name) with its request; the CA certifies it.
bool SetUpCapiParty(TParty& p, const cxdemo::TMiniCa& ca, const fs::path& caFile, long serial,
                    const char16_t* commonName, const char16_t* company) {
  if (!p.Open(kCapiType)) return false;
  CX(SetPasswordRequestFunc)(p.Engine, &NoPassword);
  std::error_code ec;
  if (!MakeFolders({p.Dir / "ca", p.Dir / "abonents"}) || (fs::copy_file(caFile, p.Dir / "ca/ca.cer", ec), ec))
    return Expect(p.Who() + ": its folders", false);
  if (!(p.Set(1, kGostProvider) && p.Set(4, p.Dir / "ca") && p.Set(5, p.Dir / "abonents") && p.Set(22, u"CN") &&
        p.Set(23, u"CN") && p.Set(12, commonName) && p.Set(14, company) && p.Set(18, u"RU") &&
        p.Set(19, p.Dir / "new.req")) ||
      !Step(p.Engine, p.Who() + ": new GOST key in a provider container and its request",
            CX(GenerateNewSEK)(p.Engine)) ||
      !Certify(p, ca, p.Dir / "new.req", serial, p.Dir / "self.cer", true) || !p.Set(3, p.Dir / "self.cer"))
    return false;
  return p.ReadUID();
}

void RunCapi(const fs::path& dir) {
  const auto ca = MakeCa(dir, true);
  if (!ca) return;
  Note("provider: " + ToUtf8(kGostProvider) + ", containers under CX_CAPI_HOME=" +
       std::string(getenv("CX_CAPI_HOME") ? getenv("CX_CAPI_HOME") : ""));
  // The receiver of a transfer checks its signature with the sender's
  // certificate from its own store, so the certificates travel first as
  // files; the transfers then carry them again, signed.
  Note("the certificates travel first as files: a transfer's signature is checked against the sender's "
       "certificate the receiver already holds");
  TParty client("client", dir / "client"), bank("bank", dir / "bank");
  if (!SetUpCapiParty(client, *ca, dir / "ca.pem", 0x2001, u"Client 1", u"ACME Ltd") ||
      !SetUpCapiParty(bank, *ca, dir / "ca.pem", 0x2002, u"Bank", u"Example Bank") ||
      !SendKeyFile(client, bank, client.Dir / "self.cer", "certificate") ||
      !SendKeyFile(bank, client, bank.Dir / "self.cer", "certificate") || !SendTransfer(client, bank) ||
      !SendTransfer(bank, client))
    return;
  const fs::path order = dir / "payment_order.txt";
  if (WriteOrder(order).empty()) return;
  SignAndVerify(client, bank, order, "detached PKCS#7", ".p7s");
  EncryptAndDecrypt(client, bank, order, {false});
}

// ---- "M-Pro v2.x" -----------------------------------------------------------------------------

constexpr char16_t kMproType[] = u"M-Pro v2.x";

// The engine makes a key set on disk with its request; the CA certifies
// it; the signatures carry the signer's certificate.
bool SetUpMproParty(TParty& p, const cxdemo::TMiniCa& ca, const fs::path& caFile, long serial,
                    const char16_t* commonName, const char16_t* company) {
  if (!p.Open(kMproType)) return false;
  CX(Import)(p.Engine, CX_IMPORT_CALLBACK_FUNCTION, 0, reinterpret_cast<void*>(&NoKeyPassword), 0);
  std::error_code ec;
  if (!MakeFolders({p.Dir / "certs", p.Dir / "ca", p.Dir / "crl"}) ||
      (fs::copy_file(caFile, p.Dir / "ca/ca.cer", ec), ec))
    return Expect(p.Who() + ": its folders", false);
  if (!(p.Set(2, p.Dir / "certs") && p.Set(25, p.Dir / "ca") && p.Set(26, p.Dir / "crl") &&
        p.Set(9, p.Dir / "new.req") && p.Set(23, p.Dir / "keys") && p.Set(11, u"RU") && p.Set(14, company) &&
        p.Set(16, commonName)) ||
      !Step(p.Engine, p.Who() + ": new key set on disk and its request", CX(GenerateNewSEK)(p.Engine)) ||
      !Certify(p, ca, p.Dir / "new.req", serial, p.Dir / "self.pem", true) ||
      !(p.Set(1, p.Dir / "self.pem") && p.Set(3, p.Dir / "keys") && p.Set(40, u"1")))
    return false;
  return p.ReadUID();
}

void RunMpro(const fs::path& dir) {
  const auto ca = MakeCa(dir, true);
  if (!ca) return;
  // The receiver of a transfer checks its signature with the sender's
  // certificate from its own store, so the certificates travel first as
  // files; the transfers then carry them again, signed.
  Note("the certificates travel first as files: a transfer's signature is checked against the sender's "
       "certificate the receiver already holds");
  TParty client("client", dir / "client"), bank("bank", dir / "bank");
  if (!SetUpMproParty(client, *ca, dir / "ca.pem", 0x3001, u"Client 1", u"ACME Ltd") ||
      !SetUpMproParty(bank, *ca, dir / "ca.pem", 0x3002, u"Bank", u"Example Bank") ||
      !SendKeyFile(client, bank, client.Dir / "self.pem", "certificate") ||
      !SendKeyFile(bank, client, bank.Dir / "self.pem", "certificate") || !SendTransfer(client, bank) ||
      !SendTransfer(bank, client))
    return;
  const fs::path order = dir / "payment_order.txt";
  if (WriteOrder(order).empty()) return;
  SignAndVerify(client, bank, order, "detached PKCS#7", ".p7s");
  EncryptAndDecrypt(client, bank, order, {false});
}

// ---- "CryptoCom 32x" --------------------------------------------------------------------------

constexpr char16_t kCcomType[] = u"CryptoCom 32x";

// The engine makes a key set on disk: the secret key in its folder, the
// public key in a file signed with the new key (Crypto-COM keys have no
// certificates, so no CA takes part).
bool SetUpCcomParty(TParty& p, const char16_t* uid, const char16_t* commonName, const char16_t* company) {
  if (!p.Open(kCcomType)) return false;
  if (!(p.Set(9, uid) && p.Set(10, commonName) && p.Set(11, u"RU") && p.Set(14, company) &&
        p.Set(18, p.Dir / "self.pub") && p.Set(19, U16Dir(p.Dir / "keys"))) ||
      !Step(p.Engine, p.Who() + ": new key set on disk and its signed public-key file",
            CX(GenerateNewSEK)(p.Engine)) ||
      !(p.Set(1, p.Dir / "self.pub") && p.Set(2, U16Dir(p.Dir / "keys")) && p.Set(4, U16Dir(p.Dir / "abonents"))) ||
      !Step(p.Engine, p.Who() + ": its key folders", CX(CreateDirStructure)(p.Engine, nullptr, nullptr)))
    return false;
  return p.ReadUID();
}

void RunCcom(const fs::path& dir) {
  Note("no CA: a Crypto-COM public key is a file signed by its own key");
  TParty client("client", dir / "client"), bank("bank", dir / "bank");
  if (!MakeFolders({client.Dir, bank.Dir}) || !SetUpCcomParty(client, u"Client1", u"Client 1", u"ACME Ltd") ||
      !SetUpCcomParty(bank, u"Bank", u"Bank", u"Example Bank") || !SendKeyFile(client, bank, client.Dir / "self.pub", "public key") ||
      !SendKeyFile(bank, client, bank.Dir / "self.pub", "public key"))
    return;
  if (!SendTransfer(client, bank) || !SendTransfer(bank, client)) return;
  const fs::path order = dir / "payment_order.txt";
  if (WriteOrder(order).empty()) return;
  SignAndVerify(client, bank, order, "Crypto-COM signature", ".sig");
  EncryptAndDecrypt(client, bank, order, {});
}

// ---- "ZAZ Token GOST" -------------------------------------------------------------------------

constexpr char16_t kTokenType[] = u"ZAZ Token GOST";
// The token engine's parameters.
enum : int32_t {
  kTokDeviceID = 1,
  kTokCertificate = 2,
  kTokKeyGenDeviceID = 8,
  kTokKeyGenRequest = 9,
  kTokKeyGenCommonName = 10,
  kTokKeyGenCountry = 11,
  kTokKeyGenCompany = 14,
  kTokCacheID = 22,
  kTokDeviceName = 24,
  kTokKeyGenAlgorithm = 25,
  kTokSignMode = 27,
};

// The token folder of the run: a slot per party (slot0 the client's, slot1
// the bank's), each token initialised with its SO PIN and user PIN through
// the module itself, and the CA certificate in ca/, against which the
// module checks PKCS#7 signatures.
bool MakeTokens(const fs::path& slots, const fs::path& caFile) {
  std::error_code ec;
  const struct {
    const char* Conf;
    const char* Label;
  } kSlots[] = {
      {"description=Client Reader\nserial=00C1E27001\nmodel=Rutoken ECP\n", "client"},
      {"description=Bank Reader\nserial=00BA2C0002\nmodel=Rutoken ECP\n", "bank"},
  };
  for (size_t i = 0; i < 2; ++i) {
    const fs::path slot = slots / ("slot" + std::to_string(i));
    if (!MakeFolders({slot}) || !WriteFile(slot / "slot.conf", std::string(kSlots[i].Conf))) return false;
  }
  if (!MakeFolders({slots / "ca"}) || (fs::copy_file(caFile, slots / "ca/ca.pem", ec), ec)) return false;

  const fs::path module = gBinDir / "gostp11.so";
  void* lib = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) return false;
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR f = nullptr;
  bool ok = getList && getList(&f) == CKR_OK && f->C_Initialize(nullptr) == CKR_OK;
  if (ok) {
    CK_UTF8CHAR_PTR so = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kTokenSoPin));
    CK_UTF8CHAR_PTR user = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kTokenUserPin));
    for (CK_SLOT_ID slot = 0; ok && slot < 2; ++slot) {
      std::string label = kSlots[slot].Label;
      label.resize(32, ' ');
      CK_SESSION_HANDLE s = 0;
      ok = f->C_InitToken(slot, so, std::strlen(kTokenSoPin),
                          reinterpret_cast<CK_UTF8CHAR_PTR>(label.data())) == CKR_OK &&
           f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) == CKR_OK;
      if (ok) {
        ok = f->C_Login(s, CKU_SO, so, std::strlen(kTokenSoPin)) == CKR_OK &&
             f->C_InitPIN(s, user, std::strlen(kTokenUserPin)) == CKR_OK;
        f->C_Logout(s);
        f->C_CloseSession(s);
      }
    }
    f->C_Finalize(nullptr);
  }
  dlclose(lib);
  return ok;
}

// The engine makes a GOST key pair on the party's token with its request;
// the CA certifies it; the engine writes the certificate next to the key
// at its first login.
bool SetUpTokenParty(TParty& p, const cxdemo::TMiniCa& ca, const char16_t* serial, long certSerial,
                     const char16_t* commonName, const char16_t* company) {
  if (!p.Open(kTokenType)) return false;
  CX(Import)(p.Engine, CX_IMPORT_CALLBACK_FUNCTION, 0, reinterpret_cast<void*>(&GiveTokenPin), 0);
  if (!MakeFolders({p.Dir}) ||
      !(p.Set(kTokDeviceName, u"RuToken ECP") && p.Set(kTokCacheID, FromUtf8(p.Who())) &&
        p.Set(kTokKeyGenDeviceID, serial) && p.Set(kTokKeyGenAlgorithm, u"1") &&
        p.Set(kTokKeyGenCommonName, commonName) && p.Set(kTokKeyGenCountry, u"RU") &&
        p.Set(kTokKeyGenCompany, company) && p.Set(kTokKeyGenRequest, p.Dir / "new.req")) ||
      !Step(p.Engine, p.Who() + ": new GOST R 34.10-2012 key pair on its token and its request",
            CX(GenerateNewSEK)(p.Engine)) ||
      !Certify(p, ca, p.Dir / "new.req", certSerial, p.Dir / "self.cer") ||
      !(p.Set(kTokDeviceID, serial) && p.Set(kTokCertificate, p.Dir / "self.cer") && p.Set(kTokSignMode, u"0")))
    return false;
  return p.ReadUID();
}

// The token engine hands a certificate over as a transfer of its PEM text;
// the receiver reads the UID and takes the certificate into its cache.
bool SendTokenCertificate(TParty& from, TParty& to) {
  std::vector<char> transfer(size_t(CX(GetMaxPublicKeyTransferSize)(from.Engine)) + 1, '\0');
  if (!Step(from.Engine, from.Who() + ": transfer of its certificate for the " + to.Who(),
            CX(GetPublicKeyTransferByFile)(from.Engine, transfer.data(), U16(from.Dir / "self.cer").c_str())))
    return false;
  std::u16string uid(size_t(CX(GetMaxUIDLength)(to.Engine)) + 1, u'\0');
  if (!Step(to.Engine, to.Who() + ": UID in the transfer",
            CX(GetUIDByPublicKeyTransfer)(to.Engine, transfer.data(), uid.data())) ||
      !Expect(to.Who() + ": the transfer carries the " + from.Who() + "'s UID", from.UID == uid.c_str()))
    return false;
  return Step(to.Engine, to.Who() + ": the " + from.Who() + "'s certificate taken into its cache",
              CX(Import)(to.Engine, CX_IMPORT_PK_BUFFER_CACHE_ONLY, 0, transfer.data(),
                         int32_t(std::strlen(transfer.data()))));
}

void RunToken(const fs::path& dir) {
  const auto ca = MakeCa(dir, true);
  if (!ca) return;
  const fs::path slots = getenv("CX_GOSTP11_DIR") ? fs::path(getenv("CX_GOSTP11_DIR")) : dir / "slots";
  if (!Expect("two tokens made in CX_GOSTP11_DIR=" + slots.string(), MakeTokens(slots, dir / "ca.pem"))) return;
  TParty client("client", dir / "client"), bank("bank", dir / "bank");
  if (!SetUpTokenParty(client, *ca, u"00C1E27001", 0x4001, u"Client 1", u"ACME Ltd") ||
      !SetUpTokenParty(bank, *ca, u"00BA2C0002", 0x4002, u"Bank", u"Example Bank") ||
      !SendTokenCertificate(client, bank) || !SendTokenCertificate(bank, client))
    return;
  const fs::path order = dir / "payment_order.txt";
  if (WriteOrder(order).empty()) return;
  SignAndVerify(client, bank, order, "detached PKCS#7, sign mode 0", ".p7s");
  Note("no envelope: the token engine signs and verifies but does not encrypt");
}

// ---- The run ----------------------------------------------------------------------------------

struct TEngineRun {
  const char* Name;  // the sub-folder and the name on the command line
  const char16_t* Type;
  void (*Run)(const fs::path& dir);
};
const TEngineRun kRuns[] = {
    {"openssl", u"OpenSSL", RunSsl},   {"capi", kCapiType, RunCapi},     {"mpro", kMproType, RunMpro},
    {"ccom", kCcomType, RunCcom},      {"token", kTokenType, RunToken},
};

int RunAll(const fs::path& root, const std::vector<const TEngineRun*>& runs) {
  CX(SetCryptDebugCallBackProc)(OnDebugLine);
  std::printf("work folder: %s\n", root.c_str());
  std::vector<std::string> summary;
  for (const TEngineRun* run : runs) {
    const int before = gFailedSteps;
    std::printf("\n=== engine type \"%s\" (%s/) ===\n", ToUtf8(run->Type).c_str(), run->Name);
    const fs::path dir = root / run->Name;
    if (!MakeFreshFolder(dir)) return 2;
    if (Expect("engine type \"" + ToUtf8(run->Type) + "\" available", CX(GetCryptoEngineStatus)(run->Type) == 1))
      run->Run(dir);
    summary.push_back("\"" + ToUtf8(run->Type) + "\": " +
                      (gFailedSteps == before ? std::string("every step held")
                                              : std::to_string(gFailedSteps - before) + " step(s) failed"));
  }
  CX(SetCryptDebugCallBackProc)(nullptr);
  std::printf("\n");
  for (const std::string& line : summary) std::printf("%s\n", line.c_str());
  return gFailedSteps == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<const TEngineRun*> runs;
  for (int i = 2; i < argc; ++i) {
    const TEngineRun* found = nullptr;
    for (const TEngineRun& r : kRuns)
      if (std::strcmp(argv[i], r.Name) == 0) found = &r;
    if (!found) {
      std::fprintf(stderr, "usage: %s [folder [openssl|capi|mpro|ccom|token ...]]\n", argv[0]);
      return 2;
    }
    runs.push_back(found);
  }
  if (runs.empty())
    for (const TEngineRun& r : kRuns) runs.push_back(&r);

  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 2;
  self[n] = '\0';
  gBinDir = fs::path(self).parent_path();

  std::error_code ec;
  const fs::path root = fs::absolute(argc >= 2 ? fs::path(argv[1]) : fs::path("cxhost_work"), ec);
  if (ec || (fs::create_directories(root, ec), ec) || !fs::is_directory(root, ec)) {
    std::fprintf(stderr, "cannot use the folder %s\n", root.c_str());
    return 2;
  }
  // The stand-ins' folders lie in the work folder: the CryptoAPI stand-in's
  // containers and stores, and the token folder of the GOST PKCS#11 module,
  // which the token engine loads under a vendor's library name.
  setenv("CX_CAPI_HOME", (root / "capi" / "home").c_str(), 1);
  setenv("CX_GOSTP11_DIR", (root / "token" / "slots").c_str(), 1);
  // (The token engine verifies PKCS#7 signatures through a JaCarta library,
  // so the module stands in for that one as well.)
  const std::string module = (gBinDir / "gostp11.so").string();
  setenv("CX_LIBRARY_ALIASES", ("rtPKCS11ECP.dll=" + module + ";jcPKCS11y.dll=" + module).c_str(), 1);

  const fs::path dispatcher = gBinDir / "cxhub2x.so";
  gDispatcher = dlopen(dispatcher.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (gDispatcher == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", dispatcher.c_str(), dlerror());
    return 2;
  }
  std::printf("dispatcher: %s\n", dispatcher.c_str());
  const int result = RunAll(root, runs);
  dlclose(gDispatcher);
  if (result == 0) {
    std::printf("all steps succeeded\n");
  } else if (result == 1) {
    std::printf("%d step(s) failed\n", gFailedSteps);
  }
  return result;
}
