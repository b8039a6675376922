// PC/SC binding over the system's smart-card library and the reader listing.
#include "WinSCard.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "DbugIntf.h"
#include "platform/platform.h"

// Each header carries its own size as cbPciLength, the form SCardTransmit expects from callers.
const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};

namespace {

// ---- The library's own ABI ---------------------------------------------------
// pcsc-lite on LP64: LONG and DWORD are C long / unsigned long, handles are
// LONG, and its structures use those widths.
namespace native {
using LONG = long;
using DWORD = unsigned long;
using SCARDCONTEXT = long;
using SCARDHANDLE = long;
// The library's all-ones length in its own width; on LP64 a plain widening of a 32-bit all-ones
// value would give a different number.
constexpr DWORD AUTOALLOCATE = static_cast<DWORD>(-1);
constexpr size_t MAX_ATR_SIZE = 33;

// Two native longs, the layout the library reads for a protocol header.
struct IO_REQUEST {
  DWORD dwProtocol;
  DWORD cbPciLength;
};
// The library's reader-state record; its fields are wider than the caller's, so
// SCardGetStatusChangeA copies between the two.
struct READERSTATE {
  const char* szReader;
  void* pvUserData;
  DWORD dwCurrentState;
  DWORD dwEventState;
  DWORD cbAtr;
  unsigned char rgbAtr[MAX_ATR_SIZE];
};
// These checks hold the LP64 layout: with 8-byte pointers and longs, the header is 16 bytes,
// dwCurrentState sits at 16 and rgbAtr at 40.
static_assert(sizeof(IO_REQUEST) == 2 * sizeof(long));
static_assert(offsetof(READERSTATE, dwCurrentState) == 2 * sizeof(void*));
static_assert(offsetof(READERSTATE, rgbAtr) == 2 * sizeof(void*) + 3 * sizeof(long));

using EstablishContext = LONG (*)(DWORD, const void*, const void*, SCARDCONTEXT*);
using ReleaseContext = LONG (*)(SCARDCONTEXT);
using IsValidContext = LONG (*)(SCARDCONTEXT);
using ListReaderGroups = LONG (*)(SCARDCONTEXT, char*, DWORD*);
using ListReaders = LONG (*)(SCARDCONTEXT, const char*, char*, DWORD*);
using FreeMemory = LONG (*)(SCARDCONTEXT, const void*);
using GetStatusChange = LONG (*)(SCARDCONTEXT, DWORD, READERSTATE*, DWORD);
using Cancel = LONG (*)(SCARDCONTEXT);
using Connect = LONG (*)(SCARDCONTEXT, const char*, DWORD, DWORD, SCARDHANDLE*, DWORD*);
using Reconnect = LONG (*)(SCARDHANDLE, DWORD, DWORD, DWORD, DWORD*);
using Disconnect = LONG (*)(SCARDHANDLE, DWORD);
using BeginTransaction = LONG (*)(SCARDHANDLE);
using EndTransaction = LONG (*)(SCARDHANDLE, DWORD);
using Status = LONG (*)(SCARDHANDLE, char*, DWORD*, DWORD*, DWORD*, unsigned char*, DWORD*);
using Transmit = LONG (*)(SCARDHANDLE, const IO_REQUEST*, const unsigned char*, DWORD,
                          IO_REQUEST*, unsigned char*, DWORD*);
using Control = LONG (*)(SCARDHANDLE, DWORD, const void*, DWORD, void*, DWORD, DWORD*);
using GetAttrib = LONG (*)(SCARDHANDLE, DWORD, unsigned char*, DWORD*);
using SetAttrib = LONG (*)(SCARDHANDLE, DWORD, const unsigned char*, DWORD);
}  // namespace native

// The names bound from winscard.dll, in binding order.
enum TSCardEntry {
  // The order must match kEntryNames: LoadWinSCard stores the lookup of kEntryNames[i] in
  // gEntries[i], and each wrapper reads its pointer by this index.
  eEstablishContext,
  eReleaseContext,
  eListReaderGroupsA,
  eListReadersA,
  eListCardsA,
  eListInterfacesALib,
  eGetProviderIdA,
  eGetCardTypeProviderNameA,
  eIntroduceReaderGroupA,
  eForgetReaderGroupA,
  eIntroduceReaderA,
  eForgetReaderA,
  eAddReaderToGroupA,
  eRemoveReaderFromGroupA,
  eIntroduceCardTypeA,
  eSetCardTypeProviderNameA,
  eForgetCardTypeA,
  eFreeMemory,
  eLocateCardsA,
  eGetStatusChangeA,
  eCancel,
  eConnectA,
  eReconnect,
  eDisconnect,
  eBeginTransaction,
  eEndTransaction,
  eStatusA,
  eTransmit,
  eControl,
  eGetAttrib,
  eSetAttrib,
  eIsValidContext,
  eLocateCardsByATRA,
  eAccessStartedEvent,
  eReleaseStartedEvent,
  eEntryCount
};

// Windows names; SCardIsBound compares a caller's name against these exact spellings.
constexpr std::array<const char*, eEntryCount> kEntryNames = {
    "SCardEstablishContext",
    "SCardReleaseContext",
    "SCardListReaderGroupsA",
    "SCardListReadersA",
    "SCardListCardsA",
    "SCardListInterfacesALib",
    "SCardGetProviderIdA",
    "SCardGetCardTypeProviderNameA",
    "SCardIntroduceReaderGroupA",
    "SCardForgetReaderGroupA",
    "SCardIntroduceReaderA",
    "SCardForgetReaderA",
    "SCardAddReaderToGroupA",
    "SCardRemoveReaderFromGroupA",
    "SCardIntroduceCardTypeA",
    "SCardSetCardTypeProviderNameA",
    "SCardForgetCardTypeA",
    "SCardFreeMemory",
    "SCardLocateCardsA",
    "SCardGetStatusChangeA",
    "SCardCancel",
    "SCardConnectA",
    "SCardReconnect",
    "SCardDisconnect",
    "SCardBeginTransaction",
    "SCardEndTransaction",
    "SCardStatusA",
    "SCardTransmit",
    "SCardControl",
    "SCardGetAttrib",
    "SCardSetAttrib",
    "SCardIsValidContext",
    "SCardLocateCardsByATRA",
    "SCardAccessStartedEvent",
    "SCardReleaseStartedEvent",
};

// The critical section of loading, binding and unloading. Calls through the
// bound entries take no lock.
std::mutex gBindingLock;
// Read without the lock by IsWinSCardReady and the wrappers; written only under gBindingLock.
std::atomic<plat::HMODULE> gModule{nullptr};
// One pointer per name, null when the library is not loaded or lacks that name.
std::array<std::atomic<void*>, eEntryCount> gEntries{};

// Looks a Windows name up; pcsc-lite names the 8-bit functions without the
// "A" suffix, so that form is tried when the exact name is missing.
void* BindEntry(plat::HMODULE module, const char* name) {
  // The lookups may set the last error when a name is missing, which is expected for the "A"
  // forms; restoring it leaves the caller's error state as it was before binding.
  uint32_t saved = plat::GetLastError();
  void* p = plat::GetProcAddress(module, name);
  size_t len = std::strlen(name);
  // For example "SCardListReadersA" falls back to "SCardListReaders"; names without a trailing
  // "A", such as "SCardListInterfacesALib", get no second try.
  if (!p && len > 1 && name[len - 1] == 'A') {
    std::string plain(name, len - 1);
    p = plat::GetProcAddress(module, plain.c_str());
  }
  plat::SetLastError(saved);
  return p;
}

template <typename F>
F Bound(TSCardEntry e) {
  // The acquire load pairs with the release stores in LoadWinSCard and UnloadWinSCard; a null
  // result makes each wrapper return SCARD_E_UNSUPPORTED_FEATURE instead of calling.
  return reinterpret_cast<F>(gEntries[e].load(std::memory_order_acquire));
}

int32_t ToResult(native::LONG r) {
  // The native result is a long; only its low 32 bits are kept, as an unsigned pattern, so a
  // 32-bit code comes back with the same bits it has on the library side.
  return static_cast<int32_t>(static_cast<uint32_t>(r));
}

// In/out lengths: SCARD_AUTOALLOCATE keeps its meaning across the widths.
native::DWORD ToNativeLength(uint32_t len) {
  // Any other value widens unchanged.
  return len == SCARD_AUTOALLOCATE ? native::AUTOALLOCATE : len;
}
void StoreLength(uint32_t* out, native::DWORD len) {
  // A null out-pointer discards the value; otherwise the native value is narrowed to 32 bits.
  if (out) *out = static_cast<uint32_t>(len);
}

// Unloads the library when the library that links this unit unloads.
struct UnloadWinSCardAtExit {
  // Runs at static destruction of this unit, freeing the library if it is still loaded.
  ~UnloadWinSCardAtExit() { UnloadWinSCard(); }
} gUnloadWinSCardAtExit;

}  // namespace

