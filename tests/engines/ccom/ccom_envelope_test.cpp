// "CryptoCom 32x" envelopes and hashing through the dispatcher, with the
// openssl command line (GOST engine) opening and assembling envelopes by
// hand and computing the reference hashes.
#include <iomanip>
#include <map>
#include <regex>
#include <sstream>

#include "ccom_hub.h"

using namespace ccomtest;

namespace {

#define NEED_LIBRARY() \
  if (!LibraryPresent()) GTEST_SKIP() << "the Crypto-COM library ccom.so is not built"

std::string Hex(const uint8_t* p, size_t n) {
  std::ostringstream o;
  for (size_t i = 0; i < n; ++i) o << std::hex << std::setw(2) << std::setfill('0') << int(p[i]);
  return o.str();
}

// The exports this test needs beyond the common host table.
struct TEnvelopeEntries {
  decltype(&::EncodeData) Encode = nullptr;
  decltype(&::DecodeData) Decode = nullptr;
  decltype(&::HashData) Hash = nullptr;
  decltype(&::GetMaxEncodeAddition) MaxAddition = nullptr;
  decltype(&::GetMaxAdditionEx) MaxAdditionEx = nullptr;
  decltype(&::GetPublicKeyTransfer) Transfer = nullptr;
  decltype(&::GetUIDByPublicKeyTransfer) TransferUID = nullptr;
  decltype(&::CertAndRequestTransferMatch) Match = nullptr;
  decltype(&::SavePublicKeyFromTransfer) SaveTransfer = nullptr;
  decltype(&::IncludePublicKeyTransfer) IncludeTransfer = nullptr;
  decltype(&::RemoteGenerateStartEx) StartEx = nullptr;
  decltype(&::RemoteGenerateFinish) Finish = nullptr;
};
TEnvelopeEntries Entries() {
  TEnvelopeEntries e;
  void* lib = Hub().Lib;
  e.Encode = reinterpret_cast<decltype(e.Encode)>(dlsym(lib, "EncodeData"));
  e.Decode = reinterpret_cast<decltype(e.Decode)>(dlsym(lib, "DecodeData"));
  e.Hash = reinterpret_cast<decltype(e.Hash)>(dlsym(lib, "HashData"));
  e.MaxAddition = reinterpret_cast<decltype(e.MaxAddition)>(dlsym(lib, "GetMaxEncodeAddition"));
  e.MaxAdditionEx = reinterpret_cast<decltype(e.MaxAdditionEx)>(dlsym(lib, "GetMaxAdditionEx"));
  e.Transfer = reinterpret_cast<decltype(e.Transfer)>(dlsym(lib, "GetPublicKeyTransfer"));
  e.TransferUID =
      reinterpret_cast<decltype(e.TransferUID)>(dlsym(lib, "GetUIDByPublicKeyTransfer"));
  e.Match = reinterpret_cast<decltype(e.Match)>(dlsym(lib, "CertAndRequestTransferMatch"));
  e.SaveTransfer =
      reinterpret_cast<decltype(e.SaveTransfer)>(dlsym(lib, "SavePublicKeyFromTransfer"));
  e.IncludeTransfer =
      reinterpret_cast<decltype(e.IncludeTransfer)>(dlsym(lib, "IncludePublicKeyTransfer"));
  e.StartEx = reinterpret_cast<decltype(e.StartEx)>(dlsym(lib, "RemoteGenerateStartEx"));
  e.Finish = reinterpret_cast<decltype(e.Finish)>(dlsym(lib, "RemoteGenerateFinish"));
  return e;
}

// An envelope taken apart field by field.
struct TEnvelope {
  bool Ok = false;
  int32_t Count = 0, Mode = 0;
  std::string Sender;
  struct TBlock {
    std::string UID;
    size_t At = 0;  // offset of the MAC
  };
  std::vector<TBlock> Blocks;
  size_t VectorAt = 0, MacAt = 0, SenderValueAt = 0, DataAt = 0;
};
TEnvelope Parse(const std::vector<uint8_t>& b) {
  TEnvelope e;
  if (b.size() < 9) return e;
  e.Count = Int32At(b, 0);
  e.Mode = Int32At(b, 4);
  size_t o = 8;
  auto text = [&](std::string& s) {
    while (o < b.size() && b[o]) s.push_back(char(b[o++]));
    ++o;
  };
  text(e.Sender);
  for (int32_t i = 0; i < e.Count; ++i) {
    TEnvelope::TBlock blk;
    text(blk.UID);
    blk.At = o;
    o += 36;
    e.Blocks.push_back(blk);
  }
  e.VectorAt = o;
  e.MacAt = o + 8;
  e.SenderValueAt = o + 12;
  e.DataAt = o + 77;
  e.Ok = e.DataAt <= b.size();
  return e;
}

class CcomEnvelope : public CcomHost {
 protected:
  void SetUp() override {
    CcomHost::SetUp();
    E = Entries();
    ASSERT_NE(E.Encode, nullptr);
    ASSERT_NE(E.Decode, nullptr);
    ASSERT_NE(E.Hash, nullptr);
    ASSERT_NE(E.MaxAddition, nullptr);
    ASSERT_NE(E.MaxAdditionEx, nullptr);
    ASSERT_NE(E.Transfer, nullptr);
    ASSERT_NE(E.TransferUID, nullptr);
    ASSERT_NE(E.Match, nullptr);
    ASSERT_NE(E.SaveTransfer, nullptr);
    ASSERT_NE(E.IncludeTransfer, nullptr);
    ASSERT_NE(E.StartEx, nullptr);
    ASSERT_NE(E.Finish, nullptr);
  }

