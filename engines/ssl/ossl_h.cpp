#include "ossl_h.h"

#include "CrlFacts.h"
#include "ossl_owned.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <bit>
#include <cstring>
#include <string.h>
#include <memory>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "CallerBuffer.h"
#include "CatchAll.h"
#include "CxExcept.h"
#include "CrlFolder.h"
#include "DbugIntf.h"
#include "DerReader.h"
#include "KxSysTools.h"
#include "MIMECODE.h"
#include "RGenUtil.h"
#include "RegularFile.h"
#include "SecureWipe.h"
#include "platform/kernel32.h"

namespace ossl {

// ---- Shims ----------------------------------------------------------------

namespace {
// What the shims call, from the binding of the one process-wide module.
std::atomic<void*> gInitCrypto{nullptr}, gGetExNewIndex{nullptr}, gI2dAsn1Integer{nullptr};

void CallInitCrypto(uint64_t aOptions) {
  if (auto f = reinterpret_cast<decltype(&::OPENSSL_init_crypto)>(gInitCrypto.load()))
    f(aOptions, nullptr);
}

// Clears secret bytes so that the compiler cannot drop the clearing.
void Wipe(std::vector<uint8_t>& aBytes) {
  SecureZero(aBytes.data(), aBytes.size());
  aBytes.clear();
}
}  // namespace

void SetShimTargets(const TOsslEntries& aEntries) {
  gInitCrypto.store(reinterpret_cast<void*>(aEntries.FOPENSSL_init_crypto));
  gGetExNewIndex.store(reinterpret_cast<void*>(aEntries.FCRYPTO_get_ex_new_index));
  gI2dAsn1Integer.store(reinterpret_cast<void*>(aEntries.Fi2d_ASN1_INTEGER));
}

void ShimLoadCryptoStrings() { CallInitCrypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS); }
void ShimAddAllCiphers() { CallInitCrypto(OPENSSL_INIT_ADD_ALL_CIPHERS); }
void ShimAddAllDigests() { CallInitCrypto(OPENSSL_INIT_ADD_ALL_DIGESTS); }
void ShimNothing() {}

int ShimDsaGetExNewIndex(long argl, void* argp, CRYPTO_EX_new* new_func, CRYPTO_EX_dup* dup_func,
                         CRYPTO_EX_free* free_func) {
  auto f = reinterpret_cast<decltype(&::CRYPTO_get_ex_new_index)>(gGetExNewIndex.load());
  if (!f) return -1;
  return f(CRYPTO_EX_INDEX_DSA, argl, argp, new_func, dup_func, free_func);
}

// The content octets of the INTEGER's DER form: i2d without tag and length.
int ShimI2cAsn1Integer(ASN1_INTEGER* a, unsigned char** pp) {
  auto f = reinterpret_cast<decltype(&::i2d_ASN1_INTEGER)>(gI2dAsn1Integer.load());
  if (!f || !a) return 0;
  const int total = f(a, nullptr);
  if (total < 2) return 0;
  std::vector<unsigned char> der(static_cast<size_t>(total));
  unsigned char* q = der.data();
  if (f(a, &q) != total) return 0;
  cx::TDerElement e;
  if (!cx::ReadDerElement(der.data(), 0, der.size(), e, cx::TDerLengths::Definite) || e.End() != der.size()) return 0;
  if (pp && *pp) {
    std::memcpy(*pp, der.data() + e.ContentAt(), e.Length);
    *pp += e.Length;
  }
  return int(e.Length);
}

// ---- SHA-0 ----------------------------------------------------------------

namespace {

inline uint32_t LoadBig32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}