// ---- Binding -------------------------------------------------------------------

bool LoadWinSCard() {
  // Load and unload are serialised, so two threads never load the library twice or free it while
  // binding.
  std::lock_guard<std::mutex> guard(gBindingLock);
  // Only the first call loads; later calls just report whether a module is held.
  if (!gModule.load(std::memory_order_acquire)) {
    plat::HMODULE module = plat::LoadLibrary(u"winscard.dll");
    if (module) {
      // Every entry is stored before the module is published, and a name the library lacks is
      // stored as null.
      for (size_t i = 0; i < eEntryCount; ++i)
        gEntries[i].store(BindEntry(module, kEntryNames[i]), std::memory_order_release);
      gModule.store(module, std::memory_order_release);
    }
  }
  // True as soon as the library loaded, even if some names were missing; IsWinSCardReady checks
  // the ones the reader code needs.
  return gModule.load(std::memory_order_acquire) != nullptr;
}

void UnloadWinSCard() {
  std::lock_guard<std::mutex> guard(gBindingLock);
  // The module is taken and every entry nulled before the library is freed, so a wrapper called
  // after this point finds null and returns SCARD_E_UNSUPPORTED_FEATURE.
  plat::HMODULE module = gModule.exchange(nullptr, std::memory_order_acq_rel);
  for (auto& e : gEntries) e.store(nullptr, std::memory_order_release);
  if (module) plat::FreeLibrary(module);
}

