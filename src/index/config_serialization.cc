/*
 * Translates index configurations, quantizer models and backend locations into FlatBuffers tables
 * and back. Enumerations travel as texts looked up in fixed tables indexed by enum value, so each
 * table's order must match its enum values. Each writer creates its strings and vectors first and
 * only then opens the table builder, because FlatBuffers forbids building nested objects while a
 * table is open. Readers check mandatory fields with Required and build fresh in-memory objects,
 * and VerifiedOVSConfig checks a whole buffer before its root is handed out.
 */
#include "index/config_serialization.h"

#include <array>
#include <stdexcept>
#include <string>

namespace ombrix {

using internal::Required;

namespace {

// Texts of the enumerations, indexed by their value; an empty text marks a value without meaning.
constexpr std::array<const char*, 3> kIndexTypeTexts = {"IVF", "IVFPQ", "IVFFLAT"};
constexpr std::array<const char*, 3> kMetricTexts = {"Cosine", "Euclidean", "SquaredEuclidean"};
// Position 3 is left empty, so that value has no text and is refused on write.
constexpr std::array<const char*, 5> kLocationTexts = {"Redis", "Memory", "Postgres", "", "None"};

template <size_t N>
const char* TextOf(const std::array<const char*, N>& texts, int32_t value, const char* unknown) {
  // Out-of-range values and empty entries both throw: location value 3 or 7 gives "Unknown
  // location", while 2 gives "Postgres".
  if (value < 0 || static_cast<size_t>(value) >= N || *texts[value] == '\0') {
    throw std::invalid_argument(unknown);
  }
  return texts[value];
}

template <size_t N>
int32_t ValueOf(const std::array<const char*, N>& texts, const std::string& text, const char* unknown) {
  for (size_t value = 0; value < N; ++value) {
    // The empty entry is skipped so that no stored text maps to it; matching is exact and
    // case-sensitive, so "euclidean" is refused.
    if (*texts[value] != '\0' && text == texts[value]) return static_cast<int32_t>(value);
  }
  throw std::invalid_argument(unknown);
}

// Sizes are held in 64 bits in memory and stored as their low 32 bits.
uint32_t Low32(uint64_t value) { return static_cast<uint32_t>(value); }

std::optional<std::string> SetUnlessEmpty(const flatbuffers::String* text) {
  if (text == nullptr || text->size() == 0) return std::nullopt;
  return text->str();
}

}  // namespace

flatbuffers::Offset<config::IndexConfig> SerializeIndexConfig(flatbuffers::FlatBufferBuilder& builder,
                                                              const IndexConfig& index_config) {
  // Strings are created before IndexConfigBuilder starts, since no object may be built while a
  // table is open.
  const auto index_type = builder.CreateString(
      TextOf(kIndexTypeTexts, static_cast<int32_t>(index_config.index_type), "Unknown index type"));
  const auto metric = builder.CreateString(
      TextOf(kMetricTexts, static_cast<int32_t>(index_config.metric), "Unknown distance metric"));
  flatbuffers::Offset<flatbuffers::String> embedding_model;
  if (index_config.embedding_model) embedding_model = builder.CreateString(*index_config.embedding_model);

  config::IndexConfigBuilder table(builder);
  // Without an embedding model the field is left out of the table entirely rather than written as
  // an empty string.
  if (index_config.embedding_model) table.add_embedding_model(embedding_model);
  table.add_pq_bits(Low32(index_config.pq_bits()));
  table.add_pq_dim(Low32(index_config.pq_dim()));
  table.add_n_lists(Low32(index_config.n_lists()));
  table.add_metric(metric);
  table.add_dimension(Low32(index_config.dimension()));
  table.add_index_type(index_type);
  return table.Finish();
}

std::vector<flatbuffers::Offset<config::Quantizer>> SerializeQuantizers(
    flatbuffers::FlatBufferBuilder& builder, const std::vector<internal::Quantizer>& quantizers) {
  std::vector<flatbuffers::Offset<config::Quantizer>> tables;
  tables.reserve(quantizers.size());
  for (const internal::Quantizer& quantizer : quantizers) {
    // The centroid floats are copied into the buffer before the quantizer table opens.
    const auto data = builder.CreateVector(quantizer.centroids.data);
    config::QuantizerBuilder table(builder);
    table.add_data(data);
    table.add_columns(Low32(quantizer.centroids.cols));
    table.add_n_clusters(quantizer.n_clusters);
    tables.push_back(table.Finish());
  }
  return tables;
}

flatbuffers::Offset<config::QuantizerModels> SerializeQuantizerModels(
    flatbuffers::FlatBufferBuilder& builder, const internal::QuantizerModels& models) {
  // All nested tables and both offset vectors exist before the models table opens; coarse is
  // serialized before pq, which fixes their order in the buffer.
  const auto coarse_tables = SerializeQuantizers(builder, models.coarse);
  const auto pq_tables = SerializeQuantizers(builder, models.pq);
  const auto coarse = builder.CreateVector(coarse_tables);
  const auto pq = builder.CreateVector(pq_tables);
  config::QuantizerModelsBuilder table(builder);
  table.add_pq(pq);
  table.add_coarse(coarse);
  return table.Finish();
}

flatbuffers::Offset<config::DBConfig> SerializeDBConfig(flatbuffers::FlatBufferBuilder& builder,
                                                        const DBConfig& location) {
  const auto kind = builder.CreateString(
      TextOf(kLocationTexts, static_cast<int32_t>(location.location), "Unknown location"));
  flatbuffers::Offset<flatbuffers::String> table_name;
  flatbuffers::Offset<flatbuffers::String> connection_string;
  // Unset optional strings are neither created nor added, so they read back as absent.
  if (location.table_name) table_name = builder.CreateString(*location.table_name);
  if (location.connection_string) connection_string = builder.CreateString(*location.connection_string);
  config::DBConfigBuilder table(builder);
  if (location.connection_string) table.add_connection_string(connection_string);
  if (location.table_name) table.add_table_name(table_name);
  table.add_location(kind);
  return table.Finish();
}

internal::Quantizer DeserializeQuantizer(const config::Quantizer* quantizer) {
  const auto& stored = Required(quantizer, "Quantizer");
  const auto& data = Required(stored.data(), "Quantizer.data");
  internal::Quantizer result;
  result.n_clusters = stored.n_clusters();
  result.centroids = Array2D<float>(std::vector<float>(data.begin(), data.end()), stored.columns());
  return result;
}

DBConfig DeserializeDBConfig(const config::DBConfig* location) {
  const auto& stored = Required(location, "DBConfig");
  const std::string kind = Required(stored.location(), "DBConfig.location").str();
  // Matched in the order Memory, Redis, Postgres, None.
  for (Location candidate : {Location::MEMORY, Location::REDIS, Location::POSTGRES, Location::NONE}) {
    // The stored text is compared with the table entry at each candidate's numeric value; a text
    // that matches none of the four falls through to the throw.
    if (kind == kLocationTexts[static_cast<size_t>(candidate)]) {
      return DBConfig(candidate, SetUnlessEmpty(stored.table_name()),
                      SetUnlessEmpty(stored.connection_string()));
    }
  }
  throw std::invalid_argument("Unknown location");
}

namespace internal {

std::unique_ptr<IndexConfig> DeserializeIndexConfig(const config::IndexConfig* index_config) {
  const auto& stored = Required(index_config, "OVSConfig.index_config");
  const std::string type = Required(stored.index_type(), "IndexConfig.index_type").str();
  // The type is checked before the metric is read, so a buffer wrong in both reports "Unknown
  // index type".
  if (type != "IVFFLAT" && type != "IVFPQ" && type != "IVF") {
    throw std::invalid_argument("Unknown index type");
  }
  const uint64_t dimension = stored.dimension();
  const auto metric = static_cast<DistanceMetric>(
      ValueOf(kMetricTexts, Required(stored.metric(), "IndexConfig.metric").str(), "Unknown distance metric"));
  const std::string model = Required(stored.embedding_model(), "IndexConfig.embedding_model").str();

  std::unique_ptr<IndexConfig> result;
  if (type == "IVFFLAT") {
    result = std::make_unique<IndexIVFFlat>(dimension);
  } else if (type == "IVFPQ") {
    // Only IVF-PQ reads pq_dim and pq_bits; the other types ignore whatever the table holds for
    // them.
    result = std::make_unique<IndexIVFPQ>(dimension, stored.pq_dim(), stored.pq_bits());
  } else {
    result = std::make_unique<IndexIVF>(dimension);
  }
  result->embedding_model = model;
  result->metric = metric;
  // n_lists is applied through the setter after construction, for every index type.
  result->n_lists(stored.n_lists());
  return result;
}

QuantizerModels DeserializeQuantizerModels(const config::QuantizerModels* models) {
  QuantizerModels result;
  if (models == nullptr) return result;
  // A missing coarse or pq list stays empty; each element that is present goes through
  // DeserializeQuantizer, so a null element throws.
  const auto append = [](const auto* stored, std::vector<Quantizer>& list) {
    if (stored == nullptr) return;
    for (const config::Quantizer* quantizer : *stored) list.push_back(DeserializeQuantizer(quantizer));
  };
  append(models->coarse(), result.coarse);
  append(models->pq(), result.pq);
  return result;
}

const config::OVSConfig* VerifiedOVSConfig(const std::vector<unsigned char>& buffer) {
  // An empty buffer is refused before the verifier is built.
  if (buffer.empty()) return nullptr;
  flatbuffers::Verifier verifier(buffer.data(), buffer.size());
  // GetOVSConfig reads offsets without checks, so it runs only after verification; the returned
  // root points into `buffer` and stays valid only while that vector is unchanged.
  if (!config::VerifyOVSConfigBuffer(verifier)) return nullptr;
  return config::GetOVSConfig(buffer.data());
}

}  // namespace internal
}  // namespace ombrix
