// Text forms of the PKCS#11 records written to the token engine's log, and
// attribute templates that own the values they point at. Templates are
// built for one call and freed with it, so no two calls share values.
#pragma once

#include <p11-kit-1/p11-kit/pkcs11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace token {

// A blank-padded field read as 8-bit text of its full width, trimmed of
// leading and trailing blanks and control characters.
std::string TrimField(const CK_UTF8CHAR* aField, size_t aWidth);
std::string TrimText(const std::string& aText);

std::string VersionText(const CK_VERSION& aVersion);
std::string SlotFlagsText(CK_FLAGS aFlags);
std::string TokenFlagsText(CK_FLAGS aFlags);
std::string SlotInfoText(const CK_SLOT_INFO& aInfo);
std::string TokenInfoText(const CK_TOKEN_INFO& aInfo);
std::string SessionStateText(CK_STATE aState);

// An attribute template. Each value is a heap copy owned by the template;
// setting a value again frees the old one first.
class TAttrTemplate {
 public:
  TAttrTemplate() = default;
  TAttrTemplate(const TAttrTemplate&) = delete;
  TAttrTemplate& operator=(const TAttrTemplate&) = delete;

  void SetBytes(CK_ATTRIBUTE_TYPE aType, const void* aData, size_t aSize);
  void SetText(CK_ATTRIBUTE_TYPE aType, const std::string& aText) {
    SetBytes(aType, aText.data(), aText.size());
  }
  void SetBytes(CK_ATTRIBUTE_TYPE aType, const std::vector<uint8_t>& aBytes) {
    SetBytes(aType, aBytes.data(), aBytes.size());
  }
  void SetBool(CK_ATTRIBUTE_TYPE aType, bool aValue) {
    const CK_BBOOL v = aValue ? CK_TRUE : CK_FALSE;
    SetBytes(aType, &v, sizeof v);
  }
  void SetUlong(CK_ATTRIBUTE_TYPE aType, CK_ULONG aValue) { SetBytes(aType, &aValue, sizeof aValue); }

  CK_ATTRIBUTE_PTR Data() { return FAttrs.empty() ? nullptr : FAttrs.data(); }
  CK_ULONG Count() const { return CK_ULONG(FAttrs.size()); }
  // The value held for an attribute, or nullptr.
  const std::vector<uint8_t>* Value(CK_ATTRIBUTE_TYPE aType) const;

 private:
  std::vector<CK_ATTRIBUTE> FAttrs;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> FValues;  // one per attribute
};

}  // namespace token
