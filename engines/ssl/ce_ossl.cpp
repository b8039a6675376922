/*
 * Holds the OpenSSL engine's parameters, error texts and a process-wide cache of library contexts.
 * Each operation derives a TOSSLParam from the current parameter values. GetCryptoAPI turns that
 * into a text key and returns the cached TOpenSSL_DLL for it, making and caching one when none
 * matches. The cache owns every context and frees them only in StopEngineUnit, which also advances
 * a generation counter. HashData keeps its hash choice and context against that generation and the
 * parameter revision. GetCryptoErrorString turns CX_SSL_ codes into text from its own table, the
 * library's verification texts or the library's messages.
 */
#include "ce_ossl.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "CallerBuffer.h"
#include "CatchAll.h"
#include "CodeText.h"
#include "ExitRelease.h"
#include "KxStrings.h"
#include "ParamTable.h"
#include "RGenUtil.h"

namespace ossl {

namespace {

// Each entry gives the parameter's name, its default value, a type code and a list of choices
// (separated by CR LF), a range or a file mask. Param(n) reads the value at position n - 1 of the
// list built from this table.
constexpr cx::TParamDef kParams[kParamCount] = {
    {u"User Secret key", u"A:\\KEYS\\", 11, u"*.key"},
    {u"User Certificate", u"A:\\self.cer", 10, u"*.cer"},
    {u"Abonents dir", u"A:\\ABONENTS", 11, u"*.cer"},
    {u"CA dir", u"A:\\CA", 11, u"*.cer"},
    {u"CRL dir", u"A:\\CRL", 11, u"*.crl"},
    {u"RND file", u"A:\\@rand", 10, u"*.*"},
    {u"Hash Method", u"SHA", 7, u"SHA\r\nMD5\r\nSHA1"},
    {u"Encrypt Method", u"RC4", 7, u"RC4\r\nRC2_ECB\r\nRC2_CBC\r\nRC5_ECB\r\nRC5_CBC"},
    {u"Encrypt for UID", u"User1", 4, u"255"},
    {u"Key request time out", u"60", 1, u"0..2147483640"},
    {u"Last operation key time out", u"5", 1, u"0..2147483640"},
    {u"Key gen - Key Length", u"1024", 1, u"0..4096"},
    {u"Key gen - Common name", u"User1", 2, u"255"},
    {u"Key gen - e-mail", u"user1@example.com", 2, u"255"},
    {u"Key gen - Company", u"Valtor", 2, u"255"},
    {u"Key gen - Department", u"Development", 2, u"255"},
    {u"Key gen - City", u"Moscow", 2, u"255"},
    {u"Key gen - State", u"Russia", 2, u"255"},
    {u"Key gen - Country/Region", u"RU", 2, u"2"},
    {u"Key gen - PKey filename", u"A:\\new.req", 10, u"*.req"},
    {u"Key gen - SKey filename", u"A:\\KEYS\\", 11, u"*.key"},
    {u"Sign mode", u"2", 1, u"1..4"},
};

// Searched by FindErrorText; codes absent here fall through to the library in
// GetCryptoErrorString.
const cx::TCodeText kErrorTexts[] = {
    {CX_SSL_ENGINE_INIT_FAILED, u"Невозможно проинициализировать криптографическое ядро Open SSL."},
    {CX_SSL_DSA_INIT_FAILED, u"Невозможно проинициализировать управляющую структуру для подписи по алгоритму DSA."},
    {CX_SSL_DSA_SIGN_FAILED, u"Подпись по алгоритму DSA невозможна."},
    {CX_SSL_RSA_INIT_FAILED, u"Невозможно проинициализировать управляющую структуру для подписи по алгоритму RSA."},
    {CX_SSL_RSA_SIGN_FAILED, u"Подпись по алгоритму RSA невозможна."},
    {CX_SSL_NO_MEMORY, u"Запрос на выделение памяти вернул нулевое значение. Нехватка свободной оперативной памяти."},
    {CX_SSL_SESSION_KEY_ENCRYPT_FAILED, u"Невозможно зашифровать сеансовый ключ (RSA). Функция шифрования возвращает неверный размер шифрованной последовательности"},
    {CX_SSL_SESSION_KEY_DECRYPT_FAILED, u"Невозможно расшифровать сеансовый ключ (RSA)."},
    {CX_SSL_RSA_KEY_BROKEN, u"Структура ключа RSA нарушена."},
    {CX_SSL_RANDOM_INIT_FAILED, u"Невозможно проинициализировать генератор случайных чисел."},
    {CX_SSL_BAD_RC2_ECB_BLOCK, u"Неверный формат блока шифрованных данных. Алгоритм RC2_ECB."},
    {CX_SSL_BAD_RC5_ECB_BLOCK, u"Неверный формат блока шифрованных данных. Алгоритм RC5_ECB."},
    {CX_SSL_BAD_CERT_FORMAT, u"На обработку поступил сертификат (запрос на сертификат) формат которого не поддерживается в рамках системы."},
    {CX_SSL_EXCEPTION, u"Исключительная ситуация при выполнении библиотечной функции. "},
    {CX_SSL_CERT_FILE_ERROR, u"Ошибка при обращении к заданному файлу сертификата."},
    {CX_SSL_NO_RSA_PUBLIC_KEY, u"Невозможно получить открытый ключ RSA из сертификата."},
    {CX_SSL_CERT_SIGNATURE_INVALID, u"Ошибка проверки подписи под сертификатом."},
    {CX_SSL_CERT_SIGNATURE_UNCHECKABLE, u"Невозможно проверить подпись под сертификатом."},
    {CX_SSL_BAD_SUBJECT, u"Невозможно сформировать Subject сертификата. Переданы данные неверного формата."},
    {CX_SSL_FILE_WRITE_ERROR, u"Ошибка записи файла сертификата/запроса на сертификат/секретного ключа/CRL."},
    {CX_SSL_BAD_SUBJECT_DATA, u"Невозможно сформировать Subject сертификата. Переданы данные неверного формата."},
    {CX_SSL_KEY_FILE_READ_ERROR, u"Ошибка чтения файла секретного ключа."},
    {CX_SSL_BAD_KEY_FILE_FORMAT, u"Неверный формат файла секретного ключа."},
    {CX_SSL_NO_SERIAL, u"Невозможно получить серийный номер (UID) сертификата."},
    {CX_SSL_BAD_POINTER_OR_LENGTH, u"В функцию передан нулевой указатель или данные заведомо неверной длины."},
    {CX_SSL_BAD_TIME_OUT_OR_KEY_LENGTH, u"Параметры Time Out и Key Length должны быть целыми не отрицательными числами."},
    {CX_SSL_KEY_GEN_PARAMS_MISSING, u"Для формирования запроса на сертификат необходимо заполнить параметры Key Gen."},
    {CX_SSL_NO_KEY_FILE, u"Не задан файл секретного ключа."},
    {CX_SSL_FILE_IO_ERROR, u"Ошибка ввода-вывода при работе с файлами."},
    {CX_SSL_BAD_HASH_ALG, u"Задан неверный алгоритм хеширования. Допустимые значения: SHA,MD5. При проверке подписи эта ошибка может возникнуть из-за неверного либо устаревшего формата подписи."},
    {CX_SSL_BAD_UID, u"UID не задан или имеет заведомо неверный формат. UID должен быть равен серийному номеру сертификата без пробелов."},
    {CX_SSL_UID_NOT_IN_ABONENTS, u"Список абонентов не содержит сертификата, соответствующего заданному UID'у"},
    {CX_SSL_CERT_DUP_FAILED, u"Невозможно дублировать контекст сертификата. Сертификат имеет неверный формат, либо произошел сбой в криптоядре."},
    {CX_SSL_NO_RECIPIENT, u"Не задан или задан неверно UID адресата для шифрования."},
    {CX_SSL_BAD_CIPHER, u"Задан неверный алгоритм шифрования. Допустимые значения: RC4,RC2_ECB,RC2_CBC,RC5_ECB,RC5_CBC."},
    {CX_SSL_BAD_ENVELOPE, u"Блок данных для расшифрования имеет неверный формат. Данные повреждены."},
    {CX_SSL_ENVELOPE_FOR_OTHER, u"Данные зашифрованы для другого абонента"},
    {CX_SSL_ENVELOPE_KEY_MISMATCH, u"Данные зашифрованы на сертификате, не соответствующем секретному ключу получателя."},
    {CX_SSL_ENVELOPE_CORRUPTED, u"Нарушена целостность зашифрованных данных."},
    {CX_SSL_CERT_FILE_READ_ERROR, u"Ошибка чтения файла сертификата. Файл задан неверно или имеет неверный формат."},
    {CX_SSL_ABONENT_IS_SELF, u"Невозможно включить в каталог абонентов сертификат серийный номер которого совпадает с серийным номером сертификата владельца ключей."},
    {CX_SSL_BAD_ABONENTS_DIR, u"Неверно задан каталог сертификатов абонентов."},
    {CX_SSL_ABONENT_CERT_NOT_FOUND, u"В заданном каталоге абонентов отсутствует сертификат, соответствующий заданному UID'у"},
    {CX_SSL_CANNOT_REMOVE_SELF, u"Невозможно удалить собственный сертификат."},
    {CX_SSL_NO_SHA_WITH_RSA, u"Невозможно создать запрос на сертификат. Невозможно получить handle алгоритма shaWithRSAEncryption."},
    {CX_SSL_BAD_REMOTE_GEN_DIR, u"Не задан, или задан неверно каталог удаленной перегенерации."},
    {CX_SSL_NOT_SUPPORTED, u"Функция не поддерживается."},
    {CX_SSL_CERT_TOO_LARGE, u"Невозможно обработать сертификат. Превышено ограничение на размер сертификата."},
    {CX_SSL_NEW_KEY_FILE_MISSING, u"Не найден файл нового секретного ключа. Невозможно завершить перегенерацию."},
    {CX_SSL_BAD_REQUEST_FORMAT, u"Неверный формат запроса на сертификат."},
    {CX_SSL_CERT_UNCHECKABLE, u"Невозможно проверить сертификат. Возможно формат сертификата или CRL не поддерживается."},
    {CX_SSL_BAD_CRL_FORMAT, u"На обработку поступил CRL формат которого не поддерживается."},
    {CX_SSL_CRL_FILE_ERROR, u"Ошибка ввода-вывода при обращении к файлу CRL."},
    {CX_SSL_NO_CA_DIR, u"Не задан или не найден каталог сертификатов центров сертификации."},
    {CX_SSL_NO_CRL_DIR, u"Не задан или не найден каталог CRL."},
    {CX_SSL_CERT_REVOKED, u"Сертификат отозван (найден в CRL)."},
    {CX_SSL_CRL_SIGNATURE_INVALID, u"Подпись под CRL неверна, её невозможно проверить, либо в каталоге сертификатов центров сертификации отсутствует соответствующий издатель."},
    {CX_SSL_BAD_KEY_LENGTH, u"Длина ключа должна быть кратна 8-ми, в диапозоне 512 - 2048"},
    {CX_SSL_SIGNATURE_CHECK_FAILED, u"Сбой при снятии подписи. Возможно на проверку поступил блок данных с подписью неверного формата."},
    {CX_SSL_BAD_SIGNED_DATA, u"Неверный формат подписи, либо блока данных с подписью."},
    {CX_SSL_NEW_CERT_CHECK_FAILED, u"Произошла ошибка при проверке полученного сертификата на действительность и соответствие новому секретному ключу."},
    {CX_SSL_NO_SUCH_PARAM, u"Отсутствует настроечный параметр с заданным номером."},
    {CX_SSL_RANDOM_NO_LIBRARY, u"Ошибка генератора случайных чисел. Невозможно загрузить библиотеку ПБЗИ libeay32.dll"},
    {CX_SSL_RANDOM_INCOMPLETE_LIBRARY, u"Ошибка генератора случайных чисел. Библиотека libeay32.dll не содержит всех необходимых для корректной работы функций. Проверьте версию libeay32.dll"},
    {CX_SSL_NO_LIBRARY, u"Невозможно загрузить библиотеку ПБЗИ libeay32.dll"},
    {CX_SSL_INCOMPLETE_LIBRARY, u"Библиотека libeay32.dll не содержит всех необходимых для корректной работы функций. Проверьте версию libeay32.dll"},
    {CX_SSL_LIBRARY_EXCEPTION, u"Исключительная ситуация при вызове функции библиотеки libeay32.dll"},
    {CX_SSL_BAD_SIGNATURE_FORMAT, u"Неверный формат подписи."},
    {CX_SSL_UNSUPPORTED_VERSION, u"Данная версия библиотеки OpenSSL не поддерживается."},
    {CX_SSL_NO_RSA_KEY, u"Невозможно получить открытый ключ RSA."},
    {CX_SSL_KEY_CERT_MISMATCH, u"Секретный ключ не соответствует сертификату."},
    {CX_SSL_VERIFY_BASE - 2, u"Open SSL certificate verification error. The issuer certificate could not be found: this occurs if the issuer certificate of an untrusted certificate cannot be found."},
    {CX_SSL_VERIFY_BASE - 3, u"Open SSL certificate verification error. The CRL of a certificate could not be found. Unused."},
    {CX_SSL_VERIFY_BASE - 4, u"Open SSL certificate verification error. The certificate signature could not be decrypted. This means that the actual signature value could not be determined rather than it not matching the expected value, this is only meaningful for RSA keys."},
    {CX_SSL_VERIFY_BASE - 5, u"Open SSL certificate verification error. The CRL signature could not be decrypted: this means that the actual signature value could not be determined rather than it not matching the expected value. Unused."},
    {CX_SSL_VERIFY_BASE - 6, u"Open SSL certificate verification error. The public key in the certificate SubjectPublicKeyInfo could not be read."},
    {CX_SSL_VERIFY_BASE - 7, u"Open SSL certificate verification error. The signature of the certificate is invalid."},
    {CX_SSL_VERIFY_BASE - 8, u"Open SSL certificate verification error. CRL signature failure"},
    {CX_SSL_VERIFY_BASE - 9, u"Open SSL certificate verification error. The certificate is not yet valid: the notBefore date is after the current time."},
    {CX_SSL_VERIFY_BASE - 10, u"Open SSL certificate verification error. The certificate has expired: that is the notAfter date is before the current time."},
    {CX_SSL_VERIFY_BASE - 11, u"Open SSL certificate verification error. The CRL is not yet valid. Unused."},
    {CX_SSL_VERIFY_BASE - 12, u"Open SSL certificate verification error. The CRL has expired. Unused."},
    {CX_SSL_VERIFY_BASE - 13, u"Open SSL certificate verification error. The certificate notBefore field contains an invalid time."},
    {CX_SSL_VERIFY_BASE - 14, u"Open SSL certificate verification error. The certificate notAfter field contains an invalid time."},
    {CX_SSL_VERIFY_BASE - 15, u"Open SSL certificate verification error. The CRL lastUpdate field contains an invalid time. Unused."},
    {CX_SSL_VERIFY_BASE - 16, u"Open SSL certificate verification error. The CRL nextUpdate field contains an invalid time. Unused."},
    {CX_SSL_VERIFY_BASE - 17, u"Open SSL certificate verification error. An error occurred trying to allocate memory. This should never happen."},
    {CX_SSL_VERIFY_BASE - 18, u"Open SSL certificate verification error. The passed certificate is self signed and the same certificate cannot be found in the list of trusted certificates."},
    {CX_SSL_VERIFY_BASE - 19, u"Open SSL certificate verification error. The certificate chain could be built up using the untrusted certificates but the root could not be found locally."},
    {CX_SSL_VERIFY_BASE - 20, u"Open SSL certificate verification error. The issuer certificate of a locally looked up certificate could not be found. This normally means the list of trusted certificates is not complete."},
    {CX_SSL_VERIFY_BASE - 21, u"Open SSL certificate verification error. No signatures could be verified because the chain contains only one certificate and it is not self signed."},
    {CX_SSL_VERIFY_BASE - 22, u"Open SSL certificate verification error. The certificate chain length is greater than the supplied maximum depth. Unused."},
    {CX_SSL_VERIFY_BASE - 23, u"Open SSL certificate verification error. The certificate has been revoked. Unused."},
    {CX_SSL_VERIFY_BASE - 24, u"Open SSL certificate verification error. A CA certificate is invalid. Either it is not a CA or its extensions are not consistent with the supplied purpose."},
    {CX_SSL_VERIFY_BASE - 25, u"Open SSL certificate verification error. The basicConstraints pathlength parameter has been exceeded."},
    {CX_SSL_VERIFY_BASE - 26, u"Open SSL certificate verification error. The supplied certificate cannot be used for the specified purpose."},
    {CX_SSL_VERIFY_BASE - 27, u"Open SSL certificate verification error. The root CA is not marked as trusted for the specified purpose."},
    {CX_SSL_VERIFY_BASE - 28, u"Open SSL certificate verification error. The root CA is marked to reject the specified purpose."},
    {CX_SSL_VERIFY_BASE - 29, u"Open SSL certificate verification error. The current candidate issuer certificate was rejected because its subject name did not match the issuer name of the current certificate. Only displayed when the B<-issuer_checks> option is set."},
    {CX_SSL_VERIFY_BASE - 30, u"Open SSL certificate verification error. The current candidate issuer certificate was rejected because its subject key identifier was present and did not match the authority key identifier current certificate."},
    {CX_SSL_VERIFY_BASE - 31, u"Open SSL certificate verification error. The current candidate issuer certificate was rejected because its issuer name and serial number was present and did not match the authority key identifier of the current certificate."},
    {CX_SSL_VERIFY_BASE - 32, u"Open SSL certificate verification error. The current candidate issuer certificate was rejected because its keyUsage extension does not permit certificate signing."},
    {CX_SSL_VERIFY_BASE - 50, u"Open SSL certificate verification error. An application specific error. Unused."},
};

// The same text as the table's CX_SSL_EXCEPTION entry. GetCryptoErrorString checks that code first
// and appends the cause of the last exception.
constexpr char16_t kExceptionPrefix[] =
    u"Исключительная ситуация при выполнении библиотечной функции. ";
constexpr char16_t kVerifyPrefix[] = u"Open SSL certificate verification error. ";
constexpr char16_t kNoProviderText[] =
    u"Вывод сообщения невозможен: ошибка инициализации криптоядра.";

// The integer of a text (optional sign, digits only); false when it is none.
bool ParseInteger(const std::u16string& s, int64_t& v) {
  // An optional sign, then 1 to 18 digits: 10^18 fits in int64, so r never overflows. "-42" gives
  // -42, while "", "+" and a 19-digit text give false.
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == u'-' || s[i] == u'+')) neg = s[i++] == u'-';
  if (i == s.size() || s.size() - i > 18) return false;
  int64_t r = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < u'0' || s[i] > u'9') return false;
    r = r * 10 + (s[i] - u'0');
  }
  v = neg ? -r : r;
  return true;
}

