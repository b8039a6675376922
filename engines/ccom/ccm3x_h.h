// The Crypto-COM key context: TCCom3xDll_loader loads ccom.dll (and
// ccomio.dll for the old versions) once per process; TCCom3x_DLL binds the
// library's entry points and carries the key caches, the public-key buffer,
// the key files and the engine's own signature format.
//
// Texts handed to the library and kept in the records are 8-bit
// (Windows-1251); paths may use "\" or "/".
#pragma once

#include <array>
#include <atomic>
#include <initializer_list>
#include <list>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "RWSyncs.h"
#include "Co_types.h"
#include "Cryp_dll.h"
#include "HostCallback.h"
#include "KeyFileOrigin.h"
#include "ccm3x_bind.h"
#include "ccom_api.h"
#include "cx_results.h"
#include "platform/platform.h"

namespace ccom {

// Result codes: the CX_CCOM_ names of cx_results.h; the library's own codes,
// passed through unchanged, by the CCOM_E_ names of ccom_api.h.

// ---- Sizes and identifiers ---------------------------------------------------
constexpr int32_t kPKeyBufferMax = 1177;
constexpr int32_t kUIDMax = 254;
constexpr int32_t kSubjectMax = 768;
constexpr int32_t kPublicKeySize = 65;
constexpr int32_t kSignatureSize = 64;
constexpr int32_t kSecretKeySize = 36;
constexpr int32_t kSignHeadMax = 271;
constexpr int32_t kAlgGost2001 = 11;
constexpr int32_t kHashGost94 = 21;
constexpr int32_t kCipherGost89 = 31;
constexpr int32_t kContentKeySize = 32;
constexpr int32_t kVectorSize = 8;
constexpr int32_t kMacSize = 4;
constexpr int32_t kDigestSize = 32;
// Envelope modes (the library's GOST 28147-89 modes of the same numbers).
constexpr int32_t kModeGamma = 1;
constexpr int32_t kModeGammaFB = 2;

// The own private key as the library keeps it (opaque_priv_key_t): the
// encrypted scalar and its MAC; the unit of every secret key file.
static_assert(sizeof(opaque_priv_key_t) == kSecretKeySize);

// Overwrites memory that held key material.
void WipeKey(void* aData, size_t aSize);

// ---- Parameter records -------------------------------------------------------
struct TCCom3x_UserParam {
  std::string UserPKey;
  std::string UserSKey;
  std::string AbonentDir;
  std::string KeyDevice;
  int32_t TokenSlot = -1;
  std::string SerialNo;
  int32_t LRK_TO = 60;
  int32_t LOK_TO = 5;
  std::u16string CCErrorFile;
  int32_t DeviceScanDepth = 16;
  int32_t SignMode = 0;
};

struct TCCom3x_KeyGenParam {
  std::string UID;
  std::string Subject;
  std::string PKeyFilename;
  std::string SKeyPath;
  std::string KeyDevice;
  int32_t TokenSlot = -1;
  std::string SerialNo;
  int32_t GOST = 1;
  std::u16string CCErrorFile;
  int32_t DeviceScanDepth = 16;
  int32_t SignMode = 0;
};

// One cached public key.
struct TCCom3x_CashNode {
  std::string Filename;
  std::string UID;
  std::string Subject;
  int32_t GostType = 0;
  int32_t PKeysSize = 0;
  uint8_t PKeysBody[kPublicKeySize] = {};
  int32_t SignSize = 0;
  uint8_t Signature[kSignatureSize] = {};
  bool PKeyState = false;
  bool TokenFile = false;
};

// A UID that can stand as a file name of its own in a folder.
bool IsPlainFileName(const std::string& aUID);

// ---- Token names ---------------------------------------------------------------
bool IsTokenDevice(const std::string& aDevice);
// Four of "0123456789ABCDEF" followed by "\" or "/".
bool IsTokenKeyDir(const std::string& aPath);
// device + slot + ":/"; a negative slot gives device + ":/".
std::string TokenPath(const std::string& aDevice, int32_t aSlot);

// ---- Token information and PIN entry -------------------------------------------
// One token as the listings report it; texts 8-bit.
struct TTokenInfo {
  std::string DeviceType;  // "ETOKEN" or "RUTOKEN"
  std::string DeviceName;  // token label, may be empty
  std::string ReaderName;  // always empty here
  std::string SerialNo;    // identifier, normalised
  int32_t SlotID = -1;
  std::string DevicePath;  // TokenPath of device and slot
};

// The key name shown when the library asks for a token PIN: the last
// component of the key path, one trailing backslash ignored; the whole path
// when it has no backslash.
std::string ExtractKeyNameFromTokenPath(const std::string& aPath);
// The token password callback handed to the library: the PIN from the
// process-wide extended host callback, else the on-screen keyboard, else the
// simple host callback (the first that applies). Writes at most aSize bytes
// with the terminator; answers the length written, 0 without a password.
int SetPaswordForToken(char* aBuffer, int aSize, int aFlag, const char* aKeyPath);

// ---- Clock ---------------------------------------------------------------------
// Milliseconds on a monotonic clock. Tests install their own.
using TMonotonicClock = int64_t (*)();
void SetMonotonicClock(TMonotonicClock aClock);  // nullptr: the system's
int64_t MonotonicNowMs();

// ---- Library loader ---------------------------------------------------------------
class TCCom3xDll_loader {
 public:
  TCCom3xDll_loader();
  ~TCCom3xDll_loader();
  TCCom3xDll_loader(const TCCom3xDll_loader&) = delete;
  TCCom3xDll_loader& operator=(const TCCom3xDll_loader&) = delete;

