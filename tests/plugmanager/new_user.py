"""Drives the plug-in manager as a person would: started from a copy of the
program on an X display with no window manager, read and pressed through the
accessibility bus (AT-SPI), typed at with XTEST (xdotool), and measured as
the X server reports the window. Run inside dbus-run-session.

new_user.py main <program> <plug-in path> <process id>
new_user.py errorbox <program>
new_user.py mail <program> <port> <password>
new_user.py open <program> <snapshot> <expected label>
Prints what failed and exits non-zero on the first failure.
"""
import os
import re
import subprocess
import sys
import time

import pyatspi

TITLE = "Valtor PlugIn Manager"


def fail(text):
    print("FAIL: " + text)
    sys.exit(1)


def wait_for(what, fn, timeout=20.0):
    end = time.time() + timeout
    while time.time() < end:
        try:
            r = fn()
        except Exception:  # the tree changes while it is read
            r = None
        if r:
            return r
        time.sleep(0.2)
    fail("timed out waiting for " + what)


def app_node(name):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        a = desktop.getChildAtIndex(i)
        if a is not None and a.name == name:
            return a
    return None


def walk(node, depth=0):
    if node is None or depth > 40:
        return
    yield node
    for i in range(node.childCount):
        yield from walk(node.getChildAtIndex(i), depth + 1)


def texts(root):
    out = []
    for n in walk(root):
        role = n.getRoleName()
        if role in ("label", "push button", "list item", "table cell", "tree item", "page tab", "check box",
                    "menu item") and n.name:
            out.append((role, n.name))
        elif role == "label":
            try:
                t = n.queryText()
                out.append((role, t.getText(0, -1)))
            except NotImplementedError:
                pass
    return out


def press(root, role, name):
    for n in walk(root):
        if n.getRoleName() == role and n.name == name:
            a = n.queryAction()
            for i in range(a.nActions):
                if a.getName(i) in ("Press", "press", "click", "Click", "SetFocus") or i == 0:
                    a.doAction(i)
                    return
    fail("no %s %r" % (role, name))


WINDOW = None   # X window id of the program's main window


def find_window(pid):
    out = subprocess.run(["xdotool", "search", "--all", "--pid", str(pid), "--name", "^" + TITLE + "$"],
                         capture_output=True, text=True, timeout=20).stdout.split()
    return out[0] if out else None


def size_hints():
    out = subprocess.run(["xprop", "-id", WINDOW, "WM_NORMAL_HINTS"], capture_output=True, text=True,
                         timeout=20).stdout
    mn = re.search(r"minimum size: (\d+) by (\d+)", out)
    mx = re.search(r"maximum size: (\d+) by (\d+)", out)
    return (tuple(map(int, mn.groups())) if mn else None, tuple(map(int, mx.groups())) if mx else None)


def window_size():
    out = subprocess.run(["xwininfo", "-id", WINDOW], capture_output=True, text=True, timeout=20).stdout
    w = re.search(r"Width: (\d+)", out)
    h = re.search(r"Height: (\d+)", out)
    return (int(w.group(1)), int(h.group(1))) if w and h else None


def start(program, *args):
    env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1")
    proc = subprocess.Popen([program, *args], env=env, cwd=os.path.dirname(program))
    app = wait_for("the program on the accessibility bus", lambda: app_node(os.path.basename(program)))
    return proc, app


def expect_exit(proc):
    try:
        rc = proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        fail("the program did not end")
    if rc != 0:
        fail("exit code %d" % rc)


def main_run(program, plugin, pid):
    global WINDOW
    proc, app = start(program)
    WINDOW = wait_for("the main window", lambda: find_window(proc.pid))
    labels = wait_for("the summary labels",
                      lambda: [t for r, t in texts(app) if t.startswith("Путь к плагину: ")] and texts(app))
    expected = ["Путь к плагину: " + plugin, "Версия: 3.1.4.15", "Запись в Hosts: Нет",
                "Домен плагина в исключениях прокси-сервера: Нет"]
    shown = [t for r, t in labels]
    for e in expected:
        if e not in shown:
            fail("label %r not read; read %r" % (e, shown))
    for b in ("Сервисные функции", "Сохранить...", "Скопировать", "Отправить...", "Закрыть"):
        if ("push button", b) not in labels:
            fail("button %r not read" % b)
    if wait_for("the window size", window_size) != (753, 238):
        fail("ordinary size %r" % (window_size(),))
    if size_hints() != ((700, 238), (1200, 238)):
        fail("ordinary size hints %r" % (size_hints(),))

    subprocess.run(["xdotool", "windowfocus", "--sync", WINDOW], check=True, timeout=20)
    subprocess.run(["xdotool", "type", "--delay", "30", "vexorhump"], check=True, timeout=20)
    wait_for("the extended size hints", lambda: size_hints() == ((730, 404), (1200, 600)))
    if window_size() != (753, 404):
        fail("extended size %r" % (window_size(),))
    line = "%s - pm_plugin_host" % pid
    wait_for("the process line", lambda: ("list item", line) in texts(app))
    # The settings page: its tree cells.
    press(app, "page tab", "Настройки ActiveX")
    wait_for("the settings tree",
             lambda: any(t == "Настройки прокси-сервера" for r, t in texts(app) if r in ("tree item", "table cell",
                                                                                          "list item")))
    press(app, "push button", "Закрыть")
    expect_exit(proc)


def errorbox_run(program):
    proc, app = start(program)

    def box():
        for n in walk(app):
            if n.getRoleName() in ("alert", "dialog") and n.name:
                return n
        return None

    b = wait_for("the error box", box)
    read = [t for r, t in texts(b) if r == "label"]
    if not any("hosts" in t for t in read):
        fail("error text not read: %r" % read)
    press(b, "push button", "OK")
    wait_for("the box to close", lambda: box() is None)
    press(app, "push button", "Закрыть")
    expect_exit(proc)


def set_text(root, roles, name, value):
    for n in walk(root):
        if n.getRoleName() in roles and n.name == name:
            n.queryEditableText().setTextContents(value)
            return
    fail("no edit %r" % name)


def mail_run(program, port, password):
    proc, app = start(program)
    wait_for("the send button", lambda: ("push button", "Отправить...") in texts(app))
    press(app, "push button", "Отправить...")

    def dialog():
        for n in walk(app):
            if n.getRoleName() == "dialog" and n.name == "Отправить по почте":
                return n
        return None

    d = wait_for("the e-mail dialog", dialog)
    set_text(d, ("text", "entry"), "Адрес сервера:", "localhost")
    set_text(d, ("text", "entry"), "Порт:", port)
    set_text(d, ("text", "entry"), "Почтовый ящик:", "user@example.org")
    set_text(d, ("password text",), "Пароль:", password)
    set_text(d, ("text", "entry"), "Тема письма", "Новый пользователь")
    press(d, "push button", "Отправить")
    wait_for("the dialog to close", lambda: dialog() is None, timeout=60)
    press(app, "push button", "Закрыть")
    expect_exit(proc)


def open_run(program, snapshot, label):
    proc, app = start(program, snapshot)
    wait_for("the snapshot's label %r" % label, lambda: label in [t for r, t in texts(app)])
    press(app, "push button", "Закрыть")
    expect_exit(proc)


if sys.argv[1] == "mail":
    mail_run(sys.argv[2], sys.argv[3], sys.argv[4])
elif sys.argv[1] == "open":
    open_run(sys.argv[2], sys.argv[3], sys.argv[4])
elif sys.argv[1] == "main":
    main_run(sys.argv[2], sys.argv[3], sys.argv[4])
else:
    errorbox_run(sys.argv[2])
print("OK")
