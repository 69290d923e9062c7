// Any value, dumped and read back, is the same value; a byte that is not valid UTF-8
// comes back as U+FFFD.
#include "vortan/yaml.hpp"

#include "same_value.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using vortan::Value;

class Source {
public:
    Source(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    uint8_t byte() { return empty() ? 0 : data_[pos_++]; }
    std::string text() {
        size_t n = byte() % 24;
        std::string out;
        for (size_t i = 0; i < n && !empty(); ++i) out += static_cast<char>(byte());
        return out;
    }
    template <class T>
    T raw() {
        T v{};
        unsigned char buf[sizeof(T)] = {};
        for (auto& b : buf) b = byte();
        std::memcpy(&v, buf, sizeof(T));
        return v;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

Value make(Source& in, int depth) {
    const uint8_t kind = in.byte() % (depth < 48 ? 9 : 7);
    switch (kind) {
    case 0: return Value();
    case 1: return Value(in.byte() % 2 == 0);
    case 2: return Value(in.raw<int64_t>());
    case 3: return Value(in.raw<uint64_t>());
    case 4: return Value(in.raw<double>());
    case 5:
    case 6: return Value(in.text());
    case 7: {
        Value list = Value::array();
        for (size_t n = in.byte() % 6; n > 0 && !in.empty(); --n) list.push_back(make(in, depth + 1));
        return list;
    }
    default: {
        Value map = Value::object();
        for (size_t n = in.byte() % 6; n > 0 && !in.empty(); --n) map[in.text()] = make(in, depth + 1);
        return map;
    }
    }
}

// What a written value reads back as: texts repaired, keys that become equal merged
// (the later value wins, as in any mapping read with a repeated key).
Value expected(const Value& v) {
    if (v.is_string()) return vortan::utf8_repaired(v.get_ref<const std::string&>());
    if (v.is_array()) {
        Value out = Value::array();
        for (const auto& item : v) out.push_back(expected(item));
        return out;
    }
    if (v.is_object()) {
        Value out = Value::object();
        for (const auto& [k, item] : v.items()) out[vortan::utf8_repaired(k)] = expected(item);
        return out;
    }
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Source in(data, size);
    const Value v = make(in, 0);
    const std::string dumped = vortan::yaml_dump(v);
    if (!same_value(vortan::yaml_load(dumped, "<dump>"), expected(v))) std::abort();
    return 0;
}
