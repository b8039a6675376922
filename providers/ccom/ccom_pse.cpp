// Key containers. A container is four records made from OpenSSL's private
// DRBG, each ending in a 4-byte check value: kek (36 bytes), masks (224),
// rand (36) and mkey (262). On disk they are four owner-only files in the
// container's folder. Private keys leave the library only wrapped under the
// container (opaque_priv_key_t): the scalar encrypted with GOST 28147-89
// (CFB) under the kek record's key, with a GOST 28147-89 MAC of the scalar
// under a key of the masks record; the MAC also serves as the vector, so a
// key of another container fails its MAC.
//
// A container is replaced as one unit: the new records are written beside
// the old ones under a ".new" name, then a commit file is written, then the
// records are renamed into place and the commit file removed. A kill before
// the commit file leaves the old container (the ".new" records are
// ignored); after it, the next read or write finishes the renames.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "RegularFile.h"
#include "SafeFile.h"
#include "ccom_core.h"
#include "ccom_error.h"

namespace ccom {

namespace {

struct RecordInfo {
  const char* tag;   // enters the check value, so records cannot be swapped
  const char* file;  // file name in the container's folder
  std::size_t size;
};

constexpr RecordInfo kRecords[4] = {
    {"kek", "kek.opq", CCOM_KEK_SIZE},
    {"masks", "masks.db3", CCOM_MASKS_SIZE},
    {"rand", "rand.opq", CCOM_RAND_SIZE},
    {"mkey", "mk.db3", CCOM_MKEY_SIZE},
};
constexpr std::size_t kCheckSize = 4;
constexpr int kGenerateSteps = 3;

std::atomic<bool> gFirstReadDone{false};

}  // namespace

}  // namespace ccom

struct ccom_pse_st {
  bool loaded = false;
  unsigned char kek[CCOM_KEK_SIZE];
  unsigned char masks[CCOM_MASKS_SIZE];
  unsigned char rand[CCOM_RAND_SIZE];
  unsigned char mkey[CCOM_MKEY_SIZE];

  unsigned char* Record(int i) {
    unsigned char* r[4] = {kek, masks, rand, mkey};
    return r[i];
  }
  void Wipe() {
    ccom::WipeSecret(kek, sizeof kek);
    ccom::WipeSecret(masks, sizeof masks);
    ccom::WipeSecret(rand, sizeof rand);
    ccom::WipeSecret(mkey, sizeof mkey);
    loaded = false;
  }
  ~ccom_pse_st() { Wipe(); }
};

struct ccom_pse_ctx_st {
  std::string path;  // 8-bit, as the caller gave it
  PSE_RAND_CALLBACK randCallback = nullptr;
  void* randUserData = nullptr;
  PSE pse;      // the loaded container
  PSE pending;  // records given by the setters, checked by PSE_CTX_read
  bool pendingSet[4] = {};
};

