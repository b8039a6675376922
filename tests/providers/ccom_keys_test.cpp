// Key containers, GOST R 34.10-2001 keys, signatures and key agreement of
// ccom.so, checked with the openssl command line and the GOST engine.
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstring>

#include "ccom_test_util.h"

namespace ccomtest {
namespace {

// The entry points of one loaded library.
struct Api {
  explicit Api(const Library& lib)
#define CCOM_MEMBER_INIT(name) name(lib.Get<decltype(::name)>(#name))
      : CCOM_MEMBER_INIT(PSE_CTX_new), CCOM_MEMBER_INIT(PSE_CTX_free),
        CCOM_MEMBER_INIT(PSE_CTX_set_path), CCOM_MEMBER_INIT(PSE_CTX_set_rand_user_data),
        CCOM_MEMBER_INIT(PSE_CTX_set_rand_callback), CCOM_MEMBER_INIT(PSE_CTX_generate),
        CCOM_MEMBER_INIT(PSE_CTX_write), CCOM_MEMBER_INIT(PSE_CTX_read),
        CCOM_MEMBER_INIT(PSE_CTX_get_pse), CCOM_MEMBER_INIT(PSE_rand_inited),
        CCOM_MEMBER_INIT(RAND_bytes), CCOM_MEMBER_INIT(PSE_CTX_get_kek),
        CCOM_MEMBER_INIT(PSE_CTX_get_masks), CCOM_MEMBER_INIT(PSE_CTX_get_rand),
        CCOM_MEMBER_INIT(PSE_CTX_get_mkey), CCOM_MEMBER_INIT(PSE_CTX_set_kek),
        CCOM_MEMBER_INIT(PSE_CTX_set_masks), CCOM_MEMBER_INIT(PSE_CTX_set_rand),
        CCOM_MEMBER_INIT(PSE_CTX_set_mkey), CCOM_MEMBER_INIT(ECGOST_generate_key),
        CCOM_MEMBER_INIT(ECGOST_generate_public_key), CCOM_MEMBER_INIT(ECGOST_SIGN_new),
        CCOM_MEMBER_INIT(ECGOST_SIGN_free), CCOM_MEMBER_INIT(ECGOST_update),
        CCOM_MEMBER_INIT(ECGOST_sign_init), CCOM_MEMBER_INIT(ECGOST_sign_final),
        CCOM_MEMBER_INIT(ECGOST_verify_init), CCOM_MEMBER_INIT(ECGOST_verify_final),
        CCOM_MEMBER_INIT(ECGOST_DH_new), CCOM_MEMBER_INIT(ECGOST_DH_free),
        CCOM_MEMBER_INIT(ECGOST_DH_generate_key), CCOM_MEMBER_INIT(ECGOST_DH_compute_key),
        CCOM_MEMBER_INIT(ERR_get_last_error), CCOM_MEMBER_INIT(CADB_read_file),
        CCOM_MEMBER_INIT(CADB_write_file), CCOM_MEMBER_INIT(CADB_file_exists),
        CCOM_MEMBER_INIT(CADB_access), CCOM_MEMBER_INIT(CADB_erase_file),
        CCOM_MEMBER_INIT(CADB_rmdir), CCOM_MEMBER_INIT(CADB_token_get_id),
        CCOM_MEMBER_INIT(CCOM_TokenSetPasswordCallback) {}
#undef CCOM_MEMBER_INIT
#define CCOM_MEMBER(name) decltype(::name)* name
  CCOM_MEMBER(PSE_CTX_new);
  CCOM_MEMBER(PSE_CTX_free);
  CCOM_MEMBER(PSE_CTX_set_path);
  CCOM_MEMBER(PSE_CTX_set_rand_user_data);
  CCOM_MEMBER(PSE_CTX_set_rand_callback);
  CCOM_MEMBER(PSE_CTX_generate);
  CCOM_MEMBER(PSE_CTX_write);
  CCOM_MEMBER(PSE_CTX_read);
  CCOM_MEMBER(PSE_CTX_get_pse);
  CCOM_MEMBER(PSE_rand_inited);
  CCOM_MEMBER(RAND_bytes);
  CCOM_MEMBER(PSE_CTX_get_kek);
  CCOM_MEMBER(PSE_CTX_get_masks);
  CCOM_MEMBER(PSE_CTX_get_rand);
  CCOM_MEMBER(PSE_CTX_get_mkey);
  CCOM_MEMBER(PSE_CTX_set_kek);
  CCOM_MEMBER(PSE_CTX_set_masks);
  CCOM_MEMBER(PSE_CTX_set_rand);
  CCOM_MEMBER(PSE_CTX_set_mkey);
  CCOM_MEMBER(ECGOST_generate_key);
  CCOM_MEMBER(ECGOST_generate_public_key);
  CCOM_MEMBER(ECGOST_SIGN_new);
  CCOM_MEMBER(ECGOST_SIGN_free);
  CCOM_MEMBER(ECGOST_update);
  CCOM_MEMBER(ECGOST_sign_init);
  CCOM_MEMBER(ECGOST_sign_final);
  CCOM_MEMBER(ECGOST_verify_init);
  CCOM_MEMBER(ECGOST_verify_final);
  CCOM_MEMBER(ECGOST_DH_new);
  CCOM_MEMBER(ECGOST_DH_free);
  CCOM_MEMBER(ECGOST_DH_generate_key);
  CCOM_MEMBER(ECGOST_DH_compute_key);
  CCOM_MEMBER(ERR_get_last_error);
  CCOM_MEMBER(CADB_read_file);
  CCOM_MEMBER(CADB_write_file);
  CCOM_MEMBER(CADB_file_exists);
  CCOM_MEMBER(CADB_access);
  CCOM_MEMBER(CADB_erase_file);
  CCOM_MEMBER(CADB_rmdir);
  CCOM_MEMBER(CADB_token_get_id);
  CCOM_MEMBER(CCOM_TokenSetPasswordCallback);
#undef CCOM_MEMBER
};

struct RandCalls {
  std::vector<std::pair<int, int>> steps;  // (step, from)
};

int CCOM_CALL RecordRandStep(int c, int step, int from, void* user) {
  static_cast<RandCalls*>(user)->steps.push_back({step, from});
  return c;
}

class CcomKeys : public ::testing::Test {
 protected:
  Library lib;
  Api api{lib};
  cxtest::TTempFolder tmp;

