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
// Which loader is for what:
//  - CxhubLoadLibrary, the logged loader: for the engine libraries (the
//    dispatcher) and the vendor libraries of the provider wrappers, which
//    bind it through TCrypto_DLL (Cryp_dll.h): TLibraryRef::Load and
//    TCrypto_DLL::LoadAndBind load through it, log a failure with the name
//    and the loader's error text, and hold a reference of their own.
//    A module already loaded is handed back without a new reference;
//    *newReference (when given) tells whether one was taken.
//  - KxLoadLibrary: the search of the executable's folder, the root folders
//    and the system path, without logging (the last step of the logged
//    loader).
//  - plat::LoadLibrary directly by name (the system search): the PC/SC
//    binding, the token-serial reader and the on-screen keyboard binding,
//    which write their own log lines.
plat::HMODULE CxhubLoadLibrary(const std::u16string& name, bool* newReference = nullptr);
void CxhubFreeLibrary(plat::HMODULE& module);
