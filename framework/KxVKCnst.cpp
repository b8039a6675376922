// Names of the on-screen keyboard library.
#include "KxVKCnst.h"

const char16_t KxVKLibName[] = u"KxVK.DLL";
const char16_t KxVKPassFieldName[] = u"Pass";
