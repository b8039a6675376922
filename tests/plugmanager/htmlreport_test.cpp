// The HTML report of the diagnostics model: its exact layout, and the whole
// report of a populated model read back with Python's HTML parser, with
// texts that would be markup if they were not escaped.
#include <gtest/gtest.h>

#include "PmTestUtil.h"
#include "ServiceClasses.h"

using namespace pm;
using pmtest::TempDir;

namespace {

using pmtest::U8;

// Reads the Windows-1251 document; prints the declaration, the charset, one
// "tag<TAB>text" line per title, caption, paragraph and cell (cells with
// attributes carry them in brackets), the count of each tag, and "ERROR"
// lines for every end tag that does not close the open element.
const char* const kPyHtml = R"PY(
import sys
from html.parser import HTMLParser
VOID = {'meta', 'br'}
TEXT = {'title', 'caption', 'p', 'th', 'td'}
def esc(s):
    return s.replace('\\', '\\\\').replace('\r', '\\r').replace('\n', '\\n').replace('\t', '\\t')
class P(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.stack, self.text, self.attrs, self.counts, self.out = [], None, '', {}, []
    def handle_decl(self, d):
        self.out.append('decl\t' + d)
    def handle_starttag(self, tag, attrs):
        self.counts[tag] = self.counts.get(tag, 0) + 1
        if tag == 'meta':
            self.out.append('meta\t' + ';'.join(k + '=' + v for k, v in attrs))
        if tag in VOID:
            return
        self.stack.append(tag)
        if tag in TEXT:
            self.text = ''
            self.attrs = ('[' + ';'.join(k + '=' + v for k, v in attrs) + ']') if attrs and tag != 'table' else ''
    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
    def handle_endtag(self, tag):
        if not self.stack or self.stack[-1] != tag:
            self.out.append('ERROR end tag ' + tag + ' in ' + '/'.join(self.stack))
            return
        self.stack.pop()
        if tag in TEXT:
            self.out.append(tag + self.attrs + '\t' + esc(self.text))
            self.text = None
    def handle_data(self, d):
        if self.text is not None:
            self.text += d
        elif d.strip() and self.stack[-1:] != ['style']:
            self.out.append('ERROR text outside cells: ' + esc(d))
p = P()
p.feed(open(sys.argv[1], 'rb').read().decode('cp1251'))
p.close()
if p.stack:
    p.out.append('ERROR unclosed ' + '/'.join(p.stack))
for k in sorted(p.counts):
    p.out.append('count\t%s\t%d' % (k, p.counts[k]))
sys.stdout.write('\n'.join(p.out) + '\n')
)PY";

// Escapes backslash, CR, LF and tab the same way as esc in the Python script, so that expected
// lines match its one-line-per-element output. The string is first converted to UTF-8.
std::string Esc(const std::u16string& s) {
  std::string r;
  for (char c : U8(s)) {
    switch (c) {
      case '\\': r += "\\\\"; break;
      case '\r': r += "\\r"; break;
      case '\n': r += "\\n"; break;
      case '\t': r += "\\t"; break;
      default: r += c;
    }
  }
  return r;
}

// A model whose texts from the system hold markup characters, quotes,
// Cyrillic letters and characters that Windows-1251 lacks.
void FillReportSample(TCompositeInfo& c) {
  // Fills every part the report shows with texts that would break the layout if written unescaped.
  TPlugInInfo& p = *c.PlugInInfo();
  p.FPlugInPath = u"/opt/Валтор/<script>alert('x')</script>/Valtor & Co.so";
  p.FVersion = u"2.0.0.1";
  p.FDomainInHosts = true;
  p.FLibCheckInfo.emplace();
  p.FLibCheckInfo->SetValue(u"LoadLibrary", u"OK");
  p.FLibCheckInfo->SetValue(u"PPP_GetInterface", u"Null");
  // The "|Error" entry is no row of its own; Expected shows it as the error text of the Null
  // result, "Ошибка: 127".
  p.FLibCheckInfo->SetValue(u"PPP_GetInterface|Error", u"127");
  p.FLibCheckInfo->SetValue(u"NP_Initialize", u"OK");
  // 4000000000 needs an unsigned 32-bit PID; Expected prints it through UIntToStr.
  p.FProcesses.push_back(TProcessInfo::CreateAs(70000, u"firefox-esr"));
  // "✓" and the emoji are not in Windows-1251. Since Expected compares them literally, the report
  // must write them in a form the parser's charref conversion turns back into the same characters.
  p.FProcesses.push_back(TProcessInfo::CreateAs(4000000000U, u"плагин & <\"хост\"> ✓ 😀"));

  TIEActiveXSettings& s = *c.ActiveXSettings();
  s.FProxyEnable = false;
  // Closing tags in the value would end the cell and table early; the tag counts in the first test
  // catch that.
  s.FProxyOverride = u"*.valtor.ru;<local>;a\"b&c'd</td></tr></table><b>x";
  s.FZones.emplace();
  // Two parameters, with values 0 and 2, each become one three-cell row under the zone's row.
  s.FZones->push_back({GetZoneCaption(0), {{u"1001", GetZoneParamCaption(u"1001"), 0},
                                          {u"1208", GetZoneParamCaption(u"1208"), 2}}});
  // A zone with no parameters still gets its centred zone row, and its markup-looking caption must
  // stay text.
  s.FZones->push_back({u"<i>Зона</i>", {}});

  TLogInfo& l = *c.LogInfo();
  l.FEnabled = true;
  // Backslashes appear doubled in both Esc and the Python output, so they still match.
  l.FLogFilePath = u"%AppData%\\Valtor\\ValtorPlugIn\\Logs\\";
  l.FLogFileName = u"%LibName% %DateTime|yyyy-mm-dd hh-nn%.log";
  l.FActualLogPath = u"/home/пользователь/<a>/Logs/";
  // Differs from FActualLogPath, so the extra existing-path row is expected.
  l.FExistingPath = u"/home/пользователь/";
  l.FPathAccess = false;
}

// Builds the Python script's body output for c: one "tag<TAB>text" line per element, in report
// order.
std::string Expected(TCompositeInfo& c, const std::u16string& note) {
  std::string d = "decl\tDOCTYPE html\nmeta\tcharset=windows-1251\ntitle\tValtor PlugIn Info\n";
  // The note is printed only when it is not blank after Trim, and then untrimmed, with its leading
  // blanks and CRLF escaped.
  if (!Trim(note).empty()) d += "p\t" + Esc(note) + "\n";
  auto row = [&](const std::u16string& a, const std::u16string& b, const char* first = "th") {
    d += std::string(first) + "\t" + Esc(a) + "\ntd\t" + Esc(b) + "\n";
  };
  auto yes = [](bool b) { return std::u16string(b ? u"Да" : u"Нет"); };
  TPlugInInfo& p = *c.PlugInInfo();
  // The <br> at the start of a caption is void, so the caption's text is only the words.
  d += "caption\tИнформация о плагине\n";   // the line break is a <br>, no text
  row(u"Путь к плагину:", p.FPlugInPath);
  row(u"Версия:", p.FVersion);
  row(u"Домен в Hosts:", yes(p.FDomainInHosts));
  d += "caption\tПроверка динамической библиотеки\nth\tНазвание проверки\nth\tРезультат проверки\n";
  row(u"LoadLibrary", u"OK", "td");
  row(u"PPP_GetInterface", u"Ошибка: 127", "td");
  row(u"NP_Initialize", u"OK", "td");
  d += "caption\tПроцессы, использующие плагин\nth\tPID\nth\tИмя образа\n";
  // PID and process name cells, one row per process, in the order they were added.
  for (const auto& proc : p.FProcesses) row(UIntToStr(proc->ID()), proc->Name(), "td");

  TIEActiveXSettings& s = *c.ActiveXSettings();
  d += "caption\tНастройки Proxy и ActiveX\nth\tID параметра\nth\tНазвание параметра\nth\tЗначение\n";
  // Да/Нет hold no characters Esc changes, so plain U8 is enough.
  d += "td\tProxyEnable\ntd\tИспользовать прокси-сервер для локальных подключений\ntd\t" + U8(yes(s.FProxyEnable)) + "\n";
  d += "td\tProxyOverride\ntd\tНе использовать прокси-сервер для адресов\ntd\t" + Esc(s.FProxyOverride) + "\n";
  for (const auto& z : *s.FZones) {
    // The zone row's td carries colspan and style, printed in brackets by the script. The <b>
    // inside it is counted but its text joins the cell's text.
    d += "td[colspan=3;style=text-align: center;]\tЗона: " + Esc(z.Caption) + "\n";
    for (const auto& prm : z.Params)
      d += "td\t" + Esc(prm.FID) + "\ntd\t" + Esc(prm.FCaption) + "\ntd\t" + Esc(prm.ValueCaption()) + "\n";
  }

  TLogInfo& l = *c.LogInfo();
  d += "caption\tЖурналирование\n";
  row(u"Включено:", yes(l.FEnabled));
  row(u"Путь к файлам:", l.FLogFilePath);
  row(u"Имя файла:", l.FLogFileName);
  row(u"Фактический путь:", l.FActualLogPath);
  // The label is compared exactly as the report spells it, and the row exists only when the two
  // paths differ.
  if (l.FExistingPath != l.FActualLogPath) row(u"Существующй путь:", l.FExistingPath);
  row(u"Доступен:", yes(l.FPathAccess));
  return d;
}

// The report as Python reads it, without the tag counts.
std::string Parsed(const TempDir& tmp, const std::u16string& html, std::string* counts = nullptr) {
  // The script decodes the file as cp1251, so the report is stored through Utf16ToAnsi.
  pmtest::WriteFile(tmp / "report.html", plat::Utf16ToAnsi(html));
  std::string out;
  // The script is passed with -c, and the report path becomes sys.argv[1].
  EXPECT_EQ(pmtest::RunProgram({"python3", "-c", kPyHtml, tmp / "report.html"}, &out), 0);
  std::string body, cnt;
  std::istringstream ss(out);
  // rfind at position 0 is a prefix test; "count" lines go to counts, everything else, including
  // ERROR lines, to the body.
  for (std::string line; std::getline(ss, line);) (line.rfind("count\t", 0) == 0 ? cnt : body) += line + "\n";
  if (counts) *counts = cnt;
  return body;
}

}  // namespace

