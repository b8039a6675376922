// Crypto-COM key sets on tokens, driven through the dispatcher (fixture:
// ccom_token_hub.h).
#include "ccom_token_hub.h"

using namespace ccomtest;

TEST_F(CcomTokenHost, KeySetOnTokenAsPkcs11ToolShowsItAndItsSignaturesVerify) {
  const softhsm::TToken& a = Store->Tokens[0];
  CxhubEngine* e = OpenWithPin();
  ASSERT_EQ(GenerateOnToken(e, "TokenUserA", "0A1B", a.Serial), 0);

  // Without login: the folder and the own public key only.
  const auto open = softhsm::ObjectLabels(Store->Objects(a, false));
  EXPECT_TRUE(Has(open, "0A1B/")) << ::testing::PrintToString(open);
  EXPECT_TRUE(Has(open, "0A1B/AAAA"));
  for (const char* hidden : {"0A1B/A001", "0A1B/D001", "0A1B/DDDD/0002"})
    EXPECT_FALSE(Has(open, hidden)) << hidden;
  // With login: the four container records and the secret key file too.
  const auto all = softhsm::ObjectLabels(Store->Objects(a, true));
  for (const char* label :
       {"0A1B/A001", "0A1B/B001", "0A1B/C001", "0A1B/D001", "0A1B/DDDD/0002", "0A1B/AAAA"})
    EXPECT_TRUE(Has(all, label)) << label << ::testing::PrintToString(all);
  // The other token holds nothing of it.
  EXPECT_TRUE(softhsm::ObjectLabels(Store->Objects(Store->Tokens[1], true)).empty());

  // The own public key on the token is the key's public-key buffer.
  const std::vector<uint8_t> aaaa = Bytes(Store->ReadObject(a, "0A1B/AAAA", false));
  const TPKeyFile pk = ParsePKeyFile(aaaa);
  ASSERT_TRUE(pk.Ok);
  EXPECT_EQ(size_t(pk.T), aaaa.size());
  EXPECT_EQ(pk.Header.substr(0, 14), "\r\nTokenUserA\r\n");
  UseToken(e, "ETOKEN", "0A1B", "ETOKEN_" + a.Serial, TempDir());
  std::vector<uint8_t> exported(1177);
  int32_t size = int32_t(exported.size());
  ASSERT_EQ(Hub().ExportObject(e, 1, const_cast<char16_t*>(u"TokenUserA"), 0, 0, exported.data(),
                               &size),
            0);
  exported.resize(size_t(size));
  EXPECT_EQ(exported, aaaa);

  // The key signs; openssl verifies with the public key from the token.
  gPinRequests = 0;
  EXPECT_TRUE(SignsVerifiably(e, aaaa));
  EXPECT_EQ(gPinRequests, 1);  // the container read asked the PIN once
}

TEST_F(CcomTokenHost, SlotOfTheKeySetBySerialAndDirectory) {
  const softhsm::TToken& a = Store->Tokens[0];
  const softhsm::TToken& b = Store->Tokens[1];
  CxhubEngine* e = OpenWithPin();
  // The same key directory on both tokens, a key pair each.
  if (!Has(softhsm::ObjectLabels(Store->Objects(a, false)), "0A1B/AAAA")) {
    ASSERT_EQ(GenerateOnToken(e, "TokenUserA", "0A1B", a.Serial), 0);
  }
  ASSERT_EQ(GenerateOnToken(e, "TokenUserB", "0A1B", b.Serial), 0);
  const std::string dir = TempDir();
  WriteAll(dir + "/a.pub", Bytes(Store->ReadObject(a, "0A1B/AAAA", false)));
  WriteAll(dir + "/b.pub", Bytes(Store->ReadObject(b, "0A1B/AAAA", false)));

  // The own public key in a file, the secret key on a token.
  struct Case {
    std::string pkey, skey, device;
    int32_t result;
  } cases[] = {
      {dir + "/a.pub", "0A1B", "ETOKEN_DEADBEEF", -45},  // no token with that serial
      {dir + "/a.pub", "0C0C", "ETOKEN", -46},           // no token holds the directory
      {dir + "/a.pub", "0A1B", "ETOKEN", -47},           // both hold it
      {"ETOKEN", "0C0C", "ETOKEN", -33},                 // no own public key on a token
  };
  for (const Case& c : cases) {
    UseToken(e, c.pkey, c.skey, c.device, dir);
    std::vector<uint8_t> sig;
    EXPECT_EQ(Sign(e, {1, 2, 3}, sig), c.result) << c.device << " " << c.skey;
  }
  // With a serial number the right token signs, either way round.
  UseToken(e, dir + "/b.pub", "0A1B", "ETOKEN_" + b.Serial, dir);
  EXPECT_TRUE(SignsVerifiably(e, ReadAll(dir + "/b.pub")));
  UseToken(e, dir + "/a.pub", "0A1B", "etoken_" + a.Serial, dir);
  EXPECT_TRUE(SignsVerifiably(e, ReadAll(dir + "/a.pub")));
  // A's public key with B's token: B holds no secret key for it.
  UseToken(e, dir + "/a.pub", "0A1B", "ETOKEN_" + b.Serial, dir);
  std::vector<uint8_t> sig;
  EXPECT_EQ(Sign(e, {1, 2, 3}, sig), -10);
}