  // Python's base64 both ways, through files.
  std::string B64Encode(const std::string& dir, const std::vector<uint8_t>& bytes) {
    WriteAll(dir + "/b64_in.bin", bytes);
    std::string out;
    EXPECT_EQ(Shell("python3 -c 'import base64,sys; sys.stdout.write(base64.b64encode(open(sys.argv[1],\"rb\").read()).decode())' " +
                        dir + "/b64_in.bin",
                    &out),
              0);
    return out;
  }
  std::vector<uint8_t> B64Decode(const std::string& dir, const std::string& text) {
    WriteAll(dir + "/b64_in.txt", text.data(), text.size());
    EXPECT_EQ(Shell("python3 -c 'import base64,sys; open(sys.argv[2],\"wb\").write(base64.b64decode(open(sys.argv[1]).read()))' " +
                        dir + "/b64_in.txt " + dir + "/b64_out.bin"),
              0);
    return ReadAll(dir + "/b64_out.bin");
  }
  std::string Transfer(CxhubEngine* e, const char16_t* uid, int32_t* rc = nullptr) {
    std::vector<char> buf(3562, 'x');
    const int32_t r = E.Transfer(e, uid, buf.data());
    if (rc) *rc = r;
    EXPECT_TRUE(rc || r == 0) << r;
    return r == 0 ? std::string(buf.data()) : std::string();
  }
  // A transfer text signed by an openssl key known as aSigner.
  std::string OpensslTransfer(const std::string& dir, const std::string& signer,
                              const std::string& keyPem, const std::vector<uint8_t>& content) {
    std::vector<uint8_t> head(signer.begin(), signer.end());
    head.push_back(0);
    std::vector<uint8_t> signedBytes = head;
    signedBytes.insert(signedBytes.end(), content.begin(), content.end());
    WriteAll(dir + "/t_signed.bin", signedBytes);
    const auto sig = Run("openssl dgst -engine gost -md_gost94 -sign " + keyPem + " -out " + dir +
                             "/t.sig " + dir + "/t_signed.bin",
                         dir + "/t.sig");
    std::vector<uint8_t> all = content;
    all.insert(all.end(), head.begin(), head.end());
    all.insert(all.end(), sig.begin(), sig.end());
    const int32_t n = int32_t(content.size());
    all.insert(all.end(), reinterpret_cast<const uint8_t*>(&n), reinterpret_cast<const uint8_t*>(&n) + 4);
    return B64Encode(dir, all);
  }
  static std::vector<uint8_t> Block(const std::string& uid, const std::vector<uint8_t>& key,
                                    int32_t dataLength) {
    std::vector<uint8_t> b(1440, 0);
    memcpy(b.data(), uid.data(), uid.size());
    memcpy(b.data() + 256, &dataLength, 4);
    memcpy(b.data() + 260, key.data(), std::min<size_t>(key.size(), 1180));
    return b;
  }

  // Encrypts the data for the recipients (nullptr: the parameter); the
  // envelope or nothing.
  int32_t Encode(CxhubEngine* e, const std::vector<uint8_t>& data, const char16_t* uids,
                 std::vector<uint8_t>& env) {
    env = data;
    env.resize(data.size() + size_t(E.MaxAddition(e)));
    int32_t size = int32_t(data.size());
    const int32_t r = E.Encode(e, env.data(), &size, uids);
    env.resize(r == 0 ? size_t(size) : 0);
    return r;
  }
  int32_t Decode(CxhubEngine* e, std::vector<uint8_t> env, std::vector<uint8_t>& plain) {
    int32_t size = int32_t(env.size());
    const int32_t r = E.Decode(e, env.data(), &size, nullptr);
    plain.assign(env.begin(), env.begin() + (r == 0 ? size : 0));
    return r;
  }
  // Makes the key set of a user known to another as an abonent.
  void Introduce(const TKeySet& to, const TKeySet& who) {
    std::filesystem::copy_file(who.PubFile, to.AbonentDir + std::string(who.UID.begin(), who.UID.end()) + ".pub");
  }
  // An openssl key pair (parameter set A) and its 65-byte public value.
  std::vector<uint8_t> OpensslKey(const std::string& pem) {
    EXPECT_EQ(Shell("openssl genpkey -engine gost -algorithm gost2001 -pkeyopt paramset:A -out " +
                    pem),
              0);
    EXPECT_EQ(Shell("openssl pkey -engine gost -in " + pem + " -pubout -outform DER -out " + pem +
                    ".der"),
              0);
    const auto der = ReadAll(pem + ".der");
    std::vector<uint8_t> key = {0x04};
    if (der.size() == 101) key.insert(key.end(), der.begin() + 37, der.end());
    return key;
  }
  // A public value as a PEM public key file for openssl.
  void PublicPem(const std::string& path, const uint8_t* key65) {
    WritePublicKeyDer(path + ".der", key65);
    EXPECT_EQ(Shell("openssl pkey -engine gost -pubin -inform DER -in " + path + ".der -out " + path),
              0);
  }
  // Runs an openssl command over a file and gives its binary output.
  std::vector<uint8_t> Run(const std::string& cmd, const std::string& out) {
    std::string text;
    EXPECT_EQ(Shell(cmd, &text), 0) << cmd << "\n" << text;
    return ReadAll(out);
  }
  // Z := VKO(private key, peer public value, UKM 1); key := md_gost94(Z | 0^32).
  // openssl is asked once per private key (its file's bytes) and peer value
  // in a test: the answer is the same for every envelope between them.
  std::vector<uint8_t> AgreedKey(const std::string& dir, const std::string& keyPem,
                                 const uint8_t* peer65) {
    const auto pem = ReadAll(keyPem);
    std::string inputs(pem.begin(), pem.end());
    inputs.append(reinterpret_cast<const char*>(peer65), 65);
    const auto known = FAgreedKeys.find(inputs);
    if (known != FAgreedKeys.end()) return known->second;
    auto key = AskAgreedKey(dir, keyPem, peer65);
    if (key.size() == 32) FAgreedKeys.emplace(inputs, key);
    return key;
  }
  std::map<std::string, std::vector<uint8_t>> FAgreedKeys;
  std::vector<uint8_t> AskAgreedKey(const std::string& dir, const std::string& keyPem,
                                    const uint8_t* peer65) {
    PublicPem(dir + "/peer.pem", peer65);
    auto z = Run("openssl pkeyutl -engine gost -derive -inkey " + keyPem + " -peerkey " + dir +
                     "/peer.pem -pkeyopt ukmhex:0100000000000000 -out " + dir + "/z.bin",
                 dir + "/z.bin");
    EXPECT_EQ(z.size(), 32u);
    z.resize(64, 0);
    WriteAll(dir + "/z64.bin", z);
    return Run("openssl dgst -engine gost -md_gost94 -binary -out " + dir + "/k.bin " + dir +
                   "/z64.bin",
               dir + "/k.bin");
  }
  std::vector<uint8_t> Cipher(const std::string& dir, bool decrypt, int32_t mode,
                              const std::vector<uint8_t>& key, const uint8_t* iv,
                              const std::vector<uint8_t>& in) {
    WriteAll(dir + "/c_in.bin", in);
    // The engine's "gost89" takes its S-box from CRYPT_PARAMS; the library
    // uses the CryptoPro-A parameters for both modes.
    return Run(std::string("CRYPT_PARAMS=id-Gost28147-89-CryptoPro-A-ParamSet openssl enc -engine gost ") + (decrypt ? "-d" : "-e") +
                   (mode == 1 ? " -gost89-cnt" : " -gost89") + " -nopad -K " +
                   Hex(key.data(), key.size()) + " -iv " + Hex(iv, 8) + " -in " + dir +
                   "/c_in.bin -out " + dir + "/c_out.bin",
               dir + "/c_out.bin");
  }
  std::vector<uint8_t> Mac(const std::string& dir, const std::vector<uint8_t>& key,
                           const std::vector<uint8_t>& in) {
    WriteAll(dir + "/m_in.bin", in);
    return Run("openssl dgst -engine gost -mac gost-mac -macopt hexkey:" +
                   Hex(key.data(), key.size()) + " -binary -out " + dir + "/m_out.bin " + dir +
                   "/m_in.bin",
               dir + "/m_out.bin");
  }
  // The public-key buffer of an openssl key, self-signed with it.
  void WriteOpensslPKeyFile(const std::string& path, const std::string& uid,
                            const std::string& keyPem, const std::vector<uint8_t>& key65) {
    const std::string dir = std::filesystem::path(path).parent_path();
    auto buf = BuildPKeyBuffer(uid, "CN=" + uid, key65, {});
    buf.resize(buf.size() - 4);  // the body ends before the signature length
    int32_t total = Int32At(buf, 0) + 64;
    memcpy(buf.data(), &total, 4);
    WriteAll(dir + "/body.bin", buf);
    const auto sig = Run("openssl dgst -engine gost -md_gost94 -sign " + keyPem + " -out " + dir +
                             "/self.sig " + dir + "/body.bin",
                         dir + "/self.sig");
    ASSERT_EQ(sig.size(), 64u);
    const int32_t s = 64;
    buf.insert(buf.end(), reinterpret_cast<const uint8_t*>(&s), reinterpret_cast<const uint8_t*>(&s) + 4);
    buf.insert(buf.end(), sig.begin(), sig.end());
    WriteAll(path, buf);
  }

