/* A host written in C driving the CryptoAPI engine's key generation and
 * certificate requests through the dispatcher, checked with the openssl
 * CLI and its GOST engine. Modes, one process each:
 *   gost     GenerateNewSEK on a GOST provider: the request file's form,
 *            openssl's verdict, subject order and string types, extension
 *            request, EKU attribute, signature algorithm; the second
 *            generation's container and title; the errors before any
 *            container; a certificate openssl issues on the request signs
 *   rsa      a 2048-bit RSA request with sha1WithRSAEncryption
 *   disk     "DISK:" key files named by the key bits' SHA-1, signing with
 *            the password, wrong and cancelled passwords, no password
 *   token    the in-memory generation of a token provider in thread mode;
 *            with the hardware digest and no PC/SC service, no reader list
 *   devices  Export 21
 * Prints one line per failed check and "N passed, M failed". */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cx_results_capi.h"
#include "cxhub2x.h"
#include "capi_host_home.h"

static const char16_t kCapi[] = u"Ms Crypto API 2.0";
static const char kGostProvider[] = "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider";
static const char kRsaProvider[] = "Microsoft Enhanced Cryptographic Provider v1.0";
static const char kTokenProvider[] = "GOST R 34.10-2001 eToken CSP";

static const char16_t* gWatch;
static int gWatchLines;

static void CX_STDCALL OnDebug(const char16_t* aText) {
  if (aText && getenv("CX_KEYGEN_HOST_DEBUG")) {
    for (const char16_t* c = aText; *c; ++c) fputc(*c < 128 ? (char)*c : '?', stderr);
    fputc('\n', stderr);
  }
  if (aText && gWatch && U16Contains(aText, gWatch)) ++gWatchLines;
}

/* The password answers of the host, in order: a text, or NULL to cancel. */
static const char* gAnswers[8];
static int gAnswerCount, gAnswerAt, gAsked;

static void Answers(int n, ...) {
  va_list args;
  va_start(args, n);
  for (int i = 0; i < n && i < 8; ++i) gAnswers[i] = va_arg(args, const char*);
  va_end(args);
  gAnswerCount = n;
  gAnswerAt = 0;
  gAsked = 0;
}

static CxBool32 CX_STDCALL OnPassword(char16_t* aBuff, int32_t aSize) {
  ++gAsked;
  if (gAnswerAt >= gAnswerCount) return 0;
  const char* next = gAnswers[gAnswerAt++];
  if (!next) return 0;
  int32_t i = 0;
  for (; next[i] && i < aSize; ++i) aBuff[i] = (unsigned char)next[i];
  if (i < aSize) aBuff[i] = 0;
  return 1;
}

static int MakeHome(const char* providersConf) {
  if (!CxMakeTempFolder(gHome, sizeof gHome, "cx_capi_keygen_", CX_TEMP_ON_DISK)) return 0;
  setenv("CX_CAPI_HOME", gHome, 1);
  if (providersConf) WriteFileBytes(H("/providers.conf"), providersConf, strlen(providersConf));
  /* The CA is the same in every run. */
  return CachedSh("mkdir ca && openssl req -x509 -engine gost -newkey gost2001 -pkeyopt paramset:A -nodes"
                  " -keyout ca.key -subj '/O=Bank/CN=Root CA' -days 30 -addext keyUsage=critical,keyCertSign,cRLSign"
                  " -out ca/ca.cer");
}


