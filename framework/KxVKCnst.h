// Names, numbers and calling interface of the on-screen keyboard library.
#pragma once

#include <cstdint>

#include "cx_callconv.h"

// The library's file name (the loader maps it to the platform's name).
extern const char16_t KxVKLibName[];
// The name of the password field of a form.
extern const char16_t KxVKPassFieldName[];

// Results of the binding, returned in place of the library's own result
// when a step cannot be made.
constexpr int32_t VK_ERROR_LOAD_LIBRARY = 1;       // loading the library failed
constexpr int32_t VK_ERROR_NO_SHOW = 10;           // no "Show"
constexpr int32_t VK_ERROR_NO_SET_PARAM_DATA = 11; // no "SetParamData"
constexpr int32_t VK_ERROR_NO_FUNCTION = 13;       // no "NewForm", "Close" or "GetInputValue"

// Parameter ids of "SetParamData".
constexpr int32_t VK_PARAM_INPUT_FIELD = 101;  // value 1, field name, prompt text
constexpr int32_t VK_PARAM_MAX_LENGTH = 109;   // value = maximum length, field name
constexpr int32_t VK_PARAM_FLAG = 113;         // text "TRUE" or "FALSE"
constexpr int32_t VK_PARAM_CAPTION = 105;      // text = window caption
constexpr int32_t VK_PARAM_HINT = 106;         // text = hint

// The library's functions (all looked up by name at each call).
// NewForm: a form handle. SetParamData: 0 when accepted. Show: 0 when the
// user confirmed. GetInputValue: with a nil buffer the field's length in
// characters goes to *length; otherwise up to *length characters are copied
// into the buffer; 0 on success.
typedef int32_t(CX_STDCALL* TVKNewForm)();
typedef int32_t(CX_STDCALL* TVKSetParamData)(int32_t form, int32_t paramId, int32_t value,
                                             const char16_t* name, const char16_t* text);
typedef int32_t(CX_STDCALL* TVKShow)(int32_t form);
typedef int32_t(CX_STDCALL* TVKGetInputValue)(int32_t form, const char16_t* fieldName,
                                              char16_t* buffer, int32_t* length);
typedef void(CX_STDCALL* TVKClose)(int32_t form);
