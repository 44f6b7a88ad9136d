#pragma once
// A small JSON reader for tests: enough to read the test operator's journal
// and other JSON a test receives. Strings come out as UTF-8; members keep
// their order. Not for product code.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

class JsonValue {
public:
    enum class Type {
        Null,
        Bool,
        Number,
        String,
        Array,
        Object
    };

    // Parses one JSON text (surrounding white space allowed). Throws
    // std::runtime_error with the offset on malformed input.
    static JsonValue Parse(std::string_view text);

    // `text` as a JSON string literal with quotes, for building scenarios.
    static std::string Quote(std::string_view text);

    Type GetType() const { return m_type; }
    bool IsNull() const { return m_type == Type::Null; }

    // The accessors throw std::runtime_error when the value has another type.
    bool AsBool() const;
    double AsNumber() const;
    int64_t AsInt() const;
    const std::string& AsString() const;
    const std::vector<JsonValue>& AsArray() const;
    const std::vector<std::pair<std::string, JsonValue>>& AsObject() const;

    // The member named `key` of an object, or nullptr when there is none.
    const JsonValue* Find(std::string_view key) const;
    // The member named `key`; throws when it is missing.
    const JsonValue& operator[](std::string_view key) const;
    // The element at `index` of an array; throws when out of range.
    const JsonValue& operator[](size_t index) const;

private:
    friend class JsonParser;

    Type m_type = Type::Null;
    bool m_bool = false;
    double m_number = 0;
    std::string m_string;
    std::vector<JsonValue> m_array;
    std::vector<std::pair<std::string, JsonValue>> m_object;
};

} // namespace testsupport
