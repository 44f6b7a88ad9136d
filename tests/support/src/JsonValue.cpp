/*
 * Parses JSON text into JsonValue trees and reads them back with type checks. JsonParser walks the
 * text once with a byte position: ParseValue picks a branch by the first character, recurses with
 * a depth count for arrays and objects, and fills the JsonValue members directly. The As accessors
 * and both indexers throw std::runtime_error on a wrong type, a missing member or an index out of
 * range, and Quote turns text into a JSON string literal.
 */
#include "testsupport/JsonValue.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace testsupport {

// Recursive-descent reader over one text; depth is bounded so a hostile
// nesting cannot exhaust the stack.
class JsonParser {
public:
    explicit JsonParser(std::string_view text) : m_text(text) { }

    // The whole text must be one value with only whitespace around it; "1 2" fails at offset 2.
    JsonValue ParseDocument()
    {
        JsonValue value = ParseValue(0);
        SkipSpace();
        if (m_pos != m_text.size())
            Fail("unexpected text after the value");
        return value;
    }

private:
    // The outermost value is at depth 0, so a value nested deeper than 200 containers fails
    // instead of recursing further.
    static constexpr int kMaxDepth = 200;

    [[noreturn]] void Fail(const char* what) const
    {
        // The offset is m_pos where the failure was seen, in bytes from the start of the text.
        throw std::runtime_error("JSON: " + std::string(what) + " at offset " + std::to_string(m_pos));
    }

    void SkipSpace()
    {
        while (m_pos < m_text.size() &&
            (m_text[m_pos] == ' ' || m_text[m_pos] == '\t' || m_text[m_pos] == '\n' || m_text[m_pos] == '\r'))
            ++m_pos;
    }

    // Matches word only at the current position and advances past it; what follows is not checked,
    // so "truex" reads true and then fails on the x.
    bool Consume(std::string_view word)
    {
        if (m_text.substr(m_pos, word.size()) != word)
            return false;
        m_pos += word.size();
        return true;
    }

    JsonValue ParseValue(int depth)
    {
        if (depth > kMaxDepth)
            Fail("nesting too deep");
        SkipSpace();
        if (m_pos >= m_text.size())
            Fail("unexpected end");
        JsonValue value;
        char c = m_text[m_pos];
        if (c == '{') {
            value.m_type = JsonValue::Type::Object;
            ++m_pos;
            SkipSpace();
            if (Consume("}"))
                return value;
            for (;;) {
                SkipSpace();
                if (m_pos >= m_text.size() || m_text[m_pos] != '"')
                    Fail("expected a member name");
                std::string key = ParseString();
                SkipSpace();
                if (!Consume(":"))
                    Fail("expected ':'");
                // Members keep their text order and duplicate names are all kept; Find returns the
                // first.
                value.m_object.emplace_back(std::move(key), ParseValue(depth + 1));
                SkipSpace();
                if (Consume("}"))
                    return value;
                if (!Consume(","))
                    Fail("expected ',' or '}'");
            }
        }
        if (c == '[') {
            value.m_type = JsonValue::Type::Array;
            ++m_pos;
            SkipSpace();
            if (Consume("]"))
                return value;
            for (;;) {
                value.m_array.push_back(ParseValue(depth + 1));
                SkipSpace();
                if (Consume("]"))
                    return value;
                if (!Consume(","))
                    Fail("expected ',' or ']'");
            }
        }
        if (c == '"') {
            value.m_type = JsonValue::Type::String;
            value.m_string = ParseString();
            return value;
        }
        // Anything not a container, string, boolean or null is read as a number, so an unknown
        // word fails there with "expected a value".
        for (bool b : {true, false}) {
            if (Consume(b ? "true" : "false")) {
                value.m_type = JsonValue::Type::Bool;
                value.m_bool = b;
                return value;
            }
        }
        // The default-constructed value is what null returns.
        if (Consume("null"))
            return value;
        value.m_type = JsonValue::Type::Number;
        value.m_number = ParseNumber();
        return value;
    }

