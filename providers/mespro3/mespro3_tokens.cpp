/*
 * Resolves token paths against a table of tokens read from the INI file named by CX_MESPRO_TOKENS,
 * and keeps which tokens are logged in. FindToken matches a path's leading root without case, and
 * TokenNativePath walks the rest below the token's folder. EnsureTokenLogin asks the PIN callback,
 * compares the SHA-256 of the answer with pin_sha256, and records the root in a process-wide set
 * under gLoginLock, which TokenLoggedIn and TokenLogout read and change.
 */
#include "mespro3_tokens.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <vector>

#include "SecureWipe.h"
#include "mespro3_state.h"
#include "platform/platform.h"

namespace mespro {

std::atomic<MP_PASSWORD_CALLBACK> gTokenPinCallback{nullptr};

namespace {

// Folds text for comparison: ASCII a-z and two further code-point ranges shift to their upper-case
// letters, and '/' becomes '\' so either separator matches, e.g. "etoken2:/keys" becomes
// "ETOKEN2:\KEYS".
std::u16string Upper(std::u16string s) {
  for (char16_t& c : s) {
    if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
    else if (c >= 0x0430 && c <= 0x044F) c = char16_t(c - 0x20);
    else if (c >= 0x0450 && c <= 0x045F) c = char16_t(c - 0x50);
    else if (c == u'/') c = u'\\';
  }
  return s;
}

std::string TrimA(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// The file is read again at every call, so an edit counts at once; no variable, an empty one or an
// unreadable file gives no tokens. Key lines before the first section and lines without '=' are
// skipped, and a repeated key keeps its last value.
std::vector<TokenInfo> ReadTable() {
  std::vector<TokenInfo> tokens;
  const char* file = std::getenv("CX_MESPRO_TOKENS");
  if (!file || !*file) return tokens;
  std::ifstream f(file);
  for (std::string line; std::getline(f, line);) {
    line = TrimA(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      // The section name fills root, the first member, as written.
      tokens.push_back(TokenInfo{line.substr(1, line.size() - 2), {}, {}, {}, {}, {}});
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos || tokens.empty()) continue;
    std::string key = TrimA(line.substr(0, eq)), value = TrimA(line.substr(eq + 1));
    TokenInfo& t = tokens.back();
    if (key == "dir") t.dir = value;
    else if (key == "name") t.name = value;
    else if (key == "serial") t.serial = value;
    else if (key == "reader") t.reader = value;
    else if (key == "pin_sha256") t.pinSha256 = value;
  }
  return tokens;
}

std::mutex gLoginLock;
// Never deleted, so the set stays valid however late a call comes.
std::set<std::u16string>& LoggedIn() {
  static auto* s = new std::set<std::u16string>;
  return *s;
}

// Lower-case hex; the strcasecmp in EnsureTokenLogin lets pin_sha256 be written in either case.
std::string Sha256Hex(const std::string& text) {
  unsigned char md[32];
  unsigned int n = 0;
  Require(EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr) == 1, kInternal);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < n; ++i) {
    hex += digits[md[i] >> 4];
    hex += digits[md[i] & 15];
  }
  return hex;
}

}  // namespace

bool TokenInSlot(const std::string& typeWord, int slot) {
  if (slot < 0) return false;
  // E.g. typeWord "etoken" and slot 2 give "ETOKEN2:", which must begin the folded root.
  const std::u16string want = Upper(plat::Utf8ToUtf16(typeWord + std::to_string(slot) + ":"));
  for (const TokenInfo& t : ReadTable())
    if (Upper(plat::Utf8ToUtf16(t.root)).rfind(want, 0) == 0) return true;
  return false;
}

bool FindToken(const std::u16string& path, TokenInfo& token, std::u16string& rest) {
  const std::u16string up = Upper(path);
  for (const TokenInfo& t : ReadTable()) {
    std::u16string root = Upper(plat::Utf8ToUtf16(t.root));
    // The first entry whose root begins the path wins, so the file's order decides between nested
    // roots.
    if (!root.empty() && up.rfind(root, 0) == 0) {
      token = t;
      // rest keeps the caller's case; only the comparison is folded.
      rest = path.substr(root.size());
      return true;
    }
    // The root without its last separator names the token's folder itself.
    if (root.size() > 1 && root.back() == u'\\' && up == root.substr(0, root.size() - 1)) {
      token = t;
      rest.clear();
      return true;
    }
  }
  return false;
}

std::string TokenNativePath(const TokenInfo& token, const std::u16string& rest) {
  namespace fs = std::filesystem;
  fs::path p = token.dir;
  std::u16string part;
  auto step = [&](const std::u16string& name) {
    if (name.empty()) return;
    std::error_code ec;
    const std::u16string want = Upper(name);
    for (auto it = fs::directory_iterator(p, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      if (Upper(plat::Utf8ToUtf16(it->path().filename().string())) == want) {
        p = it->path();
        return;
      }
    // Reached when no entry matches or the folder cannot be listed: the name is appended as given,
    // so the result may name something absent.
    p /= plat::Utf16ToUtf8(name);
  };
  for (char16_t c : rest) {
    if (c == u'\\' || c == u'/') {
      step(part);
      part.clear();
    } else {
      part += c;
    }
  }
  step(part);
  return p.string();
}

bool TokenLoggedIn(const TokenInfo& token) {
  if (token.pinSha256.empty()) return true;
  std::lock_guard<std::mutex> lock(gLoginLock);
  return LoggedIn().count(Upper(plat::Utf8ToUtf16(token.root))) != 0;
}

void TokenLogout(const TokenInfo& token) {
  std::lock_guard<std::mutex> lock(gLoginLock);
  LoggedIn().erase(Upper(plat::Utf8ToUtf16(token.root)));
}

void EnsureTokenLogin(const TokenInfo& token, const std::string& path) {
  if (TokenLoggedIn(token)) return;
  MP_PASSWORD_CALLBACK cb = gTokenPinCallback.load();
  Require(cb != nullptr, 169);
  // The callback is told 256 bytes, so the 257th stays zero; the wiping allocator clears the PIN
  // when freed.
  std::vector<char, TWipingAllocator<char>> pin(257, '\0');
  int n = cb(pin.data(), 256, 0, path.c_str());
  Require(n > 0, 169);
  std::string text(pin.data(), size_t(std::min(n, 256)));
  const bool ok = strcasecmp(Sha256Hex(text).c_str(), token.pinSha256.c_str()) == 0;
  SecureClear(text);
  Require(ok, 169);
  // Logins are keyed by the folded root, so roots differing only in case share one login.
  std::lock_guard<std::mutex> lock(gLoginLock);
  LoggedIn().insert(Upper(plat::Utf8ToUtf16(token.root)));
}

}  // namespace mespro