  // Alice's engine and key set, with Rita (an openssl key pair, r.pem in
  // Alice's folder) among her abonents, and an openssl sender key s.pem.
  struct TOpensslPeers {
    CxhubEngine* Alice = nullptr;
    TKeySet Keys;
    std::string Dir;
    std::vector<uint8_t> SenderKey, OwnKey;
  };
  TOpensslPeers OpensslPeers() {
    TOpensslPeers p;
    p.Alice = Open();
    p.Keys = MakeKeySet(p.Alice, "Alice");
    p.Dir = p.Keys.Dir;
    const auto rKey = OpensslKey(p.Dir + "/r.pem");
    EXPECT_EQ(rKey.size(), 65u);
    WriteOpensslPKeyFile(p.Keys.AbonentDir + "Rita.pub", "Rita", p.Dir + "/r.pem", rKey);
    p.SenderKey = OpensslKey(p.Dir + "/s.pem");
    p.OwnKey = ParsePKeyFile(ReadAll(p.Keys.PubFile)).Key;
    return p;
  }
  // Opens our envelope of aData with openssl, field by field, as the
  // holder of the openssl key aKeyPem (its only recipient).
  void ExpectOpensslOpens(const std::string& dir, const std::string& keyPem,
                          const std::vector<uint8_t>& env, const std::vector<uint8_t>& data,
                          int32_t mode) {
    const TEnvelope p = Parse(env);
    ASSERT_TRUE(p.Ok);
    EXPECT_EQ(p.Mode, mode);
    ASSERT_EQ(p.Blocks.size(), 1u);
    const auto k = AgreedKey(dir, keyPem, env.data() + p.SenderValueAt);
    ASSERT_EQ(k.size(), 32u);
    const uint8_t* iv = env.data() + p.VectorAt;
    const std::vector<uint8_t> wrapped(env.begin() + long(p.Blocks[0].At) + 4,
                                       env.begin() + long(p.Blocks[0].At) + 36);
    const auto ck = Cipher(dir, true, mode, k, iv, wrapped);
    ASSERT_EQ(ck.size(), 32u);
    EXPECT_EQ(Mac(dir, k, ck),
              std::vector<uint8_t>(env.begin() + long(p.Blocks[0].At),
                                   env.begin() + long(p.Blocks[0].At) + 4));
    const auto plain = Cipher(dir, true, mode, ck, iv,
                              std::vector<uint8_t>(env.begin() + long(p.DataAt), env.end()));
    EXPECT_TRUE(plain == data);
    EXPECT_EQ(Mac(dir, ck, data),
              std::vector<uint8_t>(env.begin() + long(p.MacAt), env.begin() + long(p.MacAt) + 4));
  }
  // An envelope of aData for "Alice" (public value aOwn65) assembled with
  // openssl from the sender key aSenderPem (public value aSender65), with
  // another recipient's block before hers.
  std::vector<uint8_t> OpensslEnvelope(const std::string& dir, const std::string& aSenderPem,
                                       const std::vector<uint8_t>& aSender65,
                                       const uint8_t* aOwn65, const std::vector<uint8_t>& data,
                                       int32_t mode) {
    const auto k = AgreedKey(dir, aSenderPem, aOwn65);
    EXPECT_EQ(k.size(), 32u);
    std::vector<uint8_t> ck(32), iv(8);
    for (size_t i = 0; i < 32; ++i) ck[i] = uint8_t(0xA5 ^ (i * 13) ^ mode);
    for (size_t i = 0; i < 8; ++i) iv[i] = uint8_t(i * 31 + mode);
    std::vector<uint8_t> env;
    auto put = [&env](int32_t v) {
      for (int i = 0; i < 4; ++i) env.push_back(uint8_t(uint32_t(v) >> (8 * i)));
    };
    auto text = [&env](const std::string& s) {
      env.insert(env.end(), s.begin(), s.end());
      env.push_back(0);
    };
    put(2);
    put(mode);
    text("Sender");
    text("Somebody");
    env.insert(env.end(), 36, 0x11);
    text("Alice");
    const auto m1 = Mac(dir, k, ck);
    const auto w = Cipher(dir, false, mode, k, iv.data(), ck);
    env.insert(env.end(), m1.begin(), m1.end());
    env.insert(env.end(), w.begin(), w.end());
    env.insert(env.end(), iv.begin(), iv.end());
    const auto m2 = Mac(dir, ck, data);
    env.insert(env.end(), m2.begin(), m2.end());
    env.insert(env.end(), aSender65.begin(), aSender65.end());
    const auto c = Cipher(dir, false, mode, ck, iv.data(), data);
    env.insert(env.end(), c.begin(), c.end());
    return env;
  }
  TEnvelopeEntries E;
};

TEST_F(CcomEnvelope, RecipientsOpenOthersAndDamageAreRefused) {
  NEED_LIBRARY();
  CxhubEngine* a = Open();
  const TKeySet ka = MakeKeySet(a, "Alice");
  CxhubEngine* b = Open();
  const TKeySet kb = MakeKeySet(b, "Bob");
  CxhubEngine* c = Open();
  const TKeySet kc = MakeKeySet(c, "Carol");
  Introduce(ka, kb);
  Introduce(ka, kc);

  EXPECT_EQ(E.MaxAddition(a), 29451);
  EXPECT_EQ(E.MaxAdditionEx(a, u"Bob;Carol"), 2 * 291 + 351);
  EXPECT_EQ(E.MaxAdditionEx(a, u""), 29451);

  const std::vector<uint8_t> data = Bytes("payment order 17: 1000.00 to account 40702810");
  std::vector<uint8_t> env, plain;
  ASSERT_EQ(Encode(a, data, u"Bob", env), 0);
  const TEnvelope p = Parse(env);
  ASSERT_TRUE(p.Ok);
  EXPECT_EQ(p.Count, 1);
  EXPECT_EQ(p.Mode, 1);
  EXPECT_EQ(p.Sender, "Alice");
  ASSERT_EQ(p.Blocks.size(), 1u);
  EXPECT_EQ(p.Blocks[0].UID, "Bob");
  EXPECT_EQ(env.size(), p.DataAt + data.size());

  ASSERT_EQ(Decode(b, env, plain), 0);
  EXPECT_EQ(plain, data);
  EXPECT_EQ(Decode(c, env, plain), -16);

  struct {
    size_t At;
    int32_t Code;
    const char* What;
  } damage[] = {
      {p.DataAt + 3, -18, "data byte"},
      {p.Blocks[0].At + 4 + 7, -17, "wrapped key"},
      {p.Blocks[0].At + 1, -17, "block MAC"},
      {p.MacAt, -18, "data MAC"},
  };
  for (const auto& d : damage) {
    auto bad = env;
    bad[d.At] ^= 0x01;
    EXPECT_EQ(Decode(b, bad, plain), d.Code) << d.What;
    EXPECT_TRUE(plain.empty()) << d.What;
  }

  // Lengths and counts read from the envelope.
  auto trunc = env;
  trunc.resize(p.DataAt);  // ends after the sender value
  EXPECT_EQ(Decode(b, trunc, plain), -15);
  auto zero = env;
  memset(zero.data(), 0, 4);
  EXPECT_EQ(Decode(b, zero, plain), -16);
  auto huge = env;
  const int32_t big = 0x7fffffff;
  memcpy(huge.data(), &big, 4);
  EXPECT_EQ(Decode(b, huge, plain), -15);
  std::vector<uint8_t> tiny = {1, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(Decode(b, tiny, plain), -15);

  // Two recipients, each with their own key; the same sender value and
  // different vectors within one context.
  std::vector<uint8_t> env2;
  ASSERT_EQ(Encode(a, data, u"Bob;Carol", env2), 0);
  const TEnvelope p2 = Parse(env2);
  ASSERT_TRUE(p2.Ok);
  EXPECT_EQ(p2.Count, 2);
  ASSERT_EQ(Decode(b, env2, plain), 0);
  EXPECT_EQ(plain, data);
  ASSERT_EQ(Decode(c, env2, plain), 0);
  EXPECT_EQ(plain, data);
  EXPECT_TRUE(std::equal(env.begin() + long(p.SenderValueAt), env.begin() + long(p.DataAt),
                         env2.begin() + long(p2.SenderValueAt)));
  EXPECT_FALSE(std::equal(env.begin() + long(p.VectorAt), env.begin() + long(p.VectorAt) + 8,
                          env2.begin() + long(p2.VectorAt)));
}

TEST_F(CcomEnvelope, MethodsRecipientListsAndArguments) {
  NEED_LIBRARY();
  CxhubEngine* a = Open();
  const TKeySet ka = MakeKeySet(a, "Alice");
  CxhubEngine* b = Open();
  const TKeySet kb = MakeKeySet(b, "Bob");
  Introduce(ka, kb);
  const std::vector<uint8_t> data = Bytes("x");
  std::vector<uint8_t> env, plain;

  Set(a, 5, std::string(" gfb "));
  Set(a, 6, std::string("Bob"));
  ASSERT_EQ(Encode(a, data, nullptr, env), 0);  // recipients from the parameter
  EXPECT_EQ(Parse(env).Mode, 2);
  ASSERT_EQ(Decode(b, env, plain), 0);
  EXPECT_EQ(plain, data);

  Set(a, 5, std::string("XYZ"));
  EXPECT_EQ(Encode(a, data, u"Bob", env), -19);
  Set(a, 5, std::string("GAMMA"));
  Set(a, 6, std::string(""));
  EXPECT_EQ(Encode(a, data, u"", env), -14);
  EXPECT_EQ(Encode(a, data, u";", env), -9);
  EXPECT_EQ(Encode(a, data, u"Nobody", env), -9);

  std::vector<uint8_t> buf(400);
  int32_t size = 0;
  EXPECT_EQ(E.Encode(a, buf.data(), &size, u"Bob"), -11);
  size = 4;
  EXPECT_EQ(E.Encode(a, nullptr, &size, u"Bob"), -11);
  size = 0;
  EXPECT_EQ(E.Decode(b, buf.data(), &size, nullptr), -11);
}

TEST_F(CcomEnvelope, OpensslOpensOurEnvelopeAndMakesOneWeOpen) {
  NEED_LIBRARY();
  const TOpensslPeers peers = OpensslPeers();
  ASSERT_EQ(peers.SenderKey.size(), 65u);
  ASSERT_EQ(peers.OwnKey.size(), 65u);
  CxhubEngine* a = peers.Alice;
  const std::string d = peers.Dir;

  std::vector<uint8_t> data(1500);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 3);
  for (int32_t mode : {1, 2}) {
    SCOPED_TRACE(mode);
    Set(a, 5, std::string(mode == 1 ? "GAMMA" : "GFB"));
    std::vector<uint8_t> env;
    ASSERT_EQ(Encode(a, data, u"Rita", env), 0);
    ExpectOpensslOpens(d, d + "/r.pem", env, data, mode);
  }

  // An envelope assembled here with an openssl sender key, for Alice.
  for (int32_t mode : {1, 2}) {
    SCOPED_TRACE(mode);
    const auto env =
        OpensslEnvelope(d, d + "/s.pem", peers.SenderKey, peers.OwnKey.data(), data, mode);
    std::vector<uint8_t> plain;
    ASSERT_EQ(Decode(a, env, plain), 0);
    EXPECT_EQ(plain, data);
  }
}

// Envelopes of several MiB and of sizes next to the cipher's and the MAC's
// 8-byte blocks, made and opened within the caller's buffer: openssl opens
// ours, we open openssl's, a round trip gives the data back, and an
// envelope refused for its data MAC is left in the buffer as it came.
TEST_F(CcomEnvelope, LargeAndOddSizesOpenBothWays) {
  NEED_LIBRARY();
  const TOpensslPeers peers = OpensslPeers();
  ASSERT_EQ(peers.SenderKey.size(), 65u);
  ASSERT_EQ(peers.OwnKey.size(), 65u);
  CxhubEngine* a = peers.Alice;
  const std::string d = peers.Dir;
  Introduce(peers.Keys, peers.Keys);

  const struct {
    size_t Size;
    int32_t Mode;
  } cases[] = {{1, 1}, {7, 2}, {8, 1}, {9, 2}, {4096, 2}, {4097, 1}, {(3 << 20) + 5, 1},
               {(5 << 20) - 3, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Size << " bytes, mode " << c.Mode);
    std::vector<uint8_t> data(c.Size);
    uint32_t x = uint32_t(c.Size);
    for (auto& b : data) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
    Set(a, 5, std::string(c.Mode == 1 ? "GAMMA" : "GFB"));

    std::vector<uint8_t> env, plain;
    ASSERT_EQ(Encode(a, data, u"Rita", env), 0);
    ExpectOpensslOpens(d, d + "/r.pem", env, data, c.Mode);

    ASSERT_EQ(Encode(a, data, u"Alice", env), 0);
    ASSERT_EQ(Decode(a, env, plain), 0);
    EXPECT_TRUE(plain == data);

    auto theirs =
        OpensslEnvelope(d, d + "/s.pem", peers.SenderKey, peers.OwnKey.data(), data, c.Mode);
    ASSERT_EQ(Decode(a, theirs, plain), 0);
    EXPECT_TRUE(plain == data);

    theirs[theirs.size() - 1 - c.Size / 2] ^= 0x40;
    const auto damaged = theirs;
    int32_t size = int32_t(theirs.size());
    EXPECT_EQ(E.Decode(a, theirs.data(), &size, nullptr), -18);
    EXPECT_TRUE(theirs == damaged);
  }
}

TEST_F(CcomEnvelope, HashDataMatchesOpensslInEveryOutput) {
  NEED_LIBRARY();
  CxhubEngine* a = Open();
  const TKeySet ka = MakeKeySet(a, "Alice");
  const std::string d = ka.Dir;
  for (size_t n : {size_t(1), size_t(32), size_t(33), size_t(1000), size_t(65536)}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; ++i) data[i] = uint8_t(i * 131 + 17);
    WriteAll(d + "/h.bin", data);
    const auto want = Run("openssl dgst -engine gost -md_gost94 -binary -out " + d + "/h.out " +
                              d + "/h.bin",
                          d + "/h.out");
    ASSERT_EQ(want.size(), 32u);
    std::vector<uint8_t> got(32);
    int32_t size = 32;
    ASSERT_EQ(E.Hash(a, data.data(), uint32_t(n), 0, got.data(), &size), 0);
    EXPECT_EQ(size, 32);
    EXPECT_EQ(got, want);

    std::string upper = Hex(want.data(), 32);
    for (char& c : upper) c = char(toupper(static_cast<unsigned char>(c)));
    char hex[64];
    size = 63;
    EXPECT_EQ(E.Hash(a, data.data(), uint32_t(n), 2, hex, &size), -3);
    EXPECT_EQ(size, 64);
    ASSERT_EQ(E.Hash(a, data.data(), uint32_t(n), 2, hex, &size), 0);
    EXPECT_EQ(std::string(hex, 64), upper);

    std::string b64;
    ASSERT_EQ(Shell("python3 -c 'import base64,sys; sys.stdout.write(base64.b64encode(bytes.fromhex(\"" +
                        Hex(want.data(), 32) + "\")).decode())'",
                    &b64),
              0);
    size = 0;
    ASSERT_EQ(E.Hash(a, data.data(), uint32_t(n), 1, nullptr, &size), 0);
    EXPECT_EQ(size, int32_t(b64.size()));
    std::string text(size_t(size), '\0');
    ASSERT_EQ(E.Hash(a, data.data(), uint32_t(n), 1, text.data(), &size), 0);
    EXPECT_EQ(text, b64);
  }
  int32_t size = 32;
  EXPECT_EQ(E.Hash(a, nullptr, 5, 0, nullptr, &size), -11);
}

