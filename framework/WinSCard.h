// The PC/SC smart-card interface of the system (winscard.dll), loaded by
// name at run time and bound by name, and the reader listing built on it.
//
// The bound entries are offered as functions with the Windows interface's
// types: 32-bit result codes and DWORDs, 8-bit ("A") texts. On Linux the
// library is pcsc-lite, whose LONG and DWORD are 64-bit and whose "A"
// functions carry no suffix; the functions below convert at the boundary.
// An entry the loaded library lacks stays unbound: its function answers
// SCARD_E_UNSUPPORTED_FEATURE and SCardIsBound tells it apart.
#pragma once

#include <cstdint>

#include "KxStrings.h"

// ---- Types -------------------------------------------------------------------

// Context and card handles as the library hands them out (pointer-sized).
using SCARDCONTEXT = std::intptr_t;
using SCARDHANDLE = std::intptr_t;

// Protocol control information header of SCardTransmit.
struct SCARD_IO_REQUEST {
  uint32_t dwProtocol;
  uint32_t cbPciLength;
};

// One reader of SCardGetStatusChangeA / SCardLocateCardsA.
struct SCARD_READERSTATEA {
  const char* szReader;
  void* pvUserData;
  uint32_t dwCurrentState;
  uint32_t dwEventState;
  uint32_t cbAtr;
  uint8_t rgbAtr[36];
};

// ---- Constants ---------------------------------------------------------------

constexpr uint32_t SCARD_SCOPE_USER = 0;
constexpr uint32_t SCARD_SCOPE_TERMINAL = 1;
constexpr uint32_t SCARD_SCOPE_SYSTEM = 2;

constexpr uint32_t SCARD_SHARE_EXCLUSIVE = 1;
constexpr uint32_t SCARD_SHARE_SHARED = 2;
constexpr uint32_t SCARD_SHARE_DIRECT = 3;

constexpr uint32_t SCARD_LEAVE_CARD = 0;
constexpr uint32_t SCARD_RESET_CARD = 1;
constexpr uint32_t SCARD_UNPOWER_CARD = 2;
constexpr uint32_t SCARD_EJECT_CARD = 3;

constexpr uint32_t SCARD_PROTOCOL_UNDEFINED = 0;
constexpr uint32_t SCARD_PROTOCOL_T0 = 1;
constexpr uint32_t SCARD_PROTOCOL_T1 = 2;
constexpr uint32_t SCARD_PROTOCOL_RAW = 0x10000;

constexpr uint32_t SCARD_STATE_UNAWARE = 0x0000;
constexpr uint32_t SCARD_STATE_IGNORE = 0x0001;
constexpr uint32_t SCARD_STATE_CHANGED = 0x0002;
constexpr uint32_t SCARD_STATE_UNKNOWN = 0x0004;
constexpr uint32_t SCARD_STATE_UNAVAILABLE = 0x0008;
constexpr uint32_t SCARD_STATE_EMPTY = 0x0010;
constexpr uint32_t SCARD_STATE_PRESENT = 0x0020;
constexpr uint32_t SCARD_STATE_ATRMATCH = 0x0040;
constexpr uint32_t SCARD_STATE_EXCLUSIVE = 0x0080;
constexpr uint32_t SCARD_STATE_INUSE = 0x0100;
constexpr uint32_t SCARD_STATE_MUTE = 0x0200;

constexpr uint32_t SCARD_AUTOALLOCATE = 0xFFFFFFFFu;
constexpr uint32_t SCARD_INFINITE = 0xFFFFFFFFu;

// Result codes (as signed 32-bit values, the way callers log them).
constexpr int32_t SCARD_S_SUCCESS = 0;
constexpr int32_t SCARD_E_CANCELLED = static_cast<int32_t>(0x80100002u);
constexpr int32_t SCARD_E_INVALID_HANDLE = static_cast<int32_t>(0x80100003u);
constexpr int32_t SCARD_E_INVALID_PARAMETER = static_cast<int32_t>(0x80100004u);
constexpr int32_t SCARD_E_NO_MEMORY = static_cast<int32_t>(0x80100006u);
constexpr int32_t SCARD_E_INSUFFICIENT_BUFFER = static_cast<int32_t>(0x80100008u);
constexpr int32_t SCARD_E_UNKNOWN_READER = static_cast<int32_t>(0x80100009u);
constexpr int32_t SCARD_E_TIMEOUT = static_cast<int32_t>(0x8010000Au);
constexpr int32_t SCARD_E_NO_SMARTCARD = static_cast<int32_t>(0x8010000Cu);
constexpr int32_t SCARD_E_NOT_TRANSACTED = static_cast<int32_t>(0x80100016u);
constexpr int32_t SCARD_E_READER_UNAVAILABLE = static_cast<int32_t>(0x80100017u);
constexpr int32_t SCARD_E_NO_SERVICE = static_cast<int32_t>(0x8010001Du);
constexpr int32_t SCARD_E_SERVICE_STOPPED = static_cast<int32_t>(0x8010001Eu);
constexpr int32_t SCARD_E_UNSUPPORTED_FEATURE = static_cast<int32_t>(0x80100022u);
constexpr int32_t SCARD_E_NO_READERS_AVAILABLE = static_cast<int32_t>(0x8010002Eu);
constexpr int32_t SCARD_W_REMOVED_CARD = static_cast<int32_t>(0x80100069u);

