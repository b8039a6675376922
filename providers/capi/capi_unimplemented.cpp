// Every entry point of the library as a weak definition that answers
// failure with ERROR_CALL_NOT_IMPLEMENTED; capi_exports.cpp overrides the
// ones the library implements.
#include <type_traits>

#include "capi_core.h"

namespace {
template <class R>
R NotImplemented() {
  capi::SetError(CAPI_ERROR_CALL_NOT_IMPLEMENTED);
  if constexpr (!std::is_void_v<R>) return R{};
}
}  // namespace

#define CAPI_WEAK_STUB_(Name, Ret, Params, Need) \
  CX_EXPORT __attribute__((weak)) Ret CAPI_CALL Name Params { return NotImplemented<Ret>(); }
CAPI_ALL_ENTRIES(CAPI_WEAK_STUB_)