/* An engine generating keys of "Key User" with a full subject. */
static CxhubEngine* OpenEngine(const char* provider) {
  CxhubEngine* e = FN(InitCryptoEngine)(kCapi);
  if (!e) return NULL;
  SetParamAscii(e, 1, provider);
  SetParamAscii(e, 4, H("/ca"));
  SetParamAscii(e, 5, H("/ab"));
  SetParam(e, 12, u"Key User");
  SetParam(e, 13, u"key.user@bank.ru");
  SetParam(e, 14, u"Client Company");
  SetParam(e, 15, u"Accounts");
  SetParam(e, 16, u"Moscow");
  SetParam(e, 17, u"Moscow Region");
  SetParam(e, 18, u"RU");
  SetParamAscii(e, 19, H("/new.req"));
  SetParam(e, 22, u"CN");
  SetParam(e, 23, u"CN");
  SetParam(e, 26, u"DigitalSignature;NonRepudiation");
  FN(SetPasswordRequestFunc)(e, &OnPassword);
  return e;
}

/* How many containers the provider holds. */
static int Containers(const char* provider) {
  char out[64] = {0};
  char cmd[1024];
  snprintf(cmd, sizeof cmd, "'%s/capitool' list --provider '%s' | wc -l > '%s/count.txt'", CX_BIN_DIR, provider,
           gHome);
  if (system(cmd) != 0) return -1;
  ReadFileBytes(H("/count.txt"), out, sizeof out - 1);
  return atoi(out);
}

/* The request file: Base64 lines of at most 76 characters joined by CR LF,
 * every line but the last exactly 76, no markers; decoded into file. */
static int RequestFileForm(const char* file, const char* der) {
  static char text[16384];
  const long n = ReadFileBytes(H(file), text, sizeof text - 1);
  if (n <= 0) return 0;
  text[n] = 0;
  if (strchr(text, '-') || text[n - 1] == '\n') return 0;
  long at = 0, lines = 0;
  while (at < n) {
    const char* end = strstr(text + at, "\r\n");
    const long len = end ? (long)(end - (text + at)) : n - at;
    if (len > 76 || (end && len != 76) || len == 0) return 0;
    for (long k = 0; k < len; ++k)
      if (!strchr("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=", text[at + k])) return 0;
    ++lines;
    at += len + (end ? 2 : 0);
  }
  return lines > 1 && Sh("tr -d '\\r' < '%s' | base64 -d > '%s'", H(file), der);
}

/* openssl's verdict on a DER request: its "verify OK" line (the exit code
 * is 0 on a failure too). */
static int RequestVerifies(const char* der, const char* engine) {
  return Sh("openssl req %s -inform DER -in '%s' -verify -noout 2>&1 | grep -q 'verify OK'", engine, der);
}

/* The value of the request's first extension (or attribute) that asn1parse
 * names so, parsed into a file of the home. */
static int ExtDump(const char* der, const char* name, const char* out) {
  return Sh("off=$(openssl asn1parse -inform DER -in %s | awk '/:%s$/ {while ($0 !~ /OCTET STRING/) getline;"
            " split($1, a, \":\"); print a[1]; exit}') && test -n \"$off\""
            " && openssl asn1parse -inform DER -in %s -strparse $off > %s",
            der, name, der, out);
}

/* The engine's own certificate issued by openssl on a DER request of the
 * home (as cert, with the serial); then SignSample signs 400 random bytes
 * with it: the result, and when 0 openssl's verdict on the signature. */
static uint8_t gData[400];
static int IssueOwnCert(CxhubEngine* e, const char* der, int serial, const char* cert) {
  if (!Sh("openssl x509 -engine gost -req -inform DER -in %s -CA ca/ca.cer -CAkey ca.key -set_serial %d -days 5"
          " -out %s && head -c %d /dev/urandom > data.bin",
          der, serial, cert, (int)sizeof gData))
    return 0;
  SetParamAscii(e, 3, H(Join("/", cert)));
  return ReadFileBytes(H("/data.bin"), gData, sizeof gData) == (long)sizeof gData;
}

static int32_t SignSample(CxhubEngine* e) {
  static uint8_t sig[8192];
  int32_t sigSize = 0;
  const int32_t r = FN(SignData)(e, gData, sizeof gData, sig, &sigSize, u"");
  if (r != 0) return r;
  WriteFileBytes(H("/own.sig"), sig, (size_t)sigSize);
  return Sh("openssl cms -verify -engine gost -binary -inform DER -in own.sig -content data.bin -CAfile ca/ca.cer"
            " -purpose any -out /dev/null")
             ? 0
             : -100;
}

