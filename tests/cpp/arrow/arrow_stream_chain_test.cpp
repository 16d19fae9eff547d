// The chain of Arrow C streams: parts read in order, each released as it
// ends or with the chain, the schema answered after the end, and a part's
// error prefixed with its label and repeated. The parts are small fake
// streams that count their batches and releases. Deliberately not here:
// chains of real scans (tests/python/test_dataset.py).
#include "drux_v2/arrow/arrow_stream_chain.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace drux {
namespace {

struct Fake {
  int batches = 0;     // handed out before the end
  int fail_at = -1;    // get_next fails here with EIO
  int* released = nullptr;
  int served = 0;
};

int fake_schema(ArrowArrayStream*, ArrowSchema* out) {
  *out = ArrowSchema{};
  out->format = "+s";
  out->release = [](ArrowSchema* s) { s->release = nullptr; };
  return 0;
}

int fake_next(ArrowArrayStream* stream, ArrowArray* out) {
  auto* fake = static_cast<Fake*>(stream->private_data);
  if (fake->served == fake->fail_at) return EIO;
  *out = ArrowArray{};
  if (fake->served == fake->batches) return 0;  // the end: a released array
  out->length = ++fake->served;
  out->release = [](ArrowArray* a) { a->release = nullptr; };
  return 0;
}

const char* fake_error(ArrowArrayStream*) { return "block 3 is damaged"; }

void fake_release(ArrowArrayStream* stream) {
  auto* fake = static_cast<Fake*>(stream->private_data);
  ++*fake->released;
  stream->release = nullptr;
}

ChainPart part(Fake& fake, std::string label) {
  ChainPart p;
  p.stream = ArrowArrayStream{fake_schema, fake_next, fake_error, fake_release, &fake};
  p.label = std::move(label);
  return p;
}

// The lengths of the batches read until the end or an error (returned as -errno).
std::vector<int> drain(ArrowArrayStream& chain) {
  std::vector<int> lengths;
  while (true) {
    ArrowArray batch;
    const int code = chain.get_next(&chain, &batch);
    if (code != 0) {
      lengths.push_back(-code);
      return lengths;
    }
    if (!batch.release) return lengths;
    lengths.push_back(static_cast<int>(batch.length));
    batch.release(&batch);
  }
}

TEST(StreamChain, ReadsThePartsInOrderAndReleasesEachAtItsEnd) {
  int released = 0;
  Fake a{2, -1, &released}, empty{0, -1, &released}, c{1, -1, &released};
  std::vector<ChainPart> parts;
  parts.push_back(part(a, "a"));
  parts.push_back(part(empty, "b"));
  parts.push_back(part(c, "c"));
  ArrowArrayStream chain;
  export_stream_chain(std::move(parts), &chain);
  EXPECT_EQ(drain(chain), (std::vector<int>{1, 2, 1}));
  EXPECT_EQ(released, 2);  // the last part stays to answer get_schema
  ArrowSchema schema;
  ASSERT_EQ(chain.get_schema(&chain, &schema), 0);
  EXPECT_STREQ(schema.format, "+s");
  schema.release(&schema);
  EXPECT_EQ(drain(chain), std::vector<int>{});  // the end repeats
  chain.release(&chain);
  EXPECT_EQ(released, 3);
  EXPECT_EQ(chain.release, nullptr);
}

TEST(StreamChain, AnErrorNamesItsPartAndRepeats) {
  int released = 0;
  Fake a{1, -1, &released}, broken{3, 1, &released}, never{1, -1, &released};
  std::vector<ChainPart> parts;
  parts.push_back(part(a, "first.drux"));
  parts.push_back(part(broken, "second.drux"));
  parts.push_back(part(never, "third.drux"));
  ArrowArrayStream chain;
  export_stream_chain(std::move(parts), &chain);
  EXPECT_EQ(drain(chain), (std::vector<int>{1, 1, -EIO}));
  EXPECT_STREQ(chain.get_last_error(&chain), "second.drux: block 3 is damaged");
  EXPECT_EQ(drain(chain), std::vector<int>{-EIO});
  EXPECT_EQ(never.served, 0);
  chain.release(&chain);  // released half-read: every part goes
  EXPECT_EQ(released, 3);
}

}  // namespace
}  // namespace drux
