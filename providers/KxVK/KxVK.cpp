// The on-screen keyboard library: a password dialog with a line edit and a
// keyboard of letter and digit buttons, driven through five stdcall
// functions (NewForm, SetParamData, Show, GetInputValue, Close).
//
// For automatic runs the environment setting CX_KXVK_AUTO makes Show answer
// without a window: "answer:<text>" confirms with that text (UTF-8),
// "cancel" cancels.
//
// Entered text is kept only until Close, and wiped then; it is never
// written anywhere else.
#include <QApplication>
#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "CallerBuffer.h"
#include "CatchAll.h"
#include "KxVKCnst.h"
#include "QtApplication.h"
#include "SecureWipe.h"

namespace {

// Results of the library (0 = success / confirmed).
constexpr int32_t kOk = 0;
constexpr int32_t kCancelled = 2;
constexpr int32_t kUnknownForm = -1;
constexpr int32_t kUnknownParameter = -2;
constexpr int32_t kBadValue = -3;
constexpr int32_t kUnknownField = -4;
constexpr int32_t kBufferTooSmall = -5;
constexpr int32_t kNoDisplay = -6;
constexpr int32_t kBadAutoSetting = -7;
constexpr int32_t kWrongThread = -8;
constexpr int32_t kOutOfMemory = -9;

struct Form {
  std::u16string fieldName = u"Pass";
  std::u16string prompt;
  int32_t maxLength = -1;  // no limit
  bool flag = false;       // accepted as sent; no effect on the window
  std::u16string caption;
  std::u16string hint;
  std::u16string value;  // the entered text, until Close
};

std::mutex gLock;
std::map<int32_t, std::shared_ptr<Form>> gForms;
int32_t gNextHandle = 1000;

void Wipe(QString& s) {
  // Overwrites the characters in place (also in the buffer a widget may
  // still share), then drops the text.
  if (!s.isEmpty()) SecureZero(const_cast<QChar*>(s.constData()), s.size() * sizeof(QChar));
  s.clear();
}

std::shared_ptr<Form> FindForm(int32_t handle) {
  std::lock_guard<std::mutex> guard(gLock);
  auto it = gForms.find(handle);
  return it == gForms.end() ? nullptr : it->second;
}

std::u16string Text(const char16_t* s) { return s ? std::u16string(s) : std::u16string(); }

bool SameTextIgnoringCase(std::u16string_view a, std::u16string_view b) {
  return QString::fromUtf16(a.data(), a.size())
             .compare(QString::fromUtf16(b.data(), b.size()), Qt::CaseInsensitive) == 0;
}

QString ToQString(const std::u16string& s) { return QString::fromUtf16(s.data(), s.size()); }

// The text cut to the form's limit; the characters cut off are wiped.
std::u16string Limited(std::u16string text, int32_t maxLength) {
  if (maxLength > 0 && text.size() > static_cast<size_t>(maxLength)) {
    SecureZero(text.data() + maxLength, (text.size() - maxLength) * sizeof(char16_t));
    text.resize(maxLength);
  }
  return text;
}

// The callers are C code: nothing leaves the library as an exception. Only
// memory can run out here (the texts, the form table, the window).
template <class F>
int32_t Guarded(F&& body) {
  try {
    return body();
  } CX_CATCH_ALL {
    return kOutOfMemory;
  }
}

// ---- The dialog ----------------------------------------------------------------

// The application object of the process (made and kept when the calling
// program has none).
int32_t EnsureApplication() {
  static char name[] = "KxVK";
  switch (cx::qt::EnsureApplication(name)) {
    case cx::qt::TAppState::Ready: return kOk;
    case cx::qt::TAppState::NoDisplay: return kNoDisplay;
    case cx::qt::TAppState::WrongThread: break;
  }
  return kWrongThread;
}

int32_t ShowDialog(Form& form) {
  int32_t r = EnsureApplication();
  if (r != kOk) return r;

  QDialog dialog;
  dialog.setObjectName("kxvkDialog");
  dialog.setWindowTitle(ToQString(form.caption));
  dialog.setModal(true);
  auto* layout = new QVBoxLayout(&dialog);

  auto* prompt = new QLabel(ToQString(form.prompt), &dialog);
  prompt->setObjectName("promptLabel");
  layout->addWidget(prompt);

  auto* edit = new QLineEdit(&dialog);
  edit->setObjectName("passwordEdit");
  edit->setEchoMode(QLineEdit::Password);
  if (form.maxLength > 0) edit->setMaxLength(form.maxLength);
  layout->addWidget(edit);

  auto* keys = new QGridLayout;
  const char* rows[] = {"1234567890", "qwertyuiop", "asdfghjkl", "zxcvbnm"};
  QList<QPushButton*> letterButtons;
  for (int row = 0; row < 4; ++row) {
    const char* chars = rows[row];
    for (int col = 0; chars[col]; ++col) {
      QChar c = QChar::fromLatin1(chars[col]);
      auto* b = new QPushButton(QString(c), &dialog);
      b->setObjectName(QStringLiteral("key_") + c);
      b->setFocusPolicy(Qt::NoFocus);
      b->setAutoDefault(false);
      QObject::connect(b, &QPushButton::clicked, edit, [edit, b] { edit->insert(b->text()); });
      if (c.isLetter()) letterButtons.append(b);
      keys->addWidget(b, row, col);
    }
  }
  auto* shift = new QPushButton(QStringLiteral("Shift"), &dialog);
  shift->setObjectName("key_shift");
  shift->setCheckable(true);
  shift->setFocusPolicy(Qt::NoFocus);
  shift->setAutoDefault(false);
  QObject::connect(shift, &QPushButton::toggled, &dialog, [&letterButtons](bool on) {
    for (auto* b : letterButtons) b->setText(on ? b->text().toUpper() : b->text().toLower());
  });
  keys->addWidget(shift, 3, 7, 1, 2);
  auto* back = new QPushButton(QStringLiteral("\u2190"), &dialog);
  back->setObjectName("key_backspace");
  back->setFocusPolicy(Qt::NoFocus);
  back->setAutoDefault(false);
  QObject::connect(back, &QPushButton::clicked, edit, [edit] { edit->backspace(); });
  keys->addWidget(back, 3, 9);
  layout->addLayout(keys);

  if (!form.hint.empty()) {
    auto* hint = new QLabel(ToQString(form.hint), &dialog);
    hint->setObjectName("hintLabel");
    hint->setWordWrap(true);
    layout->addWidget(hint);
  }

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  auto* ok = new QPushButton(QStringLiteral("OK"), &dialog);
  ok->setObjectName("okButton");
  ok->setDefault(true);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), &dialog);
  cancel->setObjectName("cancelButton");
  QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
  QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);

  edit->setFocus();
  const bool accepted = dialog.exec() == QDialog::Accepted;
  QString entered = edit->text();
  if (accepted) {
    std::lock_guard<std::mutex> guard(gLock);
    SecureClear(form.value);
    form.value = entered.toStdU16String();
  }
  Wipe(entered);
  edit->clear();
  return accepted ? kOk : kCancelled;
}

}  // namespace