// Whole 64-byte blocks, portable: SHA-1's eighty rounds, fully unrolled,
// with the schedule kept in a ring of sixteen words and each word made in
// the round that first needs it (SHA-0: no rotation where SHA-1 rotates by
// one).
void Sha0BlocksPortable(uint32_t h[5], const unsigned char* p, size_t aBlocks) {
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (; aBlocks > 0; --aBlocks, p += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = LoadBig32(p + 4 * i);
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d, e0 = e;
#define CX_SHA0_W(i) \
  (i < 16 ? w[i & 15] \
          : (w[i & 15] = w[(i - 3) & 15] ^ w[(i - 8) & 15] ^ w[(i - 14) & 15] ^ w[i & 15]))
#define CX_SHA0_ROUND(a, b, c, d, e, f, k, i)         \
  e += std::rotl(a, 5) + (f) + (k) + CX_SHA0_W(i);    \
  b = std::rotl(b, 30);
#define CX_SHA0_FIVE(F, k, i)                        \
  CX_SHA0_ROUND(a, b, c, d, e, F(b, c, d), k, i)     \
  CX_SHA0_ROUND(e, a, b, c, d, F(a, b, c), k, i + 1) \
  CX_SHA0_ROUND(d, e, a, b, c, F(e, a, b), k, i + 2) \
  CX_SHA0_ROUND(c, d, e, a, b, F(d, e, a), k, i + 3) \
  CX_SHA0_ROUND(b, c, d, e, a, F(c, d, e), k, i + 4)
#define CX_SHA0_TWENTY(F, k, i) \
  CX_SHA0_FIVE(F, k, i)         \
  CX_SHA0_FIVE(F, k, i + 5)     \
  CX_SHA0_FIVE(F, k, i + 10)    \
  CX_SHA0_FIVE(F, k, i + 15)
#define CX_SHA0_CH(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define CX_SHA0_PARITY(x, y, z) ((x) ^ (y) ^ (z))
#define CX_SHA0_MAJ(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
    CX_SHA0_TWENTY(CX_SHA0_CH, 0x5A827999u, 0)
    CX_SHA0_TWENTY(CX_SHA0_PARITY, 0x6ED9EBA1u, 20)
    CX_SHA0_TWENTY(CX_SHA0_MAJ, 0x8F1BBCDCu, 40)
    CX_SHA0_TWENTY(CX_SHA0_PARITY, 0xCA62C1D6u, 60)
#undef CX_SHA0_MAJ
#undef CX_SHA0_PARITY
#undef CX_SHA0_CH
#undef CX_SHA0_TWENTY
#undef CX_SHA0_FIVE
#undef CX_SHA0_ROUND
#undef CX_SHA0_W
    a += a0;
    b += b0;
    c += c0;
    d += d0;
    e += e0;
  }
  h[0] = a;
  h[1] = b;
  h[2] = c;
  h[3] = d;
  h[4] = e;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define CX_SHA0_HAVE_SHANI 1

// Whole blocks on the processor's SHA extensions. Their round instructions
// (sha1rnds4, sha1nexte) take the schedule's words as an operand and do not
// make them, so SHA-0 runs on them with its own schedule, made here with
// plain vector XORs instead of sha1msg2's rotation. A vector holds four
// words of the schedule, the first in the highest lane.
__attribute__((target("sha,sse4.1,ssse3"))) void Sha0BlocksShaNi(uint32_t h[5],
                                                                  const unsigned char* p,
                                                                  size_t aBlocks) {
  const __m128i kSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0x1B);
  __m128i e0 = _mm_set_epi32(int(h[4]), 0, 0, 0);
  for (; aBlocks > 0; --aBlocks, p += 64) {
    __m128i m[20];
    for (int j = 0; j < 4; ++j)
      m[j] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * j)), kSwap);
    // W[i..i+3] = W[i-3..i] ^ W[i-8..i-5] ^ W[i-14..i-11] ^ W[i-16..i-13]:
    // W[i+3] needs W[i] of the same vector, added after the other three.
    for (int j = 4; j < 20; ++j) {
      __m128i x = _mm_xor_si128(_mm_xor_si128(m[j - 4], m[j - 2]),
                                _mm_alignr_epi8(m[j - 4], m[j - 3], 8));
      x = _mm_xor_si128(x, _mm_slli_si128(m[j - 1], 4));
      m[j] = _mm_xor_si128(x, _mm_srli_si128(x, 12));
    }
    const __m128i abcdSaved = abcd, eSaved = e0;
    __m128i prev = abcd;
    __m128i e = _mm_add_epi32(e0, m[0]);
    abcd = _mm_sha1rnds4_epu32(abcd, e, 0);
#define CX_SHA0_FOUR(j, f)                   \
  e = _mm_sha1nexte_epu32(prev, m[j]);       \
  prev = abcd;                               \
  abcd = _mm_sha1rnds4_epu32(abcd, e, f);
    CX_SHA0_FOUR(1, 0) CX_SHA0_FOUR(2, 0) CX_SHA0_FOUR(3, 0) CX_SHA0_FOUR(4, 0)
    CX_SHA0_FOUR(5, 1) CX_SHA0_FOUR(6, 1) CX_SHA0_FOUR(7, 1) CX_SHA0_FOUR(8, 1) CX_SHA0_FOUR(9, 1)
    CX_SHA0_FOUR(10, 2) CX_SHA0_FOUR(11, 2) CX_SHA0_FOUR(12, 2) CX_SHA0_FOUR(13, 2)
    CX_SHA0_FOUR(14, 2)
    CX_SHA0_FOUR(15, 3) CX_SHA0_FOUR(16, 3) CX_SHA0_FOUR(17, 3) CX_SHA0_FOUR(18, 3)
    CX_SHA0_FOUR(19, 3)
#undef CX_SHA0_FOUR
    e0 = _mm_sha1nexte_epu32(prev, eSaved);
    abcd = _mm_add_epi32(abcd, abcdSaved);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_shuffle_epi32(abcd, 0x1B));
  h[4] = uint32_t(_mm_extract_epi32(e0, 3));
}

// Asked of the processor itself: not every compiler's __builtin_cpu_supports
// knows the SHA extensions (leaf 7 EBX bit 29; SSSE3 and SSE4.1 are leaf 1
// ECX bits 9 and 19).
bool HaveShaNi() {
  static const bool have = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool sse = (c & (1u << 9)) && (c & (1u << 19));
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return sse && (b & (1u << 29));
  }();
  return have;
}
#endif

}  // namespace

void Sha0Blocks(uint32_t aState[5], const unsigned char* aData, size_t aBlocks, bool aPortable) {
#ifdef CX_SHA0_HAVE_SHANI
  if (!aPortable && HaveShaNi()) return Sha0BlocksShaNi(aState, aData, aBlocks);
#else
  (void)aPortable;
#endif
  Sha0BlocksPortable(aState, aData, aBlocks);
}

