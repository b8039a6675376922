// Example host program: loads the crypto dispatcher cxhub2x.so from its own
// folder at run time and plays a client and its bank, each with an
// "OpenSSL" engine of its own:
//   1. a small CA of the host (made with libcrypto) certifies the RSA-2048
//      keys that each engine generates (GenerateNewSEK), and each engine
//      places its certificate and the CA's (CreateDirStructure);
//   2. the client's certificate reaches the bank as a public-key transfer,
//      the bank's reaches the client the same way; each side checks the
//      sender's PKCS#7 signature against its CA folder;
//   3. the client signs a payment order (sign mode "4": detached PKCS#7,
//      DER), the bank verifies it and learns the signer, and refuses a
//      changed copy;
//   4. the client encrypts the payment order for the bank, the bank
//      decrypts it and refuses a changed copy.
// Usage: cxhost_example [folder]. The work is done in the folder (made when
// missing; "cxhost_work" in the current folder by default), which keeps
// payment_order.txt, payment_order.txt.p7s (the signature, DER) and ca.pem
// (the CA certificate) for `openssl cms -verify`, and the two parties'
// folders client/ and bank/ (made again on every run).
// Every step and the dispatcher's debug log are printed. Exit code 0 when
// every step succeeded, 1 when one failed, 2 when the dispatcher cannot be
// loaded or the folder cannot be used.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "cxhub2x.h"
#include "mini_ca.h"

namespace fs = std::filesystem;

namespace {

void* gDispatcher;
int gFailedSteps;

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
  std::printf("  [debug] %s\n", ToUtf8(text).c_str());
}

// Prints a step's result (with the engine's text for a failure code).
bool Step(CxhubEngine* engine, const std::string& what, int32_t code) {
  if (code == 0) {
    std::printf("%-60s ok\n", what.c_str());
    return true;
  }
  std::u16string text(512, u'\0');
  if (engine != nullptr) CX(GetCryptoErrorString)(engine, code, text.data());
  text.resize(std::char_traits<char16_t>::length(text.c_str()));
  std::printf("%-60s FAILED: code %d %s\n", what.c_str(), code, ToUtf8(text).c_str());
  ++gFailedSteps;
  return false;
}
bool Expect(const std::string& what, bool ok) {
  std::printf("%-60s %s\n", what.c_str(), ok ? "ok" : "FAILED");
  if (!ok) ++gFailedSteps;
  return ok;
}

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

// Marks a party's folder as made by this program, so that a later run may
// make it again.
constexpr char kMarker[] = ".cxhost_example";

// One side of the exchange: its engine, folder and UID.
struct TParty {
  const char* Role;
  fs::path Dir;
  CxhubEngine* Engine = nullptr;
  std::u16string UID;

  bool Set(int32_t number, const std::u16string& value) {
    return Step(Engine, std::string(Role) + ": parameter " + std::to_string(number) + " := \"" +
                            ToUtf8(value) + "\"",
                CX(SetCryptoParamValue)(Engine, number, value.c_str()));
  }
};