// Only a..z change, so hash names compare without regard to case.
std::u16string UpperAscii(std::u16string s) {
  for (char16_t& c : s)
    if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
  return s;
}

// ---- The context cache ----------------------------------------------------

struct TContextCache {
  // Guards List. GetCryptoAPI holds it while a new context loads the library, so two callers never
  // make contexts for one key at once.
  TEngineMutex Lock;
  // Key text and owned context, searched linearly. Pointers handed out stay valid until
  // StopEngineUnit frees the entries.
  std::vector<std::pair<std::string, std::unique_ptr<TOpenSSL_DLL>>> List;
};

// A function-local static, built on first call.
TContextCache& Cache() {
  static TContextCache cache;
  return cache;
}

}  // namespace

std::u16string FolderOf(const std::u16string& path) {
  // Keeps the separator: "C:\\keys\\a.key" gives "C:\\keys\\", and a name without '\\' or '/'
  // gives an empty text.
  const size_t at = path.find_last_of(u"\\/");
  return at == std::u16string::npos ? std::u16string() : path.substr(0, at + 1);
}

const char16_t* FindErrorText(int32_t aCode) { return cx::CodeText(kErrorTexts, aCode); }

// Builds the cache now instead of on the first operation.
void StartEngineUnit() { (void)Cache(); }

