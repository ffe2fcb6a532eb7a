// Prints, as one JSON document, the token derivations for a given 32-byte index key and index
// name, for comparison with an independent computation:
//   token_vectors <key as 64 hex digits> <index name>
// Output: the index-name key; salts and seeds of chosen clusters; nodes, labels and masks at
// several counters and depths; the tokens of an ingest and of a query; range trapdoors; field
// hashes. Byte strings are lowercase hex, 64-bit values plain JSON numbers.
#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "crypto/sha3.h"
#include "crypto/tokens.h"
#include "tools/hex.h"
#include "crypto/trapdoors.h"

namespace {

namespace tokens = ombrix_encrypted_index::internal::encrypted_index;
namespace crypto = ombrix_encrypted_index::internal::cryptography;
using nlohmann::json;
using Bytes32 = tokens::Bytes32;

using ombrix_test_tools::ToHex;
constexpr auto KeyFromHex = ombrix_test_tools::Bytes32FromHex;

json Derivations(const Bytes32& index_key, const std::string& index_name) {
  const Bytes32 name_key =
      crypto::ComputeHMAC256(index_key, std::vector<uint8_t>(index_name.begin(), index_name.end()));
  json out;
  out["index_name_key"] = ToHex(name_key);

  const std::vector<uint32_t> cluster_ids = {0, 1, 7, 0x80000000u, 0xFFFFFFFFu};
  const auto salts_and_seeds = tokens::ComputeSaltsAndSeeds(cluster_ids, index_key, name_key);
  out["clusters"] = json::array();
  for (size_t i = 0; i < cluster_ids.size(); ++i) {
    out["clusters"].push_back({{"id", cluster_ids[i]},
                               {"salt", ToHex(salts_and_seeds[i].salt)},
                               {"seed", ToHex(salts_and_seeds[i].seed)}});
  }
  const auto all = tokens::ComputeAllSaltsAndSeeds(3, index_key, name_key);
  out["all_salts"] = json::array();
  for (const auto& record : all) out["all_salts"].push_back(ToHex(record.salt));

  out["nodes"] = json::array();
  for (size_t c = 0; c < cluster_ids.size(); ++c) {
    for (uint32_t counter : {0u, 1u, 5u, 0x80000000u, 0x80000005u, 0xFFFFFFFFu}) {
      for (uint32_t depth : {1u, 3u, 32u}) {
        const Bytes32 node =
            tokens::cpu::GenerateNodeSHA3(counter, salts_and_seeds[c].seed, depth);
        const auto [label, mask] = tokens::cpu::GenerateKeyValueHash(salts_and_seeds[c].salt, node);
        out["nodes"].push_back({{"cluster", cluster_ids[c]}, {"counter", counter},
                                {"depth", depth}, {"node", ToHex(node)}, {"label", label},
                                {"mask", mask}});
      }
    }
  }

  // Ingest into clusters 0..2 of the first three records, counters near the top of the range.
  std::vector<uint32_t> counter_map = {0x7FFFFFFFu, 0, 0xFFFFFFFEu};
  const std::vector<uint32_t> ingest_ids = {2, 0, 2, 0, 1};
  const std::vector<uint64_t> data_keys = {1, 0x8000000000000000ULL, 0xFFFFFFFFFFFFFFFFULL, 42,
                                           0x0123456789ABCDEFULL};
  const auto positions = tokens::CountCentroids(ingest_ids, counter_map);
  const auto ingest = tokens::cpu::IngestCentroids(ingest_ids, data_keys, all, 32, positions);
  out["ingest"] = {{"ids", ingest_ids}, {"keys", data_keys}, {"positions", positions},
                   {"labels", ingest.labels}, {"masked_keys", ingest.masked_keys},
                   {"counter_map_after", counter_map}};

  const std::vector<uint32_t> probes = {2, 0, 1};
  const std::vector<uint32_t> query_counts = {3, 0, 2};
  const auto query = tokens::cpu::GenerateQueryTokens(probes, all, query_counts, 32);
  out["query"] = {{"probes", probes}, {"counter_map", query_counts}, {"labels", query.labels},
                  {"masks", query.masks}, {"offsets", query.offsets}};

  out["trapdoors"] = json::array();
  for (const auto& [value, upper, depth] :
       std::vector<std::tuple<uint32_t, uint32_t, uint32_t>>{{42, 1000, 10}, {7, 5, 4}}) {
    json list = json::array();
    for (const auto& trapdoor : tokens::GenerateTrapdoors(value, index_key, upper, depth)) {
      list.push_back({{"node", ToHex(trapdoor.node)}, {"level", trapdoor.level}});
    }
    out["trapdoors"].push_back({{"value", value}, {"upper", upper}, {"depth", depth},
                                {"list", list}});
  }

  const std::vector<std::string> field_names = {"price", "", "colour", "\xc3\xbc" "n" "\xc3\xaf" "code"};
  out["field_hashes"] = {{"names", field_names},
                         {"hashes", tokens::HashMetadataFields(field_names)}};
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: token_vectors <key as 64 hex digits> <index name>\n";
    return 2;
  }
  try {
    std::cout << Derivations(KeyFromHex(argv[1]), argv[2]).dump() << "\n";
  } catch (const std::exception& failure) {
    std::cerr << failure.what() << "\n";
    return 1;
  }
  return 0;
}