bool IsWinSCardReady() {
  // Loads the library on demand, so callers need not call LoadWinSCard first.
  if (!LoadWinSCard()) return false;
  // These five are the entries needed to open a context, list readers, connect, transmit and
  // disconnect.
  for (TSCardEntry e : {eEstablishContext, eListReadersA, eConnectA, eTransmit, eDisconnect})
    if (!gEntries[e].load(std::memory_order_acquire)) return false;
  return true;
}

// Answers by Windows name, so "SCardListReadersA" reports bound even when it was found under its
// plain name; a null or unknown name gives false.
bool SCardIsBound(const char* name) {
  if (!name) return false;
  for (size_t i = 0; i < eEntryCount; ++i)
    if (std::strcmp(kEntryNames[i], name) == 0)
      return gEntries[i].load(std::memory_order_acquire) != nullptr;
  return false;
}

// ---- Reader listing ------------------------------------------------------------

int32_t FillReadersList(SCARDCONTEXT context, TKxANSIStringList& list) {
  // Cleared first, so on any failure the list is left empty.
  list.Clear();
  uint32_t length = 0;
  // The first call passes no buffer and only asks for the needed length in characters.
  int32_t r = SCardListReadersA(context, nullptr, nullptr, &length);
  if (r != SCARD_S_SUCCESS) {
    SendDebugMessage("FillReadersList - Error " + std::to_string(r) +
                     " on SCardListReaders (calc length)");
    return r;
  }
  // One extra NUL beyond the reported length, so the last name is terminated inside the buffer.
  std::vector<char> buffer(static_cast<size_t>(length) + 1, '\0');
  // The second call may report a different length if readers changed in between; the parse below
  // is clamped to the buffer.
  r = SCardListReadersA(context, nullptr, buffer.data(), &length);
  if (r != SCARD_S_SUCCESS) {
    SendDebugMessage("FillReadersList - Error " + std::to_string(r) + " on SCardListReaders");
    return r;
  }
  // A multi-string: names separated by NUL, ended by an empty name. Only the
  // length the library reported is read (the extra NUL above ends the last
  // name even if the library wrote none).
  size_t end = std::min<size_t>(length, buffer.size() - 1);
  size_t start = 0;
  // Example: "A\0B\0\0" with length 5 gives "A" at i = 1 and "B" at i = 3; the empty runs at i = 4
  // and i = 5 are skipped because i equals start.
  for (size_t i = 0; i <= end; ++i) {
    if (i == end || buffer[i] == '\0') {
      if (i > start) list.Add(std::string(buffer.data() + start, i - start));
      start = i + 1;
    }
  }
  return SCARD_S_SUCCESS;
}

