#include "backing_store/entry_table.h"

#include <algorithm>
#include <utility>

namespace ombrix_encrypted_index::internal::backing_store {
namespace {

constexpr int kInitialBits = 4;
// Keys whose slots FindRange asks for before reading the first of them.
constexpr size_t kLookahead = 16;

}  // namespace

EntryTable::EntryTable() : slots_(size_t{1} << kInitialBits), shift_(64 - kInitialBits) {}

size_t EntryTable::Probe(uint64_t key) const {
  size_t i = Home(key);
  while (slots_[i].used && slots_[i].key != key) i = (i + 1) & Mask();
  return i;
}

const EntryTable::Bytes* EntryTable::Find(uint64_t key) const {
  const Slot& slot = slots_[Probe(key)];
  return slot.used ? &slot.value : nullptr;
}

void EntryTable::FindRange(const uint64_t* keys, size_t begin, size_t end, const Bytes** found) const {
  for (size_t i = begin; i < std::min(end, begin + kLookahead); ++i) __builtin_prefetch(&slots_[Home(keys[i])]);
  for (size_t i = begin; i < end; ++i) {
    if (i + kLookahead < end) __builtin_prefetch(&slots_[Home(keys[i + kLookahead])]);
    found[i] = Find(keys[i]);
    if (found[i] != nullptr && !found[i]->empty()) __builtin_prefetch(found[i]->data());
  }
}

EntryTable::Bytes& EntryTable::operator[](uint64_t key) {
  if (2 * (count_ + 1) > slots_.size()) Grow();
  Slot& slot = slots_[Probe(key)];
  if (!slot.used) {
    slot.used = true;
    slot.key = key;
    ++count_;
  }
  return slot.value;
}

bool EntryTable::Erase(uint64_t key) {
  size_t hole = Probe(key);
  if (!slots_[hole].used) return false;
  // Backward shift: each later entry of the run moves into the hole unless its home lies
  // cyclically after the hole (it would then move before its home and no longer be found).
  for (size_t next = (hole + 1) & Mask(); slots_[next].used; next = (next + 1) & Mask()) {
    const size_t home = Home(slots_[next].key);
    const bool home_after_hole = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
    if (home_after_hole) continue;
    slots_[hole] = std::move(slots_[next]);
    hole = next;
  }
  slots_[hole] = Slot();
  --count_;
  return true;
}

void EntryTable::Grow() {
  std::vector<Slot> old(slots_.size() * 2);
  old.swap(slots_);
  --shift_;
  for (Slot& slot : old) {
    if (slot.used) slots_[Probe(slot.key)] = std::move(slot);
  }
}

}  // namespace ombrix_encrypted_index::internal::backing_store