namespace {
// Advanced each time StopEngineUnit frees contexts. Context pointers remembered together with this
// value (HashData's memo) are then no longer used.
std::atomic<uint64_t> gCacheGeneration{0};
}  // namespace

// Clears the cache under its lock, freeing the newest context first.
void StopEngineUnit() {
  TContextCache& c = Cache();
  TEngineGuard<TEngineMutex> lock(c.Lock);
  // Every context is freed while the library binding is still held.
  if (!c.List.empty()) gCacheGeneration.fetch_add(1, std::memory_order_acq_rel);
  while (!c.List.empty()) c.List.pop_back();
}

uint64_t ContextCacheGeneration() noexcept {
  return gCacheGeneration.load(std::memory_order_acquire);
}

namespace {
// A host returning from main with the engine loaded: the contexts free
// OpenSSL objects, so they go before OpenSSL's own exit handler.
cx::TExitRelease gCacheAtExit(&StopEngineUnit);
}  // namespace

void ArmEngineUnitRelease() noexcept { gCacheAtExit.Arm(); }

// A count taken under the lock; it may change as soon as the lock is released.
size_t CachedContextCount() {
  TContextCache& c = Cache();
  TEngineGuard<TEngineMutex> lock(c.Lock);
  return c.List.size();
}

// ---- TOSSLEngine ----------------------------------------------------------

