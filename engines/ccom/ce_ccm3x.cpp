#include "ce_ccm3x.h"

#include <unistd.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "CallerBuffer.h"
#include "CatchAll.h"
#include "CodeText.h"
#include "DbugIntf.h"
#include "ExitRelease.h"
#include "ParamTable.h"
#include "RGenUtil.h"
#include "platform/platform.h"
#include "ce_ccm3x_frame.h"

namespace ccom {

namespace {

// ---- Parameters ---------------------------------------------------------------
constexpr cx::TParamDef kParams[kParamCount] = {
    {u"User PKey/Certificate", u"A:\\self.pub", 10, u"*.pub"},
    {u"User Secret key", u"A:\\", 11, u"*.*"},
    {u"Key Device", u"DISK", 7, u"DISK\r\nETOKEN\r\nRUTOKEN"},
    {u"Abonents dir", u"A:\\ABONENTS", 11, u"*.pub"},
    {u"Encrypt Method", u"GAMMA", 7, u"GAMMA\r\nGFB"},
    {u"Encrypt for UID", u"NewUser", 4, u"255"},
    {u"Key request time out", u"60", 1, u"0..2147483640"},
    {u"Last operation key time out", u"5", 1, u"0..2147483640"},
    {u"Key gen - UID", u"NewUserUID", 2, u"254"},
    {u"Key gen - Common name", u"NewUser", 2, u"100"},
    {u"Key gen - Country/Region", u"RU", 2, u"2"},
    {u"Key gen - State", u"Moscow region", 2, u"100"},
    {u"Key gen - City", u"Moscow", 2, u"100"},
    {u"Key gen - Company", u"NewUser Company", 2, u"100"},
    {u"Key gen - Department", u"NewUser Department", 2, u"100"},
    {u"Key gen - Title", u"NewUser Title", 2, u"100"},
    {u"Key gen - e-mail", u"NewUser e-mail", 2, u"100"},
    {u"Key gen - PKey filename", u"A:\\new.pub", 10, u"*.pub"},
    {u"Key gen - SKey", u"A:\\", 11, u"*.*"},
    {u"Key gen - Key device", u"DISK", 7, u"DISK\r\nETOKEN\r\nRUTOKEN"},
    {u"Detail error file", u"", 10, u"*.*"},
    {u"Device scan depth", u"", 1, u"16..2147483640"},
    {u"Sign mode", u"0", 7, u"0\r\n1"},
    {u"Key gen - OGRN", u"", 2, u"100"},
    {u"Key gen - SNILS", u"", 2, u"100"},
    {u"Key gen - INN", u"", 2, u"100"},
    {u"Key gen - OGRNIP", u"", 2, u"100"},
    {u"Key gen - Street", u"", 2, u"100"},
    {u"Key gen - SurName", u"", 2, u"100"},
    {u"Key gen - GivenName", u"", 2, u"100"},
};

std::u16string Trim(const std::u16string& s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] <= u' ') ++b;
  while (e > b && s[e - 1] <= u' ') --e;
  return s.substr(b, e - b);
}

std::u16string UpperAscii(std::u16string s) {
  for (char16_t& c : s)
    if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
  return s;
}

// A decimal integer filling the whole text (an optional sign first).
bool ParseInt(const std::u16string& aText, int32_t& aValue) {
  std::string s;
  for (char16_t c : aText) {
    if (c > 0x7F) return false;
    s += char(c);
  }
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  if (s.empty()) return false;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), aValue);
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

int32_t IntOrDefault(const std::u16string& aText, int32_t aDefault) {
  int32_t v;
  return ParseInt(aText, v) ? v : aDefault;
}

std::string Ansi(const std::u16string& s) { return plat::Utf16ToAnsi(s); }
std::u16string Wide(const std::string& s) { return plat::AnsiToUtf16(s); }

bool IsEmptyText(const char16_t* s) { return !s || !*s; }

// ---- Context cache ----------------------------------------------------------------
// One owner for the contexts and the loader, so that the contexts are freed
// before the library they call is unloaded.
struct TContextCache {
  TEngineMutex Lock;
  std::vector<std::pair<std::string, std::unique_ptr<TCCom3x_DLL>>> Items;

  void Free() {
    std::vector<std::pair<std::string, std::unique_ptr<TCCom3x_DLL>>> items;
    {
      TEngineGuard<TEngineMutex> lock(Lock);
      items.swap(Items);
    }
    items.clear();
    TCCom3xDll_loader::Release();
  }
  ~TContextCache() { Free(); }
};
TContextCache gContexts;

// 4-byte flag answers of ExportObject.
int32_t ReturnFlag(int32_t aValue, void* aData, int32_t& aDataSize, int32_t aTooSmall) {
  if (const auto answer = cx::CheckFixedRoom({.Room = 4, .ShortCode = aTooSmall}, aData, aDataSize))
    return *answer;
  memcpy(aData, &aValue, 4);
  return 0;
}

}  // namespace

void FreeContextCache() { gContexts.Free(); }

std::vector<TCCom3x_DLL*> KeyContexts() {
  std::vector<TCCom3x_DLL*> contexts;
  TEngineGuard<TEngineMutex> lock(gContexts.Lock);
  contexts.reserve(gContexts.Items.size());
  for (auto& item : gContexts.Items) contexts.push_back(item.second.get());
  return contexts;
}

namespace {
// A host returning from main with the engine loaded: the contexts free
// GOST objects and log out of tokens, so they go before OpenSSL's exit
// handler and the token module's teardown.
cx::TExitRelease gContextsAtExit(&FreeContextCache);
}  // namespace

