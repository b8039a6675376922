// 8-bit text containers: string lists with objects, and append-only text
// builders.
//
// 8-bit strings are std::string holding Windows-1251 bytes. Lists compare
// them through their UTF-16 form (see KxCompareAnsiStrings), the same way on
// every machine.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "CxExcept.h"

// Errors of the string lists: index and capacity out of bounds, duplicates
// not allowed, operation not allowed on a sorted list.
CX_DECLARE_EXCEPTION(EStringListError, Exception);
// A file of LoadFromFile/SaveToFile could not be opened or created.
CX_DECLARE_EXCEPTION(EKxFileError, Exception);

// "TRUE" or "FALSE".
std::u16string BoolToText(bool flag);

// Locale-independent comparison of two Windows-1251 strings: both are read
// as UTF-16 (each byte is one UTF-16 code unit), then compared code unit by
// code unit over their full lengths; a string that is a prefix of the other
// sorts first.
//  - ignoreCase: letters are compared by simple case folding (Latin A-Z, the
//    Cyrillic letters of the code page including Ё, Ђ..Џ, Ґ); "B" equals "b".
//  - otherwise: strings that differ only in case are ordered by the first
//    such difference, the lower-case letter first ("a" < "A" < "b"); equal
//    only when the bytes are equal.
// Returns -1, 0 or 1.
int KxCompareAnsiStrings(std::string_view a, std::string_view b, bool ignoreCase);

class TKxANSIStrings;
class TKxANSIStringList;

// Object reference attached to an entry (nil when none). The list only
// stores it; an owning list frees it through its free function.
using TKxObject = void*;
using TKxNotifyEvent = std::function<void(TKxANSIStrings* sender)>;

// Forward iteration over a list: MoveNext, then GetCurrent. Also usable in a
// range-for loop over the list.
class TKxANSIStringsEnumerator {
 public:
  explicit TKxANSIStringsEnumerator(const TKxANSIStrings& strings);
  bool MoveNext();
  std::string GetCurrent() const;

 private:
  int FIndex = -1;
  const TKxANSIStrings* FStrings;
};

// Abstract list of 8-bit strings, each with an object reference.
class TKxANSIStrings {
 public:
  enum TStringsDefined {
    sdDelimiter = 1,
    sdQuoteChar = 2,
    sdNameValueSeparator = 4,
    sdLineBreak = 8,
    sdStrictDelimiter = 16,
  };

  TKxANSIStrings() = default;
  virtual ~TKxANSIStrings() = default;
  TKxANSIStrings(const TKxANSIStrings&) = delete;
  TKxANSIStrings& operator=(const TKxANSIStrings&) = delete;

  // ---- Abstract operations (the list implements them) ----
  virtual std::string Get(int Index) const = 0;
  virtual void Put(int Index, const std::string& S);
  virtual TKxObject GetObject(int Index) const;
  virtual void PutObject(int Index, TKxObject AObject);
  virtual int GetCount() const = 0;
  virtual void Clear() = 0;
  virtual void Delete(int Index) = 0;
  virtual void Insert(int Index, const std::string& S) = 0;
  virtual void InsertObject(int Index, const std::string& S, TKxObject AObject);
  // Without regard to case (see KxCompareAnsiStrings).
  virtual int CompareStrings(const std::string& S1, const std::string& S2) const;

  int Count() const { return GetCount(); }
  std::string operator[](int Index) const { return Get(Index); }

  // ---- Adding ----
  // On a sorted list an entry equal to S under dupIgnore makes Add and
  // AddObject return its index and add nothing (the object is not taken).
  virtual int Add(const std::string& S);
  virtual int AddObject(const std::string& S, TKxObject AObject);
  void Append(const std::string& S);
  virtual void AddStrings(const TKxANSIStrings& Strings);
  void AddStrings(const std::vector<std::string>& Strings);
  // Raises EStringListError when the arrays differ in length.
  void AddStrings(const std::vector<std::string>& Strings,
                  const std::vector<TKxObject>& Objects);
  // Replaces the content and the text settings by those of Source (from a
  // TKxANSIStringList also Sorted, Duplicates and CaseSensitive). Object
  // references are copied, not the objects; assigning a list to itself
  // changes nothing.
  virtual void Assign(const TKxANSIStrings& Source);

  void BeginUpdate();
  void EndUpdate();

  // Same count and the same strings byte for byte.
  bool Equals(const TKxANSIStrings& Strings) const;
  virtual void Exchange(int Index1, int Index2);
  virtual void Move(int CurIndex, int NewIndex);

  // ---- Search ----
  virtual int IndexOf(const std::string& S) const;
  int IndexOfName(const std::string& Name) const;
  int IndexOfObject(TKxObject AObject) const;