TOSSLEngine::TOSSLEngine() {
  // Names and default values come from kParams, in table order.
  cx::AppendParams(kParams, FParamNames, FParamValues);
}

std::u16string TOSSLEngine::Param(int32_t aNumber) const {
  // Parameter numbers start at 1. 0 or a negative number wraps to a huge index and gives an empty
  // text.
  const size_t i = size_t(aNumber) - 1;
  return i < FParamValues.size() ? FParamValues[i] : std::u16string();
}

namespace {
// Does a "User Secret key" text name a key file? An existing file does. So
// does a name with the key files' extension that names nothing on disk: the
// first signature moves the named key file to the key folder under its
// UID's name, and the same parameters must find it there from then on.
bool NamesKeyFile(const std::u16string& aPath) {
  if (plat::FileExists(aPath)) return true;
  constexpr std::u16string_view kExt = u".key";
  if (aPath.size() <= kExt.size()) return false;
  for (size_t i = 0; i < kExt.size(); ++i) {
    char16_t c = aPath[aPath.size() - kExt.size() + i];
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
    if (c != kExt[i]) return false;
  }
  // A folder that happens to end in ".key" is no key file.
  return !plat::DirectoryExists(aPath);
}
}  // namespace

// Recomputed for every operation, and only from the current parameter values.
TOSSLParam TOSSLEngine::GetOSSLParam() {
  TOSSLParam p;
  p.SVMode = Param(kParamSignMode);
  const std::u16string key = ExpandRootPath(Param(kParamUserSecretKey));
  // A name ending with a separator names no file: no need to ask the file
  // system (every operation derives these parameters).
  const bool folder = !key.empty() && (key.back() == u'\\' || key.back() == u'/');
  // Sign mode "5" takes the text as a key file in every case. Otherwise a text that names a key
  // file gives SKFile and its folder, and any other text is the key folder with SKFile left empty.
  if (p.SVMode == u"5" || (!key.empty() && !folder && NamesKeyFile(key))) {
    p.SKFile = key;
    p.SKDir = AddTrailingBackslash(FolderOf(key));
  } else {
    p.SKDir = AddTrailingBackslash(key);
  }
  p.SelfCertFilename = ExpandRootPath(Param(kParamUserCertificate));
  p.AbonentsDirName = ExpandRootDir(Param(kParamAbonentsDir));
  p.CADirName = ExpandRootDir(Param(kParamCADir));
  p.CRLDirName = ExpandRootDir(Param(kParamCRLDir));
  return p;
}

