"""A host written in Python (ctypes) that hands the libraries its debug
callback and ends without taking it back.

The interpreter has finished, and released what its callbacks need, before
the process's exit handlers run; the libraries log while they end (the
dispatcher unloading its engines, an engine freeing its caches). A host of
this kind must still end with 0, every time, whether the callback was set
before the engines were made or after.

Usage: python_debug_host.py BIN_DIR       (the check: several hosts)
       python_debug_host.py BIN_DIR child before|after ENGINE...
"""
import ctypes
import os
import sys

ENGINES = ["OpenSSL", "Ms Crypto API 2.0", "M-Pro v2.x", "CryptoCom 32x", "ZAZ Token GOST",
           "SMS", "Password", "eToken Pass", "Emulation/1.0"]
RUNS = 4


def u16(text):
    """text as the libraries take it: UTF-16LE with a final 0."""
    data = text.encode("utf-16-le") + b"\0\0"
    return ctypes.create_string_buffer(data, len(data))


def child(bin_dir, when, engines):
    hub = ctypes.CDLL(os.path.join(bin_dir, "cxhub2x.so"))
    lines = [0]

    def on_debug(_text):
        lines[0] += 1

    callback = ctypes.CFUNCTYPE(None, ctypes.c_void_p)(on_debug)
    P, I32 = ctypes.c_void_p, ctypes.c_int32
    hub.InitCryptoEngine.restype = P
    hub.InitCryptoEngine.argtypes = [P]
    if when == "before":
        hub.SetCryptDebugCallBackProc(callback)
    for name in engines:
        engine = P(hub.InitCryptoEngine(u16(name)))
        if not engine.value:
            print("no engine", name)
            return 2
        # Operations that load each engine's libraries and fill its caches;
        # their answers do not matter here.
        data = ctypes.create_string_buffer(b"payment order", 13)
        out = ctypes.create_string_buffer(65536)
        uid = ctypes.create_string_buffer(65536)
        size = I32(len(out))
        hub.HashData(engine, data, ctypes.c_uint32(13), I32(0), out, ctypes.byref(size))
        size = I32(0)
        hub.SignData(engine, data, I32(13), out, ctypes.byref(size), u16(""))
        hub.VerifyData(engine, data, I32(13), data, I32(13), uid)
        envelope = ctypes.create_string_buffer(b"x" * 13, 65536)
        size = I32(13)
        hub.EncodeData(engine, envelope, ctypes.byref(size), u16("User1"))
        size = I32(13)
        hub.DecodeData(engine, envelope, ctypes.byref(size), uid)
    if when == "after":
        hub.SetCryptDebugCallBackProc(callback)
        hub.InitCryptoEngine(u16(engines[0]))
    # The engines stay, the callback stays set: the host just ends.
    print("lines", lines[0])
    sys.stdout.flush()
    return 0 if lines[0] > 0 else 3


def check(bin_dir):
    # Only the check starts hosts; a host (this file's child, or another
    # host that takes u16 from here) imports no more than it uses.
    import subprocess
    import tempfile

    failures = 0
    with tempfile.TemporaryDirectory(prefix="cx_py_debug_") as home:
        env = dict(os.environ, CX_CAPI_HOME=os.path.join(home, "capi"))
        env.pop("DISPLAY", None)
        for when in ("before", "after"):
            for run in range(RUNS):
                done = subprocess.run([sys.executable, __file__, bin_dir, "child", when] + ENGINES,
                                      env=env, capture_output=True, text=True, timeout=120)
                if done.returncode != 0:
                    failures += 1
                    print("callback set %s the engines, run %d: exit %d\n%s%s" %
                          (when, run + 1, done.returncode, done.stdout, done.stderr))
    print("%d hosts, %d failed" % (2 * RUNS, failures))
    if failures == 0:
        print("python debug host passed")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) > 3 and sys.argv[2] == "child":
        sys.exit(child(sys.argv[1], sys.argv[3], sys.argv[4:]))
    sys.exit(check(sys.argv[1]))
