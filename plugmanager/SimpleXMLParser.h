// A small event-driven reader for the XML the manager writes itself:
// elements with attributes, the XML declaration and comments, no text
// content. It builds no tree; it reports tags through events and keeps only
// the name and attributes of the tag read last and the stack of open
// elements.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "PmCommon.h"

namespace pm {

// A node handler. Owner names the object that installed it, so that an
// object can tell whether its own handler is still the parser's.
struct TXMLNodeEvent {
  std::function<void(const std::u16string& nodeName)> Fn;
  const void* Owner = nullptr;
  explicit operator bool() const { return static_cast<bool>(Fn); }
  void operator()(const std::u16string& nodeName) const { Fn(nodeName); }
};
using TXMLCommentEvent = std::function<void(const std::u16string& commentText)>;
using TXMLAttributeEvent = std::function<void(const std::u16string& attrName, const std::u16string& attrValue)>;

class TSimpleXMLParser {
 public:
  // Reads the whole text, firing the events. True when the end of the text
  // is reached (elements still open do not count); false on a mismatched end
  // tag, an attribute name without "=", or anything outside the accepted
  // subset (text between tags, an unquoted value, a stray character).
  bool Parse(std::u16string_view xmlText);

  const std::u16string& CurrentNode() const { return FCurrNode; }
  const TNameValueList& NodeAttributes() const { return FNodeAttrs; }

  TXMLCommentEvent OnComment;
  TXMLAttributeEvent OnReadAttribute;
  TXMLNodeEvent OnBeginHeader, OnEndHeader, OnBeginNode, OnEndNode;

 private:
  bool DoParse(std::u16string_view t);

  std::u16string FCurrNode;
  TNameValueList FNodeAttrs;
  std::vector<std::u16string> FNodeStack;   // innermost last
};

// "&" to "&amp;" first, then "<", ">" and the double quote.
std::u16string XMLEscape(std::u16string_view s);
// "&quot;", "&gt;", "&lt;", and last "&amp;".
std::u16string XMLUnescape(std::u16string_view s);

}  // namespace pm
