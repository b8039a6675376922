/* A host written in C whose threads are inside engine calls when the
 * process ends, or when the thread itself is ended. Engines are given one
 * per argument as
 *   "<engine type>;<n>=<value>;<n>=<value>..."
 * (parameter n set to value). Modes:
 *   exit <code> <engine>...
 *     For each engine the host signs and verifies once on the main thread
 *     (exit code 3 when that fails), then starts three threads, each with
 *     an engine object of its own, signing and verifying without end, waits
 *     until every thread has done a round, and calls exit with the code
 *     given: the process must end with that code, whatever the threads are
 *     doing at that moment.
 *   blocked <code> <engine>...
 *     The same, and one more thread per engine stays in the host's debug
 *     callback for good at the first line of its calls: the process must
 *     still end with its code.
 *   returning <code> <engine>...
 *     As exit, and one more thread per engine stays in the host's debug
 *     callback at the first line of its calls until the process has begun
 *     to end (a call of another thread is refused), then returns: the rest
 *     of its call must send the host no line, for by then a host may have
 *     released what its callback uses (an interpreter has finished before
 *     the exit handlers run). A line that reaches the host on such a thread
 *     ends the process with 97.
 *   unwind <engine>...
 *     The host's debug callback ends its thread (pthread_exit, as Python
 *     ends a daemon thread at exit) at the thread's n-th line and at every
 *     line after it. For each engine and each n from 1 to the lines of one
 *     round (an engine object made, a signature made and verified, the
 *     object freed), a thread runs the round and is ended so; every thread
 *     must end, and the engines must still sign and verify afterwards.
 *     Prints "N passed, M failed".
 *   changeunwind <engine>...
 *     A thread of each engine stays in the host's debug callback at the
 *     first line of its calls while another thread changes the callback,
 *     and the new callback ends the changing thread at its n-th line, for
 *     each n from 1 to the lines of one change: every changing thread must
 *     end (a change waits for the thread in the old callback, and sends
 *     the host nothing meanwhile: a thread ended inside that wait could not
 *     unwind and ended the process), the callback is set again, and the
 *     engines still sign and verify. Prints "N passed, M failed".
 * In every mode the host's last exit handler checks whether libcrypto was
 * cleaned up at exit (it cannot be started again then): that must happen
 * only when the exiting thread is the process's only one (unwind), for
 * the cleanup frees every thread's state without a lock, under any thread
 * that ends beside it. A host where it went otherwise ends with 98. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cxhub2x.h"
#include "../support/c_host.h"

enum { kMaxEngines = 4, kThreadsPerEngine = 3, kSignRoom = 16384 };

static const uint8_t kData[] = "Payment order 17 of 02.03.2027";

enum { kStayForGood = 1, kStayUntilTheEnd = 2 };

/* The thread's lines; the callback ends the thread at its tEndAt-th line
 * (0: never), or keeps it at its first line (tStay): for good, or until
 * the process has begun to end (gEnding), after which the thread may see
 * no line (tReturned), or until gLetGo (tHold). */
static __thread int tLines, tEndAt, tStay, tReturned, tHold;
static atomic_int gEnding, gHeld, gLetGo;
/* Posted once by every thread of exit and blocked when it has done a round
 * or, for one that stays, when it is in the callback: the main thread
 * sleeps on it instead of spinning beside the threads it waits for. */
static sem_t gArrived;
static void CX_STDCALL OnDebug(const char16_t* aText) {
  (void)aText;
  ++tLines;
  if (tHold) {
    tHold = 0;
    atomic_store(&gHeld, 1);
    while (!atomic_load(&gLetGo)) usleep(1000);
  }
  if (tReturned) {
    static const char kLate[] = "a line reached the host after the process began to end\n";
    (void)!write(2, kLate, sizeof kLate - 1);
    _exit(97);
  }
  if (tEndAt > 0 && tLines >= tEndAt) pthread_exit(NULL);
  if (tStay == kStayForGood) {
    sem_post(&gArrived);
    for (;;) pause();
  }
  if (tStay == kStayUntilTheEnd) {
    sem_post(&gArrived);
    while (!atomic_load(&gEnding)) usleep(1000);
    tStay = 0;
    tReturned = 1;
  }
}

