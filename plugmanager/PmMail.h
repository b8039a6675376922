// One e-mail with an HTML body and attachments, built as MIME and sent over
// SMTP with implicit TLS (verified server certificate and host name, TLS 1.2
// or later) through libcurl.
#pragma once

#include <string>
#include <vector>

namespace pm {

struct TMailRequest {
  std::u16string Host;
  int Port = 465;
  std::u16string Mailbox;    // login and sender
  std::string Password;      // UTF-8; wiped by SendMail
  std::vector<std::u16string> Recipients;
  std::u16string Subject;
  std::string HtmlBody;      // Windows-1251 bytes
  std::vector<std::u16string> Attachments;   // full paths, in order
};

// "a@b, c@d; e@f" as single addresses, blanks trimmed, empty parts dropped.
std::vector<std::u16string> SplitRecipients(std::u16string_view list);
// A text holds a line break (CR or LF).
bool HasLineBreak(std::u16string_view text);

// The whole message (headers and MIME body, CRLF lines of at most 998
// octets). EPmError for a line break in a header field or an unreadable
// attachment.
std::string BuildMailMessage(const TMailRequest& request);

// Sends the message. Empty on success, otherwise libcurl's error text and
// the server's last reply code. The password is wiped from the request.
std::u16string SendMail(TMailRequest& request);

}  // namespace pm
