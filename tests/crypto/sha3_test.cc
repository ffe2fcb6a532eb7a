/*
 * Checks the SHA-3 code against OpenSSL: the step-by-step sponge (Absorb or AbsorbVariable, then
 * Pad, then squeezing), the direct and side-by-side forms for 32-byte inputs and short messages,
 * the keyed item hash ComputeSHA3256String, HMAC and the selectable digests. A sponge caller keeps
 * a KeccakState, a SpongeBuffer and an offset and passes all three to each step, which the tests
 * drive by hand. The 64-bit forms must equal the first eight digest bytes read big-endian.
 * Refusals must be both logged at ERROR and thrown.
 */
#include "crypto/sha3.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <functional>
#include <random>
#include <stdexcept>

#include "crypto/expect_logged_failure.h"
#include "crypto/keccak_lanes.h"
#include "crypto/random_bytes.h"

namespace ombrix_encrypted_index::internal::cryptography {
namespace {

using Bytes = std::vector<uint8_t>;
using ombrix_test::ExpectLoggedFailure;
using ombrix_test::RandomBytes;


// 32 bytes of RandomBytes for seed, as a block.
std::array<uint8_t, 32> RandomBlock(uint32_t seed) {
  const Bytes bytes = RandomBytes(32, seed);
  std::array<uint8_t, 32> block;
  std::copy(bytes.begin(), bytes.end(), block.begin());
  return block;
}

// Digest computed by OpenSSL alone, as the reference.
Bytes OpenSSLDigest(const EVP_MD* digest, const Bytes& data, size_t output_length = 0) {
  // A nonzero output_length reads the digest as extendable output of that length, as SHAKE256
  // needs; otherwise the digest's own size is used.
  Bytes output(output_length ? output_length : EVP_MD_get_size(digest));
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, digest, nullptr);
  EVP_DigestUpdate(context, data.data(), data.size());
  if (output_length) {
    EVP_DigestFinalXOF(context, output.data(), output.size());
  } else {
    EVP_DigestFinal_ex(context, output.data(), nullptr);
  }
  EVP_MD_CTX_free(context);
  return output;
}

// Reads eight bytes most significant first, the order in which the 64-bit hashes are compared with
// leading digest bytes.
uint64_t BigEndian64(const uint8_t* bytes) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
  return value;
}

// SHA3-256 through the own sponge functions, step by step.
Bytes SpongeSHA3256(const Bytes& data) {
  // A zeroed state and buffer with offset 0 start an empty sponge; each step updates all three in
  // place.
  cpu::KeccakState state{};
  cpu::SpongeBuffer buffer{};
  uint64_t offset = 0;
  cpu::AbsorbVariable(state, cpu::kSHA3256Rate, buffer, offset, data);
  cpu::Pad(state, cpu::kSHA3256Rate, buffer, offset);
  const std::array<uint8_t, 32> digest = cpu::Squeeze256(state, cpu::kSHA3256Rate, buffer, offset);
  return Bytes(digest.begin(), digest.end());
}

TEST(SHA3Test, KnownAnswers) {
  const Bytes empty_digest = {0xa7, 0xff, 0xc6, 0xf8, 0xbf, 0x1e, 0xd7, 0x66, 0x51, 0xc1, 0x47,
                              0x56, 0xa0, 0x61, 0xd6, 0x62, 0xf5, 0x80, 0xff, 0x4d, 0xe4, 0x3b,
                              0x49, 0xfa, 0x82, 0xd8, 0x0a, 0x4b, 0x80, 0xf8, 0x43, 0x4a};
  const Bytes abc_digest = {0x3a, 0x98, 0x5d, 0xa7, 0x4f, 0xe2, 0x25, 0xb2, 0x04, 0x5c, 0x17,
                            0x2d, 0x6b, 0xd3, 0x90, 0xbd, 0x85, 0x5f, 0x08, 0x6e, 0x3e, 0x9d,
                            0x52, 0x5b, 0x46, 0xbf, 0xe2, 0x45, 0x11, 0x43, 0x15, 0x32};
  EXPECT_EQ(SpongeSHA3256({}), empty_digest);
  EXPECT_EQ(SpongeSHA3256({'a', 'b', 'c'}), abc_digest);
  // Each 64-bit value equals the first eight bytes of the digest above, read big-endian.
  EXPECT_EQ(cpu::SHA3Variable64({}), 0xa7ffc6f8bf1ed766ULL);
  EXPECT_EQ(cpu::SHA3Variable64({'a', 'b', 'c'}), 0x3a985da74fe225b2ULL);
}