CX_EXPORT int32_t CX_STDCALL NewForm() {
  try {
    auto form = std::make_shared<Form>();
    std::lock_guard<std::mutex> guard(gLock);
    int32_t handle = gNextHandle++;
    gForms[handle] = std::move(form);
    return handle;
  } CX_CATCH_ALL {
    return 0;   // no handle: every call with it answers "unknown form"
  }
}

CX_EXPORT int32_t CX_STDCALL SetParamData(int32_t formHandle, int32_t paramId, int32_t value,
                                          const char16_t* name, const char16_t* text) {
  auto form = FindForm(formHandle);
  if (!form) return kUnknownForm;
  return Guarded([&] {
    std::lock_guard<std::mutex> guard(gLock);
    switch (paramId) {
      case VK_PARAM_INPUT_FIELD:
        if (!name || !*name) return kBadValue;
        form->fieldName = name;
        form->prompt = Text(text);
        return kOk;
      case VK_PARAM_MAX_LENGTH:
        if (name && form->fieldName != name) return kUnknownField;
        form->maxLength = value;
        return kOk;
      case VK_PARAM_FLAG:
        if (text && SameTextIgnoringCase(text, u"TRUE")) form->flag = true;
        else if (text && SameTextIgnoringCase(text, u"FALSE")) form->flag = false;
        else return kBadValue;
        return kOk;
      case VK_PARAM_CAPTION:
        form->caption = Text(text);
        return kOk;
      case VK_PARAM_HINT:
        form->hint = Text(text);
        return kOk;
      default:
        return kUnknownParameter;
    }
  });
}

CX_EXPORT int32_t CX_STDCALL Show(int32_t formHandle) {
  auto form = FindForm(formHandle);
  if (!form) return kUnknownForm;
  return Guarded([&] {
    if (const char* autoSetting = std::getenv("CX_KXVK_AUTO")) {
      std::string_view s(autoSetting);
      if (s == "cancel") return kCancelled;
      if (s.substr(0, 7) == "answer:") {
        QString answer = QString::fromUtf8(s.data() + 7, static_cast<qsizetype>(s.size() - 7));
        std::lock_guard<std::mutex> guard(gLock);
        SecureClear(form->value);
        form->value = Limited(answer.toStdU16String(), form->maxLength);
        Wipe(answer);
        return kOk;
      }
      return kBadAutoSetting;
    }
    return ShowDialog(*form);
  });
}

CX_EXPORT int32_t CX_STDCALL GetInputValue(int32_t formHandle, const char16_t* fieldName,
                                           char16_t* buffer, int32_t* length) {
  auto form = FindForm(formHandle);
  if (!form) return kUnknownForm;
  if (!length) return kBadValue;
  std::lock_guard<std::mutex> guard(gLock);
  if (!fieldName || form->fieldName != fieldName) return kUnknownField;
  // Sizes in characters, no terminator.
  return cx::ReturnText({kBufferTooSmall, cx::TSizeUnit::Chars, cx::TTerminator::None},
                        form->value, buffer, *length);
}

CX_EXPORT void CX_STDCALL Close(int32_t formHandle) {
  std::lock_guard<std::mutex> guard(gLock);
  auto it = gForms.find(formHandle);
  if (it == gForms.end()) return;
  SecureClear(it->second->value);
  gForms.erase(it);
}