unsigned char* Sha0(const unsigned char* aData, size_t aSize, unsigned char* aDigest) {
  static thread_local unsigned char own[20];
  if (!aDigest) aDigest = own;
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  const size_t whole = aSize / 64;
  if (whole) Sha0Blocks(h, aData, whole);
  const size_t done = whole * 64;
  unsigned char tail[128] = {};
  const size_t rest = aSize - done;
  if (rest) std::memcpy(tail, aData + done, rest);
  tail[rest] = 0x80;
  const size_t tailLen = rest + 9 <= 64 ? 64 : 128;
  const uint64_t bits = uint64_t(aSize) * 8;
  for (int i = 0; i < 8; ++i) tail[tailLen - 1 - i] = uint8_t(bits >> (8 * i));
  Sha0Blocks(h, tail, tailLen / 64);
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 4; ++j) aDigest[4 * i + j] = uint8_t(h[i] >> (24 - 8 * j));
  return aDigest;
}

// ---- Conversions ----------------------------------------------------------

int32_t DecodeBase64Body(const char* aText, int32_t aLength, std::vector<uint8_t>& aOut) {
  SecureZero(aOut.data(), aOut.size());
  aOut.clear();
  if (!aText || aLength <= 0) return 0;
  // Decoded straight into the caller's bytes (the decoder skips CR and LF
  // itself): a key's DER or its text is copied into no block that would be
  // freed unwiped. A text that is no base64 leaves nothing behind.
  aOut.resize(3 * ((size_t(aLength) + 3) / 4));
  size_t produced = 0;
  try {
    produced = DecodeBase64Into(std::string_view(aText, size_t(aLength)), aOut.data());
  } CX_CATCH_ALL {
    produced = 0;
  }
  if (produced == 0) SecureZero(aOut.data(), aOut.size());
  aOut.resize(produced);
  return int32_t(produced);
}

std::string EncodeBase64Lines(const void* aData, int32_t aLength) {
  // The text of a private key goes through here: the lines are written into
  // a string of their final size (no block left behind as it grows) and
  // the unbroken text is wiped before it goes.
  std::string text = EncodeBufferToString(aData, aLength);
  std::string out;
  out.reserve(text.size() + (text.empty() ? 0 : (text.size() - 1) / 76 * 2));
  for (size_t i = 0; i < text.size(); i += 76) {
    if (i) out += "\r\n";
    out.append(text, i, 76);
  }
  SecureClear(text);
  return out;
}

namespace {
// The integer of a text with leading blanks allowed; false when it is none.
bool ParseInt(std::u16string_view s, int& v) {
  size_t i = 0;
  while (i < s.size() && s[i] == u' ') ++i;
  if (i == s.size()) return false;
  int r = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < u'0' || s[i] > u'9') return false;
    r = r * 10 + (s[i] - u'0');
  }
  v = r;
  return true;
}
std::u16string Sub(std::u16string_view s, size_t from1, size_t count) {
  if (from1 - 1 >= s.size()) return {};
  return std::u16string(s.substr(from1 - 1, count));
}
std::u16string TwoDigits(int v) {
  std::u16string r;
  if (v < 10) r += u'0';
  for (char c : std::to_string(v)) r += char16_t(c);
  return r;
}
}  // namespace

std::u16string ConvertASN1TimeText(std::u16string_view s) {
  static constexpr std::u16string_view kMonths = u"JanFebMarAprMayJunJulAugSepOctNovDec";
  const std::u16string mon = Sub(s, 1, 3);
  const size_t at = mon.size() == 3 ? kMonths.find(mon) : std::u16string_view::npos;
  const int p = at == std::u16string_view::npos ? 0 : int(at) + 1;
  const int month = (p - 1) / 3 + 1;
  int day = 0;
  if (!ParseInt(Sub(s, 5, 2), day))
    throw Exception(u"'" + Sub(s, 5, 2) + u"' is not a valid integer value");
  int year = 0;
  if (!ParseInt(Sub(s, 17, 4), year)) year = 0;
  const std::u16string yearText = year >= 2080 ? Sub(s, 17, 4) : Sub(s, 19, 2);
  return TwoDigits(day) + u"-" + TwoDigits(month) + u"-" + yearText + u" " + Sub(s, 8, 8);
}

bool StringToInverseUnicode(std::u16string_view aText, void* aBuffer, int32_t& aSize) {
  try {
    const int32_t room = aSize;
    aSize = int32_t(aText.size());
    if (aText.empty()) return true;
    if (!aBuffer || room < 0 || int64_t(aText.size()) * 2 > room) return false;
    auto* out = static_cast<uint8_t*>(aBuffer);
    for (size_t i = 0; i < aText.size(); ++i) {
      out[2 * i] = uint8_t(aText[i] >> 8);
      out[2 * i + 1] = uint8_t(aText[i] & 0xFF);
    }
    return true;
  } CX_CATCH_ALL {
    return false;
  }
}

int32_t GetMaxEncodeAdditionFor(int32_t aAbonents) {
  return std::max<int32_t>(aAbonents, 1) * 1079 + 24;
}

// ---- The unit's process-wide module ---------------------------------------