  using TCADBProc = int(*)();
  TCADBProc FCADB_init = nullptr;
  TCADBProc FCADB_close = nullptr;
  // References of the loader's own, released when it is freed.
  TLibraryRef CCom3x_DllHandle;
  TLibraryRef CComIO_DllHandle;

  // The process's loader, made on first use (under the loader lock).
  static TCCom3xDll_loader* Acquire();
  // Frees the process's loader; the library is closed and unloaded. Called
  // when the engine library unloads, after every key context is gone.
  static void Release();
};

// ---- Key context -----------------------------------------------------------------
enum class TCComEntry : int {
#define CCOM_ENTRY_ENUM(name, kind) k##name,
  CCOM_BINDINGS(CCOM_ENTRY_ENUM)
#undef CCOM_ENTRY_ENUM
  kCount
};
constexpr int kCComEntryCount = static_cast<int>(TCComEntry::kCount);

// Where a cached secret key was read from: the name of its token object,
// or the name of its key file with the file's status (its device and inode:
// another spelling of the same file's path is the same file; the key cache
// looks at it before each use of the key).
struct TKeyOrigin {
  std::string Name;  // empty: no key
  bool OnToken = false;
  cx::TKeyFileOrigin File;  // the key file as it was read; empty when not read

  // The origin of a key read from the token object or the key file aName
  // (the file's identity read now, before it goes). aReadBegan: when the
  // read of the key began, for an origin noted after the read (a key file
  // changed since then is noted as changed, and the key loaded again at its
  // next use).
  static TKeyOrigin Of(bool aOnToken, const std::string& aName, const timespec* aReadBegan = nullptr);
  // Whether both name the same key storage (a token object's name
  // compared without regard to case or the kind of separator).
  bool Same(const TKeyOrigin& aOther) const;
};

// A loaded key container clone and the private key copy of one operation.
struct TKeyClone {
  PSE_CTX* Container = nullptr;
  opaque_priv_key_t Key{};
};

class TCCom3x_DLL : public TCrypto_DLL {
 public:
  TCCom3x_DLL();
  ~TCCom3x_DLL() override;

  // Password callbacks handed to the context when it is created.
  TPassRequestFunc OnPasswordRequest = nullptr;
  TPassRequestExFunc OnPasswordRequestEx = nullptr;