bool SCardFillReaders(TKxANSIStringList& list) {
  if (!IsWinSCardReady()) return false;
  SCARDCONTEXT context = 0;
  // A context is opened only for this one listing.
  int32_t r = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
  if (r != SCARD_S_SUCCESS) {
    SendDebugMessage("SCardFillReaders - Error " + std::to_string(r) + " on SCardEstablishContext");
    return false;
  }
  r = FillReadersList(context, list);
  // Released whether or not the listing succeeded.
  SCardReleaseContext(context);
  return r == SCARD_S_SUCCESS;
}

// ---- Bound entries -------------------------------------------------------------

int32_t SCardEstablishContext(uint32_t dwScope, const void* pvReserved1,
                              const void* pvReserved2, SCARDCONTEXT* phContext) {
  auto f = Bound<native::EstablishContext>(eEstablishContext);
  if (!f) return SCARD_E_UNSUPPORTED_FEATURE;
  // The handle is received in the native width and then stored into the caller's handle type; with
  // a null phContext the result code is still returned.
  native::SCARDCONTEXT ctx = 0;
  int32_t r = ToResult(f(dwScope, pvReserved1, pvReserved2, &ctx));
  if (phContext) *phContext = ctx;
  return r;
}

int32_t SCardReleaseContext(SCARDCONTEXT hContext) {
  auto f = Bound<native::ReleaseContext>(eReleaseContext);
  return f ? ToResult(f(hContext)) : SCARD_E_UNSUPPORTED_FEATURE;
}

int32_t SCardIsValidContext(SCARDCONTEXT hContext) {
  auto f = Bound<native::IsValidContext>(eIsValidContext);
  return f ? ToResult(f(hContext)) : SCARD_E_UNSUPPORTED_FEATURE;
}

int32_t SCardListReaderGroupsA(SCARDCONTEXT hContext, char* mszGroups, uint32_t* pcchGroups) {
  auto f = Bound<native::ListReaderGroups>(eListReaderGroupsA);
  if (!f) return SCARD_E_UNSUPPORTED_FEATURE;
  // The in/out length is required, since its value is read before the call.
  if (!pcchGroups) return SCARD_E_INVALID_PARAMETER;
  native::DWORD len = ToNativeLength(*pcchGroups);
  int32_t r = ToResult(f(hContext, mszGroups, &len));
  StoreLength(pcchGroups, len);
  return r;
}

int32_t SCardListReadersA(SCARDCONTEXT hContext, const char* mszGroups, char* mszReaders,
                          uint32_t* pcchReaders) {
  auto f = Bound<native::ListReaders>(eListReadersA);
  if (!f) return SCARD_E_UNSUPPORTED_FEATURE;
  if (!pcchReaders) return SCARD_E_INVALID_PARAMETER;
  native::DWORD len = ToNativeLength(*pcchReaders);
  int32_t r = ToResult(f(hContext, mszGroups, mszReaders, &len));
  StoreLength(pcchReaders, len);
  return r;
}

int32_t SCardFreeMemory(SCARDCONTEXT hContext, const void* pvMem) {
  auto f = Bound<native::FreeMemory>(eFreeMemory);
  return f ? ToResult(f(hContext, pvMem)) : SCARD_E_UNSUPPORTED_FEATURE;
}

