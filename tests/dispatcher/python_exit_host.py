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

The second kind of host (switch) hands the libraries no callback of its
own for good: daemon threads switch the debug callback A -> B -> nil
without end while four more per engine verify a signature without end, and
the interpreter ends once a switching thread is inside a change (it has
handed B a line). The interpreter ends the switching threads wherever they
are next: inside a change, from the lines it hands the new callback. A
change may not send the host a line of its own while it waits for the
calls into the callback it replaced: a thread ended there could not unwind
(the wait cannot be left by an exception), and the process ended with
"terminate called without an active exception". Since a change in flight
may leave A or B in place, this host keeps its interpreter, once it has
begun to end, until its daemon threads have ended (see
keep_interpreter_until_ended). Every host must end with its own exit code.

Usage: python_exit_host.py BIN_DIR RUNS ENGINE...             (the check)
       python_exit_host.py BIN_DIR switch RUNS ENGINE...      (the check)
       python_exit_host.py BIN_DIR child CODE ENGINE...
       python_exit_host.py BIN_DIR switch-child CODE ENGINE...
ENGINE: "<engine type>;<n>=<value>;..." (parameter n set to value).
"""
import atexit
import ctypes
import os
import sys
import threading
import time

from python_debug_host import u16

P, I32 = ctypes.c_void_p, ctypes.c_int32
DATA = b"Payment order 17 of 02.03.2027"
SIGN_ROOM = 16384
# The threads of a host of the second kind: verifying, per engine, and
# switching the debug callback.
VERIFIERS = 4
SWITCHERS = 4


def load_hub(bin_dir):
    hub = ctypes.CDLL(os.path.join(bin_dir, "cxhub2x.so"))
    hub.InitCryptoEngine.restype = P
    hub.InitCryptoEngine.argtypes = [P]
    for name in ("SignData", "VerifyData", "SetCryptoParamValue"):
        getattr(hub, name).restype = I32
    return hub


def open_engine(hub, spec):
    """The engine of a spec "name;number=value;...", its parameters set."""
    parts = spec.split(";")
    engine = P(hub.InitCryptoEngine(u16(parts[0])))
    if not engine.value:
        raise RuntimeError("no engine " + parts[0])
    for part in parts[1:]:
        number, value = part.split("=", 1)
        if hub.SetCryptoParamValue(engine, I32(int(number)), u16(value)) != 0:
            raise RuntimeError("%s: parameter %s refused" % (parts[0], number))
    return engine


def start_all(threads, ready):
    """Starts the threads; whether each released ready once within 30 s."""
    for t in threads:
        t.start()
    for _ in threads:
        if not ready.acquire(timeout=30):
            print("a thread did not start its calls")
            return False
    return True


def child(bin_dir, code, specs):
    hub = load_hub(bin_dir)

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

    def sign_and_verify(engine):
        sig = ctypes.create_string_buffer(SIGN_ROOM)
        uid = ctypes.create_string_buffer(2048)
        size = I32(SIGN_ROOM)
        signed = hub.SignData(engine, DATA, I32(len(DATA)), sig, ctypes.byref(size), u16(""))
        verified = hub.VerifyData(engine, DATA, I32(len(DATA)), sig, size, uid)
        return signed, verified

    # Every engine signs and verifies on this thread first.
    for spec in specs:
        answers = sign_and_verify(open_engine(hub, spec))
        if answers != (0, 0):
            print("%s: SignData and VerifyData answered %s" % (spec.split(";")[0], answers))
            return 3

    def worker(spec, stay):
        engine = open_engine(hub, spec)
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
    if not start_all(threads, ready):
        return 4
    sys.stdout.flush()
    return code


def keep_interpreter_until_ended(native_ids):
    """Keeps the interpreter, once it has begun to end, until the threads
    of native_ids have ended (30 s at most; the host then ends with 6).

    From the moment the interpreter begins to end, it ends every daemon
    thread that wants it back where that thread is (inside a callback:
    through the engines' calls). A thread that calls into it only once it
    has finished crashes in it instead (PyGILState_Ensure after the
    interpreter's end: the interpreter's own fault, which no library can
    see coming), and a change in flight may leave A or B in place and hand
    it lines, on the switching thread too. So this host waits for its
    daemon threads at the last moment its interpreter can wait for
    anything: when its state is cleared, after its modules. Only functions
    of the interpreter's own are used here (the modules are gone by
    then)."""

    def hook(event, _args, ids=native_ids, stat=os.stat, sleep=time.sleep, monotonic=time.monotonic,
             gone=OSError, end=os._exit):
        if event != "cpython.PyInterpreterState_Clear":
            return
        deadline = monotonic() + 30
        for native_id in ids:
            while True:
                try:
                    stat("/proc/self/task/%d" % native_id)
                except gone:
                    break
                if monotonic() > deadline:
                    end(6)
                sleep(0.001)

    sys.addaudithook(hook)


def switch_child(bin_dir, code, specs):
    hub = load_hub(bin_dir)

    # No lock of the interpreter's in the callbacks: a thread that the
    # interpreter ends while it holds one would hold it for good, and
    # another thread waiting for it would never end.
    lines = [0, 0]
    switching = set()
    inside_change = [False]

    def on_a(_text):
        lines[0] += 1

    def on_b(_text):
        lines[1] += 1
        # A line that a switching thread's change hands B.
        if threading.get_native_id() in switching:
            inside_change[0] = True

    # Kept for good, as above: C code may still call them when the
    # interpreter ends.
    callbacks = [ctypes.CFUNCTYPE(None, ctypes.c_void_p)(f) for f in (on_a, on_b)]
    for callback in callbacks:
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(callback))

    signed = []
    for spec in specs:
        parts = spec.split(";")
        try:
            engine = open_engine(hub, spec)
        except RuntimeError as refused:
            print(refused)
            return 2
        sig = ctypes.create_string_buffer(SIGN_ROOM)
        size = I32(SIGN_ROOM)
        if hub.SignData(engine, DATA, I32(len(DATA)), sig, ctypes.byref(size), u16("")) != 0:
            print("%s: SignData failed" % parts[0])
            return 3
        signed.append((parts[0], engine, sig, size))

    ready = threading.Semaphore(0)
    native_ids = []

    def verifier(name, engine, sig, size):
        native_ids.append(threading.get_native_id())
        uid = ctypes.create_string_buffer(2048)
        first = True
        while True:
            answer = hub.VerifyData(engine, DATA, I32(len(DATA)), sig, size, uid)
            if first:
                first = False
                if answer != 0:
                    print("%s: VerifyData answered %d" % (name, answer))
                ready.release()

    def switcher():
        native_ids.append(threading.get_native_id())
        switching.add(threading.get_native_id())
        first = True
        while True:
            for callback in (callbacks[0], callbacks[1], None):
                hub.SetCryptDebugCallBackProc(callback)
            if first:
                first = False
                ready.release()

    threads = [threading.Thread(target=verifier, args=s, daemon=True) for s in signed for _ in range(VERIFIERS)]
    threads += [threading.Thread(target=switcher, daemon=True) for _ in range(SWITCHERS)]
    if not start_all(threads, ready):
        return 4
    keep_interpreter_until_ended(list(native_ids))
    # Both callbacks have had lines while the engines verified; the host
    # ends once a switching thread is inside a change again.
    deadline = time.monotonic() + 30
    while lines[0] == 0 or lines[1] == 0:
        if time.monotonic() > deadline:
            print("the callbacks got no lines")
            return 5
        time.sleep(0.001)
    inside_change[0] = False
    while not inside_change[0]:
        if time.monotonic() > deadline:
            print("no change handed B a line")
            return 5
        time.sleep(0.0002)
    sys.stdout.flush()
    return code


def check(bin_dir, runs, specs, kind="child"):
    # Only the check starts hosts; a host imports no more than it uses.
    import concurrent.futures
    import subprocess

    env = dict(os.environ)
    env.pop("DISPLAY", None)

    def run(index):
        code = 10 + index
        try:
            # -S: the host needs no site packages (nor the imports of
            # their .pth files).
            done = subprocess.run([sys.executable, "-S", __file__, bin_dir, kind, str(code)] + specs,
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
        print("python exit host passed" if kind == "child" else "python switching exit host passed")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) > 3 and sys.argv[2] == "child":
        sys.exit(child(sys.argv[1], int(sys.argv[3]), sys.argv[4:]))
    if len(sys.argv) > 4 and sys.argv[2] == "switch-child":
        sys.exit(switch_child(sys.argv[1], int(sys.argv[3]), sys.argv[4:]))
    if len(sys.argv) > 4 and sys.argv[2] == "switch":
        sys.exit(check(sys.argv[1], int(sys.argv[3]), sys.argv[4:], "switch-child"))
    sys.exit(check(sys.argv[1], int(sys.argv[2]), sys.argv[3:]))
