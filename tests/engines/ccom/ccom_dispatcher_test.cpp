// "CryptoCom 32x" through the dispatcher with key sets on disk: key
// generation, the public-key file, signatures checked by openssl, abonent
// keys, the attached signature and the shared key context.
#include <sys/stat.h>

#include "ccom_hub.h"

using namespace ccomtest;

namespace {

#define NEED_LIBRARY() \
  if (!LibraryPresent()) GTEST_SKIP() << "the Crypto-COM library ccom.so is not built"

}  // namespace

TEST_F(CcomHost, StatusParametersTextsAndCompatibility) {
  EXPECT_EQ(Hub().GetCryptoEngineStatus(u"CryptoCom 32x"), 1);
  CxhubEngine* e = Open();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(Hub().GetCryptoParamNumber(e), 30);
  char16_t value[1024] = {};
  Hub().GetCryptoParamValue(e, 1, value);
  EXPECT_EQ(std::u16string(value), u"A:\\self.pub");
  Hub().GetCryptoParamValue(e, 23, value);
  EXPECT_EQ(std::u16string(value), u"0");

  int32_t type = 0, len = 0;
  EXPECT_EQ(Hub().GetParamInfo(e, 3, &type, nullptr, &len), 0);
  EXPECT_EQ(len, 22);
  EXPECT_EQ(Hub().GetParamInfo(e, 0, &type, nullptr, &len), -28);
  EXPECT_EQ(Hub().GetParamInfo(e, 31, &type, nullptr, &len), -28);

  EXPECT_EQ(ErrorText(e, -39).substr(0, 20), u"Задано недопустимое ");
  EXPECT_EQ(ErrorText(e, 7), u"Цифровая подпись не подтверждена");
  EXPECT_EQ(ErrorText(e, 45), u"Crypto Com 32x toolkit library unknown or reserved error code: 45");
  EXPECT_EQ(Hub().CheckEngineCompatibles(u"CryptoCom 32x", u"Ms Crypto API 2.0"), 0);

  Set(e, 3, u"ETOKEN");
  Set(e, 2, u"3F00");
  std::vector<uint8_t> sig;
  EXPECT_EQ(Sign(e, Bytes("data"), sig), -39);
}