TEST(HtmlReport, PythonReadsThePopulatedModelLiterally) {
  TempDir tmp;
  TCompositeInfo c(cPlugInAppName, cPlugInClassName);
  FillReportSample(c);
  const std::u16string note = u"  Не работает <b>подпись</b> & \"ключ\"\r\nвторая строка";
  std::string counts;
  // Any ERROR line from unbalanced tags or stray text would also make the body differ from
  // Expected.
  EXPECT_EQ(Parsed(tmp, c.SaveAsHTML(note), &counts), Expected(c, note));
  // Only the report's own elements: nothing from the texts became markup.
  EXPECT_EQ(counts,
            "count\tb\t2\ncount\tbody\t1\ncount\tbr\t3\ncount\tcaption\t5\ncount\thead\t1\ncount\thtml\t1\n"
            "count\tmeta\t1\ncount\tp\t1\ncount\tstyle\t1\ncount\ttable\t5\ncount\ttd\t33\ncount\tth\t16\n"
            "count\ttitle\t1\ncount\ttr\t23\n");
}

TEST(HtmlReport, NoteAndMissingParts) {
  TempDir tmp;
  TCompositeInfo c(cPlugInAppName, cPlugInClassName);
  FillReportSample(c);
  // An empty note and a note of only whitespace both produce no paragraph.
  for (const std::u16string& blank : {std::u16string(), std::u16string(u" \t\r\n ")}) {
    const std::string parsed = Parsed(tmp, c.SaveAsHTML(blank));
    EXPECT_EQ(parsed, Expected(c, blank));
    EXPECT_EQ(parsed.find("p\t"), std::string::npos);
  }

  // No zones: no settings table at all, not even the proxy rows; no check
  // list and no processes: no tables for them.
  c.ActiveXSettings()->FZones->clear();
  c.PlugInInfo()->FLibCheckInfo.reset();
  c.PlugInInfo()->FProcesses.clear();
  // Equal paths remove the existing-path row.
  c.LogInfo()->FExistingPath = c.LogInfo()->FActualLogPath;
  const std::u16string html = c.SaveAsHTML(u"note");
  EXPECT_EQ(html.find(u"Proxy"), std::u16string::npos);
  EXPECT_EQ(html.find(u"Существующй путь:"), std::u16string::npos);
  std::string counts;
  Parsed(tmp, html, &counts);
  // Only the plugin info and logging tables remain.
  EXPECT_NE(counts.find("count\ttable\t2\n"), std::string::npos) << counts;
  c.ActiveXSettings()->FZones.reset();
  // With no zone list at all, the settings part renders as an empty string even with a note.
  EXPECT_EQ(c.ActiveXSettings()->SaveAsHTML(u"  "), u"");
}