TEST_F(CcomEnvelope, TransferCarriesTheBlockAndASignatureOpensslVerifies) {
  NEED_LIBRARY();
  CxhubEngine* a = Open();
  const TKeySet ka = MakeKeySet(a, "Alice");
  CxhubEngine* b = Open();
  const TKeySet kb = MakeKeySet(b, "Bob");
  Introduce(ka, kb);
  const std::string d = ka.Dir;
  const auto pub = ReadAll(ka.PubFile);
  const auto own = ParsePKeyFile(pub);
  ASSERT_TRUE(own.Ok);

  const std::string text = Transfer(a, u"Alice");
  ASSERT_FALSE(text.empty());
  EXPECT_LE(text.size() + 1, 3562u);
  const auto raw = B64Decode(d, text);
  ASSERT_EQ(raw.size(), 1440u + 6u + 64u + 4u);
  std::string fields;
  ASSERT_EQ(Shell("python3 -c 'import struct,sys; b=open(sys.argv[1],\"rb\").read(); "
                  "print(struct.unpack_from(\"<i\",b,256)[0], struct.unpack_from(\"<i\",b,len(b)-4)[0])' " +
                      d + "/b64_out.bin",
                  &fields),
            0);
  EXPECT_EQ(fields, std::to_string(pub.size()) + " 1440\n");
  EXPECT_EQ(std::string(raw.begin(), raw.begin() + 6), std::string("Alice\0", 6));
  EXPECT_TRUE(std::all_of(raw.begin() + 6, raw.begin() + 256, [](uint8_t c) { return c == 0; }));
  EXPECT_TRUE(std::equal(pub.begin(), pub.end(), raw.begin() + 260));
  EXPECT_TRUE(std::all_of(raw.begin() + 260 + long(pub.size()), raw.begin() + 1440,
                          [](uint8_t c) { return c == 0; }));
  EXPECT_EQ(std::string(raw.begin() + 1440, raw.begin() + 1446), std::string("Alice\0", 6));
  std::vector<uint8_t> signedBytes(raw.begin() + 1440, raw.begin() + 1446);
  signedBytes.insert(signedBytes.end(), raw.begin(), raw.begin() + 1440);
  EXPECT_TRUE(OpensslVerifies(d, own.Key.data(), signedBytes, raw.data() + 1446));

  char16_t uid[256] = {};
  ASSERT_EQ(E.TransferUID(a, text.c_str(), uid), 0);
  EXPECT_EQ(std::u16string(uid), u"Alice");
  int32_t size = 0;
  ASSERT_EQ(Hub().ExportObject(a, 6, const_cast<char*>(text.c_str()), int32_t(text.size()), 0,
                               nullptr, &size),
            0);
  EXPECT_EQ(size, int32_t(pub.size()));
  std::vector<uint8_t> content(size_t(size) - 1);
  size = int32_t(content.size());
  EXPECT_EQ(Hub().ExportObject(a, 6, const_cast<char*>(text.c_str()), int32_t(text.size()), 0,
                               content.data(), &size),
            -3);
  content.resize(pub.size());
  ASSERT_EQ(Hub().ExportObject(a, 6, const_cast<char*>(text.c_str()), int32_t(text.size()), 0,
                               content.data(), &size),
            0);
  EXPECT_EQ(content, pub);

  // The transfer of a public-key buffer, under the buffer's UID.
  size = 0;
  ASSERT_EQ(Hub().ExportObject(a, 16, content.data(), int32_t(content.size()), 0, nullptr, &size), 0);
  EXPECT_EQ(size, 3562);
  std::vector<char> byBuffer(3562, 'x');
  size = 3561;
  EXPECT_EQ(Hub().ExportObject(a, 16, content.data(), int32_t(content.size()), 0, byBuffer.data(),
                               &size),
            -11);
  EXPECT_EQ(size, 3562);
  ASSERT_EQ(Hub().ExportObject(a, 16, content.data(), int32_t(content.size()), 0, byBuffer.data(),
                               &size),
            0);
  EXPECT_EQ(size, int32_t(strlen(byBuffer.data())));
  ASSERT_EQ(E.TransferUID(a, byBuffer.data(), uid), 0);
  EXPECT_EQ(std::u16string(uid), u"Alice");

  // One key under two UIDs matches; two keys do not.
  auto other = Block("Alice (renamed)", pub, int32_t(pub.size()));
  other.resize(1440 + 341);
  int32_t signedSize = 1440;
  ASSERT_EQ(Hub().AddSign(a, other.data(), &signedSize, u""), 0);
  other.resize(size_t(signedSize));
  const std::string renamed = B64Encode(d, other);
  CxBool32 match = 0;
  ASSERT_EQ(E.Match(a, text.c_str(), renamed.c_str(), &match), 0);
  EXPECT_NE(match, 0);
  const std::string bob = Transfer(b, u"Bob");
  match = -1;
  ASSERT_EQ(E.Match(a, text.c_str(), bob.c_str(), &match), 0);
  EXPECT_EQ(match, 0);

  // A transfer of a key file, and the report of a transfer.
  auto byFile = reinterpret_cast<decltype(&::GetPublicKeyTransferByFile)>(
      dlsym(Hub().Lib, "GetPublicKeyTransferByFile"));
  auto report = reinterpret_cast<decltype(&::GetPublicKeyPropertiesByTransfer)>(
      dlsym(Hub().Lib, "GetPublicKeyPropertiesByTransfer"));
  ASSERT_NE(byFile, nullptr);
  ASSERT_NE(report, nullptr);
  std::vector<char> fileTransfer(3562, 0);
  ASSERT_EQ(byFile(a, fileTransfer.data(), U16(kb.PubFile).c_str()), 0);
  ASSERT_EQ(E.TransferUID(a, fileTransfer.data(), uid), 0);
  EXPECT_EQ(std::u16string(uid), u"Bob");
  std::vector<char16_t> text16(2049, 0);
  ASSERT_EQ(report(a, fileTransfer.data(), text16.data()), 0);
  EXPECT_EQ(std::u16string(text16.data()).rfind(u"UID=Bob\r\n", 0), 0u);
  EXPECT_NE(std::u16string(text16.data()).find(u"ChekRes=0\r\n"), std::u16string::npos);

  // A damaged text or signature.
  std::string bad = text;
  bad[100] = bad[100] == 'A' ? 'B' : 'A';
  EXPECT_NE(E.TransferUID(a, bad.c_str(), uid), 0);
  EXPECT_EQ(E.TransferUID(a, "", uid), -11);
  EXPECT_EQ(E.TransferUID(a, "!!!", uid), -11);
}