namespace {
struct TBindingUnit {
  TEngineMutex Lock;
  TLibraryRef Module;  // the unit's one reference, released when it stops
};
TBindingUnit& Unit() {
  static TBindingUnit u;
  return u;
}

const char* const kPemCertBegin = "-----BEGIN CERTIFICATE-----";
const char* const kPemCertEnd = "-----END CERTIFICATE-----";
const char* const kPemReqBegin = "-----BEGIN CERTIFICATE REQUEST-----";
const char* const kPemReqEnd = "-----END CERTIFICATE REQUEST-----";
const char* const kPemCrlBegin = "-----BEGIN X509 CRL-----";
constexpr int32_t kMaxCertFileSize = 4096;

// libcrypto is started without its own exit handler, which would free its
// locks under an engine call still running on another thread when the host
// exits; its cleanup runs at exit from kernel32 instead, when no call is
// left. Only the process's first start decides, so it is made as soon as
// the library is loaded, before any other call into it. A library without
// these entries (before OpenSSL 1.1) registers no exit handler.
void StartWithoutExitHandler(plat::HMODULE aModule) {
  const uint32_t saved = plat::GetLastError();
  auto init = reinterpret_cast<decltype(&::OPENSSL_init_crypto)>(plat::GetProcAddress(aModule, "OPENSSL_init_crypto"));
  auto cleanup = reinterpret_cast<void (*)()>(plat::GetProcAddress(aModule, "OPENSSL_cleanup"));
  plat::SetLastError(saved);  // a missing entry is no error of the caller's
  if (init && cleanup && init(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1) CxOpensslCleanupAtExit(cleanup);
}

}  // namespace

void StartBindingUnit() { (void)Unit(); }

void StopBindingUnit() {
  TBindingUnit& u = Unit();
  TEngineGuard<TEngineMutex> lock(u.Lock);
  u.Module.Reset();
}

// ---- The context ----------------------------------------------------------

TOpenSSL_DLL::TOpenSSL_DLL() {
  plat::HMODULE module = nullptr;
  {
    TBindingUnit& u = Unit();
    TEngineGuard<TEngineMutex> lock(u.Lock);
    if (!u.Module) {
      u.Module = TLibraryRef::Load(kLibraryName);
      if (u.Module) StartWithoutExitHandler(u.Module.Get());
    }
    module = u.Module.Get();
  }
  if (!module) return;
  FIsLibraryLoaded = true;
  if (CheckSSLeayVersion() != 0) return;
  Bind(module);
  if (FSSL_library_init) FSSL_library_init();
  InitAllAlgorithms();
  if (FOpenSSL_add_all_ciphers) FOpenSSL_add_all_ciphers();
  if (FOpenSSL_add_all_digests) FOpenSSL_add_all_digests();
  if (FERR_load_crypto_strings) FERR_load_crypto_strings();
}

TOpenSSL_DLL::~TOpenSSL_DLL() {
  try {
    ResetCash();
  } catch (...) {
  }
}

int32_t TOpenSSL_DLL::CheckSSLeayVersion() {
  plat::HMODULE module;
  {
    TBindingUnit& u = Unit();
    TEngineGuard<TEngineMutex> lock(u.Lock);
    module = u.Module.Get();
  }
  // A library that has SSLeay is judged by it; OpenSSL 3 names it anew.
  void* version = module ? plat::GetProcAddress(module, "SSLeay") : nullptr;
  if (!version && module) version = plat::GetProcAddress(module, "OpenSSL_version_num");
  FSSLeay = reinterpret_cast<decltype(FSSLeay)>(version);
  if (!FSSLeay) return CX_SSL_UNSUPPORTED_VERSION;
  const unsigned long v = FSSLeay();
  const unsigned major = unsigned(v >> 28), minor = unsigned((v >> 20) & 0xFF),
                 fix = unsigned((v >> 12) & 0xFF);
  if (major == 0 && minor == 9 && fix <= 6) return CX_SSL_UNSUPPORTED_VERSION;
  return CX_SSL_OK;
}

int32_t TOpenSSL_DLL::CheckRC5Functions() const {
  return FRC5_32_set_key && FRC5_32_ecb_encrypt && FRC5_32_cbc_encrypt
             ? CX_SSL_OK
             : CX_SSL_INCOMPLETE_LIBRARY;
}

void TOpenSSL_DLL::Bind(plat::HMODULE aModule) {
  // A missing required name is logged by name.
  FIsAllFunctionInited = BindEntries(aModule, kLibraryName, static_cast<TOsslEntries&>(*this))
                             .Complete();
  SetShimTargets(*this);
}

void TOpenSSL_DLL::InitAllAlgorithms() {
  try {
    plat::HMODULE h = plat::GetModuleHandle(kLibraryName);
    if (!h) throw Exception(u"libeay32.dll not loaded");
    void* f = plat::GetProcAddress(h, "OPENSSL_add_all_algorithms_noconf");
    if (!f) f = plat::GetProcAddress(h, "OpenSSL_add_all_algorithms");
    if (f) {
      reinterpret_cast<void (*)()>(f)();
      return;
    }
    // OpenSSL 3: the same set-up under its later name.
    auto init = reinterpret_cast<decltype(&::OPENSSL_init_crypto)>(
        plat::GetProcAddress(h, "OPENSSL_init_crypto"));
    if (!init)
      throw Exception(u"OpenSSL_add_all_algorithms procedure not defined in libeay32.dll");
    init(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  } catch (const Exception& e) {
    FIsAllFunctionInited = false;
    SendDebugMessage(u"OpenSSL_add_all_algorithms " + plat::Utf8ToUtf16(e.ClassName()) +
                     u" exception: " + e.Message());
  }
}

uint32_t TOpenSSL_DLL::LastOpenSSLError() {
  if (!FERR_get_error) return 0;
  unsigned long last = 0;
  while (unsigned long e = FERR_get_error()) last = e;
  // OpenSSL 3 marks system errors with the top bit; keep codes positive.
  if (ERR_SYSTEM_ERROR(last)) last = ERR_PACK(ERR_LIB_SYS, 0, last & ERR_SYSTEM_MASK);
  return uint32_t(last);
}

void TOpenSSL_DLL::MakeCryptoMessage(std::u16string& aErrorString, uint32_t aMessageID) {
  char buf[256] = {};
  unsigned long code = aMessageID;
  // ERR_error_string of a packed system error prints only "reason(n)"; the
  // flagged form gives the system's message.
  if (!ERR_SYSTEM_ERROR(code) && ERR_GET_LIB(code) == ERR_LIB_SYS)
    code = ERR_SYSTEM_FLAG | (code & ERR_REASON_MASK);
  if (FERR_error_string) FERR_error_string(code, buf);
  buf[sizeof buf - 1] = 0;
  aErrorString = u"OpenSSL internal error: " + plat::AnsiToUtf16(buf);
}

std::u16string TOpenSSL_DLL::VerifyErrorText(int32_t n) {
  const char* text = FX509_verify_cert_error_string ? FX509_verify_cert_error_string(n) : "";
  return u"Open SSL certificate verification error. " + plat::AnsiToUtf16(text ? text : "");
}

void TOpenSSL_DLL::ResetCash() {
  {
    TEngineGuard<TEngineMutex> lock(FSKSection);
    Wipe(FDerPrivateKey);
    FDerPrivateKeySize = 0;
    DropDecodedKey();
  }
  TEngineGuard<TEngineMutex> lock(FOtherCertSection);
  FVerifyState.reset();
  ForgetKnownSigners();
  for (auto* list : {&FDerAbonentsCert, &FCACerts}) {
    for (auto& [uid, cert] : *list)
      if (FX509_free) FX509_free(cert);
    list->clear();
  }
  for (auto& [name, crls] : FCRLs)
    for (X509_CRL* crl : crls)
      if (FX509_CRL_free) FX509_CRL_free(crl);
  FCRLs.clear();
  FUnreadableCRLs.clear();
  FAbonentsDirName.clear();
  FCADirName.clear();
  FCRLDirName.clear();
  FSelfCertFilename.clear();
  if (FSelfCertificate && FX509_free) FX509_free(FSelfCertificate);
  FSelfCertificate = nullptr;
}

// ---- Readers --------------------------------------------------------------

namespace {
// What lies between the begin marker (the start when missing) and the end
// marker after it (the end when missing).
std::string CutPemBody(const std::string& text, const char* begin, const char* end) {
  size_t from = text.find(begin);
  from = from == std::string::npos ? 0 : from + std::strlen(begin);
  size_t to = text.find(end, from);
  if (to == std::string::npos) to = text.size();
  return text.substr(from, to - from);
}
}  // namespace

namespace {
// DER bytes through the library's decoder; nullptr when they are none.
template <class T>
T* DecodeDer(T* (*aD2i)(T**, const unsigned char**, long), const void* aData, size_t aSize) {
  const auto* p = static_cast<const unsigned char*>(aData);
  return aSize ? Need(aD2i)(nullptr, &p, long(aSize)) : nullptr;
}

// DER first; then the base64 body between the PEM markers (each optional).
template <class T>
T* ReadDerOrPem(T* (*aD2i)(T**, const unsigned char**, long), const void* aBuf, int32_t aSize,
                const char* aBegin, const char* aEnd, int32_t& aCode) {
  aCode = CX_SSL_BAD_CERT_FORMAT;
  if (!aBuf || aSize <= 0) return nullptr;
  T* object = DecodeDer(aD2i, aBuf, size_t(aSize));
  if (!object) {
    const std::string body =
        CutPemBody(std::string(static_cast<const char*>(aBuf), size_t(aSize)), aBegin, aEnd);
    std::vector<uint8_t> der;
    DecodeBase64Body(body.data(), int32_t(body.size()), der);
    object = DecodeDer(aD2i, der.data(), der.size());
  }
  if (object) aCode = CX_SSL_OK;
  return object;
}
}  // namespace

X509* TOpenSSL_DLL::ReadCertificate(const void* aBuf, int32_t aSize, int32_t& aCode) {
  return ReadDerOrPem(Fd2i_X509, aBuf, aSize, kPemCertBegin, kPemCertEnd, aCode);
}

X509_REQ* TOpenSSL_DLL::ReadRequest(const void* aBuf, int32_t aSize, int32_t& aCode) {
  return ReadDerOrPem(Fd2i_X509_REQ, aBuf, aSize, kPemReqBegin, kPemReqEnd, aCode);
}

namespace {
// Whether a CRL file begins as the engine reads one: with a DER CRL, or
// with the PEM marker.
bool BeginsAsCRL(std::string_view aText) {
  return !aText.empty() && (aText[0] == 0x30 || aText.rfind(kPemCrlBegin, 0) == 0);
}

// The CRL of exactly the DER given (nothing after it), or nullptr.
X509_CRL* DecodeWholeCRL(TOpenSSL_DLL& aLib, const std::vector<uint8_t>& aDer) {
  const unsigned char* p = aDer.data();
  X509_CRL* crl = Need(aLib.Fd2i_X509_CRL)(nullptr, &p, long(aDer.size()));
  if (crl && p != aDer.data() + aDer.size()) {
    Need(aLib.FX509_CRL_free)(crl);
    crl = nullptr;
  }
  return crl;
}
}  // namespace

X509_CRL* TOpenSSL_DLL::ReadCRL(const void* aBuf, int32_t aSize, int32_t& aCode) {
  aCode = CX_SSL_BAD_CRL_FORMAT;
  if (!aBuf || aSize <= 0) return nullptr;
  const std::string_view text(static_cast<const char*>(aBuf), size_t(aSize));
  // PEM text must begin with its marker. A delivered file holds one CRL
  // (cx::ReadOneCrl: copies of its bytes and white space after it are the
  // same CRL): of two different CRLs neither would be the one taken in.
  if (!BeginsAsCRL(text)) return nullptr;
  std::vector<uint8_t> der;
  if (!cx::ReadOneCrl(text, der)) return nullptr;
  X509_CRL* crl = DecodeWholeCRL(*this, der);
  if (crl) aCode = CX_SSL_OK;
  return crl;
}

bool TOpenSSL_DLL::ReadCRLs(std::string_view aFile, std::vector<X509_CRL*>& aCRLs) {
  // The CRLs the folder reader finds in a file's bytes (CrlFolder.h), each
  // decoded from its own bytes, the ones its dates and scope are read from
  // when it is judged.
  const std::vector<std::vector<uint8_t>> ders = cx::ReadCrlFileContent(aFile).Crls;
  // One the library does not decode counts for nothing; the others of the
  // file still count.
  bool any = false;
  for (const std::vector<uint8_t>& der : ders) {
    if (X509_CRL* crl = DecodeWholeCRL(*this, der)) {
      aCRLs.push_back(crl);
      any = true;
    }
  }
  LastOpenSSLError();
  return any;
}

namespace {
// A certificate or request file of at most 4096 bytes, whole; false when it
// cannot be read or is larger.
bool ReadCertFile(const std::u16string& aFileName, std::vector<uint8_t>& aBuf, int32_t& aSize) {
  aBuf.assign(kMaxCertFileSize, 0);
  aSize = kMaxCertFileSize;
  return ReadFileToBuffer(aFileName, aBuf.data(), aSize);
}
}  // namespace

X509* TOpenSSL_DLL::LoadCertificateFromFile(const std::u16string& aFileName, int32_t& aCode) {
  std::vector<uint8_t> buf;
  int32_t size = 0;
  if (ReadCertFile(aFileName, buf, size)) return ReadCertificate(buf.data(), size, aCode);
  aCode = CX_SSL_CERT_FILE_ERROR;
  return nullptr;
}

X509_REQ* TOpenSSL_DLL::LoadRequestFromFile(const std::u16string& aFileName, int32_t& aCode) {
  std::vector<uint8_t> buf;
  int32_t size = 0;
  if (ReadCertFile(aFileName, buf, size)) return ReadRequest(buf.data(), size, aCode);
  aCode = CX_SSL_CERT_FILE_ERROR;
  return nullptr;
}

X509_CRL* TOpenSSL_DLL::LoadCRLFromFile(const std::u16string& aFileName, int32_t& aCode) {
  // A regular file of at most cx::kMaxNamedInputSize bytes, as the folder
  // reader reads one: a larger file holds no CRL the engine takes in.
  std::string bytes;
  const int error = cx::ReadRegularFile(plat::ToNativePath(aFileName), bytes, cx::kMaxNamedInputSize);
  if (error != 0 || bytes.empty() || bytes.size() > size_t(INT32_MAX)) {
    aCode = error == 0 || error == EFBIG ? CX_SSL_BAD_CRL_FORMAT : CX_SSL_CRL_FILE_ERROR;
    return nullptr;
  }
  return ReadCRL(bytes.data(), int32_t(bytes.size()), aCode);
}

int32_t TOpenSSL_DLL::GetCertUID(X509* aCert, std::string& aUID) {
  aUID.clear();
  const ASN1_INTEGER* serial = aCert ? Need(FX509_get_serialNumber)(aCert) : nullptr;
  if (!serial) return int32_t(LastOpenSSLError());
  const int len = Need(FASN1_STRING_length)(serial);
  const unsigned char* data = Need(FASN1_STRING_get0_data)(serial);
  if (data && len > 0) BufferToHexAnsi(data, len, 255, aUID, 255);
  return aUID.empty() ? CX_SSL_NO_SERIAL : CX_SSL_OK;
}

int32_t TOpenSSL_DLL::GetCertSerialText(X509* aCert, std::string& aText) {
  aText.clear();
  ASN1_INTEGER* serial = aCert ? Need(FX509_get_serialNumber)(aCert) : nullptr;
  if (!serial) return int32_t(LastOpenSSLError());
  const int len = Need(Fi2c_ASN1_INTEGER)(serial, nullptr);
  if (len > 0) {
    std::vector<unsigned char> content(static_cast<size_t>(len));
    unsigned char* p = content.data();
    Fi2c_ASN1_INTEGER(serial, &p);
    BufferToHexAnsi(content.data(), len, 255, aText, 255);
  }
  return aText.empty() ? CX_SSL_NO_SERIAL : CX_SSL_OK;
}

namespace {
// CR LF line ends for text the library printed with LF.
std::u16string WithCrLf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n' && (out.empty() || out.back() != '\r')) out += '\r';
    out += c;
  }
  return plat::AnsiToUtf16(out);
}
}  // namespace

