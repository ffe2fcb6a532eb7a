// The index object's stored configuration ("<index name>.ovs"): writing this object's state as
// one buffer, and replacing the state with what a buffer holds.
#include <stdexcept>

#include "index/config_serialization.h"
#include "index/encrypted_index.h"

namespace ombrix {

std::vector<unsigned char> EncryptedIndex::SerializeIndexClass() const {
  flatbuffers::FlatBufferBuilder builder(1024);
  // The configuration, the models and the name are all built before the root table is started,
  // because FlatBuffers allows no other object to be created while a table is open.
  const auto stored_config = SerializeIndexConfig(builder, Config());
  const auto models = SerializeQuantizerModels(builder, quantizer_models);
  const auto name = builder.CreateString(index_name);
  config::OVSConfigBuilder root(builder);
  root.add_quantizer_version(quantizer_version);
  root.add_quantizer_models(models);
  root.add_index_config(stored_config);
  root.add_index_name(name);
  root.add_is_trained(is_trained);
  builder.Finish(root.Finish());
  // The finished bytes are copied out because the builder owns its buffer and frees it when it
  // goes out of scope.
  return std::vector<unsigned char>(builder.GetBufferPointer(),
                                    builder.GetBufferPointer() + builder.GetSize());
}

// Throws std::invalid_argument for an empty buffer or one the verifier rejects;
// DeserializeStoredIndexClass turns these into a damaged-value error.
void EncryptedIndex::DeserializeIndexClass(const std::vector<unsigned char>& buffer) {
  if (buffer.empty()) {
    throw std::invalid_argument("Could not deserialize index config: buffer is empty");
  }
  const config::OVSConfig* stored = internal::VerifiedOVSConfig(buffer);
  if (stored == nullptr) {
    throw std::invalid_argument("Could not deserialize index config: buffer is invalid");
  }
  // Everything is read before anything is replaced, so a refused buffer changes nothing.
  std::string name = internal::Required(stored->index_name(), "OVSConfig.index_name").str();
  std::unique_ptr<IndexConfig> read_config = internal::DeserializeIndexConfig(stored->index_config());
  internal::QuantizerModels models = internal::DeserializeQuantizerModels(stored->quantizer_models());
  index_name = std::move(name);
  index_config = std::move(read_config);
  quantizer_models = std::move(models);
  is_trained = stored->is_trained();
  quantizer_version = stored->quantizer_version();
}

// Loads `published` into this object, whose state stays replaced whatever the answer. It then
// serializes that state under `pending`'s quantizer version and compares the bytes: true only when
// `pending` equals the published state except for its version. An unparsable `pending` or an
// untrained published state gives false; an unparsable `published` throws.
bool EncryptedIndex::PendsPublishedQuantizers(const std::vector<unsigned char>& pending,
                                              const std::vector<unsigned char>& published) {
  const config::OVSConfig* pending_root = internal::VerifiedOVSConfig(pending);
  if (pending_root == nullptr) return false;
  DeserializeStoredIndexClass(published);
  if (!is_trained) return false;
  // A re-layout stores its configuration under the next quantizer version, whatever it keeps.
  quantizer_version = pending_root->quantizer_version();
  return SerializeIndexClass() == pending;
}

void EncryptedIndex::DeserializeStoredIndexClass(const std::vector<unsigned char>& buffer) {
  // Only std::invalid_argument is translated, after being logged; other exceptions pass through
  // unchanged.
  try {
    DeserializeIndexClass(buffer);
  } catch (const std::invalid_argument&) {
    const std::string message = ombrix_encrypted_index::DamagedValueMessage("index configuration", "does not parse");
    logger->error(message);
    throw ombrix_encrypted_index::DamagedStoredValueError(message);
  }
}

}  // namespace ombrix
