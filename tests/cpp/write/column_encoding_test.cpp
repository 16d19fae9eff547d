// One column of one chunk: which encoding it gets, the payload bytes, its
// statistics and membership filter, and the counter blocks of encryption.
// Small columns are encoded through encode_column_chunk and checked against
// literal bytes and bits, and the encoding trials against the encoders'
// actual output sizes.
// Deliberately not here: the codecs' own layouts (int_codecs_test,
// string_codec_test, nested_codec_test) and the block compression around
// the payload (block_compressor_test).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "drux_v2/write/column_block.h"
#include "drux_v2/format/int_codecs.h"
#include "drux_v2/format/nested_codec.h"
#include "drux_v2/format/string_codec.h"

namespace drux {
namespace {

// The extremes of int64_t: scale_float saturates to them, and the encoding cases use them where a
// difference has to wrap around modulo 2^64.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Wraps each cell in its own one-cell Row, so the cells become column 0 with one row per cell, in
// order; the cells are moved out of the argument.
std::vector<Row> single_column(std::vector<KVal> cells) {
  std::vector<Row> rows;
  for (KVal& cell : cells) rows.push_back(Row{std::move(cell)});
  return rows;
}

// Each call gets a fresh ColumnScratch and ColumnChunk, so nothing carries over between encodes;
// `c` picks which cell of each row is read, and chunk_index only matters for the encryption tests,
// where it changes the keystream.
ColumnChunk encode(const KColumn& column, const std::vector<Row>& rows, std::size_t c = 0,
                   std::uint64_t chunk_index = 0) {
  ColumnScratch scratch;
  ColumnChunk out;
  encode_column_chunk(column, rows, c, chunk_index, scratch, out);
  return out;
}

std::vector<KVal> ints(std::initializer_list<std::int64_t> values) {
  std::vector<KVal> cells;
  for (std::int64_t v : values) cells.push_back(KVal::Int(v));
  return cells;
}

// Reads the filter as 64-bit words, with bit i in word i / 64 at position i % 64, least
// significant first, and returns the set indices in ascending order; bit 322, for example, is bit
// 2 of word 5.
std::vector<unsigned> set_bits(const BloomFilter& bloom) {
  std::vector<unsigned> bits;
  for (unsigned i = 0; i < kBloomBits; ++i) {
    if ((bloom[i / 64] >> (i % 64)) & 1) bits.push_back(i);
  }
  return bits;
}

// ---- Float scaling ---------------------------------------------------------

TEST(FloatScaling, FourDecimalPlacesRoundedHalfAwayFromZeroAndSaturated) {
  // Each case expects the value times 10000 rounded to an integer; NaN gives 0, and overflow in
  // either direction clamps to kMax or kMin.
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    std::int64_t expected;
  } cases[] = {
      {1.5, 15000},
      {2.25, 22500},
      {0.00004, 0},
      {0.00005, 1},   // product exactly 0.5
      {-0.00005, -1},
      {0.00015, 1},   // product 1.4999999999999998
      {std::nan(""), 0},
      {inf, kMax},
      {-inf, kMin},
      {9.3e14, kMax},   // product passes the largest double below 2^63
      {-9.3e14, kMin},
      {922337203685477.0, 9223372036854769664},  // below the saturation bound
  };
  // The last case's expected value is a multiple of 1024, the spacing of doubles just below 2^63,
  // because the product 9223372036854770000 rounds to the nearest double before conversion.
  for (const auto& c : cases) EXPECT_EQ(scale_float(c.value), c.expected) << c.value;
}

// ---- Integer encoding choice -------------------------------------------------

TEST(IntegerEncodingChoice, ArithmeticSequencesShortFramesAndCheapestTrial) {
  // ConstantDelta is picked whenever every consecutive difference is the same, taken modulo 2^64;
  // a single value or any pair trivially qualifies. Other inputs go to the cheapest trial.
  struct Case {
    std::vector<std::int64_t> values;
    Encoding expected;
  } cases[] = {
      {{5}, Encoding::ConstantDelta},
      {{0, kMin}, Encoding::ConstantDelta},  // any two values
      {{1, 2, 3}, Encoding::ConstantDelta},
      {{5, 5, 5}, Encoding::ConstantDelta},
      {{kMax, kMin, kMin + 1}, Encoding::ConstantDelta},  // wrap-around difference +1
      {{1, 2, 4}, Encoding::FrameOfReference},            // R 7, D 3, F 3: ties go to FOR
      {{0, 5000000000, 1}, Encoding::Delta},              // FOR ruled out; R 11 = D 11 goes to delta
      {{1000000, 1000000, 1000000, 1000000, 1000000, 0}, Encoding::RunLength},
      {{0, 1000, 2000, 3000, 5000000000}, Encoding::Delta},
      // A range of exactly 32 bits still allows frame of reference; one more rules it out.
      {{0, 0xFFFFFFFF, 0x80000000, 0xFFFFFFFE, 0x80000001, 0xFFFFFFFD, 0x80000002, 0xFFFFFFFC},
       Encoding::FrameOfReference},
      {{0, 0x100000000, 0x80000000, 0xFFFFFFFE, 0x80000001, 0xFFFFFFFD, 0x80000002, 0xFFFFFFFC}, Encoding::Delta},
  };
  // PrintToString puts the whole failing sequence in the message, because several cases share one
  // expected encoding.
  for (const auto& c : cases) {
    EXPECT_EQ(choose_int_encoding(c.values), c.expected) << ::testing::PrintToString(c.values);
  }
}

// The sizes that choose the encoding must be the real output lengths of encode_rle_int,
// encode_delta_int and encode_for; otherwise the choice would rest on wrong numbers.
TEST(IntegerEncodingChoice, TrialSizesMatchTheEncodersOutput) {
  const std::vector<std::vector<std::int64_t>> sequences = {
      {1, 2, 4},
      {7, 7, 7, 1},
      {0, 5000000000, 1},
      {kMax, kMin, 0, -1},
      {-64, 63, -65, 64, 8191, -8192},
      {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 9},
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 100},
  };
  for (const auto& v : sequences) {
    IntTrialSizes s = int_trial_sizes(v);
    EXPECT_EQ(s.rle, encode_rle_int(v).size()) << ::testing::PrintToString(v);
    EXPECT_EQ(s.delta, encode_delta_int(v).size()) << ::testing::PrintToString(v);
    // The range is computed in uint64_t so that kMax minus kMin gives 2^64 - 1 instead of
    // overflowing signed arithmetic.
    std::uint64_t range = static_cast<std::uint64_t>(*std::max_element(v.begin(), v.end())) -
                          static_cast<std::uint64_t>(*std::min_element(v.begin(), v.end()));
    // Frame of reference is only tried for a range of at most 32 bits; beyond that its trial size
    // is SIZE_MAX, so it can never be the cheapest.
    if (range <= 0xFFFFFFFF) {
      EXPECT_EQ(s.for_, encode_for(v).size()) << ::testing::PrintToString(v);
    } else {
      EXPECT_EQ(s.for_, std::numeric_limits<std::size_t>::max()) << ::testing::PrintToString(v);
    }
  }
}

