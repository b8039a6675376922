// The subject attributes the engines read from certificates and write into
// requests: short name, object identifier, and the string type a request
// encodes the value with. Every engine and the certificate information
// reader take them from here; each keeps only its own order of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace cx::x509 {

enum class TSubjectAttr : uint8_t { CN, C, S, L, O, OU, E, T, OGRN, OGRNIP, SNILS, INN, STREET };

// The string type of a value in an encoded name.
enum class TNameStringType : uint8_t { Utf8, Printable, IA5, Numeric };

struct TSubjectAttrInfo {
  TSubjectAttr Attr;
  const char* Name;  // the short name of the engines' parameters and reports
  const char* OID;
  TNameStringType Type;
};

// In the order of TSubjectAttr.
inline constexpr TSubjectAttrInfo kSubjectAttrs[] = {
    {TSubjectAttr::CN, "CN", "2.5.4.3", TNameStringType::Utf8},
    {TSubjectAttr::C, "C", "2.5.4.6", TNameStringType::Printable},
    {TSubjectAttr::S, "S", "2.5.4.8", TNameStringType::Utf8},
    {TSubjectAttr::L, "L", "2.5.4.7", TNameStringType::Utf8},
    {TSubjectAttr::O, "O", "2.5.4.10", TNameStringType::Utf8},
    {TSubjectAttr::OU, "OU", "2.5.4.11", TNameStringType::Utf8},
    {TSubjectAttr::E, "E", "1.2.840.113549.1.9.1", TNameStringType::IA5},
    {TSubjectAttr::T, "T", "2.5.4.12", TNameStringType::Utf8},
    {TSubjectAttr::OGRN, "OGRN", "1.2.643.100.1", TNameStringType::Numeric},
    {TSubjectAttr::OGRNIP, "OGRNIP", "1.2.643.100.5", TNameStringType::Numeric},
    {TSubjectAttr::SNILS, "SNILS", "1.2.643.100.3", TNameStringType::Numeric},
    {TSubjectAttr::INN, "INN", "1.2.643.3.131.1.1", TNameStringType::Numeric},
    {TSubjectAttr::STREET, "STREET", "2.5.4.9", TNameStringType::Utf8},
};
inline constexpr size_t kSubjectAttrCount = std::size(kSubjectAttrs);

constexpr const TSubjectAttrInfo& SubjectAttr(TSubjectAttr a) { return kSubjectAttrs[size_t(a)]; }
constexpr const char* OidOf(TSubjectAttr a) { return SubjectAttr(a).OID; }
constexpr const char* NameOf(TSubjectAttr a) { return SubjectAttr(a).Name; }

namespace detail {

// The UTF-16 forms of the table's ASCII texts, made from it when compiling.
inline constexpr size_t kWideRoom = 24;
struct TWideText {
  char16_t Text[kWideRoom]{};
};
consteval TWideText Widen(const char* aText) {
  TWideText w;
  for (size_t i = 0; aText[i]; ++i) {
    if (i + 1 >= kWideRoom) throw "subject attribute text too long";
    w.Text[i] = char16_t(aText[i]);
  }
  return w;
}
template <bool Oid>
consteval std::array<TWideText, kSubjectAttrCount> WidenAll() {
  std::array<TWideText, kSubjectAttrCount> out{};
  for (size_t i = 0; i < kSubjectAttrCount; ++i) {
    if (size_t(kSubjectAttrs[i].Attr) != i) throw "subject attributes out of order";
    out[i] = Widen(Oid ? kSubjectAttrs[i].OID : kSubjectAttrs[i].Name);
  }
  return out;
}
inline constexpr std::array<TWideText, kSubjectAttrCount> kWideOids = WidenAll<true>();
inline constexpr std::array<TWideText, kSubjectAttrCount> kWideNames = WidenAll<false>();

}  // namespace detail

// The UTF-16 forms, zero-terminated.
constexpr const char16_t* Oid16(TSubjectAttr a) { return detail::kWideOids[size_t(a)].Text; }
constexpr const char16_t* Name16(TSubjectAttr a) { return detail::kWideNames[size_t(a)].Text; }

// A line name and OID of the name-report tables, which also list
// attributes outside this table.
struct TNameOid {
  const char16_t* Name;
  const char* OID;
};
constexpr TNameOid NameOid(TSubjectAttr a) { return {Name16(a), OidOf(a)}; }

// The attribute of a short name (exact match), nil when none has it.
constexpr const TSubjectAttrInfo* FindSubjectAttr(std::string_view aName) {
  for (const TSubjectAttrInfo& a : kSubjectAttrs)
    if (aName == a.Name) return &a;
  return nullptr;
}

}  // namespace cx::x509
