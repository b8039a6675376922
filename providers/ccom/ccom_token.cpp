// Token store: the library keeps files on eToken and Rutoken devices as
// PKCS#11 data objects of the device's module. A path "ETOKEN<n>:\DIR\NAME"
// (or "/" separators) names the object labelled "DIR/NAME" on the n-th slot
// of the module that holds an initialised token (no number: the first). A
// folder is a public object whose label ends in "/". The container records
// ("A001".."D001") and the secret key files ("DDDD/" + n, n other than
// 0001) are private objects: reaching them needs the user's login, made with
// the PIN that the registered password callback gives. A login lasts until
// CADB_token_logout or CADB_close; a container read logs in anew.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <p11-kit-1/p11-kit/pkcs11.h>

#include "ccom_core.h"
#include "ccom_error.h"
#include "platform/platform.h"

namespace ccom {

namespace {

std::atomic<CCOM_TOKEN_PASSWD_CALLBACK> gPasswordCallback{nullptr};

// The module's state was lost (another user of the module finalised it):
// the store initialises again and retries once.
struct ModuleLost {};

struct TokenState {
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  bool loggedIn = false;
};

struct Module {
  std::string device;  // "ETOKEN" or "RUTOKEN"
  plat::HMODULE handle = nullptr;
  CK_FUNCTION_LIST_PTR f = nullptr;
  bool initialised = false;
  bool ownsInit = false;  // this store's C_Initialize started the module
  std::map<CK_SLOT_ID, TokenState> tokens;
};

std::mutex gLock;  // one caller at a time in the store
std::map<std::string, Module> gModules;

const char* ModuleName(const std::string& device) {
  return device == "ETOKEN" ? "eTPKCS11.dll" : "rtPKCS11ECP.dll";
}

bool Lost(CK_RV rv) {
  return rv == CKR_CRYPTOKI_NOT_INITIALIZED || rv == CKR_SESSION_HANDLE_INVALID ||
         rv == CKR_SESSION_CLOSED;
}

void Check(CK_RV rv, int code) {
  if (rv == CKR_OK) return;
  if (Lost(rv)) throw ModuleLost{};
  Fail(code);
}

// A caller's token path taken apart.
struct TokenName {
  std::string device;  // upper case
  int slot = -1;       // -1: the first token
  std::string label;   // below the slot, "/" separators, no leading "/"
  std::string dir;     // first component of label
};

TokenName Parse(const char* name) {
  Require(name != nullptr && *name != '\0', kBadArgument);
  std::string s = name;
  std::size_t colon = s.find(':');
  Require(colon != std::string::npos, kBadArgument);
  std::string head;
  for (std::size_t i = 0; i < colon; ++i)
    head += char(std::toupper(static_cast<unsigned char>(s[i])));
  TokenName t;
  for (const char* device : {"ETOKEN", "RUTOKEN"}) {
    std::size_t n = std::strlen(device);
    if (head.compare(0, n, device) != 0) continue;
    std::string digits = head.substr(n);
    Require(digits.size() <= 4 && std::all_of(digits.begin(), digits.end(),
                                               [](char c) { return std::isdigit(uint8_t(c)); }),
            kBadArgument);
    t.device = device;
    t.slot = digits.empty() ? -1 : std::stoi(digits);
    break;
  }
  Require(!t.device.empty(), kBadArgument);
  std::string rest = s.substr(colon + 1);
  std::replace(rest.begin(), rest.end(), '\\', '/');
  std::size_t first = rest.find_first_not_of('/');
  t.label = first == std::string::npos ? std::string() : rest.substr(first);
  // Doubled separators name nothing else.
  for (std::size_t p; (p = t.label.find("//")) != std::string::npos;) t.label.erase(p, 1);
  Require(t.label.size() <= 255, kBadArgument);
  t.dir = t.label.substr(0, t.label.find('/'));
  return t;
}

std::string WithoutSlash(std::string label) {
  while (!label.empty() && label.back() == '/') label.pop_back();
  return label;
}

// Container records and secret key files are private; everything else
// (public keys, abonents' keys, folders) is public.
bool IsPrivateLabel(const std::string& label) {
  std::string l = WithoutSlash(label);
  std::size_t slash = l.find_last_of('/');
  std::string last = slash == std::string::npos ? l : l.substr(slash + 1);
  std::string parent = slash == std::string::npos ? std::string() : l.substr(0, slash);
  std::string upper;
  for (char c : last) upper += char(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "A001" || upper == "B001" || upper == "C001" || upper == "D001") return true;
  std::size_t ps = parent.find_last_of('/');
  std::string parentLast = ps == std::string::npos ? parent : parent.substr(ps + 1);
  for (char& c : parentLast) c = char(std::toupper(static_cast<unsigned char>(c)));
  return parentLast == "DDDD" && !last.empty() && upper != "0001" && label.back() != '/';
}

void Initialise(Module& m) {
  if (!m.handle) {
    std::string name = ModuleName(m.device);
    m.handle = plat::LoadLibrary(std::u16string(name.begin(), name.end()));
    Require(m.handle != nullptr, kAccess);
    auto get = reinterpret_cast<CK_C_GetFunctionList>(plat::GetProcAddress(m.handle, "C_GetFunctionList"));
    if (!get || get(&m.f) != CKR_OK || !m.f) {
      plat::FreeLibrary(m.handle);
      m.handle = nullptr;
      m.f = nullptr;
      Fail(kAccess);
    }
  }
  if (m.initialised) return;
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  CK_RV rv = m.f->C_Initialize(&args);
  Require(rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED, kAccess);
  m.ownsInit = rv == CKR_OK;
  m.initialised = true;
}

// Forgets every session and login of a module whose state was lost.
void Forget(Module& m) {
  m.tokens.clear();
  m.initialised = false;
  m.ownsInit = false;
}

Module& ModuleOf(const std::string& device) {
  Module& m = gModules[device];
  m.device = device;
  Initialise(m);
  return m;
}

// The slots of the module that hold an initialised token, in module order.
std::vector<CK_SLOT_ID> TokenSlots(Module& m) {
  CK_ULONG count = 0;
  Check(m.f->C_GetSlotList(CK_TRUE, nullptr, &count), kAccess);
  std::vector<CK_SLOT_ID> slots(count);
  if (count) Check(m.f->C_GetSlotList(CK_TRUE, slots.data(), &count), kAccess);
  slots.resize(count);
  std::vector<CK_SLOT_ID> found;
  for (CK_SLOT_ID id : slots) {
    CK_TOKEN_INFO info{};
    CK_RV rv = m.f->C_GetTokenInfo(id, &info);
    if (Lost(rv)) throw ModuleLost{};
    if (rv == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED)) found.push_back(id);
  }
  return found;
}

CK_SLOT_ID SlotOf(Module& m, int slot) {
  std::vector<CK_SLOT_ID> slots = TokenSlots(m);
  std::size_t index = slot < 0 ? 0 : std::size_t(slot);
  Require(index < slots.size(), kFileMissing);
  return slots[index];
}

TokenState& Open(Module& m, CK_SLOT_ID id) {
  TokenState& t = m.tokens[id];
  if (t.session == CK_INVALID_HANDLE) {
    CK_RV rv = m.f->C_OpenSession(id, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                  &t.session);
    if (rv != CKR_OK) t.session = CK_INVALID_HANDLE;
    Check(rv, kAccess);
    // Another session of the process may already be logged in.
    CK_SESSION_INFO si{};
    if (m.f->C_GetSessionInfo(t.session, &si) == CKR_OK)
      t.loggedIn = si.state == CKS_RW_USER_FUNCTIONS || si.state == CKS_RO_USER_FUNCTIONS;
  }
  return t;
}

// Wipes the PIN buffer whatever happens.
struct PinBuffer {
  char data[256] = {};
  ~PinBuffer() { WipeSecret(data, sizeof data); }
};

// The PIN of the store call running on this thread, asked for outside the
// store's lock (see Run): nil while none has been given.
struct GivenPin {
  const char* data;
  int answer;
};
thread_local const GivenPin* tGivenPin = nullptr;
// Raised by a login that needs the PIN before it was given: the call is
// made again, from its start, once it has been asked for.
struct NeedPin {
  std::string keyPath;
};

// Logs the user in with the PIN of the password callback; the key path
// shown is "<DEVICE><n>:\<dir>\". fresh: log out first.
void Login(Module& m, TokenState& t, const TokenName& n, bool fresh) {
  if (fresh && t.loggedIn) {
    CK_RV rv = m.f->C_Logout(t.session);
    if (Lost(rv)) throw ModuleLost{};
    t.loggedIn = false;
  }
  if (t.loggedIn) {
    // A logout through another session of the process (the same module
    // under the other device name) ends this login too.
    CK_SESSION_INFO si{};
    CK_RV rv = m.f->C_GetSessionInfo(t.session, &si);
    if (Lost(rv)) throw ModuleLost{};
    if (rv == CKR_OK && (si.state == CKS_RW_USER_FUNCTIONS || si.state == CKS_RO_USER_FUNCTIONS))
      return;
    t.loggedIn = false;
  }
  Require(gPasswordCallback.load() != nullptr, kNoPin);
  if (tGivenPin == nullptr) {
    std::string keyPath = n.device + (n.slot < 0 ? std::string() : std::to_string(n.slot)) + ":\\";
    if (!n.dir.empty()) keyPath += n.dir + "\\";
    throw NeedPin{keyPath};
  }
  const GivenPin& pin = *tGivenPin;
  const int answer = pin.answer;
  std::size_t length = std::strlen(pin.data);
  if (answer > 0 && std::size_t(answer) < length) length = std::size_t(answer);
  Require(answer > 0 && length > 0, kNoPin);
  CK_RV rv = m.f->C_Login(t.session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data)),
                          CK_ULONG(length));
  if (rv == CKR_USER_ALREADY_LOGGED_IN) {
    // Logged in through another session of this process, perhaps with
    // another PIN: start again with the one given now.
    Check(m.f->C_Logout(t.session), kAccess);
    rv = m.f->C_Login(t.session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data)),
                      CK_ULONG(length));
  }
  if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_INVALID || rv == CKR_PIN_LEN_RANGE ||
      rv == CKR_PIN_LOCKED)
    Fail(kPinIncorrect);
  Check(rv, kAccess);
  t.loggedIn = true;
}

