/*
 * Implements a crypto engine over Crypto API 2.0 providers in three parts: a parameter table read
 * and written under a shared lock, a process-wide cache of provider wrappers keyed by a criteria
 * text built from the parameters, and operations that turn parameters into records and pass them
 * to a cached wrapper. Most operations follow one order: check pointers and parameters, get a
 * wrapper through GetCryptoAPI, fill TPubKeyIdentifiers or TKeyGenParameters, then run the wrapper
 * call inside GuardedOp. Each engine keeps its wrapper pointers and derived identifiers in
 * FDerived, stamped with the parameter revision and the cache generation. A parameter change or a
 * cache flush therefore makes the next call rebuild them. OID lists are loaded once per group from
 * a temporary wrapper; they serve both the parameter descriptions and the translation of algorithm
 * names to OIDs.
 */
#include "ce_capi2.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "CatchAll.h"
#include "CodeText.h"
#include "DbugIntf.h"
#include "KxFiles.h"
#include "KxText.h"
#include "ParamTable.h"
#include "RGenUtil.h"
#include "RegularFile.h"
#include "StrPair.h"
#include "platform/platform.h"

namespace capi {

namespace {

using cx::SameText;
using cx::StartsText;
using cx::TrimText;
using cx::UpperText;

// ---- Parameters -------------------------------------------------------------------
// The description of a list parameter is its fixed list; the engine answers
// the provider's own list instead where it has one (GetParamInfo).
constexpr cx::TParamDef kParams[kCapiParamCount] = {
    {u"Crypto Provider", u"", 6,
     u"Crypto-Pro Cryptographic Service Provider\r\nMicrosoft Base Cryptographic Provider v1.0\r\n"
     u"Microsoft Enhanced Cryptographic Provider v1.0\r\nMicrosoft Strong Cryptographic Provider\r\n"
     u"Dekart RSA Cryptographic Provider v1.0\r\nAvest CSP Base Demo\r\nAvest CSP Base\r\n"
     u"Avest CSP\r\nAvest CSP Bel\r\nAvest CSP Bel Pro"},
    {u"User UID (Common name)", u"", 2, u"255"},
    {u"User certificate file", u"A:\\Self.cer", 10, u"*.cer"},
    {u"CA certificates dir", u"A:\\CA", 11, u"*.cer"},
    {u"Abonents cerificates dir", u"A:\\ABONENT", 11, u"*.cer"},
    {u"Hash Algorithm", u"GOST_R3411", 6, u"GOST_R3411\r\nSHA1\r\nMD2\r\nMD5"},
    {u"Encrypt Algorithm", u"GOST_28147", 6, u"GOST_28147\r\nRC2CBC\r\nRC4\r\nDESCBC"},
    {u"Encrypt for UID", u"Test", 4, u"255"},
    {u"Key request time out", u"60", 1, u"0..2147483640"},
    {u"Last operation key time out", u"5", 1, u"0..2147483640"},
    {u"Key gen - Key Length", u"1024", 1, u"0..4096"},
    {u"Key gen - Common name", u"New", 2, u"255"},
    {u"Key gen - e-mail", u"user@example.com", 2, u"255"},
    {u"Key gen - Company", u"New User Company", 2, u"255"},
    {u"Key gen - Department", u"New User Department", 2, u"255"},
    {u"Key gen - City", u"New User City", 2, u"255"},
    {u"Key gen - State", u"New User State", 2, u"255"},
    {u"Key gen - Country/Region", u"RU", 2, u"2"},
    {u"Key gen - Request filename", u"A:\\new.req", 10, u"*.req"},
    {u"Key gen - Request Type", u"CP_GOST_R3411_R3410", 6,
     u"CP_GOST_R3411_R3410\r\nRSA_MD5RSA\r\nRSA_SHA1RSA\r\nX957_SHA1DSA"},
    {u"Key gen - Expire period", u"365", 1, u"0..2147483640"},
    {u"User UID Location", u"CN", 7, u"SN\r\nCN\r\nS\r\nL\r\nO\r\nOU\r\nE"},
    {u"Container Name Location", u"", 7, u"CN\r\nS\r\nL\r\nO\r\nOU\r\nE"},
    {u"CRL dir", u"", 11, u"*.crl"},
    {u"Key Usage OIDs", u"1.3.6.1.5.5.7.3.2;1.2.643.2.2.34.2", 2, u"255"},
    {u"Secret Key Usage Types", u"", 8,
     u"DigitalSignature\r\nNonRepudiation\r\nKeyEncipherment\r\nDataEncipherment\r\n"
     u"KeyAgreement\r\nKeyCertSign\r\nOffLineCrlSign\r\nCrlSign\r\nEncipherOnly"},
    {u"Include signer cert in sign", u"", 3, u""},
    {u"Key gen - Exportable key", u"", 3, u""},
    {u"Secret key cash method", u"", 2, u"255"},
    {u"Key gen - Title", u"", 2, u"255"},
    {u"Key gen - OGRN", u"", 2, u"13"},
    {u"Key gen - SNILS", u"", 2, u"11"},
    {u"Key gen - INN", u"", 2, u"12"},
    {u"Use hardware digest", u"", 1, u"0..1"},
    {u"Key gen - OGRNIP", u"", 2, u"15"},
    {u"Verify certificate on sign", u"Yes", 3, u""},
    {u"Key gen - Street", u"", 2, u"255"},
    {u"Key gen - FIO", u"", 2, u"255"},
    {u"Key gen - SurName", u"", 2, u"255"},
    {u"Key gen - Request Validity", u"", 2, u"37"},
    {u"Key gen - Request PKey Validity", u"", 2, u"37"},
    {u"Key gen - Request Blank Karty", u"", 2, u"255"},
    {u"Key gen - Request Template Name", u"", 2, u"255"},
    {u"Key gen - GivenName", u"", 2, u"255"},
    {u"Key gen - SMIME Capabilities", u"", 2, u"255"},
    {u"Token ID", u"", 0, u""},
};
// "Token ID", the last parameter, has no description.
constexpr int32_t kDescribedParams = kCapiParamCount - 1;

// ---- Texts ----------------------------------------------------------------------------
constexpr char16_t kExceptionText[] =
    u"Исключительная ситуация при вызове библиотечной функции ";
// Prefix of the text ErrorText answers when neither the table nor the platform knows a code; the
// code itself is appended after it.
constexpr char16_t kUnknownError[] = u"Неизвестная ошибка ";

// Fixed texts per engine error code, searched by cx::CodeText in ErrorText before any platform
// message. The exception codes and the token serial code are handled before this table is reached.
// A new engine code without a row here falls through to the platform's message lookup.
const cx::TCodeText kErrorTexts[] = {
    {CX_CAPI_LIBRARY_NOT_LOADED, u"Библиотека не загружена"},
    {CX_CAPI_BAD_PARAMETERS, u"Переданы некорректные параметры"},
    {CX_CAPI_BAD_ENCRYPTED_DATA, u"Переданы некорректные зашифрованные данные"},
    {CX_CAPI_BUFFER_TOO_SMALL, u"Недостаточно памяти"},
    {CX_CAPI_FILE_OPERATION, u"Ошибка при выполнении файловой операции"},
    {CX_CAPI_CERT_CHECK_FAILED, u"Ошибка проверки сертификата"},
    {CX_CAPI_USER_CERT_MISMATCH, u"Не совпали имя пользователя и указанный сертификат. Возможно неверно задан сертификат."},
    {CX_CAPI_PROVIDER_NOT_FOUND, u"Указанный крипто-провайдер не найден"},
    {CX_CAPI_BAD_HASH_ALGORITHM, u"Параметр Hash Algorithm не задан, либо задан неверно"},
    {CX_CAPI_BAD_UID, u"Неверно задан UID (список UID-дов), либо для заданного UID не найдено действующего сертификата в заданном каталоге сертификатов, либо сертификат испорчен или отозван (не действует на текущую дату)."},
    {CX_CAPI_BAD_ENCRYPT_ALGORITHM, u"Параметр Encrypt Algorithm  не задан, либо задан неверно"},
    {CX_CAPI_BAD_KEY_LENGTH, u"Параметр Key Length может принимать значения 1024 или 512"},
    {CX_CAPI_WRITE_CERT_FAILED, u"Ошибка записи сертификата (запроса на сертификат)."},
    {CX_CAPI_READ_CERT_FAILED, u"Ошибка чтения файла сертификата (запроса на сертификат) или CRL."},
    {CX_CAPI_WRITE_REPORT_FAILED, u"Ошибка при записи файла отчета по открытому ключу во временный файл."},
    {CX_CAPI_BAD_REMOTE_GEN_DIR, u"Не задан (задан неверно) каталог удаленной генерации, либо к заданному каталогу доступ ограничен."},
    {CX_CAPI_NO_REPORT_FILE, u"Временный файл отчета по открытому ключу не найден (не читается) при вызове функции генерации отчета по новым ключам."},
    {CX_CAPI_BAD_TIME_OUT, u"Параметры, определяющие Time Out должны содержать целые положительные числа, либо 0."},
    {CX_CAPI_NO_UID_LOCATION, u"Не задано место хранения UID в сертификате!"},
    {CX_CAPI_OWN_UID_IN_PACKAGE, u"В обрабатываемом пакете данных содержиться сертификат с тем-же UID, что и у текущего пользователя. Включение данного сертификата в каталог может привести к неправильной работе ключевой пары."},
    {CX_CAPI_BAD_EXPIRE_PERIOD, u"Параметр Key gen - Expire period должен содержать целые положительные числа (рекомендуемый срок действия сертификата в днях)."},
    {CX_CAPI_BAD_POINTER_OR_LENGTH, u"В функцию передан нулевой указатель, или данные заведомо неверной длины."},
    {CX_CAPI_NO_USER_CERT, u"Не задан текущий сертификат пользователя."},
    {CX_CAPI_NO_NEW_KEY_UID, u"Не задан UID для генерации нового ключа!"},
    {CX_CAPI_KEY_GEN_PARAMS_MISSING, u"Заданы не все параметры \"Key gen\". Невозможно сформировать запрос на сертификат."},
    {CX_CAPI_NO_CA_DIR, u"Каталог сертификатов корневых центров сертификации не задан!"},
    {CX_CAPI_BAD_ABONENT_DIR, u"Не задан (или задан неверно) каталог для сертификатов абонентов!"},
    {CX_CAPI_NO_RECIPIENT, u"Не задан абонент для шифрации."},
    {CX_CAPI_NO_CURRENT_USER_CERT, u"Не задан сертификат текущего пользователя."},
    {CX_CAPI_UID_NOT_IN_CERT, u"Невозможно прочитать (найти) UID пользователя в заданном сертификате, по заданному UID Location."},
    {CX_CAPI_BAD_CONTAINER_NAME_LOCATION, u"Неверно задано место хранения имени ключевого контейнера в сертификате."},
    {CX_CAPI_OWN_CERT_NOT_REMOVABLE, u"Невозможно удалить собственный сертификат!"},
    {CX_CAPI_CERT_FILE_NOT_FOUND, u"В заданном каталоге сертификатов не найден файл сертификата, соответствующий заданному UID."},
    {CX_CAPI_CERT_NOT_TIME_VALID, u"Период действия сертификата истек или еще не наступил."},
    {CX_CAPI_DECRYPT_FAILED, u"Невозможно расшифровать данные. Формат данных нарушен или данные зашифрованы на другого абонента."},
    {CX_CAPI_BAD_CRL_FORMAT, u"Неверный формат CRL."},
    {CX_CAPI_CRL_FILE_NOT_FOUND, u"Не найден заданный файл CRL."},
    {CX_CAPI_BAD_CRL_DIR, u"Не задан, не найден или недоступен каталог CRL."},
    {CX_CAPI_CRL_FILE_OPERATION, u"Ошибка при работе с заданным файлом CRL. Файл или каталог CRL не задан, не найден или недоступен."},
    {CX_CAPI_CRL_SIGNATURE, u"Ошибка при проверке подписи CRL."},
    {CX_CAPI_CERT_REVOKED, u"Сертификат найден в списке отмены соответствующего издателя."},
    {CX_CAPI_NO_SIGNED_REQUEST, u"Переданный пакет данных не содержит подписанного запроса. Получить подписанный запрос можно только из пакета сформированного с помощью функции RemoteGenerateStart(EX)."},
    {CX_CAPI_BAD_SECRET_KEY_USAGE, u"Неверно задан параметр Secret Key Usage Types. Допустимые значения: DIGITALSIGNATURE,NONREPUDIATION,KEYENCIPHERMENT,DATAENCIPHERMENT,KEYAGREEMENT,KEYCERTSIGN,OFFLINECRLSIGN,CRLSIGN,ENCIPHERONLY, либо десятичные цифровые идентификаторы < 256."},
    {CX_CAPI_UNKNOWN_SIGNATURE_FORMAT, u"Неизвестный формат подписи."},
    {CX_CAPI_NO_CERT_FOR_VERIFY, u"Невозможно проверить подпись без сертификата."},
    {CX_CAPI_SIGNER_NOT_ABONENT, u"Сертификат автора подписи отсутствует в списке абонентов, либо он просрочен или недействителен."},
    {CX_CAPI_SIGNATURE_WITHOUT_CERT, u"На проверку поступила подпись без сертификата подписавшего. Такую подпись невозможно проверить без проверки действительности сертификата подписанта."},
    {CX_CAPI_CHAIN_NOT_TIME_VALID, u"Ошибка проверки сертификата: This certificate or one of the certificates in the certificate chain is not time valid."},
    {CX_CAPI_CHAIN_NOT_TIME_NESTED, u"Ошибка проверки сертификата: Certificates in the chain are not properly time nested."},
    {CX_CAPI_CHAIN_REVOKED, u"Ошибка проверки сертификата: Trust for this certificate or one of the certificates in the certificate chain has been revoked."},
    {CX_CAPI_CHAIN_BAD_SIGNATURE, u"Ошибка проверки сертификата: The certificate or one of the certificates in the certificate chain does not have a valid signature."},
    {CX_CAPI_CHAIN_WRONG_USAGE, u"Ошибка проверки сертификата: The certificate or certificate chain is not valid for its proposed usage."},
    {CX_CAPI_CHAIN_UNTRUSTED_ROOT, u"Ошибка проверки сертификата: The certificate or certificate chain is based on an untrusted root."},
    {CX_CAPI_CHAIN_REVOCATION_UNKNOWN, u"Ошибка проверки сертификата: The revocation status of the certificate or one of the certificates in the certificate chain is unknown."},
    {CX_CAPI_CHAIN_CYCLIC, u"Ошибка проверки сертификата: One of the certificates in the chain was issued by a certification authority that the original certificate had certified."},
    {CX_CAPI_NOT_IN_MY_STORE, u"Заданный сертификат текущего пользователя не найден в системном справочнике \"MY\"."},
    {CX_CAPI_NO_KEY_LINK, u"Сертификат текущего пользователя не имеет связи с контейнером секретного ключа на уровне Windows."},
    {CX_CAPI_SYS_REF_NOT_SUPPORTED, u"Невозможно выполнить процедуру при выставленной настройке Container Name Location = SYS_REF. Для выполнения операции измените указанную настройку (на CN)."},
    {CX_CAPI_NO_CONTAINER_NAME_PARAM, u"Не задан параметр KeyGen, использующийся для именования ключевого контейнера при генерации ключей для заданного Container Name Location."},
    {CX_CAPI_NO_SUCH_PARAM, u"Отсутствует настроечный параметр с заданным номером."},
    {CX_CAPI_ADVAPI32_NOT_LOADED, u"Невозможно загрузить библиотеку Ms Crypto API advapi32.dll"},
    {CX_CAPI_CRYPT32_NOT_LOADED, u"Невозможно загрузить библиотеку Ms Crypto API crypt32.dll"},
    {CX_CAPI_ENTRY_POINTS_MISSING, u"Библиотеки advapi32.dll, crypt32.dll не содержат всех необходимых для корректной работы функций."},
    {CX_CAPI_CHAIN_PARTIAL, u"Ошибка проверки сертификата: The certificate chain is not complete."},
    {CX_CAPI_MPRO_CERT_TOO_LARGE, u"Размер сертификата Message-Pro в полученном PublicKeyTransfer превышает допустимый для обработки MsCryptoAPI."},
    {CX_CAPI_REGEN_KEY_MISMATCH, u"Полученный сертификат содержит открытый ключ не соответствующий секретному ключу в контейнере. Завершение перегенерации невозможно."},
    {CX_CAPI_NO_SIGN_DEVICE, u"Подпись не содержит информации об имени устройства хранения секретных ключей подписанта."},
    {CX_CAPI_BAD_DATE_FORMAT, u"Неверный формат даты. Необходимо указывать даты в формате DD-MM-YY HH:MM:SS. Диапозон дат в формате DD-MM-YY HH:MM:SS - DD-MM-YY HH:MM:SS"},
    {CX_CAPI_USER_CERT_PRESENT, u"Контекст криптографии уже содержит сертификат текущего пользователя."},
    {CX_CAPI_NO_SIGNER_CERT, u"В подписи отсутствует сертификат подписанта. Экспорт сертификата невозможен."},
    {CX_CAPI_CONTAINER_NOT_FOUND, u"Контейнер секретного ключа подписи не найден на доступных ключевых носителях."},
    {CX_CAPI_READER_NOT_SUPPORTED, u"Использование данного считывателя смарт-карт для работы в режиме визуализации подписываемых данных не поддерживается в системе ДБО."},
    {CX_CAPI_BAD_EMAIL, u"Передан некорректный e-mail"},
    {CX_CAPI_ZERO_ERROR_CODE, u"Аварийное завершение функции Crypto API 2.0 с нулевым кодом ошибки. Может быть вызвано использованием версии CSP не совместимой с установленной версией ОС."},
    {CX_CAPI_CHAIN_ENGINE_FAILED, u"Аварийное завершение функции Crypto API 2.0 CertCreateCertificateChainEngine. Проверьте целостность цепочки сертификатов УЦ. Может быть связано с ограничениями доменных политик на компьютере."},
    {CX_CAPI_NO_REQUEST_IN_CMC, u"В структуре CMC не найден запрос на сертификат"},
    {CX_CAPI_NOT_SUPPORTED_BY_TUMAR, u"Функция не поддерживается криптопрвайдером Tumar CSP."},
    {CX_CAPI_CERT_KEY_MISMATCH, u"Сертификат содержит открытый ключ не соответствующий секретному ключу в контейнере."},
    {CX_CAPI_BAD_SMIME_CAPABILITIES, u"Неверное значение параметра SMIME Capabilities."},
    {CX_CAPI_WRITE_SECRET_KEY_FAILED, u"Ошибка записи секретного ключа"},
    {CX_CAPI_READ_SECRET_KEY_FAILED, u"Ошибка чтения секретного ключа"},
    {CX_CAPI_SECRET_KEY_NOT_FOUND, u"Секретный ключ не найден"},
    {CX_CAPI_CANCELLED, u"Операция прервана пользователем"},
    {CX_CAPI_NO_READER_LIST, u"Невозможно заполнить список считывателей"},
    {CX_CAPI_SAFETOUCH_NOT_FOUND, u"Считываетель SAFETECH SafeTouch не найден"},
    {CX_CAPI_PKCS12_NOT_LOADED, u"Не загружены функции работы с PKCS#12"},
    {CX_CAPI_BAD_PKCS12, u"Ошибка в контейнере PKCS#12"},
    {CX_CAPI_NO_KEY_IN_PKCS12, u"Нет ключа в контейнере PKCS#12"},
    {CX_CAPI_NO_PASSWORD_CHANGE, u"Контейнер ключей не поддерживает функции установки/смены пароля"},
    {CX_CAPI_BAD_PASSWORD, u"Неверный пароль, либо контейнер секретных ключей испорчен"},
    {CX_CAPI_CONTAINER_DAMAGED, u"Контейнер секретных ключей испорчен"},
    {CX_CAPI_BAD_TOKEN_SERIAL, u"Некорректный серийный номер USB-токена"},
    {CX_CAPI_NESTED_CALL, u"Операция недопустима внутри запроса пароля операции, загружающей секретный ключ. Повторите её после завершения той операции."},
    {CX_CAPI_DISK_KEY_NOT_ERASED, u"Файлы секретного ключа не удалены (нет доступа на запись): ключ цел"},
    {CX_CAPI_DISK_KEY_FILES_LEFT, u"Секретный ключ уничтожен, но его файлы остались в папке (папка только для чтения)"},
    {CX_CAPI_DISK_KEY_NOT_WIPED, u"Файлы секретного ключа удалены, но не затёрты (файлы только для чтения)"},
    {CX_CAPI_GOST_KEY_INTEGRITY, u"Нарушена целостность ключей при использовании алгоритма ГОСТ 28147-89 "},
    {CX_CAPI_GOST_KEY_PAIR_DAMAGED, u"Искажена ключевая пара цифровой подписи"},
    {CX_CAPI_GOST_RNG_1K, u"Не прошел статистический контроль последовательности ДСЧ на материале 1 Кбайт"},
    {CX_CAPI_GOST_RNG_18K, u"Не прошел статистический контроль последовательности ДСЧ на материале 18 Кбайт"},
    {CX_CAPI_GOST_GAMMA, u"Ошибка в режиме гаммирования алгоритма ГОСТ 28147-89"},
    {CX_CAPI_GOST_BAD_PARAMETERS, u"Неправильные параметры"},
    {CX_CAPI_GOST_GAMMA_FEEDBACK, u"Ошибка в режиме гаммирования с обратной связью алгоритма ГОСТ 28147-89"},
    {CX_CAPI_GOST_SELF_TEST, u"Ошибка, обнаруженная при тестировании функций провайдера"},
    {CX_CAPI_GOST_MEDIA_REMOVED, u"При закрытии ключевого контейнера в считывателе отсутствует или подменен ключевой носитель"},
};


// ---- Unit state -------------------------------------------------------------------------
// The OID groups the engine lists: hash, encryption and signature
// algorithms, enhanced key usages.
constexpr int32_t kOIDGroups[] = {CRYPT_HASH_ALG_OID_GROUP_ID, CRYPT_ENCRYPT_ALG_OID_GROUP_ID,
                                  CRYPT_SIGN_ALG_OID_GROUP_ID, CRYPT_ENHKEY_USAGE_OID_GROUP_ID};

using TOIDPairs = std::vector<std::pair<std::u16string, std::u16string>>;  // OID, name

// The wrapper cache and the OID lists of the process, created with the
// library and freed when it unloads.
class TUnitState {
 public:
  // The wrapper unit's global critical section and key lock are made first,
  // so that they outlive the wrappers this state frees at unload.
  TUnitState() {
    GlobalCriticalSection();
    KeyLock();
  }
  // Runs at library unload because gUnit is a namespace-scope object. Free may already have run
  // through FreeCryptoAPICache; running it again clears empty containers and moves the generation
  // once more.
  ~TUnitState() { Free(); }

