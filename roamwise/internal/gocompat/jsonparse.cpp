// Reading JSON documents: one pass that checks the syntax with the error
// texts of Go's scanner and builds the Value tree without recursion.

#include "roamwise/internal/gocompat/json.h"
#include "roamwise/internal/gocompat/strconv.h"
#include "roamwise/internal/gocompat/utf8.h"

namespace roamwise::gocompat::json {

namespace {

// Counts open objects and arrays, not values. The 10000th nested container is still accepted;
// opening the 10001st is an error.
constexpr std::size_t kMaxDepth = 10000;

// Puts one byte into single quotes for an error text, going through strconv::Quote so that
// unprintable characters come out escaped. The two quote marks are written by hand because the
// outer quotes change from double to single, and so does the mark that needs a backslash. A byte
// above 0x7F is taken as a code point of its own: 0xE9 is shown as U+00E9.
std::string quoteChar(unsigned char c) {
    if (c == '\'') return "'\\''";
    if (c == '"') return "'\"'";
    std::string rune;
    utf8::AppendRune(rune, char32_t(c));
    const std::string q = strconv::Quote(rune);
    return "'" + q.substr(1, q.size() - 2) + "'";
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Used for one run over one text. It holds a view, not a copy, so the characters must outlive the
// parser. The read position never moves back.
class Parser {
public:
    explicit Parser(std::string_view s) : s_(s) {}

    Result<Value> run();

private:
    // One container that is still open. The key is the one read last and waits here for its value;
    // in an array frame it stays empty.
    struct Frame {
        Value container;
        std::string key;
    };

    // The character at the read position, or a blank at the end of the
    // input (the end is read as a blank, which ends numbers and names).
    Error syntax(std::string_view context) {
        // The message names the character at the read position, so a caller must report an error
        // before stepping past the offending character.
        const unsigned char c = atEnd() ? ' ' : static_cast<unsigned char>(s_[pos_]);
        return Error::New("invalid character " + quoteChar(c) + " " + std::string(context));
    }
    Error eof() { return Error::New("unexpected end of JSON input"); }
    void skipSpace() {
        while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
    }
    bool atEnd() const { return pos_ >= s_.size(); }

    // These three expect the read position on the first character of their token, which run() has
    // already looked at. On success they leave it just behind the token.
    Error string(std::string& out);
    Error number(Value& out);
    Error literal(Value& out);

    std::string_view s_;
    std::size_t pos_ = 0;
};

Error Parser::string(std::string& out) {
    // At the opening quote. First pass: syntax; the text is built as we go.
    ++pos_;
    out.clear();
    while (true) {
        if (atEnd()) return eof();
        const auto c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"') {
            ++pos_;
            return {};
        }
        // Raw control characters are refused inside a string: a tab has to be written as \t, not
        // as the byte 0x09.
        if (c < 0x20) return syntax("in string literal");
        if (c == '\\') {
            ++pos_;
            // Here the end of the input is reported as an invalid blank in the escape, while the
            // end between characters gives the plain end-of-input error.
            if (atEnd()) return syntax("in string escape code");
            const char e = s_[pos_];
            // The continue statements go on with the outer loop for the next character; just the u
            // case leaves the switch and reaches the hexadecimal digits below.
            switch (e) {
            case '"': case '\\': case '/': out.push_back(e); ++pos_; continue;
            case 'b': out.push_back('\b'); ++pos_; continue;
            case 'f': out.push_back('\f'); ++pos_; continue;
            case 'n': out.push_back('\n'); ++pos_; continue;
            case 'r': out.push_back('\r'); ++pos_; continue;
            case 't': out.push_back('\t'); ++pos_; continue;
            case 'u': break;
            default: return syntax("in string escape code");
            }
            ++pos_;
            char32_t r = 0;
            for (int i = 0; i < 4; ++i) {
                const int h = atEnd() ? -1 : hexValue(s_[pos_]);
                if (h < 0) return syntax("in \\u hexadecimal character escape");
                r = r << 4 | char32_t(h);
                ++pos_;
            }
            if (r >= 0xD800 && r < 0xE000) {
                // A high surrogate followed by an escaped low one makes a pair;
                // anything else stands for U+FFFD.
                char32_t r2 = 0;
                bool pair = false;
                // The read position is already behind the first escape, so a full second one needs
                // six more characters. They are only looked at here and not consumed until the
                // pair is certain.
                if (r < 0xDC00 && pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
                    pair = true;
                    for (int i = 0; i < 4 && pair; ++i) {
                        const int h = hexValue(s_[pos_ + 2 + std::size_t(i)]);
                        if (h < 0) pair = false;
                        else r2 = r2 << 4 | char32_t(h);
                    }
                    pair = pair && r2 >= 0xDC00 && r2 < 0xE000;
                }
                if (pair) {
                    pos_ += 6;
                    r = 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00);
                } else {
                    r = utf8::RuneError;
                }
            }
            utf8::AppendRune(out, r);
            continue;
        }
        if (c < 0x80) {
            out.push_back(char(c));
            ++pos_;
            continue;
        }
        const auto [r, size] = utf8::DecodeRune(s_.substr(pos_));
        // The size tells a broken byte from a U+FFFD properly encoded in the input, which takes
        // three bytes and is copied as it stands.
        if (r == utf8::RuneError && size == 1) out += "\xEF\xBF\xBD";
        else out.append(s_.substr(pos_, size));
        pos_ += size;
    }
}

// Checks the shape of the number and passes on its source text unconverted, so neither range nor
// precision matters here and 1e999 gets through.
Error Parser::number(Value& out) {
    const std::size_t start = pos_;
    if (s_[pos_] == '-') {
        ++pos_;
        if (atEnd() || !isDigit(s_[pos_])) return syntax("in numeric literal");
    }
    // A leading zero ends the integer part. For 012 the number is 0, and run() then rejects the 1
    // as a character that may not follow a value.
    if (s_[pos_] == '0') {
        ++pos_;
    } else {
        while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
        ++pos_;
        if (atEnd() || !isDigit(s_[pos_])) return syntax("after decimal point in numeric literal");
        while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
        ++pos_;
        if (!atEnd() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
        if (atEnd() || !isDigit(s_[pos_])) return syntax("in exponent of numeric literal");
        while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    out = Value::Number(std::string(s_.substr(start, pos_ - start)));
    return {};
}

// The first letter alone chooses the word, and the value is stored before the rest is compared. On
// a mismatch run() returns the error and drops that value.
Error Parser::literal(Value& out) {
    std::string_view word;
    switch (s_[pos_]) {
    case 't': word = "true"; out = Value::Bool(true); break;
    case 'f': word = "false"; out = Value::Bool(false); break;
    default: word = "null"; out = Value(); break;
    }
    ++pos_;
    // Starts at 1 because the first letter has been matched. For "nul" the loop reaches the end at
    // the last letter and reports a blank where 'l' was expected.
    for (std::size_t i = 1; i < word.size(); ++i, ++pos_) {
        if (atEnd() || s_[pos_] != word[i])
            return syntax("in literal " + std::string(word) + " (expecting " + quoteChar(static_cast<unsigned char>(word[i])) +
                          ")");
    }
    return {};
}

// The outer loop reads a token according to what is wanted; the inner loop hands a completed value
// to the container on top of the stack and decides what is wanted next.
Result<Value> Parser::run() {
    std::vector<Frame> stack;
    Value done;  // the value just completed
    // The forms that allow a closing bracket apply directly after an opening one. After a comma
    // the plain forms are set, which is why [] is accepted and [1,] is not.
    enum class Want { Value, ValueOrClose, Key, KeyOrClose } want = Want::Value;

    while (true) {
        // Read what is wanted until a value is complete.
        skipSpace();
        if (atEnd()) return eof();
        const char c = s_[pos_];
        bool complete = false;
        if (want == Want::Key || want == Want::KeyOrClose) {
            if (want == Want::KeyOrClose && c == '}') {
                ++pos_;
                done = std::move(stack.back().container);
                stack.pop_back();
                complete = true;
            } else if (c != '"') {
                return syntax("looking for beginning of object key string");
            } else {
                if (Error e = string(stack.back().key)) return e;
                skipSpace();
                if (atEnd()) return eof();
                if (s_[pos_] != ':') return syntax("after object key");
                ++pos_;
                want = Want::Value;
                continue;
            }
        } else if (want == Want::ValueOrClose && c == ']') {
            ++pos_;
            done = std::move(stack.back().container);
            stack.pop_back();
            complete = true;
        } else if (c == '{' || c == '[') {
            // Tested before the bracket is consumed, so that the error text names the bracket
            // itself.
            if (stack.size() + 1 > kMaxDepth) return syntax("exceeded max depth");
            ++pos_;
            stack.push_back(Frame{c == '{' ? Value::Object() : Value::Array(), {}});
            want = c == '{' ? Want::KeyOrClose : Want::ValueOrClose;
            continue;
        } else if (c == '"') {
            std::string text;
            if (Error e = string(text)) return e;
            done = Value::String(std::move(text));
            complete = true;
        } else if (c == '-' || isDigit(c)) {
            if (Error e = number(done)) return e;
            complete = true;
        } else if (c == 't' || c == 'f' || c == 'n') {
            if (Error e = literal(done)) return e;
            complete = true;
        } else {
            return syntax("looking for beginning of value");
        }
        if (!complete) continue;

        // Place the completed value and read what follows it, closing as
        // many containers as the input closes.
        while (true) {
            // With no container open the value is the whole document, and just white space may
            // follow it.
            if (stack.empty()) {
                skipSpace();
                if (!atEnd()) return syntax("after top-level value");
                return Result<Value>(std::move(done));
            }
            Frame& top = stack.back();
            // Members are appended without looking for an equal key, so duplicates are kept in
            // input order. The moved-from key is cleared by string() before the next one is read.
            if (top.container.isArray()) top.container.items().push_back(std::move(done));
            else top.container.members().emplace_back(std::move(top.key), std::move(done));
            skipSpace();
            if (atEnd()) return eof();
            const char n = s_[pos_];
            if (top.container.isArray()) {
                if (n == ',') {
                    ++pos_;
                    want = Want::Value;
                    break;
                }
                if (n != ']') return syntax("after array element");
            } else {
                if (n == ',') {
                    ++pos_;
                    want = Want::Key;
                    break;
                }
                if (n != '}') return syntax("after object key:value pair");
            }
            ++pos_;
            // The container must be moved out before the pop destroys its frame, after which top
            // may not be used. The loop then places it in its parent: in [[1]] the inner array
            // becomes the element of the outer one.
            done = std::move(top.container);
            stack.pop_back();
        }
    }
}

}  // namespace

Result<Value> Parse(std::string_view data) { return Parser(data).run(); }

}  // namespace roamwise::gocompat::json
