// The named parameters of an engine as one table: each row gives the name
// the host lists, the value a new engine object starts with, and what
// GetParamInfo tells the host about it (the kind of input it expects and a
// text: a range, a length, a file mask or items separated by CR LF).
// An engine appends its table to the parameter lists in its constructor and
// answers GetParamInfo from the row of the number asked for:
//
//   constexpr cx::TParamDef kParams[] = {{u"Name", u"Default", 2, u"255"}, ...};
//   TMyEngine::TMyEngine() { cx::AppendParams(kParams, FParamNames, FParamValues); }
//   int32_t TMyEngine::GetParamInfo(int32_t n, int32_t& t, void* p, int32_t& l) {
//     const cx::TParamDef* def = cx::FindParam(kParams, n);
//     if (!def) return kNoSuchParam;
//     return cx::ReturnParamInfo(kShortBuffer, *def, t, p, l);
//   }
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "CallerBuffer.h"

namespace cx {

struct TParamDef {
  const char16_t* Name;
  const char16_t* Default;
  int32_t InfoType;
  const char16_t* Info;  // empty when the type needs no text
};

using TParamTable = std::span<const TParamDef>;

// Appends every name and default value of the table, in its order.
inline void AppendParams(TParamTable aTable, std::vector<std::u16string>& aNames,
                         std::vector<std::u16string>& aValues) {
  for (const TParamDef& p : aTable) {
    aNames.emplace_back(p.Name);
    aValues.emplace_back(p.Default);
  }
}

// The row of parameter number aParamNum (counted from 1), or nullptr.
inline const TParamDef* FindParam(TParamTable aTable, int32_t aParamNum) noexcept {
  if (aParamNum < 1 || size_t(aParamNum) > aTable.size()) return nullptr;
  return &aTable[size_t(aParamNum) - 1];
}

// The GetParamInfo answer for a type and a text: aParamType := aType; an
// empty text sets aInfoLength to 0 and answers 0; any other text is handed
// over in characters with its terminating zero, written and counted (a nil
// buffer asks for the size; a short one gets the size and aShortCode).
inline int32_t ReturnParamInfo(int32_t aShortCode, int32_t aType, std::u16string_view aInfo,
                               int32_t& aParamType, void* aParamInfo,
                               int32_t& aInfoLength) noexcept {
  aParamType = aType;
  if (aInfo.empty()) {
    aInfoLength = 0;
    return 0;
  }
  return ReturnText({aShortCode, TSizeUnit::Chars, TTerminator::Counted}, aInfo, aParamInfo,
                    aInfoLength);
}

// The same for a row of a table.
inline int32_t ReturnParamInfo(int32_t aShortCode, const TParamDef& aDef, int32_t& aParamType,
                               void* aParamInfo, int32_t& aInfoLength) noexcept {
  return ReturnParamInfo(aShortCode, aDef.InfoType, aDef.Info, aParamType, aParamInfo,
                         aInfoLength);
}

}  // namespace cx
