/* A host written in C driving the CryptoAPI engine's key files on disk
 * ("DISK:" keys) through the dispatcher, with several processes and writes
 * that fail or kill half way. The key files come from a PFX that openssl
 * makes (Export 46); each check signs through the dispatcher with the
 * password the host answers. Modes, one process each:
 *   race      two processes of this host change the password of one key
 *             folder (Export 49) at the same moment, round after round:
 *             afterwards the key opens with the password of the change that
 *             answered 0 last, never with another or with none, and no
 *             work folder is left
 *   pfxchain  a PFX import whose chain certificate cannot be written (the
 *             file size limit of the process refuses it, as a full disk
 *             would) answers the write's error and leaves nothing it wrote;
 *             the import then succeeds with the chain
 *   pfxkill   a PFX import killed between the key files and the user's
 *             certificate (SIGXFSZ at the certificate's write) is repeated
 *             with success, with a protected and an unprotected key
 * Mode "change" is one side of a race (started by "race", never alone).
 * Arguments: the mode, then optionally the dispatcher to load. Prints one
 * line per failed check and "N passed, M failed". */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include "cx_datatypes.h"
#include "cx_results_capi.h"
#include "capi_host_home.h"

static const char kGostProvider[] = "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider";
/* Rounds of the race: each begins from the password the last one left. */
enum { kRaceRounds = 20 };

/* ---- Password answers: the list in order, its last entry repeated ---- */
static const char* gAnswers[4];
static int gAnswerCount, gAsked;

static void Answer(const char* a, const char* b, const char* c) {
  gAnswers[0] = a;
  gAnswers[1] = b;
  gAnswers[2] = c;
  gAnswerCount = c ? 3 : b ? 2 : 1;
  gAsked = 0;
}

static CxBool32 CX_STDCALL Give(char16_t* aBuff, int32_t aSize) {
  const char* next = gAnswers[gAsked < gAnswerCount ? gAsked : gAnswerCount - 1];
  ++gAsked;
  if (!next) return 0;
  int32_t i = 0;
  for (; next[i] && i < aSize; ++i) aBuff[i] = (unsigned char)next[i];
  if (i < aSize) aBuff[i] = 0;
  return 1;
}

/* An engine whose key files lie in keys/, its certificate in out/self.cer
 * and the chain in chain/ (where the PFX import puts them); time-outs 0, so
 * that every signature reads the key files again. */
static CxhubEngine* KeyEngine(void) {
  CxhubEngine* e = DiskKeyEngine(kGostProvider, &Give);
  if (!e) return NULL;
  SetParamAscii(e, 9, "0");
  SetParamAscii(e, 10, "0");
  SetParamAscii(e, 22, "CN");
  return e;
}

/* The PFX fixture (CX_PFX_FIXTURE); aCaComment: the CA gets a comment of that
 * many bytes. Without one it is the same in every run and comes from the
 * fixture cache. */
static int MakeFixture(int aCaComment) {
  if (aCaComment <= 0) return CachedSh(CX_PFX_FIXTURE, "");
  char comment[8192] = "";
  if ((size_t)aCaComment > sizeof comment - 64) return 0;
  strcpy(comment, "-addext 'nsComment=");
  size_t n = strlen(comment);
  for (int i = 0; i < aCaComment; ++i) comment[n++] = (char)('a' + i % 26);
  comment[n++] = '\'';
  comment[n] = 0;
  return Sh(CX_PFX_FIXTURE, comment);
}

static int32_t ImportPfx(CxhubEngine* e, const char* aKeyPassword) {
  static uint8_t pfx[65536];
  const long n = ReadFileBytes(H("/one.pfx"), pfx, sizeof pfx);
  CHECK(n > 0);
  Answer("pfxpass", aKeyPassword, aKeyPassword);
  char out[1024];
  int32_t size = sizeof out;
  return FN(ExportObject)(e, CX_EXPORT_FROM_PFX, pfx, (int32_t)n, 0, out, &size);
}

/* Signs with the password given as the only answer; the key cache is let
 * go afterwards. */