TEST(SHA3Test, VariableLengthsMatchOpenSSL) {
  // Block edges of rate 136: both pad marks in one byte (135), the pad in a fresh block (136),
  // absorbing across blocks (137, 272), and a long input.
  for (size_t length : {0, 1, 31, 32, 33, 135, 136, 137, 272, 10007}) {
    SCOPED_TRACE(length);
    // Seeding with the length gives each length its own reproducible data.
    const Bytes data = RandomBytes(length, static_cast<uint32_t>(length));
    const Bytes expected = OpenSSLDigest(EVP_sha3_256(), data);
    EXPECT_EQ(SpongeSHA3256(data), expected);
    EXPECT_EQ(cpu::SHA3Variable64(data), BigEndian64(expected.data()));
    const std::array<uint8_t, 32> library = ComputeSHA3256(data);
    EXPECT_EQ(Bytes(library.begin(), library.end()), expected);
    // The string overload must hash the same bytes.
    const std::array<uint8_t, 32> from_text = ComputeSHA3256(std::string(data.begin(), data.end()));
    EXPECT_EQ(from_text, library);
  }
}

TEST(SHA3Test, AbsorbingInPiecesEqualsOneShot) {
  const Bytes data = RandomBytes(400, 7);
  for (size_t split : {0, 1, 104, 135, 136, 137, 300}) {
    SCOPED_TRACE(split);
    cpu::KeccakState state{};
    cpu::SpongeBuffer buffer{};
    uint64_t offset = 0;
    const std::array<uint8_t, 32> block = RandomBlock(3);
    // Absorbing a 32-byte block first puts the pieces off the block edge: split 104 fills the
    // block exactly, since 32 + 104 = 136.
    cpu::Absorb(state, cpu::kSHA3256Rate, buffer, offset, block);
    cpu::AbsorbVariable(state, cpu::kSHA3256Rate, buffer, offset, Bytes(data.begin(), data.begin() + split));
    cpu::AbsorbVariable(state, cpu::kSHA3256Rate, buffer, offset, Bytes(data.begin() + split, data.end()));
    cpu::Pad(state, cpu::kSHA3256Rate, buffer, offset);
    // Pad must leave the offset at 0, ready to squeeze.
    EXPECT_EQ(offset, 0u);
    Bytes whole(block.begin(), block.end());
    whole.insert(whole.end(), data.begin(), data.end());
    // Squeezing from offset 0 yields the first eight digest bytes.
    EXPECT_EQ(cpu::Squeeze64(state, cpu::kSHA3256Rate, buffer, offset),
              BigEndian64(OpenSSLDigest(EVP_sha3_256(), whole).data()));
  }
}

TEST(SHA3Test, SqueezingAcrossABlockMatchesShake256) {
  // SHAKE256 shares rate 136 and differs only in its first pad mark (0x1F): squeezing 160 bytes
  // crosses one permutation of the squeeze phase.
  const Bytes data = RandomBytes(50, 11);
  cpu::KeccakState state{};
  cpu::SpongeBuffer buffer{};
  uint64_t offset = 0;
  cpu::AbsorbVariable(state, cpu::kSHA3256Rate, buffer, offset, data);
  // Padding by hand: 0x1F at the current offset and 0x80 in the last rate byte, then one
  // permutation.
  buffer[offset] ^= 0x1F;
  buffer[cpu::kSHA3256Rate - 1] ^= 0x80;
  cpu::Permute(state, buffer, offset);
  Bytes squeezed;
  // Five squeezes give 160 bytes; the fifth runs from byte 128 past 136 and so needs a further
  // permutation.
  for (int i = 0; i < 5; ++i) {
    const std::array<uint8_t, 32> part = cpu::Squeeze256(state, cpu::kSHA3256Rate, buffer, offset);
    squeezed.insert(squeezed.end(), part.begin(), part.end());
  }
  EXPECT_EQ(squeezed, OpenSSLDigest(EVP_shake256(), data, squeezed.size()));
}