  // ---- Text ----
  std::string GetText() const;
  virtual void SetText(const std::string& Text);
  std::string GetDelimitedText() const;
  void SetDelimitedText(const std::string& Value);
  std::string GetCommaText() const;
  void SetCommaText(const std::string& Value);

  // Reads from the current position to the end as one 8-bit text (no
  // byte-order mark handling, no code page conversion).
  virtual void LoadFromStream(std::istream& Stream);
  // Writes the bytes of the text; nothing for an empty list.
  virtual void SaveToStream(std::ostream& Stream) const;
  // Paths accept "\" and "/". Raise EKxFileError when the file cannot be
  // opened or created. SaveToFile replaces the file through a temporary file
  // and a rename (cx::SafeWriteFile), so a failed save keeps the old file.
  virtual void LoadFromFile(const std::u16string& FileName);
  virtual void SaveToFile(const std::u16string& FileName) const;

  std::vector<std::string> ToStringArray() const;
  std::vector<TKxObject> ToObjectArray() const;

  TKxANSIStringsEnumerator GetEnumerator() const { return TKxANSIStringsEnumerator(*this); }

  // ---- Names and values ----
  // The name is the part before the first NameValueSeparator (empty when the
  // entry has none), the value the part after it. Setting a non-empty value
  // replaces the entry of that name by name + separator + value, or adds
  // one; setting an empty value deletes the entry. On a sorted list the new
  // entry takes its sorted position.
  std::string GetName(int Index) const;
  std::string GetValue(const std::string& Name) const;
  void SetValue(const std::string& Name, const std::string& Value);
  std::string GetValueFromIndex(int Index) const;
  void SetValueFromIndex(int Index, const std::string& Value);

  // ---- Settings ----
  char GetDelimiter() const;
  void SetDelimiter(char Value);
  char GetQuoteChar() const;
  void SetQuoteChar(char Value);
  std::string GetNameValueSeparator() const;
  void SetNameValueSeparator(const std::string& Value);
  std::string GetLineBreak() const;
  void SetLineBreak(const std::string& Value);
  bool GetStrictDelimiter() const;
  void SetStrictDelimiter(bool Value);

  // Range-for support.
  class const_iterator {
   public:
    const_iterator(const TKxANSIStrings* list, int index) : FList(list), FIndex(index) {}
    std::string operator*() const { return FList->Get(FIndex); }
    const_iterator& operator++() {
      ++FIndex;
      return *this;
    }
    bool operator!=(const const_iterator& other) const { return FIndex != other.FIndex; }

   private:
    const TKxANSIStrings* FList;
    int FIndex;
  };
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, GetCount()); }

 protected:
  // Called by BeginUpdate at depth 0 (True) and EndUpdate back to depth 0
  // (False).
  virtual void SetUpdateState(bool /*Updating*/) {}
  // Replaces the string of an entry, keeping its object (Put on an unsorted
  // list).
  virtual void ReplaceString(int Index, const std::string& S) { Put(Index, S); }
  // Copies the text settings of Source.
  void AssignSettings(const TKxANSIStrings& Source);
  [[noreturn]] static void Error(const char* format, int value);
  int UpdateCount() const { return FUpdateCount; }

 private:
  // Settings are filled with their defaults on first read; FDefined tells
  // which are set.
  mutable unsigned FDefined = 0;
  mutable char FDelimiter = ',';
  mutable std::string FLineBreak = "\r\n";
  mutable char FQuoteChar = '"';
  mutable std::string FNameValueSeparator = "=";
  mutable bool FStrictDelimiter = false;
  int FUpdateCount = 0;
};

enum TKxDuplicates { dupIgnore = 0, dupAccept = 1, dupError = 2 };

// Compares the entries Index1 and Index2 of List: negative, 0 or positive.
using TKxANSIStringListSortCompare =
    std::function<int(TKxANSIStringList& List, int Index1, int Index2)>;

// The list: optionally sorted, with a duplicates policy and case
// sensitivity. Objects are not owned unless the list was created owning,
// with a function that frees them.
class TKxANSIStringList : public TKxANSIStrings {
 public:
  using TObjectFree = std::function<void(TKxObject)>;

  // Not case-sensitive, unsorted, dupIgnore, not owning.
  TKxANSIStringList();
  // OwnsObjects: Delete, Clear and destruction free the objects of the
  // removed entries with FreeObject (required when owning).
  TKxANSIStringList(bool OwnsObjects, TObjectFree FreeObject);
  ~TKxANSIStringList() override;

  std::string Get(int Index) const override;
  void Put(int Index, const std::string& S) override;
  TKxObject GetObject(int Index) const override;
  void PutObject(int Index, TKxObject AObject) override;
  int GetCount() const override { return static_cast<int>(FList.size()); }
  void Clear() override;
  void Delete(int Index) override;
  void Insert(int Index, const std::string& S) override;
  void InsertObject(int Index, const std::string& S, TKxObject AObject) override;
  // With or without regard to case as CaseSensitive says.
  int CompareStrings(const std::string& S1, const std::string& S2) const override;