static int32_t SignWith(CxhubEngine* e, const char* aPassword) {
  static const char kData[] = "the data to sign";
  static uint8_t sig[8192];
  int32_t size = 0;
  Answer(aPassword, NULL, NULL);
  const int32_t r = FN(SignData)(e, kData, (int32_t)sizeof kData, sig, &size, u"");
  FN(ClearCash)(e);
  return r;
}

/* The entries of keys/ are exactly the key files of one key (with its
 * ".mk" when aProtected): 1, else 0 with the entries printed. */
static int OnlyKeyFiles(int aProtected) {
  DIR* d = opendir(H("/keys"));
  if (!d) return 0;
  int keys = 0, mks = 0, others = 0;
  for (struct dirent* ent; (ent = readdir(d)) != NULL;) {
    const char* n = ent->d_name;
    if (strcmp(n, ".") == 0 || strcmp(n, "..") == 0) continue;
    const size_t len = strlen(n);
    if (len == 44 && strcmp(n + 40, ".key") == 0)
      ++keys;
    else if (len == 43 && strcmp(n + 40, ".mk") == 0)
      ++mks;
    else {
      ++others;
      fprintf(stderr, "left in keys/: %s\n", n);
    }
  }
  closedir(d);
  return keys == 1 && mks == (aProtected ? 1 : 0) && others == 0;
}

/* ---- race ---- */

/* One side of the race: an engine set up, "ready" said, then on the go
 * byte the change from aOld to aNew; prints the answer and the moment it
 * came (monotonic nanoseconds). */
static int ChangeMode(const char* aOld, const char* aNew) {
  CxhubEngine* e = KeyEngine();
  if (!e) return 2;
  printf("ready\n");
  fflush(stdout);
  char go = 0;
  if (read(0, &go, 1) != 1) return 2;
  Answer(aOld, aNew, aNew);
  int32_t size = 0;
  const int32_t r = FN(ExportObject)(e, CX_EXPORT_SET_KEY_NEW_PASSWORD, NULL, 0, 0, NULL, &size);
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  printf("%d %lld\n", r, (long long)t.tv_sec * 1000000000LL + t.tv_nsec);
  fflush(stdout);
  FN(DoneCryptoEngine)(e);
  return 0;
}

typedef struct {
  pid_t Pid;
  FILE* Out;  /* the child's stdout */
  int Go;     /* the child's stdin */
  int Code;
  long long At;
  char Password[32];
} TSide;

