#include "digest.h"

#include <cstring>

namespace kestrel::collector {
namespace {

inline uint32_t Rotl32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t Rotr32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint64_t Rotr64(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

inline uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline uint64_t Be64(const uint8_t* p) { return uint64_t(Be32(p)) << 32 | Be32(p + 4); }
inline void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void PutBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
inline void PutBe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (56 - 8 * i));
}

// Block buffering shared by the four digests: whole blocks of the input go
// straight to `block`, the rest waits in `buf` for the next call.
template <size_t kBlock, class F>
void Feed(uint8_t (&buf)[kBlock], size_t& used, uint64_t& total, const void* data, size_t len,
          F block) {
  auto p = static_cast<const uint8_t*>(data);
  total += len;
  if (used > 0) {
    size_t take = kBlock - used < len ? kBlock - used : len;
    std::memcpy(buf + used, p, take);
    used += take, p += take, len -= take;
    if (used < kBlock) return;
    block(buf);
    used = 0;
  }
  for (; len >= kBlock; p += kBlock, len -= kBlock) block(p);
  std::memcpy(buf, p, len);
  used = len;
}

// Appends the 0x80 byte and zeros so that `len_bytes` bytes remain in the
// last block for the message length, which the caller writes at the end.
template <size_t kBlock, class F>
void Pad(uint8_t (&buf)[kBlock], size_t used, size_t len_bytes, F block) {
  buf[used++] = 0x80;
  if (used > kBlock - len_bytes) {
    std::memset(buf + used, 0, kBlock - used);
    block(buf);
    used = 0;
  }
  std::memset(buf + used, 0, kBlock - used);
}

constexpr uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr uint64_t kSha512K[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

// MD5 sines table T[i] = floor(2^32 |sin(i+1)|).
constexpr uint32_t kMd5T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

}  // namespace

std::string Hex(const uint8_t* data, size_t len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * len, '0');
  for (size_t i = 0; i < len; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xF];
  }
  return out;
}

// ---- MD5 ----

Md5::Md5() : h_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476} {}

// The four rounds are written out, each step with its constant index, so
// that the compiler keeps the state in registers and needs no branches.
#define MD5_STEP(F, a, b, c, d, k, s, i) a = b + Rotl32(a + F(b, c, d) + m[k] + kMd5T[i], s)
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

void Md5::Block(const uint8_t* p) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = Le32(p + 4 * i);
  uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3];
  for (int i = 0; i < 16; i += 4) {
    MD5_STEP(MD5_F, a, b, c, d, i, 7, i);
    MD5_STEP(MD5_F, d, a, b, c, i + 1, 12, i + 1);
    MD5_STEP(MD5_F, c, d, a, b, i + 2, 17, i + 2);
    MD5_STEP(MD5_F, b, c, d, a, i + 3, 22, i + 3);
  }
  for (int i = 16; i < 32; i += 4) {
    MD5_STEP(MD5_G, a, b, c, d, (5 * i + 1) & 15, 5, i);
    MD5_STEP(MD5_G, d, a, b, c, (5 * i + 6) & 15, 9, i + 1);
    MD5_STEP(MD5_G, c, d, a, b, (5 * i + 11) & 15, 14, i + 2);
    MD5_STEP(MD5_G, b, c, d, a, (5 * i + 16) & 15, 20, i + 3);
  }
  for (int i = 32; i < 48; i += 4) {
    MD5_STEP(MD5_H, a, b, c, d, (3 * i + 5) & 15, 4, i);
    MD5_STEP(MD5_H, d, a, b, c, (3 * i + 8) & 15, 11, i + 1);
    MD5_STEP(MD5_H, c, d, a, b, (3 * i + 11) & 15, 16, i + 2);
    MD5_STEP(MD5_H, b, c, d, a, (3 * i + 14) & 15, 23, i + 3);
  }
  for (int i = 48; i < 64; i += 4) {
    MD5_STEP(MD5_I, a, b, c, d, (7 * i) & 15, 6, i);
    MD5_STEP(MD5_I, d, a, b, c, (7 * i + 7) & 15, 10, i + 1);
    MD5_STEP(MD5_I, c, d, a, b, (7 * i + 14) & 15, 15, i + 2);
    MD5_STEP(MD5_I, b, c, d, a, (7 * i + 21) & 15, 21, i + 3);
  }
  h_[0] += a, h_[1] += b, h_[2] += c, h_[3] += d;
}