  // Empties the OID lists, then the wrapper cache, each under its own lock and never both at once.
  // Every wrapper pointer handed out by GetCryptoAPI or CachedCryptoAPIWrappers is destroyed here,
  // so no caller may keep one across this call. The generation bump is what makes engines drop the
  // pointers they kept in FDerived.
  void Free() {
    {
      TEngineGuard<TEngineMutex> lock(FOIDLock);
      for (TStringPairList& list : FOIDLists) list.Clear();
    }
    {
      TEngineGuard<TEngineMutex> lock(FCacheLock);
      SendDebugMessage(u"CAPI(CA) Destroy start!");
      FCache.clear();
      // Wrappers engine objects found before are gone.
      FGeneration.fetch_add(1, std::memory_order_acq_rel);
    }
    SendDebugMessage(u"CAPI(CA) Destroy end!");
    SendDebugMessage(u"CAPI finish");
  }

  // The whole lookup and creation runs under the cache's lock, so that two
  // threads never create two wrappers for one criteria text.
  TEngineMutex FCacheLock;
  // Linear list of (criteria text, wrapper) pairs. GetCryptoAPI compares the text
  // case-insensitively and only appends entries, so a wrapper pointer stays valid until Free
  // clears the whole list.
  std::vector<std::pair<std::u16string, std::unique_ptr<TCryptoAPI20_DLL>>> FCache;
  // Moves on when the cache is emptied: a wrapper an engine object kept
  // from before is not used again.
  std::atomic<uint64_t> FGeneration{0};