int32_t TOSSLEngine::GetCryptoAPI(const TOSSLParam& aParam, TOpenSSL_DLL*& aContext, bool aFake) {
  aContext = nullptr;
  const int32_t code = GuardedOp(u"GetCryptoAPI", [&]() -> int32_t {
    TContextCache& cache = Cache();
    TEngineGuard<TEngineMutex> lock(cache.Lock);
    // Paths keep their case here: "ca/" and "CA/" are two folders, and two
    // engine objects that differ in them never share stores. The fields are
    // joined with a separator no path holds, so that two parameter sets never
    // give one text.
    std::string criteria("Fake Crypto Engine");
    // Every fake request shares one key and so one context, whatever its parameters.
    if (!aFake) {
      criteria.clear();
      for (const std::u16string* field :
           {&aParam.SKDir, &aParam.SKFile, &aParam.SelfCertFilename, &aParam.AbonentsDirName,
            &aParam.CADirName, &aParam.CRLDirName, &aParam.SVMode}) {
        // Each of the seven fields ends with 0x1F. An empty field thus still takes its own place,
        // and fields cannot run into one another.
        criteria += plat::Utf16ToUtf8(*field);
        criteria += '\x1F';
      }
    }
    // A hit returns the cached context without checking the library again; it was checked when the
    // context was made.
    for (auto& [key, context] : cache.List)
      if (key == criteria) {
        aContext = context.get();
        return CX_SSL_OK;
      }
    // A context whose library failed to load or bind is freed on return and never cached. The next
    // call tries again with a new one.
    auto context = std::make_unique<TOpenSSL_DLL>();
    if (!context->IsLibraryLoaded()) return CX_SSL_NO_LIBRARY;
    if (!context->IsAllFunctionInited()) return CX_SSL_INCOMPLETE_LIBRARY;
    aContext = context.get();
    cache.List.emplace_back(criteria, std::move(context));
    return CX_SSL_OK;
  });
  // No context unless one was found or made: also when the cache could not
  // take the new one.
  if (code != CX_SSL_OK) aContext = nullptr;
  return code;
}