namespace {
// Everything written into a memory BIO, as text.
std::string ReadAllBio(TOpenSSL_DLL& lib, BIO* bio) {
  std::string text;
  char chunk[1024];
  for (;;) {
    const int n = lib.FBIO_read(bio, chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, size_t(n));
  }
  return text;
}

struct TBioHolder {
  TOpenSSL_DLL& Lib;
  BIO* Bio;
  ~TBioHolder() {
    if (Bio) Lib.FBIO_free(Bio);
  }
};
}  // namespace

std::u16string TOpenSSL_DLL::GetRSAKeyText(RSA* aKey) {
  if (!aKey) return {};
  TBioHolder bio{*this, Need(FBIO_new)(Need(FBIO_s_mem)())};
  if (!bio.Bio) return {};
  if (Need(FRSA_print)(bio.Bio, aKey, 0) <= 0) return {};
  return WithCrLf(ReadAllBio(*this, bio.Bio));
}

// ---- Reports --------------------------------------------------------------

std::u16string TOpenSSL_DLL::NameEntryText(X509_NAME_ENTRY* aEntry) {
  const ASN1_STRING* data = Need(FX509_NAME_ENTRY_get_data)(aEntry);
  if (!data) return {};
  const int type = Need(FASN1_STRING_type)(data);
  const int len = Need(FASN1_STRING_length)(data);
  const auto* bytes = reinterpret_cast<const char*>(Need(FASN1_STRING_get0_data)(data));
  if (!bytes || len <= 0) return {};
  if (type == V_ASN1_UTF8STRING) return plat::Utf8ToUtf16(std::string_view(bytes, size_t(len)));
  if (type == V_ASN1_BMPSTRING) return GetStringFromInverseUnicode(bytes, len);
  const std::string_view raw(bytes, size_t(len));
  return plat::AnsiToUtf16(raw.substr(0, raw.find('\0')));
}