  unsigned long Code() { return api.ERR_get_last_error(); }

  // A new container written to folder (8-bit path, any separator).
  PSE_CTX* NewContainer(const std::string& folder, RandCalls* calls = nullptr) {
    PSE_CTX* ctx = api.PSE_CTX_new();
    EXPECT_NE(ctx, nullptr);
    EXPECT_EQ(api.PSE_CTX_set_path(ctx, folder.c_str(), -1), 1);
    EXPECT_EQ(api.PSE_CTX_set_rand_user_data(ctx, calls), 1);
    EXPECT_EQ(api.PSE_CTX_set_rand_callback(ctx, calls ? RecordRandStep : nullptr), 1);
    EXPECT_EQ(api.PSE_CTX_generate(ctx), 1);
    EXPECT_EQ(api.PSE_CTX_write(ctx), 1);
    return ctx;
  }

  PSE_CTX* ReadContainer(const std::string& folder) {
    PSE_CTX* ctx = api.PSE_CTX_new();
    EXPECT_EQ(api.PSE_CTX_set_path(ctx, folder.c_str(), -1), 1);
    return ctx;
  }

  void NewKey(PSE_CTX* ctx, opaque_priv_key_t& key, unsigned char pub[65]) {
    int len = 65;
    ASSERT_EQ(api.ECGOST_generate_key(api.PSE_CTX_get_pse(ctx), 11, &key, pub, &len, 0), 1);
    EXPECT_EQ(len, 65);
    EXPECT_EQ(pub[0], 0x04);
  }

  Bytes Sign(PSE_CTX* ctx, const opaque_priv_key_t& key, const Bytes& data) {
    ECGOST_SIGN* s = api.ECGOST_SIGN_new();
    EXPECT_EQ(api.ECGOST_sign_init(s, api.PSE_CTX_get_pse(ctx), 11, &key, 21, nullptr, 0), 1);
    // In two parts, as a caller that streams its data.
    std::size_t half = data.size() / 2;
    EXPECT_EQ(api.ECGOST_update(s, data.data(), int(half)), 1);
    EXPECT_EQ(api.ECGOST_update(s, data.data() + half, int(data.size() - half)), 1);
    Bytes sig(64);
    int len = 64;
    EXPECT_EQ(api.ECGOST_sign_final(s, sig.data(), &len), 1);
    EXPECT_EQ(len, 64);
    api.ECGOST_SIGN_free(s);
    return sig;
  }

  int Verify(const unsigned char pub[65], const Bytes& data, const Bytes& sig) {
    ECGOST_SIGN* s = api.ECGOST_SIGN_new();
    EXPECT_EQ(api.ECGOST_verify_init(s, 11, pub, 21, nullptr), 1);
    EXPECT_EQ(api.ECGOST_update(s, data.data(), int(data.size())), 1);
    int r = api.ECGOST_verify_final(s, sig.data(), int(sig.size()));
    api.ECGOST_SIGN_free(s);
    return r;
  }

  std::string OpensslKey(const std::string& name) {
    std::string file = tmp / name;
    Shell("openssl genpkey -engine gost -algorithm gost2001 -pkeyopt paramset:A -out " + file);
    return file;
  }

