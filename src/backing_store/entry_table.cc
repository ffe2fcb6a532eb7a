#include "backing_store/entry_table.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace ombrix_encrypted_index::internal::backing_store {
namespace {

constexpr int kInitialBits = 4;
// Keys whose entries FindRange asks for before reading the first of them; their position slots
// are asked for twice as far ahead.
constexpr size_t kLookahead = 16;
// Entry arrays at most this long keep their room whatever removals leave.
constexpr size_t kKeptEntryRoom = 64;

}  // namespace

EntryTable::EntryTable() : slots_(size_t{1} << kInitialBits, kFree), shift_(64 - kInitialBits) {}

EntryTable::~EntryTable() {
  for (Entry& entry : entries_) Release(entry.value);
}

void EntryTable::Assign(Value& value, std::span<const uint8_t> bytes) {
  const size_t size = bytes.size();
  if (size > Value::kInlineBytes && size != value.size_) {
    uint8_t* block = static_cast<uint8_t*>(::operator new(size));
    Release(value);
    value.heap_ = block;
  } else if (size <= Value::kInlineBytes) {
    Release(value);
  }
  value.size_ = size;
  if (size != 0) std::memcpy(size <= Value::kInlineBytes ? value.inline_ : value.heap_, bytes.data(), size);
}

void EntryTable::Release(Value& value) {
  if (value.size_ > Value::kInlineBytes) ::operator delete(value.heap_);
  value.size_ = 0;
}

size_t EntryTable::Probe(uint64_t key) const {
  size_t i = Home(key);
  while (slots_[i] != kFree && entries_[slots_[i] - 1].key != key) i = (i + 1) & Mask();
  return i;
}

size_t EntryTable::SlotOf(uint32_t position) const {
  size_t i = Home(entries_[position].key);
  while (slots_[i] != position + 1) i = (i + 1) & Mask();
  return i;
}

const EntryTable::Value* EntryTable::Find(uint64_t key) const {
  const uint32_t slot = slots_[Probe(key)];
  return slot == kFree ? nullptr : &entries_[slot - 1].value;
}

void EntryTable::PrefetchEntry(uint64_t key) const {
  const uint32_t slot = slots_[Home(key)];
  if (slot != kFree) __builtin_prefetch(&entries_[slot - 1]);
}

void EntryTable::FindRange(const uint64_t* keys, size_t begin, size_t end, const Value** found) const {
  for (size_t i = begin; i < std::min(end, begin + 2 * kLookahead); ++i) __builtin_prefetch(&slots_[Home(keys[i])]);
  for (size_t i = begin; i < std::min(end, begin + kLookahead); ++i) PrefetchEntry(keys[i]);
  for (size_t i = begin; i < end; ++i) {
    if (i + 2 * kLookahead < end) __builtin_prefetch(&slots_[Home(keys[i + 2 * kLookahead])]);
    if (i + kLookahead < end) PrefetchEntry(keys[i + kLookahead]);
    found[i] = Find(keys[i]);
    if (found[i] != nullptr && !found[i]->empty()) __builtin_prefetch(found[i]->data());
  }
}

void EntryTable::Put(uint64_t key, std::span<const uint8_t> value) {
  size_t slot = Probe(key);
  if (slots_[slot] != kFree) {
    Assign(entries_[slots_[slot] - 1].value, value);
    return;
  }
  if (entries_.size() >= std::numeric_limits<uint32_t>::max() - 1) throw std::length_error("EntryTable is full");
  if (2 * (entries_.size() + 1) > slots_.size()) {
    Rehash(64 - shift_ + 1);
    slot = Probe(key);
  }
  Entry entry{key, Value()};
  Assign(entry.value, value);
  try {
    entries_.push_back(entry);
  } catch (...) {
    Release(entry.value);
    throw;
  }
  slots_[slot] = static_cast<uint32_t>(entries_.size());
}

bool EntryTable::Erase(uint64_t key) {
  size_t hole = Probe(key);
  if (slots_[hole] == kFree) return false;
  const uint32_t position = slots_[hole] - 1;
  // Backward shift: each later slot of the run moves into the hole unless its key's home lies
  // cyclically after the hole (it would then move before its home and no longer be found).
  for (size_t next = (hole + 1) & Mask(); slots_[next] != kFree; next = (next + 1) & Mask()) {
    const size_t home = Home(entries_[slots_[next] - 1].key);
    const bool home_after_hole = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
    if (home_after_hole) continue;
    slots_[hole] = slots_[next];
    hole = next;
  }
  slots_[hole] = kFree;
  // The last entry fills the removed one's place, so that the entries stay back to back.
  Release(entries_[position].value);
  const uint32_t last = static_cast<uint32_t>(entries_.size() - 1);
  if (position != last) {
    slots_[SlotOf(last)] = position + 1;
    entries_[position] = entries_[last];
  }
  entries_.pop_back();
  ShrinkAfterRemoval();
  return true;
}

void EntryTable::ShrinkAfterRemoval() {
  // Each array shrinks with room to spare (the entries' a quarter more, the positions' at most a
  // quarter full), so that only a share of the entries stored or removed brings its next change
  // of size: a run of changes about one size never lays the table out again and again.
  // Without memory for the smaller arrays, the table keeps its room.
  const size_t count = entries_.size();
  try {
    if (entries_.capacity() > kKeptEntryRoom && count < entries_.capacity() / 2) {
      std::vector<Entry> kept;
      kept.reserve(count + count / 4);
      kept.assign(entries_.begin(), entries_.end());
      entries_.swap(kept);
    }
    if (slots_.size() > (size_t{1} << kInitialBits) && 8 * count < slots_.size()) {
      Rehash(std::max(kInitialBits, static_cast<int>(std::bit_width(std::max<size_t>(4 * count, 1) - 1))));
    }
  } catch (const std::bad_alloc&) {
  }
}

void EntryTable::Rehash(int bits) {
  std::vector<uint32_t> slots(size_t{1} << bits, kFree);
  slots_.swap(slots);
  shift_ = 64 - bits;
  for (size_t p = 0; p < entries_.size(); ++p) {
    size_t i = Home(entries_[p].key);
    while (slots_[i] != kFree) i = (i + 1) & Mask();
    slots_[i] = static_cast<uint32_t>(p + 1);
  }
}

}  // namespace ombrix_encrypted_index::internal::backing_store