  // The OID pairs of a group, filled from a temporary wrapper when the list
  // is empty and aFill is set. Filling and reading run under one lock.
  TOIDPairs OIDPairs(int32_t aGroup, bool aFill) {
    TEngineGuard<TEngineMutex> lock(FOIDLock);
    TStringPairList& list = ListOf(aGroup);
    // Filling happens only while the list is empty, so a failed load (which leaves it empty) is
    // retried by the next filling call. Calls with aFill false, as NameToOID makes, only read what
    // an earlier call loaded.
    if (aFill && list.Count() == 0) LoadOIDInfoList(aGroup, list);
    TOIDPairs pairs;
    // Copies the pairs out, so callers can use them after the lock is released even if Free clears
    // the list meanwhile.
    for (int i = 0; i < list.Count(); ++i) pairs.emplace_back(list.Source(i), list.Target(i));
    return pairs;
  }

 private:
  // Maps a group id to its slot in FOIDLists by its position in kOIDGroups. An id not in
  // kOIDGroups stops at the last slot and so shares the enhanced key usage list.
  TStringPairList& ListOf(int32_t aGroup) {
    size_t i = 0;
    while (i + 1 < std::size(kOIDGroups) && kOIDGroups[i] != aGroup) ++i;
    return FOIDLists[i];
  }

  // Builds a throwaway wrapper with an empty provider name and asks it for the group's OIDs. If
  // the wrapper fails a load check, aList is left untouched. A nonzero fill result or a caught
  // exception clears aList, so a half-filled list is not kept.
  static void LoadOIDInfoList(int32_t aGroup, TStringPairList& aList) {
    try {
      TCryptoAPI20_DLL wrapper(u"");
      if (wrapper.IsLibraryLoaded() && wrapper.IsAddLibraryLoaded() &&
          wrapper.IsAllFunctionInited() && wrapper.IsProviderLoaded() &&
          wrapper.FillOIDInfoList(aGroup, aList) != 0)
        aList.Clear();
    } CX_CATCH_ALL {
      aList.Clear();
    }
  }

