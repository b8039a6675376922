// The on-screen keyboard's dialog on a real display: the password entry
// binding shows it from a program without an application object (the
// library creates one), a helper types on the keyboard buttons, takes a
// screenshot and confirms.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPixmap>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "KxVKLib.h"

namespace {

// Screenshots go to the build folder's "screenshots".
const QString kScreenshotDir = QString(CX_BUILD_DIR) + "/screenshots";
const QString kScreenshot = kScreenshotDir + "/kxvk_dialog.png";

struct Observed {
  QString title, prompt, hint;
  bool echoHidden = false;
  bool saved = false;
};

// Runs on the GUI thread: waits for the modal dialog, types "pW12" on its
// keys, saves a screenshot and presses OK.
void DriveDialog(Observed* seen, int attempt = 0) {
  QWidget* dialog = QApplication::activeModalWidget();
  if (!dialog) {
    if (attempt < 200) QTimer::singleShot(50, [seen, attempt] { DriveDialog(seen, attempt + 1); });
    return;
  }
  auto click = [dialog](const char* name) {
    auto* b = dialog->findChild<QAbstractButton*>(name);
    if (b) b->click();
    return b != nullptr;
  };
  seen->title = dialog->windowTitle();
  if (auto* l = dialog->findChild<QLabel*>("promptLabel")) seen->prompt = l->text();
  if (auto* l = dialog->findChild<QLabel*>("hintLabel")) seen->hint = l->text();
  if (auto* e = dialog->findChild<QLineEdit*>("passwordEdit"))
    seen->echoHidden = e->echoMode() == QLineEdit::Password;
  for (const char* key : {"key_p", "key_shift", "key_w", "key_shift", "key_1", "key_3",
                          "key_backspace", "key_2"})
    click(key);
  QApplication::processEvents();
  QDir().mkpath(kScreenshotDir);
  seen->saved = dialog->grab().save(kScreenshot, "PNG");
  click("okButton");
}

TEST(KxVKDialog, PasswordIsTypedOnTheScreenKeyboard) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "no DISPLAY: the dialog needs an X server (Xvfb)";
  unsetenv("CX_KXVK_AUTO");
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  QFile::remove(kScreenshot);

  // The application object appears only inside the library's Show; the
  // helper hands the driving function to the GUI thread once it exists.
  Observed seen;
  std::atomic<bool> done{false};
  std::thread helper([&] {
    for (int i = 0; i < 1000 && !done; ++i) {
      if (QCoreApplication* app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(app, [&seen] { DriveDialog(&seen); }, Qt::QueuedConnection);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::u16string password = u"old";
  int32_t r = RequestPasswordVK(u"Ввод пароля", u"Password for the key 'demo':",
                                u"You may use system keyboard, but it is not recommended...",
                                password, 32, true);
  done = true;
  helper.join();

  EXPECT_EQ(r, 0);
  EXPECT_EQ(password, u"pW12");
  EXPECT_EQ(seen.title, QString::fromUtf8("Ввод пароля"));
  EXPECT_EQ(seen.prompt, QStringLiteral("Password for the key 'demo':"));
  EXPECT_EQ(seen.hint, QStringLiteral("You may use system keyboard, but it is not recommended..."));
  EXPECT_TRUE(seen.echoHidden);
  ASSERT_TRUE(seen.saved);
  QImage shot(kScreenshot);
  EXPECT_FALSE(shot.isNull());
  EXPECT_GT(shot.width(), 100);
  EXPECT_GT(shot.height(), 100);
}

}  // namespace