  // A key made by openssl: its file and its 65-byte public key.
  struct Peer {
    std::string file;
    Bytes pub;
  };
  Peer OpensslPeer(const std::string& name) {
    Peer p{OpensslKey(name + ".pem"), {}};
    p.pub = PublicKeyOfOpensslKey(p.file, tmp / (name + ".der"));
    EXPECT_EQ(p.pub.size(), 65u);
    return p;
  }

  // A container written to folder and a key made in it.
  struct OwnKey {
    PSE_CTX* ctx;
    opaque_priv_key_t key;
    unsigned char pub[65];
  };
  OwnKey NewKeyIn(const std::string& folder) {
    OwnKey k{NewContainer(folder), {}, {}};
    NewKey(k.ctx, k.key, k.pub);
    return k;
  }
};

TEST_F(CcomKeys, RandomBytesOnlyOnceAContainerWasMadeOrRead) {
  // This test is the first use of the library in its process.
  unsigned char buf[16];
  EXPECT_EQ(api.PSE_rand_inited(), 0);
  EXPECT_EQ(api.RAND_bytes(buf, 16), 0);
  EXPECT_EQ(Code(), 4u);
  RandCalls calls;
  PSE_CTX* ctx = NewContainer(tmp / "keys", &calls);
  EXPECT_EQ(calls.steps, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}}));
  EXPECT_NE(api.PSE_rand_inited(), 0);
  unsigned char a[16] = {}, b[16] = {};
  EXPECT_EQ(api.RAND_bytes(a, 16), 16);
  EXPECT_EQ(api.RAND_bytes(b, 16), 16);
  EXPECT_NE(std::memcmp(a, b, 16), 0);
  EXPECT_EQ(api.RAND_bytes(a, -1), 0);
  EXPECT_EQ(Code(), 1u);
  // The process's first read calls the callback once, step 1 of 1; later
  // reads do not.
  for (int round = 0; round < 2; ++round) {
    RandCalls readCalls;
    PSE_CTX* r = ReadContainer(tmp / "keys");
    api.PSE_CTX_set_rand_user_data(r, &readCalls);
    api.PSE_CTX_set_rand_callback(r, RecordRandStep);
    EXPECT_EQ(api.PSE_CTX_read(r), 1);
    EXPECT_EQ(readCalls.steps.size(), round == 0 ? 1u : 0u);
    if (round == 0) {
      EXPECT_EQ(readCalls.steps[0], (std::pair<int, int>{1, 1}));
    }
    api.PSE_CTX_free(r);
  }
  api.PSE_CTX_free(ctx);
}

TEST_F(CcomKeys, ContainerFilesAreOwnerOnly) {
  // A folder the library creates (with a missing parent) is 0700; files
  // are 0600; a folder that exists keeps its mode.
  std::string created = tmp / "new/sub";
  api.PSE_CTX_free(NewContainer(tmp.Path() + "\\new\\sub\\"));
  EXPECT_EQ(FileMode(created), 0700);
  EXPECT_EQ(FileMode(tmp / "new"), 0700);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(created)) {
    ++files;
    EXPECT_EQ(FileMode(entry.path().string()), 0600) << entry.path();
  }
  EXPECT_EQ(files, 4);
  std::string existing = tmp / "media";
  ASSERT_EQ(mkdir(existing.c_str(), 0755), 0);
  chmod(existing.c_str(), 0755);
  api.PSE_CTX_free(NewContainer(existing));
  EXPECT_EQ(FileMode(existing), 0755);
  // Total sizes of the four records.
  std::uintmax_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(existing)) total += entry.file_size();
  EXPECT_EQ(total, 36u + 224u + 36u + 262u);
}

