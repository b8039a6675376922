/*
 * Keeps an ordered list of attribute name and value pairs in which setting an empty value removes
 * the name, and looking up an absent name gives an empty text.
 */
#include "crtinfo.h"

namespace mpro {

void TAttributes::Add(const std::string& Attrib, const std::u16string& Value) {
  for (auto it = FValues.begin(); it != FValues.end(); ++it)
    if (it->first == Attrib) {
      if (Value.empty())
        FValues.erase(it);
      else
        it->second = Value;
      return;
    }
  if (!Value.empty()) FValues.emplace_back(Attrib, Value);
}

std::u16string TAttributes::GetAttributeValue(const std::string& Attrib) const {
  for (const auto& v : FValues)
    if (v.first == Attrib) return v.second;
  return {};
}

}  // namespace mpro
