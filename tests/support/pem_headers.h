// PEM texts whose block carries headers (RFC 1421): those of a block
// encrypted under a pass phrase, or others, put after the begin line of a
// sound PEM text, for the readers that must refuse them without asking
// anybody for a pass phrase.
#pragma once

#include <string>
#include <vector>

namespace cxtest {

// The headers of an encrypted PEM block, and of another kind; each ends with
// the empty line that ends a block's headers.
inline const std::string kEncryptedPemHeaders =
    "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\n";
inline const std::string kOtherPemHeaders = "Comment: a header of another kind\n\n";

// aPem with aHeaders after the begin line of its first block (of its first
// block labelled aLabel when one is given), in the line ends of that line;
// aPem unchanged when it has no such begin line.
inline std::string WithPemHeaders(const std::string& aPem, const std::string& aHeaders,
                                  const std::string& aLabel = "") {
  const size_t begin = aPem.find(aLabel.empty() ? std::string("-----BEGIN ") : "-----BEGIN " + aLabel + "-----");
  if (begin == std::string::npos) return aPem;
  const size_t newline = aPem.find('\n', begin);
  if (newline == std::string::npos) return aPem;
  const bool crlf = newline > 0 && aPem[newline - 1] == '\r';
  std::string headers;
  for (char c : aHeaders) headers += c == '\n' && crlf ? std::string("\r\n") : std::string(1, c);
  return aPem.substr(0, newline + 1) + headers + aPem.substr(newline + 1);
}

inline std::vector<unsigned char> WithPemHeaders(const std::vector<unsigned char>& aPem, const std::string& aHeaders,
                                                 const std::string& aLabel = "") {
  const std::string text = WithPemHeaders(std::string(aPem.begin(), aPem.end()), aHeaders, aLabel);
  return std::vector<unsigned char>(text.begin(), text.end());
}

}  // namespace cxtest
