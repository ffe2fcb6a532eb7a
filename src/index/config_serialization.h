// Conversion between the in-memory index configuration, quantizers and backend locations and
// their FlatBuffers tables of the stored index configuration ("<index name>.ovs", schemas/config).
// The writers add tables to a builder the caller owns and never finish it; the field order they
// use fixes the bytes, so equal inputs always give equal buffers. The readers copy everything out
// of the buffer; the tables they are given are only read during the call. A table that lacks a
// field every writer writes is refused with std::invalid_argument. Stateless and thread-safe.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "config_generated.h"
#include "core/index_config.h"
#include "core/types.h"
#include "cpu/quantizer.h"

namespace ombrix {

// Throw std::invalid_argument "Unknown index type" / "Unknown distance metric" for values outside
// the enumerations.
flatbuffers::Offset<config::IndexConfig> SerializeIndexConfig(flatbuffers::FlatBufferBuilder& builder,
                                                              const IndexConfig& index_config);
flatbuffers::Offset<config::QuantizerModels> SerializeQuantizerModels(
    flatbuffers::FlatBufferBuilder& builder, const internal::QuantizerModels& models);
// One table per quantizer, in list order.
std::vector<flatbuffers::Offset<config::Quantizer>> SerializeQuantizers(
    flatbuffers::FlatBufferBuilder& builder, const std::vector<internal::Quantizer>& quantizers);
// Throws std::invalid_argument "Unknown location" for a location outside the enumeration.
flatbuffers::Offset<config::DBConfig> SerializeDBConfig(flatbuffers::FlatBufferBuilder& builder,
                                                        const DBConfig& location);

// A quantizer whose `columns` is 0 or does not divide its float count is refused with
// std::invalid_argument "Data size must be a multiple of the number of columns".
internal::Quantizer DeserializeQuantizer(const config::Quantizer* quantizer);
// An empty or unset table name or connection string reads as unset.
DBConfig DeserializeDBConfig(const config::DBConfig* location);

namespace internal {

// `*field`; a missing field that every writer writes is refused with std::invalid_argument
// "Could not deserialize index config: missing required field <name>".
template <typename T>
const T& Required(const T* field, const char* name) {
  if (field == nullptr) {
    throw std::invalid_argument(std::string("Could not deserialize index config: missing required field ") +
                                name);
  }
  return *field;
}

// An IVF, IVF-PQ or IVF-Flat configuration by the stored type text; pq_dim and pq_bits are read
// for IVF-PQ only. Unknown texts throw std::invalid_argument "Unknown index type" or "Unknown
// distance metric".
std::unique_ptr<IndexConfig> DeserializeIndexConfig(const config::IndexConfig* index_config);
// Two empty lists for a null table.
QuantizerModels DeserializeQuantizerModels(const config::QuantizerModels* models);

// The root of `buffer` when a verifier with the default options accepts it as an OVSConfig
// buffer without file identifier; null otherwise (an empty buffer included).
const config::OVSConfig* VerifiedOVSConfig(const std::vector<unsigned char>& buffer);

}  // namespace internal
}  // namespace ombrix