// Everything one call needs: module, slot and session.
struct Where {
  Module* m;
  CK_SLOT_ID id;
  TokenState* t;
};

Where Reach(const TokenName& n) {
  Module& m = ModuleOf(n.device);
  CK_SLOT_ID id = SlotOf(m, n.slot);
  TokenState& t = Open(m, id);
  return {&m, id, &t};
}

// Runs body with the store's lock; a lost module is initialised again and
// the body runs once more.
template <class F>
auto RunLocked(const char* name, F&& body) {
  TokenName n = Parse(name);
  try {
    Where w = Reach(n);
    return body(n, w);
  } catch (const ModuleLost&) {
    Forget(gModules[n.device]);
  }
  try {
    Where w = Reach(n);
    return body(n, w);
  } catch (const ModuleLost&) {
    Forget(gModules[n.device]);
    Fail(kAccess);
  }
}

// Runs body with the store's lock (RunLocked). A login that needs the PIN
// has the call made again once the password callback gave one: the
// callback is asked outside the lock, since the engine hands the request
// to its host, which may call the engines, and this store, from inside it.
// Every body logs in before it changes anything.
template <class F>
auto Run(const char* name, F&& body) {
  PinBuffer pin;
  GivenPin given{pin.data, 0};
  bool asked = false;
  for (;;) {
    std::string keyPath;
    {
      std::lock_guard<std::mutex> lock(gLock);
      struct TGiven {
        explicit TGiven(const GivenPin* aPin) { tGivenPin = aPin; }
        ~TGiven() { tGivenPin = nullptr; }
      } scope(asked ? &given : nullptr);
      try {
        return RunLocked(name, body);
      } catch (const NeedPin& need) {
        Require(!asked, kNoPin);
        keyPath = need.keyPath;
      }
    }
    CCOM_TOKEN_PASSWD_CALLBACK callback = gPasswordCallback.load();
    Require(callback != nullptr, kNoPin);
    given.answer = callback(pin.data, int(sizeof pin.data), 0, keyPath.c_str());
    pin.data[sizeof pin.data - 1] = '\0';
    asked = true;
  }
}