// For {1, 2, 4}, delta and frame of reference both cost 3 bytes and run-length costs 7, which is
// why the choice test expects FrameOfReference there.
TEST(IntegerEncodingChoice, TrialSizesOfTheDocumentedExample) {
  IntTrialSizes s = int_trial_sizes(std::vector<std::int64_t>{1, 2, 4});
  EXPECT_EQ(s.rle, 7u);
  EXPECT_EQ(s.delta, 3u);
  EXPECT_EQ(s.for_, 3u);
}

// ---- Payloads by column type -------------------------------------------------

TEST(ColumnPayload, IntegerAndFloatColumnsCarryTheChosenEncoding) {
  // Integers in these payloads are zigzag varints: 1 becomes 0x02, -4 becomes 0x07, and 5 becomes
  // 0x0A. In {1, 2, 4} under frame of reference, the minimum 1 (0x02) and a width of 2 bits are
  // followed by the offsets 0, 1 and 3, packed least significant first into 0x34.
  struct Case {
    ColType type;
    std::vector<KVal> cells;
    Encoding encoding;
    ByteBuffer payload;
  } cases[] = {
      {ColType::Int, ints({1, 2, 3}), Encoding::ConstantDelta, {0x02, 0x02}},
      {ColType::Int, ints({5, 5, 5}), Encoding::ConstantDelta, {0x0A, 0x00}},
      {ColType::Int, ints({1, 2, 4}), Encoding::FrameOfReference, {0x02, 0x02, 0x34}},
      {ColType::Int, ints({7, 7, 7, 7, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 7}),
       Encoding::RunLength, {0x03, 0x04, 0x0E, 0x17, 0x02, 0x01, 0x0E}},
      // Nulls and other variants read as 0 in an integer column.
      {ColType::Int, {KVal::Int(4), KVal::Null(), KVal::Str("9")}, Encoding::Delta, {0x08, 0x07, 0x00}},
      // 15000 and 22500: constant delta of 15000 and 7500 behind the marker.
      {ColType::Float, {KVal::Float(1.5), KVal::Float(2.25)}, Encoding::ConstantDelta,
       {0xFE, 0x04, 0xB0, 0xEA, 0x01, 0x98, 0x75}},
      {ColType::Float, {KVal::Float(0.00004), KVal::Float(0.00005), KVal::Float(0.00015)}, Encoding::FrameOfReference,
       {0xFE, 0x04, 0x00, 0x01, 0x06}},
      // Int cells take their value, Nulls 0: 20000, 0, 1, 1.
      {ColType::Float, {KVal::Int(2), KVal::Null(), KVal::Float(0.0001), KVal::Float(0.0001)}, Encoding::Delta,
       {0xFE, 0x04, 0xC0, 0xB8, 0x02, 0xBF, 0xB8, 0x02, 0x02, 0x00}},
  };
  for (auto& c : cases) {
    // The cells are moved out of the case, so each case can only be encoded once.
    ColumnChunk out = encode(make_column("v", c.type), single_column(std::move(c.cells)));
    EXPECT_EQ(out.encoding, c.encoding);
    EXPECT_EQ(out.payload, c.payload);
  }
}

