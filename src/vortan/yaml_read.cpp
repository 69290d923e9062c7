#include "vortan/yaml.hpp"
#include "vortan/yaml_plain.hpp"

#include <yaml.h>

#include <fmt/format.h>

#include <map>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vortan {

namespace {

using yaml_plain::resolve_plain;

[[noreturn]] void fail(std::string_view source, const yaml_mark_t& mark, const std::string& msg) {
    throw YamlError(fmt::format("{}, line {}, column {}: {}", source, mark.line + 1,
                                mark.column + 1, msg));
}

constexpr int kMaxDepth = 512;
// Nodes a document may expand to through aliases ("billion laughs" guard).
constexpr std::size_t kMaxNodes = 5'000'000;
// Text (scalars and keys) that aliases may add to a document: one large anchored text
// used many times costs memory and time out of all proportion to the input.
constexpr std::size_t kMaxAliasBytes = kMaxInputFileSize;

std::string tag_of(const yaml_char_t* tag) {
    return tag ? reinterpret_cast<const char*>(tag) : "";
}

// Builds values from the event stream of one YAML text.
class Builder {
public:
    Builder(std::string_view text, std::string_view source) : source_(source) {
        if (!yaml_parser_initialize(&parser_)) throw YamlError(std::string(source) + ": out of memory");
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size());
    }
    ~Builder() {
        if (have_event_) yaml_event_delete(&event_);
        yaml_parser_delete(&parser_);
    }
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;

    Value load() {
        next();   // stream start
        next();
        if (event_.type == YAML_STREAM_END_EVENT) return Value();
        next();   // past the document start
        Value doc = node(0);
        next();   // document end
        next();
        if (event_.type == YAML_DOCUMENT_START_EVENT) {
            next();
            fail(source_, event_.start_mark, "expected a single document, found more than one");
        }
        return doc;
    }

private:
    void next() {
        if (have_event_) yaml_event_delete(&event_);
        have_event_ = false;
        if (!yaml_parser_parse(&parser_, &event_)) {
            std::string msg = parser_.problem ? parser_.problem : "syntax error";
            if (parser_.context)
                msg += fmt::format(" ({} at line {})", parser_.context, parser_.context_mark.line + 1);
            fail(source_, parser_.problem_mark, msg);
        }
        have_event_ = true;
    }

    // Counts what a node adds: `n` nodes holding `bytes` bytes of text.
    void count(std::size_t n, std::size_t bytes = 0) {
        nodes_ += n;
        bytes_ += bytes;
        if (nodes_ > kMaxNodes) fail(source_, event_.start_mark, "document expands to too many nodes");
    }

    struct Anchor {
        Value value;
        std::size_t nodes = 0;
        std::size_t bytes = 0;
    };
    struct Mark {
        std::size_t nodes, bytes;
    };
    Mark mark() const { return {nodes_, bytes_}; }
    void remember(const std::string& anchor, const Value& v, Mark before) {
        if (!anchor.empty()) anchors_[anchor] = {v, nodes_ - before.nodes, bytes_ - before.bytes};
    }

    // The node whose first event is current; on return the current event is its last.
    Value node(int depth) {
        if (depth > kMaxDepth) fail(source_, event_.start_mark, "nesting too deep");
        const Mark before = mark();
        switch (event_.type) {
        case YAML_ALIAS_EVENT: {
            auto it = anchors_.find(reinterpret_cast<const char*>(event_.data.alias.anchor));
            if (it == anchors_.end()) fail(source_, event_.start_mark, "found undefined alias");
            const Anchor& a = it->second;
            count(a.nodes, a.bytes);
            alias_bytes_ += a.bytes;
            if (alias_bytes_ > kMaxAliasBytes)
                fail(source_, event_.start_mark,
                     fmt::format("aliases expand to more than {} MiB of text", kMaxAliasBytes >> 20));
            return a.value;
        }
        case YAML_SCALAR_EVENT: {
            count(1, event_.data.scalar.length);
            Value v = scalar();
            remember(tag_of(event_.data.scalar.anchor), v, before);
            return v;
        }
        case YAML_SEQUENCE_START_EVENT: {
            count(1);
            std::string anchor = tag_of(event_.data.sequence_start.anchor);
            Value out = Value::array();
            for (next(); event_.type != YAML_SEQUENCE_END_EVENT; next())
                out.push_back(node(depth + 1));
            remember(anchor, out, before);
            return out;
        }
        case YAML_MAPPING_START_EVENT: {
            count(1);
            std::string anchor = tag_of(event_.data.mapping_start.anchor);
            Value out = mapping(depth);
            remember(anchor, out, before);
            return out;
        }
        default:
            fail(source_, event_.start_mark, "unexpected event");
        }
    }