// The data objects visible in the session: those labelled exactly label, or
// every one when label is nil.
std::vector<CK_OBJECT_HANDLE> Search(const Where& w, const std::string* label) {
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_ATTRIBUTE tmpl[] = {
      {CKA_CLASS, &cls, sizeof cls},
      {CKA_LABEL, label ? const_cast<char*>(label->data()) : nullptr, label ? label->size() : 0},
  };
  Check(w.m->f->C_FindObjectsInit(w.t->session, tmpl, label ? 2 : 1), kFileRead);
  std::vector<CK_OBJECT_HANDLE> out;
  CK_OBJECT_HANDLE h[32];
  CK_ULONG got = 0;
  CK_RV rv;
  while ((rv = w.m->f->C_FindObjects(w.t->session, h, 32, &got)) == CKR_OK && got > 0)
    out.insert(out.end(), h, h + got);
  w.m->f->C_FindObjectsFinal(w.t->session);
  Check(rv, kFileRead);
  return out;
}

std::vector<CK_OBJECT_HANDLE> Find(const Where& w, const std::string& label) {
  return Search(w, &label);
}

std::string LabelOf(const Where& w, CK_OBJECT_HANDLE h) {
  CK_ATTRIBUTE a = {CKA_LABEL, nullptr, 0};
  if (w.m->f->C_GetAttributeValue(w.t->session, h, &a, 1) != CKR_OK ||
      a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
    return {};
  std::string s(a.ulValueLen, '\0');
  a.pValue = s.data();
  if (w.m->f->C_GetAttributeValue(w.t->session, h, &a, 1) != CKR_OK) return {};
  s.resize(a.ulValueLen);
  return s;
}

// Every data object visible in the session whose label starts with prefix.
std::vector<CK_OBJECT_HANDLE> Below(const Where& w, const std::string& prefix) {
  std::vector<CK_OBJECT_HANDLE> all = Search(w, nullptr);
  std::vector<CK_OBJECT_HANDLE> out;
  for (CK_OBJECT_HANDLE o : all)
    if (LabelOf(w, o).compare(0, prefix.size(), prefix) == 0) out.push_back(o);
  return out;
}

void Create(const Where& w, const std::string& label, const void* data, std::size_t size,
            bool priv) {
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL yes = CK_TRUE, isPrivate = priv ? CK_TRUE : CK_FALSE;
  static const char kApplication[] = "ccom";
  CK_ATTRIBUTE tmpl[] = {
      {CKA_CLASS, &cls, sizeof cls},
      {CKA_TOKEN, &yes, sizeof yes},
      {CKA_PRIVATE, &isPrivate, sizeof isPrivate},
      {CKA_MODIFIABLE, &yes, sizeof yes},
      {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
      {CKA_APPLICATION, const_cast<char*>(kApplication), sizeof kApplication - 1},
      {CKA_VALUE, const_cast<void*>(data), size},
  };
  CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
  Check(w.m->f->C_CreateObject(w.t->session, tmpl, 7, &h), kFileWrite);
}

void Destroy(const Where& w, const std::vector<CK_OBJECT_HANDLE>& objects, int code) {
  for (CK_OBJECT_HANDLE h : objects) Check(w.m->f->C_DestroyObject(w.t->session, h), code);
}

// Creates the folder objects of every folder above label ("0A1B/",
// "0A1B/DDDD/").
void MakeFolders(const Where& w, const std::string& label) {
  for (std::size_t p = label.find('/'); p != std::string::npos; p = label.find('/', p + 1)) {
    std::string folder = label.substr(0, p + 1);
    if (Find(w, folder).empty()) Create(w, folder, "", 0, false);
  }
}

// The objects of a name: the object itself, or the folder of that name.
std::vector<CK_OBJECT_HANDLE> Named(const Where& w, const std::string& label) {
  std::string bare = WithoutSlash(label);
  std::vector<CK_OBJECT_HANDLE> found;
  if (!bare.empty() && label.back() != '/') found = Find(w, bare);
  if (found.empty() && !bare.empty()) found = Find(w, bare + "/");
  return found;
}

void NeedLogin(const Where& w, const TokenName& n) {
  if (IsPrivateLabel(n.label)) Login(*w.m, *w.t, n, false);
}

std::vector<unsigned char> Value(const Where& w, CK_OBJECT_HANDLE h) {
  CK_ATTRIBUTE a = {CKA_VALUE, nullptr, 0};
  Check(w.m->f->C_GetAttributeValue(w.t->session, h, &a, 1), kFileRead);
  Require(a.ulValueLen != CK_UNAVAILABLE_INFORMATION, kFileRead);
  std::vector<unsigned char> v(a.ulValueLen);
  a.pValue = v.data();
  Check(w.m->f->C_GetAttributeValue(w.t->session, h, &a, 1), kFileRead);
  v.resize(a.ulValueLen);
  return v;
}

void WriteObject(const Where& w, const std::string& label, const void* data, std::size_t size,
                 bool priv) {
  MakeFolders(w, label);
  std::vector<CK_OBJECT_HANDLE> old = Find(w, label);
  Create(w, label, data, size, priv);
  // The new object exists before the old one goes: a failed write never
  // costs the old value.
  Destroy(w, old, kFileWrite);
}

std::string TrimField(const CK_UTF8CHAR* field, std::size_t size) {
  std::string s(reinterpret_cast<const char*>(field), size);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.pop_back();
  std::size_t b = 0;
  while (b < s.size() && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  return s.substr(b);
}

constexpr const char* kRecordNames[4] = {"A001", "B001", "C001", "D001"};

std::string RecordLabel(const TokenName& n, int i) {
  std::string folder = WithoutSlash(n.label);
  return folder.empty() ? kRecordNames[i] : folder + "/" + kRecordNames[i];
}

}  // namespace

int TokenReadFile(const char* name, void* buf, int n) {
  Require(buf != nullptr && n > 0, kBadArgument);
  return Run(name, [&](const TokenName& t, const Where& w) {
    NeedLogin(w, t);
    std::vector<CK_OBJECT_HANDLE> found = Find(w, WithoutSlash(t.label));
    Require(!found.empty(), kFileMissing);
    std::vector<unsigned char> v = Value(w, found.front());
    struct Wipe {
      std::vector<unsigned char>& v;
      ~Wipe() { WipeSecret(v.data(), v.size()); }
    } wipe{v};
    Require(int(v.size()) <= n, kOverflow);
    Require(!v.empty(), kFileRead);
    std::memcpy(buf, v.data(), v.size());
    return int(v.size());
  });
}

int TokenWriteFile(const char* name, const void* buf, int n) {
  Require(buf != nullptr && n > 0, kBadArgument);
  return Run(name, [&](const TokenName& t, const Where& w) {
    std::string label = WithoutSlash(t.label);
    Require(!label.empty(), kBadArgument);
    bool priv = IsPrivateLabel(label);
    if (priv) Login(*w.m, *w.t, t, false);
    WriteObject(w, label, buf, std::size_t(n), priv);
    return n;
  });
}

int TokenExists(const char* name) {
  return Run(name, [&](const TokenName& t, const Where& w) {
    if (WithoutSlash(t.label).empty()) return 1;  // the token's root
    NeedLogin(w, t);
    return Named(w, t.label).empty() ? 0 : 1;
  });
}

int TokenEraseFile(const char* name) {
  return Run(name, [&](const TokenName& t, const Where& w) {
    NeedLogin(w, t);
    std::vector<CK_OBJECT_HANDLE> found = Named(w, t.label);
    Require(!found.empty(), kFileMissing);
    Destroy(w, found, kFileWrite);
    return 1;
  });
}

// Removes the folder object when nothing remains below it; non-zero when
// no object remains below the folder (an erased folder counts as removed).
int TokenRmdir(const char* name) {
  return Run(name, [&](const TokenName& t, const Where& w) {
    std::string folder = WithoutSlash(t.label);
    Require(!folder.empty(), kBadArgument);
    // Private objects below count too.
    Login(*w.m, *w.t, t, false);
    std::vector<CK_OBJECT_HANDLE> below = Below(w, folder + "/");
    std::vector<CK_OBJECT_HANDLE> self = Find(w, folder + "/");
    if (below.size() > self.size()) Fail(kAccess);
    Destroy(w, self, kFileWrite);
    return 1;
  });
}

int TokenGetText(const char* path, void* buf, int* len, bool label) {
  Require(len != nullptr, kBadArgument);
  return Run(path, [&](const TokenName&, const Where& w) {
    CK_TOKEN_INFO info{};
    Check(w.m->f->C_GetTokenInfo(w.id, &info), kAccess);
    std::string text = label ? TrimField(info.label, sizeof info.label)
                             : TrimField(info.serialNumber, sizeof info.serialNumber);
    int needed = int(text.size());
    if (buf == nullptr) {
      *len = needed;
      return 1;
    }
    if (*len < needed + 1) {
      *len = needed + 1;
      Fail(kBadArgument);
    }
    std::memcpy(buf, text.c_str(), text.size() + 1);
    *len = needed;
    return 1;
  });
}

int TokenLogout(const char* name) {
  std::lock_guard<std::mutex> lock(gLock);
  TokenName n = Parse(name);
  auto it = gModules.find(n.device);
  if (it == gModules.end() || !it->second.initialised) return 1;
  Module& m = it->second;
  try {
    CK_SLOT_ID id = SlotOf(m, n.slot);
    auto t = m.tokens.find(id);
    if (t != m.tokens.end() && t->second.loggedIn) {
      m.f->C_Logout(t->second.session);
      t->second.loggedIn = false;
    }
  } catch (const ModuleLost&) {
    Forget(m);
  }
  return 1;
}

void TokenCloseAll() noexcept {
  std::lock_guard<std::mutex> lock(gLock);
  for (auto& [device, m] : gModules) {
    if (!m.f || !m.initialised) continue;
    for (auto& [id, t] : m.tokens) {
      if (t.loggedIn) m.f->C_Logout(t.session);
      if (t.session != CK_INVALID_HANDLE) m.f->C_CloseSession(t.session);
    }
    m.tokens.clear();
  }
  // Finalise each module this store started, once, after every session of
  // every device name is closed (two names may load the same module).
  std::vector<CK_FUNCTION_LIST_PTR> done;
  for (auto& [device, m] : gModules) {
    if (m.f && m.ownsInit && std::find(done.begin(), done.end(), m.f) == done.end()) {
      m.f->C_Finalize(nullptr);
      done.push_back(m.f);
    }
  }
  for (auto& [device, m] : gModules)
    if (m.handle) plat::FreeLibrary(m.handle);
  gModules.clear();
}

void TokenWriteContainer(const char* path, const unsigned char* const records[4],
                         const std::size_t sizes[4]) {
  Run(path, [&](const TokenName& t, const Where& w) {
    Login(*w.m, *w.t, t, false);
    for (int i = 0; i < 4; ++i) WriteObject(w, RecordLabel(t, i), records[i], sizes[i], true);
    return 0;
  });
}

void TokenReadContainer(const char* path, unsigned char* const records[4],
                        const std::size_t sizes[4]) {
  Run(path, [&](const TokenName& t, const Where& w) {
    Login(*w.m, *w.t, t, true);
    for (int i = 0; i < 4; ++i) {
      std::vector<CK_OBJECT_HANDLE> found = Find(w, RecordLabel(t, i));
      Require(!found.empty(), kContainer);
      std::vector<unsigned char> v = Value(w, found.front());
      bool ok = v.size() == sizes[i];
      if (ok) std::memcpy(records[i], v.data(), v.size());
      WipeSecret(v.data(), v.size());
      Require(ok, kContainer);
    }
    return 0;
  });
}

void SetTokenPasswordCallback(CCOM_TOKEN_PASSWD_CALLBACK callback) noexcept {
  gPasswordCallback.store(callback);
}

}  // namespace ccom