TEST(ColumnPayload, BooleanBitmapIsLeastSignificantBitFirst) {
  // The bits read 1,0,1,0,1,0,1,1,0. "true", Int 7, Bool true, "1" and "TRUE" set a bit, while
  // "0", Null, Float 1.0 and Bool false do not. The first eight bits give 0xD5, and the ninth
  // starts a second byte, 0x00.
  ColumnChunk out = encode(make_column("b", ColType::Bool),
                           single_column({KVal::Str("true"), KVal::Str("0"), KVal::Int(7), KVal::Null(),
                                          KVal::Bool(true), KVal::Float(1.0), KVal::Str("1"), KVal::Str("TRUE"),
                                          KVal::Bool(false)}));
  EXPECT_EQ(out.encoding, Encoding::Bitmap);
  EXPECT_EQ(out.payload, (ByteBuffer{0xD5, 0x00}));
}

TEST(ColumnPayload, StringColumnIsRawStringsOfTheTextViews) {
  // Each cell is a length byte followed by its text. Null, Int 5 and the empty Str all become
  // length 0, so only "ab" carries bytes.
  ColumnChunk out = encode(make_column("s"), single_column({KVal::Str("ab"), KVal::Null(), KVal::Int(5),
                                                            KVal::Str("")}));
  EXPECT_EQ(out.encoding, Encoding::Plain);
  EXPECT_EQ(out.payload, (ByteBuffer{0x02, 'a', 'b', 0x00, 0x00, 0x00}));
}

