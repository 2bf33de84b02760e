/*
 * Parses one JSON text into a tree of JsonValue by recursive descent, over a view of the caller's
 * bytes and one cursor, pos_, that moves forward only. ParseJson hands the text to a Parser; value
 * looks at the next character and passes on to string, number, array or object, and the last two
 * call value again one level deeper. A failing step ends the whole parse with a message that gives
 * the byte reached, so the caller gets a full tree or an error. Lookups on the finished tree are
 * linear searches in document order.
 */
#include "verify/json_read.h"

#include "base/text.h"
#include "base/utf.h"

namespace qn::verify {
namespace {

// Holds only a view of the text, which must outlive the parser; the values built from it own their
// strings.
class Parser {
public:
    explicit Parser(std::string_view s) : s_(s) {}

    Result<JsonValue> document() {
        JsonValue v;
        QN_TRY_STATUS(value(v, 0));
        skip_space();
        // One text holds one value: for "1 2" the number ends at byte 1, the space is skipped and
        // the parse fails at byte 2.
        if (pos_ != s_.size()) return fail(error("text after the value").error());
        return v;
    }

private:
    Status error(std::string_view what) const { return fail(format("json: %s at byte %d", what, pos_)); }

    void skip_space() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
    }

    bool literal(std::string_view word) {
        // substr clamps at the end of the text, so a word cut short simply does not match. What
        // follows the word is left to the caller: the x of "truex" fails there.
        if (s_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    Status value(JsonValue& v, int depth) {
        // The outermost value has depth 0, so depth 64 still parses and 65 fails. This bounds the
        // recursion, and with it the stack that the input can use up.
        if (depth > kMaxJsonDepth) return error("nested too deeply");
        skip_space();
        if (pos_ >= s_.size()) return error("unexpected end");
        char c = s_[pos_];
        if (c == '{') return object(v, depth);
        if (c == '[') return array(v, depth);
        if (c == '"') {
            v.kind = JsonValue::Kind::String;
            return string(v.text);
        }
        if (literal("true")) {
            v.kind = JsonValue::Kind::Bool;
            v.boolean = true;
            return ok();
        }
        if (literal("false")) {
            // boolean keeps its default of false, since each value arrives here freshly built;
            // null relies on the default kind in the same way.
            v.kind = JsonValue::Kind::Bool;
            return ok();
        }
        if (literal("null")) return ok();
        if (c == '-' || (c >= '0' && c <= '9')) return number(v);
        return error("unexpected character");
    }

    // Checks the shape and keeps the spelling, so "-1.5e+3" is stored as those seven characters
    // and no number can overflow or lose digits here.
    Status number(JsonValue& v) {
        std::size_t start = pos_;
        if (s_[pos_] == '-') ++pos_;
        auto digits = [&] {
            std::size_t from = pos_;
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
            // At least one digit is required at each place, which is what refuses "-", "1." and
            // "1e".
            return pos_ > from;
        };
        if (!digits()) return error("bad number");
        if (pos_ < s_.size() && s_[pos_] == '.') {
            ++pos_;
            if (!digits()) return error("bad number");
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            if (!digits()) return error("bad number");
        }
        v.kind = JsonValue::Kind::Number;
        v.text = std::string(s_.substr(start, pos_ - start));
        return ok();
    }

    Result<std::uint32_t> hex4() {
        // pos_ does not pass the end of the text, so the subtraction cannot wrap.
        if (s_.size() - pos_ < 4) return fail(error("short \\u escape").error());
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = s_[pos_++];
            // Each digit shifts the earlier ones up by four bits: "00e9" goes 0, 0, 0xe, 0xe9.
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
            else return fail(error("bad \\u escape").error());
        }
        return v;
    }

    Status string(std::string& out) {
        ++pos_;  // the opening quote
        for (;;) {
            if (pos_ >= s_.size()) return error("unterminated string");
            char c = s_[pos_++];
            if (c == '"') return ok();
            // Without the cast, bytes from 0x80 up would be negative where char is signed, and
            // UTF-8 text would be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20) return error("control character in a string");
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (pos_ >= s_.size()) return error("unterminated string");
            char e = s_[pos_++];
            switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                // A run of \u escapes is UTF-16: pairs join, lone surrogates become U+FFFD.
                std::u16string units;
                for (;;) {
                    QN_TRY(std::uint32_t unit, hex4());
                    units.push_back(static_cast<char16_t>(unit));
                    // Looks ahead without consuming, so another escape such as \n stays for the
                    // outer loop.
                    if (s_.substr(pos_, 2) != "\\u") break;
                    pos_ += 2;
                }
                out += to_utf8(units);
                break;
            }
            default: return error("bad escape");
            }
        }
    }

    Status array(JsonValue& v, int depth) {
        v.kind = JsonValue::Kind::Array;
        ++pos_;
        skip_space();
        if (pos_ < s_.size() && s_[pos_] == ']') {
            ++pos_;
            return ok();
        }
        for (;;) {
            // The item is added first and parsed in place; nested calls grow only its own vectors,
            // so the reference stays valid. In "[1,]" value meets the bracket after the comma and
            // fails.
            v.items.emplace_back();
            QN_TRY_STATUS(value(v.items.back(), depth + 1));
            skip_space();
            if (pos_ >= s_.size()) return error("unterminated array");
            char c = s_[pos_++];
            if (c == ']') return ok();
            if (c != ',') return error("expected , or ]");
        }
    }

    Status object(JsonValue& v, int depth) {
        v.kind = JsonValue::Kind::Object;
        ++pos_;
        skip_space();
        if (pos_ < s_.size() && s_[pos_] == '}') {
            ++pos_;
            return ok();
        }
        for (;;) {
            skip_space();
            if (pos_ >= s_.size() || s_[pos_] != '"') return error("expected a member name");
            std::string key;
            QN_TRY_STATUS(string(key));
            skip_space();
            if (pos_ >= s_.size() || s_[pos_] != ':') return error("expected :");
            ++pos_;
            // Repeated names are all kept, in order; the choice between them is left to get.
            v.members.emplace_back(std::move(key), JsonValue{});
            QN_TRY_STATUS(value(v.members.back().second, depth + 1));
            skip_space();
            if (pos_ >= s_.size()) return error("unterminated object");
            char c = s_[pos_++];
            if (c == '}') return ok();
            if (c != ',') return error("expected , or }");
        }
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

}  // namespace

JsonValue::JsonValue() = default;

const JsonValue* JsonValue::get(std::string_view key) const {
    const JsonValue* found = nullptr;
    // Goes through all members because a later one of the same name replaces the earlier match.
    // The pointer leads into this tree and lasts only as long as members is unchanged.
    for (const auto& [k, v] : members) {
        if (k == key) found = &v;
    }
    return found;
}

std::string JsonValue::string_at(std::string_view key) const {
    const JsonValue* v = get(key);
    return v != nullptr && v->kind == Kind::String ? v->text : std::string();
}

Result<JsonValue> ParseJson(std::string_view text) { return Parser(text).document(); }

}  // namespace qn::verify