std::u16string TOpenSSL_DLL::NameLines(X509_NAME* aName, std::u16string_view aPrefix) {
  std::u16string lines;
  const int count = Need(FX509_NAME_entry_count)(aName);
  for (int i = 0; i < count; ++i) {
    X509_NAME_ENTRY* entry = Need(FX509_NAME_get_entry)(aName, i);
    if (!entry) continue;
    const char16_t* key = nullptr;
    switch (Need(FOBJ_obj2nid)(Need(FX509_NAME_ENTRY_get_object)(entry))) {
      case NID_commonName: key = u"CN"; break;
      case NID_countryName: key = u"C"; break;
      case NID_localityName: key = u"L"; break;
      case NID_stateOrProvinceName: key = u"S"; break;
      case NID_organizationName: key = u"O"; break;
      case NID_organizationalUnitName: key = u"OU"; break;
      case NID_pkcs9_emailAddress: key = u"E"; break;
      default: continue;
    }
    if (!lines.empty()) lines += u"\r\n";
    lines += std::u16string(aPrefix) + key + u"=" + NameEntryText(entry);
  }
  return lines;
}

std::u16string TOpenSSL_DLL::TimeText(const ASN1_TIME* aTime) {
  if (!aTime) return {};
  const int len = Need(FASN1_STRING_length)(aTime);
  const auto* d = reinterpret_cast<const char*>(Need(FASN1_STRING_get0_data)(aTime));
  if (!d || len <= 0) return {};
  if (len > 13) {
    // GeneralizedTime YYYYMMDDHHMMSSZ.
    const std::u16string s = plat::AnsiToUtf16(std::string_view(d, size_t(len)));
    if (s.size() < 14) return {};
    return s.substr(6, 2) + u"-" + s.substr(4, 2) + u"-" + s.substr(0, 4) + u" " + s.substr(8, 2) +
           u":" + s.substr(10, 2) + u":" + s.substr(12, 2);
  }
  TBioHolder bio{*this, Need(FBIO_new)(Need(FBIO_s_mem)())};
  if (!bio.Bio) return {};
  if (Need(FASN1_UTCTIME_print)(bio.Bio, aTime) <= 0) return {};
  try {
    return ConvertASN1TimeText(plat::AnsiToUtf16(ReadAllBio(*this, bio.Bio)));
  } catch (const Exception&) {
    return {};
  }
}

