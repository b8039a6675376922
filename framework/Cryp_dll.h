// Base of the provider-library wrappers of the engines.
#pragma once

class TCrypto_DLL {
 public:
  TCrypto_DLL();
  virtual ~TCrypto_DLL();
  TCrypto_DLL(const TCrypto_DLL&) = delete;
  TCrypto_DLL& operator=(const TCrypto_DLL&) = delete;

  bool IsLibraryLoaded() const { return FIsLibraryLoaded; }
  bool IsAllFunctionInited() const { return FIsAllFunctionInited; }

 protected:
  // Set by the wrapper once its library is loaded, and once every entry
  // point it needs is bound.
  bool FIsLibraryLoaded;
  bool FIsAllFunctionInited;
};
