/* A host written in C driving the CryptoAPI engine's system-store and
 * container services through the dispatcher: InstallCertsInMyStore (the
 * dispatcher's optional entry) checked with capitool store-list, the
 * container's certificate (Export 44) against openssl, the selection text
 * of "MY" (Export 45) against Python's Base64, and the own key deleted
 * (Import 17) with and without the host's confirmation, checked with
 * capitool list. Keys live in containers, so that no password is asked.
 * Mode "nopfx" (with a CryptoAPI library lacking the PFX import): Export
 * 46 answers 95 before any prompt.
 * Mode "callbacks": PFX imports (Export 46) of engine objects with the same
 * settings, which share one cached wrapper, each ask their own password
 * callback: never the one of an object closed before, nor of another open
 * object.
 * Arguments: the mode ("store" or "nopfx"), then optionally the dispatcher
 * to load. Prints one line per failed
 * check and "N passed, M failed". */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <string.h>

#include "cx_datatypes.h"
#include "cx_results_capi.h"
#include "capi_host_home.h"

static const char16_t kCapi[] = u"Ms Crypto API 2.0";
static const char kGostProvider[] = "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider";

static int gConfirm;
static int gAsked;
static int32_t CX_STDCALL Confirm(const char16_t* aKeyName, void* aData, int32_t aSize) {
  (void)aData;
  (void)aSize;
  if (U16Equals(aKeyName, "User One")) ++gAsked;
  return gConfirm;
}

static int NoPfxMode(void) {
  CxhubEngine* e = FN(InitCryptoEngine)(kCapi);
  CHECK(e != NULL);
  if (!e) return CheckSummary();
  SetParamAscii(e, 1, kGostProvider);
  SetParamAscii(e, 3, H("/self.cer"));
  SetParamAscii(e, 23, "DISK:/nonexistent/keys");
  static const char kJunk[100] = {0x30};
  char out[1024];
  int32_t size = sizeof out;
  CHECK(FN(ExportObject)(e, CX_EXPORT_FROM_PFX, (void*)kJunk, sizeof kJunk, 0, out, &size) == CX_CAPI_PKCS12_NOT_LOADED);
  FN(DoneCryptoEngine)(e);
  RemoveHome();
  return CheckSummary();
}

/* The password callbacks of the engine objects: each counts its prompts
 * and answers from its own list; once its object is closed, a prompt is
 * counted as a late one and cancelled. */
typedef struct {
  const char* Answers[4];
  int Asked, Late, Closed;
} TCallbackState;
static TCallbackState gFirst = {{"pfxpass", "keypass", "keypass", NULL}, 0, 0, 0};
static TCallbackState gSecond = {{"pfxpass", "other", "other", NULL}, 0, 0, 0};

static CxBool32 Give(TCallbackState* aState, char16_t* aBuff, int32_t aSize) {
  if (aState->Closed) {
    ++aState->Late;
    return 0;
  }
  const char* next = aState->Asked < 4 ? aState->Answers[aState->Asked] : NULL;
  ++aState->Asked;
  if (!next) return 0;
  int32_t i = 0;
  for (; next[i] && i < aSize; ++i) aBuff[i] = (unsigned char)next[i];
  if (i < aSize) aBuff[i] = 0;
  return 1;
}
static CxBool32 CX_STDCALL FirstPassword(char16_t* aBuff, int32_t aSize) { return Give(&gFirst, aBuff, aSize); }
static CxBool32 CX_STDCALL SecondPassword(char16_t* aBuff, int32_t aSize) { return Give(&gSecond, aBuff, aSize); }

/* An engine importing PFX files into key files of keys/, the certificate
 * out/self.cer and the chain in chain/; the callback when given. */
static CxhubEngine* PfxEngine(TPassRequestFunc aCallback) { return DiskKeyEngine(kGostProvider, aCallback); }

static int32_t ImportPfx(CxhubEngine* e) {
  static uint8_t pfx[16384];
  const long n = ReadFileBytes(H("/one.pfx"), pfx, sizeof pfx);
  CHECK(n > 0);
  char out[1024];
  int32_t size = sizeof out;
  return FN(ExportObject)(e, CX_EXPORT_FROM_PFX, pfx, (int32_t)n, 0, out, &size);
}