namespace {
void AddLine(std::u16string& dump, const std::u16string& line) {
  if (line.empty()) return;
  if (!dump.empty()) dump += u"\r\n";
  dump += line;
}
}  // namespace

// The "PKey=" lines of a report from the public key of a certificate or a
// request (taken over and freed here); aNoText stands in for a key without
// a text.
int32_t TOpenSSL_DLL::AddKeyLines(EVP_PKEY* aKey, const char16_t* aNoText, std::u16string& aDump) {
  if (!aKey) return CX_SSL_NO_RSA_PUBLIC_KEY;
  RSA* rsa = Need(FEVP_PKEY_get1_RSA)(aKey);
  FEVP_PKEY_free(aKey);
  if (!rsa) return CX_SSL_NO_RSA_KEY;
  std::u16string text = GetRSAKeyText(rsa);
  FRSA_free(rsa);
  if (text.empty()) text = aNoText;
  AddLine(aDump, u"PKey=\r\n" + text + u"\r\n");
  return CX_SSL_OK;
}

int32_t TOpenSSL_DLL::CertReport(X509* aCert, std::u16string& aDump) {
  aDump.clear();
  std::string uid, serial;
  int32_t code = GetCertUID(aCert, uid);
  if (code != CX_SSL_OK) return code;
  AddLine(aDump, u"UID=" + plat::AnsiToUtf16(uid));
  code = GetCertSerialText(aCert, serial);
  if (code != CX_SSL_OK) return code;
  AddLine(aDump, u"SN=" + plat::AnsiToUtf16(serial));
  X509_NAME* issuer = Need(FX509_get_issuer_name)(aCert);
  X509_NAME* subject = Need(FX509_get_subject_name)(aCert);
  if (!issuer || !subject) return CX_SSL_BAD_CERT_FORMAT;
  AddLine(aDump, NameLines(issuer, u"I"));
  AddLine(aDump, NameLines(subject, u""));
  const std::u16string notBefore = TimeText(Need(FX509_get0_notBefore)(aCert));
  if (!notBefore.empty()) AddLine(aDump, u"NotBefore=" + notBefore + u" (GMT)");
  const std::u16string notAfter = TimeText(Need(FX509_get0_notAfter)(aCert));
  if (!notAfter.empty()) AddLine(aDump, u"NotAfter=" + notAfter + u" (GMT)");
  return AddKeyLines(Need(FX509_get_pubkey)(aCert), u"No RSA Key or Certificate Format Error",
                     aDump);
}