TEST_F(CcomEnvelope, TransfersFromOutsideAreCheckedBeforeUse) {
  NEED_LIBRARY();
  CxhubEngine* a = Open();
  const TKeySet ka = MakeKeySet(a, "Alice");
  const std::string d = ka.Dir;
  const auto oKey = OpensslKey(d + "/o.pem");
  ASSERT_EQ(oKey.size(), 65u);
  WriteOpensslPKeyFile(ka.AbonentDir + "Olga.pub", "Olga", d + "/o.pem", oKey);
  const auto carolKey = OpensslKey(d + "/c.pem");
  WriteOpensslPKeyFile(d + "/carol.bin", "Carol", d + "/c.pem", carolKey);
  const auto carol = ReadAll(d + "/carol.bin");

  const std::string good = OpensslTransfer(d, "Olga", d + "/o.pem",
                                           Block("Carol", carol, int32_t(carol.size())));
  char16_t uid[256] = {};
  ASSERT_EQ(E.TransferUID(a, good.c_str(), uid), 0);
  EXPECT_EQ(std::u16string(uid), u"Carol");

  std::vector<uint8_t> short1000(1000, 0);
  const std::string shortText = OpensslTransfer(d, "Olga", d + "/o.pem", short1000);
  EXPECT_EQ(E.TransferUID(a, shortText.c_str(), uid), -11);
  const std::string longLength =
      OpensslTransfer(d, "Olga", d + "/o.pem", Block("Carol", carol, 1181));
  EXPECT_EQ(E.TransferUID(a, longLength.c_str(), uid), -11);

  // The UID names the saved file only when it stays in the folder.
  const std::string out = d + "/out";
  std::filesystem::create_directories(out);
  const std::string evil = OpensslTransfer(d, "Olga", d + "/o.pem",
                                           Block("../evil", carol, int32_t(carol.size())));
  EXPECT_EQ(E.SaveTransfer(a, U16(out).c_str(), evil.c_str()), -21);
  EXPECT_FALSE(std::filesystem::exists(d + "/evil.pub"));
  EXPECT_TRUE(std::filesystem::is_empty(out));
  EXPECT_EQ(E.SaveTransfer(a, U16(d + "/missing").c_str(), good.c_str()), -21);
  ASSERT_EQ(E.SaveTransfer(a, U16(out).c_str(), good.c_str()), 0);
  EXPECT_EQ(ReadAll(out + "/Carol.pub"), carol);

  // Included as an abonent: Alice can now encrypt for Carol.
  ASSERT_EQ(E.IncludeTransfer(a, good.c_str()), 0);
  EXPECT_EQ(ReadAll(ka.AbonentDir + "Carol.pub"), carol);
  std::vector<uint8_t> env;
  EXPECT_EQ(Encode(a, Bytes("for Carol"), u"Carol", env), 0);
}

