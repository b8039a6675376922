/*
 * Reads a small XML subset from UTF-16 text in one forward pass and reports each tag through the
 * event members instead of building a tree. Parse resets the state and calls DoParse, which
 * handles header tags, comments, end tags and start tags with their quoted attributes. Start tags
 * push their name on FNodeStack, and end tags pop it. FCurrNode and FNodeAttrs describe the tag
 * read last.
 */
#include "SimpleXMLParser.h"

namespace pm {

namespace {

// Every code unit below 33 counts as blank, so control characters are skipped like spaces.
bool IsBlank(char16_t c) { return c < 33; }
bool IsNameChar(char16_t c) {
  // Only ASCII letters and digits form names, so a name with "-", "_", ":" or "." ends there, and
  // the remaining character then makes the parse fail.
  return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

void ReplaceAll(std::u16string& s, std::u16string_view from, std::u16string_view to) {
  size_t p = 0;
  while ((p = s.find(from, p)) != std::u16string::npos) {
    s.replace(p, from.size(), to);
    // Searching resumes after the inserted text, so a replacement that contains the searched text,
    // as "&" in "&amp;", is not replaced again.
    p += to.size();
  }
}

}  // namespace

std::u16string XMLEscape(std::u16string_view s) {
  std::u16string r(s);
  // The ampersand goes first; otherwise the "&" of each entity written below would be escaped
  // again.
  ReplaceAll(r, u"&", u"&amp;");
  ReplaceAll(r, u"<", u"&lt;");
  ReplaceAll(r, u">", u"&gt;");
  ReplaceAll(r, u"\"", u"&quot;");
  return r;
}

std::u16string XMLUnescape(std::u16string_view s) {
  std::u16string r(s);
  ReplaceAll(r, u"&quot;", u"\"");
  ReplaceAll(r, u"&gt;", u">");
  ReplaceAll(r, u"&lt;", u"<");
  // "&amp;" is decoded last, so "&amp;lt;" gives "&lt;" and not "<".
  ReplaceAll(r, u"&amp;", u"&");
  return r;
}

bool TSimpleXMLParser::Parse(std::u16string_view xmlText) {
  FNodeAttrs.Clear();
  FNodeStack.clear();
  bool ok = DoParse(xmlText);
  // Clearing after the parse as well drops the names of elements left open by truncated text.
  FNodeAttrs.Clear();
  FNodeStack.clear();
  return ok;
}

bool TSimpleXMLParser::DoParse(std::u16string_view t) {
  const size_t n = t.size();
  size_t pos = 0;
  auto skipBlanks = [&] {
    while (pos < n && IsBlank(t[pos])) ++pos;
  };
  auto readName = [&] {
    size_t b = pos;
    while (pos < n && IsNameChar(t[pos])) ++pos;
    return std::u16string(t.substr(b, pos - b));
  };
  // Fires the end event; the innermost open element must carry the name.
  auto endElement = [&](const std::u16string& name) {
    if (OnEndNode) OnEndNode(name);
    // The end event fires before the match is checked, so a handler also sees a mismatched name.
    if (FNodeStack.empty() || !SameText(FNodeStack.back(), name)) return false;
    FNodeStack.pop_back();
    return true;
  };

  while (pos < n) {
    skipBlanks();
    if (pos >= n) break;
    // Only tags are accepted; text content, or a "<" as the last character,
    // stops the parse.
    if (t[pos] != u'<' || pos + 1 >= n) return false;
    ++pos;
    enum { Start, Header, End } kind = Start;
    if (t[pos] == u'?') {
      kind = Header;
      ++pos;
    } else if (t[pos] == u'!') {
      if (pos + 3 < n && t[pos + 1] == u'-' && t[pos + 2] == u'-') {
        pos += 3;
        size_t close = t.find(u"-->", pos);
        if (close == std::u16string_view::npos) return true;   // unterminated: dropped
        if (OnComment) OnComment(std::u16string(t.substr(pos, close - pos)));
        pos = close + 3;
        continue;
      }
      return false;   // "<!" that opens no comment
    } else if (t[pos] == u'/') {
      kind = End;
      ++pos;
    }
    skipBlanks();
    std::u16string name = readName();
    if (kind == Header) {
      if (OnBeginHeader) OnBeginHeader(name);
    } else if (kind == End) {
      if (!endElement(name)) return false;
    } else {
      if (OnBeginNode) OnBeginNode(name);
      FNodeStack.push_back(name);
    }
    // Set for every tag kind, so handlers of OnReadAttribute can read the tag's name through
    // CurrentNode.
    FCurrNode = name;
    FNodeAttrs.Clear();

    for (;;) {
      skipBlanks();
      if (pos >= n) return true;
      char16_t c = t[pos];
      // "?>" also closes a start or end tag, with no event.
      if (c == u'/' || c == u'?') {
        if (pos + 1 >= n || t[pos + 1] != u'>') return false;
        if (c == u'/') {
          if (!endElement(FCurrNode)) return false;
        } else if (kind == Header && OnEndHeader) {
          OnEndHeader(FCurrNode);
        }
        pos += 2;
        break;
      }
      if (c == u'>') {
        ++pos;
        break;
      }
      if (!IsNameChar(c)) return false;
      std::u16string attr = readName();
      skipBlanks();
      if (pos >= n || t[pos] != u'=' || pos + 1 >= n) return false;
      ++pos;
      skipBlanks();
      if (pos >= n) return true;   // truncated text
      if (t[pos] != u'"' || pos + 1 >= n) return false;
      ++pos;
      size_t close = t.find(u'"', pos);
      // A value with no closing quote runs to the end of the text.
      std::u16string value = XMLUnescape(t.substr(pos, close == std::u16string_view::npos ? n - pos : close - pos));
      pos = close == std::u16string_view::npos ? n : close + 1;
      if (OnReadAttribute) OnReadAttribute(attr, value);
      FNodeAttrs.SetValue(attr, value);
    }
  }
  return true;
}

}  // namespace pm
