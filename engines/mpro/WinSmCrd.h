// PC/SC reader attribute identifiers: the attribute class shifted left by
// 16 bits, OR-ed with the tag.
#pragma once

#include <cstdint>

namespace mpro {

// For example, class 1 with tag 0x0100 gives 0x00010100; a tag must fit in the low 16 bits, or it
// overlaps the class.
constexpr uint32_t SCARD_ATTR_VALUE(uint32_t aClass, uint32_t aTag) { return (aClass << 16) | aTag; }

constexpr uint32_t SCARD_CLASS_VENDOR_INFO = 1;
constexpr uint32_t SCARD_CLASS_SYSTEM = 0x7FFF;

constexpr uint32_t SCARD_ATTR_VENDOR_NAME = SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_INFO, 0x0100);
constexpr uint32_t SCARD_ATTR_VENDOR_IFD_TYPE = SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_INFO, 0x0101);
constexpr uint32_t SCARD_ATTR_DEVICE_FRIENDLY_NAME_A = SCARD_ATTR_VALUE(SCARD_CLASS_SYSTEM, 0x0003);
constexpr uint32_t SCARD_ATTR_DEVICE_SYSTEM_NAME_A = SCARD_ATTR_VALUE(SCARD_CLASS_SYSTEM, 0x0004);

// The composed values are checked at compile time against the numbers the PC/SC attribute calls
// receive.
static_assert(SCARD_ATTR_VENDOR_NAME == 0x00010100 && SCARD_ATTR_VENDOR_IFD_TYPE == 0x00010101);
static_assert(SCARD_ATTR_DEVICE_FRIENDLY_NAME_A == 0x7FFF0003 && SCARD_ATTR_DEVICE_SYSTEM_NAME_A == 0x7FFF0004);

}  // namespace mpro