void ArmContextCacheRelease() noexcept { gContextsAtExit.Arm(); }

// ---- Parameter parsing ------------------------------------------------------------
void ParseKeyDevice(const std::u16string& aText, std::string& aKeyDevice, int32_t& aTokenSlot,
                    std::string& aSerialNo) {
  const std::u16string text = UpperAscii(Trim(aText));
  std::vector<std::u16string> parts;
  size_t start = 0;
  for (;;) {
    const size_t p = text.find(u'_', start);
    parts.push_back(text.substr(start, p == std::u16string::npos ? std::u16string::npos : p - start));
    if (p == std::u16string::npos) break;
    start = p + 1;
  }
  aTokenSlot = -1;
  aSerialNo.clear();
  for (const char16_t* word : {u"ETOKEN", u"RUTOKEN"}) {
    const std::u16string w(word);
    if (parts[0].compare(0, w.size(), w) == 0) {
      aKeyDevice = Ansi(w);
      const std::u16string rest = parts[0].substr(w.size());
      int32_t slot;
      aTokenSlot = ParseInt(rest, slot) ? slot : -1;
      if (parts.size() > 1) aSerialNo = Ansi(parts[1]);
      return;
    }
  }
  aKeyDevice = Ansi(text);
}

bool CheckTokenDirName(const std::string& aPath, const std::string& aKeyDevice) {
  if (aKeyDevice != "ETOKEN" && aKeyDevice != "RUTOKEN") return true;
  std::string name = aPath;
  if (!name.empty() && (name.back() == '\\' || name.back() == '/')) name.pop_back();
  if (name.empty()) return true;
  return std::string("0000,3F00,3FFF,FFFF,A001,B001,C001,D001").find(name) == std::string::npos;
}

// ---- Engine --------------------------------------------------------------------------
TCryptoCom3xEngine::TCryptoCom3xEngine() {
  cx::AppendParams(kParams, FParamNames, FParamValues);
}

int32_t TCryptoCom3xEngine::ReadUserParam(TCCom3x_UserParam& UP) {
  UP.UserPKey = Ansi(ExpandRootPath(Param(kParamUserPKey)));
  UP.UserSKey = Ansi(ExpandRootDir(Param(kParamUserSKey)));
  ParseKeyDevice(Param(kParamKeyDevice), UP.KeyDevice, UP.TokenSlot, UP.SerialNo);
  UP.SignMode = IntOrDefault(Param(kParamSignMode), 0);
  if (!CheckTokenDirName(UP.UserSKey, UP.KeyDevice)) return CX_CCOM_RESERVED_TOKEN_DIR;
  UP.AbonentDir = Ansi(ExpandRootDir(Param(kParamAbonentsDir)));
  UP.LRK_TO = IntOrDefault(Param(kParamKeyRequestTimeOut), 60);
  UP.LOK_TO = IntOrDefault(Param(kParamLastOperationTimeOut), 5);
  UP.DeviceScanDepth = IntOrDefault(Param(kParamDeviceScanDepth), 16);
  if (UP.DeviceScanDepth < 16) UP.DeviceScanDepth = 16;
  UP.CCErrorFile = ExpandRootPath(Param(kParamDetailErrorFile));
  return CX_CCOM_OK;
}

int32_t TCryptoCom3xEngine::ReadKeyGenParam(TCCom3x_KeyGenParam& KG) {
  KG.SignMode = IntOrDefault(Param(kParamSignMode), 0);
  KG.GOST = 1;
  KG.UID = Ansi(Trim(Param(kParamKeyGenUID)));
  ParseKeyDevice(Param(kParamKeyGenKeyDevice), KG.KeyDevice, KG.TokenSlot, KG.SerialNo);
  static const std::pair<TCComParam, const char*> kSubject[] = {
      {kParamKeyGenCommonName, "CN="}, {kParamKeyGenCountry, "C="},   {kParamKeyGenState, "S="},
      {kParamKeyGenCity, "L="},        {kParamKeyGenCompany, "O="},   {kParamKeyGenDepartment, "OU="},
      {kParamKeyGenTitle, "T="},       {kParamKeyGenEMail, "E="},     {kParamKeyGenOGRN, "OGRN="},
      {kParamKeyGenSNILS, "SNILS="},   {kParamKeyGenINN, "INN="},     {kParamKeyGenOGRNIP, "OGRNIP="},
      {kParamKeyGenStreet, "ST="},     {kParamKeyGenSurName, "SNAME="}, {kParamKeyGenGivenName, "GN="}};
  KG.Subject.clear();
  for (const auto& [param, prefix] : kSubject) {
    const std::u16string v = Trim(Param(param));
    if (v.empty()) continue;
    if (!KG.Subject.empty()) KG.Subject += "\r\n";
    KG.Subject += prefix + Ansi(v.substr(0, 100));
  }
  KG.PKeyFilename = Ansi(ExpandRootPath(Param(kParamKeyGenPKeyFilename)));
  KG.SKeyPath = Ansi(ExpandRootDir(Param(kParamKeyGenSKey)));
  if (!CheckTokenDirName(KG.SKeyPath, KG.KeyDevice)) return CX_CCOM_RESERVED_TOKEN_DIR;
  KG.DeviceScanDepth = IntOrDefault(Param(kParamDeviceScanDepth), 16);
  if (KG.DeviceScanDepth < 16) KG.DeviceScanDepth = 16;
  KG.CCErrorFile = ExpandRootPath(Param(kParamDetailErrorFile));
  return CX_CCOM_OK;
}

