/*
 * Maps safetensors files read-only, checks their headers and hands out tensors that point straight
 * into the mapping. SafetensorsFile::open maps one file and parse turns its JSON header into
 * Tensor records, throwing LoadError at the first entry that breaks a rule. TensorStore opens one
 * or more such files and merges their tensors into one map by name; it holds the files by
 * shared_ptr, because its Tensor pointers and their data live only as long as those files do.
 * readModelFile shares the opening step but copies the content into a string.
 */
#include "Safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "Cancellation.h"

namespace orvella::rt {

namespace {

// The reference reader's ceiling; a larger header is hostile or broken.
constexpr uint64_t kMaxHeaderBytes = 100ull * 1024 * 1024;

struct DTypeInfo {
    std::string_view name;
    DType type;
    std::size_t size;
};

// Has one row for each DType value, so dtypeInfo finds any enumerator. A new DType needs its row
// here, or headers that use it are refused. Sizes are bytes per element.
constexpr DTypeInfo kDTypes[] = {
    {"BOOL", DType::Bool, 1}, {"U8", DType::U8, 1},     {"I8", DType::I8, 1},     {"I16", DType::I16, 2},
    {"U16", DType::U16, 2},   {"F16", DType::F16, 2},   {"BF16", DType::BF16, 2}, {"I32", DType::I32, 4},
    {"U32", DType::U32, 4},   {"F32", DType::F32, 4},   {"F64", DType::F64, 8},   {"I64", DType::I64, 8},
    {"U64", DType::U64, 8},
};

// The match is exact and case-sensitive. Null means the name is unknown, which parse reports
// together with the tensor's name.
const DTypeInfo* dtypeByName(std::string_view name) {
    for (const auto& d : kDTypes)
        if (d.name == name) return &d;
    return nullptr;
}

const DTypeInfo& dtypeInfo(DType t) {
    for (const auto& d : kDTypes)
        if (d.type == t) return d;
    throw std::invalid_argument("unknown dtype");
}

[[noreturn]] void fail(const std::filesystem::path& file, const std::string& what) {
    throw LoadError(file.string() + ": " + what);
}

[[noreturn]] void failTensor(const std::filesystem::path& file, const std::string& tensor, const std::string& what) {
    throw LoadError(file.string() + ": tensor \"" + tensor + "\": " + what);
}

// Builds the value from the last byte down to the first, so the result doesn't depend on the
// host's byte order or on alignment: bytes 02 01 00 00 00 00 00 00 give 0x0102 = 258.
uint64_t readU64LE(const std::byte* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
    return v;
}

// A number written as 2.0 is refused too, since the JSON library holds it as a float and neither
// integer test accepts it.
uint64_t nonNegativeInt(const nlohmann::json& v, const std::filesystem::path& file, const std::string& tensor,
                        const char* field) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
    failTensor(file, tensor, std::string("\"") + field + "\" must hold non-negative integers");
}

}  // namespace

std::size_t dtypeSize(DType t) { return dtypeInfo(t).size; }
std::string_view dtypeName(DType t) { return dtypeInfo(t).name; }
bool isFloat(DType t) { return t == DType::F32 || t == DType::F16 || t == DType::BF16; }

std::string shapeText(const std::vector<int64_t>& shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + "]";
}

// An empty shape is a scalar and gives 1; a zero dimension gives 0. [2, 3] gives 6.
int64_t Tensor::numel() const {
    int64_t n = 1;
    for (auto d : shape) n *= d;
    return n;
}

// Owns the mapping. Each Tensor::data points into it, so a tensor must not be used after its
// SafetensorsFile is gone.
struct SafetensorsFile::Impl {
    std::filesystem::path path;
    void* map = nullptr;
    std::size_t mapSize = 0;
    std::vector<Tensor> tensors;
    // Maps a name to a position in `tensors`. std::less<> lets find() look up a string_view
    // without building a string.
    std::map<std::string, std::size_t, std::less<>> index;
    std::map<std::string, std::string> metadata;

