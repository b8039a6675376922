// The HTML report of the diagnostics model: small bordered tables with
// Russian labels, sent as the body of the e-mail. The document declares the
// Windows-1251 code page, in which the e-mail carries it.
#include "ServiceClasses.h"
#include "platform/platform.h"

namespace pm {

namespace {

const std::u16string kHtmlCRLF = u"\r\n";

// Every text taken from the system or typed by the user goes through here,
// so that it shows literally and can never become markup. Characters that
// the declared code page lacks are written as character references so that
// they survive the conversion to it.
std::u16string HtmlText(std::u16string_view s) {
  std::u16string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    switch (c) {
      case u'&': r += u"&amp;"; continue;
      case u'<': r += u"&lt;"; continue;
      case u'>': r += u"&gt;"; continue;
      case u'"': r += u"&quot;"; continue;
      case u'\'': r += u"&#39;"; continue;
      default: break;
    }
    if (c < 0x80) {
      r += c;
      continue;
    }
    uint32_t cp = c;
    size_t len = 1;
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((static_cast<uint32_t>(c) - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      len = 2;
    }
    if (len == 1 && plat::Utf16ToAnsi(s.substr(i, 1)) != "?") {
      r += c;
      continue;
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;   // a lone surrogate
    r += u"&#" + UIntToStr(cp) + u";";
    i += len - 1;
  }
  return r;
}

std::u16string BoolToYesNo(bool b) { return b ? u"Да" : u"Нет"; }

// Builds one part: lines indented by the part's indent plus two blanks per
// level, each ending in CR LF.
class THtmlPart {
 public:
  explicit THtmlPart(std::u16string indent) : FIndent(std::move(indent)) {}

  void Line(int level, std::u16string_view text) {
    FText += FIndent;
    FText.append(static_cast<size_t>(level) * 2, u' ');
    FText += text;
    FText += kHtmlCRLF;
  }
  // A cell: tag is "th" or "td"; the content is already HTML.
  void Cell(std::u16string_view tag, std::u16string_view html, std::u16string_view attrs = {}) {
    std::u16string l = u"<";
    l += tag;
    l += attrs;
    l += u">";
    l += html;
    l += u"</";
    l += tag;
    l += u">";
    Line(2, l);
  }
  void BeginTable(std::u16string_view captionHtml) {
    Line(0, u"<table style=\"width:100%\">");
    Line(1, u"<caption>" + std::u16string(captionHtml) + u"</caption>");
  }
  void EndTable() { Line(0, u"</table>"); }
  // A row of header cells.
  void HeaderRow(std::initializer_list<std::u16string_view> labels) {
    Line(1, u"<tr>");
    for (auto l : labels) Cell(u"th", l);
    Line(1, u"</tr>");
  }
  // A row of data cells holding texts.
  void DataRow(std::initializer_list<std::u16string_view> values) {
    Line(1, u"<tr>");
    for (auto v : values) Cell(u"td", HtmlText(v));
    Line(1, u"</tr>");
  }
  // A label row: the label as header cell, the value as data cell.
  void LabelRow(std::u16string_view label, std::u16string_view value) {
    Line(1, u"<tr>");
    Cell(u"th", label);
    Cell(u"td", HtmlText(value));
    Line(1, u"</tr>");
  }
  std::u16string& Text() { return FText; }

 private:
  std::u16string FIndent, FText;
};

}  // namespace

std::u16string TPlugInInfo::SaveAsHTML(const std::u16string& indent) {
  THtmlPart h(indent);
  h.BeginTable(u"<br>Информация о плагине");
  h.LabelRow(u"Путь к плагину:", FPlugInPath);
  h.LabelRow(u"Версия:", FVersion);
  h.LabelRow(u"Домен в Hosts:", BoolToYesNo(FDomainInHosts));
  h.EndTable();

  if (FLibCheckInfo) {
    h.BeginTable(u"Проверка динамической библиотеки");
    h.HeaderRow({u"Название проверки", u"Результат проверки"});
    for (size_t k = 0; k < FLibCheckInfo->Count(); ++k) {
      const std::u16string& name = FLibCheckInfo->Name(k);
      if (EndsText(cErrorSuffix, name)) continue;
      const std::u16string errName = name + cErrorSuffix;
      const std::u16string result = FLibCheckInfo->IndexOfName(errName) >= 0
                                        ? u"Ошибка: " + FLibCheckInfo->Value(errName)
                                        : FLibCheckInfo->ValueAt(k);
      h.DataRow({name, result});
    }
    h.EndTable();
  }

  if (!FProcesses.empty()) {
    h.BeginTable(u"Процессы, использующие плагин");
    h.HeaderRow({u"PID", u"Имя образа"});
    for (const auto& p : FProcesses) h.DataRow({UIntToStr(p->ID()), p->Name()});
    h.EndTable();
  }
  return std::move(h.Text());
}

std::u16string TIEActiveXSettings::SaveAsHTML(const std::u16string& indent) {
  if (!FZones || FZones->empty()) return {};
  THtmlPart h(indent);
  h.BeginTable(u"<br>Настройки Proxy и ActiveX");
  h.HeaderRow({u"ID параметра", u"Название параметра", u"Значение"});
  h.DataRow({u"ProxyEnable", u"Использовать прокси-сервер для локальных подключений", BoolToYesNo(FProxyEnable)});
  h.DataRow({u"ProxyOverride", u"Не использовать прокси-сервер для адресов", FProxyOverride});
  for (const auto& zone : *FZones) {
    h.Line(1, u"<tr>");
    h.Cell(u"td", u"<b>Зона: " + HtmlText(zone.Caption) + u"</b>", u" colspan=\"3\" style=\"text-align: center;\"");
    h.Line(1, u"</tr>");
    for (const auto& p : zone.Params) h.DataRow({p.FID, p.FCaption, p.ValueCaption()});
  }
  h.EndTable();
  return std::move(h.Text());
}

std::u16string TLogInfo::SaveAsHTML(const std::u16string& indent) {
  THtmlPart h(indent);
  h.BeginTable(u"<br>Журналирование");
  h.LabelRow(u"Включено:", BoolToYesNo(FEnabled));
  h.LabelRow(u"Путь к файлам:", FLogFilePath);
  h.LabelRow(u"Имя файла:", FLogFileName);
  h.LabelRow(u"Фактический путь:", FActualLogPath);
  if (FExistingPath != FActualLogPath) h.LabelRow(u"Существующй путь:", FExistingPath);
  h.LabelRow(u"Доступен:", BoolToYesNo(FPathAccess));
  h.EndTable();
  return std::move(h.Text());
}

std::u16string TCompositeInfo::SaveAsHTML(const std::u16string& note) {
  std::u16string x;
  auto line = [&x](int level, std::u16string_view text) {
    x.append(static_cast<size_t>(level) * 2, u' ');
    x += text;
    x += kHtmlCRLF;
  };
  line(0, u"<!DOCTYPE html>");
  line(0, u"<html>");
  line(1, u"<head>");
  line(2, u"<meta charset=\"windows-1251\">");
  line(2, u"<title>Valtor PlugIn Info</title>");
  line(2, u"<style>");
  line(3, u"table, th, td {border: 1px solid black; border-collapse: collapse;}");
  line(3, u"th, td {padding: 5px; text-align: left;}");
  line(3, u"caption {padding: 10px 5px 5px; font-weight: bold; font-style: italic;}");
  line(3, u"p {color: red;}");
  line(2, u"</style>");
  line(1, u"</head>");
  line(1, u"<body>");
  if (!Trim(note).empty()) line(2, u"<p>" + HtmlText(note) + u"</p>");
  const std::u16string partIndent = u"  ";
  x += FPlugInInfo->SaveAsHTML(partIndent);
  x += FActiveXSettings->SaveAsHTML(partIndent);
  x += FLogInfo->SaveAsHTML(partIndent);
  line(1, u"</body>");
  x += u"</html>";
  return x;
}

}  // namespace pm
