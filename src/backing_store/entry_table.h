// EntryTable: the memory keystore's entries, a hash table from 64-bit key to byte string laid out
// flat (open addressing, linear probing, at most half full), so that a lookup reads one slot
// where a node-based map reads a bucket and two nodes. Batch lookups ask for the slots of many
// keys before reading any, so that their memory arrives in parallel.
// Thread-safety: none for changes; const members may run on many threads at once. Pointers and
// references into the table stay valid only until the next change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ombrix_encrypted_index::internal::backing_store {

class EntryTable {
 public:
  using Bytes = std::vector<uint8_t>;

  EntryTable();

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  // The value under `key`, or null.
  const Bytes* Find(uint64_t key) const;
  // found[i] = Find(keys[i]) for i in [begin, end); asks for the first bytes of each value found,
  // which the caller reads next.
  void FindRange(const uint64_t* keys, size_t begin, size_t end, const Bytes** found) const;
  // The value under `key`, inserted empty when absent.
  Bytes& operator[](uint64_t key);
  // Removes `key`; false when it was absent.
  bool Erase(uint64_t key);

  // Calls visit(key, value) for every entry, in no defined order.
  template <typename Visit>
  void ForEach(Visit visit) const {
    for (const Slot& slot : slots_) {
      if (slot.used) visit(slot.key, slot.value);
    }
  }

 private:
  struct Slot {
    uint64_t key = 0;
    bool used = false;
    Bytes value;
  };

  size_t Home(uint64_t key) const { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_); }
  size_t Mask() const { return slots_.size() - 1; }
  // The slot holding `key`, or the free slot where it would go.
  size_t Probe(uint64_t key) const;
  void Grow();

  std::vector<Slot> slots_;
  size_t count_ = 0;
  int shift_;
};

}  // namespace ombrix_encrypted_index::internal::backing_store