  // The bound address of an entry point; nullptr when missing.
  void* Entry(TCComEntry e) const { return FEntries[static_cast<int>(e)]; }
  // Name of an entry whose binding is missing and required (first one).
  std::string FirstMissingName() const;

  // ---- Library errors ----
  int32_t ReportLibraryError(const std::u16string& aErrorFile);
  int32_t CheckLibraryResult(int32_t aResult, const std::u16string& aErrorFile,
                             int32_t aExpected = 1);

  // ---- Public-key buffer ----
  static int32_t GetPKeyBodyByNode(const TCCom3x_CashNode& Node, uint8_t* aBuffer,
                                   int32_t& aSize);
  static int32_t GetPKeyBufferByNode(const TCCom3x_CashNode& Node, uint8_t* aBuffer,
                                     int32_t& aSize);
  static int32_t InitCashNodeByBuffer(const uint8_t* aBuf, int64_t aSize, TCCom3x_CashNode& Node);
  static int32_t InitCashNodeByFile(const std::string& aFileName, TCCom3x_CashNode& Node);
  bool CheckPKeySelfSign(const std::u16string& aErrorFile, TCCom3x_CashNode& Node);
  // The signed bytes as pieces the library hashes one after another (a
  // signature's head and the caller's data), never joined into one copy.
  struct TSignedPiece {
    const void* Data;
    int32_t Size;
  };
  using TSignedPieces = std::initializer_list<TSignedPiece>;
  int32_t GostSign(const std::u16string& aErrorFile, PSE_CTX* aContainer,
                   const opaque_priv_key_t& aKey, TSignedPieces aPieces, uint8_t* aSign,
                   int32_t& aSignSize);
  int32_t GostVerify(const std::u16string& aErrorFile, const uint8_t* aPublicKey,
                     TSignedPieces aPieces, const uint8_t* aSign, int32_t aSignSize);

  // ---- Key generation ----
  int32_t GenerateNewKeyBuffer(const TCCom3x_KeyGenParam& KG, uint8_t* aPKey, int32_t& aPKeySize,
                               int32_t& aTokenSlot);
  int32_t GenerateNewKey(const TCCom3x_KeyGenParam& KG);
  // A new key pair in the existing container for the node's UID and
  // Subject: its public key and self-signature go into the node, its
  // secret key into a new secret key file; the container is not rewritten.
  int32_t RegenerateSelfKey(const TCCom3x_UserParam& UP, TCCom3x_CashNode& NewPubKey,
                            int32_t& aTokenSlot);
  // Stores the public key of a remote key generation ("newpkey.dat").
  int32_t SaveNewPKeyFile(const TCCom3x_UserParam& UP, const uint8_t* aPKeyBuf, int32_t aPKeySize,
                          int32_t aTokenSlot);

  // ---- Containers and secret key files ----
  int32_t ReadKeyContainer(PSE_CTX* aCtx, const TCCom3x_UserParam& UP, int32_t& aTokenSlot,
                           std::string& aPath);
  int32_t WriteSecretKeyFile(const std::string& aDevice, const std::string& aKeyPath,
                             const opaque_priv_key_t& aKey, int32_t aTokenSlot,
                             const std::u16string& aErrorFile, int32_t aDeviceScanDepth);
  bool FindSecretKey(bool aOnToken, const std::string& aPath, std::string& aKeyFile,
                     opaque_priv_key_t& aKey, const TCCom3x_CashNode& Node, PSE_CTX* aContainer,
                     const std::u16string& aErrorFile, int32_t aDeviceScanDepth);
  bool CheckKeyPair(const std::u16string& aErrorFile, PSE_CTX* aContainer,
                    const TCCom3x_CashNode& Node, const opaque_priv_key_t& aKey);
  int32_t CloneKeyContainer(const std::u16string& aErrorFile, PSE_CTX* aContainer, PSE_CTX*& aClone);
  void FreeKeyClone(TKeyClone& aClone);
  int32_t LoadSecretKey(const TCCom3x_CashNode& Node, const TCCom3x_UserParam& UP);
  // Frees the cached key container and wipes the cached key (SKSection held).
  void DropSecretKey();

