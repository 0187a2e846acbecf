#include "crypto/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrel::crypto {
namespace {

std::string Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.HexDigest();
}

// A sink that takes a fixed number of bytes and then refuses.
struct Sink : Writer {
  std::string got;
  size_t limit = SIZE_MAX;
  Status Write(std::string_view data) override {
    if (got.size() + data.size() > limit) return Fail("no space left on device");
    got.append(data);
    return {};
  }
};

// Small writes (encrypted chunks) and pieces larger than a batch, from one
// buffer filled again after each write: the sink gets every byte in order
// at once (a full disk is said by the write that met it), and the digest
// is theirs.
TEST(BatchedHashingWriter, EveryByteInOrderAndItsDigest) {
  Sink sink;
  BatchedHashingWriter w(sink);
  std::string buffer, all;
  const size_t sizes[] = {
      65552, 65552, 3, BatchedHashingWriter::kBatch - 1, 65552, 1, 3 << 20, 65552, 17, 0, 65552};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    buffer.assign(sizes[i], static_cast<char>('a' + i));
    for (size_t k = 0; k < buffer.size(); k += 1000) buffer[k] = static_cast<char>(k + i);
    all += buffer;
    ASSERT_TRUE(w.Write(buffer).has_value());
    buffer.assign(buffer.size(), '#');
    EXPECT_EQ(sink.got.size(), all.size());
  }
  EXPECT_EQ(sink.got, all);
  EXPECT_EQ(w.hash().HexDigest(), Hex(all));
  EXPECT_EQ(w.hash().size(), all.size());
}

// A piece the sink refused is not hashed: the digest is that of what it took.
TEST(BatchedHashingWriter, RefusedBatchIsNotHashed) {
  Sink sink;
  sink.limit = BatchedHashingWriter::kBatch + 10;
  BatchedHashingWriter w(sink);
  const std::string piece(600 << 10, 'x');
  Status s;
  for (int i = 0; i < 6 && s; ++i) s = w.Write(piece);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(w.hash().HexDigest(), Hex(sink.got));
  EXPECT_EQ(w.hash().size(), sink.got.size());
}

}  // namespace
}  // namespace kestrel::crypto