/* Sets gEnding once the process has begun to end: the dispatcher then
 * refuses the calls of every thread but the one ending it (a refused
 * CheckEngineCompatibles answers 0, two equal types 1). */
static void* WatchTheEnd(void* arg) {
  (void)arg;
  while (FN(CheckEngineCompatibles)(u"OpenSSL", u"OpenSSL") == 1) usleep(1000);
  atomic_store(&gEnding, 1);
  return NULL;
}

/* A new engine object with the parameters of spec; NULL when the type has
 * no engine or a parameter is refused. */
static CxhubEngine* OpenEngine(const char* spec) {
  char copy[4096];
  snprintf(copy, sizeof copy, "%s", spec);
  char* save = NULL;
  const char* part = strtok_r(copy, ";", &save);
  if (part == NULL) return NULL;
  char16_t text[1024];
  size_t n = 0;
  for (; part[n] && n < 1023; ++n) text[n] = (unsigned char)part[n];
  text[n] = 0;
  CxhubEngine* e = FN(InitCryptoEngine)(text);
  if (e == NULL) return NULL;
  while ((part = strtok_r(NULL, ";", &save)) != NULL) {
    const char* eq = strchr(part, '=');
    if (eq == NULL) return NULL;
    n = 0;
    for (const char* c = eq + 1; *c && n < 1023; ++c) text[n++] = (unsigned char)*c;
    text[n] = 0;
    if (FN(SetCryptoParamValue)(e, atoi(part), text) != 0) return NULL;
  }
  return e;
}

/* One signature and its verification: 1 when both succeeded (with the
 * answers printed otherwise when aReport). */
static int SignAndVerify(CxhubEngine* e, int aReport) {
  static __thread uint8_t sig[kSignRoom];
  char16_t uid[1024];
  int32_t size = kSignRoom;
  const int32_t signed_ = FN(SignData)(e, kData, (int32_t)sizeof kData, sig, &size, u"");
  uid[0] = 0;
  const int32_t verified = signed_ == 0 ? FN(VerifyData)(e, kData, (int32_t)sizeof kData, sig, size, uid) : -1;
  if (aReport && (signed_ != 0 || verified != 0)) fprintf(stderr, "SignData %d, VerifyData %d\n", signed_, verified);
  return signed_ == 0 && verified == 0;
}

/* ---- exit, blocked ---- */

struct TWorker {
  const char* Spec;
  int Stay;
};

static void* Worker(void* arg) {
  const struct TWorker* w = (const struct TWorker*)arg;
  CxhubEngine* e = OpenEngine(w->Spec);
  if (e == NULL) _exit(4);
  tStay = w->Stay;
  for (int round = 0;; ++round) {
    /* The answers of calls made while the process ends do not matter. */
    SignAndVerify(e, 0);
    if (round == 0 && !w->Stay) sem_post(&gArrived);
  }
  return NULL;
}

/* aStay: 0 (exit), kStayForGood (blocked) or kStayUntilTheEnd (returning). */
static int ExitMode(int code, int engines, const char* const* specs, int aStay) {
  static struct TWorker workers[kMaxEngines * (kThreadsPerEngine + 1)];
  int count = 0;
  if (sem_init(&gArrived, 0, 0) != 0) return 2;
  if (aStay) FN(SetCryptDebugCallBackProc)(OnDebug);
  for (int i = 0; i < engines; ++i) {
    CxhubEngine* e = OpenEngine(specs[i]);
    if (e == NULL || !SignAndVerify(e, 1)) {
      fprintf(stderr, "engine %s does not sign and verify\n", specs[i]);
      return 3;
    }
    for (int t = 0; t < kThreadsPerEngine; ++t) workers[count++] = (struct TWorker){specs[i], 0};
    if (aStay) workers[count++] = (struct TWorker){specs[i], aStay};
  }
  for (int i = 0; i < count; ++i) {
    pthread_t t;
    if (pthread_create(&t, NULL, Worker, &workers[i]) != 0) return 2;
  }
  pthread_t watch;
  if (aStay == kStayUntilTheEnd && pthread_create(&watch, NULL, WatchTheEnd, NULL) != 0) return 2;
  for (int arrived = 0; arrived < count;)
    if (sem_wait(&gArrived) == 0) ++arrived;
    else if (errno != EINTR) return 2;
  exit(code);
}

