/*
 * Hashes a byte stream incrementally: Update gathers input in a 64-byte buffer and runs Compress
 * whenever it fills, folding the block into eight 32-bit state words. HexDigest sends the padding
 * through the same Update, then prints the state. How the input is split among Update calls does
 * not change the digest. An object serves one message, since nothing resets the state.
 */
#ifndef VORN_TESTS_CPP_SHA256_H
#define VORN_TESTS_CPP_SHA256_H

// SHA-256 (FIPS 180-4), enough to hash test results the way scripts/verify.py
// does with hashlib: bytes in, lowercase hex out. Speed is no concern here.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace vorn::test {

class Sha256 {
 public:
  void Update(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    length += size;
    while (size > 0) {
      // filled is below 64 here, so take is at least 1 and the loop ends. With 60 bytes held and
      // 10 given, the passes take 4, then 6.
      const std::size_t take = std::min(size, sizeof block - filled);
      std::memcpy(block + filled, bytes, take);
      filled += take;
      bytes += take;
      size -= take;
      if (filled == sizeof block) {
        Compress();
        filled = 0;
      }
    }
  }

  // Pads and returns the digest; the object is spent afterwards.
  std::string HexDigest() {
    // Read before padding, because Update counts the padding bytes in length too.
    const std::uint64_t bits = length * 8;
    const unsigned char one = 0x80, zero = 0;
    // A 55-byte message reaches 56 with this byte alone; a 56-byte one reaches 57, so its zeros
    // run on into another block.
    Update(&one, 1);
    while (filled != 56) Update(&zero, 1);
    unsigned char big_endian_length[8];
    for (int i = 0; i < 8; ++i) big_endian_length[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    // Brings filled to 64, so this call compresses the last block.
    Update(big_endian_length, 8);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (std::uint32_t word : state)
      for (int shift = 28; shift >= 0; shift -= 4) hex += kHex[(word >> shift) & 15];
    return hex;
  }

 private:
  // n must be 1 to 31: a shift by 32 is undefined.
  static std::uint32_t Rotr(std::uint32_t x, int n) { return x >> n | x << (32 - n); }

  void Compress() {
    static constexpr std::uint32_t kRound[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    std::uint32_t w[64];
    // Big-endian on any host: padded "abc" gives w[0] = 0x61626380.
    for (int t = 0; t < 16; ++t)
      w[t] = std::uint32_t(block[4 * t]) << 24 | std::uint32_t(block[4 * t + 1]) << 16 |
             std::uint32_t(block[4 * t + 2]) << 8 | std::uint32_t(block[4 * t + 3]);
    for (int t = 16; t < 64; ++t) {
      const std::uint32_t s0 = Rotr(w[t - 15], 7) ^ Rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const std::uint32_t s1 = Rotr(w[t - 2], 17) ^ Rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
      const std::uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[t] + w[t];
      const std::uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // Shifted from h upwards, so each variable is copied before it is overwritten.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    const std::uint32_t out[8] = {a, b, c, d, e, f, g, h};
    for (int i = 0; i < 8; ++i) state[i] += out[i];
  }

  std::array<std::uint32_t, 8> state = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  // Only the first filled bytes are meaningful.
  unsigned char block[64];
  std::size_t filled = 0;
  std::uint64_t length = 0;  // bytes so far
};

}  // namespace vorn::test

#endif