int32_t TOSSLEngine::Context(TOpenSSL_DLL*& aContext, bool aFake) {
  // Every call derives the parameters again, so a parameter change selects, or makes, another
  // context.
  return GetCryptoAPI(GetOSSLParam(), aContext, aFake);
}

uint8_t TOSSLEngine::GetHashAlg() {
  // Sign mode 2 is used when the parameter is no integer.
  int64_t mode = 2;
  if (!ParseInteger(Param(kParamSignMode), mode)) mode = 2;
  const std::u16string h = UpperAscii(Param(kParamHashMethod));
  // Mode 2 and up: SHA1 gives 4, SHA 3, MD5 5. Lower modes: SHA gives 1, MD5 2, and SHA1 has no
  // code. 0 means no known algorithm. For example, mode "1" with "sha1" gives 0.
  if (mode >= 2) {
    if (h == u"SHA1") return 4;
    if (h == u"SHA") return 3;
    if (h == u"MD5") return 5;
  } else {
    if (h == u"SHA") return 1;
    if (h == u"MD5") return 2;
  }
  return 0;
}

namespace {
// A non-negative 32-bit integer parameter; empty gives the default.
bool ReadNonNegative(const std::u16string& text, int32_t aDefault, int32_t& aValue) {
  // An empty text takes the default. "-1", "2147483648" and "12x" are refused.
  if (text.empty()) {
    aValue = aDefault;
    return true;
  }
  int64_t v = 0;
  if (!ParseInteger(text, v) || v < 0 || v > INT32_MAX) return false;
  aValue = int32_t(v);
  return true;
}
}  // namespace