  TEngineMutex FOIDLock;
  // One list per entry of kOIDGroups, in the same order, all guarded by FOIDLock.
  TStringPairList FOIDLists[std::size(kOIDGroups)];
};

// The functions and engine methods below reach the wrapper cache and the OID lists only through
// this object.
TUnitState gUnit;

// A wrapper is usable: both libraries, every mandatory entry point and a
// known provider.
int32_t CheckWrapper(TCryptoAPI20_DLL& aWrapper) {
  // The checks run in this order and the first failure decides the code, so an unloaded advapi32
  // hides every later problem. A provider that loaded but reports type 0 counts as not found.
  if (!aWrapper.IsLibraryLoaded()) return CX_CAPI_ADVAPI32_NOT_LOADED;
  if (!aWrapper.IsAddLibraryLoaded()) return CX_CAPI_CRYPT32_NOT_LOADED;
  if (!aWrapper.IsAllFunctionInited()) return CX_CAPI_ENTRY_POINTS_MISSING;
  if (!aWrapper.IsProviderLoaded() || aWrapper.ProviderType() == 0)
    return CX_CAPI_PROVIDER_NOT_FOUND;
  return 0;
}

// OID pairs as "name (OID)" lines.
std::u16string JoinOIDPairs(const TOIDPairs& aPairs) {
  std::u16string text;
  for (const auto& [oid, name] : aPairs) {
    if (!text.empty()) text += u"\r\n";
    // Example: the pair ("1.2.3", "My alg") becomes "My alg (1.2.3)", the form ResolveOIDName
    // reads back.
    text += name + u" (" + oid + u")";
  }
  return text;
}

// A value ending in "(OID)" gives that OID; otherwise the OID of the first
// pair with that display name; otherwise the value itself.
std::u16string ResolveOIDName(const TOIDPairs& aList, const std::u16string& aValue) {
  // Example: "ab (1.2)" has size 8 and its last '(' at index 3, so substr(4, 3) gives "1.2". A
  // value ending in ')' with no '(' falls through to the name search.
  if (!aValue.empty() && aValue.back() == u')') {
    const size_t open = aValue.rfind(u'(');
    if (open != std::u16string::npos) return aValue.substr(open + 1, aValue.size() - open - 2);
  }
  // Names are compared exactly, case included. When two OIDs share a display name, the first pair
  // wins.
  for (const auto& [oid, name] : aList)
    if (name == aValue) return oid;
  return aValue;
}

// Converts to the platform's narrow encoding; OIDs are passed to the wrapper as these narrow
// strings.
std::string Ansi(const std::u16string& aText) { return plat::Utf16ToAnsi(aText); }

// The text the platform gives for a code it does not know.
bool IsUnknownSystemText(const std::u16string& aText, int32_t aCode) {
  // The code is formatted as unsigned, so a negative code is compared in its unsigned form. A text
  // of this shape counts as no text, and ErrorText falls back to kUnknownError.
  return aText.empty() ||
         aText == u"Unknown error " + Dec(uint32_t(aCode)) + u".";
}

}  // namespace

// Frees every cached wrapper and OID list. Engine objects keep working: their next GetCryptoAPI
// sees the new generation and builds a fresh wrapper.
void FreeCryptoAPICache() { gUnit.Free(); }

// Returns raw pointers owned by the cache. They stay valid only until the next Free, and the lock
// covers only the copying, not their later use.
std::vector<TCryptoAPI20_DLL*> CachedCryptoAPIWrappers() {
  TEngineGuard<TEngineMutex> lock(gUnit.FCacheLock);
  std::vector<TCryptoAPI20_DLL*> wrappers;
  for (auto& entry : gUnit.FCache) wrappers.push_back(entry.second.get());
  return wrappers;
}

// Number of wrappers currently cached; each distinct criteria text adds one.
size_t CryptoAPICacheSize() {
  TEngineGuard<TEngineMutex> lock(gUnit.FCacheLock);
  return gUnit.FCache.size();
}

// ---- Construction and parameters -----------------------------------------------------------

TCryptoAPI20Engine::TCryptoAPI20Engine() { cx::AppendParams(kParams, FParamNames, FParamValues); }

// Out-of-range indexes, negative ones included, give an empty value rather than a failure. Param
// builds on this, so an absent parameter reads as empty everywhere below.
void TCryptoAPI20Engine::GetParamByIndex(int32_t aIndex, std::u16string& aValue) {
  TEngineSharedGuard<TEngineSharedMutex> lock(FParamTableLock);
  aValue = aIndex >= 0 && size_t(aIndex) < FParamValues.size() ? FParamValues[size_t(aIndex)]
                                                               : std::u16string();
}

// Writes straight into FParamValues under the table lock rather than through SetCryptoParamValue.
// The exclusive lock is taken only when the value actually differs.
void TCryptoAPI20Engine::SetIncludeSignerCert(const std::u16string& aValue) {
  {
    // Most verifications leave the value as it is: no writer then.
    TEngineSharedGuard<TEngineSharedMutex> lock(FParamTableLock);
    if (FParamValues[kParamIncludeSignerCert] == aValue) return;
  }
  TEngineGuard<TEngineSharedMutex> lock(FParamTableLock);
  FParamValues[kParamIncludeSignerCert] = aValue;
}

// Reads through the base class while holding the table lock shared, so readers run together and
// wait only for writers.
void TCryptoAPI20Engine::GetCryptoParamValue(int32_t i, char16_t* Value) {
  TEngineSharedGuard<TEngineSharedMutex> lock(FParamTableLock);
  TCryptoEngine::GetCryptoParamValue(i, Value);
}

// Writes through the base class under the exclusive table lock; validation and the return code
// come from TCryptoEngine.
int32_t TCryptoAPI20Engine::SetCryptoParamValue(int32_t i, const char16_t* Value) {
  TEngineGuard<TEngineSharedMutex> lock(FParamTableLock);
  return TCryptoEngine::SetCryptoParamValue(i, Value);
}

// Returns the raw value, untrimmed and in its original case; callers trim or upper-case it as they
// need.
std::u16string TCryptoAPI20Engine::Param(int32_t aIndex) {
  std::u16string value;
  GetParamByIndex(aIndex, value);
  return value;
}

// Public entry that only forwards to ParamInfoOf.
int32_t TCryptoAPI20Engine::GetParamInfo(int32_t aParamNum, int32_t& aParamType,
                                         void* aParamInfo, int32_t& aInfoLength) {
  return ParamInfoOf(aParamNum, aParamType, aParamInfo, aInfoLength);
}

int32_t TCryptoAPI20Engine::ParamInfoOf(int32_t aParamNum, int32_t& aParamType,
                                        void* aParamInfo, int32_t& aInfoLength) {
  // Parameter numbers here start at 1 while the kParam indexes start at 0, hence aParamNum - 1 in
  // the switch. Numbers above kDescribedParams, including the Token ID number, are refused before
  // FindParam is asked.
  const cx::TParamDef* def =
      aParamNum <= kDescribedParams ? cx::FindParam(kParams, aParamNum) : nullptr;
  if (!def) return CX_CAPI_NO_SUCH_PARAM;
  // Starts from the fixed type and description in kParams and replaces them only when a live
  // source answers. Any failure keeps the fixed list.
  return GuardedOp(u"GetParamInfo", [&]() -> int32_t {
    int32_t type = def->InfoType;
    std::u16string info = def->Info;
    switch (aParamNum - 1) {
      case kParamCryptoProvider: {
        // A temporary wrapper with no provider is built on each such query; it is not taken from
        // the cache.
        TCryptoAPI20_DLL wrapper(u"");
        TProviderList providers;
        if (CheckWrapper(wrapper) == 0 && wrapper.FillProviderList(providers) == 0) {
          type = 7;
          info.clear();
          // Only provider names go into the list, one per line; their types are dropped.
          for (const auto& [name, providerType] : providers) {
            if (!info.empty()) info += u"\r\n";
            info += name;
          }
        }
        break;
      }
      case kParamHashAlgorithm:
      case kParamEncryptAlgorithm:
      case kParamKeyGenRequestType: {
        // Picks the OID group from the parameter: hash, encryption or, for the request type,
        // signature algorithms.
        const int32_t group = aParamNum - 1 == kParamHashAlgorithm      ? CRYPT_HASH_ALG_OID_GROUP_ID
                              : aParamNum - 1 == kParamEncryptAlgorithm ? CRYPT_ENCRYPT_ALG_OID_GROUP_ID
                                                                        : CRYPT_SIGN_ALG_OID_GROUP_ID;
        // Filling is requested here, so this query also loads the group list that later
        // name-to-OID translations read.
        const TOIDPairs pairs = gUnit.OIDPairs(group, true);
        if (!pairs.empty()) {
          type = 7;
          info = JoinOIDPairs(pairs);
        }
        break;
      }
      case kParamKeyUsageOIDs: {
        const TOIDPairs pairs = gUnit.OIDPairs(CRYPT_ENHKEY_USAGE_OID_GROUP_ID, true);
        if (!pairs.empty()) {
          // The key usage list is answered with type 8, unlike the 7 used for the provider and
          // algorithm lists.
          type = 8;
          info = JoinOIDPairs(pairs);
        }
        break;
      }
      default:
        break;
    }
    // Hands the chosen type and text to cx::ReturnParamInfo together with
    // CX_CAPI_BAD_POINTER_OR_LENGTH; how the caller's buffers are filled is decided there.
    return cx::ReturnParamInfo(CX_CAPI_BAD_POINTER_OR_LENGTH, type, info, aParamType, aParamInfo,
                               aInfoLength);
  });
}

// ---- The wrapper cache ----------------------------------------------------------------------

int32_t TCryptoAPI20Engine::GetCryptoAPI(bool aCheckValidity, TCryptoAPI20_DLL*& aWrapper,
                                         bool aProviderOnly) {
  // Cleared first, so a failed check or a rejected wrapper leaves the caller with a null pointer.
  aWrapper = nullptr;
  // Read before the parameters and the cache: a change meanwhile leaves a
  // wrapper the next call does not take.
  const uint64_t revision = ParamsRevision();
  const uint64_t generation = gUnit.FGeneration.load(std::memory_order_acquire);
  // Slot in FDerived.Wrappers: 0 with the validity check, 1 without it, 2 provider only. Each kind
  // builds its own criteria text and so gets its own cached wrapper.
  const size_t kind = aProviderOnly ? 2 : aCheckValidity ? 0 : 1;
  {
    TEngineSharedGuard<TEngineSharedMutex> lock(FDerivedLock);
    // Fast path: the slot is used only while both the parameter revision and the cache generation
    // still match the values read above.
    if (FDerived.Revision == revision && FDerived.WrapperGeneration == generation && FDerived.Wrappers[kind]) {
      aWrapper = FDerived.Wrappers[kind];
      return 0;
    }
  }
  // Records the wrapper for this kind unless newer state is already stored. An older revision or
  // generation is dropped. A newer revision resets all derived values, Ids included. A newer
  // generation on the same revision clears the three wrapper slots but keeps Ids.
  const auto keep = [&](TCryptoAPI20_DLL* aFound) {
    TEngineGuard<TEngineSharedMutex> lock(FDerivedLock);
    if (revision < FDerived.Revision) return;
    if (revision > FDerived.Revision) FDerived = TDerivedParams{revision, std::nullopt, generation, {}};
    if (generation != FDerived.WrapperGeneration) {
      if (generation < FDerived.WrapperGeneration) return;
      FDerived.WrapperGeneration = generation;
      for (TCryptoAPI20_DLL*& w : FDerived.Wrappers) w = nullptr;
    }
    FDerived.Wrappers[kind] = aFound;
  };
  // The criteria text is built from the parameters that decide which provider, user and stores a
  // wrapper serves. Example: provider "P", UID "Test" and location "CN" give "PTest", then the CN
  // OID, then the upper-cased expanded folders. Without the validity check, the suffix "W/O check
  // validity" keeps that wrapper separate.
  const std::u16string provider = TrimText(Param(kParamCryptoProvider));
  std::u16string criteria;
  if (aProviderOnly) {
    // Provider-only wrappers share one entry per provider name, whatever the other parameters are.
    criteria = u"Fake Crypto Engine " + provider;
  } else {
    criteria = provider + TrimText(Param(kParamUserUID)) +
               UIDLocationToOID(Param(kParamUserUIDLocation));
    for (int32_t index : {kParamCACertDir, kParamUserCertFile, kParamAbonentsDir,
                          kParamContainerNameLocation, kParamCRLDir})
      criteria += UpperText(ExpandRootPath(Param(index)));
    if (!aCheckValidity) criteria += u"W/O check validity";
  }

  // Creating and checking a new wrapper happens under this lock, so every other engine's
  // GetCryptoAPI waits until it is done.
  TEngineGuard<TEngineMutex> lock(gUnit.FCacheLock);
  int32_t result = 0;
  try {
    for (auto& [key, wrapper] : gUnit.FCache)
      if (SameText(key, criteria)) {
        aWrapper = wrapper.get();
        keep(aWrapper);
        return 0;
      }
    SendDebugMessage(u"GetCryptoAPI - Create new TCryptoAPI20_DLL by Criteria=" + criteria);
    auto wrapper = std::make_unique<TCryptoAPI20_DLL>(provider);
    // A wrapper that fails CheckWrapper is destroyed on return and not cached, so the next call
    // builds and checks a new one.
    result = CheckWrapper(*wrapper);
    if (result != 0) return result;
    aWrapper = wrapper.get();
    gUnit.FCache.emplace_back(criteria, std::move(wrapper));
    keep(aWrapper);
    return 0;
  } catch (const std::exception& e) {
    StoreException(ClassName(), u"GetCryptoAPI", e);
    result = CX_CAPI_EXCEPTION;
  } CX_CATCH_ALL {
    StoreUnknownException(ClassName(), u"GetCryptoAPI");
    result = CX_CAPI_EXCEPTION;
  }
  // Reached only after an exception. If a wrapper had already been chosen, the exception code is
  // returned; otherwise the answer is CX_CAPI_LIBRARY_NOT_LOADED.
  return aWrapper ? result : CX_CAPI_LIBRARY_NOT_LOADED;
}

// ---- Records ----------------------------------------------------------------------------------

std::u16string TCryptoAPI20Engine::UIDLocationToOID(const std::u16string& aText) {
  // Upper-cases only for the comparison, and empty text means CN. Example: "ou" matches the OU
  // name and gives its OID. An unmatched text comes back exactly as given, in its original case.
  const std::u16string upper = UpperText(aText);
  if (upper.empty()) return Oid16(TSubjectAttr::CN);
  for (TSubjectAttr a : {TSubjectAttr::CN, TSubjectAttr::C, TSubjectAttr::L, TSubjectAttr::S, TSubjectAttr::O,
                         TSubjectAttr::OU, TSubjectAttr::E})
    if (upper == cx::x509::Name16(a)) return Oid16(a);
  return aText;
}

// Returns the cached record while the parameter revision is unchanged. Otherwise it derives a new
// record outside any lock and stores it, unless another thread has meanwhile stored one for a
// newer revision. A newer revision also resets the wrapper slots with generation 0, so
// GetCryptoAPI looks its wrappers up again.
void TCryptoAPI20Engine::FillPubKeyIdentifiers(TPubKeyIdentifiers& aRecord) {
  // Read before the parameters: a change meanwhile leaves a record the next
  // call does not take.
  const uint64_t revision = ParamsRevision();
  {
    TEngineSharedGuard<TEngineSharedMutex> lock(FDerivedLock);
    if (FDerived.Revision == revision && FDerived.Ids) {
      aRecord = *FDerived.Ids;
      return;
    }
  }
  DerivePubKeyIdentifiers(aRecord);
  TEngineGuard<TEngineSharedMutex> lock(FDerivedLock);
  if (revision < FDerived.Revision) return;
  if (revision > FDerived.Revision) FDerived = TDerivedParams{revision, std::nullopt, 0, {}};
  FDerived.Ids = aRecord;
}

void TCryptoAPI20Engine::DerivePubKeyIdentifiers(TPubKeyIdentifiers& aRecord) {
  // Starts from a default record, so every field not set below keeps its default value.
  aRecord = TPubKeyIdentifiers{};
  aRecord.aUIDLocation = UIDLocationToOID(Param(kParamUserUIDLocation));

  // Container name location: a folder on disk keeps its case.
  std::u16string location = Param(kParamContainerNameLocation);
  // DISK: values are folders: only the root macro is replaced and their case is kept. Every other
  // value goes through UIDLocationToOID.
  location = StartsText(u"DISK:", location) ? ReplaceRootMacro(location)
                                            : UIDLocationToOID(location);
  // Short unmatched values are upper-cased, for example "sn" becomes "SN"; longer ones keep their
  // case.
  if (location.size() < 3) location = UpperText(location);
  // A value of four or more characters ending in "_UN" (matched case-sensitively), other than a
  // FIXED_NAME: value, sets the iterator location and loses the suffix. Example: "CN_UN" gives
  // aIteratorLocation 1 and the CN OID.
  if (location.size() >= 4 && location.find(u"_UN") == location.size() - 3 &&
      !StartsText(u"FIXED_NAME:", location)) {
    aRecord.aIteratorLocation = 1;
    location = UIDLocationToOID(location.substr(0, location.size() - 3));
  }
  aRecord.aContainerNameLocation = location;

  aRecord.aCACertificate = ExpandRootPath(Param(kParamCACertDir));
  aRecord.aCurrentUserCertificate = ExpandRootPath(TrimText(Param(kParamUserCertFile)));
  aRecord.aAbonentCertPath = ExpandRootPath(Param(kParamAbonentsDir));

  // CRL directory and checking mode.
  std::vector<std::u16string> items;
  // The CRL parameter is split like a UID list. With one item, USE_URL or CHAIN_CHECK (exact case)
  // means chain checking only; anything else is a CRL folder checked by directory.
  DecodeUIDsToStringList(Param(kParamCRLDir), items);
  if (items.size() == 1) {
    if (items[0] == u"USE_URL" || items[0] == u"CHAIN_CHECK") {
      aRecord.aCRLVerifyChain = true;
    } else {
      aRecord.aCRLPath = ExpandRootDir(items[0]);
      aRecord.aCRLVerifyDir = true;
    }
  } else if (items.size() == 2) {
    // With two items, one must be a keyword (any case); the other becomes the CRL folder and both
    // checks are on. Example: a folder followed by "use_url" gives keyword index 1, so items[0] is
    // the path. Two items without a keyword, three or more items, or none leave both flags off.
    int keyword = -1;
    for (const char16_t* word : {u"USE_URL", u"CHAIN_CHECK"}) {
      for (int i = 0; i < 2 && keyword < 0; ++i)
        if (SameText(items[size_t(i)], word)) keyword = i;
      if (keyword >= 0) break;
    }
    if (keyword >= 0) {
      aRecord.aCRLVerifyChain = true;
      aRecord.aCRLVerifyDir = true;
      aRecord.aCRLPath = ExpandRootDir(items[size_t(1 - keyword)]);
    }
  }

  // Certificate verification is always on, and bad certificates are never removed from the store,
  // whatever the parameters say.
  aRecord.aVerifyCert = true;
  // Only the word NO, trimmed and in any case, turns verification on sign off; an empty value
  // keeps it on.
  aRecord.aVerifyCertOnSign = UpperText(TrimText(Param(kParamVerifyCertOnSign))) != u"NO";
  aRecord.aRemoveBadCertFromStore = false;
  // The cache method counts only when it is exactly VERIFY_CONTEXT in any case, with no trimming.
  aRecord.CashVerifyContext = UpperText(Param(kParamSecretKeyCashMethod)) == u"VERIFY_CONTEXT";
  int32_t digest = 0;
  // A non-numeric value gives 0.
  aRecord.UseHardwareDigest = cx::TryTextToInt(Param(kParamUseHardwareDigest), digest) ? digest : 0;
}

// Fills the key generation record from the Key gen and algorithm parameters. The first bad number
// ends the call with an error and leaves the remaining fields as they were.
int32_t TCryptoAPI20Engine::FillKeyGenParameters(TKeyGenParameters& aRecord,
                                                 bool aIgnoreKeyLength) {
  int32_t keyLength = 0;
  // With aIgnoreKeyLength set, an unreadable length is skipped and KeyLength keeps whatever the
  // caller put there. The 0..4096 range in the description is not checked here.
  if (cx::TryTextToInt(TrimText(Param(kParamKeyLength)), keyLength))
    aRecord.KeyLength = uint32_t(keyLength);
  else if (!aIgnoreKeyLength)
    return CX_CAPI_BAD_KEY_LENGTH;

  const std::u16string period = TrimText(Param(kParamKeyGenExpirePeriod));
  // An empty expire period means 365 days; a non-empty one must parse as an integer.
  if (period.empty())
    aRecord.Period = 365;
  else if (!cx::TryTextToInt(period, aRecord.Period))
    return CX_CAPI_BAD_EXPIRE_PERIOD;

  aRecord.CN = Param(kParamKeyGenCN);
  aRecord.C = Param(kParamKeyGenCountry);
  aRecord.L = Param(kParamKeyGenCity);
  aRecord.S = Param(kParamKeyGenState);
  aRecord.O = Param(kParamKeyGenCompany);
  aRecord.OU = Param(kParamKeyGenDepartment);
  aRecord.E = Param(kParamKeyGenEMail);
  aRecord.T = Param(kParamKeyGenTitle);
  aRecord.OGRN = Param(kParamKeyGenOGRN);
  aRecord.SNILS = Param(kParamKeyGenSNILS);
  aRecord.INN = Param(kParamKeyGenINN);
  aRecord.OGRNIP = Param(kParamKeyGenOGRNIP);
  aRecord.ST = Param(kParamKeyGenStreet);
  aRecord.FIO = Param(kParamKeyGenFIO);
  aRecord.SurName = Param(kParamKeyGenSurName);
  aRecord.GivenName = Param(kParamKeyGenGivenName);
  // PKPeriod takes the Request PKey Validity parameter and PPKPeriod the Request Validity one.
  aRecord.PKPeriod = Param(kParamKeyGenRequestPKeyValidity);
  aRecord.PPKPeriod = Param(kParamKeyGenRequestValidity);
  aRecord.BKart = Param(kParamKeyGenBlankKarty);
  aRecord.aEnrollCertType = Param(kParamKeyGenTemplateName);
  // Both names are turned into OID text through the OID lists; the key usage call may load its
  // list first.
  aRecord.RequestType = plat::AnsiToUtf16(GetRequestTypeOID());
  aRecord.aKeyUsageOIDs = plat::AnsiToUtf16(GetKeyUsageOIDs(Param(kParamKeyUsageOIDs)));
  aRecord.aSecretKeyUsages = TrimText(Param(kParamSecretKeyUsageTypes));
  const std::u16string exportable = Param(kParamKeyGenExportable);
  // Only YES in any case, or one of the listed Russian spellings, makes the key exportable.
  // Anything else, empty included, does not.
  aRecord.MakeExportableKey = SameText(exportable, u"YES") || exportable == u"Да" ||
                              exportable == u"ДА" || exportable == u"да";
  int32_t digest = 0;
  aRecord.UseHardwareDigest = cx::TryTextToInt(Param(kParamUseHardwareDigest), digest) ? digest : 0;
  aRecord.aSMIMECapabilities = TrimText(Param(kParamKeyGenSMIMECapabilities));
  aRecord.TokenID = GetTokenIDParam();
  return 0;
}

// Empty values take the defaults: 60 for the key request and 5 for the last operation. A value
// that does not parse as an integer fails with CX_CAPI_BAD_TIME_OUT. When the request value fails,
// aLastOperationTimeOut is left unset.
int32_t TCryptoAPI20Engine::GetKeyTimeOuts(int32_t& aLastOperationTimeOut,
                                           int32_t& aKeyRequestTimeOut) {
  const std::u16string request = Param(kParamKeyRequestTimeOut);
  const std::u16string last = Param(kParamLastOperationTimeOut);
  if (request.empty())
    aKeyRequestTimeOut = 60;
  else if (!cx::TryTextToInt(request, aKeyRequestTimeOut))
    return CX_CAPI_BAD_TIME_OUT;
  if (last.empty())
    aLastOperationTimeOut = 5;
  else if (!cx::TryTextToInt(last, aLastOperationTimeOut))
    return CX_CAPI_BAD_TIME_OUT;
  return 0;
}

namespace {
// The names an algorithm parameter knows without asking the provider.
struct TNamedOID {
  const char16_t* Name;
  const char* OID;
};
// Built-in names and their OIDs, matched exactly as written before any provider list is consulted.
constexpr TNamedOID kHashNames[] = {{u"GOST_R3411", "1.2.643.2.2.9"},
                                    {u"SHA1", "1.3.14.3.2.26"},
                                    {u"MD2", "1.2.840.113549.2.2"},
                                    {u"MD5", "1.2.840.113549.2.5"}};
constexpr TNamedOID kEncryptNames[] = {{u"GOST_28147", "1.2.643.2.2.21"},
                                       {u"RC2CBC", "1.2.840.113549.3.2"},
                                       {u"RC4", "1.2.840.113549.3.4"},
                                       {u"DESCBC", "1.3.14.3.2.7"}};
constexpr TNamedOID kRequestTypeNames[] = {{u"CP_GOST_R3411_R3410", "1.2.643.2.2.4"},
                                           {u"RSA_MD5RSA", "1.2.840.113549.1.1.4"},
                                           {u"RSA_SHA1RSA", "1.2.840.113549.1.1.5"},
                                           {u"X957_SHA1DSA", "1.2.840.10040.4.3"}};

// A known name exactly as written, else the OID list of the group.
template <size_t N>
std::string NameToOID(const std::u16string& aValue, const TNamedOID (&aNames)[N],
                      int32_t aGroup) {
  // Exact, case-sensitive match first. Example: "SHA1" gives "1.3.14.3.2.26" at once, while "sha1"
  // goes on to the group's list. That list is only read here, never filled, and the value comes
  // back unchanged if nothing matches.
  for (const TNamedOID& n : aNames)
    if (aValue == n.Name) return n.OID;
  return Ansi(ResolveOIDName(gUnit.OIDPairs(aGroup, false), aValue));
}
}  // namespace

// The hash and encryption values are passed untrimmed, unlike the request type below.
std::string TCryptoAPI20Engine::GetHashAlgorithmOID() {
  return NameToOID(Param(kParamHashAlgorithm), kHashNames, CRYPT_HASH_ALG_OID_GROUP_ID);
}

std::string TCryptoAPI20Engine::GetEncryptAlgorithmOID() {
  return NameToOID(Param(kParamEncryptAlgorithm), kEncryptNames, CRYPT_ENCRYPT_ALG_OID_GROUP_ID);
}

std::string TCryptoAPI20Engine::GetRequestTypeOID() {
  return NameToOID(TrimText(Param(kParamKeyGenRequestType)), kRequestTypeNames,
                   CRYPT_SIGN_ALG_OID_GROUP_ID);
}

// An empty or blank value gives an empty string. When the key usage list cannot be loaded, the
// trimmed value is passed on as it is. Otherwise each item, as DecodeUIDsToStringList splits them,
// is resolved on its own and the results are joined with ';'.
std::string TCryptoAPI20Engine::GetKeyUsageOIDs(const std::u16string& aValue) {
  const std::u16string trimmed = TrimText(aValue);
  if (trimmed.empty()) return {};
  const TOIDPairs pairs = gUnit.OIDPairs(CRYPT_ENHKEY_USAGE_OID_GROUP_ID, true);
  if (pairs.empty()) return Ansi(trimmed);
  std::vector<std::u16string> items;
  DecodeUIDsToStringList(aValue, items);
  std::u16string joined;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) joined += u";";
    joined += ResolveOIDName(pairs, items[i]);
  }
  return Ansi(joined);
}