/* A new home (with the providers' settings when given) and an engine on
 * the provider; NULL, with a failed check, when either is missing. */
static CxhubEngine* StartMode(const char* provider, const char* providersConf) {
  if (!MakeHome(providersConf)) {
    CHECK(!"home");
    return NULL;
  }
  CxhubEngine* e = OpenEngine(provider);
  CHECK(e != NULL);
  return e;
}

/* ---- gost ---- */
static void GostMode(void) {
  CxhubEngine* e = StartMode(kGostProvider, NULL);
  if (!e) return;

  /* The errors come before any container is made. */
  SetParam(e, 12, u"  ");
  CHECK(FN(GenerateNewSEK)(e) == CX_CAPI_NO_NEW_KEY_UID);
  SetParam(e, 12, u"Key User");
  SetParam(e, 13, u"ключ@банк.рф\u4e00");
  CHECK(FN(GenerateNewSEK)(e) == CX_CAPI_BAD_EMAIL);
  SetParam(e, 13, u"key.user@bank.ru");
  SetParam(e, 11, u"2048");
  CHECK(FN(GenerateNewSEK)(e) == CX_CAPI_BAD_KEY_LENGTH);
  SetParam(e, 11, u"1024");
  CHECK(Containers(kGostProvider) == 0);
  CHECK(!PathExists(H("/new.req")));

  CHECK(FN(GenerateNewSEK)(e) == 0);
  CHECK(Containers(kGostProvider) == 1);
  CHECK(Sh("'%s/capitool' list --provider '%s' | grep -qx 'Key User'", CX_BIN_DIR, kGostProvider));
  CHECK(RequestFileForm("/new.req", H("/req.der")));
  CHECK(RequestVerifies(H("/req.der"), "-engine gost"));
  CHECK(Sh("openssl asn1parse -inform DER -in req.der > req.asn"));
  /* The subject in the order E, C, S, L, O, OU, CN with its string types. */
  CHECK(Sh("grep -A1 'prim: OBJECT' req.asn | sed -n 's/.*prim: \\([A-Z0-9]*\\) *:\\(.*\\)/\\1 \\2/p'"
           " | head -14 | paste -d' ' - - > subject.txt"
           " && printf '%%s\\n' 'OBJECT emailAddress IA5STRING key.user@bank.ru' 'OBJECT countryName PRINTABLESTRING RU'"
           " 'OBJECT stateOrProvinceName UTF8STRING Moscow Region' 'OBJECT localityName UTF8STRING Moscow'"
           " 'OBJECT organizationName UTF8STRING Client Company' 'OBJECT organizationalUnitName UTF8STRING Accounts'"
           " 'OBJECT commonName UTF8STRING Key User' > expected.txt && diff subject.txt expected.txt"));
  /* A critical key usage of digital signature and non-repudiation (0xC0),
   * the signature algorithm, the EKU attribute with both purposes. */
  CHECK(Sh("openssl req -engine gost -inform DER -in req.der -noout -text > req.txt"
           " && grep -A1 'X509v3 Key Usage: critical' req.txt | grep -q 'Digital Signature, Non Repudiation$'"));
  CHECK(Sh("grep -q 'Signature Algorithm: GOST R 34.11-94 with GOST R 34.10-2001' req.txt"));
  CHECK(ExtDump("req.der", "Microsoft Extension Request", "eku.txt") &&
        Sh("grep -q ':TLS Web Client Authentication' eku.txt && grep -q ':1.2.643.2.2.34.2' eku.txt"));
  /* The key attributes: key identifier = the UTF-16 name, key usage 0xC0
   * and a validity; no title other-name for the first key. */
  CHECK(ExtDump("req.der", "2.5.29.2", "ka.txt") &&
        Sh("grep -q 'OCTET STRING *\\[HEX DUMP\\]:4B006500790020005500730065007200$' ka.txt"
           " && grep -q 'BIT STRING' ka.txt && grep -q 'l=  15 prim: cont \\[ 0 \\]' ka.txt"
           " && grep -q 'l=  15 prim: cont \\[ 1 \\]' ka.txt"));
  CHECK(Sh("! grep -q 'X509v3 Subject Alternative Name' req.txt"));

  /* A certificate openssl issues on the request: the container holds the
   * request's key, so the engine signs with it. */
  CHECK(IssueOwnCert(e, "req.der", 77, "user.pem"));
  CHECK(SignSample(e) == 0);

  /* The second key: container "<CN> 1", title other-name "1", key
   * identifier of "Key User 1". */
  CHECK(FN(GenerateNewSEK)(e) == 0);
  CHECK(Containers(kGostProvider) == 2);
  CHECK(Sh("'%s/capitool' list --provider '%s' | grep -qx 'Key User 1'", CX_BIN_DIR, kGostProvider));
  CHECK(RequestFileForm("/new.req", H("/req2.der")));
  CHECK(RequestVerifies(H("/req2.der"), "-engine gost"));
  CHECK(ExtDump("req2.der", "X509v3 Subject Alternative Name", "alt.txt") &&
        Sh("grep -q ':title$' alt.txt && grep -q 'PRINTABLESTRING *:1$' alt.txt"));
  CHECK(ExtDump("req2.der", "2.5.29.2", "ka2.txt") &&
        Sh("grep -q '\\[HEX DUMP\\]:4B00650079002000550073006500720020003100$' ka2.txt"));

  /* A request that cannot be written takes its new container with it: the
   * same generation then succeeds into that very container. */
  SetParamAscii(e, 19, H("/ca/ca.cer/new.req"));
  CHECK(FN(GenerateNewSEK)(e) == CX_CAPI_WRITE_CERT_FAILED);
  CHECK(Containers(kGostProvider) == 2);
  CHECK(!Sh("'%s/capitool' list --provider '%s' | grep -qx 'Key User 2'", CX_BIN_DIR, kGostProvider));
  SetParamAscii(e, 19, H("/new.req"));
  CHECK(FN(GenerateNewSEK)(e) == 0);
  CHECK(Sh("'%s/capitool' list --provider '%s' | grep -qx 'Key User 2'", CX_BIN_DIR, kGostProvider));
  CHECK(Containers(kGostProvider) == 3);
  FN(DoneCryptoEngine)(e);
  RemoveHome();
}

