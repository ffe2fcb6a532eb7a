/*
 * Parses backend location text and builds and prints the GPU operation bits declared in the types
 * header.
 */
#include "core/types.h"

namespace ombrix {

namespace {

Location LocationFromText(const std::string& text) {
  if (text == "redis") return Location::REDIS;
  if (text == "memory") return Location::MEMORY;
  if (text == "postgres") return Location::POSTGRES;
  // Matching is exact, so "Redis" or " redis" is refused.
  throw std::invalid_argument("Unknown DB location: " + text);
}

const char* Flag(GPUConfig value, GPUConfig bit) { return HasGPUBit(value, bit) ? "True" : "False"; }

}  // namespace

DBConfig::DBConfig(const std::string& location_text, std::optional<std::string> table_name_,
                   std::optional<std::string> connection_string_)
    : DBConfig(LocationFromText(location_text), std::move(table_name_), std::move(connection_string_)) {}

GPUConfig MakeGPUConfig(bool upsert, bool train) {
  GPUConfig value = GPUConfig::NONE;
  if (upsert) value = value | GPUConfig::UPSERT;
  // With both flags false the value stays NONE (0).
  if (train) value = value | GPUConfig::TRAIN;
  return value;
}

// Each bit is tested on its own, so value 3 prints upsert=True, train=True, query=False.
std::string GPUConfigToString(GPUConfig value) {
  return std::string("GPUConfig(upsert=") + Flag(value, GPUConfig::UPSERT) +
         ", train=" + Flag(value, GPUConfig::TRAIN) + ", query=" + Flag(value, GPUConfig::QUERY) + ")";
}

}  // namespace ombrix
