/*
 * Builds the context menu shared by the two log-pattern line edits, and the modal dialog that
 * holds those edits. CreateFor makes a menu owned by its edit, switches the edit to a custom
 * context menu and pops the menu up where the user clicked. Before each show, UpdateItems enables
 * the clipboard items from the current clipboard text and the edit's selection. The variables
 * submenu writes "%name%" into the edit at the caret. TLogFileNameForm stacks the path and name
 * edits above a disabled text box filled from LogFileNameHint, attaches one menu to each edit, and
 * sets its icon every time it is shown.
 */
#include "LogFileName.h"

#include <QApplication>
#include <QClipboard>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "PmGui.h"

namespace pm {

// The entries are joined with "\n", so the empty entry shows as a blank line between the first
// paragraph and the list of variables.
QString LogFileNameHint() {
  static const char* const lines[] = {
      "В некоторых случаях можно указать формат представления данных, он указывается после имени "
      "переменной через символ \"|\", например %DateTime|yyyy.mm.dd hh:ss:zzz%",
      "",
      "%Переменная окружения windows%",
      "%PID% - идентификатор процесса в системе",
      "%Date% - текущая дата в формате yyyymmdd",
      "%Time% - текущее время в формате hhnnss",
      "%DateTime% - текущая дата и время в формате yyyymmdd_hhnnss, формат будет указывать иное "
      "форматирование даты",
      "%ExeName% - имя запущеной программы, в адресном пространстве которой мы находимся без пути "
      "и расширения",
      "%LibName% - имя текущего модуля без пути и расширения",
      "%FullExeName% - имя запущеной программы, в адресном пространстве которой мы находимся (Dir "
      "укажет что нужно взять только путь, а \\ после со слешом или без)",
      "%FullLibName% - имя текущего модуля (Dir)",
      "%MachineName% - сетевое имя компьютера",
  };
  QStringList l;
  // The literals are UTF-8 source text, so fromUtf8 is needed; fromLatin1 would garble the
  // Cyrillic.
  for (const char* s : lines) l << QString::fromUtf8(s);
  return l.join('\n');
}

namespace {
// Dynamic property that CreateFor sets on each edit it equips and that HasMenu reads back.
const char* const kMenuProperty = "pmLogFileNameMenu";
// Each name becomes a submenu action with object name "mniVar" plus the name, which inserts
// "%name%"; adding a name here adds a menu item.
const char* const kVariables[] = {"PID",     "Date",        "Time",        "DateTime",   "ExeName",
                                  "LibName", "FullExeName", "FullLibName", "MachineName"};
}  // namespace

TLogFileNameMenu::TLogFileNameMenu(QLineEdit* edit) : QMenu(edit), FEdit(edit) {
  setObjectName("TLogFileNameMenu");
  // With Qt::WidgetShortcut a key works only while the widget holding the action (the menu) has
  // focus, so these keys do not compete with the line edit's own built-in shortcuts.
  auto add = [this](const char* name, const char* text, const QKeySequence& key) {
    QAction* a = addAction(QString::fromUtf8(text));
    a->setObjectName(name);
    a->setShortcut(key);
    a->setShortcutContext(Qt::WidgetShortcut);
    return a;
  };
  mniUndo = add("mniUndo", "Отменить", QKeySequence("Ctrl+Z"));
  mniUndo->setVisible(false);   // kept for the layout of the menu; does nothing
  mniUndoSeparator = addSeparator();
  mniUndoSeparator->setVisible(false);
  mniCut = add("mniCut", "Вырезать", QKeySequence("Ctrl+X"));
  mniCopy = add("mniCopy", "Копировать", QKeySequence("Ctrl+C"));
  mniPaste = add("mniPaste", "Вставить", QKeySequence("Ctrl+V"));
  mniDelete = add("mniDelete", "Удалить", QKeySequence(Qt::Key_Delete));
  addSeparator();
  mniSelectAll = add("mniSelectAll", "Выделить всё", QKeySequence("Ctrl+A"));
  addSeparator();
  QMenu* vars = addMenu(QString::fromUtf8("Переменные"));
  vars->setObjectName("mnuVariables");
  // mniInsertVar is the submenu's own action, so hiding or disabling it affects the whole submenu
  // at once.
  mniInsertVar = vars->menuAction();
  mniInsertVar->setObjectName("mniInsertVar");
  for (const char* v : kVariables) {
    QAction* a = vars->addAction(QString::fromLatin1(v));
    a->setObjectName(QString("mniVar") + v);
    QString name = QString::fromLatin1(v);
    // name is captured by value, so each lambda keeps its own variable after the loop's pointer
    // moves on.
    connect(a, &QAction::triggered, this, [this, name] { InsertVariable(name); });
  }
  // The editing items call the edit's own slots, so they act on that edit's selection and undo
  // history.
  connect(mniCut, &QAction::triggered, edit, &QLineEdit::cut);
  connect(mniCopy, &QAction::triggered, edit, &QLineEdit::copy);
  connect(mniPaste, &QAction::triggered, edit, &QLineEdit::paste);
  connect(mniDelete, &QAction::triggered, edit, &QLineEdit::del);
  connect(mniSelectAll, &QAction::triggered, edit, &QLineEdit::selectAll);
  // Enabling is refreshed on aboutToShow, so it matches the clipboard and selection at the moment
  // the menu opens.
  connect(this, &QMenu::aboutToShow, this, &TLogFileNameMenu::UpdateItems);
}

TLogFileNameMenu* TLogFileNameMenu::CreateFor(QLineEdit* edit) {
  // For a null edit no menu is built and no property is set.
  if (!edit) return nullptr;
  // The constructor passes the edit as the QMenu parent, so the menu is destroyed together with
  // its edit.
  auto* menu = new TLogFileNameMenu(edit);
  edit->setProperty(kMenuProperty, true);
  // CustomContextMenu suppresses QLineEdit's built-in menu. The request signal gives widget-local
  // coordinates, so they are mapped to global ones before popup.
  edit->setContextMenuPolicy(Qt::CustomContextMenu);
  // With menu as the context object, the connection is dropped when the menu is destroyed.
  QObject::connect(edit, &QWidget::customContextMenuRequested, menu,
                   [menu, edit](const QPoint& pos) { menu->popup(edit->mapToGlobal(pos)); });
  return menu;
}

// An edit never passed to CreateFor has no such property, and an invalid QVariant converts to
// false.
bool TLogFileNameMenu::HasMenu(QLineEdit* edit) { return edit && edit->property(kMenuProperty).toBool(); }

void TLogFileNameMenu::UpdateItems() {
  const QClipboard* cb = QGuiApplication::clipboard();
  // Paste needs non-empty clipboard text; a null clipboard also disables it.
  mniPaste->setEnabled(cb && !cb->text().isEmpty());
  // Cut, Copy and Delete all require a selection. This method leaves Select All and the variables
  // submenu as they are.
  const bool sel = FEdit->hasSelectedText();
  mniCut->setEnabled(sel);
  mniCopy->setEnabled(sel);
  mniDelete->setEnabled(sel);
}

void TLogFileNameMenu::InsertVariable(const QString& name) {
  // insert() replaces the selection and leaves the caret after the text.
  FEdit->insert('%' + name + '%');
}

TLogFileNameForm::TLogFileNameForm(QWidget* parent) : QDialog(parent) {
  setObjectName("TLogFileNameForm");
  setWindowTitle(QString::fromUtf8("Введите путь и имя файла"));
  // Only title, system-menu and close-button hints are given, so no minimize or maximize buttons
  // are requested.
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  resize(703, 339);

  auto* grid = new QGridLayout;
  auto* lblPath = new QLabel(QString::fromUtf8("Путь к файлам:"), this);
  lblPath->setObjectName("lblLogFilePath");
  edLogFilePath = new QLineEdit(this);
  edLogFilePath->setObjectName("edLogFilePath");
  lblPath->setBuddy(edLogFilePath);
  auto* lblName = new QLabel(QString::fromUtf8("Имя файла:"), this);
  lblName->setObjectName("lblLogFileName");
  edLogFileName = new QLineEdit(this);
  edLogFileName->setObjectName("edLogFileName");
  lblName->setBuddy(edLogFileName);
  grid->addWidget(lblPath, 0, 0);
  grid->addWidget(edLogFilePath, 0, 1);
  grid->addWidget(lblName, 1, 0);
  grid->addWidget(edLogFileName, 1, 1);

  memFileNameHint = new QPlainTextEdit(this);
  memFileNameHint->setObjectName("memFileNameHint");
  memFileNameHint->setPlainText(LogFileNameHint());
  // Disabling greys the hint text and makes it read-only for the user.
  memFileNameHint->setEnabled(false);

  btnOK = new QPushButton(QString::fromUtf8("ОК"), this);
  btnOK->setObjectName("btnOK");
  // As the default button, OK is triggered by Enter in either edit.
  btnOK->setDefault(true);
  btnCancel = new QPushButton(QString::fromUtf8("Отмена"), this);
  btnCancel->setObjectName("btnCancel");
  connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(btnOK);
  buttons->addWidget(btnCancel);

  auto* v = new QVBoxLayout(this);
  v->addLayout(grid);
  // Stretch factor 1 gives the hint box all extra height when the dialog grows.
  v->addWidget(memFileNameHint, 1);
  v->addLayout(buttons);

  // The returned menus are not stored; each is owned by its edit and found again through HasMenu.
  TLogFileNameMenu::CreateFor(edLogFilePath);
  TLogFileNameMenu::CreateFor(edLogFileName);
}

void TLogFileNameForm::showEvent(QShowEvent* e) {
  // Called on every show with extended set to false, so the dialog always carries the common-mode
  // icon.
  setWindowIcon(ModeIcon(false));
  QDialog::showEvent(e);
}

}  // namespace pm