  // ---- Caches ----
  int32_t ReadSK(const TCCom3x_UserParam& UP, std::string& aUID, TKeyClone& aClone);
  void ClearSKCash();
  void ClearPKCash();
  // Drops both caches; asked from inside a host callback that this
  // context's key load called on the same thread (the token's PIN request,
  // while the key container is read), it is made once that load is done.
  void ResetCash();
  // Logs the token of the loaded key out; waits for a key load in the same
  // way as ResetCash.
  void ResetCash_Token_logout();
  int32_t FindAbonentKey(const std::u16string& aErrorFile, const std::string& aUID,
                         bool aCheckKey, TCCom3x_CashNode& Node);
  int32_t GetCurrentSelfPKey(const TCCom3x_UserParam& UP, TCCom3x_CashNode& Node,
                             bool& aCashCreated);
  int32_t ReadPK(const TCCom3x_UserParam& UP, const std::string& aUID, TCCom3x_CashNode& Node,
                 bool aCheckKey);
  int32_t GetSelfUID(const TCCom3x_UserParam& UP, std::string& aUID);
  bool CheckSelfCertificateLoaded();
  int32_t IncludeSelfPKey(const TCCom3x_UserParam& UP, const uint8_t* aBuf, int32_t aSize);
  int32_t IncludePKey(const TCCom3x_UserParam& UP, const uint8_t* aBuf, int32_t aSize,
                      bool aSaveFlag);
  int32_t UpdatePKey(const TCCom3x_UserParam& UP, const std::string& aUID);
  int32_t RemoveAbonent(const TCCom3x_UserParam& UP, const std::string& aUID);
  int32_t CheckForSKeyAndReplacePKey(const TCCom3x_UserParam& UP, const uint8_t* aBuf,
                                     int32_t aSize);
  std::u16string GetReportByNode(const TCCom3x_UserParam& UP, TCCom3x_CashNode& Node);
  int32_t GetNodeByNewPKeyFile(const TCCom3x_UserParam& UP, TCCom3x_CashNode& Node);

  // ---- Tokens (ccm3x_token.cpp) ----
  // True when a host password callback is set or the on-screen keyboard
  // can be loaded: something can answer the library's PIN request.
  bool HasPasswordSource() const;
  // A token's serial number (aLabel false) or label (true) as the library
  // reads it; false when it cannot be read.
  bool ReadTokenValue(bool aLabel, const std::string& aPath, std::string& aText);
  // The normalised serial number of the token in a slot; empty and 0 for a
  // disk device; -1 when it cannot be read.
  int32_t GetTokenIDBySlot(const std::string& aKeyDevice, int32_t aTokenSlot, std::string& aID);
  // Probe of one slot: the token there has the serial number, or (without
  // one) holds the object.
  bool GetSlotNumberForTokenObject(const std::string& aDevice, const std::string& aObject,
                                   int32_t aSlot, const std::string& aSerialNo);
  // The slot (0..9) of the token with the serial number or holding the
  // object: 0, -45, -46 or -47 (another token holds it too, aUnique).
  int32_t FindTokenSlot(const std::string& aDevice, const std::string& aObject,
                        int32_t aPreferredSlot, const std::string& aSerialNo, bool aUnique,
                        int32_t& aSlot);
  // Reads a public-key buffer from a token object (name below the slot).
  int32_t ReadTokenPublicKey(const std::u16string& aErrorFile, int32_t aSlot,
                             TCCom3x_CashNode& Node, const std::string& aObject,
                             const std::string& aDevice);
  // Erases every object of a key directory on a token.
  int32_t DeleteTokenKeySet(const std::string& aDevice, const std::string& aKeyDir,
                            int32_t aTokenSlot, const std::string& aSerialNo);