/* ---- unwind ---- */

/* One round on a thread of its own, ended at its EndAt-th line (0: not
 * ended). Done: 0 when the thread was ended, 1 when the round succeeded,
 * 2 when it failed; Lines: the lines the thread saw. */
struct TRound {
  const char* Spec;
  int EndAt, Lines, Done;
};

static void* Round(void* arg) {
  struct TRound* r = (struct TRound*)arg;
  tEndAt = r->EndAt;
  CxhubEngine* e = OpenEngine(r->Spec);
  const int ok = e != NULL && SignAndVerify(e, 1);
  if (e != NULL) FN(DoneCryptoEngine)(e);
  r->Lines = tLines;
  r->Done = ok ? 1 : 2;
  return NULL;
}

static int RunRound(struct TRound* r) {
  pthread_t t;
  r->Done = 0;
  r->Lines = 0;
  return pthread_create(&t, NULL, Round, r) == 0 && pthread_join(t, NULL) == 0;
}

static int UnwindMode(int engines, const char* const* specs) {
  FN(SetCryptDebugCallBackProc)(OnDebug);
  for (int i = 0; i < engines; ++i) {
    struct TRound r = {specs[i], 0, 0, 0};
    /* A first round loads and fills what later rounds use. */
    if (!RunRound(&r) || r.Done != 1 || !RunRound(&r) || r.Done != 1) {
      fprintf(stderr, "engine %s does not sign and verify\n", specs[i]);
      return 3;
    }
    const int lines = r.Lines;
    CHECK(lines > 0);
    for (int n = 1; n <= lines; ++n) {
      struct TRound ended = {specs[i], n, 0, 0};
      CHECK(RunRound(&ended));
      /* A round may log less than the first (what it needs already made);
       * one that logged its n-th line must have ended there. */
      if (ended.Done != 0 && ended.Lines >= n)
        fprintf(stderr, "%s: line %d of %d did not end the thread\n", specs[i], n, ended.Lines);
      CHECK(ended.Done == 0 || ended.Lines < n);
    }
    r.EndAt = 0;
    CHECK(RunRound(&r) && r.Done == 1);
  }
  return CheckSummary();
}

/* ---- changeunwind ---- */

/* The same callback under another address: a change to it is a change. */
static void CX_STDCALL OnDebugToo(const char16_t* aText) { OnDebug(aText); }

/* A round of an engine on a thread that stays in the callback at its first
 * line until gLetGo. */
static void* HeldRound(void* arg) {
  tHold = 1;
  CxhubEngine* e = OpenEngine((const char*)arg);
  if (e != NULL) {
    SignAndVerify(e, 0);
    FN(DoneCryptoEngine)(e);
  }
  return NULL;
}

/* A change of the callback on a thread of its own, ended at its EndAt-th
 * line (0: not ended). Done: 0 when the thread was ended, 1 when the
 * change returned; Lines: the lines the thread saw. */
struct TChange {
  int EndAt, Lines, Done;
};

static void* ChangeRound(void* arg) {
  struct TChange* c = (struct TChange*)arg;
  tEndAt = c->EndAt;
  FN(SetCryptDebugCallBackProc)(OnDebugToo);
  c->Lines = tLines;
  c->Done = 1;
  return NULL;
}

/* One change while a round of spec stays in the old callback: 1 when both
 * threads ran and ended. */