static int CallbacksMode(void) {
  /* Passwords come from the host's callbacks, never from the on-screen
   * keyboard. */
  setenv("CX_LIBRARY_ALIASES", "KxVK.dll=no_such_kxvk.so", 1);
  CHECK(CachedSh(CX_PFX_FIXTURE, ""));
  /* The first object's import makes the shared wrapper and asks its
   * callback: the PFX password, the key files' password twice. */
  CxhubEngine* first = PfxEngine(&FirstPassword);
  if (!first) return CheckSummary();
  CHECK(ImportPfx(first) == 0 && gFirst.Asked == 3);
  CHECK(Sh("ls keys/*.key && openssl x509 -in out/self.cer -noout"));
  FN(DoneCryptoEngine)(first);
  gFirst.Closed = 1;
  CHECK(Sh("mv keys keys1 && mv out out1 && mv chain chain1"));

  /* The second object, same settings, its own callback: asked alone. */
  CxhubEngine* second = PfxEngine(&SecondPassword);
  if (!second) return CheckSummary();
  CHECK(ImportPfx(second) == 0);
  CHECK(gSecond.Asked == 3 && gFirst.Late == 0);
  CHECK(Sh("ls keys/*.key && openssl x509 -in out/self.cer -noout"));
  CHECK(Sh("mv keys keys2 && mv out out2 && mv chain chain2"));

  /* A third one without a callback, while the second is open: nobody is
   * asked and the import has no password. */
  CxhubEngine* third = PfxEngine(NULL);
  if (third) {
    CHECK(ImportPfx(third) == CX_CAPI_BAD_PARAMETERS);
    CHECK(gSecond.Asked == 3 && gFirst.Late == 0);
    CHECK(!PathExists(H("/keys")) || Sh("test -z \"$(ls keys)\""));
    FN(DoneCryptoEngine)(third);
  }
  FN(DoneCryptoEngine)(second);
  RemoveHome();
  return CheckSummary();
}

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "store";
  if (!(argc > 2 ? LoadDispatcher(argv[2]) : LoadBuildDispatcher())) return 2;
  if (!CxMakeTempFolder(gHome, sizeof gHome, "cx_capi_store_host_", CX_TEMP_ON_DISK)) return 2;
  setenv("CX_CAPI_HOME", gHome, 1);
  if (strcmp(mode, "nopfx") == 0) return NoPfxMode();
  if (strcmp(mode, "callbacks") == 0) return CallbacksMode();
  int ok = Sh("mkdir ca ab && printf 'extendedKeyUsage=clientAuth\\n' > ext.cnf"
              " && openssl req -x509 -engine gost -newkey gost2001 -pkeyopt paramset:A -nodes -keyout ca.key"
              " -subj '/CN=Root CA' -days 30 -addext keyUsage=critical,keyCertSign,cRLSign -out ca/ca.cer"
              " && openssl req -new -engine gost -newkey gost2001 -pkeyopt paramset:A -nodes -keyout one.key"
              " -subj '/CN=User One' -out one.csr && openssl x509 -engine gost -req -in one.csr -CA ca/ca.cer"
              " -CAkey ca.key -set_serial 7 -days 10 -extfile ext.cnf -out one.pem");
  /* The key without its certificate: the engine writes it in. */
  ok = ok && Sh("'%s/capitool' import --provider '%s' --container 'User One' --key one.key", CX_BIN_DIR,
                kGostProvider);
  CHECK(ok);
  CxhubEngine* e = FN(InitCryptoEngine)(kCapi);
  CHECK(e != NULL);
  if (!ok || !e) return CheckSummary();
  SetParamAscii(e, 1, kGostProvider);
  SetParamAscii(e, 3, H("/one.pem"));
  SetParamAscii(e, 4, H("/ca"));
  SetParamAscii(e, 5, H("/ab"));
  SetParamAscii(e, 22, "CN");
  SetParamAscii(e, 23, "CN");

  CHECK(FN(InstallCertsInMyStore)(e, NULL) == 1);
  CHECK(Sh("'%s/capitool' store-list --store MY > my.txt && printf '%%s\\tUser One\\t%s\\n'"
           " \"$(openssl x509 -in one.pem -noout -fingerprint -sha1 | cut -d= -f2 | tr -d :)\" > want.txt"
           " && cmp my.txt want.txt",
           CX_BIN_DIR, kGostProvider));
  CHECK(FN(InstallCertsInMyStore)(e, NULL) == 0);
  CHECK(FN(InstallCertsInMyStore)(e, u"1.3.6.1.5.5.7.3.4") == -2);

  /* Export 44: the certificate now kept in the container. */
  static char text[65536];
  int32_t size = sizeof text;
  CHECK(FN(ExportObject)(e, CX_EXPORT_CERTIFICATES_FROM_CONTAINER, (void*)u"User One", 0, 0, text, &size) == 0);
  CHECK(size > 0 && (size_t)size == strlen(text));
  WriteFileBytes(H("/kept.pem"), text, strlen(text));
  CHECK(Sh("openssl x509 -in kept.pem -outform DER > a.der && openssl x509 -in one.pem -outform DER > b.der"
           " && cmp a.der b.der"));

  /* Export 45: one certificate in "MY", 8192 bytes asked; its text begins
   * with the container and provider names in Base64 of UTF-16. */
  size = 0;
  CHECK(FN(ExportObject)(e, CX_EXPORT_SELECT_CERTIFICATE, NULL, 0, 0, NULL, &size) == 0 && size == 8192);
  size = sizeof text;
  CHECK(FN(ExportObject)(e, CX_EXPORT_SELECT_CERTIFICATE, NULL, 0, 0, text, &size) == 0);
  WriteFileBytes(H("/sel.txt"), text, (size_t)size);
  CHECK(Sh("python3 -c \"import base64,sys;t=open('sel.txt','rb').read().decode();"
           "p=t.split('\\r\\n');"
           "sys.exit(0 if base64.b64decode(p[0]).decode('utf-16-le')=='User One' and "
           "base64.b64decode(p[1]).decode('utf-16-le')=='%s' and p[2]=='-----BEGIN CERTIFICATE-----' else 1)\"",
           kGostProvider));

  /* Import 17: the host declines, the container stays; without a callback
   * it goes. */
  gConfirm = 0;
  CHECK(FN(Import)(e, CX_IMPORT_DEL_KEY_REQUEST_FUNC, 0, (void*)&Confirm, 0) == 0);
  CHECK(FN(Import)(e, CX_IMPORT_DELETE_SELF_KEY, 0, NULL, 0) == 0);
  CHECK(gAsked == 1);
  CHECK(Sh("test \"$('%s/capitool' list --provider '%s')\" = 'User One'", CX_BIN_DIR, kGostProvider));
  CHECK(FN(Import)(e, CX_IMPORT_DEL_KEY_REQUEST_FUNC, 0, NULL, 0) == 0);
  CHECK(FN(Import)(e, CX_IMPORT_DELETE_SELF_KEY, 0, NULL, 0) == 0);
  CHECK(gAsked == 1);
  CHECK(Sh("test -z \"$('%s/capitool' list --provider '%s')\"", CX_BIN_DIR, kGostProvider));

  FN(DoneCryptoEngine)(e);
  RemoveHome();
  return CheckSummary();
}