std::string TCryptoAPI20Engine::GetTokenIDParam() { return Ansi(TrimText(Param(kParamTokenID))); }

// SafeTouch mode needs a positive hardware digest number and one of the two named token providers,
// compared exactly after trimming.
bool TCryptoAPI20Engine::IsSafeTouchMode() {
  int32_t digest = 0;
  if (!cx::TryTextToInt(Param(kParamUseHardwareDigest), digest) || digest <= 0) return false;
  const std::u16string provider = TrimText(Param(kParamCryptoProvider));
  return provider == u"GOST R 34.10-2001 eToken CSP" ||
         provider == u"GOST R 34.10-2001 Rutoken CSP";
}

// ---- Texts -----------------------------------------------------------------------------------

std::u16string TCryptoAPI20Engine::ErrorText(int32_t aCode) {
  // Exception codes get only the fixed prefix here; GetCryptoErrorString appends the stored
  // exception details.
  if (aCode == CX_CAPI_EXCEPTION || aCode == CX_CAPI_INSTALL_EXCEPTION) return kExceptionText;
  // The token serial text includes FLastTokenError when it is nonzero, so the same code can read
  // differently after each token failure.
  if (aCode == CX_CAPI_TOKEN_SERIAL_UNREADABLE)
    return FLastTokenError == 0
               ? std::u16string(u"Ошибка чтения серийного номера USB-токена.")
               : u"Ошибка " + Dec(FLastTokenError) + u" чтения серийного номера USB-токена.";
  if (const char16_t* text = cx::CodeText(kErrorTexts, aCode)) return text;
  // Codes outside the table are tried as platform error numbers. An empty or generic unknown-error
  // answer falls back to kUnknownError followed by the code.
  const std::u16string system = plat::SystemErrorMessage(uint32_t(aCode));
  if (IsUnknownSystemText(system, aCode)) return kUnknownError + Dec(aCode);
  return system;
}