TEST_F(CcomEnvelope, RemoteGenerationChangesKeysInTwoSteps) {
  NEED_LIBRARY();
  CxhubEngine* a = Open();
  const TKeySet ka = MakeKeySet(a, "Alice");
  const std::vector<uint8_t> data = Bytes("statement for March");
  std::vector<uint8_t> oldSig;
  ASSERT_EQ(Sign(a, data, oldSig), 0);

  const std::regex stamped(R"(Alice \(\d\d-\d\d-\d{4} \d\d-\d\d-\d\d\))");
  std::vector<char> transfer(3562, 0);
  int32_t step = 0;
  ASSERT_EQ(E.StartEx(a, u"", transfer.data(), &step), 0);
  EXPECT_EQ(step, 1);
  char16_t uid[256] = {};
  ASSERT_EQ(E.TransferUID(a, transfer.data(), uid), 0);
  const std::string newUID(uid, uid + std::char_traits<char16_t>::length(uid));
  EXPECT_TRUE(std::regex_match(newUID, stamped)) << newUID;
  const auto newKey = ParsePKeyFile(ReadAll(ka.SKeyDir + "KEYS/newpkey.dat"));
  ASSERT_TRUE(newKey.Ok);
  // The subject of the current key stays.
  const auto oldKey = ParsePKeyFile(ReadAll(ka.PubFile));
  ASSERT_TRUE(oldKey.Ok);
  EXPECT_EQ(newKey.Header, "\r\n" + newUID + oldKey.Header.substr(7));

  std::vector<char16_t> report(2049, 0);
  ASSERT_EQ(Hub().GetReport(a, u"", report.data()), 0);
  EXPECT_EQ(std::u16string(report.data()).rfind(u"UID=" + U16(newUID) + u"\r\n", 0), 0u);
  char16_t current[256] = {};
  ASSERT_EQ(Hub().GetCurrentUserUID(a, current), 0);
  EXPECT_EQ(std::u16string(current), u"Alice");  // the current key stays in use

  ASSERT_EQ(E.Finish(a, transfer.data()), 0);
  ASSERT_EQ(Hub().GetCurrentUserUID(a, current), 0);
  EXPECT_EQ(std::u16string(current), U16(newUID));
  std::vector<uint8_t> sig;
  ASSERT_EQ(Sign(a, data, sig), 0);
  ASSERT_EQ(sig.size(), newUID.size() + 1 + 64);
  std::vector<uint8_t> signedBytes(sig.begin(), sig.begin() + long(newUID.size()) + 1);
  signedBytes.insert(signedBytes.end(), data.begin(), data.end());
  EXPECT_TRUE(OpensslVerifies(ka.Dir, newKey.Key.data(), signedBytes,
                              sig.data() + newUID.size() + 1));
  std::u16string signer;
  EXPECT_EQ(Verify(a, data, oldSig, &signer), 0);  // the old key is an abonent now
  EXPECT_EQ(signer, u"Alice");

  // A current UID with a time stamp gets a new one in its place.
  step = 0;
  ASSERT_EQ(E.StartEx(a, u"", transfer.data(), &step), 0);
  ASSERT_EQ(E.TransferUID(a, transfer.data(), uid), 0);
  EXPECT_TRUE(std::regex_match(std::string(uid, uid + std::char_traits<char16_t>::length(uid)),
                               stamped));

  // No readable current key: a step of ten moves on, any other fails.
  CxhubEngine* b = Open();
  const std::string d = TempDir();
  Set(b, 1, d + "/missing.pub");
  Set(b, 2, ka.SKeyDir);
  step = 20;
  EXPECT_EQ(E.StartEx(b, u"", transfer.data(), &step), 0);
  EXPECT_EQ(step, 22);
  step = 21;
  EXPECT_NE(E.StartEx(b, u"", transfer.data(), &step), 0);
  EXPECT_EQ(step, 21);
}

