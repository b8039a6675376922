// A scripted host for the one-time-password engines: the four password
// callbacks record what they were given and answer what the test set.
// The callbacks carry no user data, so the script is one global object;
// each test resets it.
#pragma once

#include <cstring>
#include <string>

#include "cx_otp.h"

namespace otphost {

struct TScript {
  // What the host answers.
  int32_t GetResult = 0;
  int32_t InputResult = 0;
  int32_t CheckResult = 0;
  std::string PswID = "ID-0001";
  std::string Psw = "314159";
  std::u16string ErrorText;  // written into Error when a call fails
  bool CallCheck = false;    // InputPassword calls the check callback

  // What the host saw.
  int GetCalls = 0, InputCalls = 0, FreeCalls = 0, CheckCalls = 0;
  int32_t CheckCallbackAnswer = -999;
  int32_t Version = 0;
  std::string OtpType;
  std::u16string UID;
  std::u16string VisualAtGet, VisualAtInput;
  std::string CertAtCheck;
  bool EngineSet = false;
};

inline TScript& Script() {
  static TScript s;
  return s;
}

inline void Reset() { Script() = TScript(); }

inline void WriteError(TOTPPasswordInput* in) {
  const std::u16string& e = Script().ErrorText;
  const size_t n = std::min<size_t>(e.size(), CX_OTP_ERROR_CHARS - 1);
  std::memcpy(in->Error, e.data(), n * sizeof(char16_t));
  in->Error[n] = 0;
}

inline int32_t CX_STDCALL GetPassword(TOTPPasswordInput* in) {
  TScript& s = Script();
  ++s.GetCalls;
  s.Version = in->version;
  s.OtpType = in->otpType ? in->otpType : "";
  s.UID = in->UID ? in->UID : u"";
  s.VisualAtGet = in->VisualInfo ? in->VisualInfo : u"";
  s.EngineSet = in->CryptoEngine != nullptr;
  if (s.GetResult != 0) {
    WriteError(in);
    return s.GetResult;
  }
  std::strncpy(in->pswID, s.PswID.c_str(), CX_OTP_PSWID_SIZE - 1);
  return 0;
}

inline int32_t CX_STDCALL FreePassword(TOTPPasswordInput*) {
  ++Script().FreeCalls;
  return 0;
}

inline int32_t CX_STDCALL InputPassword(TOTPPasswordInput* in, TOTPCheckCallback check) {
  TScript& s = Script();
  ++s.InputCalls;
  s.VisualAtInput = in->VisualInfo ? in->VisualInfo : u"";
  if (s.InputResult != 0) {
    WriteError(in);
    return s.InputResult;
  }
  std::strncpy(in->psw, s.Psw.c_str(), CX_OTP_PSW_SIZE - 1);
  if (s.CallCheck) s.CheckCallbackAnswer = check(in);
  return 0;
}

inline int32_t CX_STDCALL CheckPassword(TOTPPasswordInput* in) {
  TScript& s = Script();
  ++s.CheckCalls;
  s.CertAtCheck = in->PasswordCert ? in->PasswordCert : "";
  return s.CheckResult;
}

}  // namespace otphost