TEST(SHA3Test, DirectFormsMatchOpenSSL) {
  for (uint32_t seed : {0u, 1u, 2u, 3u}) {
    // Seed 0 gives the all-zero input.
    const std::array<uint8_t, 32> input = seed == 0 ? std::array<uint8_t, 32>{} : RandomBlock(seed);
    const Bytes bytes(input.begin(), input.end());
    const Bytes expected = OpenSSLDigest(EVP_sha3_256(), bytes);
    const std::array<uint8_t, 32> direct = cpu::SHA3Direct256(input);
    EXPECT_EQ(Bytes(direct.begin(), direct.end()), expected);
    EXPECT_EQ(cpu::SHA3Direct64(input), BigEndian64(direct.data()));
    // The direct and variable-length 64-bit forms agree on the same 32 bytes.
    EXPECT_EQ(cpu::SHA3Direct64(input), cpu::SHA3Variable64(bytes));
  }
}

// Every count of inputs hashed side by side, each state checked against OpenSSL: a lane mixed
// up with its neighbour or a state past the count written would show here.
TEST(SHA3Test, ParallelFormsMatchOpenSSLAtEveryCount) {
  for (int count = 0; count <= cpu::kParallelHashes; ++count) {
    SCOPED_TRACE("count " + std::to_string(count));
    std::array<std::array<uint8_t, 32>, cpu::kParallelHashes> inputs{};
    // Seeds 100 * count + i give each count its own inputs; slots at and past count stay zero.
    for (int i = 0; i < count; ++i) inputs[i] = RandomBlock(100 * count + i);
    std::array<std::array<uint8_t, 32>, cpu::kParallelHashes> digests{};
    std::array<uint64_t, cpu::kParallelHashes> short_digests{};
    // Only the first count outputs may be written; the rest must stay zero.
    cpu::SHA3Direct256Parallel(inputs.data(), count, digests.data());
    cpu::SHA3Direct64Parallel(inputs.data(), count, short_digests.data());
    for (int i = 0; i < cpu::kParallelHashes; ++i) {
      if (i >= count) {
        EXPECT_EQ(digests[i], (std::array<uint8_t, 32>{}));
        EXPECT_EQ(short_digests[i], 0u);
        continue;
      }
      const Bytes expected = OpenSSLDigest(EVP_sha3_256(), Bytes(inputs[i].begin(), inputs[i].end()));
      EXPECT_EQ(Bytes(digests[i].begin(), digests[i].end()), expected);
      EXPECT_EQ(short_digests[i], BigEndian64(expected.data()));
    }
  }
  // Messages of any length below the rate, side by side; a full block is refused.
  std::vector<Bytes> messages;
  for (size_t length : {0, 1, 31, 32, 33, 100, 135}) messages.push_back(RandomBytes(length, 7 + length));
  std::vector<const uint8_t*> inputs;
  std::vector<size_t> lengths;
  for (const Bytes& message : messages) {
    inputs.push_back(message.data());
    lengths.push_back(message.size());
  }
  std::array<uint64_t, cpu::kParallelHashes> digests{};
  // Message lengths run from 0 up to 135, one below the rate.
  cpu::SHA3Short64Parallel(inputs.data(), lengths.data(), static_cast<int>(messages.size()), digests.data());
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(digests[i], BigEndian64(OpenSSLDigest(EVP_sha3_256(), messages[i]).data())) << lengths[i];
  }
  const Bytes block(cpu::kSHA3256Rate, 1);
  const uint8_t* block_input = block.data();
  const size_t block_length = block.size();
  // A message of a full 136-byte block is refused with std::invalid_argument.
  EXPECT_THROW(cpu::SHA3Short64Parallel(&block_input, &block_length, 1, digests.data()), std::invalid_argument);
}

