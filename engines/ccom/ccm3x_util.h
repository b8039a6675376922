// Logging and 8-bit path texts shared by the key context's source files.
#pragma once

#include <string>

namespace ccom::cc3x {

// A debug log line formatted from 8-bit text; nothing when no host listens.
void Log(const char* aFormat, ...) __attribute__((format(printf, 1, 2)));
void LogText(const std::string& aAnsi);

std::u16string W(const std::string& aAnsi);
std::string Native(const std::string& aAnsi);
std::string Upper(std::string s);
bool SameText(const std::string& a, const std::string& b);
bool EndsWithNoCase(const std::string& s, const char* suffix);
std::string WithoutTrailingSeparator(std::string s);
std::string WithTrailingSeparator(const std::string& s);
bool DirExists(const std::string& aAnsi);
bool FileExists(const std::string& aAnsi);

}  // namespace ccom::cc3x
