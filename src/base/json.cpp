/*
 * Builds JSON by appending text that is already encoded: scalars become text at once, Object and
 * Array gather the text between their brackets, and a Value made from one of them adds the
 * brackets. Map keeps encoded text per key and joins it only in encode. Existing JSON text is read
 * back in two ways: indent tracks just strings and nesting and trusts its input to be well formed,
 * while the raw compactor checks the grammar as it copies. Object keys and string values share
 * append_string, so their escaping cannot drift apart.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>

#include "base/text.h"

namespace qn::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that pass unescaped: printable ASCII except " \ < > &, and DEL.
constexpr bool plain_ascii(unsigned char c) {
    // Bytes from 0x80 up would pass this test too, so a caller has to sort them out first, as
    // append_string does.
    return c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Two fixed zeros are enough because a single byte stays below 0x100. For `<`, 0x3C, the high half
// gives 3 and the low half 12, which is c.
void append_u00(std::string& out, unsigned char c) {
    out += "\\u00";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
    out.push_back('"');
    // First byte not yet copied to out. Everything before it has been written, either as it was or
    // as an escape.
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (plain_ascii(c)) {
                ++i;
                continue;
            }
            // The pending stretch has to go out before the escape, or the text would change order.
            out.append(s.substr(start, i - start));
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default: append_u00(out, c); break;  // other controls, <, >, &
            }
            start = ++i;
            continue;
        }
        auto d = decode_rune(s, i);
        if (!d.valid) {
            out.append(s.substr(start, i - start));
            out += "\\ufffd";
            start = ++i;
            continue;
        }
        if (d.rune == 0x2028 || d.rune == 0x2029) {
            // Valid JSON, but not valid inside JavaScript strings.
            out.append(s.substr(start, i - start));
            out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
            i += d.width;
            start = i;
            continue;
        }
        // Other valid runes stay in the pending stretch and are later copied as raw UTF-8.
        i += d.width;
    }
    // After a trailing escape start equals s.size(); substr then gives an empty view and does not
    // throw.
    out.append(s.substr(start));
    out.push_back('"');
}

std::string quote_string(std::string_view s) {
    std::string out;
    // Room for the text and its two quotes; escapes make the string grow further.
    out.reserve(s.size() + 2);
    append_string(out, s);
    return out;
}

std::string format_float(double v) {
    if (!std::isfinite(v)) return "null";
    double a = std::fabs(v);
    // Zero is excluded by hand, because it is below 1e-6 and would otherwise take the exponent
    // form. Both limits look at the magnitude, so the sign plays no part.
    bool exp_form = a != 0 && (a < 1e-6 || a >= 1e21);
    std::string s = format_float_go(v, exp_form ? 'e' : 'f');
    if (exp_form) {
        // e-07 -> e-7, as Go's encoder trims a single-digit negative exponent.
        std::size_t n = s.size();
        // format_float_go writes at least two exponent digits. In 1e-07 the size is 5, so index 3
        // holds the zero and is erased; 1e-10 has a 1 there and stays. The size test keeps the
        // index arithmetic from wrapping.
        if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    }
    return s;
}

// One pass with a few flags and no parsing. `{"a":[]}` sets need_indent at the brace, breaks the
// line before the key at depth 1, keeps [] together, and breaks again at depth 0 before the
// closing brace.
std::string indent(std::string_view src, std::string_view prefix, std::string_view ind) {
    std::string out;
    out.reserve(src.size() * 2);
    // Counts only containers that have shown a first element, so an empty one neither raises nor
    // lowers it.
    int depth = 0;
    bool need_indent = false;
    bool in_string = false;
    bool escaped = false;
    auto newline = [&](int d) {
        // The prefix follows a line feed, so the first line of the result carries none.
        out.push_back('\n');
        out += prefix;
        for (int k = 0; k < d; ++k) out += ind;
    };
    for (char c : src) {
        // Inside a string, brackets, commas and spaces are plain text. The escaped flag covers
        // exactly one character: \" does not end the string, while in \\" the second backslash
        // clears the flag and the quote does end it.
        if (in_string) {
            out.push_back(c);
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        // The first character after an opening bracket shows that the container has content. With
        // `[[1]]` the inner bracket triggers this for the outer one, then sets the flag again for
        // itself.
        if (need_indent && c != '}' && c != ']') {
            need_indent = false;
            ++depth;
            newline(depth);
        }
        switch (c) {
            case '"':
                in_string = true;
                out.push_back(c);
                break;
            case '{':
            case '[':
                // Delayed, so that empty objects and arrays stay {} and [].
                need_indent = true;
                out.push_back(c);
                break;
            case ',':
                out.push_back(c);
                newline(depth);
                break;
            case ':':
                out.push_back(c);
                out.push_back(' ');
                break;
            case '}':
            case ']':
                if (need_indent) {
                    // Depth was not raised for this container, so it must not be lowered either.
                    need_indent = false;
                } else {
                    // Lowered before the line break, so that the closing bracket lines up with the
                    // line that opened it.
                    --depth;
                    newline(depth);
                }
                out.push_back(c);
                break;
            default:
                out.push_back(c);
                break;
        }
    }
    return out;
}

// ---- raw JSON: validate and compact -----------------------------------------------

namespace {

// Recursive descent parser that writes its output while it checks. Each grammar method starts with
// pos_ on its first character and, on success, leaves it just past its last; on failure err_ is
// set and the partial output is dropped. An object serves for one run, as run moves the output
// away, and the source text must outlive it.
class RawCompactor {
public:
    explicit RawCompactor(std::string_view s) : s_(s) {}

    Result<std::string> run() {
        // value does not skip leading space itself, so each caller does it first. Empty input then
        // fails there with "unexpected end".
        skip_ws();
        if (!value(0)) return fail(err_);
        skip_ws();
        // One value has to use up the whole input: `1 2` fails here, and so does `01`, because
        // number stops after the zero.
        if (pos_ != s_.size()) {
            error("invalid character after top-level value");
            return fail(err_);
        }
        // A member is not moved implicitly on return, so the move is spelled out to avoid copying
        // the text.
        return std::move(out_);
    }

private:
    // Bounds the recursion, and with it the stack used. The top value has depth 0, so a value at
    // depth 10000 is accepted and one at 10001 is refused.
    static constexpr int kMaxDepth = 10000;

    // Returns false so that callers can report and leave in one statement. The first message is
    // kept, with the offset where reading stopped.
    bool error(const char* what) {
        if (err_.empty()) err_ = std::string("json: invalid raw value: ") + what + " at offset " + std::to_string(pos_);
        return false;
    }
    void skip_ws() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
    }
    bool literal(std::string_view word) {
        // substr shortens at the end of the input, so `tr` simply compares unequal. What follows
        // the word is left for the caller to judge.
        if (s_.substr(pos_, word.size()) != word) return error("invalid literal");
        out_ += word;
        pos_ += word.size();
        return true;
    }
    bool value(int depth) {
        if (depth > kMaxDepth) return error("nested too deeply");
        if (pos_ >= s_.size()) return error("unexpected end");
        char c = s_[pos_];
        switch (c) {
            case '{': return object(depth);
            case '[': return array(depth);
            case '"': return string();
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            // Everything else is tried as a number, so a stray character is reported from there.
            default: return number();
        }
    }
    bool object(int depth) {
        out_.push_back('{');
        ++pos_;
        skip_ws();
        // The empty object is settled before the loop. Inside it a key is required, which is why
        // `{"a":1,}` is refused after the comma. Repeated keys are not looked for; they are copied
        // in order.
        if (pos_ < s_.size() && s_[pos_] == '}') {
            out_.push_back('}');
            ++pos_;
            return true;
        }
        for (;;) {
            skip_ws();
            if (pos_ >= s_.size() || s_[pos_] != '"') return error("object key is not a string");
            if (!string()) return false;
            skip_ws();
            if (pos_ >= s_.size() || s_[pos_] != ':') return error("missing colon");
            out_.push_back(':');
            ++pos_;
            skip_ws();
            if (!value(depth + 1)) return false;
            skip_ws();
            if (pos_ >= s_.size()) return error("unexpected end");
            if (s_[pos_] == ',') {
                out_.push_back(',');
                ++pos_;
                continue;
            }
            if (s_[pos_] == '}') {
                out_.push_back('}');
                ++pos_;
                return true;
            }
            return error("invalid character in object");
        }
    }
    bool array(int depth) {
        out_.push_back('[');
        ++pos_;
        skip_ws();
        // Handled apart for the same reason as in object: after a comma a value must follow, so in
        // `[1,]` the bracket reaches number and is refused.
        if (pos_ < s_.size() && s_[pos_] == ']') {
            out_.push_back(']');
            ++pos_;
            return true;
        }
        for (;;) {
            skip_ws();
            if (!value(depth + 1)) return false;
            skip_ws();
            if (pos_ >= s_.size()) return error("unexpected end");
            if (s_[pos_] == ',') {
                out_.push_back(',');
                ++pos_;
                continue;
            }
            if (s_[pos_] == ']') {
                out_.push_back(']');
                ++pos_;
                return true;
            }
            return error("invalid character in array");
        }
    }
    static bool is_hex(char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }
    // Keeps escapes as they were spelled and adds those for HTML characters and line separators.
    // Bytes from 0x80 up are copied without being decoded.
    bool string() {
        out_.push_back('"');
        ++pos_;
        while (pos_ < s_.size()) {
            auto c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                out_.push_back('"');
                ++pos_;
                return true;
            }
            if (c < 0x20) return error("control character in string");
            if (c == '\\') {
                if (pos_ + 1 >= s_.size()) return error("unexpected end");
                char e = s_[pos_ + 1];
                if (e == 'u') {
                    // The backslash, the u and four digits make six characters, all of which must
                    // be present before the digits are read.
                    if (pos_ + 6 > s_.size()) return error("unexpected end");
                    for (std::size_t k = 2; k < 6; ++k) {
                        if (!is_hex(s_[pos_ + k])) return error("invalid \\u escape");
                    }
                    out_.append(s_.substr(pos_, 6));
                    pos_ += 6;
                    continue;
                }
                if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't')
                    return error("invalid escape");
                out_.push_back('\\');
                out_.push_back(e);
                pos_ += 2;
                continue;
            }
            // Rewriting these here is enough: outside strings the grammar has no place for them.
            if (c == '<' || c == '>' || c == '&') {
                append_u00(out_, c);
                ++pos_;
                continue;
            }
            // U+2028 / U+2029: E2 80 A8 / E2 80 A9.
            if (c == 0xE2 && pos_ + 2 < s_.size() && static_cast<unsigned char>(s_[pos_ + 1]) == 0x80 &&
                (static_cast<unsigned char>(s_[pos_ + 2]) & 0xFE) == 0xA8) {
                // Masking with 0xFE ignores the lowest bit, so A8 and A9 both get here and this
                // test tells them apart. A sequence cut off by the end of the input falls through
                // to the plain copy.
                out_ += static_cast<unsigned char>(s_[pos_ + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
                pos_ += 3;
                continue;
            }
            out_.push_back(static_cast<char>(c));
            ++pos_;
        }
        return error("unterminated string");
    }
    // Sets no error itself; it only tells whether at least one digit was read, and the caller
    // decides whether that matters.
    bool digits() {
        std::size_t start = pos_;
        while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        return pos_ > start;
    }
    // Checks the spelling and copies it without converting, so 1.0 and 1e400 come out unchanged.
    bool number() {
        std::size_t start = pos_;
        if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
        if (pos_ >= s_.size()) return error("unexpected end");
        if (s_[pos_] == '0') {
            ++pos_;
        } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
            // The result can be ignored, as a first digit has just been seen.
            digits();
        } else {
            return error("invalid character");
        }
        if (pos_ < s_.size() && s_[pos_] == '.') {
            ++pos_;
            // A point or an exponent needs a digit after it, so `1.` and `1e+` are refused.
            if (!digits()) return error("invalid number");
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            if (!digits()) return error("invalid number");
        }
        out_.append(s_.substr(start, pos_ - start));
        return true;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    std::string out_;
    // Empty means that nothing has failed so far.
    std::string err_;
};

}  // namespace

// ---- Value ---------------------------------------------------------------------------

Value::Value(bool b) : text_(b ? "true" : "false"), empty_(!b) {}

void Value::set_int(std::int64_t n) {
    text_ = std::to_string(n);
    empty_ = n == 0;
}

// Separate from set_int so that values above the signed 64-bit maximum keep their magnitude.
void Value::set_uint(std::uint64_t n) {
    text_ = std::to_string(n);
    empty_ = n == 0;
}

// NaN has the text null but is not equal to 0, so add_if still writes it.
Value::Value(double d) : text_(format_float(d)), empty_(d == 0) {}

// A null pointer becomes the empty string "", not null.
Value::Value(const char* s) : Value(std::string_view(s ? s : "")) {}

// Emptiness is judged on the source, since the encoded text holds at least the two quotes.
Value::Value(std::string_view s) : text_(quote_string(s)), empty_(s.empty()) {}

Value::Value(const std::string& s) : Value(std::string_view(s)) {}

// Copies the body, so the object can go on growing without changing this value.
Value::Value(const Object& o) : text_(), empty_(false) {
    text_.reserve(o.body().size() + 2);
    text_.push_back('{');
    text_ += o.body();
    text_.push_back('}');
}

Value::Value(const Map& m) : text_(m.encode()), empty_(m.size() == 0) {}

Value::Value(const Array& a) : text_(), empty_(a.size() == 0) {
    text_.reserve(a.body().size() + 2);
    text_.push_back('[');
    text_ += a.body();
    text_.push_back(']');
}

Result<Value> Value::raw(std::string_view json_text) {
    auto compacted = RawCompactor(json_text).run();
    if (!compacted) return fail(compacted.error());
    Value v;
    v.text_ = std::move(*compacted);
    // Go's omitempty looks at a RawMessage's length: only an empty one is dropped, and
    // an empty one cannot be valid JSON.
    v.empty_ = false;
    return v;
}

// ---- Object / Map / Array -----------------------------------------------------------

Object& Object::add(std::string_view key, const Value& v) {
    // The count, not the text, decides about the comma. Keys are not compared, so adding one twice
    // writes it twice.
    if (count_ > 0) body_.push_back(',');
    append_string(body_, key);
    body_.push_back(':');
    body_ += v.text();
    ++count_;
    return *this;
}

Object& Object::add_if(std::string_view key, const Value& v) {
    // Goes by the flag, not the text: an optional holding 0 is written, a plain 0 is not.
    if (!v.empty()) add(key, v);
    return *this;
}

Object& Object::merge(const Object& other) {
    // Without this an empty other would leave a comma with nothing after it.
    if (other.count_ == 0) return *this;
    if (count_ > 0) body_.push_back(',');
    body_ += other.body_;
    count_ += other.count_;
    return *this;
}

Map& Map::set(std::string_view key, const Value& v) {
    // The map's transparent comparison finds the key without building a std::string; only a new
    // key allocates one. The emptiness flag is not stored, so empty values are written too.
    auto it = entries_.find(key);
    if (it != entries_.end()) it->second = v.text();
    else entries_.emplace(std::string(key), v.text());
    return *this;
}

// Order comes from the raw keys and escaping happens afterwards: `<` (0x3C) precedes `A` (0x41),
// though its written form starts with a backslash (0x5C).
std::string Map::encode() const {
    // std::map orders std::string keys by their bytes (char_traits compares as unsigned char).
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : entries_) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, k);
        out.push_back(':');
        out += v;
    }
    out.push_back('}');
    return out;
}

Array& Array::push(const Value& v) {
    if (count_ > 0) body_.push_back(',');
    body_ += v.text();
    ++count_;
    return *this;
}

}  // namespace qn::json