TEST_F(CcomEnvelope, KeyGenParamsForRenewingAKey) {
  NEED_LIBRARY();
  CxhubEngine* a = Open();
  const TKeySet ka = MakeKeySet(a, "Alice");
  auto pub = ReadAll(ka.PubFile);
  int32_t size = 0;
  ASSERT_EQ(Hub().ExportObject(a, 39, pub.data(), int32_t(pub.size()), 0, nullptr, &size), 0);
  EXPECT_EQ(size, 2048);
  std::vector<char> text(2048, 'x');
  ASSERT_EQ(Hub().ExportObject(a, 39, pub.data(), int32_t(pub.size()), 0, text.data(), &size), 0);
  const std::string got(text.data());
  EXPECT_EQ(size, int32_t(got.size()));
  const std::regex lines(
      "Key gen - UID=Alice \\(\\d\\d-\\d\\d-\\d{4} \\d\\d-\\d\\d-\\d\\d\\)\r\n"
      "(.+=.+\r\n)+");
  EXPECT_TRUE(std::regex_match(got, lines)) << got;
  const auto key = ParsePKeyFile(pub);
  ASSERT_TRUE(key.Ok);
  // Every subject value of the key is there.
  for (const char* v : {"=NewUser\r\n", "=RU\r\n", "=Moscow region\r\n", "=NewUser e-mail\r\n"})
    EXPECT_NE(got.find(v), std::string::npos) << v;
  int32_t small = int32_t(got.size());
  EXPECT_EQ(Hub().ExportObject(a, 39, pub.data(), int32_t(pub.size()), 0, text.data(), &small), -11);
  EXPECT_EQ(small, int32_t(got.size()) + 1);
  EXPECT_EQ(Hub().ExportObject(a, 39, nullptr, 0, 0, text.data(), &size), -11);
}

