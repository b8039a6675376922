// The settings page: Internet Explorer's proxy settings and security zones
// as a tree, and whether the plug-in's domain is a proxy exception.
#pragma once

#include <QWidget>

class QLabel;
class QTreeWidget;

namespace pm {

class TIEActiveXSettings;

class TIEActiveXSettingsFrame : public QWidget {
 public:
  explicit TIEActiveXSettingsFrame(QWidget* parent);
  void Load(TIEActiveXSettings* settings);
  void UpdateProxyLabel();

  QTreeWidget* tvSettings;
  QLabel* lblDomainInProxyOverride;

 private:
  TIEActiveXSettings* FSettings = nullptr;
};

}  // namespace pm