int32_t TCryptoCom3xEngine::GetCryptoAPI(const TCCom3x_UserParam& UP, TCCom3x_DLL*& aContext,
                                         bool aFake) {
  aContext = nullptr;
  // Paths keep their case here ("ABON_B/" and "ABON_b/" are two folders with
  // keys of their own), and the fields are joined with a separator no field
  // holds, so that two parameter sets never give one text.
  constexpr char kSep = '\x1F';
  const std::string criteria =
      aFake ? std::string("Fake Crypto Engine")
            : UP.UserPKey + kSep + UP.UserSKey + kSep + UP.AbonentDir + kSep +
                  std::to_string(UP.DeviceScanDepth) + kSep + UP.KeyDevice + kSep + UP.SerialNo;
  std::string shown = criteria;
  for (char& c : shown)
    if (c == kSep) c = '|';
  SendDebugMessage(u"GetCryptoAPI for Criteria = " + Wide(shown));
  int32_t result = CX_CCOM_INIT_FAILED;
  const int32_t guarded = GuardedOp(u"GetCryptoAPI", [&]() -> int32_t {
    TEngineGuard<TEngineMutex> lock(gContexts.Lock);
    for (auto& [key, ctx] : gContexts.Items)
      if (key == criteria) {
        aContext = ctx.get();
        SendDebugMessage(std::string_view("GetCryptoAPI - already exist"));
        result = CX_CCOM_OK;
        return CX_CCOM_OK;
      }
    SendDebugMessage(std::string_view("GetCryptoAPI - Create new CryptoAPI"));
    auto ctx = std::make_unique<TCCom3x_DLL>();
    if (!ctx->IsLibraryLoaded()) {
      result = CX_CCOM_LIBRARY_NOT_LOADED;
      return CX_CCOM_OK;
    }
    if (!ctx->IsAllFunctionInited()) {
      SendDebugMessage("GetCryptoAPI - missing " + ctx->FirstMissingName());
      result = CX_CCOM_LIBRARY_INCOMPLETE;
      return CX_CCOM_OK;
    }
    ctx->SetPasswordCallbacks(PassRequest(), PassRequestEx());
    aContext = ctx.get();
    gContexts.Items.emplace_back(criteria, std::move(ctx));
    result = CX_CCOM_OK;
    return CX_CCOM_OK;
  });
  if (guarded != CX_CCOM_OK) {
    aContext = nullptr;
    return guarded;
  }
  return result;
}

// ---- Parameters and texts ----------------------------------------------------------------
int32_t TCryptoCom3xEngine::GetParamInfo(int32_t aParamNum, int32_t& aParamType, void* aParamInfo,
                                         int32_t& aInfoLength) {
  const cx::TParamDef* found = cx::FindParam(kParams, aParamNum);
  if (!found) return CX_CCOM_NO_SUCH_PARAM;
  return GuardedOp(u"GetParamInfo", [&]() -> int32_t {
    const cx::TParamDef& def = *found;
    int32_t kind = def.InfoType;
    std::u16string info = def.Info;
    if (aParamNum == kParamUserSKey || aParamNum == kParamKeyGenSKey) {
      const TCComParam device =
          aParamNum == kParamUserSKey ? kParamKeyDevice : kParamKeyGenKeyDevice;
      if (Param(device) != u"DISK") {
        kind = 2;
        info = u"4";
      }
    }
    return cx::ReturnParamInfo(CX_CCOM_BAD_ARGUMENT, kind, info, aParamType, aParamInfo, aInfoLength);
  });
}