int32_t SCardGetStatusChangeA(SCARDCONTEXT hContext, uint32_t dwTimeout,
                              SCARD_READERSTATEA* rgReaderStates, uint32_t cReaders) {
  auto f = Bound<native::GetStatusChange>(eGetStatusChangeA);
  if (!f) return SCARD_E_UNSUPPORTED_FEATURE;
  // A null array is refused only when readers are counted; a zero count passes an empty array.
  if (cReaders && !rgReaderStates) return SCARD_E_INVALID_PARAMETER;
  // The caller's records are copied into native-width records, since the library's layout differs.
  std::vector<native::READERSTATE> states(cReaders);
  for (uint32_t i = 0; i < cReaders; ++i) {
    const SCARD_READERSTATEA& in = rgReaderStates[i];
    native::READERSTATE& s = states[i];
    s.szReader = in.szReader;
    s.pvUserData = in.pvUserData;
    s.dwCurrentState = in.dwCurrentState;
    s.dwEventState = in.dwEventState;
    // The ATR length is clamped to 33 so the copy cannot overrun rgbAtr.
    s.cbAtr = std::min<uint32_t>(in.cbAtr, native::MAX_ATR_SIZE);
    std::memcpy(s.rgbAtr, in.rgbAtr, s.cbAtr);
  }
  // The infinite timeout keeps its meaning by becoming the native all-ones value.
  native::DWORD timeout = dwTimeout == SCARD_INFINITE ? static_cast<native::DWORD>(-1) : dwTimeout;
  int32_t r = ToResult(f(hContext, timeout, states.data(), cReaders));
  // Only the state fields and the ATR are copied back; szReader and pvUserData stay the caller's
  // own.
  for (uint32_t i = 0; i < cReaders; ++i) {
    SCARD_READERSTATEA& out = rgReaderStates[i];
    const native::READERSTATE& s = states[i];
    out.dwCurrentState = static_cast<uint32_t>(s.dwCurrentState);
    out.dwEventState = static_cast<uint32_t>(s.dwEventState);
    // Clamped again, since the library reports its own cbAtr.
    out.cbAtr = static_cast<uint32_t>(std::min<native::DWORD>(s.cbAtr, native::MAX_ATR_SIZE));
    std::memcpy(out.rgbAtr, s.rgbAtr, out.cbAtr);
  }
  return r;
}

int32_t SCardCancel(SCARDCONTEXT hContext) {
  auto f = Bound<native::Cancel>(eCancel);
  return f ? ToResult(f(hContext)) : SCARD_E_UNSUPPORTED_FEATURE;
}

int32_t SCardConnectA(SCARDCONTEXT hContext, const char* szReader, uint32_t dwShareMode,
                      uint32_t dwPreferredProtocols, SCARDHANDLE* phCard,
                      uint32_t* pdwActiveProtocol) {
  auto f = Bound<native::Connect>(eConnectA);
  if (!f) return SCARD_E_UNSUPPORTED_FEATURE;
  // Zero-initialised, so the caller receives 0 for both when the library leaves them unset.
  native::SCARDHANDLE card = 0;
  native::DWORD protocol = 0;
  int32_t r = ToResult(f(hContext, szReader, dwShareMode, dwPreferredProtocols, &card, &protocol));
  if (phCard) *phCard = card;
  StoreLength(pdwActiveProtocol, protocol);
  return r;
}

int32_t SCardReconnect(SCARDHANDLE hCard, uint32_t dwShareMode, uint32_t dwPreferredProtocols,
                       uint32_t dwInitialization, uint32_t* pdwActiveProtocol) {
  auto f = Bound<native::Reconnect>(eReconnect);
  if (!f) return SCARD_E_UNSUPPORTED_FEATURE;
  native::DWORD protocol = 0;
  int32_t r = ToResult(f(hCard, dwShareMode, dwPreferredProtocols, dwInitialization, &protocol));
  StoreLength(pdwActiveProtocol, protocol);
  return r;
}

int32_t SCardDisconnect(SCARDHANDLE hCard, uint32_t dwDisposition) {
  auto f = Bound<native::Disconnect>(eDisconnect);
  return f ? ToResult(f(hCard, dwDisposition)) : SCARD_E_UNSUPPORTED_FEATURE;
}

int32_t SCardBeginTransaction(SCARDHANDLE hCard) {
  auto f = Bound<native::BeginTransaction>(eBeginTransaction);
  return f ? ToResult(f(hCard)) : SCARD_E_UNSUPPORTED_FEATURE;
}

int32_t SCardEndTransaction(SCARDHANDLE hCard, uint32_t dwDisposition) {
  auto f = Bound<native::EndTransaction>(eEndTransaction);
  return f ? ToResult(f(hCard, dwDisposition)) : SCARD_E_UNSUPPORTED_FEATURE;
}