// A second key generated in a folder that holds a key set: the folder keeps
// its container, so the older key still signs and the envelopes made for it
// still open, and the new key works beside it.
TEST_F(CcomEnvelope, NewKeyInAnExistingKeySetKeepsTheOlderKey) {
  NEED_LIBRARY();
  CxhubEngine* a = Open();
  const TKeySet ka = MakeKeySet(a, "Alice");
  CxhubEngine* b = Open();
  const TKeySet kb = MakeKeySet(b, "Bob");
  Introduce(kb, ka);
  Introduce(ka, kb);
  const std::vector<uint8_t> data = Bytes("statement for 13.12.2026");
  std::vector<uint8_t> env, plain, oldSig;
  ASSERT_EQ(Encode(b, data, u"Alice", env), 0);
  ASSERT_EQ(Sign(a, data, oldSig), 0);

  // The new key pair of the same folder, its public key in another file.
  const std::string newPub = ka.Dir + "/new.pub";
  Set(a, 9, std::string("Alice2"));
  Set(a, 18, newPub);
  Set(a, 19, ka.SKeyDir);
  ASSERT_EQ(Hub().GenerateNewSEK(a), 0);
  EXPECT_TRUE(std::filesystem::exists(ka.SKeyDir + "KEYS/sk000001.sec"));
  EXPECT_TRUE(std::filesystem::exists(ka.SKeyDir + "KEYS/sk000002.sec"));

  // The older key, read afresh from the folder.
  Hub().ClearCash(a);
  UseKeySet(a, ka);
  ASSERT_EQ(Decode(a, env, plain), 0);
  EXPECT_EQ(plain, data);
  std::vector<uint8_t> sig;
  ASSERT_EQ(Sign(a, data, sig), 0);
  std::u16string signer;
  EXPECT_EQ(Verify(b, data, sig, &signer), 0);
  EXPECT_EQ(signer, u"Alice");
  EXPECT_EQ(Verify(b, data, oldSig, &signer), 0);

  // The new key signs too, and Bob verifies it once he has its public key.
  Set(a, 1, newPub);
  Hub().ClearCash(a);
  ASSERT_EQ(Sign(a, data, sig), 0);
  std::filesystem::copy_file(newPub, kb.AbonentDir + "Alice2.pub");
  Hub().ClearCash(b);
  EXPECT_EQ(Verify(b, data, sig, &signer), 0);
  EXPECT_EQ(signer, u"Alice2");
}

}  // namespace
