// Helpers of the plug-in manager's window: text conversion between the
// model's UTF-16 strings and Qt, the error box for handlers, message boxes,
// the window icons and opening a folder in the file manager.
#pragma once

#include <QIcon>
#include <QString>

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "PmCommon.h"

class QWidget;

namespace pm {

inline QString Q(std::u16string_view s) {
  return QString(reinterpret_cast<const QChar*>(s.data()), static_cast<qsizetype>(s.size()));
}
inline std::u16string U(const QString& s) { return s.toStdU16String(); }

// The error box for an exception that reached a handler.
void ShowErrorBox(const std::exception& e);

// Runs a handler of the window; an error raised by it is shown in the error
// box and the window stays usable.
template <class F>
void Guarded(F&& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    ShowErrorBox(e);
  } catch (...) {
    ShowMessageBox(TMsgKind::Error, u"Неизвестная ошибка");
  }
}

// Shows the model's messages in Qt message boxes over the active window.
void InstallQtMessageBoxes();

// The window icon of the ordinary ("CommonModeIcon") or the extended mode
// ("ExtendedModeIcon").
QIcon ModeIcon(bool extended);

// A folder exists.
bool FolderExists(const std::u16string& path);

// Opens a folder in the desktop's file manager. Tests replace the opener.
using TOpenFolderHook = std::function<void(const std::u16string& folder)>;
void SetOpenInExplorerHook(TOpenFolderHook hook);
void OpenInExplorer(const std::u16string& folder);

// Width of a label's text may not widen the window: long paths are cut off.
void MakeClippingLabel(QWidget* label);

}  // namespace pm
