// The pass-phrase callback the stand-ins hand libcrypto's PEM readers for
// what is never encrypted under a pass phrase: certificates, CRLs,
// requests, CMS and PKCS#7 messages, public keys, keys taken without a
// password, and the PKCS#8 structure of an encrypted key (its password
// applies inside it, not to the PEM block). A block that carries the
// headers of an encrypted one ("Proc-Type: 4,ENCRYPTED") then fails to
// read at once; every other block reads as before. Given no callback,
// libcrypto asks for a pass phrase on the process's terminal, or reads one
// from its standard input when it has none: a certificate or a signature
// from a peer could make a call wait there or take the host's input.
#pragma once

namespace cx {

// Gives no pass phrase (-1: none could be read).
inline int NoPassPhrase(char* /*aBuffer*/, int /*aSize*/, int /*aWriting*/, void* /*aData*/) noexcept {
  return -1;
}

}  // namespace cx