TEST_F(CcomKeys, KeyReadWithOpensslAndSignaturesBothWays) {
  OwnKey own = NewKeyIn(tmp / "keys");
  PSE_CTX* ctx = own.ctx;
  const opaque_priv_key_t& key = own.key;
  const unsigned char* pub = own.pub;
  // The public key as PEM reads with openssl and re-encodes to the same key.
  WriteFile(tmp / "pub.pem", PublicKeyPem(pub));
  int status = -1;
  std::string text = Shell("openssl pkey -engine gost -pubin -in " + tmp / "pub.pem" + " -text -noout", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(text.find("id-GostR3410-2001-CryptoPro-A-ParamSet"), std::string::npos) << text;
  // Our signature over 1000 bytes verifies with openssl.
  Bytes data = Pattern(1000, 3);
  WriteFile(tmp / "data", data);
  Bytes sig = Sign(ctx, key, data);
  WriteFile(tmp / "sig", sig);
  std::string out = Shell("openssl dgst -engine gost -md_gost94 -verify " + tmp / "pub.pem" +
                        " -signature " + tmp / "sig" + " " + tmp / "data");
  EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;
  EXPECT_EQ(Verify(pub, data, sig), 1);
  // A signature by an openssl key verifies here; one changed byte of the
  // data or of the signature fails with code 7.
  Peer peer = OpensslPeer("k");
  const std::string& theirKey = peer.file;
  const Bytes& theirPub = peer.pub;
  ASSERT_EQ(theirPub.size(), 65u);
  Shell("openssl dgst -engine gost -md_gost94 -sign " + theirKey + " -out " + tmp / "sig2" + " " + tmp / "data");
  Bytes theirSig = ReadFile(tmp / "sig2");
  ASSERT_EQ(theirSig.size(), 64u);
  EXPECT_EQ(Verify(theirPub.data(), data, theirSig), 1);
  Bytes changed = data;
  changed[500] ^= 1;
  EXPECT_EQ(Verify(theirPub.data(), changed, theirSig), 0);
  EXPECT_EQ(Code(), 7u);
  Bytes badSig = theirSig;
  badSig[10] ^= 0x80;
  EXPECT_EQ(Verify(theirPub.data(), data, badSig), 0);
  EXPECT_EQ(Code(), 7u);
  Bytes shortSig(theirSig.begin(), theirSig.end() - 1);
  EXPECT_EQ(Verify(theirPub.data(), data, shortSig), 0);
  EXPECT_EQ(Code(), 7u);
  // Too small a signature buffer: nothing written, the size needed.
  ECGOST_SIGN* s = api.ECGOST_SIGN_new();
  ASSERT_EQ(api.ECGOST_sign_init(s, api.PSE_CTX_get_pse(ctx), 11, &key, 21, nullptr, 0), 1);
  unsigned char small[64] = {};
  int len = 63;
  EXPECT_EQ(api.ECGOST_sign_final(s, small, &len), 0);
  EXPECT_EQ(len, 64);
  EXPECT_EQ(Code(), 1u);
  api.ECGOST_SIGN_free(s);
  api.PSE_CTX_free(ctx);
}

// The library hashes what it signs with the system's own GOST R 34.11-94:
// its signatures stay md_gost94 signatures for every size, the empty
// message included, in whatever pieces the data comes, and it verifies
// md_gost94 signatures made by openssl.
TEST_F(CcomKeys, SignaturesOfEverySizeAreMdGost94Signatures) {
  OwnKey own = NewKeyIn(tmp / "keys");
  WriteFile(tmp / "pub.pem", PublicKeyPem(own.pub));
  Peer peer = OpensslPeer("k");
  ASSERT_EQ(peer.pub.size(), 65u);
  auto opensslVerifies = [&](const Bytes& sig) {
    WriteFile(tmp / "sig", sig);
    return Shell("openssl dgst -engine gost -md_gost94 -verify " + tmp / "pub.pem" + " -signature " +
                 tmp / "sig" + " " + tmp / "data")
               .find("Verified OK") != std::string::npos;
  };
  for (std::size_t size : {0u, 1u, 2u, 31u, 32u, 33u, 63u, 64u, 65u, 1000u, 4097u, 65543u,
                           1u << 20}) {
    const Bytes data = Pattern(size, unsigned(size) + 5);
    WriteFile(tmp / "data", data);
    const Bytes ours = Sign(own.ctx, own.key, data);
    EXPECT_TRUE(opensslVerifies(ours)) << size;
    EXPECT_EQ(Verify(own.pub, data, ours), 1) << size;
    Shell("openssl dgst -engine gost -md_gost94 -sign " + peer.file + " -out " + tmp / "sig2" + " " +
          tmp / "data");
    const Bytes theirs = ReadFile(tmp / "sig2");
    ASSERT_EQ(theirs.size(), 64u) << size;
    EXPECT_EQ(Verify(peer.pub.data(), data, theirs), 1) << size;
    if (size == 0) continue;
    Bytes changed = data;
    changed[size / 2] ^= 0x01;
    EXPECT_EQ(Verify(peer.pub.data(), changed, theirs), 0) << size;
    EXPECT_EQ(Code(), 7u);
  }
  // Fed one byte at a time, across block boundaries.
  const Bytes data = Pattern(97, 11);
  WriteFile(tmp / "data", data);
  ECGOST_SIGN* s = api.ECGOST_SIGN_new();
  ASSERT_EQ(api.ECGOST_sign_init(s, api.PSE_CTX_get_pse(own.ctx), 11, &own.key, 21, nullptr, 0), 1);
  for (unsigned char b : data) EXPECT_EQ(api.ECGOST_update(s, &b, 1), 1);
  Bytes sig(64);
  int len = 64;
  EXPECT_EQ(api.ECGOST_sign_final(s, sig.data(), &len), 1);
  api.ECGOST_SIGN_free(s);
  EXPECT_TRUE(opensslVerifies(sig));
  api.PSE_CTX_free(own.ctx);
}

TEST_F(CcomKeys, KeyAgreementEqualsOpensslDerive) {
  OwnKey own = NewKeyIn(tmp / "keys");
  PSE_CTX* ctx = own.ctx;
  const opaque_priv_key_t& key = own.key;
  const unsigned char* pub = own.pub;
  Peer peer = OpensslPeer("peer");
  const std::string& theirKey = peer.file;
  const Bytes& theirPub = peer.pub;
  ASSERT_EQ(theirPub.size(), 65u);
  auto opensslDerive = [&](const unsigned char ourPub[65]) {
    WriteFile(tmp / "our.pem", PublicKeyPem(ourPub));
    Shell("openssl pkeyutl -engine gost -derive -inkey " + theirKey + " -peerkey " + tmp / "our.pem" +
        " -pkeyopt ukmhex:0100000000000000 -out " + tmp / "z");
    return Hex(ReadFile(tmp / "z"));
  };
  // The container's key pair.
  ECGOST_DH* dh = api.ECGOST_DH_new(11);
  ASSERT_NE(dh, nullptr);
  unsigned char value[65];
  int len = 65;
  ASSERT_EQ(api.ECGOST_DH_generate_key(dh, api.PSE_CTX_get_pse(ctx), &key, pub, value, &len, 0), 1);
  EXPECT_EQ(std::memcmp(value, pub, 65), 0);
  unsigned char z[32];
  len = 32;
  ASSERT_EQ(api.ECGOST_DH_compute_key(dh, theirPub.data(), z, &len), 1);
  EXPECT_EQ(len, 32);
  EXPECT_EQ(Hex(z, 32), opensslDerive(pub));
  api.ECGOST_DH_free(dh);
  // A fresh pair (pse, key and public key all nil).
  dh = api.ECGOST_DH_new(11);
  len = 65;
  ASSERT_EQ(api.ECGOST_DH_generate_key(dh, nullptr, nullptr, nullptr, value, &len, 0), 1);
  len = 32;
  ASSERT_EQ(api.ECGOST_DH_compute_key(dh, theirPub.data(), z, &len), 1);
  EXPECT_EQ(Hex(z, 32), opensslDerive(value));
  api.ECGOST_DH_free(dh);
  // A public key given with the container's key that is not its own.
  dh = api.ECGOST_DH_new(11);
  len = 65;
  EXPECT_EQ(api.ECGOST_DH_generate_key(dh, api.PSE_CTX_get_pse(ctx), &key, theirPub.data(), value, &len, 0), 0);
  EXPECT_EQ(Code(), 19u);
  api.ECGOST_DH_free(dh);
  api.PSE_CTX_free(ctx);
}

TEST_F(CcomKeys, ReadCloneAndKeysOfAnotherContainer) {
  OwnKey own = NewKeyIn(tmp / "keys");
  PSE_CTX* ctx = own.ctx;
  const opaque_priv_key_t& key = own.key;
  const unsigned char* pub = own.pub;
  auto publicOf = [&](PSE_CTX* c, const opaque_priv_key_t& k) {
    unsigned char out[65] = {};
    int len = 65;
    EXPECT_EQ(api.ECGOST_generate_public_key(api.PSE_CTX_get_pse(c), 11, &k, out, &len, 0), 1);
    return Hex(out, 65);
  };
  // Read in a fresh context, by a path with backslashes.
  std::string backslashed = tmp.Path();
  for (char& c : backslashed) c = c == '/' ? '\\' : c;
  PSE_CTX* fresh = ReadContainer(backslashed + "\\keys\\");
  ASSERT_EQ(api.PSE_CTX_read(fresh), 1);
  EXPECT_EQ(publicOf(fresh, key), Hex(pub, 65));
  // A clone through the get/set pairs, checked in memory.
  unsigned char kek[36], masks[224], rnd[36], mkey[262];
  int kekLen = 36, masksLen = 224, rndLen = 36, mkeyLen = 262;
  int needed = 0;
  ASSERT_EQ(api.PSE_CTX_get_masks(fresh, nullptr, &needed), 1);
  EXPECT_EQ(needed, 224);
  needed = 223;
  EXPECT_EQ(api.PSE_CTX_get_masks(fresh, masks, &needed), 0);
  EXPECT_EQ(needed, 224);
  ASSERT_EQ(api.PSE_CTX_get_kek(fresh, kek, &kekLen), 1);
  ASSERT_EQ(api.PSE_CTX_get_masks(fresh, masks, &masksLen), 1);
  ASSERT_EQ(api.PSE_CTX_get_rand(fresh, rnd, &rndLen), 1);
  ASSERT_EQ(api.PSE_CTX_get_mkey(fresh, mkey, &mkeyLen), 1);
  EXPECT_EQ(kekLen + masksLen + rndLen + mkeyLen, 36 + 224 + 36 + 262);
  PSE_CTX* clone = api.PSE_CTX_new();
  ASSERT_EQ(api.PSE_CTX_set_kek(clone, kek, kekLen), 1);
  ASSERT_EQ(api.PSE_CTX_set_masks(clone, masks, masksLen), 1);
  ASSERT_EQ(api.PSE_CTX_set_rand(clone, rnd, rndLen), 1);
  ASSERT_EQ(api.PSE_CTX_set_mkey(clone, mkey, mkeyLen), 1);
  ASSERT_EQ(api.PSE_CTX_read(clone), 1);
  EXPECT_EQ(publicOf(clone, key), Hex(pub, 65));
  // A damaged record given to a clone: code 5.
  PSE_CTX* damaged = api.PSE_CTX_new();
  mkey[100] ^= 1;
  api.PSE_CTX_set_kek(damaged, kek, kekLen);
  api.PSE_CTX_set_masks(damaged, masks, masksLen);
  api.PSE_CTX_set_rand(damaged, rnd, rndLen);
  api.PSE_CTX_set_mkey(damaged, mkey, mkeyLen);
  EXPECT_EQ(api.PSE_CTX_read(damaged), 0);
  EXPECT_EQ(Code(), 5u);
  EXPECT_EQ(api.PSE_CTX_get_pse(damaged), nullptr);
  EXPECT_EQ(api.PSE_CTX_set_kek(damaged, kek, 35), 0);
  EXPECT_EQ(Code(), 1u);
  // The key of another container: code 19, for every use.
  PSE_CTX* other = NewContainer(tmp / "other");
  unsigned char out[65];
  int len = 65;
  EXPECT_EQ(api.ECGOST_generate_public_key(api.PSE_CTX_get_pse(other), 11, &key, out, &len, 0), 0);
  EXPECT_EQ(Code(), 19u);
  ECGOST_SIGN* s = api.ECGOST_SIGN_new();
  EXPECT_EQ(api.ECGOST_sign_init(s, api.PSE_CTX_get_pse(other), 11, &key, 21, nullptr, 0), 0);
  EXPECT_EQ(Code(), 19u);
  api.ECGOST_SIGN_free(s);
  // A changed byte of the key: code 19 too.
  opaque_priv_key_t broken = key;
  broken.priv[0] ^= 1;
  EXPECT_EQ(api.ECGOST_generate_public_key(api.PSE_CTX_get_pse(ctx), 11, &broken, out, &len, 0), 0);
  EXPECT_EQ(Code(), 19u);
  // Unknown algorithm identifiers.
  EXPECT_EQ(api.ECGOST_generate_public_key(api.PSE_CTX_get_pse(ctx), 12, &key, out, &len, 0), 0);
  EXPECT_EQ(Code(), 13u);
  s = api.ECGOST_SIGN_new();
  EXPECT_EQ(api.ECGOST_sign_init(s, api.PSE_CTX_get_pse(ctx), 11, &key, 22, nullptr, 0), 0);
  EXPECT_EQ(Code(), 13u);
  api.ECGOST_SIGN_free(s);
  for (PSE_CTX* c : {ctx, fresh, clone, damaged, other}) api.PSE_CTX_free(c);
}

TEST_F(CcomKeys, MissingOrDamagedContainerFiles) {
  ASSERT_EQ(mkdir((tmp / "empty").c_str(), 0700), 0);
  PSE_CTX* ctx = ReadContainer(tmp / "empty");
  EXPECT_EQ(api.PSE_CTX_read(ctx), 0);
  EXPECT_EQ(Code(), 5u);
  EXPECT_EQ(api.PSE_CTX_get_pse(ctx), nullptr);
  api.PSE_CTX_free(ctx);
  ctx = ReadContainer(tmp / "absent");
  EXPECT_EQ(api.PSE_CTX_read(ctx), 0);
  EXPECT_EQ(Code(), 5u);
  api.PSE_CTX_free(ctx);
  api.PSE_CTX_free(NewContainer(tmp / "keys"));
  for (const auto& entry : std::filesystem::directory_iterator(tmp / "keys")) {
    std::string file = entry.path().string();
    Bytes good = ReadFile(file);
    for (int damage = 0; damage < 2; ++damage) {
      Bytes bad = good;
      if (damage == 0) bad.back() ^= 1;  // check value
      else bad.pop_back();               // length
      WriteFile(file, bad);
      ctx = ReadContainer(tmp / "keys");
      EXPECT_EQ(api.PSE_CTX_read(ctx), 0) << file << " " << damage;
      EXPECT_EQ(Code(), 5u);
      api.PSE_CTX_free(ctx);
    }
    WriteFile(file, good);
  }
  ctx = ReadContainer(tmp / "keys");
  EXPECT_EQ(api.PSE_CTX_read(ctx), 1);
  api.PSE_CTX_free(ctx);
}

// A container replaced over and over by a child killed at random moments:
// after every kill the folder reads as a whole container, the one it held
// before or one the child made, never records of two.
TEST_F(CcomKeys, KilledReplacementLeavesOldOrNewContainer) {
  const std::string folder = tmp / "keys";
  const std::string made = tmp / "made";
  ASSERT_EQ(mkdir(made.c_str(), 0700), 0);
  auto records = [&](PSE_CTX* ctx) {
    Bytes all;
    for (auto get : {api.PSE_CTX_get_kek, api.PSE_CTX_get_masks, api.PSE_CTX_get_rand,
                     api.PSE_CTX_get_mkey}) {
      unsigned char buf[512];
      int len = sizeof buf;
      EXPECT_EQ(get(ctx, buf, &len), 1);
      all.insert(all.end(), buf, buf + len);
    }
    return all;
  };
  // How long one replacement takes here (the machine may be busy): kills
  // are spread over a few of them.
  api.PSE_CTX_free(NewContainer(folder));
  const auto before = std::chrono::steady_clock::now();
  PSE_CTX* first = NewContainer(folder);
  long span = long(3 * std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - before)
                                 .count() +
                         20000);
  Bytes current = records(first);
  api.PSE_CTX_free(first);

  srand(unsigned(getpid()));
  const auto start = std::chrono::steady_clock::now();
  int rounds = 0, replaced = 0;
  // At least 20 rounds however slow the machine, then as many as a few
  // seconds allow.
  for (; rounds < 300 &&
         (rounds < 20 || std::chrono::steady_clock::now() - start < std::chrono::seconds(8));
       ++rounds) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Each container is noted under made/ before it is written.
      for (int n = 0;; ++n) {
        PSE_CTX* ctx = api.PSE_CTX_new();
        if (!ctx || api.PSE_CTX_set_path(ctx, folder.c_str(), -1) != 1 ||
            api.PSE_CTX_generate(ctx) != 1)
          _exit(3);
        const Bytes r = records(ctx);
        const std::string note = made + "/" + std::to_string(n);
        FILE* f = fopen((note + ".tmp").c_str(), "wb");
        if (!f || fwrite(r.data(), 1, r.size(), f) != r.size() || fflush(f) != 0 ||
            fsync(fileno(f)) != 0 || fclose(f) != 0 ||
            rename((note + ".tmp").c_str(), note.c_str()) != 0)
          _exit(4);
        if (api.PSE_CTX_write(ctx) != 1) _exit(5);
        api.PSE_CTX_free(ctx);
      }
    }
    // Every fourth round waits until a replacement has been finished (the
    // child has noted the container after it): the span may still be too
    // short for one on a machine that has become busier.
    if (rounds % 4 == 3) {
      siginfo_t ended{};
      while (!std::filesystem::exists(made + "/1") &&
             waitid(P_PID, id_t(child), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == 0)
        usleep(1000);
    }
    // Kills land before, within and after replacements.
    usleep(useconds_t(rand() % span));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << WEXITSTATUS(status);

    PSE_CTX* ctx = ReadContainer(folder);
    ASSERT_EQ(api.PSE_CTX_read(ctx), 1) << "round " << rounds;
    const Bytes now = records(ctx);
    api.PSE_CTX_free(ctx);
    bool known = now == current;
    for (const auto& entry : std::filesystem::directory_iterator(made)) {
      if (!known && entry.path().extension() != ".tmp" && ReadFile(entry.path()) == now) known = true;
      std::filesystem::remove(entry.path());
    }
    ASSERT_TRUE(known) << "round " << rounds << ": records of different containers";
    if (now != current) {
      ++replaced;
    } else if (span < 4000000) {
      // No replacement was finished before the kill: the machine is slower
      // now than when the span was measured (other processes started), so
      // kills spread over a longer time.
      span += span / 2;
    }
    current = now;
  }
  std::printf("%d rounds, %d with a new container\n", rounds, replaced);
  EXPECT_GT(replaced, 0);
}