/* Starts this host in mode "change" from aOld to the side's password. */
static int StartSide(TSide* s, const char* aSelf, const char* aDispatcher, const char* aOld) {
  int in[2], out[2];
  if (pipe(in) != 0) return 0;
  if (pipe(out) != 0) {
    close(in[0]);
    close(in[1]);
    return 0;
  }
  s->Pid = fork();
  if (s->Pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    execl(aSelf, aSelf, "change", gHome, aOld, s->Password, aDispatcher, (char*)NULL);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  s->Go = in[1];
  s->Out = fdopen(out[0], "r");
  s->Code = -1000;
  s->At = 0;
  return s->Pid > 0 && s->Out != NULL;
}

static int RaceMode(const char* aSelf, const char* aDispatcher) {
  setenv("CX_LIBRARY_ALIASES", "KxVK.dll=no_such_kxvk.so", 1);
  CHECK(MakeFixture(0));
  CxhubEngine* e = KeyEngine();
  if (!e) return CheckSummary();
  CHECK(ImportPfx(e, "p0") == 0);
  CHECK(OnlyKeyFiles(1));
  char current[32] = "p0";
  int both = 0, one = 0, lostAtCommit = 0, lostAtLoad = 0;
  for (int round = 0; round < kRaceRounds; ++round) {
    TSide sides[2];
    memset(sides, 0, sizeof sides);
    snprintf(sides[0].Password, sizeof sides[0].Password, "a%d", round);
    snprintf(sides[1].Password, sizeof sides[1].Password, "b%d", round);
    int started = 1;
    for (int i = 0; i < 2; ++i) started = StartSide(&sides[i], aSelf, aDispatcher, current) && started;
    CHECK(started);
    if (!started) break;
    /* Both engines ready, then both go at once. */
    char line[128];
    for (int i = 0; i < 2; ++i) CHECK(fgets(line, sizeof line, sides[i].Out) && strcmp(line, "ready\n") == 0);
    for (int i = 0; i < 2; ++i) {
      CHECK(write(sides[i].Go, "g", 1) == 1);
      close(sides[i].Go);
    }
    for (int i = 0; i < 2; ++i) {
      if (fgets(line, sizeof line, sides[i].Out)) sscanf(line, "%d %lld", &sides[i].Code, &sides[i].At);
      fclose(sides[i].Out);
      int status = 0;
      CHECK(waitpid(sides[i].Pid, &status, 0) == sides[i].Pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    /* The change that answered 0 last decides the password. */
    const TSide* winner = NULL;
    for (int i = 0; i < 2; ++i)
      if (sides[i].Code == 0 && (!winner || sides[i].At > winner->At)) winner = &sides[i];
    if (sides[0].Code == 0 && sides[1].Code == 0)
      ++both;
    else if (winner)
      ++one;
    /* A change that loses answers an error: the other committed while it
     * was at work (6), or before it read the files (99: its old password no
     * longer opens them). */
    for (int i = 0; i < 2; ++i) {
      lostAtCommit += sides[i].Code == CX_CAPI_FILE_OPERATION;
      lostAtLoad += sides[i].Code == CX_CAPI_BAD_PASSWORD;
      if (sides[i].Code != 0 && sides[i].Code != CX_CAPI_FILE_OPERATION && sides[i].Code != CX_CAPI_BAD_PASSWORD)
        fprintf(stderr, "round %d: side %d answered %d\n", round, i, sides[i].Code);
    }
    if (winner) snprintf(current, sizeof current, "%s", winner->Password);
    const int32_t good = SignWith(e, current);
    const int32_t wrong = SignWith(e, "not the password");
    if (good != 0 || wrong == 0 || !OnlyKeyFiles(1))
      fprintf(stderr, "round %d: answers %d and %d, signing with %s: %d, with a wrong password: %d\n", round,
              sides[0].Code, sides[1].Code, current, good, wrong);
    CHECK(winner != NULL);
    CHECK(good == 0);
    CHECK(wrong == CX_CAPI_BAD_PASSWORD);
    CHECK(OnlyKeyFiles(1));
    if (good != 0 || wrong == 0) break;  /* the next rounds would begin from a lost state */
  }
  printf("password change races: %d rounds, %d with one change answering 0 (the other %d times at its commit,"
         " %d times at its start), %d with both\n",
         kRaceRounds, one, lostAtCommit, lostAtLoad, both);
  FN(DoneCryptoEngine)(e);
  RemoveHome();
  return CheckSummary();
}

/* ---- pfxchain, pfxkill ---- */

/* Runs the import in a child process whose files may grow to aLimit bytes
 * at most; SIGXFSZ ignored (the write fails with EFBIG, as on a full disk)
 * or left to kill the child at the write that passes the limit. The wait
 * status of the child, which exits with the import's answer. */
static int ImportLimited(long aLimit, int aKillAtLimit, const char* aKeyPassword) {
  const pid_t pid = fork();
  if (pid == 0) {
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    signal(SIGXFSZ, aKillAtLimit ? SIG_DFL : SIG_IGN);
    CxhubEngine* e = KeyEngine();
    if (!e) _exit(200);
    struct rlimit lim;
    getrlimit(RLIMIT_FSIZE, &lim);
    lim.rlim_cur = (rlim_t)aLimit;
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(201);
    const int32_t r = ImportPfx(e, aKeyPassword);
    _exit(r >= 0 && r < 200 ? r : 202);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

static long FileSize(const char* aPath) {
  FILE* f = fopen(aPath, "rb");
  if (!f) return -1;
  fseek(f, 0, SEEK_END);
  const long n = ftell(f);
  fclose(f);
  return n;
}

static int PfxChainMode(void) {
  setenv("CX_LIBRARY_ALIASES", "KxVK.dll=no_such_kxvk.so", 1);
  /* The CA certificate, with its comment, passes a limit that the key
   * files and the user's certificate stay below. */
  CHECK(MakeFixture(3000));
  const long user = FileSize(H("/one.pem")), ca = FileSize(H("/ca/ca.cer"));
  CHECK(user > 0 && user < 2000 && ca > 4000);
  const int status = ImportLimited(3000, 0, "keypass");
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == CX_CAPI_WRITE_CERT_FAILED);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != CX_CAPI_WRITE_CERT_FAILED)
    fprintf(stderr, "the import with the chain refused: status %d\n", status);
  /* Nothing the failed import wrote stays. */
  CHECK(!PathExists(H("/chain/cert_2.cer")));
  CHECK(!PathExists(H("/out/self.cer")));
  CHECK(Sh("test -z \"$(ls -A keys 2>/dev/null)\""));
  /* The same import without the limit: the chain is there and the key signs. */
  CxhubEngine* e = KeyEngine();
  if (!e) return CheckSummary();
  CHECK(ImportPfx(e, "keypass") == 0);
  CHECK(Sh("openssl x509 -in ca/ca.cer -outform DER > ca.der"
           " && openssl x509 -in chain/cert_2.cer -outform DER | cmp - ca.der"));
  CHECK(OnlyKeyFiles(1));
  CHECK(SignWith(e, "keypass") == 0);
  FN(DoneCryptoEngine)(e);
  RemoveHome();
  return CheckSummary();
}

static int PfxKillMode(void) {
  setenv("CX_LIBRARY_ALIASES", "KxVK.dll=no_such_kxvk.so", 1);
  CHECK(MakeFixture(0));
  /* A protected key (".key" and ".mk" left) and an unprotected one (a lone
   * ".key"). */
  const char* passwords[] = {"keypass", ""};
  for (int i = 0; i < 2; ++i) {
    CHECK(Sh("rm -rf keys out chain"));
    /* The key files fit below the limit, the user's certificate does not:
     * the import dies at the certificate's write. */
    const int status = ImportLimited(400, 1, passwords[i]);
    CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ);
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGXFSZ)
      fprintf(stderr, "case %d: the import was not killed at the limit: status %d\n", i, status);
    CHECK(Sh("ls keys/*.key"));
    CHECK(!PathExists(H("/out/self.cer")));
    /* The import made again goes through and the key signs. */
    CxhubEngine* e = KeyEngine();
    if (!e) break;
    const int32_t again = ImportPfx(e, passwords[i]);
    if (again != 0) fprintf(stderr, "case %d: the repeated import answered 0x%X\n", i, (unsigned)again);
    CHECK(again == 0);
    CHECK(OnlyKeyFiles(passwords[i][0] != 0));
    CHECK(Sh("openssl x509 -in out/self.cer -noout"));
    CHECK(SignWith(e, passwords[i]) == 0);
    /* Once whole, the key files refuse a second import as before. */
    CHECK(ImportPfx(e, passwords[i]) == (int32_t)0x8009000F);
    FN(DoneCryptoEngine)(e);
  }
  RemoveHome();
  return CheckSummary();
}

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "race";
  if (strcmp(mode, "change") == 0) {
    /* change <home> <old> <new> [dispatcher] */
    if (argc < 5) return 2;
    if (!(argc > 5 ? LoadDispatcher(argv[5]) : LoadBuildDispatcher())) return 2;
    snprintf(gHome, sizeof gHome, "%s", argv[2]);
    return ChangeMode(argv[3], argv[4]);
  }
  if (!(argc > 2 ? LoadDispatcher(argv[2]) : LoadBuildDispatcher())) return 2;
  if (!CxMakeTempFolder(gHome, sizeof gHome, "cx_capi_keyfiles_host_", CX_TEMP_ON_DISK)) return 2;
  setenv("CX_CAPI_HOME", gHome, 1);
  if (strcmp(mode, "race") == 0) return RaceMode("/proc/self/exe", argc > 2 ? argv[2] : NULL);
  if (strcmp(mode, "pfxchain") == 0) return PfxChainMode();
  if (strcmp(mode, "pfxkill") == 0) return PfxKillMode();
  fprintf(stderr, "unknown mode %s\n", mode);
  return 2;
}