static int ChangeWhileHeld(const char* spec, struct TChange* c) {
  FN(SetCryptDebugCallBackProc)(OnDebug);
  atomic_store(&gHeld, 0);
  atomic_store(&gLetGo, 0);
  pthread_t held, change;
  if (pthread_create(&held, NULL, HeldRound, (void*)spec) != 0) return 0;
  while (!atomic_load(&gHeld)) usleep(1000);
  c->Done = 0;
  c->Lines = 0;
  const int changed = pthread_create(&change, NULL, ChangeRound, c) == 0 && pthread_join(change, NULL) == 0;
  atomic_store(&gLetGo, 1);
  return pthread_join(held, NULL) == 0 && changed;
}

static int ChangeUnwindMode(int engines, const char* const* specs) {
  for (int i = 0; i < engines; ++i) {
    struct TChange whole = {0, 0, 0};
    CHECK(ChangeWhileHeld(specs[i], &whole));
    CHECK(whole.Done == 1);
    const int lines = whole.Lines;
    CHECK(lines > 0);
    for (int n = 1; n <= lines; ++n) {
      struct TChange ended = {n, 0, 0};
      CHECK(ChangeWhileHeld(specs[i], &ended));
      if (ended.Done != 0) fprintf(stderr, "%s: line %d of %d did not end the changing thread\n", specs[i], n, lines);
      CHECK(ended.Done == 0);
    }
    FN(SetCryptDebugCallBackProc)(OnDebug);
    CxhubEngine* e = OpenEngine(specs[i]);
    CHECK(e != NULL && SignAndVerify(e, 1));
    if (e != NULL) FN(DoneCryptoEngine)(e);
  }
  FN(SetCryptDebugCallBackProc)(NULL);
  return CheckSummary();
}

/* ---- libcrypto at the end ---- */

/* 1 when libcrypto is to be cleaned up at exit (the exiting thread is the
 * process's only one). */
static int gCleanupExpected;

/* Registered before the dispatcher is loaded, so run after every exit
 * handler of the libraries. */
static void CheckLibcryptoAtTheEnd(void) {
  void* crypto = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
  if (crypto == NULL) return;
  int (*init)(uint64_t, const void*) = (int (*)(uint64_t, const void*))dlsym(crypto, "OPENSSL_init_crypto");
  /* libcrypto answers 0 once it was cleaned up. */
  const int cleaned = init != NULL && init(0, NULL) == 0;
  if (cleaned != gCleanupExpected) {
    static const char kCleaned[] = "libcrypto was cleaned up beside other threads\n";
    static const char kLeft[] = "libcrypto was not cleaned up by the only thread\n";
    (void)!write(2, cleaned ? kCleaned : kLeft, (cleaned ? sizeof kCleaned : sizeof kLeft) - 1);
    _exit(98);
  }
}

int main(int argc, char** argv) {
  if (argc < 3 || atexit(CheckLibcryptoAtTheEnd) != 0 || !LoadBuildDispatcher()) return 2;
  gCleanupExpected = strcmp(argv[1], "unwind") == 0 || strcmp(argv[1], "changeunwind") == 0;
  if (strcmp(argv[1], "unwind") == 0 && argc - 2 <= kMaxEngines)
    return UnwindMode(argc - 2, (const char* const*)argv + 2);
  if (strcmp(argv[1], "changeunwind") == 0 && argc - 2 <= kMaxEngines)
    return ChangeUnwindMode(argc - 2, (const char* const*)argv + 2);
  const int stay = strcmp(argv[1], "blocked") == 0     ? kStayForGood
                   : strcmp(argv[1], "returning") == 0 ? kStayUntilTheEnd
                                                        : 0;
  if ((stay || strcmp(argv[1], "exit") == 0) && argc >= 4 && argc - 3 <= kMaxEngines)
    return ExitMode(atoi(argv[2]), argc - 3, (const char* const*)argv + 3, stay);
  return 2;
}