void Md5::Update(const void* data, size_t len) {
  Feed(buf_, used_, total_, data, len, [this](const uint8_t* p) { Block(p); });
}

std::array<uint8_t, Md5::kSize> Md5::Finish() {
  const uint64_t bits = total_ * 8;
  Pad(buf_, used_, 8, [this](const uint8_t* p) { Block(p); });
  for (int i = 0; i < 8; ++i) buf_[56 + i] = uint8_t(bits >> (8 * i));
  Block(buf_);
  std::array<uint8_t, kSize> out;
  for (int i = 0; i < 4; ++i) PutLe32(out.data() + 4 * i, h_[i]);
  return out;
}

// ---- SHA-1 ----

Sha1::Sha1() : h_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0} {}

void Sha1::Block(const uint8_t* p) {
  // The message schedule lives in a ring of 16 words, expanded as the
  // steps need it.
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = Be32(p + 4 * i);
  uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
  // One loop per round function, unrolled so that each step's word index is
  // a constant; five steps per pass rotate the roles of the five words
  // instead of moving them.
#define SHA1_W(i)                  \
  ((i) < 16 ? x[(i)]               \
            : (x[(i)&15] = Rotl32( \
                   x[((i) + 13) & 15] ^ x[((i) + 8) & 15] ^ x[((i) + 2) & 15] ^ x[(i)&15], 1)))
#define SHA1_STEP(f, k, a, b, c, d, e, i)      \
  do {                                         \
    e += Rotl32(a, 5) + (f) + (k) + SHA1_W(i); \
    b = Rotl32(b, 30);                         \
  } while (0)
#define SHA1_FIVE(F, k, i)                        \
  SHA1_STEP(F(b, c, d), k, a, b, c, d, e, i);     \
  SHA1_STEP(F(a, b, c), k, e, a, b, c, d, i + 1); \
  SHA1_STEP(F(e, a, b), k, d, e, a, b, c, i + 2); \
  SHA1_STEP(F(d, e, a), k, c, d, e, a, b, i + 3); \
  SHA1_STEP(F(c, d, e), k, b, c, d, e, a, i + 4)
#define SHA1_CH(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define SHA1_PARITY(x, y, z) ((x) ^ (y) ^ (z))
#define SHA1_MAJ(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
#pragma GCC unroll 4
  for (int i = 0; i < 20; i += 5) {
    SHA1_FIVE(SHA1_CH, 0x5a827999u, i);
  }
#pragma GCC unroll 4
  for (int i = 20; i < 40; i += 5) {
    SHA1_FIVE(SHA1_PARITY, 0x6ed9eba1u, i);
  }
#pragma GCC unroll 4
  for (int i = 40; i < 60; i += 5) {
    SHA1_FIVE(SHA1_MAJ, 0x8f1bbcdcu, i);
  }
#pragma GCC unroll 4
  for (int i = 60; i < 80; i += 5) {
    SHA1_FIVE(SHA1_PARITY, 0xca62c1d6u, i);
  }
  h_[0] += a, h_[1] += b, h_[2] += c, h_[3] += d, h_[4] += e;
}

void Sha1::Update(const void* data, size_t len) {
  Feed(buf_, used_, total_, data, len, [this](const uint8_t* p) { Block(p); });
}

