// The Qt application object of a library that shows windows in a host
// program (the on-screen keyboard KxVK, the certificate selection Cryptui):
// the host may have none, and then the library makes one and keeps it (the
// libraries are linked "nodelete": Qt cannot be unloaded and started again
// within one process). Header only: each library has its own copy of Qt's
// use, and nothing here is shared state.
#pragma once

#include <QApplication>
#include <QThread>

#include <cstdlib>

namespace cx::qt {

// A display Qt can open: a platform named, or an X11 or Wayland display.
inline bool HaveDisplay() {
  for (const char* v : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* s = std::getenv(v);
    if (s && *s) return true;
  }
  return false;
}

enum class TAppState { Ready, NoDisplay, WrongThread };

// The application of the process, made when missing and a display is
// there; windows may be shown only from its thread.
inline TAppState EnsureApplication(char* name) {
  if (!QCoreApplication::instance()) {
    if (!HaveDisplay()) return TAppState::NoDisplay;
    static int argc = 1;
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
  }
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return TAppState::NoDisplay;
  if (QThread::currentThread() != QCoreApplication::instance()->thread()) return TAppState::WrongThread;
  return TAppState::Ready;
}

}  // namespace cx::qt