int32_t TOSSLEngine::ReadTimeOuts(int32_t& aLastLoad, int32_t& aLastReq) {
  // The defaults 60 and 5 match kParams. Both errors give one code, and aLastLoad may already be
  // set when the second fails.
  if (!ReadNonNegative(Param(kParamKeyRequestTimeOut), 60, aLastLoad) ||
      !ReadNonNegative(Param(kParamLastOperationTimeOut), 5, aLastReq))
    return CX_SSL_BAD_TIME_OUT_OR_KEY_LENGTH;
  return CX_SSL_OK;
}

int32_t TOSSLEngine::ReadKeyLength(int32_t& aBits) {
  if (!ReadNonNegative(Param(kParamKeyLength), 1024, aBits)) return CX_SSL_BAD_TIME_OUT_OR_KEY_LENGTH;
  // For example, "" gives 1024, "1000" is accepted, "1020" (not a multiple of 8) and "4096" give
  // CX_SSL_BAD_KEY_LENGTH.
  if (aBits % 8 != 0 || aBits < 512 || aBits > 2048) return CX_SSL_BAD_KEY_LENGTH;
  return CX_SSL_OK;
}

int32_t TOSSLEngine::GetMaxEncodeAddition() {
  TOpenSSL_DLL* context = nullptr;
  // -1 when no context can be had; otherwise the size added for one recipient.
  if (Context(context) != CX_SSL_OK) return -1;
  return context->GetMaxEncodeAddition(1);
}

int32_t TOSSLEngine::GetMaxAdditionEx(const char16_t* aUIDs) {
  TOpenSSL_DLL* context = nullptr;
  if (Context(context) != CX_SSL_OK) return -1;
  int32_t count = 1;
  // No list, or an empty one, counts as one recipient.
  if (aUIDs && aUIDs[0]) {
    std::vector<std::u16string> items;
    count = DecodeUIDsList(aUIDs, &items);
  }
  return context->GetMaxEncodeAddition(count);
}

void TOSSLEngine::GetCryptoErrorString(int32_t ErrorCode, char16_t* ErrorStr) {
  WriteErrorString(ErrorStr, {TErrorClear::None, false}, [&]() -> std::u16string {
    // Checked in this order: the exception code, the engine's own table, verification error 40,
    // and only then codes that need a context. Getting that context may load the library.
    try {
      if (ErrorCode == CX_SSL_EXCEPTION) return kExceptionPrefix + FFiledCause.GetLastExceptionInfo();
      if (const char16_t* own = FindErrorText(ErrorCode)) return own;
      if (ErrorCode == CX_SSL_VERIFY_BASE - 40) {
        // Error 40 of the library's verification is a proxy certificate.
        return std::u16string(kVerifyPrefix) +
               u"proxy certificates not allowed, please set the appropriate flag";
      }
      TOpenSSL_DLL* context = nullptr;
      if (Context(context) != CX_SSL_OK) return kNoProviderText;
      // Only BASE - 99 to BASE - 1. BASE - 33 asks the library for the text of verification error
      // 33.
      if (ErrorCode < CX_SSL_VERIFY_BASE && ErrorCode > CX_SSL_VERIFY_BASE - 100) {
        // Verification errors without a text of their own: the library's
        // description of the error number.
        return context->VerifyErrorText(-(ErrorCode - CX_SSL_VERIFY_BASE));
      }
      std::u16string text;
      // Any other code goes to the library's message text as an unsigned number.
      context->MakeCryptoMessage(text, uint32_t(ErrorCode));
      return text;
    } CX_CATCH_ALL {
      return kNoProviderText;
    }
  });
}

