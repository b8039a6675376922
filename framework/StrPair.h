// Source/target string pairs with look-up by either side.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "CxExcept.h"

// Raised for an index outside the list.
CX_DECLARE_EXCEPTION(EStringPairListError, Exception);

class TStringPair {
 public:
  std::u16string FSource;
  std::u16string FTarget;
};

// An ordered list of owned pairs.
class TStringPairList {
 public:
  TStringPairList() = default;
  ~TStringPairList() = default;
  TStringPairList(const TStringPairList&) = delete;
  TStringPairList& operator=(const TStringPairList&) = delete;

  int Count() const { return static_cast<int>(FList.size()); }
  TStringPair* Items(int index) const;
  const std::u16string& Source(int index) const { return Items(index)->FSource; }
  const std::u16string& Target(int index) const { return Items(index)->FTarget; }
  void SetSource(int index, const std::u16string& value) { Items(index)->FSource = value; }
  void SetTarget(int index, const std::u16string& value) { Items(index)->FTarget = value; }

  // Appends a new empty pair and returns it.
  TStringPair* Add();
  // Appends a pair with the given texts and returns it.
  TStringPair* AddPair(const std::u16string& SourceString, const std::u16string& TargetString);
  // Removes and frees the pair at the index.
  void Delete(int index);
  void Clear();
  // Clears the list, then copies every pair of the other list.
  void Assign(const TStringPairList& SourceList);
  // Index of the given pair object, -1 when it is not in the list.
  int IndexOf(const TStringPair* pair) const;
  // Index of the first pair whose source (target) equals the value exactly, -1 when none.
  int FindBySource(const std::u16string& Value) const;
  int FindByTarget(const std::u16string& Value) const;

 private:
  std::vector<std::unique_ptr<TStringPair>> FList;
};
