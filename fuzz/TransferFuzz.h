// The public-key transfer readers every engine has (UID, report, content,
// the match of two transfers), each run on a text with the checks that it
// never crashes and never writes past the caller's buffers. The text is
// passed with its zero, on the heap: a read past it is caught.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FuzzUtil.h"
#include "MIMECODE.h"

namespace fuzz {

// The bytes as a transfer text, with its zero.
inline std::vector<char> TransferText(const void* aBytes, size_t aSize) {
  const char* bytes = static_cast<const char*>(aBytes);
  std::vector<char> text(bytes, bytes + aSize);
  text.push_back('\0');
  return text;
}

template <class TEngine>
void ReadTransferUID(TEngine& e, std::vector<char>& text) {
  std::vector<char16_t> uid(size_t(e.GetMaxUIDLength()) + 1, u'\0');
  if (Trace("GetUIDByPublicKeyTransfer", e.GetUIDByPublicKeyTransfer(text.data(), uid.data())) == 0)
    FUZZ_CHECK(std::char_traits<char16_t>::length(uid.data()) < uid.size());
}

template <class TEngine>
void ReadTransferReport(TEngine& e, std::vector<char>& text) {
  std::vector<char16_t> report(size_t(e.GetMaxReportSize()) + 1, u'\0');
  Trace("GetReportByTransfer", e.GetReportByTransfer(text.data(), report.data()));
  FUZZ_CHECK(std::char_traits<char16_t>::length(report.data()) < report.size());
}

// The content into a buffer of aRoom bytes.
template <class TEngine>
void ReadTransferContent(TEngine& e, std::vector<char>& text, size_t aRoom) {
  std::vector<uint8_t> content(aRoom);
  int32_t length = int32_t(content.size());
  if (Trace("ExportTransferContent", e.ExportTransferContent(0, text.data(), content.data(), length)) == 0)
    FUZZ_CHECK(length >= 0 && size_t(length) <= content.size());
}

// The match of the text with a copy of itself; the copy, for what an
// engine does further with a matched transfer.
template <class TEngine>
std::vector<char> MatchTransfer(TEngine& e, std::vector<char>& text) {
  CxBool32 match = 0;
  std::vector<char> again(text);
  Trace("CertAndRequestTransferMatch", e.CertAndRequestTransferMatch(text.data(), again.data(), match));
  return again;
}

// The block signed by the engine as a transfer text.
template <class TEngine>
std::string SignedTransfer(TEngine& e, const uint8_t* aBlock, size_t aSize) {
  std::vector<uint8_t> work(aBlock, aBlock + aSize);
  work.resize(aSize + size_t(e.GetMaxSignAddition()));
  int32_t size = int32_t(aSize);
  FUZZ_CHECK(e.AddSign(work.data(), size, nullptr) == 0);
  FUZZ_CHECK(size > 0 && size_t(size) <= work.size());
  return EncodeBufferToString(work.data(), size);
}

// For an engine that signs its own blocks (the CryptoAPI and Message-PRO
// engines), the first byte of an input (at least one byte) chooses what
// the rest is: the text of a public-key transfer as a peer sends it (bit 0
// clear), or the block inside one (bit 0 set), which the engine signs with
// the own key and encodes first, so that its fields reach the block reader
// past the signature check; and which reader takes it (bits 1 and 2: UID,
// report, content, or the match of two transfers), one per input as each
// checks the signature again. aAfterMatch(copy) takes the copy of the text
// the match was given.
template <class TEngine, class TAfterMatch>
void ReadSignedTransfer(TEngine& e, const uint8_t* data, size_t size, TAfterMatch&& aAfterMatch) {
  const std::string transfer = (data[0] & 1)
                                   ? SignedTransfer(e, data + 1, size - 1)
                                   : std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<char> text = TransferText(transfer.data(), transfer.size());
  switch ((data[0] >> 1) & 3) {
    case 0:
      ReadTransferUID(e, text);
      break;
    case 1:
      ReadTransferReport(e, text);
      break;
    case 2:
      ReadTransferContent(e, text, 65536);
      break;
    default: {
      std::vector<char> again = MatchTransfer(e, text);
      aAfterMatch(again);
    }
  }
}

}  // namespace fuzz
