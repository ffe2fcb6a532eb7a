/*
 * Tests the range trapdoor helpers: bit strings of a value, the depth at which two values' paths
 * meet, and GenerateTrapdoors. The test derives a per-value key by HMAC-SHA256 and requires each
 * returned node to equal LargestCommonTrapdoor for a start within 0..upper. It also fixes which
 * upper bounds and depths are refused, and checks that field names hash to their 64-bit SHA3
 * prefix.
 */
#include "crypto/trapdoors.h"

#include <gtest/gtest.h>

#include "crypto/expect_logged_failure.h"
#include "crypto/sha3.h"

namespace ombrix_encrypted_index::internal::encrypted_index {
namespace {

std::array<uint8_t, 32> Key(uint8_t value) {
  std::array<uint8_t, 32> key;
  key.fill(value);
  return key;
}

TEST(TrapdoorsTest, BitStringsAndCommonPrefixes) {
  // Gives the low n bits, most significant first: 5 over 4 bits is 0101.
  EXPECT_EQ(ConvertToBinaryRevert(5, 4), (std::vector<uint8_t>{0, 1, 0, 1}));
  EXPECT_TRUE(ConvertToBinaryRevert(5, 0).empty());
  // Past 32 bits the positions wrap: bit 32 is bit 0.
  EXPECT_EQ(ConvertToBinaryRevert(1, 33), [] {
    std::vector<uint8_t> bits(33, 0);
    bits[0] = 1;
    bits[32] = 1;
    return bits;
  }());

  struct Case { uint32_t a, b, n, expected; };
  // In each case the expected value is one more than the number of leading bits the n-bit forms
  // share, capped at n. For example, 6 = 0110 and 5 = 0101 share 2, giving 3, and 0 and 5 share 1,
  // giving 2.
  for (const Case& c : std::vector<Case>{{0, 5, 4, 2}, {5, 5, 4, 4}, {4, 5, 4, 4}, {0, 5, 0, 0},
                                         {0, 0xFFFFFFFFu, 32, 1}, {6, 5, 4, 3}}) {
    EXPECT_EQ(ClosestCommonNode(c.a, c.b, c.n), c.expected) << c.a << " " << c.b << " " << c.n;
  }
}

TEST(TrapdoorsTest, RangeIsCoveredByTheListedNodes) {
  EXPECT_EQ(GenerateNodeRevert(9, Key(1), 0), Key(1));

  const auto trapdoors = GenerateTrapdoors(42, Key(1), 5, 4);
  ASSERT_EQ(trapdoors.size(), 3u);
  // The value's key: HMAC-SHA256 under Key(1) of 42 as four little-endian bytes.
  const std::array<uint8_t, 32> value_key =
      cryptography::ComputeHMAC256(Key(1), std::vector<uint8_t>{42, 0, 0, 0});
  // 0..5 is covered by a level-2 node starting at 0, which must span 0..3, followed by the single
  // leaves 4 and 5.
  const uint32_t starts[] = {0, 4, 5};
  const uint32_t levels[] = {2, 0, 0};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(trapdoors[i].level, levels[i]);
    EXPECT_EQ(trapdoors[i].node, LargestCommonTrapdoor(value_key, starts[i], 5, 4).node);
  }
  EXPECT_EQ(trapdoors[0].node, GenerateNodeRevert(0, value_key, 2));
  EXPECT_NE(GenerateTrapdoors(43, Key(1), 5, 4)[0].node, trapdoors[0].node);
}

TEST(TrapdoorsTest, WalkEndsAtTheTopOfTheValueRange) {
  const auto trapdoors = GenerateTrapdoors(1, Key(2), 0xFFFFFFFFu, 32);
  ASSERT_EQ(trapdoors.size(), 33u);
  // An upper bound of 0xFFFFFFFF walks levels 31 down to 0 and then adds one more level-0
  // trapdoor, 33 in all; one below the top needs only 32.
  for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(trapdoors[i].level, 31 - i);
  EXPECT_EQ(trapdoors[32].level, 0u);

  EXPECT_EQ(GenerateTrapdoors(1, Key(2), 0xFFFFFFFEu, 32).size(), 32u);
}

// A tree of `depth` levels covers 0 .. 2^depth - 1: a larger upper bound (which once made the
// walk repeat nodes without end) or a depth past 32 is refused.
TEST(TrapdoorsTest, RangesTheDepthCannotExpressAreRefused) {
  struct Case { uint32_t upper, depth; };
  // Each upper bound exceeds 2^depth - 1 or the depth exceeds 32; for example, 16 at depth 4,
  // where 15 is the largest allowed.
  for (const Case& c : std::vector<Case>{{1, 0}, {2, 1}, {1u << 20, 1}, {16, 4}, {0, 33},
                                         {0xFFFFFFFFu, 31}}) {
    ombrix_test::ExpectLoggedFailure<std::invalid_argument>(
        [&] { GenerateTrapdoors(1, Key(3), c.upper, c.depth); },
        "Trapdoor range 0.." + std::to_string(c.upper) + " does not fit a tree of depth " +
            std::to_string(c.depth),
        "Trapdoor range 0.." + std::to_string(c.upper) + " does not fit a tree of depth " +
            std::to_string(c.depth));
  }
  // The largest bound of each depth is accepted, with at most one trapdoor per level and value.
  EXPECT_EQ(GenerateTrapdoors(1, Key(3), 0, 0).size(), 1u);
  EXPECT_LE(GenerateTrapdoors(1, Key(3), 1, 1).size(), 2u);
  EXPECT_LE(GenerateTrapdoors(1, Key(3), 15, 4).size(), 5u);
}

TEST(TrapdoorsTest, FieldNamesHashToTheirSHA3Prefix) {
  const std::vector<std::string> names = {"price", "", "price", "colour"};
  const std::vector<uint64_t> hashes = HashMetadataFields(names);
  ASSERT_EQ(hashes.size(), 4u);
  // Equal names hash equally, and each hash equals the 64-bit SHA3 of the name's bytes; an empty
  // list gives no hashes.
  EXPECT_EQ(hashes[0], hashes[2]);
  EXPECT_EQ(hashes[3], cryptography::cpu::SHA3Variable64({'c', 'o', 'l', 'o', 'u', 'r'}));
  EXPECT_TRUE(HashMetadataFields({}).empty());
}

}  // namespace
}  // namespace ombrix_encrypted_index::internal::encrypted_index