TEST_F(CcomHost, GeneratedKeySetHasItsLayoutAndSelfSignature) {
  NEED_LIBRARY();
  CxhubEngine* e = Open();
  Set(e, 10, u"Ivan Petrov");
  Set(e, 11, u"RU");
  Set(e, 12, u"");
  Set(e, 13, u"Moscow");
  for (int32_t i : {14, 15, 16, 17}) Set(e, i, u"");
  const TKeySet k = MakeKeySet(e, "Petrov01");

  const TPKeyFile f = ParsePKeyFile(ReadAll(k.PubFile));
  ASSERT_TRUE(f.Ok);
  EXPECT_EQ(size_t(f.T), f.Bytes.size());
  EXPECT_EQ(f.Header, "\r\nPetrov01\r\nCN=Ivan Petrov\r\nC=RU\r\nL=Moscow\r\n");
  EXPECT_EQ(f.H, int32_t(f.Header.size()));
  EXPECT_EQ(f.Alg, 1);
  ASSERT_EQ(f.K, 65);
  EXPECT_EQ(f.Key[0], 0x04);
  ASSERT_EQ(f.S, 64);
  const std::vector<uint8_t> body(f.Bytes.begin(), f.Bytes.begin() + 16 + f.H + f.K);
  EXPECT_TRUE(OpensslVerifies(k.Dir, f.Key.data(), body, f.Sign.data()));

  const std::string sk = k.SKeyDir + "KEYS/sk000001.sec";
  ASSERT_TRUE(std::filesystem::exists(sk));
  EXPECT_EQ(std::filesystem::file_size(sk), 36u);
  struct stat st {};
  ASSERT_EQ(stat(sk.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((k.SKeyDir + "KEYS").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Beside key files numbered 1 and 7 the next one is number 8.
  std::filesystem::copy_file(sk, k.SKeyDir + "KEYS/sk000007.sec");
  ASSERT_EQ(Hub().GenerateNewSEK(e), 0);
  EXPECT_TRUE(std::filesystem::exists(k.SKeyDir + "KEYS/sk000008.sec"));
}

TEST_F(CcomHost, SignaturesInBothModesVerifyWithOpenssl) {
  NEED_LIBRARY();
  CxhubEngine* e = Open();
  const TKeySet k = MakeKeySet(e, "Signer7");
  const TPKeyFile f = ParsePKeyFile(ReadAll(k.PubFile));
  ASSERT_TRUE(f.Ok);
  const std::vector<uint8_t> data = Bytes("Платёжное поручение №1, сумма 100.00");
  for (int mode : {0, 1}) {
    Set(e, 23, std::to_string(mode));
    std::vector<uint8_t> sig;
    ASSERT_EQ(Sign(e, data, sig), 0) << mode;
    const std::string head = mode == 0 ? "Signer7" : std::string("VER1\x01\x01Signer7");
    ASSERT_EQ(sig.size(), head.size() + 65);
    EXPECT_EQ(std::string(sig.begin(), sig.begin() + long(head.size())), head);
    EXPECT_EQ(sig[head.size()], 0);
    std::vector<uint8_t> signedBytes(sig.begin(), sig.begin() + long(head.size()) + 1);
    signedBytes.insert(signedBytes.end(), data.begin(), data.end());
    EXPECT_TRUE(OpensslVerifies(k.Dir, f.Key.data(), signedBytes, sig.data() + head.size() + 1));

    std::u16string uid;
    EXPECT_EQ(Verify(e, data, sig, &uid), 0);
    EXPECT_EQ(uid, u"Signer7");
    auto badData = data;
    badData[3] ^= 1;
    EXPECT_EQ(Verify(e, badData, sig), 7);
    auto badSig = sig;
    badSig.back() ^= 1;
    EXPECT_EQ(Verify(e, data, badSig), 7);
    auto badHead = sig;
    badHead[1] ^= 1;
    const int32_t r = Verify(e, data, badHead);
    EXPECT_TRUE(r == -9 || r == -12) << r;
    auto longer = sig;
    longer.push_back(0);
    EXPECT_EQ(Verify(e, data, longer), -12);
  }
  std::vector<uint8_t> sig;
  ASSERT_EQ(Sign(e, {}, sig), 0);  // empty data: header and terminator only
  char16_t uid[255] = {};
  uint8_t none = 0;
  EXPECT_EQ(Hub().VerifyData(e, &none, 0, sig.data(), int32_t(sig.size()), uid), 0);
  EXPECT_EQ(Hub().VerifyData(e, nullptr, 0, sig.data(), int32_t(sig.size()), uid), -11);
}

TEST_F(CcomHost, AbonentKeysFromFilesAndFromOpenssl) {
  NEED_LIBRARY();
  CxhubEngine* a = Open();
  const TKeySet ka = MakeKeySet(a, "Alice");
  CxhubEngine* b = Open();
  const TKeySet kb = MakeKeySet(b, "Bob");

  const std::vector<uint8_t> data = Bytes("to Alice from Bob");
  std::vector<uint8_t> sig;
  ASSERT_EQ(Sign(b, data, sig), 0);
  EXPECT_EQ(Verify(a, data, sig), -9);  // Bob is not known yet
  const std::string copy = ka.Dir + "/bob_copy.pub";
  std::filesystem::copy_file(kb.PubFile, copy);
  ASSERT_EQ(Hub().IncludePublicKey(a, U16(copy).c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(copy));
  EXPECT_TRUE(std::filesystem::exists(ka.AbonentDir + "Bob.pub"));
  std::u16string uid;
  EXPECT_EQ(Verify(a, data, sig, &uid), 0);
  EXPECT_EQ(uid, u"Bob");

  // A key made by openssl, in a buffer built and self-signed here.
  const std::string d = ka.Dir;
  ASSERT_EQ(Shell("openssl genpkey -engine gost -algorithm gost2001 -pkeyopt paramset:A -out " + d +
                "/peer.pem"),
            0);
  ASSERT_EQ(Shell("openssl pkey -engine gost -in " + d + "/peer.pem -pubout -outform DER -out " + d +
                "/peer_pub.der"),
            0);
  const auto der = ReadAll(d + "/peer_pub.der");
  ASSERT_EQ(der.size(), 37u + 64u);
  std::vector<uint8_t> key = {0x04};
  key.insert(key.end(), der.begin() + 37, der.end());
  const std::string header = "\r\nCarol\r\nCN=Carol\r\n";
  std::vector<uint8_t> buf;
  auto put = [&buf](int32_t v) {
    for (int i = 0; i < 4; ++i) buf.push_back(uint8_t(uint32_t(v) >> (8 * i)));
  };
  put(int32_t(header.size()) + 65 + 64 + 20);
  put(int32_t(header.size()));
  buf.insert(buf.end(), header.begin(), header.end());
  put(1);
  put(65);
  buf.insert(buf.end(), key.begin(), key.end());
  WriteAll(d + "/body.bin", buf);
  ASSERT_EQ(Shell("openssl dgst -engine gost -md_gost94 -sign " + d + "/peer.pem -out " + d +
                "/self.sig " + d + "/body.bin"),
            0);
  const auto selfSig = ReadAll(d + "/self.sig");
  ASSERT_EQ(selfSig.size(), 64u);
  put(64);
  buf.insert(buf.end(), selfSig.begin(), selfSig.end());
  WriteAll(d + "/carol.pub", buf);
  ASSERT_EQ(Hub().IncludePublicKey(a, U16(d + "/carol.pub").c_str()), 0);

  std::vector<uint8_t> carolSigned = Bytes("Carol");
  carolSigned.push_back(0);
  const std::vector<uint8_t> msg = Bytes("signed by openssl");
  carolSigned.insert(carolSigned.end(), msg.begin(), msg.end());
  WriteAll(d + "/carol_msg.bin", carolSigned);
  ASSERT_EQ(Shell("openssl dgst -engine gost -md_gost94 -sign " + d + "/peer.pem -out " + d +
                "/msg.sig " + d + "/carol_msg.bin"),
            0);
  std::vector<uint8_t> carolSig = Bytes("Carol");
  carolSig.push_back(0);
  const auto raw = ReadAll(d + "/msg.sig");
  carolSig.insert(carolSig.end(), raw.begin(), raw.end());
  EXPECT_EQ(Verify(a, msg, carolSig, &uid), 0);
  EXPECT_EQ(uid, u"Carol");

  // A buffer whose self-signature is broken replaces Carol's key.
  auto broken = buf;
  broken.back() ^= 0x55;
  WriteAll(d + "/carol_broken.pub", broken);
  ASSERT_EQ(Hub().IncludePublicKey(a, U16(d + "/carol_broken.pub").c_str()), 0);
  EXPECT_EQ(Verify(a, msg, carolSig), -13);
}

TEST_F(CcomHost, AttachedSignatureAndOversizedKeyFile) {
  NEED_LIBRARY();
  CxhubEngine* e = Open();
  const TKeySet k = MakeKeySet(e, "Attach");
  std::vector<uint8_t> buf(10 + 341);
  for (int i = 0; i < 10; ++i) buf[size_t(i)] = uint8_t('0' + i);
  int32_t size = 10;
  ASSERT_EQ(Hub().AddSign(e, buf.data(), &size, nullptr), 0);
  EXPECT_EQ(size, 10 + int32_t(std::string("Attach").size()) + 65 + 4);
  EXPECT_EQ(Int32At(buf, size_t(size) - 4), 10);
  std::vector<char16_t> uid(255, u'\0');
  ASSERT_EQ(Hub().RemoveSign(e, buf.data(), &size, uid.data()), 0);
  EXPECT_EQ(size, 10);
  EXPECT_EQ(std::u16string(uid.data()), u"Attach");

  std::vector<uint8_t> forged(80, 'x');
  const int32_t big = 0x7FFFFFFF;
  memcpy(forged.data() + 76, &big, 4);
  size = 80;
  EXPECT_EQ(Hub().RemoveSign(e, forged.data(), &size, uid.data()), -12);
  EXPECT_EQ(size, 80);

  const std::string tooBig = k.Dir + "/big.pub";
  WriteAll(tooBig, std::vector<uint8_t>(1178, 1));
  EXPECT_EQ(Hub().IncludePublicKey(e, U16(tooBig).c_str()), -9);
  EXPECT_TRUE(std::filesystem::exists(tooBig));
}

// The signer of an attached signature comes back through the dispatcher in
// a buffer of GetMaxUIDLength + 1 characters, nothing written past it.
TEST_F(CcomHost, RemoveSignHandsBackTheSigner) {
  NEED_LIBRARY();
  CxhubEngine* e = Open();
  MakeKeySet(e, "83");
  std::vector<uint8_t> buf(7 + 341);
  memcpy(buf.data(), "payment", 7);
  int32_t size = 7;
  ASSERT_EQ(Hub().AddSign(e, buf.data(), &size, nullptr), 0);
  const int32_t maxUid = Hub().GetMaxUIDLength(e);
  ASSERT_GT(maxUid, 2);
  std::vector<char16_t> signer(size_t(maxUid) + 8, u'#');
  ASSERT_EQ(Hub().RemoveSign(e, buf.data(), &size, signer.data()), 0);
  EXPECT_EQ(size, 7);
  EXPECT_EQ(std::u16string(signer.data()), u"83");
  EXPECT_EQ(signer[size_t(maxUid) + 1], u'#');
}

// FIFOs named as the files of a key set answer at once: as the own public
// key the engine's read error, among the secret key files they are passed
// over, as a container record the container cannot be read.
TEST_F(CcomHost, FifosInAKeySetAnswerWithoutWaiting) {
  NEED_LIBRARY();
  CxhubEngine* e = Open();
  const TKeySet k = MakeKeySet(e, "Fifo");
  const std::vector<uint8_t> data = Bytes("order 12");
  std::vector<uint8_t> sig;

  const std::string fifoPub = k.Dir + "/fifo.pub";
  ASSERT_EQ(mkfifo(fifoPub.c_str(), 0600), 0);
  Set(e, 1, fifoPub);
  char16_t uid[256] = {};
  EXPECT_EQ(Hub().GetCurrentUserUID(e, uid), -9);

  // A FIFO sorted among the secret key files: the real one still signs.
  Set(e, 1, k.PubFile);
  ASSERT_EQ(mkfifo((k.SKeyDir + "KEYS/sk000000.sec").c_str(), 0600), 0);
  Hub().ClearCash(e);
  EXPECT_EQ(Sign(e, data, sig), 0);

  // A FIFO in place of a container record.
  std::filesystem::remove(k.SKeyDir + "mk.db3");
  ASSERT_EQ(mkfifo((k.SKeyDir + "mk.db3").c_str(), 0600), 0);
  Hub().ClearCash(e);
  EXPECT_NE(Sign(e, data, sig), 0);
}

TEST_F(CcomHost, EqualParametersShareOneContext) {
  NEED_LIBRARY();
  CxhubEngine* a = Open();
  const TKeySet k = MakeKeySet(a, "Shared");
  char16_t uidA[255] = {};
  ASSERT_EQ(Hub().GetCurrentUserUID(a, uidA), 0);
  CxhubEngine* b = Open();
  UseKeySet(b, k);
  const int before = CountLog(u"GetCryptoAPI - already exist");
  char16_t uid[255] = {};
  ASSERT_EQ(Hub().GetCurrentUserUID(b, uid), 0);
  EXPECT_EQ(std::u16string(uid), u"Shared");
  EXPECT_GT(CountLog(u"GetCryptoAPI - already exist"), before);
  const int created = CountLog(u"GetCryptoAPI - Create new CryptoAPI");
  Set(b, 4, k.Dir + "/other_abonents/");
  Hub().GetCurrentUserUID(b, uid);
  EXPECT_EQ(CountLog(u"GetCryptoAPI - Create new CryptoAPI"), created + 1);
}

TEST_F(CcomHost, LibraryErrorTextGoesToTheDetailErrorFile) {
  NEED_LIBRARY();
  CxhubEngine* e = Open();
  const TKeySet k = MakeKeySet(e, "Detail");
  const std::string errFile = k.Dir + "/ccom_errors.txt";
  WriteAll(errFile, Bytes("previous content"));
  Set(e, 21, errFile);
  std::vector<uint8_t> sig;
  const std::vector<uint8_t> data = Bytes("abc");
  ASSERT_EQ(Sign(e, data, sig), 0);
  EXPECT_EQ(ReadAll(errFile), Bytes("previous content"));  // no library error: untouched
  sig.back() ^= 1;
  ASSERT_EQ(Verify(e, data, sig), 7);
  const auto text = ReadAll(errFile);
  const std::string line(text.begin(), text.end());
  EXPECT_NE(line.find("error 7"), std::string::npos) << line;
  EXPECT_EQ(line.find("previous"), std::string::npos);
}

TEST_F(CcomHost, ReportsOfOwnAndAbonentKeys) {
  NEED_LIBRARY();
  CxhubEngine* e = Open();
  const TKeySet k = MakeKeySet(e, "Reporter");
  std::vector<char16_t> report(2048, u'\0');
  ASSERT_EQ(Hub().GetReport(e, u"Reporter", report.data()), 0);
  const std::u16string text(report.data());
  EXPECT_EQ(text.rfind(u"UID=Reporter\r\n", 0), 0u);
  EXPECT_NE(text.find(u"\r\nChekRes=0\r\nPKeyAlg=ГОСТ P34.10 - 2001\r\nPKey=\r\n04"),
            std::u16string::npos);
  EXPECT_EQ(Hub().GetReport(e, u"Nobody", report.data()), -9);
  // The report of a key file matches that of the cached key; with no UID,
  // the new key of a remote generation is reported, and there is none here.
  std::vector<char16_t> byFile(2048, u'\0');
  ASSERT_EQ(Hub().GetPublicKeyPropertiesByFile(e, U16(k.PubFile).c_str(), byFile.data()), 0);
  EXPECT_EQ(std::u16string(byFile.data()), text);
  EXPECT_EQ(Hub().GetPublicKeyPropertiesByFile(e, u"", byFile.data()), -11);
  EXPECT_EQ(Hub().GetReport(e, u"", report.data()), -9);
  EXPECT_EQ(Hub().RemoveCertificate(e, u"Reporter"), -25);
}

TEST_F(CcomHost, AbonentUidsNeverChooseTheFilePath) {
  NEED_LIBRARY();
  CxhubEngine* e = Open();
  const TKeySet k = MakeKeySet(e, "Owner");
  const TPKeyFile own = ParsePKeyFile(ReadAll(k.PubFile));
  ASSERT_TRUE(own.Ok);
  int n = 0;
  for (const std::string uid : {"../escaped", "sub/dir", "C:evil", "a\\b", "Plain"}) {
    const std::string file = k.Dir + "/in" + std::to_string(n++) + ".pub";
    WriteAll(file, BuildPKeyBuffer(uid, "", own.Key, own.Sign));
    ASSERT_EQ(Hub().IncludePublicKey(e, U16(file).c_str()), 0) << uid;
  }
  EXPECT_FALSE(std::filesystem::exists(k.Dir + "/escaped.pub"));
  EXPECT_FALSE(std::filesystem::exists(k.AbonentDir + "sub"));
  for (const char* name : {"pk1.pub", "pk2.pub", "pk3.pub", "pk4.pub", "Plain.pub"})
    EXPECT_TRUE(std::filesystem::exists(k.AbonentDir + name)) << name;
  // A UID included again replaces its earlier entry and file.
  const std::string again = k.Dir + "/again.pub";
  WriteAll(again, BuildPKeyBuffer("../escaped", "CN=New", own.Key, own.Sign));
  ASSERT_EQ(Hub().IncludePublicKey(e, U16(again).c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(k.AbonentDir + "pk1.pub"));
  EXPECT_TRUE(std::filesystem::exists(k.AbonentDir + "pk5.pub"));
  std::vector<uint8_t> exported(1177);
  int32_t size = 1177;
  ASSERT_EQ(Hub().ExportObject(e, 1, const_cast<char16_t*>(u"../escaped"), 0, 0, exported.data(),
                               &size),
            0);
  exported.resize(size_t(size));
  EXPECT_EQ(exported, BuildPKeyBuffer("../escaped", "CN=New", own.Key, own.Sign));
  std::vector<char16_t> report(2048, u'\0');
  EXPECT_EQ(Hub().GetReport(e, u"../escaped", report.data()), -13);  // not its own signature
  EXPECT_EQ(Hub().RemoveCertificate(e, u"sub/dir"), 0);
  EXPECT_FALSE(std::filesystem::exists(k.AbonentDir + "pk2.pub"));
}

TEST_F(CcomHost, ImportAndExportDataTypes) {
  NEED_LIBRARY();
  CxhubEngine* a = Open();
  const TKeySet ka = MakeKeySet(a, "Importer");
  CxhubEngine* b = Open();
  const TKeySet kb = MakeKeySet(b, "Exporter");
  const std::vector<uint8_t> bobKey = ReadAll(kb.PubFile);

  // 12: is the own public key loaded? Not before the first use.
  int32_t flag = -1, size = 2;
  EXPECT_EQ(Hub().ExportObject(a, 12, nullptr, 0, 0, &flag, &size), -3);
  EXPECT_EQ(size, 4);
  ASSERT_EQ(Hub().ExportObject(a, 12, nullptr, 0, 0, &flag, &size), 0);
  EXPECT_EQ(flag, 0);
  char16_t uid[255];
  ASSERT_EQ(Hub().GetCurrentUserUID(a, uid), 0);
  ASSERT_EQ(Hub().ExportObject(a, 12, nullptr, 0, 0, &flag, &size), 0);
  EXPECT_EQ(flag, 1);

  // 1: the public-key buffer of a cached key, with the size protocol.
  std::vector<uint8_t> out(1177);
  size = 0;
  ASSERT_EQ(Hub().ExportObject(b, 1, const_cast<char16_t*>(u"Exporter"), 0, 0, nullptr, &size), 0);
  EXPECT_EQ(size_t(size), bobKey.size());
  size = 10;
  EXPECT_EQ(Hub().ExportObject(b, 1, const_cast<char16_t*>(u"Exporter"), 0, 0, out.data(), &size),
            -3);
  size = 1177;
  ASSERT_EQ(Hub().ExportObject(b, 1, const_cast<char16_t*>(u"Exporter"), 0, 0, out.data(), &size),
            0);
  out.resize(size_t(size));
  EXPECT_EQ(out, bobKey);

  // 11 (cache only): verifies, writes no file; 1 (saved): writes it.
  std::vector<uint8_t> sig;
  const std::vector<uint8_t> data = Bytes("imported");
  ASSERT_EQ(Sign(b, data, sig), 0);
  ASSERT_EQ(Hub().Import(a, 11, 0, const_cast<uint8_t*>(bobKey.data()), int32_t(bobKey.size())), 0);
  EXPECT_EQ(Verify(a, data, sig), 0);
  EXPECT_FALSE(std::filesystem::exists(ka.AbonentDir + "Exporter.pub"));
  EXPECT_EQ(Hub().Import(a, 1, 0, nullptr, 0), -11);
  ASSERT_EQ(Hub().Import(a, 1, 0, const_cast<uint8_t*>(bobKey.data()), int32_t(bobKey.size())), 0);
  EXPECT_EQ(ReadAll(ka.AbonentDir + "Exporter.pub"), bobKey);
  auto damaged = bobKey;
  damaged.push_back(0);
  EXPECT_EQ(Hub().Import(a, 1, 0, damaged.data(), int32_t(damaged.size())), -9);

  // 14: the report of a buffer as UTF-16 bytes without a terminator.
  size = 0;
  ASSERT_EQ(Hub().ExportObject(a, 14, const_cast<uint8_t*>(bobKey.data()), int32_t(bobKey.size()),
                               0, nullptr, &size),
            0);
  std::u16string report(size_t(size) / 2, u'\0');
  ASSERT_EQ(Hub().ExportObject(a, 14, const_cast<uint8_t*>(bobKey.data()), int32_t(bobKey.size()),
                               0, report.data(), &size),
            0);
  EXPECT_EQ(report.rfind(u"UID=Exporter\r\nCN=NewUser\r\n", 0), 0u);
  EXPECT_NE(report.find(u"ChekRes=0"), std::u16string::npos);

  // 11: a new key pair's public-key buffer, its secret key beside the others.
  size = 1177;
  std::vector<uint8_t> fresh(1177);
  ASSERT_EQ(Hub().ExportObject(a, 11, nullptr, 0, 0, fresh.data(), &size), 0);
  fresh.resize(size_t(size));
  const TPKeyFile f = ParsePKeyFile(fresh);
  ASSERT_TRUE(f.Ok);
  EXPECT_EQ(f.Header.substr(0, 13), "\r\nImporter\r\nC");  // "Key gen - UID" of a is still set

  // 17: the abonents folder exists (0) or not (2).
  ASSERT_EQ(Hub().ExportObject(a, 17, nullptr, 0, 0, &flag, &size), 0);
  EXPECT_EQ(flag, 0);
  Set(a, 4, ka.Dir + "/missing/");
  ASSERT_EQ(Hub().ExportObject(a, 17, nullptr, 0, 0, &flag, &size), 0);
  EXPECT_EQ(flag, 2);
}

TEST_F(CcomHost, SelfKeyHeldWithoutFileAndDirectoryStructure) {
  NEED_LIBRARY();
  CxhubEngine* e = Open();
  const TKeySet k = MakeKeySet(e, "NoFile");
  const std::vector<uint8_t> own = ReadAll(k.PubFile);
  // The own key given as a buffer: no own key file is needed any more.
  Set(e, 1, u"");
  ASSERT_EQ(Hub().Import(e, 13, 0, const_cast<uint8_t*>(own.data()), int32_t(own.size())), 0);
  std::vector<uint8_t> sig;
  ASSERT_EQ(Sign(e, Bytes("x"), sig), 0);
  std::u16string uid;
  EXPECT_EQ(Verify(e, Bytes("x"), sig, &uid), 0);
  EXPECT_EQ(uid, u"NoFile");
  auto broken = own;
  broken[broken.size() - 5] ^= 1;
  EXPECT_EQ(Hub().Import(e, 13, 0, broken.data(), int32_t(broken.size())), -13);

  // CreateDirStructure copies the given key over the own key file and makes
  // the key folders.
  CxhubEngine* d = Open();
  const std::string root = TempDir();
  WriteAll(root + "/self.pub", Bytes("placeholder"));
  Set(d, 1, root + "/self.pub");
  Set(d, 2, root + "/a/b/keys/");
  Set(d, 4, root + "/c/abonents/");
  ASSERT_EQ(Hub().CreateDirStructure(d, U16(k.PubFile).c_str(), nullptr), 0);
  EXPECT_EQ(ReadAll(root + "/self.pub"), own);
  EXPECT_TRUE(std::filesystem::is_directory(root + "/a/b/keys"));
  EXPECT_TRUE(std::filesystem::is_directory(root + "/c/abonents"));
  Set(d, 1, root + "/none.pub");
  EXPECT_EQ(Hub().CreateDirStructure(d, U16(k.PubFile).c_str(), nullptr), -26);
}

TEST_F(CcomHost, UpdatedAbonentFileIsReadAgain) {
  NEED_LIBRARY();
  CxhubEngine* a = Open();
  const TKeySet ka = MakeKeySet(a, "Reader");
  CxhubEngine* b = Open();
  const TKeySet kb = MakeKeySet(b, "Writer");
  std::filesystem::copy_file(kb.PubFile, ka.AbonentDir + "Writer.pub");
  std::vector<uint8_t> sig;
  ASSERT_EQ(Sign(b, Bytes("v1"), sig), 0);
  EXPECT_EQ(Verify(a, Bytes("v1"), sig), 0);
  // Writer makes a new key pair; Reader's cache still holds the old key.
  ASSERT_EQ(Hub().GenerateNewSEK(b), 0);
  Hub().ClearCash(b);  // Writer's own caches still hold the old pair
  ASSERT_EQ(Sign(b, Bytes("v2"), sig), 0);
  EXPECT_EQ(Verify(a, Bytes("v2"), sig), 7);
  std::filesystem::copy_file(kb.PubFile, ka.AbonentDir + "Writer.pub",
                             std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(Hub().UpdateCertificateCash(a, u"Writer"), 0);
  EXPECT_EQ(Verify(a, Bytes("v2"), sig), 0);
  EXPECT_EQ(Hub().UpdateCertificateCash(a, u"Nobody"), -9);
}
