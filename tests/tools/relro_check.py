#!/usr/bin/env python3
"""Checks that every program and shared library under the given folders can
be loaded as far as its RELRO range goes.

After relocation the dynamic loader makes the pages from the one holding a
PT_GNU_RELRO range's start up to the one holding its end read-only; a page
there that no PT_LOAD segment maps makes every start of the program (or
load of the library) fail with "cannot apply additional memory protection
after relocation". Some linkers lay such ranges out for some inputs (mold
before 2.4.0), and the layout shifts with any change of the code or of the
paths compiled into the debug information, so every build is checked whole.

Usage: relro_check.py [--loader-probe PROGRAM] [--install BUILD_DIR] PATH...
  PATH            folders searched for programs and libraries (or files)
  --install B     also installs build folder B into a temporary prefix and
                  checks what was installed
  --loader-probe  first shows, with a copy of PROGRAM whose RELRO range is
                  moved past its loaded segments, that the system's loader
                  refuses what this check refuses, and that the check
                  passes PROGRAM itself
Prints one line per fault and a summary; exits 1 on any fault, or when it
finds no program or library.
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile

PT_LOAD = 1
PT_GNU_RELRO = 0x6474E552
ET_EXEC, ET_DYN = 2, 3
PAGE = os.sysconf("SC_PAGE_SIZE")
# Build outputs that are never loaded: objects, archives, scripts, lists.
SKIPPED_SUFFIXES = (".o", ".a", ".gch", ".pch", ".py", ".sh", ".txt", ".cmake", ".json", ".log")
# Folders of a build that hold no build output: CMake's own, and what the
# test passes write while this check runs.
SKIPPED_FOLDERS = ("CMakeFiles", "Testing", "fixture-cache")


def read_program_headers(path):
    """(file offset of the table, entry size, [(type, vaddr, memsz)]) of a
    64-bit little-endian ELF program or shared library; None for any other
    file."""
    with open(path, "rb") as f:
        head = f.read(64)
        if len(head) < 64 or head[:4] != b"\x7fELF" or head[4] != 2 or head[5] != 1:
            return None
        e_type = struct.unpack_from("<H", head, 16)[0]
        e_phoff = struct.unpack_from("<Q", head, 32)[0]
        e_phentsize, e_phnum = struct.unpack_from("<HH", head, 54)
        if e_type not in (ET_EXEC, ET_DYN) or e_phentsize < 56 or e_phnum == 0:
            return None
        f.seek(e_phoff)
        table = f.read(e_phentsize * e_phnum)
    if len(table) < e_phentsize * e_phnum:
        raise OSError("program header table cut short")
    headers = []
    for i in range(e_phnum):
        at = i * e_phentsize
        headers.append((struct.unpack_from("<I", table, at)[0], struct.unpack_from("<Q", table, at + 16)[0],
                        struct.unpack_from("<Q", table, at + 40)[0]))
    return e_phoff, e_phentsize, headers


def page_down(address):
    return address & ~(PAGE - 1)


def relro_faults(headers):
    """For each RELRO range, the first page of what the loader protects that
    no PT_LOAD segment maps."""
    loads = [(page_down(v), page_down(v + m + PAGE - 1)) for t, v, m in headers if t == PT_LOAD and m]
    faults = []
    for kind, start, size in headers:
        if kind != PT_GNU_RELRO or size == 0:
            continue
        # The loader protects whole pages up to the one holding the end,
        # which it leaves writable.
        page, end = page_down(start), page_down(start + size)
        while page < end:
            if not any(low <= page < high for low, high in loads):
                faults.append("RELRO [0x%x, 0x%x) protects page 0x%x, which no PT_LOAD maps"
                              % (start, start + size, page))
                break
            page += PAGE
    return faults


def files_under(paths):
    for path in paths:
        if os.path.isfile(path):
            yield path
            continue
        for root, dirs, names in os.walk(path):
            dirs[:] = sorted(d for d in dirs if d not in SKIPPED_FOLDERS and not d.startswith("."))
            for name in sorted(names):
                full = os.path.join(root, name)
                if not name.endswith(SKIPPED_SUFFIXES) and os.path.isfile(full) and not os.path.islink(full):
                    yield full


def check(paths):
    """(programs and libraries checked, fault lines)."""
    checked, faults = 0, []
    for path in files_under(paths):
        try:
            found = read_program_headers(path)
        except FileNotFoundError:
            continue  # removed since the folder was read
        except OSError as e:
            faults.append("%s: %s" % (path, e))
            continue
        if found is None:
            continue
        checked += 1
        faults += ["%s: %s" % (path, fault) for fault in relro_faults(found[2])]
    return checked, faults


def move_relro_past_segments(path):
    """Rewrites the program headers of the file so that its RELRO range
    starts four pages past its last loaded segment."""
    offset, entry, headers = read_program_headers(path)
    top = page_down(max(v + m for t, v, m in headers if t == PT_LOAD) + PAGE - 1)
    with open(path, "r+b") as f:
        for i, (kind, _, _) in enumerate(headers):
            if kind == PT_GNU_RELRO:
                f.seek(offset + i * entry + 16)
                f.write(struct.pack("<QQ", top + 4 * PAGE, top + 4 * PAGE))  # vaddr, paddr
                f.seek(offset + i * entry + 40)
                f.write(struct.pack("<Q", 2 * PAGE))  # memsz
                return True
    return False


def loader_probe(program, work):
    """Faults of the probe: the check must pass the program, and the loader
    and the check must both refuse its copy with the RELRO range moved."""
    faults = []
    checked, found = check([program])
    if checked != 1 or found:
        faults.append("the check does not pass %s: %s" % (program, found or "not a program"))
    moved = os.path.join(work, "moved-relro")
    shutil.copy2(program, moved)
    if not move_relro_past_segments(moved):
        return faults + ["%s has no RELRO range" % program]
    env = dict(os.environ, LD_LIBRARY_PATH=os.path.dirname(os.path.abspath(program)))
    run = subprocess.run([moved], env=env, capture_output=True, text=True, timeout=30)
    if run.returncode != 127 or "cannot apply additional memory protection" not in run.stderr:
        faults.append("the loader started the copy with its RELRO range moved (exit %d): %s"
                      % (run.returncode, run.stderr.strip()))
    checked, found = check([moved])
    if not found:
        faults.append("the check passes the copy with its RELRO range moved")
    return faults


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--loader-probe")
    parser.add_argument("--install")
    parser.add_argument("paths", nargs="+")
    args = parser.parse_args(argv)
    faults = []
    with tempfile.TemporaryDirectory(prefix="cx_relro_") as work:
        if args.loader_probe:
            faults += loader_probe(args.loader_probe, work)
        paths = list(args.paths)
        if args.install:
            prefix = os.path.join(work, "prefix")
            subprocess.run(["cmake", "--install", args.install, "--prefix", prefix], check=True,
                           stdout=subprocess.DEVNULL)
            paths.append(prefix)
        checked, found = check(paths)
        faults += found
    for fault in faults:
        print("FAIL: " + fault)
    if checked == 0:
        print("FAIL: no program or library under " + " ".join(paths))
        return 1
    if faults:
        print("relro check failed (%d programs and libraries)" % checked)
        return 1
    print("relro check passed (%d programs and libraries)" % checked)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