  // ---- Envelopes and hashing ----
  // Bytes an envelope for aAbonentCount recipients adds to the data.
  static int64_t GetMaxEncodeAddition(int64_t aAbonentCount) { return 291 * aAbonentCount + 351; }
  // 1 for "GAMMA", 2 for "GFB" (any case), else -19.
  static int32_t EncryptModeByName(const std::string& aMode);
  // aBuffer holds aBufSize plain bytes and has room for GetMaxEncodeAddition
  // of the recipients more; on success it holds the envelope.
  int32_t EncryptBuffer(const TCCom3x_UserParam& UP, const std::string& aMode,
                        const std::string& aEncryptFor, uint8_t* aBuffer, int32_t& aBufSize);
  // The plain data replaces the envelope at the start of aBuffer.
  int32_t DecryptBuffer(const TCCom3x_UserParam& UP, uint8_t* aBuffer, int32_t& aBufSize);
  int32_t HashBuffer(const std::u16string& aErrorFile, const void* aData, uint64_t aSize,
                     uint8_t* aDigest);
  int32_t HashData(const TCCom3x_UserParam& UP, const void* aBuffer, uint32_t aBufSize,
                   int32_t aOutType, void* aHashBuffer, int32_t& aHashSize);
  // Forgets the sender key pair and every recipient key.
  void ClearCommonKeyCash();

  // ---- Signatures ----
  int32_t SignBuffer(const TCCom3x_UserParam& UP, const void* aData, int32_t aSize,
                     uint8_t* aSignData, int32_t& aSignSize);
  int32_t VerifySign(const TCCom3x_UserParam& UP, const void* aData, int32_t aSize,
                     const uint8_t* aSignData, int32_t aSignSize, std::string& aSignerName);
  static void ParseSignHead(const std::string& aHead, std::string& aVersion, std::string& aMarker,
                            std::string& aUID);

  // ---- Token information, key deletion, password callbacks (ccm3x_tokeninfo.cpp) ----
  // Sets OnPasswordRequest and OnPasswordRequestEx from the engine's
  // callbacks. While a process-wide password slot is still empty it takes
  // the value (a nil one leaves it empty) and SetPaswordForToken is
  // registered with the library.
  void SetPasswordCallbacks(const cx::THostCallback<TPassRequestFunc>& aFunc,
                            const cx::THostCallback<TPassRequestExFunc>& aFuncEx);
  void SetPasswordCallbacks(TPassRequestFunc aFunc, TPassRequestExFunc aFuncEx);
  // The process-wide password slots.
  static cx::TPasswordRequestCopies& PasswordRequestCopies();
  int32_t GetTokenID(const TCCom3x_UserParam& UP, std::string& sID);
  bool GetOneTokenInfo(const std::string& aKeyDevice, int32_t aTokenSlot, TTokenInfo& Info);
  // Records of every token present (eTokens first), or of the token with
  // that serial number only.
  int32_t GetTokensInfo(const TCCom3x_UserParam& UP, std::string& sInfo,
                        const std::string& aSerialNo);
  int32_t GetKeyDeviceInfo(const TCCom3x_UserParam& UP, std::string& sInfo);
  // The file (or token object) of the own secret key.
  int32_t GetSecKeyPath(const TCCom3x_UserParam& UP, int32_t& aTokenSlot, std::string& aSKeyPath);
  // Erases the own secret key (its file, or its object on the token) and
  // drops it from every key context of the process that cached it
  // (DropDeletedKey) before it answers 0.
  int32_t DeleteSelfKey(const TCCom3x_UserParam& UP,
                        const cx::THostCallback<TDelKeyRequestFunc>& aAskDelKeyRequest, void* aData,
                        int32_t aSize);
  // The key read from aDeleted, just erased, goes from the cache of every
  // key context of the process that holds it, so that no handle signs with
  // it again. From inside a host callback under the key load of a context
  // (the PIN request), that context's cache, and the cache of a context
  // another thread is busy with, go when the operation ends.
  static void DropDeletedKey(const TKeyOrigin& aDeleted);
  // LoadSecretKey under the secret-key cache's lock.
  int32_t LoadSecretKeyCached(const TCCom3x_CashNode& Node, const TCCom3x_UserParam& UP);