TEST_F(CcomTokenHost, LastOperationTimeOutAsksThePinAgain) {
  const softhsm::TToken& a = Store->Tokens[0];
  CxhubEngine* e = OpenWithPin();
  if (!Has(softhsm::ObjectLabels(Store->Objects(a, false)), "0A1B/AAAA")) {
    ASSERT_EQ(GenerateOnToken(e, "TokenUserA", "0A1B", a.Serial), 0);
  }
  UseToken(e, "ETOKEN", "0A1B", "ETOKEN_" + a.Serial, TempDir());
  // Within the time-out the loaded key signs: a time-out that no pause of a
  // busy machine between two signatures reaches (one of a second did, now
  // and then, and the PIN was asked again).
  Set(e, 8, std::string("600"));
  gPinRequests = 0;
  std::vector<uint8_t> sig;
  ASSERT_EQ(Sign(e, {1}, sig), 0);
  EXPECT_EQ(gPinRequests, 1);
  ASSERT_EQ(Sign(e, {2}, sig), 0);
  EXPECT_EQ(gPinRequests, 1);
  // A time-out of a second, and more than that since the last signature.
  Set(e, 8, std::string("1"));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_EQ(Sign(e, {3}, sig), 0);
  EXPECT_EQ(gPinRequests, 2);
}

TEST_F(CcomTokenHost, RemoteGenerationReplacesTheKeyOnTheTokenAndKeepsTheOldOneAsAbonent) {
  auto startEx = reinterpret_cast<decltype(&::RemoteGenerateStartEx)>(
      dlsym(Hub().Lib, "RemoteGenerateStartEx"));
  auto finish =
      reinterpret_cast<decltype(&::RemoteGenerateFinish)>(dlsym(Hub().Lib, "RemoteGenerateFinish"));
  auto transferUID = reinterpret_cast<decltype(&::GetUIDByPublicKeyTransfer)>(
      dlsym(Hub().Lib, "GetUIDByPublicKeyTransfer"));
  ASSERT_TRUE(startEx && finish && transferUID);
  const softhsm::TToken& a = Store->Tokens[0];
  CxhubEngine* e = OpenWithPin();
  ASSERT_EQ(GenerateOnToken(e, "Roller", "0B0B", a.Serial), 0);
  // Own key and abonents on the token.
  UseToken(e, "ETOKEN", "0B0B", "ETOKEN_" + a.Serial, "ETOKEN");
  const std::vector<uint8_t> data = Bytes("statement for April");
  std::vector<uint8_t> oldSig;
  ASSERT_EQ(Sign(e, data, oldSig), 0);
  const std::vector<uint8_t> oldKey = Bytes(Store->ReadObject(a, "0B0B/AAAA", false));

  // The new key pair: its secret key in the key set, its public key as the
  // key set's new public key.
  std::vector<char> transfer(3562, 0);
  int32_t step = 0;
  ASSERT_EQ(startEx(e, u"Roller2", transfer.data(), &step), 0);
  const std::vector<uint8_t> newKey = Bytes(Store->ReadObject(a, "0B0B/DDDD/0001", false));
  const TPKeyFile parsedNew = ParsePKeyFile(newKey);
  ASSERT_TRUE(parsedNew.Ok);
  EXPECT_EQ(parsedNew.Header.substr(0, 11), "\r\nRoller2\r\n");
  EXPECT_TRUE(Has(softhsm::ObjectLabels(Store->Objects(a, true)), "0B0B/DDDD/0003"));
  std::vector<char16_t> report(2049, 0);
  ASSERT_EQ(Hub().GetReport(e, u"", report.data()), 0);
  EXPECT_EQ(std::u16string(report.data()).rfind(u"UID=Roller2\r\n", 0), 0u);

  // The change: the new key at the old key's object, the old one an abonent.
  ASSERT_EQ(finish(e, transfer.data()), 0);
  EXPECT_EQ(Bytes(Store->ReadObject(a, "0B0B/AAAA", false)), newKey);
  EXPECT_EQ(Bytes(Store->ReadObject(a, "0B0B/EEEE/0001", false)), oldKey);
  char16_t current[256] = {};
  ASSERT_EQ(Hub().GetCurrentUserUID(e, current), 0);
  EXPECT_EQ(std::u16string(current), u"Roller2");
  EXPECT_TRUE(SignsVerifiably(e, newKey));
  std::u16string signer;
  EXPECT_EQ(Verify(e, data, oldSig, &signer), 0);
  EXPECT_EQ(signer, u"Roller");

  // The old key leaves the token with its abonent entry.
  EXPECT_EQ(Hub().RemoveCertificate(e, u"Roller"), 0);
  EXPECT_FALSE(Has(softhsm::ObjectLabels(Store->Objects(a, false)), "0B0B/EEEE/0001"));
  EXPECT_EQ(Verify(e, data, oldSig, &signer), -9);
  EXPECT_EQ(Hub().UpdateCertificateCash(e, u"Roller2"), 0);  // reloaded from the token

  // Own key, abonents and key device must name one kind of token.
  for (const auto& [pkey, abonents] : {std::pair<std::string, std::string>{"RUTOKEN", "ETOKEN"},
                                       {"ETOKEN", "RUTOKEN"}}) {
    UseToken(e, pkey, "0B0B", "ETOKEN_" + a.Serial, abonents);
    std::vector<uint8_t> sig;
    EXPECT_EQ(Sign(e, data, sig), -42) << pkey << " " << abonents;
  }
}

