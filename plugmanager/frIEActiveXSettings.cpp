/*
 * Shows the model's Internet Explorer settings as a tree of caption nodes, each with its value as
 * a single child, plus a label telling whether the plug-in's host is a proxy exception. Load keeps
 * a pointer to the settings, and UpdateProxyLabel reads it again when the proxy data is reloaded.
 */
#include "frIEActiveXSettings.h"

#include <QLabel>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "PmGui.h"
#include "ServiceClasses.h"

namespace pm {

TIEActiveXSettingsFrame::TIEActiveXSettingsFrame(QWidget* parent) : QWidget(parent) {
  setObjectName("frIEActiveXSettings");
  tvSettings = new QTreeWidget(this);
  tvSettings->setObjectName("tvSettings");
  tvSettings->setHeaderHidden(true);
  tvSettings->setColumnCount(1);
  lblDomainInProxyOverride =
      new QLabel(QString::fromUtf8("Домен плагина в исключениях прокси-сервера: "), this);
  lblDomainInProxyOverride->setObjectName("lblDomainInProxyOverride");
  MakeClippingLabel(lblDomainInProxyOverride);
  auto* v = new QVBoxLayout(this);
  v->addWidget(tvSettings, 1);
  v->addWidget(lblDomainInProxyOverride);
}

// Until settings are loaded there is nothing to read, so the label keeps its last text.
void TIEActiveXSettingsFrame::UpdateProxyLabel() {
  if (!FSettings) return;
  lblDomainInProxyOverride->setText(Q(std::u16string(u"Домен плагина в исключениях прокси-сервера: ") +
                                      (FSettings->FPlugInHostInProxyOverride ? u"Да" : u"Нет")));
}

// A null pointer empties the tree but leaves the proxy label as it was.
void TIEActiveXSettingsFrame::Load(TIEActiveXSettings* settings) {
  FSettings = settings;
  tvSettings->clear();
  if (!settings) return;
  UpdateProxyLabel();
  // Returns the new child, so nested calls build caption-over-value pairs, such as a zone
  // parameter's caption with its value below it.
  auto node = [](QTreeWidgetItem* parent, const QString& text) {
    auto* n = new QTreeWidgetItem(parent);
    n->setText(0, text);
    return n;
  };
  auto* proxy = new QTreeWidgetItem(tvSettings);
  proxy->setText(0, QString::fromUtf8("Настройки прокси-сервера"));
  node(node(proxy, QString::fromUtf8("Использовать прокси-сервер для локальных подключений")),
       QString::fromUtf8(settings->FProxyEnable ? "Да/Использовать" : "Нет/Не использовать"));
  node(node(proxy, QString::fromUtf8("Не использовать прокси-сервер для адресов")), Q(settings->FProxyOverride));
  // The zone branch is added only when the settings carry a zone list.
  if (settings->FZones) {
    auto* zones = new QTreeWidgetItem(tvSettings);
    zones->setText(0, QString::fromUtf8("Зоны безопасности"));
    for (const TZoneInfo& zone : *settings->FZones) {
      QTreeWidgetItem* z = node(zones, Q(zone.Caption));
      for (const TZoneParam& param : zone.Params) node(node(z, Q(param.FCaption)), Q(param.ValueCaption()));
    }
  }
  tvSettings->expandAll();
}

}  // namespace pm
