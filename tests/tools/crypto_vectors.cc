// Runs the cryptographic primitives on inputs given as JSON, for comparison with independent
// implementations. Reads one JSON command per line on stdin and prints one JSON result per line:
//   {"op": "sha3_256", "data": hex}                 -> {"digest": hex, "sha3_64": "<decimal>"}
//   {"op": "sha3_direct", "data": hex (32 bytes)}   -> {"digest": hex, "sha3_64": "<decimal>"}
//   {"op": "hmac256", "key": hex (32 bytes), "data": hex}  -> {"mac": hex}
//   {"op": "hmac", "mode": n, "key": hex, "data": hex}     -> {"mac": hex}
//   {"op": "item_keys", "key": hex (32 bytes), "texts": [..]} -> {"values": ["<decimal>", ..]}
//   {"op": "encrypt", "key": hex, "plaintext": hex}        -> {"blob": hex}
//   {"op": "decrypt", "key": hex, "blob": hex}             -> {"plaintext": hex}
//   {"op": "encrypt_batch", "key": hex, "cols": n, "rows": [hex, ..]} -> {"rows": [hex, ..]}
//   {"op": "decrypt_batch", "key": hex, "cols": n, "rows": [hex, ..]} -> {"rows": [hex, ..]}
// A failure prints {"error": "<exception text>"}.
#include <openssl/evp.h>

#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "crypto/aes_gcm.h"
#include "crypto/sha3.h"
#include "tools/hex.h"

namespace {

namespace crypto = ombrix_encrypted_index::internal::cryptography;
using Bytes = std::vector<uint8_t>;
using nlohmann::json;

using ombrix_test_tools::FromHex;
using ombrix_test_tools::ToHex;
constexpr auto Block32 = ombrix_test_tools::Bytes32FromHex;

ombrix::Array2D<uint8_t> Matrix(const json& rows, uint64_t cols) {
  Bytes flat;
  for (const json& row : rows) {
    const Bytes bytes = FromHex(row.get<std::string>());
    if (bytes.size() != cols) throw std::invalid_argument("row width differs from cols");
    flat.insert(flat.end(), bytes.begin(), bytes.end());
  }
  ombrix::Array2D<uint8_t> matrix(rows.size(), cols);
  matrix.data = std::move(flat);
  return matrix;
}

json Rows(const ombrix::Array2D<uint8_t>& matrix) {
  json rows = json::array();
  for (uint64_t row = 0; row < matrix.rows; ++row) {
    rows.push_back(ToHex(Bytes(matrix.row(row), matrix.row(row) + matrix.cols)));
  }
  return rows;
}

json Run(const json& command) {
  namespace cpu = crypto::cpu;
  const std::string op = command.at("op");
  if (op == "sha3_256") {
    const Bytes data = FromHex(command.at("data"));
    cpu::KeccakState state{};
    cpu::SpongeBuffer buffer{};
    uint64_t offset = 0;
    cpu::AbsorbVariable(state, cpu::kSHA3256Rate, buffer, offset, data);
    cpu::Pad(state, cpu::kSHA3256Rate, buffer, offset);
    return {{"digest", ToHex(cpu::Squeeze256(state, cpu::kSHA3256Rate, buffer, offset))},
            {"sha3_64", std::to_string(cpu::SHA3Variable64(data))}};
  }
  if (op == "sha3_direct") {
    const std::array<uint8_t, 32> input = Block32(command.at("data"));
    return {{"digest", ToHex(cpu::SHA3Direct256(input))},
            {"sha3_64", std::to_string(cpu::SHA3Direct64(input))}};
  }
  if (op == "hmac256") {
    return {{"mac", ToHex(crypto::ComputeHMAC256(Block32(command.at("key")), FromHex(command.at("data"))))}};
  }
  if (op == "hmac") {
    return {{"mac", ToHex(crypto::ComputeHMAC(FromHex(command.at("key")), FromHex(command.at("data")),
                                              static_cast<crypto::HMACMode>(command.at("mode").get<int32_t>())))}};
  }
  if (op == "item_keys") {
    json values = json::array();
    for (uint64_t value : crypto::ComputeSHA3256String(command.at("texts"), Block32(command.at("key")))) {
      values.push_back(std::to_string(value));
    }
    return {{"values", values}};
  }
  if (op == "encrypt") {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                             EVP_CIPHER_CTX_free);
    std::string error;
    return {{"blob", ToHex(crypto::Encrypt(FromHex(command.at("plaintext")), Block32(command.at("key")),
                                           context.get(), error))}};
  }
  if (op == "decrypt") {
    std::string error;
    return {{"plaintext", ToHex(crypto::Decrypt<Bytes>(FromHex(command.at("blob")), Block32(command.at("key")), error))}};
  }
  if (op == "encrypt_batch" || op == "decrypt_batch") {
    const ombrix::Array2D<uint8_t> input = Matrix(command.at("rows"), command.at("cols"));
    const std::array<uint8_t, 32> key = Block32(command.at("key"));
    return {{"rows", Rows(op == "encrypt_batch" ? crypto::EncryptBatch(input, key)
                                                : crypto::DecryptBatch(input, key))}};
  }
  throw std::invalid_argument("unknown op: " + op);
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    json result;
    try {
      result = Run(json::parse(line));
    } catch (const std::exception& failure) {
      result = {{"error", failure.what()}};
    }
    std::cout << result.dump() << std::endl;
  }
  return 0;
}
