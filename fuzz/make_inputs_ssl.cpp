// Seed inputs made by the OpenSSL engine, and signatures a peer's openssl makes.
#include "MakeInputs.h"
#include "SslFixture.h"

namespace inputs {

// ---- OpenSSL engine --------------------------------------------------------------

namespace {

// Writes the low 32 bits of aLength in four bytes, low byte first; for example, a length of 30
// gives 1E 00 00 00, and lengths of 2^32 or more wrap.
Bytes LengthTrailer(size_t aLength) {
  Bytes t(4);
  for (size_t i = 0; i < 4; ++i) t[i] = uint8_t(uint32_t(aLength) >> (8 * i));
  return t;
}

// Signatures of kData by the fixture user as a peer's openssl makes them in
// BER (indefinite lengths), for the PKCS#7 sign mode: as a detached
// signature (VerifyData), after kData with the length trailer
// (RemoveSignature, GetPureSign), and alone as openssl wrote it, whose last
// zero bytes read as a length of 0.
void PeerBerSeeds() {
  const std::string ssl = kSource + "/fixtures/ssl";
  const std::string tmp = fuzz::ScratchFolder("ssl_seeds");
  // Converts the DER certificate, and the key (base64 of DER), into PEM files in the scratch
  // folder; these PEM files are what the sign commands below pass as -signer and -inkey.
  Run("openssl x509 -inform DER -in " + ssl + "/83.cer -out " + tmp + "/83.pem");
  Run("openssl base64 -d -in " + ssl + "/83.key | openssl pkey -inform DER -out " + tmp + "/83.key.pem");
  // Each openssl run signs this file, so its bytes must equal kData for the attached seeds below
  // to pair data with its own signature.
  std::ofstream(tmp + "/data", std::ios::binary).write(kData.data(), std::streamsize(kData.size()));
  const struct {
    const char* Tool;
    const char* Options;
    const char* Name;
  } kForms[] = {{"cms", "-stream", "cms_stream"},
                {"cms", "-stream -nodetach", "cms_stream_nodetach"},
                {"cms", "-indef -noattr", "cms_indef_noattr"},
                {"smime", "-stream -nodetach -noattr", "smime_stream_nodetach_noattr"}};
  // Every form writes to the same sig file, so each signature is read back before the next run
  // replaces it.
  for (const auto& f : kForms) {
    Run(std::string("openssl ") + f.Tool + " -sign -binary -outform DER " + f.Options + " -in " + tmp +
        "/data -signer " + tmp + "/83.pem -inkey " + tmp + "/83.key.pem -out " + tmp + "/sig");
    const Bytes sig = ReadBytes(tmp + "/sig");
    // A second byte of 0x80 is the indefinite-length form of the outer length; a form that came
    // out in definite lengths fails here instead of giving a seed that is not BER.
    Check(sig.size() > 4 && sig[1] == 0x80, "openssl BER signature");
    // Attached layout: kData, then the signature, then kData's length in the four-byte trailer.
    Bytes attached(kData.begin(), kData.end());
    attached.insert(attached.end(), sig.begin(), sig.end());
    const Bytes trailer = LengthTrailer(kData.size());
    attached.insert(attached.end(), trailer.begin(), trailer.end());
    const std::string name = std::string("mode4_ber_") + f.Name;
    // Selector 3 is sign mode "4" with the attached bit clear; 7 is 3|4, the same mode with the
    // attached bit set.
    Seed("ssl_signature", name, WithSelector(3, sig));
    Seed("ssl_signature", name + "_attached", WithSelector(7, attached));
    Seed("ssl_signature", name + "_alone", WithSelector(7, sig));
  }
}

}  // namespace

void SslSeeds() {
  const char16_t* kModes[] = {u"1", u"2", u"3", u"4"};
  // mode is the 0-based index that goes into the selector's low two bits; the seed names use
  // mode+1 to match the mode text.
  for (uint8_t mode = 0; mode < 4; ++mode) {
    ossl::TOSSLEngine e;
    fuzz::PointSslEngine(e, kModes[mode]);
    const char16_t* hashes[] = {u"SHA", u"SHA1", u"MD5"};
    for (int h = 0; h < 3; ++h) {
      e.SetCryptoParamValue(ossl::kParamHashMethod, hashes[h]);
      // A hash name the engine does not resolve is skipped, so a mode can have fewer than three
      // seeds and gaps in the hash numbers.
      if (e.GetHashAlg() == 0) continue;
      const std::string name = "mode" + std::to_string(mode + 1) + "_hash" + std::to_string(h);
      Seed("ssl_signature", name, WithSelector(mode, DetachedSignature(e, "OpenSSL")));
      // For example, mode 2 gives selector 6: sign mode "3", attached.
      Seed("ssl_signature", name + "_attached", WithSelector(uint8_t(mode | 4), AttachedSignature(e, "OpenSSL")));
    }
  }
  PeerBerSeeds();

  ossl::TOSSLEngine& e = fuzz::SslEngine();
  // One extra byte beyond the engine's maximum for the terminating zero, because the text is then
  // read as a C string.
  std::vector<char> text(size_t(e.GetMaxPublicKeyTransferSize()) + 1);
  int32_t r = e.GetPublicKeyTransfer(u"83", text.data());
  Check(r == 0, "OpenSSL GetPublicKeyTransfer", r);
  Seed("ssl_transfer", "certificate", std::string(text.data()));
  // Reuses the same buffer; the request's transfer text must also fit the certificate transfer's
  // maximum size.
  r = e.GetPublicKeyTransferByFile(text.data(),
                                   fuzz::U16(fuzz::FixtureFile("ssl/user.req")).c_str());
  Check(r == 0, "OpenSSL GetPublicKeyTransferByFile", r);
  Seed("ssl_transfer", "request", std::string(text.data()));

  const struct {
    const char16_t* Method;
    const char* Name;
  } kMethods[] = {{u"RC4", "rc4"}, {u"RC2_ECB", "rc2_ecb"}, {u"RC2_CBC", "rc2_cbc"}};
  for (const auto& m : kMethods) {
    e.SetCryptoParamValue(ossl::kParamEncryptMethod, m.Method);
    // Lengths 0, 1 and the whole of kData, sealed once per cipher, so nine envelopes at most.
    for (size_t length : {size_t(0), size_t(1), kData.size()}) {
      Bytes env(kData.begin(), kData.begin() + long(length));
      // EncodeData works in place, so the buffer needs room for the data plus the engine's maximum
      // addition for key "83"; n goes in as the data length and comes back as the envelope length.
      env.resize(length + size_t(e.GetMaxAdditionEx(u"83")));
      int32_t n = int32_t(length);
      r = e.EncodeData(env.data(), n, u"83");
      // Only at length 0 is a refusal tolerated; any other failure stops at the Check.
      if (r != 0 && length == 0) continue;  // nothing to seal
      Check(r == 0, "OpenSSL EncodeData", r);
      // Cuts the buffer to the length EncodeData reported.
      env.resize(size_t(n));
      Seed("ssl_envelope", std::string(m.Name) + "_" + std::to_string(length), env);
    }
  }

  // Certificates, requests and CRLs: the fixture's, the PEM text the engine
  // exports and a request of a key the engine generates.
  for (const char* f : {"ca.cer", "83.cer", "c1.crl", "user.req"})
    Seed("ssl_report", f, ReadBytes(fuzz::FixtureFile(std::string("ssl/") + f)));
  std::vector<char> pem(8192);
  // n goes in as the room in pem and comes back as the length written.
  int32_t n = int32_t(pem.size());
  r = e.ExportOpenKey(0, const_cast<char16_t*>(u"83"), pem.data(), n);
  Check(r == 0, "OpenSSL ExportOpenKey", r);
  Seed("ssl_report", "83.pem", std::string(pem.data()));
  const Bytes crl = ReadBytes(fuzz::FixtureFile("ssl/c1.crl"));
  // The DER CRL wrapped in PEM armor with CRLF line ends.
  const std::string crlPem = "-----BEGIN X509 CRL-----\r\n" +
                             ossl::EncodeBase64Lines(crl.data(), int32_t(crl.size())) + "\r\n-----END X509 CRL-----\r\n";
  Seed("ssl_report", "c1.pem", crlPem);
  // A file of the CRL folder holding the CRL twice.
  Seed("ssl_report", "c1-twice.pem", crlPem + crlPem);
  // A separate engine, so the key-generation parameters stay off the shared engine used above.
  ossl::TOSSLEngine g;
  const std::string gen = fuzz::ScratchFolder("gen");
  g.SetCryptoParamValue(ossl::kParamKeyLength, u"512");
  g.SetCryptoParamValue(ossl::kParamKeyGenCommonName, u"Fuzz Generated");
  g.SetCryptoParamValue(ossl::kParamKeyGenCountry, u"RU");
  // The request is written to new.req and the secret key into the gen folder; all of these
  // parameters are set before GenerateNewSEK reads them.
  g.SetCryptoParamValue(ossl::kParamKeyGenPKeyFile, fuzz::U16(gen + "/new.req").c_str());
  g.SetCryptoParamValue(ossl::kParamKeyGenSKeyFile, fuzz::U16(gen + "/").c_str());
  r = g.GenerateNewSEK();
  Check(r == 0, "OpenSSL GenerateNewSEK", r);
  Seed("ssl_report", "generated.req", ReadBytes(gen + "/new.req"));
}

}  // namespace inputs