/* ---- rsa ---- */
static void RsaMode(void) {
  CxhubEngine* e = StartMode(kRsaProvider, NULL);
  if (!e) return;
  SetParam(e, 11, u"2048");
  SetParam(e, 20, u"RSA_SHA1RSA");
  CHECK(FN(GenerateNewSEK)(e) == 0);
  CHECK(RequestFileForm("/new.req", H("/req.der")));
  CHECK(RequestVerifies(H("/req.der"), ""));
  CHECK(Sh("openssl req -inform DER -in req.der -noout -text > req.txt && grep -q 'Public-Key: (2048 bit)' req.txt"
           " && grep -q 'Signature Algorithm: sha1WithRSAEncryption' req.txt"));
  /* A GOST request type does not suit an RSA key. */
  SetParam(e, 20, u"CP_GOST_R3411_R3410");
  CHECK(FN(GenerateNewSEK)(e) != 0);
  CHECK(Containers(kRsaProvider) == 1);
  FN(DoneCryptoEngine)(e);
  RemoveHome();
}

/* The SHA-1 of the key bits of a DER request's public key, as the key
 * files are named. */
static int KeyName(const char* der, char* name) {
  if (!Sh("openssl req -engine gost -inform DER -in '%s' -pubkey -noout | openssl pkey -engine gost -pubin -outform DER"
          " -out pub.der && python3 -c \"import hashlib;d=open('pub.der','rb').read()\n"
          "def tl(b,i):\n n=b[i+1];i+=2\n if n&128:\n  k=n&127;n=int.from_bytes(b[i:i+k],'big');i+=k\n return i,n\n"
          "i,n=tl(d,0);j,m=tl(d,i);i=j+m;j,m=tl(d,i)\n"
          "print(hashlib.sha1(d[j+1:j+m]).hexdigest().upper(),end='')\" > keyname.txt",
          der))
    return 0;
  const long n = ReadFileBytes(H("/keyname.txt"), name, 40);
  name[n > 0 ? n : 0] = 0;
  return n == 40;
}