    ~Impl() {
        // The pointer stays null for an empty file, which is never mapped.
        if (map) munmap(map, mapSize);
    }

    void parse(const std::byte* base, std::size_t size);
};

void SafetensorsFile::Impl::parse(const std::byte* base, std::size_t size) {
    // Must come first: it keeps `size - 8` below from wrapping, and it turns away an empty file,
    // for which `base` is null.
    if (size < 8) fail(path, "too short for a safetensors header (" + std::to_string(size) + " bytes)");
    const uint64_t headerLen = readU64LE(base);
    if (headerLen > kMaxHeaderBytes) fail(path, "header length " + std::to_string(headerLen) + " is too large");
    if (headerLen > size - 8)
        fail(path, "header length " + std::to_string(headerLen) + " runs past the end of the file (" +
                       std::to_string(size) + " bytes)");
    const char* headerText = reinterpret_cast<const char*>(base + 8);
    const std::byte* data = base + 8 + headerLen;
    // The file is 8 length bytes, the header, then the data. With 100 bytes and a header of 60,
    // the data starts at byte 68 and holds 32. data_offsets count from that start, not from the
    // start of the file.
    const uint64_t dataSize = size - 8 - headerLen;

    nlohmann::json header;
    try {
        header = nlohmann::json::parse(headerText, headerText + headerLen);
    } catch (const nlohmann::json::exception& e) {
        fail(path, std::string("header is not valid JSON: ") + e.what());
    }
    if (!header.is_object()) fail(path, "header is not a JSON object");

    struct Range {
        uint64_t begin, end;
        // Index into `tensors` rather than a pointer, because that vector still grows while ranges
        // are collected.
        std::size_t tensor;
    };
    std::vector<Range> ranges;
    for (auto it = header.begin(); it != header.end(); ++it) {
        const std::string& name = it.key();
        const auto& entry = it.value();
        if (name == "__metadata__") {
            // Some converters write an explicit null when there is nothing to say.
            if (entry.is_null()) continue;
            if (!entry.is_object()) fail(path, "\"__metadata__\" is not an object");
            for (auto m = entry.begin(); m != entry.end(); ++m) {
                if (!m.value().is_string()) fail(path, "\"__metadata__\" field \"" + m.key() + "\" is not a string");
                metadata[m.key()] = m.value().get<std::string>();
            }
            continue;
        }
        if (!entry.is_object()) failTensor(path, name, "entry is not an object");
        auto dt = entry.find("dtype");
        if (dt == entry.end() || !dt->is_string()) failTensor(path, name, "missing \"dtype\"");
        const DTypeInfo* info = dtypeByName(dt->get_ref<const std::string&>());
        if (!info) failTensor(path, name, "unsupported dtype \"" + dt->get<std::string>() + "\"");
        auto sh = entry.find("shape");
        if (sh == entry.end() || !sh->is_array()) failTensor(path, name, "missing \"shape\"");
        auto off = entry.find("data_offsets");
        if (off == entry.end() || !off->is_array() || off->size() != 2)
            failTensor(path, name, "\"data_offsets\" must be [begin, end]");

        Tensor t;
        t.name = name;
        t.dtype = info->type;
        t.file = path;
        // Starts at the element size and is multiplied by each dimension: F32 with [2, 3] goes 4,
        // 8, 24. An empty shape leaves one element, and a zero dimension gives 0 bytes.
        uint64_t bytes = info->size;
        bool tooBig = false;
        for (const auto& d : *sh) {
            const uint64_t dim = nonNegativeInt(d, path, name, "shape");
            // Needed besides the overflow test: in [0, 2^63] the byte count stays 0 and never
            // overflows, yet the second dimension doesn't fit the int64_t of the shape.
            if (dim > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) tooBig = true;
            t.shape.push_back(static_cast<int64_t>(dim));
            // On overflow `bytes` holds the wrapped product, which could look small again, so the
            // flag stays set whatever dimensions follow.
            if (__builtin_mul_overflow(bytes, dim, &bytes)) tooBig = true;
        }
        // Also keeps numel() within int64 for every accepted tensor.
        if (tooBig || bytes > dataSize) failTensor(path, name, "shape needs more bytes than the file holds");
        const uint64_t begin = nonNegativeInt((*off)[0], path, name, "data_offsets");
        const uint64_t end = nonNegativeInt((*off)[1], path, name, "data_offsets");
        // Has to precede the subtraction below, which would wrap if begin were larger.
        if (begin > end) failTensor(path, name, "data_offsets begin after end");
        if (end > dataSize)
            failTensor(path, name, "data_offsets end " + std::to_string(end) + " lies past the data (" +
                                       std::to_string(dataSize) + " bytes)");
        if (end - begin != bytes)
            failTensor(path, name, "shape and dtype need " + std::to_string(bytes) + " bytes but data_offsets give " +
                                       std::to_string(end - begin));
        t.data = data + begin;
        t.byteSize = static_cast<std::size_t>(bytes);
        // Taken before the push_back, so size() is the index this tensor is about to get.
        ranges.push_back({begin, end, tensors.size()});
        tensors.push_back(std::move(t));
    }

    // Writers order the data freely (MLX: hash-map order): only the offsets count.
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
    });
    const Range* last = nullptr;
    for (const auto& r : ranges) {
        // An empty tensor owns no bytes, so it may sit anywhere, even inside another tensor's
        // range.
        if (r.begin == r.end) continue;
        // Comparing with the last non-empty range is enough: the ranges are sorted by begin and
        // earlier ones passed this test, so its end is the furthest so far. [0, 16) then [16, 24)
        // passes; [0, 16) then [8, 20) fails. Gaps are accepted.
        if (last && r.begin < last->end)
            failTensor(path, tensors[r.tensor].name, "data overlaps tensor \"" + tensors[last->tensor].name + "\"");
        last = &r;
    }
    for (std::size_t i = 0; i < tensors.size(); ++i) index.emplace(tensors[i].name, i);
}

