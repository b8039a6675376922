// The token logins of the process. PKCS#11 keeps one login per token for
// the whole application, shared by every session open on it: a C_Login on
// a token already logged in answers CKR_USER_ALREADY_LOGGED_IN without
// looking at the PIN, and a C_Logout on any session ends the login of all
// of them. The token engine's contexts each log in on a session of their
// own; this record of the logins they hold lets them share the token's one
// login safely:
//   - a PIN that C_Login did not check is compared with the PIN that made
//     the login (a salted digest of it, kept while a context holds the
//     login and wiped when the last one leaves): a wrong one is answered
//     CKR_PIN_INCORRECT, as the token answers it;
//   - the login is ended (C_Logout) only by the last context that holds
//     it, so that no context's operation loses the login under it.
// No host code runs here: the PIN is asked before.
#pragma once

#include <p11-kit-1/p11-kit/pkcs11.h>

#include <cstdint>
#include <string>

#include "tok_pkcs11_library.h"

namespace token {

// Logs the user in on aSession of aSlot with aPin and counts the caller as
// a holder of the token's login: 0, or the PKCS#11 result (CKR_PIN_INCORRECT
// for a PIN that differs from the one that made the login the token already
// has). A login none of the contexts holds (made outside the engine) is
// ended and made again with aPin, so that the token checks it. aStep names
// the caller's step in the log.
int32_t LogInOnToken(TDllPKCS11& aDll, CK_SLOT_ID aSlot, CK_SESSION_HANDLE aSession,
                     const std::string& aPin, const std::string& aStep);

// The holder of the login on aSession (made by LogInOnToken) gives it up
// and closes aSession: the last holder ends the token's login first. The
// answer of C_CloseSession.
int32_t LeaveTokenLogin(TDllPKCS11& aDll, CK_SLOT_ID aSlot, CK_SESSION_HANDLE aSession,
                     const std::string& aStep);

}  // namespace token
