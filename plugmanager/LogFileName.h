// The context menu of the two log-name edits (clipboard commands and the
// variables of the patterns) and the dialog that edits both patterns.
#pragma once

#include <QDialog>
#include <QMenu>
#include <QString>

class QAction;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace pm {

// The twelve hint lines about the variables of the patterns.
QString LogFileNameHint();

class TLogFileNameMenu : public QMenu {
 public:
  // Builds the menu for an existing edit and makes it the edit's context
  // menu; nullptr for no edit. The edit owns the menu.
  static TLogFileNameMenu* CreateFor(QLineEdit* edit);
  // The edit already has a menu of this kind.
  static bool HasMenu(QLineEdit* edit);

  QLineEdit* Edit() const { return FEdit; }
  // Enables the items for the clipboard and the edit's selection.
  void UpdateItems();
  // Replaces the selection (or inserts at the caret) with "%name%".
  void InsertVariable(const QString& name);

  QAction *mniUndo, *mniUndoSeparator, *mniCut, *mniCopy, *mniPaste, *mniDelete, *mniSelectAll,
      *mniInsertVar;

 private:
  explicit TLogFileNameMenu(QLineEdit* edit);
  QLineEdit* FEdit;
};

class TLogFileNameForm : public QDialog {
 public:
  explicit TLogFileNameForm(QWidget* parent);
  QLineEdit* edLogFilePath;
  QLineEdit* edLogFileName;
  QPlainTextEdit* memFileNameHint;
  QPushButton* btnOK;
  QPushButton* btnCancel;

 protected:
  void showEvent(QShowEvent* e) override;
};

}  // namespace pm