namespace {
// Opened without blocking, so that a FIFO or device in a model folder is refused instead of waited on.
int openRegularFile(const std::filesystem::path& path, std::size_t& size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) fail(path, std::string("cannot open: ") + std::strerror(errno));
    struct stat st {};
    // Asks the open descriptor rather than the path, so the check and the size belong to the very
    // file that will be read or mapped.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        fail(path, "not a regular file");
    }
    // On success the caller owns the descriptor and must close it on each path, as both callers
    // do.
    size = static_cast<std::size_t>(st.st_size);
    return fd;
}
}  // namespace

std::string readModelFile(const std::filesystem::path& path, std::size_t limit) {
    std::size_t size = 0;
    const int fd = openRegularFile(path, size);
    // Checked before the string is allocated, so an oversized file costs no memory. A file of
    // exactly `limit` bytes is accepted.
    if (size > limit) {
        ::close(fd);
        fail(path, "file of " + std::to_string(size) + " bytes is larger than the " + std::to_string(limit) +
                       " bytes allowed");
    }
    std::string out(size, '\0');
    std::size_t got = 0;
    // read may return fewer bytes than asked for, so the loop goes on from `got`. The size was
    // fixed at opening; bytes appended since then are not read.
    while (got < size) {
        const ssize_t r = ::read(fd, out.data() + got, size - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            // The text is built before close, which may change errno. A result of 0 here means end
            // of file before the expected size.
            const std::string why = r < 0 ? std::strerror(errno) : "the file shrank while it was read";
            ::close(fd);
            fail(path, "cannot read: " + why);
        }
        got += static_cast<std::size_t>(r);
    }
    ::close(fd);
    return out;
}

