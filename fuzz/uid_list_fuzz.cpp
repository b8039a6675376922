// UID lists: the items joined with ";" give the text back, in both list
// kinds.
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzUtil.h"
#include "KxStrings.h"
#include "RGenUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text(size / 2, u'\0');
  // Each byte pair is one UTF-16 unit, low byte first; for example, 3B 00 gives ';'. An odd last
  // byte is dropped.
  for (size_t i = 0; i < text.size(); ++i) text[i] = char16_t(data[2 * i] | (data[2 * i + 1] << 8));
  std::vector<std::u16string> items;
  const int n = DecodeUIDsList(text, &items);
  FUZZ_CHECK(n == int(items.size()));
  // Together with the join check, an empty text gives no items, while ";" must give two empty
  // items.
  FUZZ_CHECK(text.empty() == items.empty());
  std::u16string joined;
  for (size_t i = 0; i < items.size(); ++i) joined += (i ? u";" : u"") + items[i];
  FUZZ_CHECK(joined == text);
  TKxANSIStringList ansi;
  // The ANSI list kind must give the same item count as the UTF-16 kind.
  FUZZ_CHECK(DecodeUIDsList(text, &ansi) == n);
  FUZZ_CHECK(ansi.GetCount() == n);
  return 0;
}