    Value scalar() {
        const auto& sc = event_.data.scalar;
        std::string text(reinterpret_cast<const char*>(sc.value), sc.length);
        std::string tag = tag_of(sc.tag);
        if (tag.empty())
            return sc.style == YAML_PLAIN_SCALAR_STYLE ? resolve_plain(std::move(text)) : Value(std::move(text));
        if (tag == "!" || tag == "tag:yaml.org,2002:str") return Value(std::move(text));
        Value v = resolve_plain(text);
        bool ok = (tag == "tag:yaml.org,2002:null" && v.is_null()) ||
                  (tag == "tag:yaml.org,2002:bool" && v.is_boolean()) ||
                  (tag == "tag:yaml.org,2002:int" && v.is_number_integer()) ||
                  (tag == "tag:yaml.org,2002:float" && v.is_number());
        if (!ok) {
            const bool known = tag == "tag:yaml.org,2002:null" || tag == "tag:yaml.org,2002:bool" ||
                               tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float";
            fail(source_, event_.start_mark,
                 known ? "the scalar does not read as its tag " + tag : "a scalar has an unsupported tag");
        }
        if (tag == "tag:yaml.org,2002:float") v = v.get<double>();
        return v;
    }

    // Entries of a mapping being built, found by key in constant time once it is large.
    // They are gathered with movable keys: the object's own pairs have const keys, so a
    // growing object would copy every value subtree on each reallocation.
    class Entries {
    public:
        // Sets `key` (a new key goes last, a known one keeps its place); false if known and
        // `replace` is off.
        bool put(std::string key, Value&& v, bool replace = true) {
            if (auto at = position(key)) {
                if (replace) list_[*at].second = std::move(v);
                return false;
            }
            if (!index_.empty() || list_.size() == kLinear) {
                if (index_.empty())
                    for (std::size_t i = 0; i < list_.size(); ++i) index_.emplace(list_[i].first, i);
                index_.emplace(key, list_.size());
            }
            list_.emplace_back(std::move(key), std::move(v));
            return true;
        }

        // The mapping of the entries, in their order; leaves them empty.
        Value take() {
            Value out = Value::object();
            auto& pairs = out.get_ref<Value::object_t&>();
            pairs.reserve(list_.size());
            for (auto& [k, v] : list_) pairs.emplace_back(std::move(k), std::move(v));
            list_.clear();
            index_.clear();
            return out;
        }

    private:
        static constexpr std::size_t kLinear = 16;
        std::optional<std::size_t> position(const std::string& key) const {
            if (!index_.empty()) {
                auto it = index_.find(key);
                return it == index_.end() ? std::nullopt : std::optional<std::size_t>(it->second);
            }
            for (std::size_t i = 0; i < list_.size(); ++i)
                if (list_[i].first == key) return i;
            return std::nullopt;
        }
        std::vector<std::pair<std::string, Value>> list_;
        std::unordered_map<std::string, std::size_t> index_;
    };

    // Mapping keys are texts as written; "<<" merges the named mapping(s) in, entries given
    // here winning, earlier mappings of a merge list winning over later ones. A key given
    // twice keeps its first place and its last value.
    Value mapping(int depth) {
        Entries own;
        std::vector<Value> sources;
        for (next(); event_.type != YAML_MAPPING_END_EVENT; next()) {
            if (event_.type != YAML_SCALAR_EVENT) fail(source_, event_.start_mark, "mapping keys must be scalars");
            const auto& sc = event_.data.scalar;
            std::string key(reinterpret_cast<const char*>(sc.value), sc.length);
            const bool merge = key == "<<" && sc.style == YAML_PLAIN_SCALAR_STYLE && !sc.tag;
            count(1, key.size());
            next();
            const yaml_mark_t mark = event_.start_mark;
            Value v = node(depth + 1);
            if (!merge) {
                own.put(std::move(key), std::move(v));
                continue;
            }
            if (v.is_object()) v = Value::array({v});
            if (!v.is_array()) fail(source_, mark, "merge key needs a mapping");
            for (auto& src : v) {
                if (!src.is_object()) fail(source_, mark, "merge key needs a mapping");
                sources.push_back(std::move(src));
            }
        }
        Value own_map = own.take();
        if (sources.empty()) return own_map;
        Entries merged;
        for (auto& src : sources)
            for (auto& [k, item] : src.get_ref<Value::object_t&>()) merged.put(k, std::move(item), false);
        for (auto& [k, item] : own_map.get_ref<Value::object_t&>()) merged.put(k, std::move(item));
        return merged.take();
    }

    std::string_view source_;
    yaml_parser_t parser_{};
    yaml_event_t event_{};
    bool have_event_ = false;
    std::size_t nodes_ = 0;
    std::size_t bytes_ = 0;         // text of the document as expanded so far
    std::size_t alias_bytes_ = 0;   // the part of it that aliases added
    std::map<std::string, Anchor> anchors_;
};

}  // namespace

Value yaml_load(std::string_view text, std::string_view source_name) {
    return Builder(text, source_name).load();
}

Value yaml_load(std::istream& in, std::string_view source_name) {
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) throw YamlError(std::string(source_name) + ": cannot read");
    return yaml_load(buf.str(), source_name);
}

}  // namespace vortan