int32_t TOSSLEngine::GetParamInfo(int32_t aParamNum, int32_t& aParamType, void* aParamInfo,
                                  int32_t& aInfoLength) {
  return GuardedOp(u"GetParamInfo", [&]() -> int32_t {
    // An unknown number gives CX_SSL_NO_SUCH_PARAM before any buffer is touched.
    const cx::TParamDef* def = cx::FindParam(kParams, aParamNum);
    if (!def) return CX_SSL_NO_SUCH_PARAM;
    return cx::ReturnParamInfo(CX_SSL_BAD_POINTER_OR_LENGTH, *def, aParamType, aParamInfo,
                               aInfoLength);
  });
}

int32_t TOSSLEngine::HashData(void* aBuffer, uint32_t aBufSize, int32_t aOutType,
                              void* aHashBuffer, int32_t& aHashSize) {
  return GuardedOp(u"HashData", [&]() -> int32_t {
    // Read before the parameters: a change meanwhile leaves a memo that
    // the next call does not take.
    const uint64_t revision = ParamsRevision();
    const uint64_t generation = ContextCacheGeneration();
    uint8_t h = 0;
    TOpenSSL_DLL* context = nullptr;
    {
      TEngineGuard<TEngineMutex> lock(FHashMemoLock);
      // The memo counts only if it holds a context and both the parameter revision and the cache
      // generation still match. A hit skips GetHashAlg and all the work Context does.
      if (FHashMemo.Context && FHashMemo.Revision == revision &&
          FHashMemo.Generation == generation) {
        h = FHashMemo.HashAlg;
        context = FHashMemo.Context;
      }
    }
    const bool kept = context != nullptr;
    if (!kept) h = GetHashAlg();
    // The hash choice is checked before the buffer, so a bad "Hash Method" wins over a bad
    // pointer.
    if (h == 0) return CX_SSL_BAD_HASH_ALG;
    // A null buffer with size 0 is allowed, for hashing nothing.
    if (!aBuffer && aBufSize > 0) return CX_SSL_BAD_POINTER_OR_LENGTH;
    if (!kept) {
      if (int32_t code = Context(context); code != CX_SSL_OK) return code;
      TEngineGuard<TEngineMutex> lock(FHashMemoLock);
      // Stored only after Context succeeded, so the memo never holds a context that was not
      // obtained.
      FHashMemo = {revision, generation, h, context};
    }
    return context->HashData(aBuffer, aBufSize, h, aOutType, aHashBuffer, aHashSize);
  });
}

int32_t TOSSLEngine::GetReportByFile(const char16_t* aFilename, char16_t* Report) {
  return GuardedOp(u"GetReportByFile", [&]() -> int32_t {
    if (!aFilename || !aFilename[0]) return CX_SSL_CERT_FILE_ERROR;
    TOpenSSL_DLL* context = nullptr;
    if (int32_t code = Context(context); code != CX_SSL_OK) return code;
    const std::u16string name = ExpandRootPath(aFilename);
    std::u16string report;
    // Tries the file as a certificate, then as a certificate request. The second attempt's code is
    // returned.
    int32_t code = context->GetCertReportByFile(name, report);
    if (code != CX_SSL_OK) code = context->GetReqReportByFile(name, report);
    // Copied whatever the code, limited by GetMaxReportSize.
    CopyText(report, Report, GetMaxReportSize());
    return code;
  });
}

int32_t TOSSLEngine::ExportKeyReportByBuffer(int32_t, void* aParamData, int32_t aParamDataSize,
                                             void* aData, int32_t& aDataSize) {
  return GuardedOp(u"ExportKeyReportByBuffer", [&]() -> int32_t {
    TOpenSSL_DLL* context = nullptr;
    if (int32_t code = Context(context); code != CX_SSL_OK) return code;
    std::u16string report;
    int32_t code = context->GetCertReportByBuffer(aParamData, aParamDataSize, report);
    if (code != CX_SSL_OK) code = context->GetReqReportByBuffer(aParamData, aParamDataSize, report);
    if (code != CX_SSL_OK) return code;
    // The report goes out as UTF-16 code units: a 10-character report is 20 bytes.
    return cx::ReturnBytes(CX_SSL_NO_MEMORY, report.data(), report.size() * sizeof(char16_t), aData,
                           aDataSize);
  });
}

int32_t TOSSLEngine::SaveSignedDataToFile(void*, int32_t, void*, int32_t, const char16_t*) {
  // Refused for any arguments, before any context is made.
  return CX_SSL_NOT_SUPPORTED;
}

}  // namespace ossl