void TCryptoAPI20Engine::GetCryptoErrorString(int32_t ErrorCode, char16_t* ErrorStr) {
  // The text is built inside WriteErrorString, which decides how much of it reaches ErrorStr.
  WriteErrorString(ErrorStr, {TErrorClear::MaxBytes, true}, [&] {
    std::u16string text = ErrorText(ErrorCode);
    if (ErrorCode == CX_CAPI_EXCEPTION || ErrorCode == CX_CAPI_INSTALL_EXCEPTION)
      text += FFiledCause.GetLastExceptionInfo();
    return text;
  });
}

// ---- Operations ------------------------------------------------------------------------------

int32_t TCryptoAPI20Engine::GetMaxAdditionEx(const char16_t* aUIDs) {
  // A null or empty UID list falls back to the general addition.
  if (!aUIDs || !*aUIDs) return GetMaxEncodeAddition();
  std::vector<std::u16string> items;
  DecodeUIDsToStringList(aUIDs, items);
  // Each UID allows 1024 bytes on top of a fixed 4096. Example: three UIDs give 3*1024+4096 =
  // 7168.
  return int32_t(items.size()) * 1024 + 4096;
}

int32_t TCryptoAPI20Engine::HashData(void* aBuffer, uint32_t aBufSize, int32_t aOutType,
                                     void* aHashBuffer, int32_t& aHashSize) {
  return GuardedOp(u"HashData", [&]() -> int32_t {
    TCryptoAPI20_DLL* wrapper = nullptr;
    const int32_t r = GetCryptoAPI(true, wrapper, false);
    if (r != 0) return r;
    // The hash OID is resolved on each call from the current parameter, not kept with the cached
    // wrapper.
    return wrapper->HashData(aBuffer, aBufSize, GetHashAlgorithmOID(), aOutType, aHashBuffer,
                             aHashSize);
  });
}

namespace {


}  // namespace

int32_t TCryptoAPI20Engine::GetCurrentUID(char16_t* CurrentUID) {
  // A blank UID location and a null buffer both give CX_CAPI_NO_UID_LOCATION.
  if (TrimText(Param(kParamUserUIDLocation)).empty() || !CurrentUID) return CX_CAPI_NO_UID_LOCATION;
  TCryptoAPI20_DLL* wrapper = nullptr;
  const int32_t r = GetCryptoAPI(true, wrapper, false);
  if (r != 0) return r;
  TPubKeyIdentifiers ids;
  FillPubKeyIdentifiers(ids);
  return GuardedOp(u"GetCurrentUID", [&]() -> int32_t {
    std::u16string name;
    // An empty name from the certificate counts as a failure, never as an empty UID.
    if (const int32_t result = wrapper->GetCurrentCertName(ids, name)) return result;
    if (name.empty()) return CX_CAPI_UID_NOT_IN_CERT;
    // The name is cut by CopyCut to GetMaxUIDLength characters.
    CopyCut(name, GetMaxUIDLength(), CurrentUID);
    return 0;
  });
}

int32_t TCryptoAPI20Engine::GetReport(const char16_t* UID, char16_t* Report) {
  if (!Report) return CX_CAPI_BAD_POINTER_OR_LENGTH;
  // A missing UID means the report of the newly generated key instead of a certificate's report.
  if (!UID || !*UID) return GetNewKeyReport(Report);
  // Cleared before the remaining checks, so every later failure leaves an empty string in Report.
  Report[0] = 0;
  if (Param(kParamUserUIDLocation).empty()) return CX_CAPI_NO_UID_LOCATION;
  TPubKeyIdentifiers ids;
  FillPubKeyIdentifiers(ids);
  TCryptoAPI20_DLL* wrapper = nullptr;
  const int32_t r = GetCryptoAPI(true, wrapper, false);
  if (r != 0) return r;
  return GuardedOp(u"GetReport", [&]() -> int32_t {
    std::u16string report;
    if (const int32_t result = wrapper->GetPublicKeyReport(UID, ids, report)) return result;
    if (report.empty()) return CX_CAPI_CERT_FILE_NOT_FOUND;
    CopyCut(report, GetMaxReportSize(), Report);
    return 0;
  });
}