/* ---- disk ---- */
static void DiskMode(void) {
  CxhubEngine* e = StartMode(kGostProvider, NULL);
  if (!e) return;
  char location[600];
  snprintf(location, sizeof location, "DISK:%s/keys", gHome);
  SetParamAscii(e, 23, location);
  SetParam(e, 9, u"0");
  SetParam(e, 10, u"0");
  /* A cancelled prompt writes nothing and leaves no container. */
  Answers(1, NULL);
  CHECK(FN(GenerateNewSEK)(e) == CX_CAPI_CANCELLED);
  CHECK(Containers(kGostProvider) == 0 && !PathExists(H("/new.req")));
  Answers(2, "secret", "secret");
  CHECK(FN(GenerateNewSEK)(e) == 0 && gAsked == 2);
  CHECK(Containers(kGostProvider) == 0);
  CHECK(RequestFileForm("/new.req", H("/req.der")));
  CHECK(RequestVerifies(H("/req.der"), "-engine gost"));
  char name[64];
  CHECK(KeyName(H("/req.der"), name));
  char file[700];
  snprintf(file, sizeof file, "/keys/%s.key", name);
  CHECK(PathExists(H(file)));
  CHECK(Sh("test \"$(stat -c %%a keys/%s.key)\" = 600", name));
  snprintf(file, sizeof file, "/keys/%s.mk", name);
  CHECK(PathExists(H(file)));

  /* Signing with the key files: the password, a wrong one, a cancel. */
  CHECK(IssueOwnCert(e, "req.der", 78, "user.pem"));
  Answers(1, "secret");
  CHECK(SignSample(e) == 0);
  Answers(1, "wrong");
  CHECK(SignSample(e) == CX_CAPI_BAD_PASSWORD);
  Answers(1, NULL);
  CHECK(SignSample(e) == CX_CAPI_CANCELLED);
  CHECK(Containers(kGostProvider) == 0);

  /* An empty password writes no ".mk" file; the key loads without a
   * prompt. */
  snprintf(location, sizeof location, "DISK:%s/open", gHome);
  SetParamAscii(e, 23, location);
  Answers(1, "");
  CHECK(FN(GenerateNewSEK)(e) == 0 && gAsked == 1);
  CHECK(RequestFileForm("/new.req", H("/req2.der")));
  CHECK(KeyName(H("/req2.der"), name));
  snprintf(file, sizeof file, "/open/%s.key", name);
  CHECK(PathExists(H(file)));
  snprintf(file, sizeof file, "/open/%s.mk", name);
  CHECK(!PathExists(H(file)));
  CHECK(IssueOwnCert(e, "req2.der", 79, "user2.pem"));
  Answers(0);
  CHECK(SignSample(e) == 0 && gAsked == 0);
  FN(DoneCryptoEngine)(e);
  RemoveHome();
}