int32_t TOpenSSL_DLL::ReqReport(X509_REQ* aReq, std::u16string& aDump) {
  aDump.clear();
  X509_NAME* subject = Need(FX509_REQ_get_subject_name)(aReq);
  if (!subject) return CX_SSL_BAD_CERT_FORMAT;
  AddLine(aDump, NameLines(subject, u""));
  return AddKeyLines(Need(FX509_REQ_get_pubkey)(aReq),
                     u"No RSA Key or Certificate Request Format Error", aDump);
}

int32_t TOpenSSL_DLL::GetCertReportByBuffer(const void* aBuf, int32_t aLen, std::u16string& aDump) {
  int32_t code = CX_SSL_OK;
  TLibOwned<X509> cert{ReadCertificate(aBuf, aLen, code), FX509_free};
  if (!cert.P) return code;
  return CertReport(cert.P, aDump);
}

int32_t TOpenSSL_DLL::GetCertReportByFile(const std::u16string& aFileName, std::u16string& aDump) {
  int32_t code = CX_SSL_OK;
  TLibOwned<X509> cert{LoadCertificateFromFile(aFileName, code), FX509_free};
  if (!cert.P) return code;
  return CertReport(cert.P, aDump);
}

int32_t TOpenSSL_DLL::GetReqReportByBuffer(const void* aBuf, int32_t aLen, std::u16string& aDump) {
  int32_t code = CX_SSL_OK;
  TLibOwned<X509_REQ> req{ReadRequest(aBuf, aLen, code), FX509_REQ_free};
  if (!req.P) return code;
  return ReqReport(req.P, aDump);
}

int32_t TOpenSSL_DLL::GetReqReportByFile(const std::u16string& aFileName, std::u16string& aDump) {
  int32_t code = CX_SSL_OK;
  TLibOwned<X509_REQ> req{LoadRequestFromFile(aFileName, code),
                                                 FX509_REQ_free};
  if (!req.P) return code;
  return ReqReport(req.P, aDump);
}

// ---- Digests --------------------------------------------------------------

int32_t TOpenSSL_DLL::CalcDigest(const void* aData, uint32_t aSize, int32_t aHashAlg,
                                 uint8_t* aDigest) {
  const auto* d = static_cast<const unsigned char*>(aData);
  static const unsigned char kEmpty = 0;
  if (!d) d = &kEmpty;
  switch (aHashAlg) {
    case 1: Need(FSHA)(d, aSize & 0xFF, aDigest); return 20;   // older numbering: size mod 256
    case 2: Need(FMD5)(d, aSize & 0xFF, aDigest); return 16;
    case 3: Need(FSHA)(d, aSize, aDigest); return 20;
    case 4: Need(FSHA1)(d, aSize, aDigest); return 20;
    case 5: Need(FMD5)(d, aSize, aDigest); return 16;
    default: return CX_SSL_BAD_HASH_ALG;
  }
}


int32_t TOpenSSL_DLL::HashData(const void* aBuffer, uint32_t aBufSize, int32_t aHashAlg,
                               int32_t aOutType, void* aHashBuffer, int32_t& aHashSize) {
  uint8_t digest[20] = {};
  const int32_t len = CalcDigest(aBuffer, aBufSize, aHashAlg, digest);
  if (len < 0) return len;
  std::string out;
  if (aOutType == 1) {
    out = EncodeBufferToString(digest, len);
    if (out.empty()) return CX_SSL_NO_MEMORY;
  } else if (aOutType == 2) {
    BufferToHexAnsi(digest, len, 255, out, 255);
  } else {
    out.assign(reinterpret_cast<const char*>(digest), size_t(len));
  }
  return cx::ReturnBytes(CX_SSL_BAD_POINTER_OR_LENGTH, out.data(), out.size(), aHashBuffer,
                         aHashSize);
}

}  // namespace ossl