    double ParseNumber()
    {
        size_t start = m_pos;
        auto digits = [this] {
            size_t from = m_pos;
            while (m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9')
                ++m_pos;
            return m_pos > from;
        };
        // Accepts an optional minus, digits, an optional fraction and an optional signed exponent;
        // "-1.5e+3" gives -1500. The slice is copied into a string because strtod needs a
        // terminated buffer.
        Consume("-");
        if (!digits())
            Fail("expected a value");
        if (Consume(".") && !digits())
            Fail("expected digits after '.'");
        if (m_pos < m_text.size() && (m_text[m_pos] == 'e' || m_text[m_pos] == 'E')) {
            ++m_pos;
            if (!Consume("+"))
                Consume("-");
            if (!digits())
                Fail("expected an exponent");
        }
        std::string number(m_text.substr(start, m_pos - start));
        return std::strtod(number.c_str(), nullptr);
    }

    unsigned ParseHex4()
    {
        // Reads exactly four hex digits of either case; "00e9" gives 0xE9.
        if (m_pos + 4 > m_text.size())
            Fail("short \\u escape");
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            char c = m_text[m_pos++];
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                value |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                value |= static_cast<unsigned>(c - 'A' + 10);
            else
                Fail("bad \\u escape");
        }
        return value;
    }

    static void AppendUtf8(std::string& out, unsigned cp)
    {
        // The branch is chosen by the code point's size: 0xE9 becomes C3 A9, and 0x1F600 takes the
        // four-byte branch.
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    std::string ParseString()
    {
        ++m_pos; // opening quote
        std::string out;
        for (;;) {
            if (m_pos >= m_text.size())
                Fail("unterminated string");
            char c = m_text[m_pos++];
            if (c == '"')
                return out;
            // Raw bytes from 0x20 up, non-ASCII included, are copied unchanged; only unescaped
            // control characters are rejected.
            if (static_cast<unsigned char>(c) < 0x20)
                Fail("control character in string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (m_pos >= m_text.size())
                Fail("unterminated escape");
            char e = m_text[m_pos++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned cp = ParseHex4();
                if (cp >= 0xD800 && cp < 0xDC00) {
                    if (!Consume("\\u"))
                        Fail("lone high surrogate");
                    unsigned low = ParseHex4();
                    if (low < 0xDC00 || low >= 0xE000)
                        Fail("bad low surrogate");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else if (cp >= 0xDC00 && cp < 0xE000) {
                    Fail("lone low surrogate");
                }
                AppendUtf8(out, cp);
                break;
            }
            default: Fail("unknown escape");
            }
        }
    }

    std::string_view m_text;
    size_t m_pos = 0;
};

JsonValue JsonValue::Parse(std::string_view text)
{
    return JsonParser(text).ParseDocument();
}

std::string JsonValue::Quote(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
                out += escape;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

namespace {

[[noreturn]] void WrongType(const char* wanted)
{
    throw std::runtime_error(std::string("JSON: the value is not ") + wanted);
}

} // namespace

bool JsonValue::AsBool() const
{
    if (m_type != Type::Bool)
        WrongType("a boolean");
    return m_bool;
}

double JsonValue::AsNumber() const
{
    if (m_type != Type::Number)
        WrongType("a number");
    return m_number;
}

int64_t JsonValue::AsInt() const
{
    double number = AsNumber();
    // Accepts whole numbers up to 2^53 in magnitude, the range where a double holds every integer
    // exactly; 3.0 gives 3, 2.5 throws.
    if (number != std::floor(number) || std::fabs(number) > 9007199254740992.0)
        WrongType("an integer");
    return static_cast<int64_t>(number);
}

const std::string& JsonValue::AsString() const
{
    if (m_type != Type::String)
        WrongType("a string");
    return m_string;
}

const std::vector<JsonValue>& JsonValue::AsArray() const
{
    if (m_type != Type::Array)
        WrongType("an array");
    return m_array;
}

const std::vector<std::pair<std::string, JsonValue>>& JsonValue::AsObject() const
{
    if (m_type != Type::Object)
        WrongType("an object");
    return m_object;
}

const JsonValue* JsonValue::Find(std::string_view key) const
{
    // AsObject throws for a value that is not an object; otherwise the members are scanned in
    // order and the first match is returned.
    for (const auto& [name, value] : AsObject()) {
        if (name == key)
            return &value;
    }
    return nullptr;
}

const JsonValue& JsonValue::operator[](std::string_view key) const
{
    const JsonValue* value = Find(key);
    // Unlike Find, a missing member throws here.
    if (value == nullptr)
        throw std::runtime_error("JSON: no member named " + std::string(key));
    return *value;
}

const JsonValue& JsonValue::operator[](size_t index) const
{
    const auto& array = AsArray();
    if (index >= array.size())
        throw std::runtime_error("JSON: index " + std::to_string(index) + " out of range");
    return array[index];
}

} // namespace testsupport