std::shared_ptr<SafetensorsFile> SafetensorsFile::open(const std::filesystem::path& path) {
    // The constructor is private, which rules out std::make_shared.
    std::shared_ptr<SafetensorsFile> file(new SafetensorsFile());
    file->impl_ = std::make_unique<Impl>();
    Impl& impl = *file->impl_;
    impl.path = path;

    std::size_t size = 0;
    const int fd = openRegularFile(path, size);
    // mmap refuses a length of 0, so an empty file skips it and parse reports it as too short.
    if (size > 0) {
        void* m = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (m == MAP_FAILED) {
            ::close(fd);
            fail(path, std::string("cannot map: ") + std::strerror(errno));
        }
        // Recorded before parse runs: if parse throws, ~Impl still unmaps the file. The mapping
        // outlives the descriptor closed below.
        impl.map = m;
        impl.mapSize = size;
    }
    ::close(fd);
    impl.parse(static_cast<const std::byte*>(impl.map), size);
    return file;
}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
SafetensorsFile::~SafetensorsFile() = default;

const Tensor* SafetensorsFile::find(std::string_view name) const {
    auto it = impl_->index.find(name);
    return it == impl_->index.end() ? nullptr : &impl_->tensors[it->second];
}
const std::vector<Tensor>& SafetensorsFile::tensors() const { return impl_->tensors; }
const std::map<std::string, std::string>& SafetensorsFile::metadata() const { return impl_->metadata; }
const std::filesystem::path& SafetensorsFile::path() const { return impl_->path; }

TensorStore TensorStore::openFolder(const std::filesystem::path& folder, const std::stop_token& stop) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // The error_code overloads don't throw for a directory error; they set `ec`, which ends the
    // loop and is reported after it.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("model") && name.ends_with(".safetensors")) files.push_back(it->path());
    }
    if (ec) fail(folder, "cannot read the folder: " + ec.message());
    if (files.empty()) fail(folder, "no model*.safetensors file");
    // Directory order is unspecified. Sorting makes the order of opening, and so which shard a
    // duplicate is blamed on, the same on each run.
    std::sort(files.begin(), files.end());
    TensorStore store = openFiles(files, stop);
    // Replaces the origin set by openFiles, so that a missing tensor is reported against the
    // folder even when it holds a single file.
    store.origin_ = folder;
    return store;
}

TensorStore TensorStore::openFiles(const std::vector<std::filesystem::path>& files, const std::stop_token& stop) {
    TensorStore store;
    for (const auto& path : files) {
        throwIfStopped(stop);
        auto file = SafetensorsFile::open(path);
        for (const auto& t : file->tensors()) {
            // The pointer stays valid because a file's tensor vector no longer changes once open
            // has returned, and moving the shared_ptr below doesn't move the file. A name found in
            // two files is an error; neither copy wins.
            auto [it, inserted] = store.byName_.emplace(t.name, &t);
            if (!inserted)
                failTensor(path, t.name, "also present in " + it->second->file.string());
        }
        store.files_.push_back(std::move(file));
    }
    // One file is its own origin, several take the first one's folder, and an empty list leaves
    // the origin empty.
    if (files.size() == 1) store.origin_ = files.front();
    else if (!files.empty()) store.origin_ = files.front().parent_path();
    return store;
}

const Tensor* TensorStore::find(std::string_view name) const {
    auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : it->second;
}

const Tensor& TensorStore::require(std::string_view name) const {
    const Tensor* t = find(name);
    if (!t) fail(origin_, "missing tensor \"" + std::string(name) + "\"");
    return *t;
}

const Tensor& TensorStore::require(std::string_view name, const std::vector<int64_t>& shape) const {
    const Tensor& t = require(name);
    // Rank and order must match exactly: [6] or [3, 2] is refused where [2, 3] is expected, though
    // the element count is equal.
    if (t.shape != shape)
        failTensor(t.file, t.name, "shape " + shapeText(t.shape) + ", expected " + shapeText(shape));
    return t;
}

// The names come out sorted, since they follow the order of the map, not that of the files.
std::vector<std::string> TensorStore::names() const {
    std::vector<std::string> out;
    out.reserve(byName_.size());
    for (const auto& [name, _] : byName_) out.push_back(name);
    return out;
}

float loadFloat(DType t, const std::byte* p) {
    float f;
    toFloat(t, p, &f, 1);
    return f;
}

}  // namespace orvella::rt
