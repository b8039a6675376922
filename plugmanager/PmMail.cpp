/*
 * Builds a MIME mail message and sends it over SMTPS with libcurl. BuildMailMessage refuses header
 * fields with line breaks, then writes the address, subject, date and message-id headers and a
 * multipart/mixed body: the HTML text as the first part and then each attachment, read from disk,
 * as a base64 part, with a random boundary between them. SendMail checks the host, builds the
 * message and hands it to curl through a read callback that copies it out in chunks. The result is
 * an error text, or an empty string when the mail was sent, and the request's password is wiped on
 * every way out of SendMail.
 */
#include "PmMail.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "PmCommon.h"
#include "platform/platform.h"

namespace pm {

namespace {

const char* const kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each full 3-byte group gives four 6-bit indexes, high bits first; a tail of one or two bytes is
// padded: "M" gives "TQ==" and "Ma" gives "TWE=".
std::string Base64(std::string_view in) {
  std::string out;
  // Four characters per started 3-byte group: 4 input bytes reserve (4+2)/3*4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kB64[(v >> s) & 63];
  }
  if (i < in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += i + 1 < in.size() ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Base64 in lines of 76 characters.
std::string Base64Lines(std::string_view in) {
  const std::string b = Base64(in);
  std::string out;
  // 76 characters and a CRLF per line; the last line may be shorter and also ends in CRLF, and
  // empty input gives no line at all.
  for (size_t i = 0; i < b.size(); i += 76) out += b.substr(i, 76) + "\r\n";
  return out;
}

bool IsAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// A header text as RFC 2047 encoded words of at most 75 characters, folded.
std::string EncodeHeaderText(const std::string& utf8) {
  // Pure ASCII of at most 900 bytes goes out as it is; anything else is encoded.
  if (IsAscii(utf8) && utf8.size() <= 900) return utf8;
  std::string out;
  size_t i = 0;
  while (i < utf8.size()) {
    // 45 input bytes give 60 base64 characters, and with the 12 of "=?UTF-8?B?" and "?=" that
    // makes 72, within 75.
    size_t n = std::min<size_t>(45, utf8.size() - i);
    // Never split a UTF-8 sequence.
    while (i + n < utf8.size() && (uint8_t(utf8[i + n]) & 0xC0) == 0x80) --n;
    // Every word after the first goes on a folded line starting with a blank.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + Base64(std::string_view(utf8).substr(i, n)) + "?=";
    i += n;
  }
  return out;
}

// An RFC 2231 parameter value: UTF-8, percent-encoded.
std::string Rfc2231(const std::string& utf8) {
  std::string out = "UTF-8''";
  static const char* hex = "0123456789ABCDEF";
  // Letters, digits and the listed symbols stay; every other byte, each byte of a multi-byte UTF-8
  // character included, becomes %XX, so a space gives "%20".
  for (unsigned char c : utf8) {
    if (isalnum(c) || strchr("!#$&+-.^_`|~", c))
      out += static_cast<char>(c);
    else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string QuoteDisplayName(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // A backslash before each quote and backslash keeps the mailbox text one quoted string.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Two hex digits per random byte: 12 bytes give 24 characters.
std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string DateHeader() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // Fixed English day and month names, whatever the locale, with the "%z" offset such as "+0300"
  // at the end.
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %s", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, zone);
  return buf;
}

void CheckHeaderField(std::u16string_view text) {
  // A CR or LF in a header field would end the header and start a new one, so such a field is
  // refused.
  if (HasLineBreak(text)) throw EPmError(u"Поле не может содержать перевод строки.");
}

// A host name or address as it may stand in the URL: nothing that could
// change what the URL names.
bool ValidHost(std::u16string_view host) {
  // Only letters, digits, '.', '-', ':' and brackets pass, so no '/', '@', '?' or '#' can reach
  // the URL.
  if (host.empty()) return false;
  for (char16_t c : host)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
          c == ':' || c == '[' || c == ']'))
      return false;
  return true;
}

struct ReadState {
  const std::string* data;
  size_t pos = 0;
};

// curl calls it again and again; each call copies up to size*n bytes from the current position,
// and returning 0 once all is copied ends the upload.
size_t ReadMessage(char* buf, size_t size, size_t n, void* user) {
  auto* st = static_cast<ReadState*>(user);
  const size_t left = st->data->size() - st->pos, take = std::min(left, size * n);
  std::memcpy(buf, st->data->data() + st->pos, take);
  st->pos += take;
  return take;
}

void Wipe(std::string& s) {
  // OPENSSL_cleanse overwrites the bytes in a way the compiler does not drop before the string is
  // cleared.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace

std::vector<std::u16string> SplitRecipients(std::u16string_view list) {
  std::vector<std::u16string> out;
  size_t start = 0;
  // i runs to one past the end so the last part is taken too; commas and semicolons both separate
  // and empty parts are dropped: "a, ;b" gives "a" and "b".
  for (size_t i = 0; i <= list.size(); ++i)
    if (i == list.size() || list[i] == u',' || list[i] == u';') {
      std::u16string part = Trim(list.substr(start, i - start));
      if (!part.empty()) out.push_back(part);
      start = i + 1;
    }
  return out;
}

bool HasLineBreak(std::u16string_view text) {
  return text.find_first_of(u"\r\n") != std::u16string_view::npos;
}

std::string BuildMailMessage(const TMailRequest& r) {
  CheckHeaderField(r.Mailbox);
  CheckHeaderField(r.Subject);
  for (const auto& to : r.Recipients) CheckHeaderField(to);
  const std::string mailbox = plat::Utf16ToUtf8(r.Mailbox);
  std::string to;
  // Recipients are joined by a comma and a folded line, one address per header line.
  for (const auto& rcpt : r.Recipients) to += (to.empty() ? "" : ",\r\n ") + plat::Utf16ToUtf8(rcpt);
  const std::string boundary = "=_Part_" + RandomHex(12);
  // The Message-ID domain is the mailbox text after its first '@', or "localhost" when it has
  // none.
  const size_t at = mailbox.find('@');
  const std::string domain = at == std::string::npos ? "localhost" : mailbox.substr(at + 1);

  std::string m;
  m += "From: " + QuoteDisplayName(mailbox) + " <" + mailbox + ">\r\n";
  m += "To: " + to + "\r\n";
  m += "Subject: " + EncodeHeaderText(plat::Utf16ToUtf8(r.Subject)) + "\r\n";
  m += "Date: " + DateHeader() + "\r\n";
  m += "Message-ID: <" + RandomHex(16) + "@" + domain + ">\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
  m += "This is a multi-part message in MIME format.\r\n";
  m += "--" + boundary + "\r\n";
  // The body bytes are sent as given under a windows-1251 label; nothing is converted here.
  m += "Content-Type: text/html; charset=windows-1251\r\n";
  m += "Content-Transfer-Encoding: base64\r\n\r\n";
  m += Base64Lines(r.HtmlBody);
  for (const auto& path : r.Attachments) {
    std::string data;
    // Each file is read whole into memory before it is base64-encoded into the message.
    if (int err = ReadFileBytes(plat::Utf16ToUtf8(path), data)) RaiseFileError(err, u"Cannot read", path);
    m += "--" + boundary + "\r\n";
    m += "Content-Type: application/octet-stream\r\n";
    m += "Content-Transfer-Encoding: base64\r\n";
    // Only the file name, without its folder, goes into filename*, percent-encoded so that
    // non-ASCII names survive.
    m += "Content-Disposition: attachment;\r\n filename*=" + Rfc2231(plat::Utf16ToUtf8(ExtractFileName(path))) +
         "\r\n\r\n";
    m += Base64Lines(data);
  }
  m += "--" + boundary + "--\r\n";
  return m;
}

std::u16string SendMail(TMailRequest& r) {
  // The destructor wipes r.Password on each return and when an exception leaves, so the secret
  // does not outlive the call.
  struct WipeOnExit {
    std::string& s;
    ~WipeOnExit() { Wipe(s); }
  } wipe{r.Password};
  if (!ValidHost(r.Host)) return u"Некорректный адрес SMTP-сервера";
  std::string message;
  try {
    message = BuildMailMessage(r);
  } catch (const EPmError& e) {
    return e.Message();
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return u"libcurl";
  CURL* c = curl.get();
  const std::string url = "smtps://" + plat::Utf16ToUtf8(r.Host) + ":" + std::to_string(r.Port);
  const std::string mailbox = plat::Utf16ToUtf8(r.Mailbox);
  const std::string from = "<" + mailbox + ">";
  curl_slist* rcpts = nullptr;
  // The envelope recipients are the same addresses in angle brackets.
  for (const auto& to : r.Recipients) rcpts = curl_slist_append(rcpts, ("<" + plat::Utf16ToUtf8(to) + ">").c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> rcptsGuard(rcpts, curl_slist_free_all);
  char errbuf[CURL_ERROR_SIZE] = {};
  ReadState st{&message};

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Only the smtps protocol is allowed, so TLS starts with the connection, at least version 1.2,
  // with the certificate and the host name checked.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtps");
  curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Debian's libcurl does not read this variable itself; tests and company
  // certificate authorities need it.
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
  curl_easy_setopt(c, CURLOPT_USERNAME, mailbox.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, r.Password.c_str());
  curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpts);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadMessage);
  curl_easy_setopt(c, CURLOPT_READDATA, &st);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  // 30 seconds to connect, and the transfer stops when it stays below 1 byte per second for 60
  // seconds; NOSIGNAL keeps curl from using signals for these timeouts.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = curl_easy_perform(c);
  // The password option is cleared right after the transfer, before the guard wipes r.Password.
  curl_easy_setopt(c, CURLOPT_PASSWORD, "");
  if (rc == CURLE_OK) return {};
  long reply = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply);
  // curl's detailed message when it wrote one, otherwise the general text for the code; the
  // server's last reply code is added when there was one.
  std::string text = *errbuf ? errbuf : curl_easy_strerror(rc);
  if (reply) text += " (последний ответ сервера: " + std::to_string(reply) + ")";
  return plat::Utf8ToUtf16(text);
}

}  // namespace pm