TEST(HtmlReport, ExactLayout) {
  // Fields left unset show empty cells and "Нет". No check list or processes means no tables for
  // them.
  TCompositeInfo c(cPlugInAppName, cPlugInClassName);
  TLogInfo& l = *c.LogInfo();
  l.FLogFilePath = u"/var/log/";
  l.FLogFileName = u"a.log";
  l.FActualLogPath = l.FExistingPath = u"/var/log/";
  l.FPathAccess = true;
  TIEActiveXSettings& s = *c.ActiveXSettings();
  s.FProxyEnable = true;
  s.FProxyOverride = u"<local>";
  s.FZones.emplace();
  // Zone 3 with parameter 1200 set to 3 renders as "Интернет" and "Отключено/Запрещено".
  s.FZones->push_back({GetZoneCaption(3), {{u"1200", GetZoneParamCaption(u"1200"), 3}}});
  const std::string expected =
      "<!DOCTYPE html>\r\n"
      "<html>\r\n"
      "  <head>\r\n"
      "    <meta charset=\"windows-1251\">\r\n"
      "    <title>Valtor PlugIn Info</title>\r\n"
      "    <style>\r\n"
      "      table, th, td {border: 1px solid black; border-collapse: collapse;}\r\n"
      "      th, td {padding: 5px; text-align: left;}\r\n"
      "      caption {padding: 10px 5px 5px; font-weight: bold; font-style: italic;}\r\n"
      "      p {color: red;}\r\n"
      "    </style>\r\n"
      "  </head>\r\n"
      "  <body>\r\n"
      "    <p> x</p>\r\n"
      "  <table style=\"width:100%\">\r\n"
      "    <caption><br>Информация о плагине</caption>\r\n"
      "    <tr>\r\n"
      "      <th>Путь к плагину:</th>\r\n"
      "      <td></td>\r\n"
      "    </tr>\r\n"
      "    <tr>\r\n"
      "      <th>Версия:</th>\r\n"
      "      <td></td>\r\n"
      "    </tr>\r\n"
      "    <tr>\r\n"
      "      <th>Домен в Hosts:</th>\r\n"
      "      <td>Нет</td>\r\n"
      "    </tr>\r\n"
      "  </table>\r\n"
      "  <table style=\"width:100%\">\r\n"
      "    <caption><br>Настройки Proxy и ActiveX</caption>\r\n"
      "    <tr>\r\n"
      "      <th>ID параметра</th>\r\n"
      "      <th>Название параметра</th>\r\n"
      "      <th>Значение</th>\r\n"
      "    </tr>\r\n"
      "    <tr>\r\n"
      "      <td>ProxyEnable</td>\r\n"
      "      <td>Использовать прокси-сервер для локальных подключений</td>\r\n"
      "      <td>Да</td>\r\n"
      "    </tr>\r\n"
      "    <tr>\r\n"
      "      <td>ProxyOverride</td>\r\n"
      "      <td>Не использовать прокси-сервер для адресов</td>\r\n"
      "      <td>&lt;local&gt;</td>\r\n"
      "    </tr>\r\n"
      "    <tr>\r\n"
      "      <td colspan=\"3\" style=\"text-align: center;\"><b>Зона: Интернет</b></td>\r\n"
      "    </tr>\r\n"
      "    <tr>\r\n"
      "      <td>1200</td>\r\n"
      "      <td>Запускать элементы ActiveX и подключаемые модули</td>\r\n"
      "      <td>Отключено/Запрещено</td>\r\n"
      "    </tr>\r\n"
      "  </table>\r\n"
      "  <table style=\"width:100%\">\r\n"
      "    <caption><br>Журналирование</caption>\r\n"
      "    <tr>\r\n"
      "      <th>Включено:</th>\r\n"
      "      <td>Нет</td>\r\n"
      "    </tr>\r\n"
      "    <tr>\r\n"
      "      <th>Путь к файлам:</th>\r\n"
      "      <td>/var/log/</td>\r\n"
      "    </tr>\r\n"
      "    <tr>\r\n"
      "      <th>Имя файла:</th>\r\n"
      "      <td>a.log</td>\r\n"
      "    </tr>\r\n"
      "    <tr>\r\n"
      "      <th>Фактический путь:</th>\r\n"
      "      <td>/var/log/</td>\r\n"
      "    </tr>\r\n"
      "    <tr>\r\n"
      "      <th>Доступен:</th>\r\n"
      "      <td>Да</td>\r\n"
      "    </tr>\r\n"
      "  </table>\r\n"
      "  </body>\r\n"
      "</html>";
  // Lines are joined with CRLF and the last has no line end. The note " x" keeps its leading
  // blank, and "<local>" is written as entities.
  EXPECT_EQ(U8(c.SaveAsHTML(u" x")), expected);
}