/* ---- token ---- */
static void TokenMode(void) {
  static char conf[512];
  snprintf(conf, sizeof conf, "%s;75;gost2001;reader=R;token=ETOKEN;serial=00AB12\n", kTokenProvider);
  CxhubEngine* e = StartMode(kTokenProvider, conf);
  if (!e) return;
  CHECK(FN(Import)(e, 16, 1, NULL, 0) == 0);
  /* With the hardware digest the key goes to the reader with a display:
   * without a PC/SC service there is no reader list, and nothing is made. */
  setenv("PCSCLITE_CSOCK_NAME", H("/no-pcscd.sock"), 1);
  SetParam(e, 34, u"1");
  CHECK(FN(GenerateNewSEK)(e) == CX_CAPI_NO_READER_LIST);
  CHECK(Containers(kTokenProvider) == 0);
  CHECK(!PathExists(H("/new.req")));
  SetParam(e, 34, u"0");
  unsetenv("PCSCLITE_CSOCK_NAME");
  gWatch = u"InternalKeyGen - GenerateKeyAndWriteItInContext Ok!";
  gWatchLines = 0;
  CHECK(FN(GenerateNewSEK)(e) == 0);
  CHECK(gWatchLines == 1);
  gWatch = NULL;
  CHECK(RequestFileForm("/new.req", H("/req.der")));
  CHECK(RequestVerifies(H("/req.der"), "-engine gost"));
  CHECK(Containers(kTokenProvider) == 1);
  /* The container holds the request's key: a certificate on it signs. */
  CHECK(IssueOwnCert(e, "req.der", 80, "user.pem"));
  CHECK(SignSample(e) == 0);
  FN(DoneCryptoEngine)(e);
  RemoveHome();
}

/* ---- devices ---- */
static void DevicesMode(void) {
  CxhubEngine* e = FN(InitCryptoEngine)(kCapi);
  CHECK(e != NULL);
  if (!e) return;
  char16_t text[8];
  int32_t size = 0;
  CHECK(FN(ExportObject)(e, 21, NULL, 0, 0, NULL, &size) == 0 && size == 8);
  static const struct {
    const char* Provider;
    int32_t Flags;
    const char* Text;
  } kCases[] = {{kGostProvider, 0, "0;1"},
                {kGostProvider, 1, "0"},
                {"GOST R 34.10-2001 eToken CSP", 1, "0;1"},
                {" GOST R 34.10-2001 Rutoken CSP ", 2, "0;1"}};
  for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    SetParamAscii(e, 1, kCases[i].Provider);
    size = sizeof text;
    memset(text, 0xFF, sizeof text);
    CHECK(FN(ExportObject)(e, 21, NULL, 0, kCases[i].Flags, text, &size) == 0 && U16Equals(text, kCases[i].Text) &&
          size == (int32_t)(2 * strlen(kCases[i].Text) + 2));
  }
  /* A short buffer: 23, nothing written. */
  SetParamAscii(e, 1, kGostProvider);
  size = 7;
  memset(text, 0xFF, sizeof text);
  CHECK(FN(ExportObject)(e, 21, NULL, 0, 0, text, &size) == CX_CAPI_BAD_POINTER_OR_LENGTH && text[0] == 0xFFFF);
  FN(DoneCryptoEngine)(e);
}

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "gost";
  /* Passwords come from the host's callback, never from the on-screen
   * keyboard. */
  setenv("CX_LIBRARY_ALIASES", "KxVK.dll=no_such_kxvk.so", 1);
  if (!(argc > 2 ? LoadDispatcher(argv[2]) : LoadBuildDispatcher())) return 2;
  FN(SetCryptDebugCallBackProc)(&OnDebug);
  if (strcmp(mode, "gost") == 0)
    GostMode();
  else if (strcmp(mode, "rsa") == 0)
    RsaMode();
  else if (strcmp(mode, "disk") == 0)
    DiskMode();
  else if (strcmp(mode, "token") == 0)
    TokenMode();
  else if (strcmp(mode, "devices") == 0)
    DevicesMode();
  else {
    fprintf(stderr, "unknown mode %s\n", mode);
    return 2;
  }
  FN(SetCryptDebugCallBackProc)(NULL);
  return CheckSummary();
}