// The sponge steps index the 200-byte state and buffer by rate and offset: values that would
// reach past them are refused before anything is read or written.
TEST(SHA3Test, SpongeStepsRefuseRatesAndOffsetsOutsideTheState) {
  struct Case { uint64_t rate, offset; };
  // Rate 0, rates above 200 and offsets at or past the rate are all refused, including UINT64_MAX.
  for (const Case& c : std::vector<Case>{{0, 0}, {201, 0}, {1000, 0}, {136, 136}, {136, 500},
                                         {UINT64_MAX, 0}}) {
    cpu::KeccakState state{};
    cpu::SpongeBuffer buffer{};
    uint64_t offset = c.offset;
    const std::string text = "Sponge rate " + std::to_string(c.rate) + " or offset " +
                             std::to_string(c.offset) + " is outside the Keccak state";
    const std::vector<std::function<void()>> steps = {
        [&] { cpu::Absorb(state, c.rate, buffer, offset, std::array<uint8_t, 32>{}); },
        [&] { cpu::AbsorbVariable(state, c.rate, buffer, offset, Bytes(300, 1)); },
        [&] { cpu::Pad(state, c.rate, buffer, offset); },
        [&] { cpu::Squeeze256(state, c.rate, buffer, offset); },
        [&] { cpu::Squeeze64(state, c.rate, buffer, offset); },
    };
    // Each step must log and throw the same message and leave state and buffer untouched.
    for (const auto& step : steps) ExpectLoggedFailure<std::invalid_argument>(step, text, text);
    EXPECT_EQ(state, cpu::KeccakState{});
    EXPECT_EQ(buffer, cpu::SpongeBuffer{});
  }
  // The largest rate the state allows still works.
  cpu::KeccakState state{};
  cpu::SpongeBuffer buffer{};
  uint64_t offset = 0;
  // 450 bytes at rate 200 run two full blocks and leave 50 bytes in the buffer.
  cpu::AbsorbVariable(state, 200, buffer, offset, Bytes(450, 1));
  EXPECT_EQ(offset, 50u);
}

TEST(SHA3Test, KeccakFOfZeroState) {
  cpu::KeccakState state{};
  // Lanes 0, 1 and 24 cover both ends of the 25-lane state after one permutation.
  cpu::KeccakF(state);
  EXPECT_EQ(state[0], 0xf1258f7940e1dde7ULL);
  EXPECT_EQ(state[1], 0x84d5ccf933c0478aULL);
  EXPECT_EQ(state[24], 0xeaf1ff7b5ceca249ULL);
}

TEST(SHA3Test, ItemKeysAreSHA3OfKeyAndText) {
  const std::array<uint8_t, 32> key = RandomBlock(5);
  // An empty list gives an empty result.
  EXPECT_TRUE(ComputeSHA3256String({}, key).empty());
  // A long text before short ones: the reused buffer must not keep stale bytes. Texts that just fit
  // one block with the key (103 bytes) and just do not (104), and a batch large enough to be
  // shared by a team, not a multiple of eight.
  std::vector<std::string> texts = {std::string(300, 'x'), "doc-1", "", "doc-1", std::string(103, 'a'),
                                    std::string(104, 'b'), std::string(102, 'c')};
  // Every 97th text is 104 to 110 bytes, so texts needing more than one block appear throughout
  // the large batch.
  for (int i = 0; i < 5003; ++i) texts.push_back(i % 97 == 0 ? std::string(104 + i % 7, 'y') : "item-" + std::to_string(i));
  const std::vector<uint64_t> values = ComputeSHA3256String(texts, key);
  ASSERT_EQ(values.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    Bytes message(texts[i].begin(), texts[i].end());
    // The reference hashes the key followed by the text.
    message.insert(message.begin(), key.begin(), key.end());
    EXPECT_EQ(values[i], BigEndian64(OpenSSLDigest(EVP_sha3_256(), message).data())) << i;
  }
  // An empty text hashes the key alone, so it matches SHA3Direct64 of the key.
  EXPECT_EQ(values[2], cpu::SHA3Direct64(key));
  EXPECT_EQ(values[1], values[3]);
}