int32_t SCardStatusA(SCARDHANDLE hCard, char* mszReaderNames, uint32_t* pcchReaderLen,
                     uint32_t* pdwState, uint32_t* pdwProtocol, uint8_t* pbAtr,
                     uint32_t* pcbAtrLen) {
  auto f = Bound<native::Status>(eStatusA);
  if (!f) return SCARD_E_UNSUPPORTED_FEATURE;
  // A null length pointer is passed on as null, letting the library skip that output; otherwise
  // its value is converted both ways.
  native::DWORD readerLen = pcchReaderLen ? ToNativeLength(*pcchReaderLen) : 0;
  native::DWORD atrLen = pcbAtrLen ? ToNativeLength(*pcbAtrLen) : 0;
  native::DWORD state = 0, protocol = 0;
  int32_t r = ToResult(f(hCard, mszReaderNames, pcchReaderLen ? &readerLen : nullptr, &state,
                         &protocol, pbAtr, pcbAtrLen ? &atrLen : nullptr));
  StoreLength(pcchReaderLen, readerLen);
  StoreLength(pcbAtrLen, atrLen);
  // State and protocol are written only where the caller gave a pointer.
  StoreLength(pdwState, state);
  StoreLength(pdwProtocol, protocol);
  return r;
}

int32_t SCardTransmit(SCARDHANDLE hCard, const SCARD_IO_REQUEST* pioSendPci,
                      const uint8_t* pbSendBuffer, uint32_t cbSendLength,
                      SCARD_IO_REQUEST* pioRecvPci, uint8_t* pbRecvBuffer,
                      uint32_t* pcbRecvLength) {
  auto f = Bound<native::Transmit>(eTransmit);
  if (!f) return SCARD_E_UNSUPPORTED_FEATURE;
  // The send header and the receive length are required; the receive header is optional.
  if (!pioSendPci || !pcbRecvLength) return SCARD_E_INVALID_PARAMETER;
  // Only the header is passed on: no protocol carries extra information here.
  native::IO_REQUEST send = {pioSendPci->dwProtocol, sizeof(native::IO_REQUEST)};
  // The receive header starts with the caller's protocol and is passed only when the caller gave
  // one.
  native::IO_REQUEST recv = {pioRecvPci ? pioRecvPci->dwProtocol : 0, sizeof(native::IO_REQUEST)};
  native::DWORD recvLen = *pcbRecvLength;
  int32_t r = ToResult(f(hCard, &send, pbSendBuffer, cbSendLength, pioRecvPci ? &recv : nullptr,
                         pbRecvBuffer, &recvLen));
  // Only the protocol is copied back into the caller's header.
  if (pioRecvPci) pioRecvPci->dwProtocol = static_cast<uint32_t>(recv.dwProtocol);
  StoreLength(pcbRecvLength, recvLen);
  return r;
}

int32_t SCardControl(SCARDHANDLE hCard, uint32_t dwControlCode, const void* lpInBuffer,
                     uint32_t nInBufferSize, void* lpOutBuffer, uint32_t nOutBufferSize,
                     uint32_t* lpBytesReturned) {
  auto f = Bound<native::Control>(eControl);
  if (!f) return SCARD_E_UNSUPPORTED_FEATURE;
  // Starts at zero so a failed call reports no bytes returned.
  native::DWORD returned = 0;
  int32_t r = ToResult(f(hCard, dwControlCode, lpInBuffer, nInBufferSize, lpOutBuffer,
                         nOutBufferSize, &returned));
  StoreLength(lpBytesReturned, returned);
  return r;
}

int32_t SCardGetAttrib(SCARDHANDLE hCard, uint32_t dwAttrId, uint8_t* pbAttr,
                       uint32_t* pcbAttrLen) {
  auto f = Bound<native::GetAttrib>(eGetAttrib);
  if (!f) return SCARD_E_UNSUPPORTED_FEATURE;
  // The attribute length is required, since its value is read before the call.
  if (!pcbAttrLen) return SCARD_E_INVALID_PARAMETER;
  native::DWORD len = ToNativeLength(*pcbAttrLen);
  int32_t r = ToResult(f(hCard, dwAttrId, pbAttr, &len));
  StoreLength(pcbAttrLen, len);
  return r;
}

int32_t SCardSetAttrib(SCARDHANDLE hCard, uint32_t dwAttrId, const uint8_t* pbAttr,
                       uint32_t cbAttrLen) {
  auto f = Bound<native::SetAttrib>(eSetAttrib);
  // The input length is passed on without conversion.
  return f ? ToResult(f(hCard, dwAttrId, pbAttr, cbAttrLen)) : SCARD_E_UNSUPPORTED_FEATURE;
}