TEST_F(CcomKeys, FilesOfTheCallers) {
  std::string name = tmp.Path() + "\\obj";  // 8-bit path, backslash
  Bytes data = Pattern(100, 9);
  EXPECT_EQ(api.CADB_file_exists(name.c_str()), 0);
  EXPECT_EQ(api.CADB_access(name.c_str(), 4), 0);
  EXPECT_EQ(api.CADB_write_file(name.c_str(), data.data(), 100), 100);
  EXPECT_EQ(FileMode(tmp / "obj"), 0600);
  EXPECT_EQ(api.CADB_file_exists(name.c_str()), 1);
  EXPECT_NE(api.CADB_access(name.c_str(), 6), 0);
  Bytes back(100);
  EXPECT_EQ(api.CADB_read_file(name.c_str(), back.data(), 100), 100);
  EXPECT_EQ(back, data);
  // A file larger than the buffer is not cut.
  EXPECT_LT(api.CADB_read_file(name.c_str(), back.data(), 99), 1);
  EXPECT_EQ(Code(), 90u);
  EXPECT_EQ(api.CADB_erase_file(name.c_str()), 1);
  EXPECT_LT(api.CADB_read_file(name.c_str(), back.data(), 100), 1);
  EXPECT_EQ(Code(), 25u);
  EXPECT_LT(api.CADB_erase_file(name.c_str()), 1);
  ASSERT_EQ(mkdir((tmp / "dir").c_str(), 0700), 0);
  EXPECT_NE(api.CADB_rmdir((tmp / "dir").c_str(), 0), 0);
  EXPECT_FALSE(std::filesystem::exists(tmp / "dir"));
  // Token objects without a module for the device: code 28 (the token
  // store itself is tested against SoftHSM2 in ccom_token_test).
  setenv("CX_LIBRARY_ALIASES", "eTPKCS11.dll=/nonexistent/a.so;rtPKCS11ECP.dll=/nonexistent/b.so",
         1);
  for (const char* token : {"ETOKEN0:/AAAA/DDDD/0001", "rutoken1:\\AAAA", "ETOKEN:/"}) {
    EXPECT_LT(api.CADB_read_file(token, back.data(), 100), 1) << token;
    EXPECT_EQ(Code(), 28u);
    int len = 0;
    EXPECT_EQ(api.CADB_token_get_id(token, nullptr, &len), 0);
    EXPECT_EQ(Code(), 28u);
    PSE_CTX* ctx = ReadContainer(token);
    EXPECT_EQ(api.PSE_CTX_read(ctx), 0);
    EXPECT_EQ(Code(), 28u);
    api.PSE_CTX_free(ctx);
  }
  unsetenv("CX_LIBRARY_ALIASES");
  EXPECT_EQ(api.CCOM_TokenSetPasswordCallback(nullptr), 1);
  // 8-bit names are Windows-1251: "\xCA\xEB\xFE\xF7\xE8" is the word for keys.
  std::string cyrillic = tmp.Path() + "\\\xCA\xEB\xFE\xF7\xE8.dat";
  EXPECT_EQ(api.CADB_write_file(cyrillic.c_str(), data.data(), 10), 10);
  EXPECT_TRUE(std::filesystem::exists(tmp / "\u041a\u043b\u044e\u0447\u0438.dat"));
  PSE_CTX* ctx = NewContainer(tmp.Path() + "\\\xCA\xEB\xFE\xF7\xE8");
  EXPECT_TRUE(std::filesystem::exists(tmp / "\u041a\u043b\u044e\u0447\u0438/kek.opq"));
  api.PSE_CTX_free(ctx);
}

