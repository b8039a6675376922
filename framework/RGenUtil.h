// Small conversions used between the host's texts and the providers' bytes:
// ";"-separated UID lists, hexadecimal dumps, byte-swapped UTF-16, PEM
// blocks, copies into caller buffers with the interface's size protocol,
// bracket pairs, serial numbers, zero-padded numbers; and whole-file and
// path routines.
//
// 8-bit texts are std::string holding Windows-1251 bytes; UTF-16 texts are
// std::u16string. Paths accept "\" and "/" as separators and are written
// with "/".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "CxExcept.h"

class TKxANSIStrings;

// ---- UID lists -------------------------------------------------------------

// Appends the pieces of a ";"-separated list, in order and untrimmed; the
// piece after the last ";" is always added (a trailing ";" adds an empty
// item); an empty text adds nothing. The list is not cleared. Returns the
// number of items appended.
int DecodeUIDsToStringList(std::u16string_view UIDs, std::vector<std::u16string>& List);
// The same into an 8-bit list; each item is converted to Windows-1251.
int DecodeUIDsToAnsiStringList(std::u16string_view UIDs, TKxANSIStrings& List);
// Either list kind; a nil list raises Exception with
// "Wrong object of "UIDList" argument passed into the DecodeUIDsList function".
int DecodeUIDsList(std::u16string_view UIDs, std::vector<std::u16string>* List);
int DecodeUIDsList(std::u16string_view UIDs, TKxANSIStrings* List);

// ---- Hexadecimal -----------------------------------------------------------

// Upper-case hexadecimal, two digits a byte. Before a byte that would be the
// (Group+1)-th of its group a blank is written and a new group begins; then,
// before a byte that would be the (Line+1)-th of its line, CR LF is written
// and a new line begins. Nothing follows the last byte.
void BufferToHexAnsi(const void* Data, int32_t Size, int32_t Group, std::string& Text,
                     int32_t Line);
void BufferToHexStr(const void* Data, int32_t Size, int32_t Group, std::u16string& Text,
                    int32_t Line);
// The bytes in reverse order as hexadecimal (groups and lines of 255).
std::u16string ReversedBufferToHexStr(const void* Data, int32_t Size);
// Converts pairs of hexadecimal digits (either case) into bytes.
//  - an odd number of characters: False;
//  - nil Buffer: Length := half the text length, False (size query);
//  - half the text length above Length: False, Length unchanged;
//  - otherwise Length := half the text length; True when every pair was
//    hexadecimal (a bad pair stops the conversion with False).
bool HexStrToBuffer(std::u16string_view Hex, void* Buffer, int32_t& Length);
// HexStrToBuffer, then the bytes reversed.
bool HexStrToReversedBuffer(std::u16string_view Hex, void* Buffer, int32_t& Length);
// Reverses Size bytes in place.
void ReverseBuffer(void* Data, int32_t Size);

// ---- Other conversions -----------------------------------------------------

// Text of UTF-16 big-endian bytes (each byte pair swapped). An odd length
// raises Exception "Error in GetStringFromInverseUnicode: invalid length";
// a length below 2 or a nil pointer gives the empty text.
std::u16string GetStringFromInverseUnicode(const void* Data, int32_t Length);

// The first of the known PEM marker pairs whose begin marker occurs in the
// text: its 1-based position and both markers; 0 and two empty texts when
// none occurs.
int FindPEMMarkers(std::string_view Text, std::string& BeginMarker, std::string& EndMarker);
// The first PEM block of the data, from its begin marker up to and
// including its end marker; from the begin marker to the end when the end
// marker is missing; the whole data when there is no marker.
std::string ExtractPEMText(std::string_view Data);
// Decodes the base64 body of a PEM block (the whole data when it has no
// markers); CR and LF inside the body are ignored. True when bytes were
// produced; the output is allocated with std::malloc and freed by the caller.
bool DecodePEMBlock(const void* Data, int32_t Length, uint8_t*& Out, int32_t& OutLength);

// Copy into a caller buffer with the interface's size protocol: OutSize :=
// Size; a nil OutBuffer is a size query (0); an incoming OutSize below Size
// gives ErrorCode and copies nothing; otherwise the bytes are copied (no
// terminator) and the result is 0.
int32_t ReturnBuffer(int32_t ErrorCode, const void* Data, int32_t Size, int32_t& OutSize,
                     void* OutBuffer);