TEST_F(CcomTokenHost, AbonentFolderOnTheTokenFull) {
  const softhsm::TToken& a = Store->Tokens[0];
  CxhubEngine* e = OpenWithPin();
  ASSERT_EQ(GenerateOnToken(e, "Crowded", "0C1C", a.Serial), 0);
  const std::vector<uint8_t> own = Bytes(Store->ReadObject(a, "0C1C/AAAA", false));
  // Every name of the abonents' folder is taken ("Device scan depth" 16).
  auto write = reinterpret_cast<decltype(&::CADB_write_file)>(dlsym(Library, "CADB_write_file"));
  ASSERT_NE(write, nullptr);
  for (int n = 1; n <= 16; ++n) {
    char name[64];
    snprintf(name, sizeof name, "ETOKEN0:/0C1C/EEEE/%.4X", n);
    ASSERT_EQ(write(name, "taken", 5), 5) << name;
  }
  UseToken(e, "ETOKEN", "0C1C", "ETOKEN_" + a.Serial, "ETOKEN");
  // An abonent key made on disk.
  CxhubEngine* other = OpenWithPin();
  const TKeySet k = MakeKeySet(other, "Newcomer");
  std::vector<uint8_t> buffer = ReadAll(k.PubFile);
  EXPECT_EQ(Hub().Import(e, 1, 0, buffer.data(), int32_t(buffer.size())), -37);
  // One name freed: the key goes there and is found again after a reload.
  auto erase = reinterpret_cast<decltype(&::CADB_erase_file)>(dlsym(Library, "CADB_erase_file"));
  ASSERT_EQ(erase("ETOKEN0:/0C1C/EEEE/0007"), 1);
  EXPECT_EQ(Hub().Import(e, 1, 0, buffer.data(), int32_t(buffer.size())), 0);
  EXPECT_EQ(Bytes(Store->ReadObject(a, "0C1C/EEEE/0007", false)), buffer);
  Hub().ClearCash(e);
  std::vector<uint8_t> exported(1177);
  int32_t size = int32_t(exported.size());
  ASSERT_EQ(Hub().ExportObject(e, 1, const_cast<char16_t*>(u"Newcomer"), 0, 0, exported.data(),
                               &size),
            0);
  exported.resize(size_t(size));
  EXPECT_EQ(exported, buffer);
  EXPECT_EQ(own, Bytes(Store->ReadObject(a, "0C1C/AAAA", false)));
}