std::array<uint8_t, Sha1::kSize> Sha1::Finish() {
  const uint64_t bits = total_ * 8;
  Pad(buf_, used_, 8, [this](const uint8_t* p) { Block(p); });
  PutBe64(buf_ + 56, bits);
  Block(buf_);
  std::array<uint8_t, kSize> out;
  for (int i = 0; i < 5; ++i) PutBe32(out.data() + 4 * i, h_[i]);
  return out;
}

// ---- SHA-256 ----

Sha256::Sha256()
    : h_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

void Sha256::Block(const uint8_t* p) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) w[i] = Be32(p + 4 * i);
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = Rotr32(w[i - 15], 7) ^ Rotr32(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = Rotr32(w[i - 2], 17) ^ Rotr32(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t t1 = h + (Rotr32(e, 6) ^ Rotr32(e, 11) ^ Rotr32(e, 25)) + ((e & f) ^ (~e & g)) +
                  kSha256K[i] + w[i];
    uint32_t t2 = (Rotr32(a, 2) ^ Rotr32(a, 13) ^ Rotr32(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
  }
  h_[0] += a, h_[1] += b, h_[2] += c, h_[3] += d, h_[4] += e, h_[5] += f, h_[6] += g, h_[7] += h;
}

void Sha256::Update(const void* data, size_t len) {
  Feed(buf_, used_, total_, data, len, [this](const uint8_t* p) { Block(p); });
}

std::array<uint8_t, Sha256::kSize> Sha256::Finish() {
  const uint64_t bits = total_ * 8;
  Pad(buf_, used_, 8, [this](const uint8_t* p) { Block(p); });
  PutBe64(buf_ + 56, bits);
  Block(buf_);
  std::array<uint8_t, kSize> out;
  for (int i = 0; i < 8; ++i) PutBe32(out.data() + 4 * i, h_[i]);
  return out;
}

// ---- SHA-512 ----

Sha512::Sha512()
    : h_{0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
         0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179} {}

void Sha512::Block(const uint8_t* p) {
  uint64_t w[80];
  for (int i = 0; i < 16; ++i) w[i] = Be64(p + 8 * i);
  for (int i = 16; i < 80; ++i) {
    uint64_t s0 = Rotr64(w[i - 15], 1) ^ Rotr64(w[i - 15], 8) ^ (w[i - 15] >> 7);
    uint64_t s1 = Rotr64(w[i - 2], 19) ^ Rotr64(w[i - 2], 61) ^ (w[i - 2] >> 6);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint64_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
  for (int i = 0; i < 80; ++i) {
    uint64_t t1 = h + (Rotr64(e, 14) ^ Rotr64(e, 18) ^ Rotr64(e, 41)) + ((e & f) ^ (~e & g)) +
                  kSha512K[i] + w[i];
    uint64_t t2 = (Rotr64(a, 28) ^ Rotr64(a, 34) ^ Rotr64(a, 39)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
  }
  h_[0] += a, h_[1] += b, h_[2] += c, h_[3] += d, h_[4] += e, h_[5] += f, h_[6] += g, h_[7] += h;
}

void Sha512::Update(const void* data, size_t len) {
  Feed(buf_, used_, total_, data, len, [this](const uint8_t* p) { Block(p); });
}

std::array<uint8_t, Sha512::kSize> Sha512::Finish() {
  // The length field is 128 bits; a byte count in 64 bits gives its high
  // part as the top three bits that the multiplication by 8 shifts out.
  const uint64_t bits_lo = total_ << 3, bits_hi = total_ >> 61;
  Pad(buf_, used_, 16, [this](const uint8_t* p) { Block(p); });
  PutBe64(buf_ + 112, bits_hi);
  PutBe64(buf_ + 120, bits_lo);
  Block(buf_);
  std::array<uint8_t, kSize> out;
  for (int i = 0; i < 8; ++i) PutBe64(out.data() + 8 * i, h_[i]);
  return out;
}

}  // namespace kestrel::collector
