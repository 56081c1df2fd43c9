/*
 * Checks the reading of safetensors files, of folders of shards and of small model files, in good
 * and in damaged form. Tests build a file's bytes, with a well-formed writer or with withHeader
 * for literal headers, put them in a temporary folder and open them through SafetensorsFile,
 * TensorStore or readModelFile. Good files are judged by the tensors found; bad ones must throw
 * LoadError with a message that names the file and the cause, so the tests depend on parts of
 * those texts. The fuzz test rewrites one in-memory file instead, and cancellation has an
 * exception of its own.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <random>
#include <stop_token>

#include "SafetensorsWriter.h"
#include "Cancellation.h"
#include "Safetensors.h"
#include "tests/support/TempDir.h"

using namespace orvella::rt;
using orvella::testing::TempDir;
using orvella::testing::TensorSpec;

namespace {

// BF16 is the upper half of an F32, written low byte first: 1.5f is 0x3fc00000 and gives c0 3f.
// The lower half is dropped, so use values that fit in 7 mantissa bits, as the test's do, if they
// are to compare equal.
std::vector<uint8_t> bf16Bytes(const std::vector<float>& v) {
    std::vector<uint8_t> out;
    for (float f : v) {
        uint32_t b;
        std::memcpy(&b, &f, 4);
        out.push_back(static_cast<uint8_t>(b >> 16));
        out.push_back(static_cast<uint8_t>(b >> 24));
    }
    return out;
}

// A file from a literal header and `dataBytes` bytes of data.
std::vector<uint8_t> withHeader(const std::string& json, std::size_t dataBytes, uint64_t declaredLength = 0) {
    // A declaredLength of 0 stands for the true length, so a header can't be declared empty this
    // way. Other values let the prefix contradict the JSON that follows.
    const uint64_t n = declaredLength ? declaredLength : json.size();
    std::vector<uint8_t> out(8);
    // The format starts with the header's length as 8 bytes, lowest first.
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(n >> (8 * i));
    out.insert(out.end(), json.begin(), json.end());
    out.resize(out.size() + dataBytes, 0x5a);
    return out;
}

}  // namespace

TEST(Safetensors, ReadsTensorsInPlaceAtUnalignedOffsets) {
    TempDir dir;
    const auto path = dir.path() / "model.safetensors";
    // Header length 1 + data order differing from header order, as MLX writes.
    orvella::testing::writeBytes(path, orvella::testing::safetensorsBytes(
                                           {{"z.first", "U8", {3}, {1, 2, 3}},
                                            {"a.second", "BF16", {2, 2}, bf16Bytes({1.5f, -2.f, 0.25f, 8.f})},
                                            {"m.f32", "F32", {1}, orvella::testing::rawBytes<float>({3.5f})}},
                                           {{"format", "mlx"}}));
    auto file = SafetensorsFile::open(path);
    ASSERT_EQ(file->tensors().size(), 3u);
    EXPECT_EQ(file->metadata().at("format"), "mlx");
    const Tensor* t = file->find("a.second");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->dtype, DType::BF16);
    EXPECT_EQ(t->shape, (std::vector<int64_t>{2, 2}));
    EXPECT_EQ(t->numel(), 4);
    EXPECT_EQ(t->byteSize, 8u);
    float v[4];
    // The U8 tensor's three bytes shift what follows them to odd offsets, so the values must be
    // read through functions that accept unaligned data, never through a cast float pointer.
    toFloat(t->dtype, t->data, v, 4);
    EXPECT_EQ(v[0], 1.5f);
    EXPECT_EQ(v[1], -2.f);
    EXPECT_EQ(v[3], 8.f);
    EXPECT_EQ(loadFloat(DType::F32, file->find("m.f32")->data), 3.5f);
    EXPECT_EQ(static_cast<uint8_t>(file->find("z.first")->data[2]), 3);
    EXPECT_EQ(file->find("absent"), nullptr);
}

TEST(Safetensors, NullMetadataReadsAsNone) {
    TempDir dir;
    const auto path = dir.path() / "model.safetensors";
    // A null is taken as no metadata, while a metadata value that isn't a string is refused in the
    // broken-file cases below.
    orvella::testing::writeBytes(path, withHeader(R"({"__metadata__":null,"w":{"dtype":"U8","shape":[2],"data_offsets":[0,2]}})", 2));
    auto file = SafetensorsFile::open(path);
    EXPECT_TRUE(file->metadata().empty());
    ASSERT_NE(file->find("w"), nullptr);
}

TEST(Safetensors, StoreMergesShardsAndNamesWhatIsMissing) {
    TempDir dir;
    using orvella::testing::safetensorsBytes;
    orvella::testing::writeBytes(dir.path() / "model-00001-of-00002.safetensors",
                                 safetensorsBytes({{"a", "F32", {2}, orvella::testing::rawBytes<float>({1, 2})}}));
    orvella::testing::writeBytes(dir.path() / "model-00002-of-00002.safetensors",
                                 safetensorsBytes({{"b", "F32", {1, 1}, orvella::testing::rawBytes<float>({3})}}));
    orvella::testing::writeBytes(dir.path() / "other.safetensors",
                                 safetensorsBytes({{"c", "F32", {1}, orvella::testing::rawBytes<float>({4})}}));
    auto store = TensorStore::openFolder(dir.path());
    // Tensor "c" is absent: other.safetensors lies in the folder but isn't taken for one of the
    // model's shards.
    EXPECT_EQ(store.names(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(store.require("b", {1, 1}).file.filename(), "model-00002-of-00002.safetensors");

    try {
        store.require("missing.weight");
        FAIL();
    } catch (const LoadError& e) {
        EXPECT_NE(std::string(e.what()).find("missing.weight"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find(dir.path().string()), std::string::npos);
    }
    try {
        // The name exists and the shape is wrong, so the message has to name the shard that holds
        // the tensor and give both shapes.
        store.require("a", {3});
        FAIL();
    } catch (const LoadError& e) {
        EXPECT_NE(std::string(e.what()).find("model-00001-of-00002.safetensors"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("[2], expected [3]"), std::string::npos) << e.what();
    }

    // The same tensor in two shards, and a folder without weights.
    orvella::testing::writeBytes(dir.path() / "model-00003-of-00003.safetensors",
                                 safetensorsBytes({{"a", "F32", {1}, orvella::testing::rawBytes<float>({5})}}));
    // "a" now occurs in two shards. The store must refuse the folder instead of letting one copy
    // win, since which one would depend on the order of the files.
    EXPECT_THROW(TensorStore::openFolder(dir.path()), LoadError);
    TempDir empty;
    EXPECT_THROW(TensorStore::openFolder(empty.path()), LoadError);
}

struct BrokenCase {
    const char* label;
    std::vector<uint8_t> bytes;
    const char* mustName;  // the field or tensor the message names
};

TEST(Safetensors, BrokenFilesFailWithTheFileAndFieldNamed) {
    const std::string ok = R"("w":{"dtype":"F32","shape":[2],"data_offsets":[0,8]})";
    // Each case breaks one rule. Some need care with numbers: the overflowing shape multiplies to
    // 2^66, which wraps to 0 in 64 bits, so an unchecked product would look small; shape [3] needs
    // 12 bytes, which the data has, but its offsets span 8; shape [0] with offsets 8 to 0 would
    // give a negative size. The 200000 nested brackets would exhaust the stack of a parser that
    // recurses without a limit.
    std::vector<BrokenCase> cases = {
        {"empty file", {}, "too short"},
        {"truncated length", {1, 0, 0}, "too short"},
        {"header past end", withHeader("{" + ok + "}", 8, 4096), "past the end"},
        {"huge header length", withHeader("{" + ok + "}", 8, 1ull << 62), "too large"},
        {"data truncated", withHeader("{" + ok + "}", 5), "\"w\""},
        {"not JSON", withHeader("{\"w\":", 0), "JSON"},
        {"not an object", withHeader("[1,2]", 0), "object"},
        {"offset past end", withHeader(R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[8,16]}})", 8), "\"w\""},
        {"overlapping",
         withHeader(R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
                    R"("v":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})",
                    8),
         "overlaps"},
        {"unknown dtype", withHeader(R"({"w":{"dtype":"Q4","shape":[2],"data_offsets":[0,8]}})", 8), "\"Q4\""},
        {"shape and size disagree", withHeader(R"({"w":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", 12),
         "\"w\""},
        {"negative dimension", withHeader(R"({"w":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", 8),
         "shape"},
        {"shape overflows",
         withHeader(R"({"w":{"dtype":"F32","shape":[4294967296,4294967296,4],"data_offsets":[0,8]}})", 8), "\"w\""},
        {"offsets reversed", withHeader(R"({"w":{"dtype":"F32","shape":[0],"data_offsets":[8,0]}})", 8), "\"w\""},
        {"missing offsets", withHeader(R"({"w":{"dtype":"F32","shape":[2]}})", 8), "data_offsets"},
        {"metadata not strings", withHeader(R"({"__metadata__":{"format":3}})", 0), "format"},
        {"deeply nested", withHeader(R"({"w":)" + std::string(200000, '[') + std::string(200000, ']') + "}", 0),
         "\"w\""},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const auto path = dir.path() / "model.safetensors";
        orvella::testing::writeBytes(path, c.bytes);
        try {
            // An exception other than LoadError isn't caught here and fails the test, so the
            // reader has to translate its parser's errors.
            SafetensorsFile::open(path);
            ADD_FAILURE() << c.label << ": accepted";
        } catch (const LoadError& e) {
            const std::string msg = e.what();
            EXPECT_NE(msg.find(path.string()), std::string::npos) << c.label << ": " << msg;
            EXPECT_NE(msg.find(c.mustName), std::string::npos) << c.label << ": " << msg;
        }
    }
    EXPECT_THROW(SafetensorsFile::open(dir.path() / "absent.safetensors"), LoadError);
}

// Random byte edits, truncations and header-length changes to a valid file never crash the reader:
// it either loads (and every tensor lies inside the file) or throws LoadError.
TEST(Safetensors, FuzzedHeadersNeverCrash) {
    using orvella::testing::rawBytes;
    const auto valid = orvella::testing::safetensorsBytes(
        {{"model.layers.0.w", "U32", {2, 2}, rawBytes<uint32_t>({1, 2, 3, 4})},
         {"model.layers.0.s", "BF16", {2, 1}, {0, 1, 2, 3}},
         {"e", "F16", {0}, {}}},
        {{"format", "mlx"}});
    // An in-memory file: thousands of rewrites of a disk file would wait on the file system.
    const int fd = memfd_create("fuzz.safetensors", 0);
    ASSERT_GE(fd, 0);
    // Opening this path reaches the memory file through Linux's /proc, for as long as fd stays
    // open.
    const std::filesystem::path path = "/proc/self/fd/" + std::to_string(fd);
    std::mt19937 rng(1234);
    const char interesting[] = "{}[],:\"0123456789-e.E \\";
    int loaded = 0;
    for (int iter = 0; iter < 3000; ++iter) {
        // Starts from the valid bytes again, so damage doesn't pile up over the iterations and a
        // good share of the header survives.
        auto bytes = valid;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            switch (rng() % 5) {
            case 0: bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng()); break;
            // Puts a character that means something to JSON after the 8 length bytes, which gets
            // further into the parser than random bytes do. The - 1 leaves out the string's
            // closing null.
            case 1: bytes[8 + rng() % (bytes.size() - 8)] = interesting[rng() % (sizeof(interesting) - 1)]; break;
            case 2: bytes.resize(rng() % bytes.size()); break;
            case 3: bytes[rng() % 8] = static_cast<uint8_t>(rng()); break;
            default:
                // Removes one byte behind the length prefix, so the header's declared length and
                // the offsets no longer match the contents. With exactly 9 bytes the modulus would
                // be 0, hence the test.
                if (bytes.size() > 9) bytes.erase(bytes.begin() + 8 + rng() % (bytes.size() - 9));
            }
            // The edits above need at least 9 bytes: with 8, the modulus in case 1 is 0, and with
            // fewer, case 3 would write past the end.
            if (bytes.size() < 9) break;
        }
        // Emptied first, so that a shorter image isn't followed by the tail of the previous one.
        // The reader from the last iteration is already gone, as f ends with its try block.
        ASSERT_EQ(ftruncate(fd, 0), 0);
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        try {
            auto f = SafetensorsFile::open(path);
            ++loaded;
            for (const auto& t : f->tensors()) {
                EXPECT_EQ(static_cast<int64_t>(t.byteSize), t.numel() * static_cast<int64_t>(dtypeSize(t.dtype)));
                // Copying touches each byte the tensor claims, so a range outside the mapping can
                // fault here instead of going unnoticed.
                std::vector<std::byte> copy(t.data, t.data + t.byteSize);  // inside the mapping
            }
        } catch (const LoadError&) {
        }
    }
    // Guards against a reader that refuses everything. Edits that land in tensor data leave the
    // header intact, so some files must load.
    EXPECT_GT(loaded, 0);
    close(fd);
}

// Files a folder may hold in place of a model file: each refused with the file named, before any
// wait or allocation of the size the file claims.
TEST(Safetensors, ModelFilesThatAreNotSmallRegularFilesAreRefused) {
    TempDir dir;
    const auto fifo = dir.path() / "model.safetensors";
    // Opening a FIFO for reading normally waits for a writer, and none comes here, so a reader
    // that doesn't check the file's type first would hang the test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto big = dir.path() / "config.json";
    {
        std::ofstream(big) << "{}";
    }
    // One byte over the limit, the smallest size to be refused.
    std::filesystem::resize_file(big, kConfigFileLimit + 1);  // sparse: no disk used
    struct Case {
        const char* label;
        std::function<void()> open;
        std::filesystem::path file;
        const char* mustName;
    };
    const Case cases[] = {
        {"FIFO as weights", [&] { TensorStore::openFolder(dir.path()); }, fifo, "not a regular file"},
        {"FIFO as a small file", [&] { readModelFile(fifo, kConfigFileLimit); }, fifo, "not a regular file"},
        {"a folder as a small file", [&] { readModelFile(dir.path(), kConfigFileLimit); }, dir.path(),
         "not a regular file"},
        {"over the limit", [&] { readModelFile(big, kConfigFileLimit); }, big, "larger than"},
        {"missing", [&] { readModelFile(dir.path() / "absent.json", kConfigFileLimit); }, dir.path() / "absent.json",
         "cannot open"},
    };
    for (const auto& c : cases) {
        try {
            c.open();
            ADD_FAILURE() << c.label << ": accepted";
        } catch (const LoadError& e) {
            const std::string msg = e.what();
            EXPECT_NE(msg.find(c.file.string()), std::string::npos) << c.label << ": " << msg;
            EXPECT_NE(msg.find(c.mustName), std::string::npos) << c.label << ": " << msg;
        }
    }
    // Exactly the limit is still accepted, and read in full: the two characters followed by the
    // zeros that resizing added.
    std::filesystem::resize_file(big, kConfigFileLimit);
    EXPECT_EQ(readModelFile(big, kConfigFileLimit).size(), kConfigFileLimit);
}

TEST(Safetensors, AStoppedStoreOpensNoFurtherFile) {
    TempDir dir;
    orvella::testing::writeBytes(dir.path() / "model.safetensors",
                                 orvella::testing::safetensorsBytes({{"a", "U8", {1}, {1}}}));
    std::stop_source stop;
    stop.request_stop();
    // The stop is requested before the call, so the token must be looked at before the first file
    // is opened. Cancelled is expected, not LoadError, so that callers can tell a stop from a bad
    // model.
    EXPECT_THROW(TensorStore::openFolder(dir.path(), stop.get_token()), Cancelled);
    // The same folder opens without the token, which shows that the exception came from the stop
    // and not from the file.
    EXPECT_NE(TensorStore::openFolder(dir.path()).find("a"), nullptr);
}
