// EntryTable: the memory keystore's entries, a hash table from 64-bit key to byte string laid out
// compactly, since a memory index keeps a few entries for every item it holds. The entries lie
// back to back in one array, 24 bytes each (the key, the value's size, and its bytes where they
// fit in 8, as the index store's masked keys do, else a block of the value's own size); an array
// of 4-byte positions, at most half full, finds them by open addressing (linear probing). Batch
// lookups ask for the positions and the entries of many keys before reading any, so that their
// memory arrives in parallel. Both arrays shrink again once removals leave them mostly empty.
// Thread-safety: none for changes; const members may run on many threads at once. Pointers and
// references into the table, values' bytes included, stay valid only until the next change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ombrix_encrypted_index::internal::backing_store {

class EntryTable {
 public:
  // One stored value; the table owns its bytes.
  class Value {
   public:
    const uint8_t* data() const { return size_ <= kInlineBytes ? inline_ : heap_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const uint8_t* begin() const { return data(); }
    const uint8_t* end() const { return data() + size_; }
    std::span<const uint8_t> view() const { return {data(), size_}; }

   private:
    friend class EntryTable;
    static constexpr size_t kInlineBytes = 8;

    size_t size_ = 0;
    union {
      uint8_t inline_[kInlineBytes];
      uint8_t* heap_;
    };
  };

  EntryTable();
  ~EntryTable();
  EntryTable(const EntryTable&) = delete;
  EntryTable& operator=(const EntryTable&) = delete;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // The value under `key`, or null.
  const Value* Find(uint64_t key) const;
  // found[i] = Find(keys[i]) for i in [begin, end); asks for the first bytes of each value found,
  // which the caller reads next.
  void FindRange(const uint64_t* keys, size_t begin, size_t end, const Value** found) const;
  // Stores a copy of `value` under `key`, in place of any value there.
  void Put(uint64_t key, std::span<const uint8_t> value);
  // Removes `key`; false when it was absent.
  bool Erase(uint64_t key);

  // Calls visit(key, value) for every entry, in no defined order.
  template <typename Visit>
  void ForEach(Visit visit) const {
    for (const Entry& entry : entries_) visit(entry.key, entry.value);
  }

 private:
  struct Entry {
    uint64_t key;
    Value value;
  };
  static constexpr uint32_t kFree = 0;  // a position slot holds 1 + the entry's index, or kFree

  size_t Home(uint64_t key) const { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_); }
  size_t Mask() const { return slots_.size() - 1; }
  // The slot holding `key`'s position, or the free slot where it would go.
  size_t Probe(uint64_t key) const;
  // The slot holding `position`, which is in the table.
  size_t SlotOf(uint32_t position) const;
  void PrefetchEntry(uint64_t key) const;
  // Lays the positions out anew in 2^bits slots.
  void Rehash(int bits);
  // Gives back the room that removals left unused.
  void ShrinkAfterRemoval();
  static void Assign(Value& value, std::span<const uint8_t> bytes);
  static void Release(Value& value);

  std::vector<Entry> entries_;
  std::vector<uint32_t> slots_;
  int shift_;
};

}  // namespace ombrix_encrypted_index::internal::backing_store