namespace {

// The engine's and the library's codes and their texts.
const cx::TCodeText kErrorTexts[] = {
    {CX_CCOM_INIT_FAILED, u"Ошибка инициализации библиотеки"},
    {CX_CCOM_EXCEPTION, u"Критический сбой при выполнении функции библиотеки! "},
    {CX_CCOM_BUFFER_TOO_SMALL, u"Недостаточно памяти для выполнения операции"},
    {CX_CCOM_NO_NEW_KEY_UID, u"Не задан UID нового ключа при генерации"},
    {CX_CCOM_ALGORITHM_NOT_SUPPORTED, u"Заданный алгоритм не поддерживается"},
    {CX_CCOM_SAVE_PUBLIC_KEY_FAILED, u"Ошибка сохранения открытого ключа"},
    {CX_CCOM_SAVE_SECRET_KEY_FILE_FAILED, u"Ошибка сохранения файла секретного ключа"},
    {CX_CCOM_SECRET_KEY_DIR_ACCESS, u"Ошибка сохранения секретного ключа. Ошибка доступа к заданному каталогу секретных ключей"},
    {CX_CCOM_PUBLIC_KEY_FILE_BAD, u"Файл открытого ключа не найден или поврежден"},
    {CX_CCOM_NO_SECRET_KEY, u"В каталоге секретных ключей не найден ключ, соответствующий заданному открытому ключу"},
    {CX_CCOM_BAD_ARGUMENT, u"В функцию передан неверный указатель, данные заведомо неверной длины, либо блок крипто-данных с нарушенной структурой"},
    {CX_CCOM_BAD_SIGNATURE_FORMAT, u"Неверный формат подписи"},
    {CX_CCOM_PUBLIC_KEY_INTEGRITY, u"Целостность открытого ключа нарушена"},
    {CX_CCOM_BAD_RECIPIENT_LIST, u"Неверно задан список абонентов шифрования"},
    {CX_CCOM_BAD_ENVELOPE, u"На обработку поступил блок шифрованных данных с некорректной структурой"},
    {CX_CCOM_OTHER_RECIPIENT, u"Данные зашифрованы на другого абонента"},
    {CX_CCOM_ENVELOPE_HEADER_DAMAGED, u"Расшифрование невозможно, целостность заголовка зашифрованных данных нарушена, либо шифрование велось на чужой открытый ключ"},
    {CX_CCOM_ENVELOPE_DATA_DAMAGED, u"Расшифрование невозможно, целостность зашифрованных данных нарушена"},
    {CX_CCOM_ENCRYPT_METHOD_NOT_SUPPORTED, u"Заданный метод шифрования не поддерживается"},
    {CX_CCOM_OWN_UID_INCLUDED, u"Невозможно включить открытый ключ с UID, аналогичным собственному"},
    {CX_CCOM_WRITE_PUBLIC_KEY_FAILED, u"Ошибка записи открытого ключа"},
    {CX_CCOM_LIBRARY_NOT_LOADED, u"Невозможно загрузить библиотеку ПБЗИ ccom.dll"},
    {CX_CCOM_LIBRARY_INCOMPLETE, u"Библиотека ccom.dll не содержит всех необходимых для корректной работы функций. Проверьте версию ccom.dll"},
    {CX_CCOM_ABONENT_DIR_ACCESS, u"Ошибка при обращении к заданному каталогу открытых ключей"},
    {CX_CCOM_OWN_KEY_NOT_REMOVABLE, u"Невозможно перезагрузить собственный открытый ключ"},
    {CX_CCOM_DIR_STRUCTURE, u"Ошибка при работе с файлами/каталогами при создании структуры ключевого носителя"},
    {CX_CCOM_NOT_SUPPORTED, u"Функция не поддерживается"},
    {CX_CCOM_NO_SUCH_PARAM, u"Отсутствует настроечный параметр с заданным номером"},
    {CX_CCOM_SECRET_KEY_DEVICE_ACCESS, u"Отсутствует доступ к заданному каталогу/устройству секретных ключей"},
    {CX_CCOM_NO_PASSWORD_CALLBACK, u"Не задана функция обратного вызова для считывания пароля"},
    {CX_CCOM_TOKEN_WRITE_SECRET_KEY, u"Ошибка записи файла секретного ключа на ETOKEN"},
    {CX_CCOM_TOKEN_READ_SECRET_KEY, u"Ошибка чтения секретного ключа с ETOKEN"},
    {CX_CCOM_TOKEN_NO_OWN_KEY, u"Файл собственного открытого ключа не найден на ETOKEN"},
    {CX_CCOM_TOKEN_READ_PUBLIC_KEY, u"Ошибка чтения файла открытого ключа с ETOKEN"},
    {CX_CCOM_TOKEN_WRITE_PUBLIC_KEY, u"Ошибка записи файла открытого ключа на ETOKEN"},
    {CX_CCOM_TOKEN_NO_PUBLIC_KEY_DIR, u"Не найден каталог для записи открытых ключей на ETOKEN"},
    {CX_CCOM_TOKEN_PUBLIC_KEY_DIR_FULL, u"Каталог открытых ключей на токене заполнен, запись новых ключей невозможна"},
    {CX_CCOM_TOKEN_SECRET_KEY_DIR_FULL, u"Каталог секретных ключей на токене заполнен, запись новых ключей невозможна"},
    {CX_CCOM_RESERVED_TOKEN_DIR, u"Задано недопустимое (зарезервированное) имя каталога секретных ключей для ETOKEN. Недопустимо использование имен 0000,3F00,3FFF,FFFF,A001,B001,C001,D001"},
    {CX_CCOM_TOKEN_NO_SLOT, u"Не получен номер слота для каталога на токене (GetSlotNumberForTokenObject вернула -1)"},
    {CX_CCOM_DELETE_CONTAINER_FAILED, u"Ошибка удаления контейнера"},
    {CX_CCOM_MIXED_TOKEN_TYPES, u"Недопустимо использование различных типов USB-token для хранения элементов одного ключевого комплекта"},
    {CX_CCOM_TOKEN_SERIAL_UNREADABLE, u"Ошибка чтения серийного номера USB-token."},
    {CX_CCOM_NO_TOKEN_WITH_SERIAL, u"USB-token с заданным серийным номером не найден."},
    {CX_CCOM_NO_TOKEN_WITH_DIR, u"USB-token с заданным каталогом не найден."},
    {CX_CCOM_TOKEN_NOT_UNIQUE, u"Найдено несколько устройств USB-token с заданным каталогом."},
    // The library's own codes.
    {0, u"Завершение без ошибок"},
    {1, u"Ошибка при задании параметров"},
    {2, u"Ошибка ввода/вывода"},
    {3, u"Ошибка при проверке MAC"},
    {4, u"Ошибка чтения ключевого контейнера. Генератор случайных чисел не инициализирован"},
    {5, u"Ошибка чтения ключевого контейнера"},
    {6, u"Ошибка генератора случайных чисел. Невозможно открыть файл rand.opq, либо инициализация прервана пользователем"},
    {7, u"Цифровая подпись не подтверждена"},
    {8, u"Ошибка чтения приватного ключа"},
    {9, u"Неизвестный идентификатор алгоритма"},
    {10, u"Неизвестный режим"},
    {11, u"Ошибка выделения памяти"},
    {12, u"Внутренняя ошибка"},
    {13, u"Неизвестный идентификатор параметров"},
    {14, u"Ошибка при генерации ключа"},
    {15, u"Ошибка при проверке подписи"},
    {16, u"Ошибка при формировании подписи"},
    {17, u"Ошибка чтения открытого ключа"},
    {18, u"Ошибка чтения секретного ключа"},
    {19, u"Несоответствие ключей"},
    {20, u"Неизвестный формат"},
    {21, u"Неизвестная кодировка"},
    {22, u"Операция прервана"},
    {23, u"Ошибка чтения файла"},
    {24, u"Ошибка записи файла"},
    {25, u"Файл не найден"},
    {26, u"Файл существует"},
    {27, u"Ошибка блокировки"},
    {28, u"Ошибка доступа"},
    {29, u"Файл/устройство занято"},
    {30, u"Операция не поддерживается"},
    {31, u"Ошибка при кодировании"},
    {32, u"Ошибка при декодировании"},
    {33, u"Ошибка при зашифровании"},
    {34, u"Ошибка при расшифровании"},
    {35, u"Ошибка при компресии"},
    {36, u"Ошибка при декомпрессии"},
    {37, u"Не обнаружена подпись"},
    {38, u"Данные не зашифрованы"},
    {39, u"Данные не аутентифицированы"},
    {51, u"Не найден ключ доверенного CA"},
    {52, u"Не найден приватный ключ"},
    {53, u"Не найден сертификат"},
    {54, u"Не найден CRL"},
    {55, u"Приватный ключ недействителен"},
    {56, u"Сертификат недействителен"},
    {57, u"Период действия сертификата истек"},
    {58, u"CRL недействителен"},
    {59, u"Период действия CRL истек"},
    {60, u"Сертификат отозван"},
    {61, u"Неподдерживаемый тип сертификата"},
    {62, u"Ошибка при проверке подписи сертификата"},
    {63, u"Ошибка при проверке подписи CRL"},
    {71, u"Ошибка при установлении исходящего соединения"},
    {72, u"Ошибка при установлении входящего соединения"},
    {73, u"Таймаут"},
    {74, u"Неверный адрес"},
    {75, u"Соединение разорвано"},
    {76, u"Ошибка при установлении исходящего SSL-соединения"},
    {77, u"Ошибка при установлении входящего SSL-соединения"},
    {78, u"Ошибка при SSL-рукопожатии"},
    {79, u"Ошибка чтения данных SSL"},
    {80, u"Ошибка записи данных SSL"},
    {81, u"SSL-соединение завершено"},
    {82, u"Ошибка согласования набора алгоритмов"},
    {83, u"Ошибочный тип сертификата"},
    {84, u"Ошибочное назначение сертификата"},
    {85, u"Ошибка аутентификации"},
    {86, u"Требуется аутентификация"},
    {87, u"Ошибочный протокол"},
    {88, u"Ошибочная версия протокола"},
    {89, u"Неожиданное сообщение"},
    {90, u"Переполнение данных"},
};

}  // namespace

