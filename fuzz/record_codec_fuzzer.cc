// The item record codec. Two checks per input: (1) records built from fuzzed items parse back to
// exactly those items (ids, centroids, payloads, metadata, and every field a read by id asks
// for); (2) arbitrary bytes given as records are parsed without reading past them, and every
// parsed entry stays within what its record holds.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <stdexcept>

#include "crypto/item_codec.h"
#include "fuzz_support.h"

namespace codec = ombrix_encrypted_index::internal::encrypted_index;

namespace {

void RoundTrip(FuzzedDataProvider& data) {
  const uint64_t payload_size = data.ConsumeIntegralInRange<uint64_t>(0, 16);
  const size_t count = data.ConsumeIntegralInRange<size_t>(1, 8);
  std::vector<std::string> ids;
  std::vector<uint32_t> centroids;
  codec::ByteVectors metadata;
  ombrix::Array2D<uint8_t> payloads(count, payload_size);
  for (size_t i = 0; i < count; ++i) {
    ids.push_back(data.ConsumeRandomLengthString(40));
    centroids.push_back(data.ConsumeIntegral<uint32_t>());
    const std::string text = data.ConsumeRandomLengthString(40);
    metadata.emplace_back(text.begin(), text.end());
    for (uint64_t b = 0; b < payload_size; ++b) {
      payloads.row(i)[b] = data.ConsumeIntegral<uint8_t>();
    }
  }
  const codec::ByteVectors records =
      codec::CreateDataBuffers(ids, centroids, payloads, metadata, payload_size);
  const auto parsed = codec::ParseMergedData(records, payload_size);
  FUZZ_REQUIRE(parsed.item_ids == ids);
  FUZZ_REQUIRE(parsed.token_indices == std::vector<uint64_t>(centroids.begin(), centroids.end()));
  for (size_t i = 0; i < count; ++i) {
    FUZZ_REQUIRE(std::string(metadata[i].begin(), metadata[i].end()) == parsed.metadata[i]);
    if (payload_size != 0) {
      FUZZ_REQUIRE(
          std::equal(payloads.row(i), payloads.row(i) + payload_size, parsed.payloads.row(i)));
    }
  }
  codec::ByteVectors contents(count);
  const auto items = codec::DispatchParseCreateItems(codec::ItemField::ALL, records, contents,
                                                     payload_size);
  FUZZ_REQUIRE(items.size() == count);
  for (size_t i = 0; i < count; ++i) {
    FUZZ_REQUIRE(items[i].item_id == ids[i]);
    FUZZ_REQUIRE(items[i].metadata == std::string(metadata[i].begin(), metadata[i].end()));
    FUZZ_REQUIRE(items[i].payload ==
            std::vector<uint8_t>(payloads.row(i), payloads.row(i) + payload_size));
  }
}

void ArbitraryRecords(FuzzedDataProvider& data) {
  const uint64_t payload_size = data.ConsumeIntegralInRange<uint64_t>(0, 64);
  codec::ByteVectors records;
  while (data.remaining_bytes() > 0 && records.size() < 16) {
    records.push_back(data.ConsumeBytes<uint8_t>(data.ConsumeIntegralInRange<size_t>(0, 96)));
  }
  const auto parsed = codec::ParseMergedData(records, payload_size);
  FUZZ_REQUIRE(parsed.item_ids.size() == records.size());
  FUZZ_REQUIRE(parsed.metadata.size() == records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    FUZZ_REQUIRE(parsed.item_ids[i].size() + parsed.metadata[i].size() <= records[i].size());
  }
  codec::ByteVectors contents(records.size());
  const auto items = codec::DispatchParseCreateItems(codec::ItemField::ALL, records, contents,
                                                     payload_size);
  FUZZ_REQUIRE(items.size() <= records.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider data(bytes, size);
  try {
    if (data.ConsumeBool()) {
      RoundTrip(data);
    } else {
      ArbitraryRecords(data);
    }
  } catch (const std::invalid_argument&) {
    // Refusals of arguments the codec documents; anything else escapes and is reported.
  }
  return 0;
}