// OutType 1: ReturnBuffer of the bytes; any other type: ReturnBuffer of their
// upper-case hexadecimal text (groups and lines of 255, no terminator).
int32_t ReturnBufferOrHex(int32_t ErrorCode, const void* Data, int32_t Size, int32_t& OutSize,
                          void* OutBuffer, int32_t OutType);

// Lower case, leading "0" characters removed.
std::string NormalizeSerialStr(std::string_view Serial);
// One token information record (without the ";" callers append): serial,
// device type, device name, device path, slot in decimal, an empty flag and
// reader, joined by ",". Each text field is 8-bit system text, converted to
// UTF-8 and then encoded byte by byte: letters, digits and !$'()*-.@_ stay,
// a blank becomes "+", every other byte "%" and two lower-case hex digits.
std::string MakeTokenInfoRecord(std::string_view Serial, std::string_view DeviceType,
                                std::string_view DeviceName, std::string_view DevicePath,
                                int32_t Slot, std::string_view Reader);
// Base64 of the text, CR LF, base64 of the data.
std::string JoinBase64Parts(std::string_view Text, const void* Data, int32_t Length);

// "[" + A + "]:" + B, or B alone when A is empty.
std::string MakeBracketPair(const std::string& A, const std::string& B);
std::u16string MakeBracketPair(const std::u16string& A, const std::u16string& B);
// Inverse of MakeBracketPair: when the text begins with "[" and "]:" occurs
// after the first character, A is the text between them and B the rest after
// "]:"; otherwise A is empty and B the whole text.
void SplitBracketPair(std::string_view Text, std::string& A, std::string& B);
void SplitBracketPair(std::u16string_view Text, std::u16string& A, std::u16string& B);

// Decimal text cut to its first 3 (5) characters and padded on the left
// with "0" to 3 (5): 7 -> "007", 1234 -> "123".
std::u16string IntToStrPad3(int32_t N);
std::u16string IntToStrPad5(int32_t N);

// ---- Paths and whole files -------------------------------------------------

// Empty stays empty; a path ending in "\" or "/" is unchanged; any other
// path gets "/" appended.
std::u16string AddTrailingBackslash(const std::u16string& Path);
// Creates the directory and every missing parent (a trailing separator is
// ignored), each made with Mode less the umask (0700 for folders of keys).
// True when the directory exists afterwards; False for an empty path or when
// a part cannot be created (for example because a file of that name is in
// the way).
bool ForceDirs(const std::u16string& Path, unsigned Mode = 0777);

// Size gives the buffer's capacity. When the file can be opened and is not
// larger, its content is read, Size := its length, True. Otherwise False
// with Size unchanged. Never raises.
bool ReadFileToBuffer(const std::u16string& FileName, void* Buffer, int32_t& Size);
// The whole file; False for an empty or unreadable file. Never raises.
bool ReadFileToBytes(const std::u16string& FileName, std::vector<uint8_t>& Bytes);
// File size + 1 (room for a terminator); 0 when the file cannot be opened.
int32_t GetFileBufferSize(const std::u16string& FileName);
// Writes the bytes as the whole file, through a temporary file and a rename
// (cx::SafeWriteFile): a failed write leaves the old file as it was. With
// Secret (key material, passwords) a new file gets mode 0600 and a replaced
// one is narrowed to at most 0600; otherwise a new file gets 0666 less the
// umask and a replaced one keeps its mode. False on any failure. Never
// raises.
bool WriteBufferToFile(const std::u16string& FileName, const void* Buffer, int32_t Size,
                       bool Secret = false);
// Reads the source whole and writes it as the destination, the same way as
// WriteBufferToFile. False when reading or writing fails. Never raises.
bool CopyFileByStream(const std::u16string& Source, const std::u16string& Destination);

// Appends Directory + "/" + name for every file whose last three characters
// equal Ext (given without the dot) without regard to case, in the order the
// file system lists them; names beginning with "." are skipped; with
// Recursive, sub-directories are searched too (symbolic links to directories
// are not followed). A missing directory adds nothing. The 8-bit form
// converts the paths to Windows-1251.
void FindFilesByExt(const std::u16string& Directory, const std::u16string& Ext,
                    TKxANSIStrings& List, bool Recursive);
void FindFilesByExt(const std::u16string& Directory, const std::u16string& Ext,
                    std::vector<std::u16string>& List, bool Recursive);

// When the text ends with a 21-character group that starts with "(" and ends
// with ")" (the time stamp of MakeTimeStampedName), the text without that
// group and the character before it; otherwise the text unchanged.
std::u16string StripTimeStamp(const std::u16string& Name);
