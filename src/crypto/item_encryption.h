// Per-item sealing: one AES-256-GCM blob per byte string (item records, contents, metadata
// summaries), made by SealEach (a keyed context per thread) and opened in one OpenMP loop over the
// items (static schedule, the calling thread's team). A failure of one item never leaves the loop: all items are processed, then
// every failed item is reported by index and the whole call fails. Plus the conversions of
// string lists and matrix rows into byte-vector lists.
//
// Free functions without state; safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/types.h"

namespace ombrix_encrypted_index::internal::encrypted_index {

// One blob per item (an empty item gives a 28-byte blob). Throws std::runtime_error
// "Encryption failed for one or more items" after reporting each failed item.
std::vector<std::vector<uint8_t>> EncryptItems(const std::vector<std::vector<uint8_t>>& items,
                                               const std::array<uint8_t, 32>& key);

// One plaintext per blob; an empty blob gives an empty plaintext. Fails like EncryptItems (with
// the same text) when any blob does not open.
std::vector<std::vector<uint8_t>> DecryptItems(const std::vector<std::vector<uint8_t>>& blobs,
                                               const std::array<uint8_t, 32>& key);

// One plaintext per blob, like DecryptItems, except that a blob that does not open fails nothing:
// its plaintext is empty and failed[i] is set to 1 (`failed` is resized to the blob count; 0 for
// every blob that opened). Nothing is logged: the caller knows what the blobs are.
std::vector<std::vector<uint8_t>> OpenEachItem(const std::vector<std::vector<uint8_t>>& blobs,
                                               const std::array<uint8_t, 32>& key, std::vector<uint8_t>& failed);

// The bytes of each string, no terminator, same order.
std::vector<std::vector<uint8_t>> ConvertMetadataToByteVectors(const std::vector<std::string>& texts);

// One byte vector per matrix row.
std::vector<std::vector<uint8_t>> ConvertArray2DToVectorOfVectors(
    const ombrix::Array2D<uint8_t>& matrix);

}  // namespace ombrix_encrypted_index::internal::encrypted_index
