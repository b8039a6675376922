/*
 * Shows one TPlugInInfo: labels for path, version and hosts entry, and a list with one line per
 * process that has the plug-in loaded. Each line carries a raw pointer to its process record;
 * ending processes and the model's kill callback use it to find their lines. These pointers are
 * valid only while the model's process records exist, so the list is cleared before the records
 * are reloaded. Processes can be ended only for a live inspection.
 */
#include "frPlugInInfo.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "PmGui.h"
#include "ServiceClasses.h"

namespace pm {

namespace {
constexpr int kProcessRole = Qt::UserRole + 1;
TProcessInfo* LineProcess(QListWidgetItem* item) {
  // The pointer is stored as an integer under kProcessRole; a line without that data gives a null
  // pointer.
  return reinterpret_cast<TProcessInfo*>(item->data(kProcessRole).value<quintptr>());
}
}  // namespace

TPlugInInfoFrame::TPlugInInfoFrame(QWidget* parent) : QWidget(parent) {
  setObjectName("frPlugInInfo");
  auto label = [this](const char* name, const char* text) {
    auto* l = new QLabel(QString::fromUtf8(text), this);
    l->setObjectName(name);
    MakeClippingLabel(l);
    return l;
  };
  lblPlugInPath = label("lblPlugInPath", "Путь к плагину: ");
  lblVersion = label("lblVersion", "Версия: ");
  lblDomainInHosts = label("lblDomainInHosts", "Запись в Hosts: ");
  lblProcessList = label("lblProcessList", "Процессы, использующие плагин:");
  lbxProcessList = new QListWidget(this);
  lbxProcessList->setObjectName("lbxProcessList");
  lbxProcessList->setSelectionMode(QAbstractItemView::ExtendedSelection);
  lblProcessList->setBuddy(lbxProcessList);
  btnKillProcs = new QPushButton(QString::fromUtf8("Завершить"), this);
  btnKillProcs->setObjectName("btnKillProcs");
  btnKillProcs->setEnabled(false);
  btnRefresh = new QPushButton(QString::fromUtf8("Обновить"), this);
  btnRefresh->setObjectName("btnRefresh");

  auto* v = new QVBoxLayout(this);
  v->setSpacing(2);
  v->addWidget(lblPlugInPath);
  v->addWidget(lblVersion);
  v->addWidget(lblDomainInHosts);
  v->addWidget(lblProcessList);
  auto* h = new QHBoxLayout;
  h->addWidget(lbxProcessList, 1);
  auto* b = new QVBoxLayout;
  b->addWidget(btnKillProcs);
  b->addWidget(btnRefresh);
  b->addStretch();
  h->addLayout(b);
  v->addLayout(h, 1);

  connect(btnRefresh, &QPushButton::clicked, this, [this] { Guarded([&] { btnRefreshClick(); }); });
  connect(btnKillProcs, &QPushButton::clicked, this, [this] { Guarded([&] { btnKillProcsClick(); }); });
}

void TPlugInInfoFrame::Load(TPlugInInfo* plugIn, bool live) {
  FPlugInInfo = plugIn;
  FLive = live;
  lbxProcessList->clear();
  if (!plugIn) return;
  // Points the model's kill callback at this page; a later Load replaces it.
  plugIn->FOnProcessKilled = [this](TPlugInInfo* sender, TProcessInfo* process) {
    DoProcessKilled(sender, process);
  };
  if (!plugIn->FPlugInPath.empty()) {
    lblPlugInPath->setStyleSheet(QString());
    lblPlugInPath->setText(Q(u"Путь к плагину: " + plugIn->FPlugInPath));
    lblVersion->setText(Q(u"Версия: " + plugIn->FVersion));
    UpdateHostsLabel();
    std::vector<TInfoLine> lines;
    // The process records come back as text lines, each paired with its process.
    plugIn->SaveProcessesInfo(&lines, true, false);
    for (const TInfoLine& line : lines) {
      auto* item = new QListWidgetItem(Q(line.Text), lbxProcessList);
      item->setData(kProcessRole, QVariant::fromValue(reinterpret_cast<quintptr>(line.Process)));
    }
  } else {
    lblPlugInPath->setText(QString::fromUtf8("Плагин не зарегистрирован"));
    lblPlugInPath->setStyleSheet("color: #c00000;");
    lblVersion->setText(QString());
    UpdateHostsLabel();
  }
  UpdateKillButton();
}

void TPlugInInfoFrame::UpdateHostsLabel() {
  if (!FPlugInInfo) return;
  lblDomainInHosts->setText(
      Q(std::u16string(u"Запись в Hosts: ") + (FPlugInInfo->FDomainInHosts ? u"Есть" : u"Нет")));
}

// Ending processes needs a live model and at least one line, so a snapshot or an empty list
// disables the button.
void TPlugInInfoFrame::UpdateKillButton() { btnKillProcs->setEnabled(FLive && lbxProcessList->count() > 0); }

void TPlugInInfoFrame::btnRefreshClick() {
  if (!FPlugInInfo) return;
  lbxProcessList->clear();   // the records are about to be replaced
  btnKillProcs->setEnabled(false);
  FPlugInInfo->Load();
  // The model has just been re-read from this machine, so the page is marked live even if it
  // showed a snapshot before.
  Load(FPlugInInfo, true);
}

void TPlugInInfoFrame::btnKillProcsClick() {
  if (!FPlugInInfo || !FLive) return;
  // Walking from the end keeps the indexes of lines not yet visited valid when takeItem removes
  // one.
  for (int i = lbxProcessList->count() - 1; i >= 0; --i) {
    QListWidgetItem* item = lbxProcessList->item(i);
    if (!item->isSelected()) continue;
    TProcessInfo* proc = LineProcess(item);
    // The line is removed before KillProcess, so if the callback fires for that process,
    // DoProcessKilled finds no line left to remove.
    delete lbxProcessList->takeItem(i);
    if (proc) FPlugInInfo->KillProcess(proc);
  }
  UpdateKillButton();
}

void TPlugInInfoFrame::DoProcessKilled(TPlugInInfo* sender, TProcessInfo* process) {
  // A sender with no process empties the whole list. A process removes only the first line that
  // points to it. With neither, only the button is updated.
  if (sender && !process) {
    lbxProcessList->clear();
  } else if (process) {
    for (int i = 0; i < lbxProcessList->count(); ++i)
      if (LineProcess(lbxProcessList->item(i)) == process) {
        delete lbxProcessList->takeItem(i);
        break;
      }
  }
  UpdateKillButton();
}

}  // namespace pm