 private:
  // Envelope steps.
  int32_t GetRandomBytes(const TCCom3x_UserParam& UP, uint8_t* aBuffer, int32_t aSize);
  int32_t GostCrypt(const std::u16string& aErrorFile, int32_t aMode, bool aEncrypt,
                    const uint8_t* aKey, const uint8_t* aVector, const uint8_t* aSource,
                    uint8_t* aDest, int32_t aLength);
  int32_t GostMac(const std::u16string& aErrorFile, const uint8_t* aData, int32_t aLength,
                  const uint8_t* aKey, uint8_t* aMac);
  int32_t GostCryptInPlace(const std::u16string& aErrorFile, int32_t aMode, bool aEncrypt,
                           const uint8_t* aKey, const uint8_t* aVector, uint8_t* aData,
                           int32_t aLength, uint8_t* aMac);
  int32_t DeriveKey(const std::u16string& aErrorFile, const uint8_t* aZ, uint8_t* aKey);
  int32_t GetCommonKey(const TCCom3x_UserParam& UP, const std::string& aUID, uint8_t* aKey);
  int32_t ComputeSharedKey(const TCCom3x_UserParam& UP, const std::string& aUID, uint8_t* aKey);
  int32_t DeriveReceiveKey(const TCCom3x_UserParam& UP, const TCCom3x_CashNode& aOwn,
                           const uint8_t* aSenderValue, uint8_t* aKey);
  int32_t BuildRecipientBlocks(const TCCom3x_UserParam& UP, int32_t aMode,
                               const std::vector<std::string>& aRecipients,
                               const uint8_t* aContentKey, const uint8_t* aVector,
                               std::vector<uint8_t>& aOut);
  // Offset of the block for aOwnUID among aCount blocks from aOffset; -15
  // for a block outside the envelope, -16 when none is ours. aEnd: the
  // offset after the last block.
  static int32_t FindRecipientBlock(const uint8_t* aEnv, int64_t aSize, int64_t aOffset,
                                    int64_t aCount, const std::string& aOwnUID, int64_t& aBlock,
                                    int64_t& aEnd);

  using TNodeList = std::vector<std::pair<std::string, std::unique_ptr<TCCom3x_CashNode>>>;

  void Bind(TCCom3xDll_loader& aLoader);
  int32_t Generate_GOST2001_KeyPair(const TCCom3x_KeyGenParam& KG, uint8_t* aPKey,
                                    int32_t& aPKeySize, int32_t& aTokenSlot);
  bool KeepCachedKey(const TCCom3x_UserParam& UP) const;
  // Index of the first node of the UID in FAbonentList, -1 when none.
  int FindNode(const std::string& aUID) const;
  void AddNode(const TCCom3x_CashNode& Node);
  void ReindexNodes();
  // Drops every cached key of the UID; with aDeleteFiles its file or token
  // object goes too, except the token object aKeepObject names.
  void RemovePublicKeyFiles(const std::string& aDevice, int32_t aSlot, bool aDeleteFiles,
                            const std::string& aUID, const std::u16string& aErrorFile,
                            const std::string& aKeepObject = {});
  // Token branches of the key operations (ccm3x_token.cpp).
  int32_t WriteTokenSecretKey(const std::string& aDevice, const std::string& aKeyDir,
                              const opaque_priv_key_t& aKey, int32_t aTokenSlot,
                              const std::u16string& aErrorFile, int32_t aDeviceScanDepth);
  bool FindTokenSecretKey(const std::string& aPath, std::string& aKeyFile,
                          opaque_priv_key_t& aKey, const TCCom3x_CashNode& Node,
                          PSE_CTX* aContainer, const std::u16string& aErrorFile,
                          int32_t aDeviceScanDepth);
  // Writes a whole public-key buffer to a token object; -35 when short.
  int32_t WriteTokenPKey(const std::u16string& aErrorFile, const std::string& aName,
                         const uint8_t* aBuf, int32_t aSize, const char* aWhat);
  int32_t LoadTokenOwnKey(const TCCom3x_UserParam& UP);
  int32_t LoadTokenAbonents(const TCCom3x_UserParam& UP);
  int32_t SaveTokenAbonent(const TCCom3x_UserParam& UP, int32_t aSlot, const uint8_t* aBuf,
                           int32_t aSize, TCCom3x_CashNode& Node);
  int32_t LoadPublicKeysLocked(const TCCom3x_UserParam& UP);
  int32_t GetCurrentSelfPKeyLocked(const TCCom3x_UserParam& UP, TCCom3x_CashNode& Node,
                                   bool& aCashCreated);

