/*
 * Keeps string pairs as owned heap objects in a vector, so a TStringPair* returned by Add, AddPair
 * or Items stays valid while other pairs are added or removed, until its own pair is deleted or
 * the list cleared. Every index goes through the range check in Items, and the look-ups scan from
 * the front.
 */
#include "StrPair.h"

#include <string>

#include "platform/platform.h"

TStringPair* TStringPairList::Items(int index) const {
  // For example, index 3 in a list of three pairs throws with the text "List index out of bounds
  // (3)".
  if (index < 0 || index >= Count())
    throw EStringPairListError(u"List index out of bounds (" +
                               plat::Utf8ToUtf16(std::to_string(index)) + u")");
  return FList[static_cast<size_t>(index)].get();
}

TStringPair* TStringPairList::Add() {
  FList.push_back(std::make_unique<TStringPair>());
  return FList.back().get();
}

TStringPair* TStringPairList::AddPair(const std::u16string& SourceString,
                                      const std::u16string& TargetString) {
  TStringPair* pair = Add();
  pair->FSource = SourceString;
  pair->FTarget = TargetString;
  return pair;
}

void TStringPairList::Delete(int index) {
  // Called only for its throw, so an index out of range never reaches erase.
  Items(index);  // range check
  FList.erase(FList.begin() + index);
}

void TStringPairList::Clear() { FList.clear(); }

void TStringPairList::Assign(const TStringPairList& SourceList) {
  // Without this, Clear would empty the source before anything is copied from it.
  if (&SourceList == this) return;
  Clear();
  for (const auto& pair : SourceList.FList) AddPair(pair->FSource, pair->FTarget);
}

int TStringPairList::IndexOf(const TStringPair* pair) const {
  for (size_t i = 0; i < FList.size(); ++i)
    if (FList[i].get() == pair) return static_cast<int>(i);
  return -1;
}

int TStringPairList::FindBySource(const std::u16string& Value) const {
  for (size_t i = 0; i < FList.size(); ++i)
    if (FList[i]->FSource == Value) return static_cast<int>(i);
  return -1;
}

int TStringPairList::FindByTarget(const std::u16string& Value) const {
  for (size_t i = 0; i < FList.size(); ++i)
    if (FList[i]->FTarget == Value) return static_cast<int>(i);
  return -1;
}