// Protocol headers for SCardTransmit (T=0, T=1, raw).
extern const SCARD_IO_REQUEST g_rgSCardT0Pci;
extern const SCARD_IO_REQUEST g_rgSCardT1Pci;
extern const SCARD_IO_REQUEST g_rgSCardRawPci;
#define SCARD_PCI_T0 (&g_rgSCardT0Pci)
#define SCARD_PCI_T1 (&g_rgSCardT1Pci)
#define SCARD_PCI_RAW (&g_rgSCardRawPci)

// ---- Binding -------------------------------------------------------------------

// Loads and binds winscard.dll once (under the unit's lock); True when the
// library is loaded. A name the library lacks stays unbound.
bool LoadWinSCard();
// Frees winscard.dll; every entry becomes unbound. Called when the library
// unloads (also safe to call earlier; the next LoadWinSCard loads anew).
void UnloadWinSCard();
// LoadWinSCard succeeded and SCardEstablishContext, SCardListReadersA,
// SCardConnectA, SCardTransmit and SCardDisconnect are all bound.
bool IsWinSCardReady();
// Whether the entry of that Windows name (e.g. "SCardListReadersA") is bound.
bool SCardIsBound(const char* name);

// The 8-bit reader names of the context's readers, appended in the order the
// system lists them (the list is cleared first). The PC/SC result code.
int32_t FillReadersList(SCARDCONTEXT context, TKxANSIStringList& list);
// True when the list of readers was obtained (own context in user scope).
bool SCardFillReaders(TKxANSIStringList& list);

// ---- Bound entries -----------------------------------------------------------
// Same arguments as the Windows functions; DWORD is uint32_t, LPSTR char*.
// "Length" arguments (pcch..., pcb...) are in/out; SCARD_AUTOALLOCATE makes
// the library allocate the buffer (then passed as a char**/uint8_t**), which
// SCardFreeMemory releases.

int32_t SCardEstablishContext(uint32_t dwScope, const void* pvReserved1,
                              const void* pvReserved2, SCARDCONTEXT* phContext);
int32_t SCardReleaseContext(SCARDCONTEXT hContext);
int32_t SCardIsValidContext(SCARDCONTEXT hContext);
int32_t SCardListReaderGroupsA(SCARDCONTEXT hContext, char* mszGroups, uint32_t* pcchGroups);
int32_t SCardListReadersA(SCARDCONTEXT hContext, const char* mszGroups, char* mszReaders,
                          uint32_t* pcchReaders);
int32_t SCardFreeMemory(SCARDCONTEXT hContext, const void* pvMem);
int32_t SCardGetStatusChangeA(SCARDCONTEXT hContext, uint32_t dwTimeout,
                              SCARD_READERSTATEA* rgReaderStates, uint32_t cReaders);
int32_t SCardCancel(SCARDCONTEXT hContext);
int32_t SCardConnectA(SCARDCONTEXT hContext, const char* szReader, uint32_t dwShareMode,
                      uint32_t dwPreferredProtocols, SCARDHANDLE* phCard,
                      uint32_t* pdwActiveProtocol);
int32_t SCardReconnect(SCARDHANDLE hCard, uint32_t dwShareMode, uint32_t dwPreferredProtocols,
                       uint32_t dwInitialization, uint32_t* pdwActiveProtocol);
int32_t SCardDisconnect(SCARDHANDLE hCard, uint32_t dwDisposition);
int32_t SCardBeginTransaction(SCARDHANDLE hCard);
int32_t SCardEndTransaction(SCARDHANDLE hCard, uint32_t dwDisposition);
int32_t SCardStatusA(SCARDHANDLE hCard, char* mszReaderNames, uint32_t* pcchReaderLen,
                     uint32_t* pdwState, uint32_t* pdwProtocol, uint8_t* pbAtr,
                     uint32_t* pcbAtrLen);
int32_t SCardTransmit(SCARDHANDLE hCard, const SCARD_IO_REQUEST* pioSendPci,
                      const uint8_t* pbSendBuffer, uint32_t cbSendLength,
                      SCARD_IO_REQUEST* pioRecvPci, uint8_t* pbRecvBuffer,
                      uint32_t* pcbRecvLength);
int32_t SCardControl(SCARDHANDLE hCard, uint32_t dwControlCode, const void* lpInBuffer,
                     uint32_t nInBufferSize, void* lpOutBuffer, uint32_t nOutBufferSize,
                     uint32_t* lpBytesReturned);
int32_t SCardGetAttrib(SCARDHANDLE hCard, uint32_t dwAttrId, uint8_t* pbAttr,
                       uint32_t* pcbAttrLen);
int32_t SCardSetAttrib(SCARDHANDLE hCard, uint32_t dwAttrId, const uint8_t* pbAttr,
                       uint32_t cbAttrLen);