std::u16string TCryptoCom3xEngine::ErrorText(int32_t aCode) {
  if (const char16_t* text = cx::CodeText(kErrorTexts, aCode)) return text;
  return u"Crypto Com 32x toolkit library unknown or reserved error code: " +
         plat::Utf8ToUtf16(std::to_string(aCode));
}

void TCryptoCom3xEngine::GetCryptoErrorString(int32_t ErrorCode, char16_t* ErrorStr) {
  WriteErrorString(ErrorStr, {TErrorClear::FirstChar, false}, [&] {
    std::u16string text = ErrorText(ErrorCode);
    if (ErrorCode == CX_CCOM_EXCEPTION) text += FFiledCause.GetLastExceptionInfo();
    return text;
  });
}

// ---- Signing and verification -----------------------------------------------------------
int32_t TCryptoCom3xEngine::SignData(void* mData, int32_t mSize, void* mSignData,
                                     int32_t& mSignSize, const char16_t*) {
  if ((!mData && mSize != 0) || mSize < 0 || !mSignData) return CX_CCOM_BAD_ARGUMENT;
  return WithContext(u"SignData", [&](TCCom3x_DLL& ctx, const TCCom3x_UserParam& UP) -> int32_t {
    return ctx.SignBuffer(UP, mData, mSize, static_cast<uint8_t*>(mSignData), mSignSize);
  });
}

int32_t TCryptoCom3xEngine::VerifyData(void* mData, int32_t mSize, void* mSignData,
                                       int32_t mSignSize, char16_t* UID) {
  if (!UID) return CX_CCOM_BAD_ARGUMENT;
  return WithContext(u"VerifyData", [&](TCCom3x_DLL& ctx, const TCCom3x_UserParam& UP) -> int32_t {
    std::string signer;
    const int32_t r = ctx.VerifySign(UP, mData, mSize, static_cast<const uint8_t*>(mSignData),
                                     mSignSize, signer);
    if (r == CX_CCOM_OK) CopyText(Wide(signer), UID, GetMaxUIDLength());
    return r;
  });
}

int32_t TCryptoCom3xEngine::AddSign(void* mData, int32_t& mSize, const char16_t* UID) {
  if (!mData || mSize < 0 || mSize > INT32_MAX - GetMaxSignAddition()) return CX_CCOM_BAD_ARGUMENT;
  std::vector<uint8_t> sign(static_cast<size_t>(GetMaxSignatureLength()));
  int32_t signSize = int32_t(sign.size());
  const int32_t r = SignData(mData, mSize, sign.data(), signSize, UID);
  if (r != CX_CCOM_OK) return r;
  uint8_t* p = static_cast<uint8_t*>(mData);
  memcpy(p + mSize, sign.data(), size_t(signSize));
  const uint32_t L = uint32_t(mSize);
  const uint8_t le[4] = {uint8_t(L), uint8_t(L >> 8), uint8_t(L >> 16), uint8_t(L >> 24)};
  memcpy(p + mSize + signSize, le, 4);
  mSize = mSize + signSize + 4;
  return CX_CCOM_OK;
}