namespace ccom {

namespace {

void CheckValue(int which, const unsigned char* payload, std::size_t size,
                unsigned char out[kCheckSize]) {
  std::string input = kRecords[which].tag;
  input.append(reinterpret_cast<const char*>(payload), size);
  unsigned char digest[32];
  Sha256(input.data(), input.size(), digest);
  WipeSecret(input.data(), input.size());
  std::memcpy(out, digest, kCheckSize);
}

bool RecordValid(int which, const unsigned char* record) {
  std::size_t payload = kRecords[which].size - kCheckSize;
  unsigned char check[kCheckSize];
  CheckValue(which, record, payload, check);
  return std::memcmp(check, record + payload, kCheckSize) == 0;
}

void SealRecord(int which, unsigned char* record) {
  std::size_t payload = kRecords[which].size - kCheckSize;
  CheckValue(which, record, payload, record + payload);
}

PSE_CTX& Ctx(PSE_CTX* ctx) {
  Require(ctx != nullptr, kBadArgument);
  return *ctx;
}

// The container's folder in the file system's form, without a trailing
// separator.
std::string Folder(const PSE_CTX& ctx) {
  Require(!ctx.path.empty(), kBadArgument);
  std::string folder = NativePath(ctx.path);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

std::string FileOf(const std::string& folder, int which) {
  return (folder == "/" ? folder : folder + "/") + kRecords[which].file;
}

// A record written and not yet renamed into place.
std::string NewFileOf(const std::string& folder, int which) { return FileOf(folder, which) + ".new"; }

// Present while the ".new" records form the container.
std::string CommitFileOf(const std::string& folder) {
  return (folder == "/" ? folder : folder + "/") + "container.commit";
}

bool Exists(const std::string& file) {
  struct stat st;
  return lstat(file.c_str(), &st) == 0;
}

void SyncFolder(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Finishes a committed replacement that was interrupted: the remaining
// ".new" records go into place, then the commit file goes. Another process
// may be finishing it at the same time, so a record already moved is no
// error. False when a rename failed (the commit file then stays).
bool FinishCommittedWrite(const std::string& folder) {
  const std::string commit = CommitFileOf(folder);
  if (!Exists(commit)) return true;
  // Only a record that is a regular file is replaced (a link is followed to
  // its file); a device or a FIFO in its place fails the commit.
  for (int i = 0; i < 4; ++i) {
    const int err = cx::MoveFile(NewFileOf(folder, i), FileOf(folder, i), true);
    if (err != 0 && err != ENOENT) return false;
  }
  SyncFolder(folder);
  if (unlink(commit.c_str()) != 0 && errno != ENOENT) return false;
  SyncFolder(folder);
  return true;
}

// Calls the caller's random callback for one step and mixes its answer in.
void RandStep(const PSE_CTX& ctx, int step, int from) {
  if (!ctx.randCallback) return;
  unsigned char c = 0;
  RandomBytes(&c, 1);
  int answer = ctx.randCallback(int(c), step, from, ctx.randUserData);
  MixIntoRandom(&answer, sizeof answer);
}

// Reads one record file; missing or of another size: a damaged container.
void ReadRecordFile(const std::string& file, unsigned char* out, std::size_t size) {
  int64_t fileSize = 0;
  int fd = cx::OpenRegularFile(file, &fileSize);
  Require(fd >= 0, kContainer);
  bool ok = fileSize >= 0 && std::size_t(fileSize) == size;
  std::size_t done = 0;
  while (ok && done < size) {
    ssize_t r = read(fd, out + done, size - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) ok = false;
    else done += std::size_t(r);
  }
  close(fd);
  Require(ok, kContainer);
}

void FirstReadRandom(const PSE_CTX& ctx) {
  if (!gFirstReadDone.exchange(true)) RandStep(ctx, 1, 1);
}

PSE& LoadedPse(PSE* pse) {
  Require(pse != nullptr, kBadArgument);
  Require(pse->loaded, kContainer);
  return *pse;
}

const unsigned char* WrapEncKey(const PSE& pse) { return pse.kek; }
const unsigned char* WrapMacKey(const PSE& pse) { return pse.masks; }

}  // namespace

PSE_CTX* PseCtxNew() {
  ProviderOpen();
  return new PSE_CTX;
}

void PseCtxFree(PSE_CTX* ctx) noexcept { delete ctx; }

void PseCtxSetPath(PSE_CTX* ctx, const char* path, int len) {
  PSE_CTX& c = Ctx(ctx);
  Require(path != nullptr && len >= -1, kBadArgument);
  c.path = len < 0 ? std::string(path) : std::string(path, std::size_t(len));
  Require(c.path.find('\0') == std::string::npos, kBadArgument);
}

void PseCtxSetRandUserData(PSE_CTX* ctx, void* userData) { Ctx(ctx).randUserData = userData; }

void PseCtxSetRandCallback(PSE_CTX* ctx, PSE_RAND_CALLBACK callback) {
  Ctx(ctx).randCallback = callback;
}

void PseCtxGenerate(PSE_CTX* ctx) {
  PSE_CTX& c = Ctx(ctx);
  c.pse.Wipe();
  for (int step = 1; step <= kGenerateSteps; ++step) RandStep(c, step, kGenerateSteps);
  for (int i = 0; i < 4; ++i) {
    RandomBytes(c.pse.Record(i), kRecords[i].size - kCheckSize);
    SealRecord(i, c.pse.Record(i));
  }
  c.pse.loaded = true;
  SetRandInited();
}

void PseCtxWrite(PSE_CTX* ctx) {
  PSE_CTX& c = Ctx(ctx);
  Require(!c.path.empty(), kBadArgument);
  Require(c.pse.loaded, kContainer);
  if (IsTokenPath(c.path)) {
    const unsigned char* records[4];
    std::size_t sizes[4];
    for (int i = 0; i < 4; ++i) {
      records[i] = c.pse.Record(i);
      sizes[i] = kRecords[i].size;
    }
    TokenWriteContainer(c.path.c_str(), records, sizes);
    return;
  }
  std::string folder = Folder(c);
  MakeFolder(folder);
  Require(FinishCommittedWrite(folder), kFileWrite);
  for (int i = 0; i < 4; ++i)
    WriteFileAtomic(NewFileOf(folder, i), c.pse.Record(i), kRecords[i].size, true);
  WriteFileAtomic(CommitFileOf(folder), "1", 1, false);
  Require(FinishCommittedWrite(folder), kFileWrite);
}

void PseCtxRead(PSE_CTX* ctx) {
  PSE_CTX& c = Ctx(ctx);
  c.pse.Wipe();
  bool fromSetters = c.pendingSet[0] && c.pendingSet[1] && c.pendingSet[2] && c.pendingSet[3];
  PSE loaded;
  if (fromSetters) {
    for (int i = 0; i < 4; ++i)
      std::memcpy(loaded.Record(i), c.pending.Record(i), kRecords[i].size);
  } else if (Require(!c.path.empty(), kBadArgument); IsTokenPath(c.path)) {
    unsigned char* records[4];
    std::size_t sizes[4];
    for (int i = 0; i < 4; ++i) {
      records[i] = loaded.Record(i);
      sizes[i] = kRecords[i].size;
    }
    TokenReadContainer(c.path.c_str(), records, sizes);
  } else {
    std::string folder = Folder(c);
    // A committed replacement is finished first when the folder allows it;
    // when it does not, its records are read where they are.
    const bool committed = !FinishCommittedWrite(folder) && Exists(CommitFileOf(folder));
    for (int i = 0; i < 4; ++i) {
      if (committed && Exists(NewFileOf(folder, i)))
        ReadRecordFile(NewFileOf(folder, i), loaded.Record(i), kRecords[i].size);
      else
        ReadRecordFile(FileOf(folder, i), loaded.Record(i), kRecords[i].size);
    }
  }
  for (int i = 0; i < 4; ++i) Require(RecordValid(i, loaded.Record(i)), kContainer);
  FirstReadRandom(c);
  for (int i = 0; i < 4; ++i) std::memcpy(c.pse.Record(i), loaded.Record(i), kRecords[i].size);
  c.pse.loaded = true;
  SetRandInited();
}

PSE* PseCtxGetPse(PSE_CTX* ctx) {
  PSE_CTX& c = Ctx(ctx);
  Require(c.pse.loaded, kContainer);
  return &c.pse;
}

void PseCtxGetRecord(PSE_CTX* ctx, Record which, void* buf, int* len) {
  PSE_CTX& c = Ctx(ctx);
  int i = int(which);
  int size = int(kRecords[i].size);
  Require(len != nullptr, kBadArgument);
  Require(c.pse.loaded, kContainer);
  if (buf == nullptr) {
    *len = size;
    return;
  }
  if (*len < size) {
    *len = size;
    Fail(kBadArgument);
  }
  std::memcpy(buf, c.pse.Record(i), std::size_t(size));
  *len = size;
}

void PseCtxSetRecord(PSE_CTX* ctx, Record which, const void* buf, int len) {
  PSE_CTX& c = Ctx(ctx);
  int i = int(which);
  Require(buf != nullptr && len == int(kRecords[i].size), kBadArgument);
  std::memcpy(c.pending.Record(i), buf, kRecords[i].size);
  c.pendingSet[i] = true;
}

void PseWrapKey(PSE* pse, const Scalar& s, opaque_priv_key_t& out) {
  PSE& p = LoadedPse(pse);
  unsigned char mac[4];
  MacGost89(WrapMacKey(p), s.d, sizeof s.d, mac);
  unsigned char iv[8];
  std::memcpy(iv, mac, 4);
  std::memcpy(iv + 4, mac, 4);
  CfbGost89(true, WrapEncKey(p), iv, s.d, out.priv, sizeof out.priv);
  std::memcpy(out.mac, mac, 4);
}

void PseUnwrapKey(PSE* pse, const opaque_priv_key_t& in, Scalar& s) {
  PSE& p = LoadedPse(pse);
  unsigned char iv[8];
  std::memcpy(iv, in.mac, 4);
  std::memcpy(iv + 4, in.mac, 4);
  CfbGost89(false, WrapEncKey(p), iv, in.priv, s.d, sizeof s.d);
  unsigned char mac[4];
  MacGost89(WrapMacKey(p), s.d, sizeof s.d, mac);
  if (std::memcmp(mac, in.mac, 4) != 0) {
    WipeSecret(s.d, sizeof s.d);
    Fail(kKeyMismatch);
  }
}

}  // namespace ccom