int32_t TCryptoAPI20Engine::GetUIDByCertIdent(const char16_t* CertIdent, char16_t* UID) {
  if (!CertIdent || !*CertIdent || !UID) return CX_CAPI_BAD_PARAMETERS;
  const std::u16string ident = CertIdent;
  // The identifier must start with the exact header line; its fields are then found by key
  // anywhere in the text.
  if (ident.rfind(u"SSL CERTIFICATE IDENTIFICATOR:\r\n", 0) != 0) return CX_CAPI_BAD_PARAMETERS;
  // Takes the text after the first occurrence of aKey, up to the next CRLF or the end; the value
  // is not trimmed.
  const auto Value = [&](const std::u16string& aKey, std::u16string& aValue) {
    const size_t at = ident.find(aKey);
    if (at == std::u16string::npos) return false;
    const size_t from = at + aKey.size();
    const size_t end = ident.find(u"\r\n", from);
    aValue = ident.substr(from, end == std::u16string::npos ? std::u16string::npos : end - from);
    return true;
  };
  std::u16string subject, issuer, serial;
  if (!Value(u"CERT_SUBJECT:", subject) || !Value(u"CERT_ISSUER:", issuer) || !Value(u"CERT_SERIALNUMBER:", serial) ||
      subject.empty() || issuer.empty() || serial.empty())
    return CX_CAPI_BAD_PARAMETERS;
  // Dashes are removed and the serial is upper-cased. Example: "0a-1b" becomes "0A1B".
  std::u16string sn;
  for (char16_t c : serial)
    if (c != u'-') sn += c;
  sn = UpperText(sn);
  // An empty location means CN. SN takes the serial itself; any other location is looked up as
  // "NAME=" in the subject.
  std::u16string location = UpperText(Param(kParamUserUIDLocation));
  if (location.empty()) location = u"CN";
  std::u16string uid;
  if (location == u"SN") {
    uid = sn;
  } else {
    // The value runs up to the next comma or the end. Example: location CN and subject "CN=Test,
    // O=Org" give "Test".
    const size_t at = subject.find(location + u"=");
    if (at != std::u16string::npos) {
      const size_t from = at + location.size() + 1;
      const size_t end = subject.find(u',', from);
      uid = subject.substr(from, end == std::u16string::npos ? std::u16string::npos : end - from);
    }
  }
  // A UID found in the text is returned without touching the provider. Only an empty result falls
  // back to the wrapper's lookup by serial number.
  if (!uid.empty()) {
    CopyCut(uid, GetMaxUIDLength(), UID);
    return 0;
  }
  TCryptoAPI20_DLL* wrapper = nullptr;
  const int32_t r = GetCryptoAPI(true, wrapper, false);
  if (r != 0) return r;
  TPubKeyIdentifiers ids;
  FillPubKeyIdentifiers(ids);
  return GuardedOp(u"GetUIDByCertIdent", [&]() -> int32_t {
    const int32_t result = wrapper->GetUIDBySN(ids, sn, uid);
    if (result == 0) CopyCut(uid, GetMaxUIDLength(), UID);
    return result;
  });
}

// Encryption keys are taken in exactly like other public keys.
int32_t TCryptoAPI20Engine::IncludePublicEncodeKey(const char16_t* aFileName) { return IncludePublicKey(aFileName); }

// Takes a certificate file into the abonents. Its UID is read with the configured location. Unless
// the abonents folder is MY, the file is then copied under a free name derived from the UID. If
// the store already knows that UID, older files of it get the .old name. Finally the copy is taken
// into the store.
int32_t TCryptoAPI20Engine::IncludePublicKey(const char16_t* aFileName) {
  SendDebugMessage(u"Include PKey - start");
  if (Param(kParamUserUIDLocation).empty()) return CX_CAPI_NO_UID_LOCATION;
  TCryptoAPI20_DLL* wrapper = nullptr;
  const int32_t r = GetCryptoAPI(true, wrapper, false);
  if (r != 0) return r;
  SendDebugMessage(u"Include PKey Init lib - success");
  // The name pointer is checked only after the wrapper is obtained, so a missing file name can
  // still report a library error first.
  if (!aFileName) return CX_CAPI_READ_CERT_FAILED;
  const std::u16string file = ExpandRootPath(aFileName);
  if (!plat::FileExists(file)) return CX_CAPI_READ_CERT_FAILED;
  std::u16string uid;
  const int32_t read = GuardedOp(u"IncludePublicKey", [&]() -> int32_t {
    return wrapper->GetUIDFromCertFile(file, UIDLocationToOID(Param(kParamUserUIDLocation)), uid);
  });
  if (read != 0) return read;
  // MY means the system store: the host's file is taken in where it is, and nothing is copied or
  // removed.
  const bool toMY = UpperText(Param(kParamAbonentsDir)) == u"MY";
  std::u16string target = file;
  if (!toMY) {
    const std::u16string dir = AddTrailingBackslash(ExpandRootPath(Param(kParamAbonentsDir)));
    // GetFreeFileName picks the name within dir, starting from the certificate file name
    // CertFileNameOf builds for the UID.
    target = dir + GetFreeFileName(dir, CertFileNameOf(uid));
    if (!CopyFileByStream(file, target)) return CX_CAPI_WRITE_CERT_FAILED;
    TPubKeyIdentifiers ids;
    FillPubKeyIdentifiers(ids);
    // Old files are renamed only when the store already holds this UID; RenameOldAbonentCerts
    // skips the new copy itself.
    if (wrapper->IsAbonent_InStore(uid, ids)) RenameOldAbonentCerts(uid, target);
    // The copy must still exist after the renames; otherwise the call fails before touching the
    // store.
    if (!plat::FileExists(target)) return CX_CAPI_FILE_OPERATION;
  }
  const int32_t result = InternalIncludePublicKey(target);
  // A copy the store refused is deleted, so the folder keeps only accepted certificates. The
  // host's own file is never removed here.
  if (result != 0 && !toMY) std::remove(plat::ToNativePath(target).c_str());
  return result;
}

// Checks the location, the wrapper and the file again on its own, so it can be called directly
// with any file path.
int32_t TCryptoAPI20Engine::InternalIncludePublicKey(const std::u16string& aFile) {
  if (Param(kParamUserUIDLocation).empty()) return CX_CAPI_NO_UID_LOCATION;
  TCryptoAPI20_DLL* wrapper = nullptr;
  const int32_t r = GetCryptoAPI(true, wrapper, false);
  if (r != 0) return r;
  SendDebugMessage(u"Init lib - success");
  if (!plat::FileExists(aFile)) return CX_CAPI_READ_CERT_FAILED;
  SendDebugMessage(u"Cert file exist - success");
  TPubKeyIdentifiers ids;
  FillPubKeyIdentifiers(ids);
  SendDebugMessage(u"Init local store, result: 0");
  return GuardedOp(u"InternalIncludePublicKey",
                   [&]() -> int32_t { return wrapper->IncludeCertificate(aFile, ids); });
}

// Scans the .cer files under the abonents folder and renames every one whose UID equals UID
// exactly, except aNewFile itself. Files whose UID cannot be read are skipped.
void TCryptoAPI20Engine::RenameOldAbonentCerts(const std::u16string& UID, const std::u16string& aNewFile) {
  if (Param(kParamUserUIDLocation).empty()) return;
  TCryptoAPI20_DLL* wrapper = nullptr;
  if (GetCryptoAPI(true, wrapper, false) != 0) return;
  const std::u16string location = UIDLocationToOID(Param(kParamUserUIDLocation));
  std::vector<std::u16string> files;
  FindFilesByExt(ExpandRootPath(Param(kParamAbonentsDir)), u"cer", files, true);
  for (const auto& file : files) {
    // Paths are normalised and compared case-insensitively, so the new file is recognised however
    // its path was spelled.
    if (SameText(plat::NormalizePath(file), plat::NormalizePath(aNewFile))) continue;
    std::u16string uid;
    if (wrapper->GetUIDFromCertFile(file, location, uid) != 0 || uid != UID) continue;
    // The earlier file takes the ".old" name, replacing an older one; what
    // is no regular file there is neither removed nor replaced.
    const std::u16string old = file.substr(0, file.size() - 4) + u".old";
    // Example: "...\Test.cer" becomes "...\Test.old". The last four characters are dropped, which
    // fits the cer extension the search used.
    cx::MoveFile(plat::ToNativePath(file), plat::ToNativePath(old), true);
  }
}

// Deletes an abonent certificate by UID from the abonents folder and the store. The user's own UID
// is refused unless the container name location is CCERT, and a failure to read the current UID
// also stops the removal.
int32_t TCryptoAPI20Engine::RemoveCertificate(const char16_t* UID) {
  if (!UID || !*UID) return CX_CAPI_BAD_POINTER_OR_LENGTH;
  if (Param(kParamUserUIDLocation).empty()) return CX_CAPI_NO_UID_LOCATION;
  TCryptoAPI20_DLL* wrapper = nullptr;
  const int32_t r = GetCryptoAPI(true, wrapper, false);
  if (r != 0) return r;
  std::vector<char16_t> current(size_t(GetMaxUIDLength()) + 1, 0);
  if (const int32_t result = GetCurrentUID(current.data())) return result;
  if (UpperText(Param(kParamContainerNameLocation)) != u"CCERT" && std::u16string(UID) == current.data())
    return CX_CAPI_OWN_CERT_NOT_REMOVABLE;
  const std::u16string location = UIDLocationToOID(Param(kParamUserUIDLocation));
  return GuardedOp(u"RemoveCertificate", [&]() -> int32_t {
    const std::u16string dirParam = Param(kParamAbonentsDir);
    // Files are searched only for a real folder; with MY or a blank value the call goes straight
    // to the store.
    if (UpperText(dirParam) != u"MY" && !TrimText(dirParam).empty()) {
      std::vector<std::u16string> files;
      FindFilesByExt(ExpandRootPath(dirParam), u"cer", files, true);
      for (const auto& file : files) {
        PCCERT_CONTEXT cert = nullptr;
        // Certificates that cannot be loaded are skipped. Each loaded context is freed before its
        // file is deleted.
        if (wrapper->LoadCertificateFromFile(file, cert) != 0 || !cert) continue;
        const bool same = wrapper->GetUIDFromCertContext(cert, location) == UID;
        wrapper->Crypt32().FCertFreeCertificateContext(cert);
        // The first matching file that cannot be deleted ends the operation before the store is
        // touched.
        if (same && std::remove(plat::ToNativePath(file).c_str()) != 0) return CX_CAPI_FILE_OPERATION;
      }
    }
    // The store removal decides the result; files already deleted are not restored if it fails.
    return wrapper->RemoveAbonentFromStore(UID, location);
  });
}