int32_t TCryptoCom3xEngine::RemoveSignature(void* mData, int32_t& mSize, char16_t* UID) {
  if (!mData || mSize < 1) return CX_CCOM_BAD_ARGUMENT;
  if (mSize <= 4) return CX_CCOM_BAD_SIGNATURE_FORMAT;
  const uint8_t* p = static_cast<const uint8_t*>(mData);
  const uint8_t* t = p + mSize - 4;
  const int64_t L = int32_t(uint32_t(t[0]) | uint32_t(t[1]) << 8 | uint32_t(t[2]) << 16 |
                            uint32_t(t[3]) << 24);
  if (L < 1 || L + 4 >= int64_t(mSize)) return CX_CCOM_BAD_SIGNATURE_FORMAT;
  const int32_t r = VerifyData(mData, int32_t(L), static_cast<uint8_t*>(mData) + L,
                               int32_t(mSize - L - 4), UID);
  mSize = int32_t(L);
  return r;
}

int32_t TCryptoCom3xEngine::GetPureSign(void* aSign, uint32_t aSignSize, int32_t aOutType,
                                        void* aPureSign, int32_t& aPureSignLen) {
  if (!aSign) return CX_CCOM_BAD_ARGUMENT;
  const uint8_t* s = static_cast<const uint8_t*>(aSign);
  const size_t window = std::min<size_t>(255, aSignSize);
  const void* zero = memchr(s, 0, window);
  if (!zero) return CX_CCOM_BAD_SIGNATURE_FORMAT;
  const size_t h = size_t(static_cast<const uint8_t*>(zero) - s);
  if (h == 0 || h > 254 || uint64_t(aSignSize) != uint64_t(h) + 65) return CX_CCOM_BAD_SIGNATURE_FORMAT;
  return ReturnBufferOrHex(CX_CCOM_BAD_ARGUMENT, s + h + 1, kSignatureSize, aPureSignLen, aPureSign,
                           aOutType);
}

int32_t TCryptoCom3xEngine::SaveSignedDataToFile(void*, int32_t, void*, int32_t, const char16_t*) {
  return CX_CCOM_NOT_SUPPORTED;
}

// ---- Own key, abonent keys and reports ----------------------------------------------------
int32_t TCryptoCom3xEngine::GetEncodeUIDBySignUID(const char16_t* SignUID, char16_t* EncodeUID) {
  if (!SignUID || !EncodeUID) return CX_CCOM_BAD_ARGUMENT;
  return MoveSafe(SignUID, EncodeUID, GetMaxUIDLength()) ? CX_CCOM_OK : CX_CCOM_EXCEPTION;
}

int32_t TCryptoCom3xEngine::GetCurrentUID(char16_t* CurrentUID) {
  if (!CurrentUID) return CX_CCOM_BAD_ARGUMENT;
  return WithContext(u"GetCurrentUID", [&](TCCom3x_DLL& ctx, const TCCom3x_UserParam& UP) -> int32_t {
    std::string uid;
    const int32_t r = ctx.GetSelfUID(UP, uid);
    if (r == CX_CCOM_OK) CopyText(Wide(uid), CurrentUID, GetMaxUIDLength());
    return r;
  });
}

int32_t TCryptoCom3xEngine::IncludeKeyFile(const char16_t* aOperation, const char16_t* aFileName) {
  if (IsEmptyText(aFileName)) return CX_CCOM_BAD_ARGUMENT;
  const std::u16string name = ExpandRootPath(aFileName);
  uint8_t buf[kPKeyBufferMax];
  int32_t size = kPKeyBufferMax;
  if (!ReadFileToBuffer(name, buf, size)) return CX_CCOM_PUBLIC_KEY_FILE_BAD;
  const int32_t r = WithContext(aOperation, [&](TCCom3x_DLL& ctx, const TCCom3x_UserParam& UP) -> int32_t {
    return ctx.IncludePKey(UP, buf, size, true);
  });
  if (r == CX_CCOM_OK) unlink(plat::ToNativePath(name).c_str());
  return r;
}

int32_t TCryptoCom3xEngine::IncludePublicKey(const char16_t* aFileName) {
  return IncludeKeyFile(u"IncludePublicKey", aFileName);
}

int32_t TCryptoCom3xEngine::IncludePublicEncodeKey(const char16_t* aFileName) {
  return IncludeKeyFile(u"IncludePublicEncodeKey", aFileName);
}

int32_t TCryptoCom3xEngine::RemoveCertificate(const char16_t* UID) {
  if (IsEmptyText(UID)) return CX_CCOM_BAD_ARGUMENT;
  return WithContext(u"RemoveCertificate", [&](TCCom3x_DLL& ctx, const TCCom3x_UserParam& UP) -> int32_t {
    return ctx.RemoveAbonent(UP, Ansi(UID));
  });
}

int32_t TCryptoCom3xEngine::UpdateCertificateCash(const char16_t* aUID) {
  if (IsEmptyText(aUID)) return CX_CCOM_BAD_ARGUMENT;
  return WithContext(u"UpdateCertificateCash", [&](TCCom3x_DLL& ctx, const TCCom3x_UserParam& UP) -> int32_t {
    return ctx.UpdatePKey(UP, Ansi(aUID));
  });
}

void TCryptoCom3xEngine::ResetAllKeys() {
  try {
    TCCom3x_UserParam UP;
    TCCom3x_DLL* ctx = nullptr;
    if (ReadUserParam(UP) == CX_CCOM_OK && GetCryptoAPI(UP, ctx, false) == CX_CCOM_OK && ctx) ctx->ResetCash();
  } CX_CATCH_ALL {
  }
}