TEST(ColumnPayload, BytesColumnPrefixesEachBytesCellAndZeroesTheRest) {
  // Only Bytes cells keep their content; Str "zz" is written as length 0, like the Null. Only the
  // Null adds to null_count.
  ColumnChunk out = encode(make_column("y", ColType::Bytes),
                           single_column({KVal::Bytes(std::string("\xFF\x00", 2)), KVal::Null(), KVal::Str("zz"),
                                          KVal::Bytes("")}));
  EXPECT_EQ(out.encoding, Encoding::Plain);
  EXPECT_EQ(out.payload, (ByteBuffer{0x02, 0xFF, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(out.stats.null_count, 1u);
}

TEST(ColumnPayload, NestedColumnFramesEachValueWithItsLength) {
  for (ColType type : {ColType::Object, ColType::List, ColType::Map}) {
    // The loop checks that the three nested types produce the same payload, statistics and empty
    // filter for the same cells.
    ColumnChunk out = encode(make_column("n", type),
                             single_column({KVal::List({KVal::Int(1), KVal::Null()}), KVal::Null(), KVal::Int(5)}));
    EXPECT_EQ(out.encoding, Encoding::Plain);
    // Each value is a length followed by that many bytes: the list takes 7 bytes, Null is the
    // single byte 0x00, and Int 5 is 0x01 0x0A.
    EXPECT_EQ(out.payload, (ByteBuffer{0x07, 0x07, 0x02, 0x02, 0x01, 0x02, 0x01, 0x00,  // list
                                       0x01, 0x00,                                      // Null
                                       0x02, 0x01, 0x0A}));                             // Int 5
    EXPECT_EQ(out.stats.null_count, 1u);
    EXPECT_EQ(out.stats.min_int, 0);
    EXPECT_EQ(set_bits(out.bloom), std::vector<unsigned>{});
  }
}

TEST(ColumnPayload, ShortRowsReadAsNullAndLaterColumnsAreTheirOwn) {
  // Column 1 is read. The second row has no cell there and counts as Null, and the third row's
  // extra cell is ignored.
  std::vector<Row> rows = {{KVal::Str("a"), KVal::Int(3)}, {KVal::Str("b")}, {KVal::Str("c"), KVal::Int(9), KVal::Int(1)}};
  ColumnChunk out = encode(make_column("i", ColType::Int), rows, 1);
  EXPECT_EQ(out.stats.null_count, 1u);
  EXPECT_EQ(out.stats.min_int, 3);
  EXPECT_EQ(out.stats.max_int, 9);
  EXPECT_EQ(out.encoding, Encoding::Delta);
  // The values 3, 0 and 9 give the deltas 3, -3 and 9, which zigzag to 0x06, 0x05 and 0x12.
  EXPECT_EQ(out.payload, (ByteBuffer{0x06, 0x05, 0x12}));  // 3, 0, 9
}

// ---- Statistics ----------------------------------------------------------------

TEST(ColumnStatistics, IntegerBoundsSkipNullsAndCollapseToZeroWhenNothingIsBelowTheStart) {
  // Nulls are left out of the bounds but counted in null_count. Text bounds stay empty, and the
  // filter stays empty, for these non-string columns.
  struct Case {
    ColType type;
    std::vector<KVal> cells;
    std::int64_t min_int, max_int;
    std::uint32_t nulls;
  } cases[] = {
      {ColType::Int, {KVal::Int(-4), KVal::Null(), KVal::Int(12), KVal::Int(3)}, -4, 12, 1},
      {ColType::Int, {KVal::Null(), KVal::Null()}, 0, 0, 2},
      {ColType::Int, {KVal::Int(kMax), KVal::Int(kMax)}, 0, 0, 0},  // left at the scan's start
      {ColType::Int, {KVal::Int(kMax), KVal::Int(kMin)}, kMin, kMax, 0},
      // A float column's bounds truncate the value; they are not the scaled numbers.
      {ColType::Float, {KVal::Float(2.9), KVal::Float(-2.9), KVal::Null()}, -2, 2, 1},
      // A boolean column's Str cells count as 0, its Int cells as themselves.
      {ColType::Bool, {KVal::Str("true"), KVal::Int(7), KVal::Bool(true), KVal::Null()}, 0, 7, 1},
  };
  for (auto& c : cases) {
    ColumnChunk out = encode(make_column("v", c.type), single_column(std::move(c.cells)));
    EXPECT_EQ(out.stats.min_int, c.min_int);
    EXPECT_EQ(out.stats.max_int, c.max_int);
    EXPECT_EQ(out.stats.null_count, c.nulls);
    EXPECT_TRUE(out.stats.min_str.empty());
    EXPECT_TRUE(out.stats.max_str.empty());
    EXPECT_EQ(set_bits(out.bloom), std::vector<unsigned>{});
  }
}

TEST(ColumnStatistics, StringBoundsUseUnsignedTextOrderOverNonNullCells) {
  // Texts are compared byte by byte as unsigned values, so "\xC3\xA9" sorts after "z", and a
  // shorter prefix sorts first.
  struct Case {
    std::vector<KVal> cells;
    std::string min_str, max_str;
    std::uint32_t nulls;
  } cases[] = {
      {{KVal::Str("pear"), KVal::Null(), KVal::Str("apple"), KVal::Str("zoo")}, "apple", "zoo", 1},
      {{KVal::Str("ab"), KVal::Str("abc"), KVal::Str("a")}, "a", "abc", 0},
      {{KVal::Str("\xC3\xA9"), KVal::Str("z")}, "z", "\xC3\xA9", 0},  // bytes compare unsigned
      {{KVal::Str("m"), KVal::Int(4)}, "", "m", 0},                    // non-Str counts as empty text
      {{KVal::Null(), KVal::Null()}, "", "", 2},
      // Texts alike in their first eight bytes, or told apart only past them.
      {{KVal::Str("2024-06-22T07"), KVal::Str("2024-06-22T08"), KVal::Str("2024-06-22T06")},
       "2024-06-22T06", "2024-06-22T08", 0},
      {{KVal::Str("abcdefgh"), KVal::Str("abcdefghi"), KVal::Str("abcdefg")}, "abcdefg", "abcdefghi", 0},
      {{KVal::Str(std::string("a\0", 2)), KVal::Str("a"), KVal::Str(std::string("a\0\0", 3))},
       "a", std::string("a\0\0", 3), 0},
      {{KVal::Str("abcdefg\x7F"), KVal::Str("abcdefg\x80"), KVal::Str("abcdefg\xFF" "1")},
       "abcdefg\x7F", "abcdefg\xFF" "1", 0},
  };
  for (auto& c : cases) {
    ColumnChunk out = encode(make_column("s"), single_column(std::move(c.cells)));
    EXPECT_EQ(out.stats.min_str, c.min_str);
    EXPECT_EQ(out.stats.max_str, c.max_str);
    EXPECT_EQ(out.stats.null_count, c.nulls);
    // The integer bounds stay 0 for a string column, whatever its texts.
    EXPECT_EQ(out.stats.min_int, 0);
    EXPECT_EQ(out.stats.max_int, 0);
  }
}

TEST(ColumnStatistics, AllNullStringColumnHasEmptyBoundsAndTheEmptyTextFilterBits) {
  const std::size_t n = 5;
  // With every cell Null, the bounds stay empty, each row writes a zero-length byte, and the
  // filter holds the same three bits as the empty text in the next test.
  ColumnChunk out = encode(make_column("s"), std::vector<Row>(n, Row{KVal::Null()}));
  EXPECT_EQ(out.stats.null_count, n);
  EXPECT_TRUE(out.stats.min_str.empty());
  EXPECT_TRUE(out.stats.max_str.empty());
  EXPECT_EQ(set_bits(out.bloom), (std::vector<unsigned>{322, 1465, 3093}));
  EXPECT_EQ(out.payload, ByteBuffer(n, 0x00));
}

// ---- Membership filter -----------------------------------------------------------

TEST(MembershipFilter, EachTextSetsItsThreeSeededBits) {
  // These bit sets are pinned, so any change to the filter's hashing or seeds shows up here.
  struct Case {
    std::string text;
    std::vector<unsigned> bits;
  } cases[] = {
      {"", {322, 1465, 3093}},
      {"ab", {226, 1246, 2177}},
      {"hello", {1447, 2364, 3403}},
  };
  for (const auto& c : cases) {
    BloomFilter bloom{};
    add_to_bloom(bloom, c.text);
    EXPECT_EQ(set_bits(bloom), c.bits) << c.text;
  }
}

// A builder reused chunk after chunk writes each chunk's payload exactly as
// the raw string layout, whatever the text sizes: one- and two-byte
// lengths, copies of every size class, growth past the kept capacity, and
// nothing left over from a longer chunk before.
TEST(StrColumnBuilder, ReusedChunkHoldsExactlyEachChunksTexts) {
  ColumnChunk out;
  // The same ColumnChunk serves three chunks in a row: 300, then a smaller 20, then a larger 3000.
  // This checks both that nothing is left over and that capacity grows.
  for (std::size_t longest : {std::size_t{300}, std::size_t{20}, std::size_t{3000}}) {
    SCOPED_TRACE(longest);
    std::vector<std::string> texts;
    // Lengths run 0, 1, ... 16, 18, 20, with steps growing by one every 16 bytes. This covers one-
    // and two-byte length prefixes without writing every size up to 3000.
    for (std::size_t n = 0; n <= longest; n += 1 + n / 16) texts.push_back(std::string(n, static_cast<char>('a' + n % 26)));
    StrColumnBuilder builder(out);
    BloomFilter bloom{};
    for (const std::string& t : texts) {
      builder.add(t);
      add_to_bloom(bloom, t);
    }
    builder.finish();
    const std::vector<std::string_view> views(texts.begin(), texts.end());
    EXPECT_EQ(out.payload, encode_raw_str(views));
    EXPECT_EQ(out.bloom, bloom);
    // The minimum is "" because every chunk includes the zero-length text.
    EXPECT_EQ(out.stats.min_str, "");
    EXPECT_EQ(out.stats.max_str, *std::max_element(texts.begin(), texts.end()));
  }
}

// Texts hashed together set the bits each sets alone, whatever their
// lengths and grouping. Each text is its own allocation of exactly its
// size, so a read past any text's end is caught under the address
// sanitizer; lengths cross every word boundary of the batched hashing.
TEST(MembershipFilter, TextsHashedTogetherSetTheBitsEachSetsAlone) {
  std::mt19937 rng(7);
  std::vector<std::unique_ptr<char[]>> storage;
  std::vector<std::string_view> texts;
  for (std::size_t size : {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 23, 24, 25, 40, 63, 64, 65, 200}) {
    for (int copy = 0; copy < 3; ++copy) {
      // make_unique<char[]> allocates exactly `size` bytes, so a hash that reads past a text's end
      // touches memory the sanitizer can flag.
      auto bytes = std::make_unique<char[]>(size);
      for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(rng());
      texts.emplace_back(bytes.get(), size);
      storage.push_back(std::move(bytes));
    }
  }
  // Shuffling with the same seeded engine mixes the lengths within each group, yet the run stays
  // repeatable.
  std::shuffle(texts.begin(), texts.end(), rng);
  // The group sizes include 1, odd sizes and the whole list. `min` trims the last group when the
  // list does not divide evenly.
  for (std::size_t group : {std::size_t{1}, std::size_t{3}, std::size_t{8}, std::size_t{13}, texts.size()}) {
    SCOPED_TRACE(group);
    for (std::size_t from = 0; from < texts.size(); from += group) {
      const auto some = std::span(texts).subspan(from, std::min(group, texts.size() - from));
      BloomFilter alone{}, together{};
      for (std::string_view text : some) add_to_bloom(alone, text);
      add_texts_to_bloom(together, some);
      ASSERT_EQ(set_bits(together), set_bits(alone)) << "texts " << from << " on";
    }
  }
}

TEST(MembershipFilter, StringColumnFilterIsTheUnionOverAllCellsNullsIncluded) {
  ColumnChunk out = encode(make_column("s"), single_column({KVal::Str("ab"), KVal::Null(), KVal::Str("hello")}));
  // The nine bits are exactly the union of the bits for "ab", for "hello", and for the empty text
  // that the Null contributes.
  EXPECT_EQ(set_bits(out.bloom), (std::vector<unsigned>{226, 322, 1246, 1447, 1465, 2177, 2364, 3093, 3403}));
}

// ---- Encryption --------------------------------------------------------------------

TEST(ColumnEncryption, CounterPrefixComesFromTheNameAndTheChunkIndex) {
  // The 12-byte prefix depends on the column name and the chunk index, so chunks 0 and 1 of the
  // same column get different keystreams.
  EXPECT_EQ(column_ctr_prefix("secret", 0),
            (CtrPrefix{0xa3, 0x14, 0xb6, 0x77, 0xb0, 0xb6, 0xdb, 0xee, 0xdf, 0x60, 0x6e, 0x5c}));
  EXPECT_EQ(column_ctr_prefix("secret", 1),
            (CtrPrefix{0xf0, 0x12, 0xb6, 0x77, 0xb0, 0xb5, 0xdb, 0xee, 0xb0, 0x65, 0x96, 0xdd}));
}

TEST(ColumnEncryption, PayloadIsXoredWithTheChunksKeystreamOnlyWhenFlaggedAndKeyed) {
  AesKey key{};
  // The key bytes are 1, 2, 3 and so on, up to key.size().
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 1);
  std::vector<Row> rows = single_column({KVal::Str("alpha"), KVal::Str("beta"), KVal::Str("a longer value")});
  // The reference plaintext comes from a column made without encryption arguments, which every
  // non-enciphering case must reproduce byte for byte.
  const ByteBuffer plain = encode(make_column("secret"), rows).payload;

  struct Case {
    KColumn column;
    bool enciphered;
  } cases[] = {
      {make_column("secret", ColType::Str, true, key), true},
      {make_column("secret", ColType::Str, true, AesKey{}), false},
      {make_column("secret", ColType::Str, false, key), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(column_enciphers(c.column), c.enciphered);
    // Both chunk indexes are encoded, because the keystream prefix depends on the chunk.
    for (std::uint64_t chunk : {0u, 1u}) {
      ColumnChunk out = encode(c.column, rows, 0, chunk);
      if (!c.enciphered) {
        EXPECT_EQ(out.payload, plain);
        continue;
      }
      // Counter mode leaves the length unchanged, so the size must match before the bytes are
      // compared.
      ASSERT_EQ(out.payload.size(), plain.size());
      EXPECT_NE(out.payload, plain);
      // XOR with the same keystream is its own inverse, so applying it again must give back the
      // plain payload exactly.
      aes256_ctr_xor(key, column_ctr_prefix("secret", chunk), out.payload);
      EXPECT_EQ(out.payload, plain) << "chunk " << chunk;
    }
  }
}

}  // namespace
}  // namespace drux
