// Example host program: loads the crypto dispatcher cxhub2x.so from its own
// folder at run time and runs a whole signing and encryption flow through
// two "Emulation/2.0" engines set up as each other's mirror image (a client
// and its bank):
//   1. the client encrypts a payment file for the bank, the bank decrypts it;
//   2. the client signs the file, the bank verifies the signature and learns
//      the signer.
// Every step and the dispatcher's debug log are printed. Exit code 0 when
// every step succeeded, 1 when one failed, 2 when the dispatcher cannot be
// loaded.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cxhub2x.h"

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
// File names and the texts of this example are plain ASCII.
std::u16string FromAscii(const std::string& s) { return std::u16string(s.begin(), s.end()); }

void CX_STDCALL OnDebugLine(const char16_t* text) {
  std::printf("  [debug] %s\n", ToUtf8(text).c_str());
}

// Prints a step's result (with the engine's text for a failure code).
bool Step(CxhubEngine* engine, const char* what, int32_t code) {
  if (code == 0) {
    std::printf("%-52s ok\n", what);
    return true;
  }
  std::u16string text(512, u'\0');
  if (engine != nullptr) CX(GetCryptoErrorString)(engine, code, text.data());
  text.resize(std::char_traits<char16_t>::length(text.c_str()));
  std::printf("%-52s FAILED: code %d %s\n", what, code, ToUtf8(text).c_str());
  ++gFailedSteps;
  return false;
}
bool Expect(const char* what, bool ok) {
  std::printf("%-52s %s\n", what, ok ? "ok" : "FAILED");
  if (!ok) ++gFailedSteps;
  return ok;
}

std::vector<unsigned char> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void WriteFile(const fs::path& path, const std::vector<unsigned char>& data) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                              std::streamsize(data.size()));
}

void SetParam(CxhubEngine* engine, const char* role, int32_t number, const char16_t* value) {
  const std::string what = std::string(role) + ": parameter " + std::to_string(number) +
                           " := \"" + ToUtf8(value) + "\"";
  Step(engine, what.c_str(), CX(SetCryptoParamValue)(engine, number, value));
}

void RunFlow(const fs::path& root) {
  const std::u16string root16 = FromAscii(root.string());
  CX(SetCryptDebugCallBackProc)(OnDebugLine);
  CX(SetDllRoot)(root16.c_str());
  std::printf("process root: %s\n", root.string().c_str());

  // Which engine libraries this installation can serve (for information).
  for (const char16_t* t : {u"OpenSSL", u"eToken Pass", u"Password", u"SMS"})
    std::printf("engine type \"%s\": %s\n", ToUtf8(t).c_str(),
                CX(GetCryptoEngineStatus)(t) == 1 ? "available" : "not installed");

  const char16_t* type = u"Emulation/2.0";
  Expect("engine type \"Emulation/2.0\" available", CX(GetCryptoEngineStatus)(type) == 1);
  CxhubEngine* client = CX(InitCryptoEngine)(type);
  CxhubEngine* bank = CX(InitCryptoEngine)(type);
  if (!Expect("client and bank engines created", client != nullptr && bank != nullptr)) return;
  CX(SetRootPath)(client, root16.c_str());
  CX(SetRootPath)(bank, root16.c_str());
  // The bank is the client's mirror image: what one signs and encrypts with
  // is what the other verifies and decrypts with.
  SetParam(bank, "bank", 3, u"server");    // Sign word
  SetParam(bank, "bank", 4, u"client_1");  // Verify word
  SetParam(bank, "bank", 5, u"client_1");  // Encode word
  SetParam(bank, "bank", 6, u"server");    // Decode word

  std::u16string uid(size_t(CX(GetMaxUIDLength)(client)) + 1, u'\0');
  Step(client, "client: current user UID", CX(GetCurrentUserUID)(client, uid.data()));
  std::printf("  client UID: %s\n", ToUtf8(uid.c_str()).c_str());

  // The file to protect.
  const fs::path plainFile = root / "USER" / "payment_order.txt";
  fs::create_directories(plainFile.parent_path());
  const std::string order =
      "Payment order No 42\nPayer: client_1\nPayee: ACME Ltd\nAmount: 1000.00 RUB\n";
  WriteFile(plainFile, std::vector<unsigned char>(order.begin(), order.end()));
  const std::vector<unsigned char> plain = ReadFile(plainFile);
  std::printf("file %s: %zu bytes\n", plainFile.string().c_str(), plain.size());

  // 1. Encrypt for the bank, decrypt at the bank.
  std::vector<unsigned char> buffer(plain);
  buffer.resize(plain.size() + size_t(CX(GetMaxEncodeAddition)(client)));
  int32_t size = int32_t(plain.size());
  if (Step(client, "client: encrypt the file for the bank",
           CX(EncodeData)(client, buffer.data(), &size, nullptr))) {
    buffer.resize(size_t(size));
    const fs::path encFile = plainFile.string() + ".enc";
    WriteFile(encFile, buffer);
    Expect("encrypted file differs from the plain file", ReadFile(encFile) != plain);
    std::vector<unsigned char> received = ReadFile(encFile);
    size = int32_t(received.size());
    if (Step(bank, "bank: decrypt the file", CX(DecodeData)(bank, received.data(), &size, nullptr))) {
      received.resize(size_t(size));
      Expect("decrypted file equals the original", received == plain);
    }
  }

  // 2. Sign at the client, verify at the bank.
  std::vector<unsigned char> sign(size_t(CX(GetMaxSignatureLength)(client)));
  int32_t signSize = int32_t(sign.size());
  if (Step(client, "client: sign the file",
           CX(SignData)(client, plain.data(), int32_t(plain.size()), sign.data(), &signSize,
                        nullptr))) {
    sign.resize(size_t(signSize));
    const fs::path signedFile = plainFile.string() + ".sig";
    const std::u16string signedFile16 = FromAscii(signedFile.string());
    Step(client, "client: save data and signature to one file",
         CX(SaveSignedDataToFile)(client, plain.data(), int32_t(plain.size()), sign.data(),
                                  signSize, signedFile16.c_str()));
    const std::vector<unsigned char> stored = ReadFile(signedFile);
    Expect("signed file holds data and signature", stored.size() == plain.size() + sign.size());
    std::u16string signer(size_t(CX(GetMaxUIDLength)(bank)) + 1, u'\0');
    if (Step(bank, "bank: verify the client's signature",
             CX(VerifyData)(bank, plain.data(), int32_t(plain.size()), sign.data(), signSize,
                            signer.data()))) {
      std::printf("  signer: %s\n", ToUtf8(signer.c_str()).c_str());
      Expect("signer is the client", std::u16string(signer.c_str()) == uid.c_str());
    }
    // A signature the bank did not expect is refused.
    std::u16string other(256, u'\0');
    const int32_t refused = CX(VerifyData)(client, plain.data(), int32_t(plain.size()),
                                           sign.data(), signSize, other.data());
    Expect("client refuses its own signature as the bank's", refused == 100);
  }

  CX(DoneCryptoEngine)(client);
  CX(DoneCryptoEngine)(bank);
  CX(SetCryptDebugCallBackProc)(nullptr);
}

}  // namespace

int main() {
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

  char tmpl[] = "/tmp/cxhost_example_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  const fs::path root = tmpl;
  RunFlow(root);
  std::error_code ec;
  fs::remove_all(root, ec);
  dlclose(gDispatcher);

  if (gFailedSteps == 0) {
    std::printf("all steps succeeded\n");
    return 0;
  }
  std::printf("%d step(s) failed\n", gFailedSteps);
  return 1;
}