  int Add(const std::string& S) override;
  int AddObject(const std::string& S, TKxObject AObject) override;
  void Assign(const TKxANSIStrings& Source) override;
  void Exchange(int Index1, int Index2) override;
  void Move(int CurIndex, int NewIndex) override;
  int IndexOf(const std::string& S) const override;

  // Bisecting search over the sorted entries: True when an equal entry
  // exists, Index then that entry (under dupAccept the first of several);
  // otherwise False and Index the insertion point.
  bool Find(const std::string& S, int& Index) const;
  void Sort();
  void CustomSort(const TKxANSIStringListSortCompare& Compare);

  bool GetSorted() const { return FSorted; }
  void SetSorted(bool Value);
  TKxDuplicates GetDuplicates() const { return FDuplicates; }
  void SetDuplicates(TKxDuplicates Value) { FDuplicates = Value; }
  bool GetCaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool Value);
  int GetCapacity() const { return FCapacity; }
  void SetCapacity(int NewCapacity);
  bool GetOwnsObjects() const { return FOwnsObject; }
  void SetOwnsObjects(bool Value);
  const TKxNotifyEvent& GetOnChange() const { return FOnChange; }
  void SetOnChange(TKxNotifyEvent Value) { FOnChange = std::move(Value); }
  const TKxNotifyEvent& GetOnChanging() const { return FOnChanging; }
  void SetOnChanging(TKxNotifyEvent Value) { FOnChanging = std::move(Value); }

 protected:
  void SetUpdateState(bool Updating) override;
  void ReplaceString(int Index, const std::string& S) override;
  virtual void Changed();
  virtual void Changing();

 private:
  struct TKxANSIStringItem {
    std::string FString;
    TKxObject FObject = nullptr;
  };

  void CheckIndex(int Index) const;
  void Grow();
  void InsertItem(int Index, const std::string& S, TKxObject AObject);
  // Removes an entry and gives its object back without freeing it.
  TKxObject RemoveItem(int Index);
  void ExchangeItems(int Index1, int Index2);
  void QuickSort(int L, int R, const TKxANSIStringListSortCompare& Compare);
  void FreeObjects(std::vector<TKxObject>& objects);

  std::vector<TKxANSIStringItem> FList;
  int FCapacity = 0;
  bool FSorted = false;
  TKxDuplicates FDuplicates = dupIgnore;
  bool FCaseSensitive = false;
  TKxNotifyEvent FOnChange;
  TKxNotifyEvent FOnChanging;
  bool FOwnsObject = false;
  TObjectFree FFreeObject;
};

// Append-only UTF-16 text builder that grows in large steps.
class TKxBufferedString {
 public:
  static constexpr int DefaultBuffSizeIncrement = 102400;

  TKxBufferedString();

  void AddToBufferedString(std::u16string_view Value);
  // Buffer sized to the increment, nothing used.
  void ClearBufferedString();
  // The used characters.
  std::u16string GetBufferedString() const;
  // The buffer becomes exactly Value.
  void SetBufferedString(std::u16string_view Value);
  int GetCurrentBufferSize() const { return static_cast<int>(FBufferedString.size()); }
  // Sets the buffer length (negative counts as 0), cutting the used text
  // when it no longer fits.
  void SetCurrentBufferSize(int Value);
  int GetBuffSizeIncrement() const { return FBuffSizeIncrement; }
  // 0 or less means the default.
  void SetBuffSizeIncrement(int Value);

 private:
  std::u16string FBufferedString;
  size_t CurPos = 1;  // 1-based position of the next character to write
  int FBuffSizeIncrement = DefaultBuffSizeIncrement;
};

// Append-only 8-bit text builder that grows in large steps.
class TKxBufferedAnsiString {
 public:
  static constexpr int DefaultBuffSizeIncrement = 102400;

  TKxBufferedAnsiString();

  void AddToBufferedString(std::string_view Value);
  void ClearBufferedString();
  std::string GetBufferedString() const;
  void SetBufferedString(std::string_view Value);
  int GetCurrentBufferSize() const { return static_cast<int>(FBufferedString.size()); }
  void SetCurrentBufferSize(int Value);
  int GetBuffSizeIncrement() const { return FBuffSizeIncrement; }
  void SetBuffSizeIncrement(int Value);
  // Writes the used bytes; nothing when empty.
  void SaveToStream(std::ostream& Stream) const;

 private:
  std::string FBufferedString;
  size_t CurPos = 1;  // 1-based position of the next byte to write
  int FBuffSizeIncrement = DefaultBuffSizeIncrement;
};