  // Holds SKSection for its scope, as TEngineGuard does (or takes over a
  // hold already taken, std::adopt_lock); once the thread holds no engine
  // lock any more, makes the changes that were asked from inside a host
  // callback under it (ResetCash, ResetCash_Token_logout, DropDeletedKey:
  // RunDeferredChanges), before the call that held it returns. While an
  // exception leaves the scope they wait for the next hold to end, or the
  // end of the operation.
  class TSKHold {
   public:
    explicit TSKHold(TCCom3x_DLL& aOwner) : FHold(aOwner.SKSection) {}
    TSKHold(TCCom3x_DLL& aOwner, std::adopt_lock_t) : FHold(aOwner.SKSection, std::adopt_lock) {}
    ~TSKHold() noexcept(false);
    TSKHold(const TSKHold&) = delete;
    TSKHold& operator=(const TSKHold&) = delete;

   private:
    TCountedHold<TEngineRecursiveMutex> FHold;
  };
  // Whether a change of the cache asked now comes from inside a host
  // callback under this thread's hold of SKSection, and so has to wait for
  // the end of the operation.
  bool ResetMustWait() const { return CalledBackUnderOwnLock(SKSection); }
  // The changes of a context that wait for the end of the operation
  // (DeferUntilLocksGone), made on the contexts still in the process's
  // cache (every one for a nil context).
  enum TDeferredKind : int { kDeferredReset, kDeferredLogout, kDeferredDropKey };
  void MakeWhenLocksGone(TDeferredKind aKind);
  static void RunDeferred(void* aContext, int aKind);

  void* FEntries[kCComEntryCount] = {};

  // Secret-key cache (SKSection).
  TEngineRecursiveMutex SKSection;
  PSE_CTX* FSKContainer = nullptr;
  std::string FSKTokenPath;
  opaque_priv_key_t FSelf_SK{};
  int64_t LOKtime = 0, LRKtime = 0;  // monotonic milliseconds
  int32_t PreviousLOKtime = 0, PreviousLRKtime = 0;
  // Where the cached key was read from (empty without one).
  TKeyOrigin FSKOrigin;

  // Public-key cache (PKSection).
  TEngineRecursiveMutex PKSection;
  std::string FCurrentUID;
  std::unique_ptr<TNodeList> FAbonentList;
  // The first node of each UID in FAbonentList by its upper-case UID, so
  // that a lookup among many abonents takes no scan.
  std::unordered_map<std::string, size_t> FAbonentIndex;
  TCCom3x_CashNode FCurrentCertificate;

  // Envelope keys (FCKeySection): the context's sender key pair and the
  // keys agreed with each recipient, until ClearCommonKeyCash.
  TEngineMutex FCKeySection;
  ECGOST_DH* FDHA = nullptr;
  uint8_t FCurveKey[kPublicKeySize] = {};
  // A list, so that a key never moves to new storage unwiped.
  std::list<std::pair<std::string, std::array<uint8_t, kContentKeySize>>> FCKeyList;
};

// The key contexts of the process (the engine's cache of them): each is
// freed only when the engine library unloads (FreeContextCache).
std::vector<TCCom3x_DLL*> KeyContexts();

}  // namespace ccom
