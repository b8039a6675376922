// Process root, library search and the logged loader.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

// Fixes the process root once; raises Exception with
// "Could not set ValtorRoot to '%s'. Already set to '%s'." on a different one.
void SetGlobalRootPath(const std::u16string& root);
std::u16string GetGlobalRootPath();
// A copy: the list may be set by another thread at any time.
std::vector<std::u16string> GetRootSearchList();
void AddDirsToPathEnv(const std::vector<std::u16string>& dirs);

std::u16string GetModulePath(plat::HMODULE module);
std::u16string GetOwnModulePath();
std::u16string FindLibraryFile(const std::u16string& name);
plat::HMODULE KxLoadLibrary(const std::u16string& name);
bool ReadFileVersionNumbers(const std::u16string& fileName, int& major, int& minor,
                            int& release, int& build);
// The same under the name the engines know it by.
bool GetFileVersion(const std::u16string& fileName, int& major, int& minor, int& release,
                    int& build);
std::u16string GetFileVersionStr(const std::u16string& fileName);
std::u16string GetLastErrorText();
plat::HMODULE CxhubLoadLibrary(const std::u16string& name);
void CxhubFreeLibrary(plat::HMODULE& module);