// A fresh folder for a party; false when the name is taken by something
// this program did not make.
bool MakePartyFolder(const fs::path& dir) {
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

// The party's engine makes its RSA-2048 key and request; the CA certifies
// the request; CreateDirStructure places the certificate and the CA's.
bool SetUpParty(TParty& p, const cxdemo::TMiniCa& ca, const fs::path& caFile, long serial,
                const char16_t* commonName, const char16_t* company) {
  p.Engine = CX(InitCryptoEngine)(u"OpenSSL");
  if (!Expect(std::string(p.Role) + ": \"OpenSSL\" engine created", p.Engine != nullptr))
    return false;
  const fs::path keys = p.Dir / "keys";
  bool ok = p.Set(12, u"2048") && p.Set(13, commonName) && p.Set(14, u"") &&
            p.Set(15, company) && p.Set(20, U16(p.Dir / "new.req")) && p.Set(21, U16Dir(keys));
  if (!ok || !Step(p.Engine, std::string(p.Role) + ": new RSA-2048 key and request",
                   CX(GenerateNewSEK)(p.Engine)))
    return false;

  const std::vector<unsigned char> request = ReadFile(p.Dir / "new.req");
  X509* cert = ca.Issue(std::string(request.begin(), request.end()), serial, 365);
  const fs::path issued = p.Dir / "issued.cer";
  ok = Expect(std::string(p.Role) + ": the CA certifies the request",
              cert != nullptr && WriteFile(issued, cxdemo::Der(cert)));
  X509_free(cert);
  if (!ok) return false;

  // The engine's folders; both engines sign PKCS#7 (sign mode "4").
  ok = p.Set(1, U16Dir(keys)) && p.Set(2, U16(p.Dir / "self.cer")) &&
       p.Set(3, U16(p.Dir / "abonents")) && p.Set(4, U16(p.Dir / "ca")) &&
       p.Set(5, U16(p.Dir / "crl")) && p.Set(22, u"4") && p.Set(8, u"RC4");
  std::error_code ec;
  fs::create_directories(p.Dir / "crl", ec);
  if (!ok || !Step(p.Engine, std::string(p.Role) + ": place its certificate and the CA's",
                   CX(CreateDirStructure)(p.Engine, U16(issued).c_str(), U16(caFile).c_str())))
    return false;

  std::u16string uid(size_t(CX(GetMaxUIDLength)(p.Engine)) + 1, u'\0');
  if (!Step(p.Engine, std::string(p.Role) + ": its UID",
            CX(GetCurrentUserUID)(p.Engine, uid.data())))
    return false;
  p.UID = uid.c_str();
  std::printf("  %s UID: %s\n", p.Role, ToUtf8(p.UID).c_str());
  return true;
}

// The sender's certificate goes to the receiver as a signed public-key
// transfer; the receiver checks the signature against its CA folder.
bool SendCertificate(TParty& from, TParty& to) {
  std::vector<char> transfer(size_t(CX(GetMaxPublicKeyTransferSize)(from.Engine)) + 1, '\0');
  if (!Step(from.Engine,
            std::string(from.Role) + ": public-key transfer of its certificate for the " + to.Role,
            CX(ExcludeSelfPublicKeyTransfer)(from.Engine, transfer.data())))
    return false;
  std::u16string uid(size_t(CX(GetMaxUIDLength)(to.Engine)) + 1, u'\0');
  if (!Step(to.Engine, std::string(to.Role) + ": UID in the transfer",
            CX(GetUIDByPublicKeyTransfer)(to.Engine, transfer.data(), uid.data())) ||
      !Expect(std::string(to.Role) + ": the transfer carries the " + from.Role + "'s UID",
              from.UID == uid.c_str()))
    return false;
  return Step(to.Engine,
              std::string(to.Role) + ": signature checked, the " + from.Role + "'s certificate included",
              CX(IncludePublicKeyTransfer)(to.Engine, transfer.data()));
}

// The client signs the payment order, the bank verifies the signature.
void SignAndVerify(TParty& client, TParty& bank, const fs::path& orderFile,
                   const std::vector<unsigned char>& order) {
  std::vector<unsigned char> sign(size_t(CX(GetMaxSignatureLength)(client.Engine)));
  int32_t signSize = int32_t(sign.size());
  if (!Step(client.Engine, "client: sign the payment order (PKCS#7)",
            CX(SignData)(client.Engine, order.data(), int32_t(order.size()), sign.data(), &signSize,
                         nullptr)))
    return;
  sign.resize(size_t(signSize));
  const fs::path signFile = orderFile.string() + ".p7s";
  Expect("client: signature saved to " + signFile.filename().string(), WriteFile(signFile, sign));

  // The bank works from the files it received.
  const std::vector<unsigned char> data = ReadFile(orderFile);
  const std::vector<unsigned char> signature = ReadFile(signFile);
  std::u16string signer(size_t(CX(GetMaxUIDLength)(bank.Engine)) + 1, u'\0');
  if (Step(bank.Engine, "bank: verify the signature (certificate checks on)",
           CX(VerifyData)(bank.Engine, data.data(), int32_t(data.size()), signature.data(),
                          int32_t(signature.size()), signer.data()))) {
    std::printf("  signer: %s\n", ToUtf8(signer.c_str()).c_str());
    Expect("bank: the signer is the client", client.UID == signer.c_str());
  }
  std::vector<unsigned char> changed = data;
  changed[changed.size() / 2] ^= 0x01;
  std::u16string other(size_t(CX(GetMaxUIDLength)(bank.Engine)) + 1, u'\0');
  const int32_t refused = CX(VerifyData)(bank.Engine, changed.data(), int32_t(changed.size()),
                                         signature.data(), int32_t(signature.size()), other.data());
  Expect("bank: a changed copy of the order is refused (code " + std::to_string(refused) + ")",
         refused != 0);
}

// The client encrypts the payment order for the bank, the bank decrypts it.
void EncryptAndDecrypt(TParty& client, TParty& bank, const fs::path& orderFile,
                       const std::vector<unsigned char>& order) {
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
  if (Step(bank.Engine, "bank: decrypt the payment order",
           CX(DecodeData)(bank.Engine, opened.data(), &size, nullptr))) {
    opened.resize(size_t(size));
    Expect("bank: the decrypted order equals the client's", opened == order);
  }
  // One byte of the ciphertext changed.
  std::vector<unsigned char> changed = received;
  changed[changed.size() - 5] ^= 0x01;
  size = int32_t(changed.size());
  const int32_t refused = CX(DecodeData)(bank.Engine, changed.data(), &size, nullptr);
  Expect("bank: a changed copy of the envelope is refused (code " + std::to_string(refused) + ")",
         refused != 0);
  std::vector<unsigned char> own = received;
  size = int32_t(own.size());
  const int32_t notForClient = CX(DecodeData)(client.Engine, own.data(), &size, nullptr);
  Expect("client: cannot open the envelope made for the bank (code " +
             std::to_string(notForClient) + ")",
         notForClient != 0);
}

int RunFlow(const fs::path& root) {
  CX(SetCryptDebugCallBackProc)(OnDebugLine);
  std::printf("work folder: %s\n", root.c_str());
  Expect("engine type \"OpenSSL\" available", CX(GetCryptoEngineStatus)(u"OpenSSL") == 1);

  // The CA of this example.
  const cxdemo::TMiniCa ca("Example CA");
  const fs::path caFile = root / "ca.pem";
  if (!Expect("CA certificate made (ca.pem)", ca.Ok() && WriteFile(caFile, cxdemo::Pem(ca.Certificate()))))
    return 1;

  TParty client{"client", root / "client", nullptr, {}};
  TParty bank{"bank", root / "bank", nullptr, {}};
  if (!MakePartyFolder(client.Dir) || !MakePartyFolder(bank.Dir)) return 2;
  if (SetUpParty(client, ca, caFile, 0x83, u"Client 1", u"ACME Ltd") &&
      SetUpParty(bank, ca, caFile, 0x0A1B, u"Bank", u"Example Bank") &&
      SendCertificate(client, bank) && SendCertificate(bank, client)) {
    // The file to protect.
    const fs::path orderFile = root / "payment_order.txt";
    const std::string text =
        "Payment order No 42\nPayer: ACME Ltd\nPayee: Example Bank\nAmount: 1000.00 RUB\n";
    if (Expect("payment_order.txt written", WriteFile(orderFile, text))) {
      const std::vector<unsigned char> order = ReadFile(orderFile);
      SignAndVerify(client, bank, orderFile, order);
      EncryptAndDecrypt(client, bank, orderFile, order);
    }
  }
  for (TParty* p : {&client, &bank})
    if (p->Engine) CX(DoneCryptoEngine)(p->Engine);
  CX(SetCryptDebugCallBackProc)(nullptr);
  return gFailedSteps == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: %s [folder]\n", argv[0]);
    return 2;
  }
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 2;
  self[n] = '\0';
  const fs::path dispatcher = fs::path(self).parent_path() / "cxhub2x.so";
  gDispatcher = dlopen(dispatcher.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (gDispatcher == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", dispatcher.c_str(), dlerror());
    return 2;
  }
  std::printf("dispatcher: %s\n", dispatcher.c_str());

  std::error_code ec;
  const fs::path root = fs::absolute(argc == 2 ? fs::path(argv[1]) : fs::path("cxhost_work"), ec);
  if (ec || (fs::create_directories(root, ec), ec) || !fs::is_directory(root, ec)) {
    std::fprintf(stderr, "cannot use the folder %s\n", root.c_str());
    return 2;
  }
  const int result = RunFlow(root);
  dlclose(gDispatcher);
  if (result == 0) {
    std::printf("all steps succeeded\n");
  } else if (result == 1) {
    std::printf("%d step(s) failed\n", gFailedSteps);
  }
  return result;
}
