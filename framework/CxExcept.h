// The root exception class of the libraries. Every exception raised by the
// system's own code derives from Exception and carries a class name (used in
// the engines' last exception texts) and a UTF-16 message.
#pragma once

#include <exception>
#include <string>

class Exception : public std::exception {
 public:
  explicit Exception(std::u16string message);
  ~Exception() override;
  // Class name as shown in exception texts, e.g. "Exception", "EMimeException".
  virtual const char* ClassName() const noexcept { return "Exception"; }
  const std::u16string& Message() const noexcept { return FMessage; }
  const char* what() const noexcept override;  // UTF-8 copy of the message

 private:
  std::u16string FMessage;
  std::string FWhat;
};

// Declares a subclass whose ClassName is its own name.
#define CX_DECLARE_EXCEPTION(Name, Base)                              \
  class Name : public Base {                                          \
   public:                                                            \
    using Base::Base;                                                 \
    const char* ClassName() const noexcept override { return #Name; } \
  }