TEST(HMACTest, HMAC256EqualsSelectableSHA3_256AndOpenSSL) {
  const std::array<uint8_t, 32> key = RandomBlock(9);
  const Bytes key_bytes(key.begin(), key.end());
  for (size_t length : {0, 4, 200}) {
    const Bytes data = RandomBytes(length, 21);
    const std::array<uint8_t, 32> mac = ComputeHMAC256(key, data);
    EXPECT_EQ(Bytes(mac.begin(), mac.end()), ComputeHMAC(key_bytes, data, HMACMode::SHA3_256));
    uint8_t reference[32];
    // OpenSSL's one-shot HMAC with SHA3-256 over the same 32-byte key is the reference.
    HMAC(EVP_sha3_256(), key.data(), 32, data.data(), data.size(), reference, nullptr);
    EXPECT_EQ(Bytes(mac.begin(), mac.end()), Bytes(reference, reference + 32));
  }
}

TEST(HMACTest, EveryModeUsesItsDigest) {
  const struct {
    HMACMode mode;
    const EVP_MD* digest;
  } cases[] = {
      {HMACMode::SHA224, EVP_sha224()},     {HMACMode::SHA256, EVP_sha256()},
      {HMACMode::SHA384, EVP_sha384()},     {HMACMode::SHA512, EVP_sha512()},
      {HMACMode::SHA3_224, EVP_sha3_224()}, {HMACMode::SHA3_256, EVP_sha3_256()},
      {HMACMode::SHA3_384, EVP_sha3_384()}, {HMACMode::SHA3_512, EVP_sha3_512()},
  };
  const Bytes key = RandomBytes(7, 1);
  const Bytes data = {'r', 'a', 'n', 'g', 'e'};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    Bytes reference(EVP_MD_get_size(c.digest));
    HMAC(c.digest, key.data(), static_cast<int>(key.size()), data.data(), data.size(), reference.data(), nullptr);
    EXPECT_EQ(ComputeHMAC(key, data, c.mode), reference);
  }
  // An empty message still gives a full 32-byte SHA-256 tag.
  EXPECT_EQ(ComputeHMAC(key, {}, HMACMode::SHA256).size(), 32u);
}

TEST(HMACTest, RefusalsAreLoggedAndThrown) {
  const Bytes key = {0x5e, 0xc2, 0xe7, 0x00, 0x41};
  // An empty key is refused with a runtime_error whose logged text equals what() exactly.
  ExpectLoggedFailure<std::runtime_error>([] { ComputeHMAC({}, {1, 2}, HMACMode::SHA256); },
                                          "Failed to compute HMAC hash");
  ExpectLoggedFailure<std::invalid_argument>(
      [&] { ComputeHMAC(key, {1}, static_cast<HMACMode>(8)); }, "Unsupported HMAC mode",
      "Unsupported HMAC mode: 8");
  // The log may name the mode value but must carry no key bytes, neither raw nor as lowercase hex.
  const std::string log = ExpectLoggedFailure<std::invalid_argument>(
      [&] { ComputeHMAC(key, {1}, static_cast<HMACMode>(-1)); }, "Unsupported HMAC mode",
      "Unsupported HMAC mode: -1");
  EXPECT_EQ(log.find(std::string(key.begin(), key.end())), std::string::npos);
  EXPECT_EQ(log.find("5ec2e7"), std::string::npos);
  // SHA3Mode 4 lies outside the selectable modes and is refused with its value logged.
  ExpectLoggedFailure<std::invalid_argument>([] { ComputeSHA3({1}, static_cast<SHA3Mode>(4)); },
                                             "Invalid SHA3 mode", "Invalid SHA3 mode: 4");
}

TEST(SHA3Test, SelectableDigestsMatchOpenSSL) {
  const Bytes data = RandomBytes(77, 4);
  // Each selectable mode must match OpenSSL's digest of the same size over the same 77 bytes.
  EXPECT_EQ(ComputeSHA3(data, SHA3Mode::SHA3_224), OpenSSLDigest(EVP_sha3_224(), data));
  EXPECT_EQ(ComputeSHA3(data, SHA3Mode::SHA3_256), OpenSSLDigest(EVP_sha3_256(), data));
  EXPECT_EQ(ComputeSHA3(data, SHA3Mode::SHA3_384), OpenSSLDigest(EVP_sha3_384(), data));
  EXPECT_EQ(ComputeSHA3(data, SHA3Mode::SHA3_512), OpenSSLDigest(EVP_sha3_512(), data));
}

}  // namespace
}  // namespace ombrix_encrypted_index::internal::cryptography