int32_t TCryptoCom3xEngine::ReportToBuffer(const std::u16string& aReport, char16_t* aDest) {
  // The caller's buffer holds GetMaxReportSize characters, the terminator
  // included.
  CopyText(aReport, aDest, GetMaxReportSize());
  return CX_CCOM_OK;
}

int32_t TCryptoCom3xEngine::GetReport(const char16_t* UID, char16_t* Report) {
  if (!Report) return CX_CCOM_BAD_ARGUMENT;
  return WithContext(u"GetReport", [&](TCCom3x_DLL& ctx, const TCCom3x_UserParam& UP) -> int32_t {
    TCCom3x_CashNode node;
    const int32_t r = IsEmptyText(UID) ? ctx.GetNodeByNewPKeyFile(UP, node)
                                       : ctx.ReadPK(UP, Ansi(UID), node, true);
    if (r != CX_CCOM_OK) return r;
    return ReportToBuffer(ctx.GetReportByNode(UP, node), Report);
  });
}

int32_t TCryptoCom3xEngine::GetReportByFile(const char16_t* aFilename, char16_t* Report) {
  if (IsEmptyText(aFilename) || !Report) return CX_CCOM_BAD_ARGUMENT;
  return WithContext(u"GetReportByFile", [&](TCCom3x_DLL& ctx, const TCCom3x_UserParam& UP) -> int32_t {
    TCCom3x_CashNode node;
    const int32_t r = TCCom3x_DLL::InitCashNodeByFile(Ansi(ExpandRootPath(aFilename)), node);
    if (r != CX_CCOM_OK) return r;
    return ReportToBuffer(ctx.GetReportByNode(UP, node), Report);
  });
}

int32_t TCryptoCom3xEngine::CreateDirStructure(const char16_t* selfcert, const char16_t*) {
  return GuardedOp(u"CreateDirStructure", [&]() -> int32_t {
    TCCom3x_UserParam UP;
    const int32_t r = ReadUserParam(UP);
    if (r != CX_CCOM_OK) return r;
    if (UP.UserPKey.empty() || !plat::FileExists(Wide(UP.UserPKey))) return CX_CCOM_DIR_STRUCTURE;
    if (!IsEmptyText(selfcert)) {
      const std::u16string source = ExpandRootPath(selfcert);
      if (UpperAscii(source) != UpperAscii(Wide(UP.UserPKey)) &&
          !CopyFileByStream(source, Wide(UP.UserPKey)))
        return CX_CCOM_DIR_STRUCTURE;
    }
    ForceDirs(Wide(UP.UserSKey), 0700);   // a folder of keys: the owner's only
    ForceDirs(Wide(UP.AbonentDir));
    if (!plat::DirectoryExists(Wide(UP.UserSKey)) || !plat::DirectoryExists(Wide(UP.AbonentDir)))
      return CX_CCOM_DIR_STRUCTURE;
    return CX_CCOM_OK;
  });
}

// ---- Key generation -------------------------------------------------------------------------
int32_t TCryptoCom3xEngine::GenerateNewSEK() {
  TCCom3x_KeyGenParam KG;
  int32_t r = ReadKeyGenParam(KG);
  if (r != CX_CCOM_OK) return r;
  return WithContext(u"GenerateNewSEK", [&](TCCom3x_DLL& ctx, const TCCom3x_UserParam&) -> int32_t {
    return ctx.GenerateNewKey(KG);
  });
}

int32_t TCryptoCom3xEngine::GenerateNewSSK() {
  TCCom3x_KeyGenParam KG;
  int32_t r = ReadKeyGenParam(KG);
  if (r != CX_CCOM_OK) return r;
  return WithContext(u"GenerateNewSSK", [&](TCCom3x_DLL& ctx, const TCCom3x_UserParam&) -> int32_t {
    return ctx.GenerateNewKey(KG);
  });
}

// ---- Imports ----------------------------------------------------------------------------------
int32_t TCryptoCom3xEngine::IncludePKBuffer(int32_t, void* aData, int32_t aDataSize) {
  if (!aData) return CX_CCOM_BAD_ARGUMENT;
  return WithContext(u"IncludePKBuffer", [&](TCCom3x_DLL& ctx, const TCCom3x_UserParam& UP) -> int32_t {
    return ctx.IncludePKey(UP, static_cast<const uint8_t*>(aData), aDataSize, true);
  });
}

int32_t TCryptoCom3xEngine::IncludePKBufferCashOnly(int32_t, void* aData, int32_t aDataSize) {
  return WithContext(u"IncludePKBufferCashOnly", [&](TCCom3x_DLL& ctx,
                                                     const TCCom3x_UserParam& UP) -> int32_t {
    return ctx.IncludePKey(UP, static_cast<const uint8_t*>(aData), aDataSize, false);
  });
}

int32_t TCryptoCom3xEngine::IncludeSelfPKBufferCashOnly(int32_t, void* aData, int32_t aDataSize) {
  return WithContext(u"IncludeSelfPKBufferCashOnly", [&](TCCom3x_DLL& ctx,
                                                         const TCCom3x_UserParam& UP) -> int32_t {
    return ctx.IncludeSelfPKey(UP, static_cast<const uint8_t*>(aData), aDataSize);
  });
}

