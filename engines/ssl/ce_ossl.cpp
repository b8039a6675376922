#include "ce_ossl.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "CallerBuffer.h"
#include "KxStrings.h"
#include "RGenUtil.h"

namespace ossl {

namespace {

struct TParamDef {
  const char16_t* Name;
  const char16_t* Default;
  int32_t Type;
  const char16_t* Info;
};

const TParamDef kParams[kParamCount] = {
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

struct TErrorText {
  int32_t Code;
  const char16_t* Text;
};

const TErrorText kErrorTexts[] = {
    {-1, u"Невозможно проинициализировать криптографическое ядро Open SSL."},
    {-2, u"Невозможно проинициализировать управляющую структуру для подписи по алгоритму DSA."},
    {-3, u"Подпись по алгоритму DSA невозможна."},
    {-4, u"Невозможно проинициализировать управляющую структуру для подписи по алгоритму RSA."},
    {-5, u"Подпись по алгоритму RSA невозможна."},
    {-6, u"Запрос на выделение памяти вернул нулевое значение. Нехватка свободной оперативной памяти."},
    {-7, u"Невозможно зашифровать сеансовый ключ (RSA). Функция шифрования возвращает неверный размер шифрованной последовательности"},
    {-8, u"Невозможно расшифровать сеансовый ключ (RSA)."},
    {-9, u"Структура ключа RSA нарушена."},
    {-10, u"Невозможно проинициализировать генератор случайных чисел."},
    {-11, u"Неверный формат блока шифрованных данных. Алгоритм RC2_ECB."},
    {-12, u"Неверный формат блока шифрованных данных. Алгоритм RC5_ECB."},
    {-13, u"На обработку поступил сертификат (запрос на сертификат) формат которого не поддерживается в рамках системы."},
    {-14, u"Исключительная ситуация при выполнении библиотечной функции. "},
    {-15, u"Ошибка при обращении к заданному файлу сертификата."},
    {-16, u"Невозможно получить открытый ключ RSA из сертификата."},
    {-17, u"Ошибка проверки подписи под сертификатом."},
    {-18, u"Невозможно проверить подпись под сертификатом."},
    {-19, u"Невозможно сформировать Subject сертификата. Переданы данные неверного формата."},
    {-20, u"Ошибка записи файла сертификата/запроса на сертификат/секретного ключа/CRL."},
    {-21, u"Невозможно сформировать Subject сертификата. Переданы данные неверного формата."},
    {-22, u"Ошибка чтения файла секретного ключа."},
    {-23, u"Неверный формат файла секретного ключа."},
    {-24, u"Невозможно получить серийный номер (UID) сертификата."},
    {-25, u"В функцию передан нулевой указатель или данные заведомо неверной длины."},
    {-26, u"Параметры Time Out и Key Length должны быть целыми не отрицательными числами."},
    {-27, u"Для формирования запроса на сертификат необходимо заполнить параметры Key Gen."},
    {-28, u"Не задан файл секретного ключа."},
    {-29, u"Ошибка ввода-вывода при работе с файлами."},
    {-30, u"Задан неверный алгоритм хеширования. Допустимые значения: SHA,MD5. При проверке подписи эта ошибка может возникнуть из-за неверного либо устаревшего формата подписи."},
    {-31, u"UID не задан или имеет заведомо неверный формат. UID должен быть равен серийному номеру сертификата без пробелов."},
    {-32, u"Список абонентов не содержит сертификата, соответствующего заданному UID'у"},
    {-33, u"Невозможно дублировать контекст сертификата. Сертификат имеет неверный формат, либо произошел сбой в криптоядре."},
    {-34, u"Не задан или задан неверно UID адресата для шифрования."},
    {-35, u"Задан неверный алгоритм шифрования. Допустимые значения: RC4,RC2_ECB,RC2_CBC,RC5_ECB,RC5_CBC."},
    {-36, u"Блок данных для расшифрования имеет неверный формат. Данные повреждены."},
    {-37, u"Данные зашифрованы для другого абонента"},
    {-38, u"Данные зашифрованы на сертификате, не соответствующем секретному ключу получателя."},
    {-39, u"Нарушена целостность зашифрованных данных."},
    {-40, u"Ошибка чтения файла сертификата. Файл задан неверно или имеет неверный формат."},
    {-41, u"Невозможно включить в каталог абонентов сертификат серийный номер которого совпадает с серийным номером сертификата владельца ключей."},
    {-42, u"Неверно задан каталог сертификатов абонентов."},
    {-43, u"В заданном каталоге абонентов отсутствует сертификат, соответствующий заданному UID'у"},
    {-44, u"Невозможно удалить собственный сертификат."},
    {-45, u"Невозможно создать запрос на сертификат. Невозможно получить handle алгоритма shaWithRSAEncryption."},
    {-46, u"Не задан, или задан неверно каталог удаленной перегенерации."},
    {-47, u"Функция не поддерживается."},
    {-48, u"Невозможно обработать сертификат. Превышено ограничение на размер сертификата."},
    {-49, u"Не найден файл нового секретного ключа. Невозможно завершить перегенерацию."},
    {-50, u"Неверный формат запроса на сертификат."},
    {-51, u"Невозможно проверить сертификат. Возможно формат сертификата или CRL не поддерживается."},
    {-52, u"На обработку поступил CRL формат которого не поддерживается."},
    {-53, u"Ошибка ввода-вывода при обращении к файлу CRL."},
    {-54, u"Не задан или не найден каталог сертификатов центров сертификации."},
    {-55, u"Не задан или не найден каталог CRL."},
    {-56, u"Сертификат отозван (найден в CRL)."},
    {-57, u"Подпись под CRL неверна, её невозможно проверить, либо в каталоге сертификатов центров сертификации отсутствует соответствующий издатель."},
    {-58, u"Длина ключа должна быть кратна 8-ми, в диапозоне 512 - 2048"},
    {-59, u"Сбой при снятии подписи. Возможно на проверку поступил блок данных с подписью неверного формата."},
    {-60, u"Неверный формат подписи, либо блока данных с подписью."},
    {-61, u"Произошла ошибка при проверке полученного сертификата на действительность и соответствие новому секретному ключу."},
    {-62, u"Отсутствует настроечный параметр с заданным номером."},
    {-63, u"Ошибка генератора случайных чисел. Невозможно загрузить библиотеку ПБЗИ libeay32.dll"},
    {-64, u"Ошибка генератора случайных чисел. Библиотека libeay32.dll не содержит всех необходимых для корректной работы функций. Проверьте версию libeay32.dll"},
    {-65, u"Невозможно загрузить библиотеку ПБЗИ libeay32.dll"},
    {-66, u"Библиотека libeay32.dll не содержит всех необходимых для корректной работы функций. Проверьте версию libeay32.dll"},
    {-67, u"Исключительная ситуация при вызове функции библиотеки libeay32.dll"},
    {-68, u"Неверный формат подписи."},
    {-69, u"Данная версия библиотеки OpenSSL не поддерживается."},
    {-70, u"Невозможно получить открытый ключ RSA."},
    {-71, u"Секретный ключ не соответствует сертификату."},
    {-202, u"Open SSL certificate verification error. The issuer certificate could not be found: this occurs if the issuer certificate of an untrusted certificate cannot be found."},
    {-203, u"Open SSL certificate verification error. The CRL of a certificate could not be found. Unused."},
    {-204, u"Open SSL certificate verification error. The certificate signature could not be decrypted. This means that the actual signature value could not be determined rather than it not matching the expected value, this is only meaningful for RSA keys."},
    {-205, u"Open SSL certificate verification error. The CRL signature could not be decrypted: this means that the actual signature value could not be determined rather than it not matching the expected value. Unused."},
    {-206, u"Open SSL certificate verification error. The public key in the certificate SubjectPublicKeyInfo could not be read."},
    {-207, u"Open SSL certificate verification error. The signature of the certificate is invalid."},
    {-208, u"Open SSL certificate verification error. CRL signature failure"},
    {-209, u"Open SSL certificate verification error. The certificate is not yet valid: the notBefore date is after the current time."},
    {-210, u"Open SSL certificate verification error. The certificate has expired: that is the notAfter date is before the current time."},
    {-211, u"Open SSL certificate verification error. The CRL is not yet valid. Unused."},
    {-212, u"Open SSL certificate verification error. The CRL has expired. Unused."},
    {-213, u"Open SSL certificate verification error. The certificate notBefore field contains an invalid time."},
    {-214, u"Open SSL certificate verification error. The certificate notAfter field contains an invalid time."},
    {-215, u"Open SSL certificate verification error. The CRL lastUpdate field contains an invalid time. Unused."},
    {-216, u"Open SSL certificate verification error. The CRL nextUpdate field contains an invalid time. Unused."},
    {-217, u"Open SSL certificate verification error. An error occurred trying to allocate memory. This should never happen."},
    {-218, u"Open SSL certificate verification error. The passed certificate is self signed and the same certificate cannot be found in the list of trusted certificates."},
    {-219, u"Open SSL certificate verification error. The certificate chain could be built up using the untrusted certificates but the root could not be found locally."},
    {-220, u"Open SSL certificate verification error. The issuer certificate of a locally looked up certificate could not be found. This normally means the list of trusted certificates is not complete."},
    {-221, u"Open SSL certificate verification error. No signatures could be verified because the chain contains only one certificate and it is not self signed."},
    {-222, u"Open SSL certificate verification error. The certificate chain length is greater than the supplied maximum depth. Unused."},
    {-223, u"Open SSL certificate verification error. The certificate has been revoked. Unused."},
    {-224, u"Open SSL certificate verification error. A CA certificate is invalid. Either it is not a CA or its extensions are not consistent with the supplied purpose."},
    {-225, u"Open SSL certificate verification error. The basicConstraints pathlength parameter has been exceeded."},
    {-226, u"Open SSL certificate verification error. The supplied certificate cannot be used for the specified purpose."},
    {-227, u"Open SSL certificate verification error. The root CA is not marked as trusted for the specified purpose."},
    {-228, u"Open SSL certificate verification error. The root CA is marked to reject the specified purpose."},
    {-229, u"Open SSL certificate verification error. The current candidate issuer certificate was rejected because its subject name did not match the issuer name of the current certificate. Only displayed when the B<-issuer_checks> option is set."},
    {-230, u"Open SSL certificate verification error. The current candidate issuer certificate was rejected because its subject key identifier was present and did not match the authority key identifier current certificate."},
    {-231, u"Open SSL certificate verification error. The current candidate issuer certificate was rejected because its issuer name and serial number was present and did not match the authority key identifier of the current certificate."},
    {-232, u"Open SSL certificate verification error. The current candidate issuer certificate was rejected because its keyUsage extension does not permit certificate signing."},
    {-250, u"Open SSL certificate verification error. An application specific error. Unused."},
};

constexpr char16_t kExceptionPrefix[] =
    u"Исключительная ситуация при выполнении библиотечной функции. ";
constexpr char16_t kVerifyPrefix[] = u"Open SSL certificate verification error. ";
constexpr char16_t kNoProviderText[] =
    u"Вывод сообщения невозможен: ошибка инициализации криптоядра.";

// The integer of a text (optional sign, digits only); false when it is none.
bool ParseInteger(const std::u16string& s, int64_t& v) {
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

std::u16string UpperAscii(std::u16string s) {
  for (char16_t& c : s)
    if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
  return s;
}

// The folder part of a path with its trailing separator.
std::u16string FolderOf(const std::u16string& path) {
  const size_t at = path.find_last_of(u"\\/");
  return at == std::u16string::npos ? std::u16string() : path.substr(0, at + 1);
}

// ---- The context cache ----------------------------------------------------------------

struct TContextCache {
  std::mutex Lock;
  std::vector<std::pair<std::string, std::unique_ptr<TOpenSSL_DLL>>> List;
};

TContextCache& Cache() {
  static TContextCache cache;
  return cache;
}

}  // namespace

const char16_t* FindErrorText(int32_t aCode) {
  for (const TErrorText& e : kErrorTexts)
    if (e.Code == aCode) return e.Text;
  return nullptr;
}

void StartEngineUnit() { (void)Cache(); }

void StopEngineUnit() {
  TContextCache& c = Cache();
  std::lock_guard<std::mutex> lock(c.Lock);
  // Every context is freed while the library binding is still held.
  while (!c.List.empty()) c.List.pop_back();
}

size_t CachedContextCount() {
  TContextCache& c = Cache();
  std::lock_guard<std::mutex> lock(c.Lock);
  return c.List.size();
}

// ---- TOSSLEngine -------------------------------------------------------------------------

TOSSLEngine::TOSSLEngine() {
  for (const TParamDef& p : kParams) {
    FParamNames.emplace_back(p.Name);
    FParamValues.emplace_back(p.Default);
  }
}

std::u16string TOSSLEngine::Param(int32_t aNumber) const {
  const size_t i = size_t(aNumber) - 1;
  return i < FParamValues.size() ? FParamValues[i] : std::u16string();
}

TOSSLParam TOSSLEngine::GetOSSLParam() {
  TOSSLParam p;
  p.SVMode = Param(kParamSignMode);
  const std::u16string key = ExpandRootPath(Param(kParamUserSecretKey));
  if ((!key.empty() && plat::FileExists(key)) || p.SVMode == u"5") {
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
  try {
    TContextCache& cache = Cache();
    std::lock_guard<std::mutex> lock(cache.Lock);
    const std::string criteria =
        aFake ? std::string("Fake Crypto Engine")
              : plat::Utf16ToAnsi(aParam.SKDir + aParam.SKFile + aParam.SelfCertFilename +
                                  aParam.AbonentsDirName + aParam.CADirName +
                                  aParam.CRLDirName + aParam.SVMode);
    for (auto& [key, context] : cache.List)
      if (KxCompareAnsiStrings(key, criteria, true) == 0) {
        aContext = context.get();
        return kOk;
      }
    auto context = std::make_unique<TOpenSSL_DLL>();
    if (!context->IsLibraryLoaded()) return kNoLibrary;
    if (!context->IsAllFunctionInited()) return kIncompleteLibrary;
    context->FPassReqFunc = FPassReqFunc;
    aContext = context.get();
    cache.List.emplace_back(criteria, std::move(context));
    return kOk;
  } catch (const std::exception& e) {
    StoreException(ClassName(), u"GetCryptoAPI", e);
  } catch (...) {
    StoreUnknownException(ClassName(), u"GetCryptoAPI");
  }
  aContext = nullptr;
  return kException;
}

int32_t TOSSLEngine::Context(TOpenSSL_DLL*& aContext, bool aFake) {
  return GetCryptoAPI(GetOSSLParam(), aContext, aFake);
}

uint8_t TOSSLEngine::GetHashAlg() {
  int64_t mode = 2;
  if (!ParseInteger(Param(kParamSignMode), mode)) mode = 2;
  const std::u16string h = UpperAscii(Param(kParamHashMethod));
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
  if (!ReadNonNegative(Param(kParamKeyRequestTimeOut), 60, aLastLoad) ||
      !ReadNonNegative(Param(kParamLastOperationTimeOut), 5, aLastReq))
    return kBadTimeOutOrLength;
  return kOk;
}

int32_t TOSSLEngine::ReadKeyLength(int32_t& aBits) {
  if (!ReadNonNegative(Param(kParamKeyLength), 1024, aBits)) return kBadTimeOutOrLength;
  if (aBits % 8 != 0 || aBits < 512 || aBits > 2048) return kBadKeyLength;
  return kOk;
}

int32_t TOSSLEngine::GetMaxEncodeAddition() {
  TOpenSSL_DLL* context = nullptr;
  if (Context(context) != kOk) return -1;
  return context->GetMaxEncodeAddition(1);
}

int32_t TOSSLEngine::GetMaxAdditionEx(const char16_t* aUIDs) {
  TOpenSSL_DLL* context = nullptr;
  if (Context(context) != kOk) return -1;
  int32_t count = 1;
  if (aUIDs && aUIDs[0]) {
    std::vector<std::u16string> items;
    count = DecodeUIDsList(aUIDs, &items);
  }
  return context->GetMaxEncodeAddition(count);
}

void TOSSLEngine::GetCryptoErrorString(int32_t ErrorCode, char16_t* ErrorStr) {
  if (!ErrorStr) return;
  std::u16string text;
  try {
    if (ErrorCode == kException) {
      text = kExceptionPrefix + FFiledCause.GetLastExceptionInfo();
    } else if (const char16_t* own = FindErrorText(ErrorCode)) {
      text = own;
    } else if (ErrorCode == -240) {
      // Error 40 of the library's verification is a proxy certificate.
      text = std::u16string(kVerifyPrefix) +
             u"proxy certificates not allowed, please set the appropriate flag";
    } else {
      TOpenSSL_DLL* context = nullptr;
      if (Context(context) != kOk) {
        text = kNoProviderText;
      } else if (ErrorCode <= -201 && ErrorCode >= -299) {
        // Verification errors without a text of their own: the library's
        // description of the error number.
        text = context->VerifyErrorText(-(ErrorCode - kCertVerifyBase));
      } else {
        context->MakeCryptoMessage(text, uint32_t(ErrorCode));
      }
    }
  } catch (...) {
    text = kNoProviderText;
  }
  CopyText(text, ErrorStr, GetMaxErrorStringLength());
}

int32_t TOSSLEngine::GetParamInfo(int32_t aParamNum, int32_t& aParamType, void* aParamInfo,
                                  int32_t& aInfoLength) {
  return Operation(u"GetParamInfo", [&]() -> int32_t {
    if (aParamNum < 1 || aParamNum > kParamCount) return kNoSuchParam;
    const TParamDef& def = kParams[aParamNum - 1];
    aParamType = def.Type;
    const std::u16string info = def.Info;
    const int32_t needed = int32_t(info.size()) + 1;
    if (!aParamInfo) {
      aInfoLength = needed;
      return kOk;
    }
    if (aInfoLength < needed) {
      aInfoLength = needed;
      return kBadPointerOrLength;
    }
    CopyText(info, static_cast<char16_t*>(aParamInfo), needed);
    aInfoLength = needed;
    return kOk;
  });
}

int32_t TOSSLEngine::HashData(void* aBuffer, uint32_t aBufSize, int32_t aOutType,
                              void* aHashBuffer, int32_t& aHashSize) {
  return Operation(u"HashData", [&]() -> int32_t {
    const uint8_t h = GetHashAlg();
    if (h == 0) return kBadHashAlg;
    if (!aBuffer && aBufSize > 0) return kBadPointerOrLength;
    TOpenSSL_DLL* context = nullptr;
    if (int32_t code = Context(context); code != kOk) return code;
    return context->HashData(aBuffer, aBufSize, h, aOutType, aHashBuffer, aHashSize);
  });
}

int32_t TOSSLEngine::GetReportByFile(const char16_t* aFilename, char16_t* Report) {
  return Operation(u"GetReportByFile", [&]() -> int32_t {
    if (!aFilename || !aFilename[0]) return kCertFileError;
    TOpenSSL_DLL* context = nullptr;
    if (int32_t code = Context(context); code != kOk) return code;
    const std::u16string name = ExpandRootPath(aFilename);
    std::u16string report;
    int32_t code = context->GetCertReportByFile(name, report);
    if (code != kOk) code = context->GetReqReportByFile(name, report);
    CopyText(report, Report, GetMaxReportSize());
    return code;
  });
}

int32_t TOSSLEngine::ExportKeyReportByBuffer(int32_t, void* aParamData, int32_t aParamDataSize,
                                             void* aData, int32_t& aDataSize) {
  return Operation(u"ExportKeyReportByBuffer", [&]() -> int32_t {
    TOpenSSL_DLL* context = nullptr;
    if (int32_t code = Context(context); code != kOk) return code;
    std::u16string report;
    int32_t code = context->GetCertReportByBuffer(aParamData, aParamDataSize, report);
    if (code != kOk) code = context->GetReqReportByBuffer(aParamData, aParamDataSize, report);
    if (code != kOk) return code;
    return cx::ReturnBytes(kNoMemory, report.data(), report.size() * sizeof(char16_t), aData,
                           aDataSize);
  });
}

int32_t TOSSLEngine::SaveSignedDataToFile(void*, int32_t, void*, int32_t, const char16_t*) {
  return kNotSupported;
}

}  // namespace ossl