// The library split in two (3.2): ccomio.so and ccom.so share one state.
TEST(CcomFlavour32, IoGroupSharesTheCoreState) {
  cxtest::TTempFolder tmp;
  Library io(LibraryPath("ccom_flavours/v32/ccomio.so"));
  Library core(LibraryPath("ccom_flavours/v32/ccom.so"));
  auto* PSE_CTX_new = io.Get<decltype(::PSE_CTX_new)>("PSE_CTX_new");
  auto* PSE_CTX_write = io.Get<decltype(::PSE_CTX_write)>("PSE_CTX_write");
  auto* ERR_get_last_error = io.Get<decltype(::ERR_get_last_error)>("ERR_get_last_error");
  CCOM_BIND(core, PSE_CTX_set_path);
  CCOM_BIND(core, PSE_CTX_generate);
  CCOM_BIND(core, PSE_CTX_free);
  CCOM_BIND(core, GOSTH_hash_init);
  CCOM_BIND(core, GOSTH_new);
  CCOM_BIND(core, GOSTH_free);
  EXPECT_EQ(core.Symbol("PSE_CTX_new"), nullptr);
  PSE_CTX* ctx = PSE_CTX_new();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(PSE_CTX_set_path(ctx, (tmp / "keys").c_str(), -1), 1);
  EXPECT_EQ(PSE_CTX_generate(ctx), 1);
  EXPECT_EQ(PSE_CTX_write(ctx), 1);
  EXPECT_TRUE(std::filesystem::exists(tmp / "keys"));
  PSE_CTX_free(ctx);
  // A failure in ccom.so is read through ccomio.so.
  GOSTH_CTX* h = GOSTH_new();
  EXPECT_EQ(GOSTH_hash_init(h, nullptr, 99), 0);
  EXPECT_EQ(ERR_get_last_error(), 13u);
  GOSTH_free(h);
}

}  // namespace
}  // namespace ccomtest