int32_t TCryptoCom3xEngine::ImportTokenLogoutFlag() {
  return GuardedOp(u"ImportTokenLogoutFlag", [&]() -> int32_t {
    // Each context's hold is waited for without the cache's lock, which a
    // call from inside the PIN request of that context's load takes.
    for (TCCom3x_DLL* ctx : KeyContexts()) {
      ctx->ResetCash_Token_logout();
      ctx->ResetCash();
    }
    return CX_CCOM_OK;
  });
}

int32_t TCryptoCom3xEngine::SetCallBackFunction(int32_t aFlags, void* aData) {
  if (aFlags == 0) SetPasswordRequestEx(reinterpret_cast<TPassRequestExFunc>(aData));
  return CX_CCOM_OK;
}

// ---- Exports ----------------------------------------------------------------------------------
int32_t TCryptoCom3xEngine::ExportRG_WO_dir_support(int32_t, void* aData, int32_t& aDataSize) {
  return ReturnFlag(1, aData, aDataSize, CX_CCOM_BAD_ARGUMENT);
}

int32_t TCryptoCom3xEngine::ExportCashOpenKeySupport(int32_t, void* aData, int32_t& aDataSize) {
  return ReturnFlag(1, aData, aDataSize, CX_CCOM_BAD_ARGUMENT);
}

int32_t TCryptoCom3xEngine::ExportSelfOpenKeyPresenFlag(int32_t, void* aData,
                                                        int32_t& aDataSize) {
  return WithContext(u"ExportSelfOpenKeyPresenFlag",
                     [&](TCCom3x_DLL& ctx, const TCCom3x_UserParam&) -> int32_t {
                       return ReturnFlag(ctx.CheckSelfCertificateLoaded() ? 1 : 0, aData,
                                         aDataSize, CX_CCOM_BUFFER_TOO_SMALL);
                     });
}

int32_t TCryptoCom3xEngine::ExportParamCheckRes(int32_t, void* aData, int32_t& aDataSize) {
  return WithContext(u"ExportParamCheckRes", [&](TCCom3x_DLL&, const TCCom3x_UserParam& UP) -> int32_t {
    const std::string dev = UP.AbonentDir.empty() ? std::string() : UP.AbonentDir.substr(0, UP.AbonentDir.size() - 1);
    const bool tokenAbonents = IsTokenDevice(dev) && IsTokenDevice(UP.KeyDevice) &&
                               IsTokenKeyDir(UP.UserSKey);
    const bool ok = tokenAbonents || UP.AbonentDir.empty() ||
                    plat::DirectoryExists(Wide(UP.AbonentDir));
    return ReturnFlag(ok ? 0 : 2, aData, aDataSize, CX_CCOM_BUFFER_TOO_SMALL);
  });
}

int32_t TCryptoCom3xEngine::ExportOpenKey(int32_t, void* aParamData, void* aData,
                                          int32_t& aDataSize) {
  const char16_t* uid = static_cast<const char16_t*>(aParamData);
  if (IsEmptyText(uid)) return CX_CCOM_BAD_ARGUMENT;
  return WithContext(u"ExportOpenKey", [&](TCCom3x_DLL& ctx, const TCCom3x_UserParam& UP) -> int32_t {
    TCCom3x_CashNode node;
    int32_t r = ctx.ReadPK(UP, Ansi(uid), node, false);
    if (r != CX_CCOM_OK) return r;
    uint8_t buf[kPKeyBufferMax];
    int32_t size = kPKeyBufferMax;
    r = TCCom3x_DLL::GetPKeyBufferByNode(node, buf, size);
    if (r != CX_CCOM_OK) return r;
    return ReturnBuffer(CX_CCOM_BUFFER_TOO_SMALL, buf, size, aDataSize, aData);
  });
}

int32_t TCryptoCom3xEngine::ExportRequestForNewKey(int32_t, void* aData, int32_t& aDataSize) {
  if (const auto answer = cx::CheckFixedRoom({.Room = kPKeyBufferMax, .ShortCode = CX_CCOM_BUFFER_TOO_SMALL},
                                             aData, aDataSize))
    return *answer;
  TCCom3x_KeyGenParam KG;
  int32_t r = ReadKeyGenParam(KG);
  if (r != CX_CCOM_OK) return r;
  return WithContext(u"ExportRequestForNewKey", [&](TCCom3x_DLL& ctx, const TCCom3x_UserParam&) -> int32_t {
    int32_t size = 0, slot = -1;
    ctx.GenerateNewKeyBuffer(KG, nullptr, size, slot);
    std::vector<uint8_t> buf(static_cast<size_t>(size));
    const int32_t g = ctx.GenerateNewKeyBuffer(KG, buf.data(), size, slot);
    if (g != CX_CCOM_OK) return g;
    memcpy(aData, buf.data(), size_t(size));
    aDataSize = size;
    return CX_CCOM_OK;
  });
}

int32_t TCryptoCom3xEngine::ExportKeyReportByBuffer(int32_t, void* aParamData,
                                                    int32_t aParamDataSize, void* aData,
                                                    int32_t& aDataSize) {
  return WithContext(u"ExportKeyReportByBuffer", [&](TCCom3x_DLL& ctx,
                                                     const TCCom3x_UserParam& UP) -> int32_t {
    TCCom3x_CashNode node;
    const int32_t r = TCCom3x_DLL::InitCashNodeByBuffer(static_cast<const uint8_t*>(aParamData),
                                                        aParamDataSize, node);
    if (r != CX_CCOM_OK) return r;
    const std::u16string report = ctx.GetReportByNode(UP, node);
    return ReturnBuffer(CX_CCOM_BUFFER_TOO_SMALL, report.data(),
                        int32_t(report.size() * sizeof(char16_t)), aDataSize, aData);
  });
}

}  // namespace ccom
