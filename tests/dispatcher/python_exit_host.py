"""A host written in Python (ctypes) that ends while its daemon threads are
inside engine calls.

Each host hands the libraries its debug callback and starts daemon threads
that sign and verify through the dispatcher without end, two with every
engine given. One of the two stays in the callback at the first line its
calls log (sleeping in steps, as a host waiting for something would), the
other keeps calling. Once every thread is in the callback or has done a
round, the interpreter ends with the host's own exit code: it ends the
daemon threads that want it back (unwound by the runtime: those in the
callback from inside it, through the engines' calls), and the process's
exit handlers run while the engines' calls of the others are still on
their stacks. Every host must end with its own exit code, never by a
signal, and in bounded time.

The host takes its callback back before the interpreter ends, as a host
must whose callback C code may call from other threads: a thread that
calls into the interpreter once it has finished crashes in it (the
interpreter's own fault, PyGILState_Ensure after its end), and no library
can tell that moment before the exit handlers run. Once the taking back
has returned, no thread of the libraries enters the callback, not even one
that read it just before (it waits, a bounded time, for the lines being
passed to it: those of the threads that stay in it never end).

Usage: python_exit_host.py BIN_DIR RUNS ENGINE...      (the check)
       python_exit_host.py BIN_DIR child CODE ENGINE...
ENGINE: "<engine type>;<n>=<value>;..." (parameter n set to value).
"""
import atexit
import concurrent.futures
import ctypes
import os
import subprocess
import sys
import threading
import time

from python_debug_host import u16

P, I32 = ctypes.c_void_p, ctypes.c_int32
DATA = b"Payment order 17 of 02.03.2027"
SIGN_ROOM = 16384


def child(bin_dir, code, specs):
    hub = ctypes.CDLL(os.path.join(bin_dir, "cxhub2x.so"))
    hub.InitCryptoEngine.restype = P
    hub.InitCryptoEngine.argtypes = [P]
    for name in ("SignData", "VerifyData", "SetCryptoParamValue"):
        getattr(hub, name).restype = I32

    local = threading.local()
    ready = threading.Semaphore(0)

    def on_debug(_text):
        # A thread that is to stay stays at the first line of its calls.
        if getattr(local, "stay", False) and not local.ready:
            local.ready = True
            ready.release()
            while True:
                time.sleep(0.005)

    callback = ctypes.CFUNCTYPE(None, ctypes.c_void_p)(on_debug)
    # ctypes asks a host to keep a callback as long as C code may call it:
    # the threads that stay in it go on running it after it was taken
    # back, so the host keeps a reference that is never given back. (A
    # local would be freed when this function returns, a global while the
    # interpreter finishes, with daemon threads still inside it.)
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(callback))
    hub.SetCryptDebugCallBackProc(callback)
    # Taken back when the interpreter begins to end (its exit functions run
    # while the daemon threads still run; see above). The threads that stay
    # in the callback stay there.
    atexit.register(hub.SetCryptDebugCallBackProc, None)

    def open_engine(spec):
        parts = spec.split(";")
        engine = P(hub.InitCryptoEngine(u16(parts[0])))
        if not engine.value:
            raise RuntimeError("no engine " + parts[0])
        for part in parts[1:]:
            number, value = part.split("=", 1)
            if hub.SetCryptoParamValue(engine, I32(int(number)), u16(value)) != 0:
                raise RuntimeError("%s: parameter %s refused" % (parts[0], number))
        return engine

    def sign_and_verify(engine):
        sig = ctypes.create_string_buffer(SIGN_ROOM)
        uid = ctypes.create_string_buffer(2048)
        size = I32(SIGN_ROOM)
        signed = hub.SignData(engine, DATA, I32(len(DATA)), sig, ctypes.byref(size), u16(""))
        verified = hub.VerifyData(engine, DATA, I32(len(DATA)), sig, size, uid)
        return signed, verified

    # Every engine signs and verifies on this thread first.
    for spec in specs:
        answers = sign_and_verify(open_engine(spec))
        if answers != (0, 0):
            print("%s: SignData and VerifyData answered %s" % (spec.split(";")[0], answers))
            return 3

    def worker(spec, stay):
        engine = open_engine(spec)
        local.ready = False
        local.stay = stay
        while True:
            sign_and_verify(engine)
            # A round done (for a thread to stay, of an engine whose calls
            # do not log).
            if not local.ready:
                local.ready = True
                ready.release()

    threads = [threading.Thread(target=worker, args=(spec, stay), daemon=True)
               for spec in specs for stay in (True, False)]
    for t in threads:
        t.start()
    for _ in threads:
        if not ready.acquire(timeout=30):
            print("a thread did not start its calls")
            return 4
    sys.stdout.flush()
    return code


def check(bin_dir, runs, specs):
    env = dict(os.environ)
    env.pop("DISPLAY", None)

    def run(index):
        code = 10 + index
        try:
            done = subprocess.run([sys.executable, __file__, bin_dir, "child", str(code)] + specs,
                                  env=env, capture_output=True, text=True, timeout=60)
        except subprocess.TimeoutExpired:
            return "run %d: no end within 60 s" % (index + 1)
        if done.returncode != code:
            return "run %d: exit %d, not %d\n%s%s" % (index + 1, done.returncode, code,
                                                      done.stdout, done.stderr[-4000:])
        return None

    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        failures = [f for f in pool.map(run, range(runs)) if f]
    for failure in failures:
        print(failure)
    print("%d hosts, %d failed" % (runs, len(failures)))
    if not failures:
        print("python exit host passed")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) > 3 and sys.argv[2] == "child":
        sys.exit(child(sys.argv[1], int(sys.argv[3]), sys.argv[4:]))
    sys.exit(check(sys.argv[1], int(sys.argv[2]), sys.argv[3:]))