// Takes a CRL file in. The file must exist and be a regular file, the CRL folder must exist when
// directory checking is on, and the wrapper judges the CRL itself.
int32_t TCryptoAPI20Engine::IncludeCRL(const char16_t* aCRLFileName) {
  if (!aCRLFileName) return CX_CAPI_BAD_POINTER_OR_LENGTH;
  const std::u16string file = ExpandRootPath(aCRLFileName);
  if (!plat::FileExists(file)) return CX_CAPI_CRL_FILE_NOT_FOUND;
  // Only a regular file (or a link to one) is taken in; a device, a FIFO or
  // a socket is neither moved nor read.
  if (!cx::IsRegularFile(plat::ToNativePath(file))) return CX_CAPI_CRL_FILE_OPERATION;
  TPubKeyIdentifiers ids;
  FillPubKeyIdentifiers(ids);
  // Directory checking needs an existing folder; chain-only checking needs none.
  if (ids.aCRLVerifyDir && (ids.aCRLPath.empty() || !plat::DirectoryExists(ids.aCRLPath)))
    return CX_CAPI_BAD_CRL_DIR;
  TCryptoAPI20_DLL* wrapper = nullptr;
  const int32_t r = GetCryptoAPI(true, wrapper, false);
  if (r != 0) return r;
  return GuardedOp(u"IncludeCRL", [&]() -> int32_t {
    // Once the CRL is let in, the CRL folder receives the CRL judged (its
    // DER, whatever white space or copies of it the host's file held) under
    // the numbered name it claims, and the host's file goes: a refused one
    // stays where it was. Through a link, the link and the file it leads to
    // stay. A CRL the folder holds already adds no file: the host's file
    // goes all the same. A host's file that cannot go takes the new file
    // away again.
    const auto moveIn = [&](bool aHeld, std::string_view aDer, std::string& aPlaced) -> int32_t {
      if (!aHeld) {
        // Writes the DER under the next numbered .crl name in the CRL folder; an empty path back
        // is taken as failure.
        aPlaced = cx::WriteNumberedFile(NextNumberedNames(AddTrailingBackslash(ids.aCRLPath), u"crl", u".crl"), aDer,
                                        false);
        if (aPlaced.empty()) return CX_CAPI_CRL_FILE_OPERATION;
      }
      const std::string native = plat::ToNativePath(file);
      // Only a regular file that is not a link is deleted. A link is left in place, yet the move
      // still counts as done.
      if (cx::IsRegularFileNotLink(native) && ::unlink(native.c_str()) != 0) {
        // Removes the new folder copy, so a failure leaves no file added.
        if (!aPlaced.empty()) ::unlink(aPlaced.c_str());
        aPlaced.clear();
        return CX_CAPI_CRL_FILE_OPERATION;
      }
      return 0;
    };
    // Without directory checking no callback is passed, and this method leaves the host's file
    // alone.
    return wrapper->IncludeCRLinCash(file, ids, ids.aCRLVerifyDir ? TCryptoAPI20_DLL::TCRLTakeIn(moveIn) : nullptr);
  });
}

int32_t TCryptoAPI20Engine::GetNewKeyReport(char16_t* Report) {
  // The file the remote generation start wrote (only with an own
  // certificate file), named as the writer names it.
  std::u16string name, own;
  // The current UID is read only when a user certificate file is set, and any failure there ends
  // the call.
  if (!TrimText(Param(kParamUserCertFile)).empty()) {
    std::vector<char16_t> current(size_t(GetMaxUIDLength()) + 1, 0);
    if (const int32_t result = GetCurrentUID(current.data())) return result;
    own = NewKeyReportFileNameOf(current.data());
    if (own.empty()) return CX_CAPI_BAD_REMOTE_GEN_DIR;
  }
  const std::u16string dir = ExpandRootDir(Param(kParamAbonentsDir));
  // The UID's report file in the abonents folder is preferred, then report.txt in the key template
  // path; with neither, the call fails.
  if (!own.empty() && !dir.empty() && plat::DirectoryExists(dir) && plat::FileExists(dir + own))
    name = dir + own;
  else if (!KeyTemplatePath().empty())
    name = KeyTemplatePath() + u"report.txt";
  else
    return CX_CAPI_BAD_REMOTE_GEN_DIR;
  const int32_t max = GetMaxReportSize();
  // The buffer has two spare zero bytes beyond GetMaxReportSize, and at most max bytes are read
  // into it.
  std::vector<uint8_t> bytes(size_t(max) + 2, 0);
  int32_t length = max;
  if (!ReadFileToBuffer(name, bytes.data(), length)) return CX_CAPI_NO_REPORT_FILE;
  // The file is taken as UTF-16 text. Example: 10 bytes read give 5 characters and Report[5] = 0;
  // an odd trailing byte is dropped.
  const size_t chars = size_t(length) / 2;
  std::char_traits<char16_t>::copy(Report, reinterpret_cast<const char16_t*>(bytes.data()), chars);
  Report[chars] = 0;
  return 0;
}

int32_t TCryptoAPI20Engine::GetReportByFile(const char16_t* aFilename, char16_t* Report) {
  if (!aFilename) return CX_CAPI_BAD_POINTER_OR_LENGTH;
  const std::u16string name = ExpandRootPath(aFilename);
  const int32_t size = GetFileBufferSize(name);
  // Empty, missing and unreadable files all give CX_CAPI_READ_CERT_FAILED.
  if (size <= 0) return CX_CAPI_READ_CERT_FAILED;
  std::vector<uint8_t> bytes(size_t(size), 0);
  int32_t length = size;
  if (!ReadFileToBuffer(name, bytes.data(), length)) return CX_CAPI_READ_CERT_FAILED;
  return InternalGetReportByBuffer(bytes.data(), length, Report);
}

// Builds a report for a certificate held in memory or, failing that, for a certificate request.
// The report is a header plus a body, cut to GetMaxReportSize.
int32_t TCryptoAPI20Engine::InternalGetReportByBuffer(const void* aBuffer, int32_t aSize, char16_t* Report) {
  if (!Report) return CX_CAPI_BUFFER_TOO_SMALL;
  TPubKeyIdentifiers ids;
  FillPubKeyIdentifiers(ids);
  TCryptoAPI20_DLL* wrapper = nullptr;
  const int32_t r = GetCryptoAPI(true, wrapper, false);
  if (r != 0) return r;
  return GuardedOp(u"InternalGetReportByBuffer", [&]() -> int32_t {
    std::u16string report, header;
    bool isCert = false;
    // A negative size is treated as 0.
    const uint32_t size = uint32_t(aSize < 0 ? 0 : aSize);
    int32_t result = 0;
    {
      // The report's chain check uses the stores of the engine's folders:
      // they are built (or brought up to the settings) first, so that the
      // answer does not depend on what was called before, and no rebuild
      // replaces them during the check.
      TEngineGuard<TEngineRecursiveMutex> lock(GlobalCriticalSection());
      // A store failure is only logged; the report is still attempted.
      const int32_t stores = wrapper->InitPublicKeyObjects(ids, false);
      if (stores != 0) SendDebugMessage(u"InternalGetReportByBuffer - InitPublicKeyObjects Result=" + Dec(stores));
      result = wrapper->GetPublicKeyReportByCertBuffer(aBuffer, size, isCert, report);
    }
    SendDebugMessage(u"InternalGetReportByBuffer - GetPublicKeyReportByCertBuffer Result=" + Dec(result));
    // Certificate path: the header also comes from the certificate. If the buffer was recognised
    // as a certificate but the report failed, that error is returned and no request parsing is
    // tried.
    if (result == 0) {
      result = wrapper->GetPublicKeyReportHeaderByCertBuffer(ids, aBuffer, size, header);
    } else if (!isCert) {
      // Not a certificate: a request, DER, CMC or text.
      bool isRequest = false;
      // A request buffer that yields no report ends the call with that code.
      result = wrapper->GetPublicKeyReportByRequestBuffer(aBuffer, size, isRequest, report);
      SendDebugMessage(u"InternalGetReportByBuffer - GetPublicKeyReportByRequestBuffer Result=" + Dec(result));
      if (result != 0) return result;
      result = wrapper->GetPublicKeyReportHeaderByRequestBuffer(aBuffer, size, header);
    } else {
      return result;
    }
    SendDebugMessage(u"InternalGetReportByBuffer - GetPublicKeyReportHeaderByCertBuffer Result=" + Dec(result));
    if (result != 0) return result;
    // The header comes first, then the report body; the whole text is cut to the report size.
    CopyCut(header + report, GetMaxReportSize(), Report);
    return 0;
  });
}

// Registers an OID and its display name through a checked wrapper, with the OID in the narrow
// encoding. The engine's cached OID lists are not refreshed here.
int32_t TCryptoAPI20Engine::RegisterOIDInfo(const std::u16string& aOID,
                                            const std::u16string& aOIDName) {
  return GuardedOp(u"RegisterOIDInfo", [&]() -> int32_t {
    TCryptoAPI20_DLL* wrapper = nullptr;
    const int32_t r = GetCryptoAPI(true, wrapper, false);
    if (r != 0) return r;
    return wrapper->RegisterOIDInfo(TCapiOIDinfo{Ansi(aOID), aOIDName});
  });
}

int32_t TCryptoAPI20Engine::ExportRandomBuffer(void* aData, int32_t aDataSize) {
  return GuardedOp(u"ExportRandomBuffer", [&]() -> int32_t {
    TCryptoAPI20_DLL* wrapper = nullptr;
    // Random bytes need only a wrapper without the validity check, and the size is checked only
    // after the wrapper is obtained.
    const int32_t r = GetCryptoAPI(false, wrapper, false);
    if (r != 0) return r;
    // A negative size is as impossible as none.
    if (aDataSize <= 0) return CX_CAPI_BAD_POINTER_OR_LENGTH;
    // The size has been checked to be positive, so the unsigned conversion keeps its value.
    return wrapper->GetRandomFromMsDRV(aData, uint32_t(aDataSize));
  });
}

}  // namespace capi
