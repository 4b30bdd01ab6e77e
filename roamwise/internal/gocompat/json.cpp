/*
 * Builds JSON documents as trees of Value, writes them as text and reads them into typed variables
 * by the rules of Go's encoding/json. Marshal and MarshalIndent walk a tree with a Writer. Fields
 * stands for one struct being decoded: it holds pointers to the objects that feed it, and each
 * read replays the matching members in document order, so duplicates overwrite or merge as they do
 * in Go. Nested Fields share one State, which keeps the error placed earliest in the document,
 * whatever order the fields are read in. The parsed Value must outlive the Fields made from it.
 */
#include "roamwise/internal/gocompat/json.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "roamwise/internal/gocompat/strconv.h"
#include "roamwise/internal/gocompat/utf8.h"

namespace roamwise::gocompat::json {

// ---- Value ----------------------------------------------------------------

Value::~Value() {
    // Deep documents are taken apart without recursion.
    if (items_.empty() && members_.empty()) return;
    // Children move into one flat list, so each Value destroyed here has empty containers and its
    // own destructor returns at once. Stack use stays constant however deep the nesting is.
    std::vector<Value> work;
    for (auto& v : items_) work.push_back(std::move(v));
    for (auto& m : members_) work.push_back(std::move(m.second));
    items_.clear();
    members_.clear();
    while (!work.empty()) {
        Value v = std::move(work.back());
        work.pop_back();
        // The children must leave before `v` goes out of scope, or its destructor would start a
        // work list of its own at every level.
        for (auto& c : v.items_) work.push_back(std::move(c));
        for (auto& m : v.members_) work.push_back(std::move(m.second));
        v.items_.clear();
        v.members_.clear();
    }
}

// Copies without recursion, like the destructor. A value without children is finished by the
// initializers and needs no work list.
Value::Value(const Value& other)
    : kind_(other.kind_), b_(other.b_), unsupported_(other.unsupported_), s_(other.s_) {
    if (other.items_.empty() && other.members_.empty()) return;
    // Each copy's containers are sized before their elements are filled, so
    // the pointers kept in `work` stay valid.
    std::vector<std::pair<Value*, const Value*>> work{{this, &other}};
    while (!work.empty()) {
        const auto [to, from] = work.back();
        work.pop_back();
        to->kind_ = from->kind_;
        to->b_ = from->b_;
        to->unsupported_ = from->unsupported_;
        to->s_ = from->s_;
        // Resized once, before the addresses of its elements are taken. Growing it later would
        // leave pointers in `work` dangling.
        to->items_.resize(from->items_.size());
        for (std::size_t i = 0; i < from->items_.size(); ++i) work.emplace_back(&to->items_[i], &from->items_[i]);
        to->members_.resize(from->members_.size());
        for (std::size_t i = 0; i < from->members_.size(); ++i) {
            to->members_[i].first = from->members_[i].first;
            work.emplace_back(&to->members_[i].second, &from->members_[i].second);
        }
    }
}

Value& Value::operator=(const Value& other) {
    // The full copy is made before the old content goes, so assigning a value's own child to it
    // works, as in `v = v.items()[0]`.
    if (this != &other) *this = Value(other);
    return *this;
}

Value Value::Bool(bool b) {
    Value v;
    v.kind_ = Kind::Bool;
    v.b_ = b;
    return v;
}

// Numbers are held as decimal text, so the whole 64-bit range survives; a double would lose digits
// above 2^53.
Value Value::Int(std::int64_t i) { return Number(std::to_string(i)); }
Value Value::Uint(std::uint64_t u) { return Number(std::to_string(u)); }

// Formats as Go does: plain decimals, but an exponent below 1e-6 or from 1e21 on. Zero is kept out
// of the exponent form by the `a != 0` test.
Value Value::Float(double f) {
    Value v;
    v.kind_ = Kind::Number;
    if (std::isnan(f) || std::isinf(f)) {
        // JSON has no form for these. The text is kept so that the Writer can refuse the value and
        // name it in its error.
        v.unsupported_ = true;
        v.s_ = strconv::FormatFloat(f, 'g', -1);
        return v;
    }
    const double a = std::fabs(f);
    const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
    std::string s = strconv::FormatFloat(f, exp ? 'e' : 'f', -1);
    if (exp) {
        const std::size_t n = s.size();
        // Drops the padding zero of a negative one-digit exponent: "1e-07" has n = 5, so s[3] is
        // erased, giving "1e-7". "1e+21" is left alone.
        if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    }
    v.s_ = std::move(s);
    return v;
}

// The literal isn't checked here and is written out as it stands, so the caller must pass valid
// JSON number text.
Value Value::Number(std::string literal) {
    Value v;
    v.kind_ = Kind::Number;
    v.s_ = std::move(literal);
    return v;
}

Value Value::String(std::string s) {
    Value v;
    v.kind_ = Kind::String;
    v.s_ = std::move(s);
    return v;
}

Value Value::Array(std::vector<Value> items) {
    Value v;
    v.kind_ = Kind::Array;
    v.items_ = std::move(items);
    return v;
}

Value Value::Object() {
    Value v;
    v.kind_ = Kind::Object;
    return v;
}

Value Value::Strings(const std::vector<std::string>& items, bool emptyAsNull) {
    // Tells Go's nil slice, written as null, from an empty one, written as [].
    if (items.empty() && emptyAsNull) return Null();
    Value v = Array();
    v.items_.reserve(items.size());
    for (const auto& s : items) v.items_.push_back(String(s));
    return v;
}

Value Value::Map(const std::map<std::string, Value>& members) {
    Value v = Object();
    // The map's order carries over, so members come out sorted by key.
    for (const auto& [k, m] : members) v.members_.emplace_back(k, m);
    return v;
}

double Value::asFloat() const {
    if (kind_ != Kind::Number) return 0;
    // A parse error is not reported here. Code that must tell a bad number from a real one calls
    // strconv::ParseFloat itself, as the typed reads do.
    return strconv::ParseFloat(s_).value;
}

// Appends without looking for an earlier member of that name: setting a key twice writes it twice,
// and find() returns the later one.
Value& Value::set(std::string key, Value v) {
    kind_ = Kind::Object;
    members_.emplace_back(std::move(key), std::move(v));
    return *this;
}

Value& Value::setOmitEmpty(std::string key, Value v) {
    if (v.isEmpty()) {
        // The value becomes an object even when the member is left out, so one with nothing but
        // omitted members is written as {} and not null.
        kind_ = Kind::Object;
        return *this;
    }
    return set(std::move(key), std::move(v));
}

Value& Value::push(Value v) {
    kind_ = Kind::Array;
    items_.push_back(std::move(v));
    return *this;
}

// Decides what setOmitEmpty leaves out, like Go's omitempty: null, false, zero, and empty strings,
// lists and objects. NaN and the infinities are not empty, so they still reach the Writer and
// cause its error.
bool Value::isEmpty() const {
    switch (kind_) {
    case Kind::Null: return true;
    case Kind::Bool: return !b_;
    case Kind::Number: return !unsupported_ && asFloat() == 0;
    case Kind::String: return s_.empty();
    case Kind::Array: return items_.empty();
    case Kind::Object: return members_.empty();
    }
    return false;
}

namespace {

// Folds one rune of a key for matching; ASCII lower case to upper case,
// U+017F (long s) to S and U+212A (Kelvin sign) to K.
void appendFolded(std::string& out, std::string_view s) {
    while (!s.empty()) {
        const auto c = static_cast<unsigned char>(s[0]);
        if (c < 0x80) {
            out.push_back(c >= 'a' && c <= 'z' ? char(c - 32) : char(c));
            s.remove_prefix(1);
            continue;
        }
        const auto [r, n] = utf8::DecodeRune(s);
        // These two are the characters outside ASCII that fold to ASCII letters. Others are copied
        // unchanged, so accented letters match only in the same case.
        if (r == 0x17F) out.push_back('S');
        else if (r == 0x212A) out.push_back('K');
        else out.append(s.substr(0, n));
        s.remove_prefix(n);
    }
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
    // Most lookups use the exact spelling, and this saves building the two folded strings.
    if (a == b) return true;
    std::string fa, fb;
    appendFolded(fa, a);
    appendFolded(fb, b);
    return fa == fb;
}

const Value* Value::find(std::string_view key) const {
    // Searches from the back so that the last duplicate wins: in {"a":1,"A":2}, find("a") gives 2.
    // The pointer refers into members_, so adding a member can invalidate it.
    for (auto it = members_.rbegin(); it != members_.rend(); ++it)
        if (EqualFold(it->first, key)) return &it->second;
    return nullptr;
}

// ---- writing --------------------------------------------------------------

namespace {

const char* hexDigits = "0123456789abcdef";

// Writes a quoted string. Bytes from `start` up to `i` need no escape and are still pending; each
// escape first flushes that run and then moves `start` past the escaped character.
void writeString(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t start = 0, i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            // The characters <, > and & are escaped too, as Go does by default, so the text can be
            // embedded in HTML.
            if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
                ++i;
                continue;
            }
            out.append(s.substr(start, i - start));
            out.push_back('\\');
            switch (b) {
            case '\\':
            case '"': out.push_back(char(b)); break;
            case '\b': out.push_back('b'); break;
            case '\f': out.push_back('f'); break;
            case '\n': out.push_back('n'); break;
            case '\r': out.push_back('r'); break;
            case '\t': out.push_back('t'); break;
            default:
                out += "u00";
                out.push_back(hexDigits[b >> 4]);
                out.push_back(hexDigits[b & 0xF]);
            }
            start = ++i;
            continue;
        }
        const auto [r, size] = utf8::DecodeRune(s.substr(i));
        // Size 1 marks a byte that is not valid UTF-8. A real U+FFFD in the text takes three bytes
        // and is copied as it is.
        if (r == utf8::RuneError && size == 1) {
            out.append(s.substr(start, i - start));
            out += "\\ufffd";
            start = ++i;
            continue;
        }
        // The line and paragraph separators are valid in JSON but were line ends in JavaScript
        // strings. The low four bits, 8 or 9, supply the last digit.
        if (r == 0x2028 || r == 0x2029) {
            out.append(s.substr(start, i - start));
            out += "\\u202";
            out.push_back(hexDigits[r & 0xF]);
            i += size;
            start = i;
            continue;
        }
        i += size;
    }
    out.append(s.substr(start));
    out.push_back('"');
}

struct Writer {
    std::string out;
    std::string_view prefix, indent;
    bool pretty = false;
    // The first error only. Writing carries on after it, but Marshal and MarshalIndent then return
    // the error and drop the text.
    Error err;

    // The prefix follows each line break, so the first line of the output has none.
    void newline(int depth) {
        out.push_back('\n');
        out.append(prefix);
        for (int i = 0; i < depth; ++i) out.append(indent);
    }

    void write(const Value& v, int depth) {
        switch (v.kind()) {
        case Value::Kind::Null: out += "null"; return;
        case Value::Kind::Bool: out += v.asBool() ? "true" : "false"; return;
        case Value::Kind::Number:
            // Goes by the text and not by the unsupported flag, so a Number made from the literal
            // "NaN" is refused too.
            if (v.text().empty() || v.text() == "NaN" || v.text() == "+Inf" || v.text() == "-Inf") {
                if (!err) err = Error::New("json: unsupported value: " + (v.text().empty() ? "0" : v.text()));
                return;
            }
            out += v.text();
            return;
        case Value::Kind::String: writeString(out, v.text()); return;
        case Value::Kind::Array: {
            out.push_back('[');
            // An empty list stays [] in the indented form as well, with no line break inside;
            // empty objects do the same.
            if (v.items().empty()) {
                out.push_back(']');
                return;
            }
            bool first = true;
            for (const auto& item : v.items()) {
                if (!first) out.push_back(',');
                first = false;
                if (pretty) newline(depth + 1);
                write(item, depth + 1);
            }
            if (pretty) newline(depth);
            out.push_back(']');
            return;
        }
        case Value::Kind::Object: {
            out.push_back('{');
            if (v.members().empty()) {
                out.push_back('}');
                return;
            }
            bool first = true;
            for (const auto& [key, member] : v.members()) {
                if (!first) out.push_back(',');
                first = false;
                if (pretty) newline(depth + 1);
                writeString(out, key);
                out.push_back(':');
                if (pretty) out.push_back(' ');
                write(member, depth + 1);
            }
            if (pretty) newline(depth);
            out.push_back('}');
            return;
        }
        }
    }
};

}  // namespace

Result<std::string> Marshal(const Value& v) {
    Writer w;
    w.write(v, 0);
    if (w.err) return w.err;
    // A member isn't moved implicitly on return, so without std::move the whole text would be
    // copied.
    return std::move(w.out);
}

Result<std::string> MarshalIndent(const Value& v, std::string_view prefix, std::string_view indent) {
    Writer w;
    w.pretty = true;
    w.prefix = prefix;
    w.indent = indent;
    w.write(v, 0);
    if (w.err) return w.err;
    return std::move(w.out);
}

// ---- typed reading --------------------------------------------------------

namespace {

const char* kindName(const Value& v) {
    switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Number: return "number";
    case Value::Kind::String: return "string";
    case Value::Kind::Array: return "array";
    case Value::Kind::Object: return "object";
    }
    return "value";
}

// Drops the package from a Go type name for error messages: "pkg.Item" becomes "Item".
std::string shortName(std::string_view goType) {
    const auto dot = goType.rfind('.');
    return std::string(dot == std::string_view::npos ? goType : goType.substr(dot + 1));
}

}  // namespace

// A null gives no sources and no error, so later reads leave their targets alone. Another kind
// that isn't an object fails at the empty place, which sorts before all others, so no later error
// replaces it. Only a pointer to `value` is kept.
Fields::Fields(const Value& value, std::string_view goType) : struct_(shortName(goType)), state_(std::make_shared<State>()) {
    if (value.isObject()) sources_.push_back(Source{&value, {}});
    else if (!value.isNull())
        fail(Error::New(std::string("json: cannot unmarshal ") + kindName(value) + " into Go value of type " +
                        std::string(goType)),
             {});
}

Fields::Fields(std::vector<Source> sources, std::string structName, std::string path, std::shared_ptr<State> state)
    : sources_(std::move(sources)), struct_(std::move(structName)), path_(std::move(path)), state_(std::move(state)) {}

bool Fields::present(std::string_view key) const {
    for (const auto& source : sources_) {
        // A member whose value is null counts as present.
        if (source.value->find(key)) return true;
    }
    return false;
}

// Keeps the error that comes first in the document, though fields are read in the order the code
// asks. With {"b":1,"a":2} and both of the wrong type, reading "a" records place {1}; reading "b"
// then replaces it with {0}. At equal places the earlier report stays.
void Fields::fail(Error e, const Place& at) {
    if (!state_->err || at < state_->at) {
        state_->err = std::move(e);
        state_->at = at;
    }
}

// The path holds the outer keys, while the struct name is the innermost one: key "lat" in struct
// Geo under "home" reads "Geo.home.lat".
void Fields::typeError(std::string_view key, std::string_view what, std::string_view goType, const Place& at) {
    fail(Error::New("json: cannot unmarshal " + std::string(what) + " into Go struct field " + struct_ + "." + path_ +
                    std::string(key) + " of type " + std::string(goType)),
         at);
}

// A place lists the indexes on the way down from the root, so comparing two of them element by
// element gives document order: {0,5} comes before {1,0}.
Fields::Place Fields::placeOf(const Place& outer, std::size_t index) {
    Place at = outer;
    at.push_back(static_cast<std::uint32_t>(index));
    return at;
}

// Calls fn for every match, duplicates included, in document order. The index counts all members
// and not just the matches, so places of different keys can be compared.
template <class Fn>
void Fields::each(const std::vector<Source>& sources, std::string_view key, Fn&& fn) {
    for (const auto& source : sources) {
        const auto& members = source.value->members();
        for (std::size_t i = 0; i < members.size(); ++i)
            if (EqualFold(members[i].first, key)) fn(members[i].second, placeOf(source.at, i));
    }
}

template <class T, class Decode>
void Fields::apply(std::string_view key, T& out, Decode&& decode) {
    // Ghosts are objects whose decoded result was dropped, yet whose type errors still count. They
    // are decoded into a scratch value, so they can report errors without touching `out`.
    if (!ghosts_.empty()) {
        T scratch{};
        each(ghosts_, key, [&](const Value& v, const Place& at) { decode(scratch, v, at); });
    }
    each(sources_, key, [&](const Value& v, const Place& at) { decode(out, v, at); });
}

void Fields::read(std::string_view key, std::string& out) {
    apply(key, out, [&](std::string& target, const Value& v, const Place& at) {
        // Null leaves the target as it was, as does a value of the wrong type, which also records
        // an error. The numeric and bool reads below follow the same rule.
        if (v.isNull()) return;
        if (!v.isString()) return typeError(key, kindName(v), "string", at);
        target = v.text();
    });
}

// `goType` serves only the error text. The number is parsed from its literal and not through a
// double, so large values stay exact.
void Fields::read(std::string_view key, std::int64_t& out, std::string_view goType) {
    apply(key, out, [&](std::int64_t& target, const Value& v, const Place& at) {
        if (v.isNull()) return;
        if (!v.isNumber()) return typeError(key, kindName(v), goType, at);
        const auto r = strconv::ParseInt(v.text(), 10, 64);
        if (!r.ok()) return typeError(key, "number " + v.text(), goType, at);
        target = r.value;
    });
}

void Fields::read(std::string_view key, int& out) {
    apply(key, out, [&](int& target, const Value& v, const Place& at) {
        if (v.isNull()) return;
        if (!v.isNumber()) return typeError(key, kindName(v), "int32", at);
        // Parsing with 32 bits refuses 2147483648, which makes the cast to int below lossless.
        const auto r = strconv::ParseInt(v.text(), 10, 32);
        if (!r.ok()) return typeError(key, "number " + v.text(), "int32", at);
        target = int(r.value);
    });
}

void Fields::read(std::string_view key, std::uint64_t& out) {
    apply(key, out, [&](std::uint64_t& target, const Value& v, const Place& at) {
        if (v.isNull()) return;
        if (!v.isNumber()) return typeError(key, kindName(v), "uint64", at);
        const auto r = strconv::ParseUint(v.text(), 10, 64);
        if (!r.ok()) return typeError(key, "number " + v.text(), "uint64", at);
        target = r.value;
    });
}

void Fields::read(std::string_view key, bool& out) {
    apply(key, out, [&](bool& target, const Value& v, const Place& at) {
        if (v.isNull()) return;
        if (!v.isBool()) return typeError(key, kindName(v), "bool", at);
        target = v.asBool();
    });
}

void Fields::read(std::string_view key, double& out) {
    apply(key, out, [&](double& target, const Value& v, const Place& at) {
        if (v.isNull()) return;
        if (!v.isNumber()) return typeError(key, kindName(v), "float64", at);
        const auto r = strconv::ParseFloat(v.text());
        if (!r.ok()) return typeError(key, "number " + v.text(), "float64", at);
        target = r.value;
    });
}

namespace {

// A Go slice decoded in place, the way json.Unmarshal fills one: elements
// below the length are decoded into (a null or a value of the wrong type
// leaves one as it was), the storage grows by half (at least to 4) when it
// is full, elements between the length and the capacity are still the ones
// a longer earlier list left there, and the list ends where the array ends.
template <class T>
struct GoSlice {
    // Its size plays the part of Go's capacity, and `length` is the visible part, never more than
    // that size.
    std::vector<T> storage;  // the capacity's worth of elements
    std::size_t length = 0;

    GoSlice() = default;
    explicit GoSlice(std::vector<T> initial) : storage(std::move(initial)), length(storage.size()) {}

    // Drops the storage as well, so a later list can't bring old elements back.
    void setNil() {
        storage.clear();
        length = 0;
    }
    // Decodes the array's items through decode(element, item, index).
    template <class Decode>
    void decode(const std::vector<Value>& items, Decode&& decode) {
        std::size_t i = 0;
        for (; i < items.size(); ++i) {
            if (i >= storage.size()) {
                // Starting from nothing, the storage grows to 4, 6, 9 and then 13 elements.
                const std::size_t grown = std::max<std::size_t>(storage.size() + storage.size() / 2, 4);
                std::vector<T> bigger(grown);
                std::move(storage.begin(), storage.begin() + std::ptrdiff_t(length), bigger.begin());
                storage = std::move(bigger);
            }
            if (i >= length) length = i + 1;
            decode(storage[i], items[i], i);
        }
        // A shorter list only lowers the length. After ["a","b"], [null] and ["c",null] the result
        // is ["c","b"]: the first null keeps "a", and the last one uncovers the "b" still in
        // storage.
        if (i < length) length = i;
        if (i == 0) setNil();  // an empty array: a new, empty slice
    }
    std::vector<T> take() {
        storage.resize(length);
        return std::move(storage);
    }
};

}  // namespace

void Fields::read(std::string_view key, std::vector<std::string>& out) {
    // The caller's list is the starting content. If the key never occurs, take() hands it back
    // unchanged.
    GoSlice<std::string> slice(std::move(out));
    apply(key, slice, [&](GoSlice<std::string>& target, const Value& v, const Place& at) {
        if (v.isNull()) return target.setNil();
        if (!v.isArray()) return typeError(key, kindName(v), "[]string", at);
        target.decode(v.items(), [&](std::string& element, const Value& item, std::size_t i) {
            // A null or wrongly typed item keeps what the element held, but the list still grows
            // to include it.
            if (item.isString()) element = item.text();
            else if (!item.isNull()) typeError(key, kindName(item), "string", placeOf(at, i));
        });
    });
    out = slice.take();
}

void Fields::read(std::string_view key, std::optional<std::string>& out) {
    apply(key, out, [&](std::optional<std::string>& target, const Value& v, const Place& at) {
        // Null empties the optional, unlike a plain string field, which keeps its text.
        if (v.isNull()) return target.reset();
        // Like a pointer, the field is made (empty) before the value is
        // looked at, and keeps what it held.
        if (!target) target.emplace();
        if (!v.isString()) return typeError(key, kindName(v), "string", at);
        target = v.text();
    });
}

namespace {

// Numbers become floats and objects maps (one member per key, the last one
// given, sorted by key). A number too large for a float becomes null; each
// is reported through fail(what, index path below the value), in document
// order.
template <class Fail>
void toAny(Value& v, std::vector<std::uint32_t>& at, Fail& fail) {
    switch (v.kind()) {
    case Value::Kind::Number: {
        // Going through a double normalizes the text, so 1.0 becomes 1, and rounds big integers:
        // 9007199254740993 becomes 9007199254740992.
        const auto f = strconv::ParseFloat(v.text());
        if (!f.ok()) {
            fail("number " + v.text(), at);
            v = Value::Null();
            return;
        }
        v = Value::Float(f.value);
        return;
    }
    case Value::Kind::Array:
        for (std::size_t i = 0; i < v.items().size(); ++i) {
            // `at` always holds the path to the value being converted, so the pop must match the
            // push.
            at.push_back(std::uint32_t(i));
            toAny(v.items()[i], at, fail);
            at.pop_back();
        }
        return;
    case Value::Kind::Object: {
        std::map<std::string, Value> sorted;
        for (std::size_t i = 0; i < v.members().size(); ++i) {
            auto& m = v.members()[i];
            at.push_back(std::uint32_t(i));
            toAny(m.second, at, fail);
            at.pop_back();
            // Keys must match exactly here, so "a" and "A" both remain. An earlier duplicate is
            // converted before it is replaced, so its errors are reported too.
            sorted[m.first] = std::move(m.second);
        }
        v = Value::Map(sorted);
        return;
    }
    default: return;
    }
}

}  // namespace

// Takes a value of any kind. A null is stored like the rest, so it overwrites what the field held.
void Fields::read(std::string_view key, Value& out) {
    apply(key, out, [&](Value& target, const Value& v, const Place& at) {
        Value converted = v;
        bool refused = false;
        auto fail = [&](const std::string& what, const std::vector<std::uint32_t>& below) {
            // toAny reports indexes relative to this value; the value's own place goes in front to
            // make them comparable with other errors.
            Place place = at;
            place.insert(place.end(), below.begin(), below.end());
            typeError(key, what, "float64", place);
            refused = true;
        };
        std::vector<std::uint32_t> below;
        toAny(converted, below, fail);
        // A number refused on its own leaves the field as it was; inside a
        // list or object it is null in its place.
        if (v.isNumber() && refused) return;
        target = std::move(converted);
    });
}

void Fields::read(std::string_view key, std::map<std::string, std::string>& out) {
    apply(key, out, [&](std::map<std::string, std::string>& target, const Value& v, const Place& at) {
        // Null empties the map, while an object is merged into it: {"a":"x"} followed by
        // {"b":null} leaves "a" as "x" and "b" as an empty string.
        if (v.isNull()) return target.clear();
        if (!v.isObject()) return typeError(key, kindName(v), "map[string]string", at);
        const auto& members = v.members();
        for (std::size_t i = 0; i < members.size(); ++i) {
            // Each value is decoded into a fresh element, which is stored
            // whatever came of it.
            const auto& [k, item] = members[i];
            std::string element;
            if (item.isString()) element = item.text();
            else if (!item.isNull()) typeError(key, kindName(item), "string", placeOf(at, i));
            target[k] = std::move(element);
        }
    });
}

// Gathers every object given under the key, so {"p":{"a":1},"p":{"b":2}} fills one struct from
// both. A null is skipped and drops nothing. A wrong type is recorded during this call; a missing
// key gives Fields without sources.
Fields Fields::object(std::string_view key, std::string_view goType) {
    const auto collect = [&](const std::vector<Source>& from) {
        std::vector<Source> found;
        each(from, key, [&](const Value& v, const Place& at) {
            if (v.isObject()) found.push_back(Source{&v, at});
            else if (!v.isNull()) typeError(key, kindName(v), goType, at);
        });
        return found;
    };
    Fields nested(collect(sources_), shortName(goType), path_ + std::string(key) + ".", state_);
    // Members of ghosts are ghosts too, so errors deeper down are still found.
    nested.ghosts_ = collect(ghosts_);
    return nested;
}

std::vector<Fields> Fields::objects(std::string_view key, std::string_view goType) {
    // Each element is the list of objects decoded into it, in turn.
    using Element = std::vector<Source>;
    std::vector<Source> decoded;  // every object decoded into some element
    const auto fill = [&](const std::vector<Source>& from) {
        GoSlice<Element> slice;
        each(from, key, [&](const Value& v, const Place& at) {
            if (v.isNull()) return slice.setNil();
            if (!v.isArray()) return typeError(key, kindName(v), "[]" + std::string(goType), at);
            slice.decode(v.items(), [&](Element& element, const Value& item, std::size_t i) {
                if (item.isObject()) {
                    // Appends instead of replacing: a repeated list decodes into the same
                    // elements, so [{"a":1}] and then [{"b":2}] give one element with two sources.
                    element.push_back(Source{&item, placeOf(at, i)});
                    decoded.push_back(element.back());
                } else if (!item.isNull()) {
                    // The element still exists after a null or a wrong type, so the result can
                    // hold Fields without sources.
                    typeError(key, kindName(item), goType, placeOf(at, i));
                }
            });
        });
        return slice.take();
    };
    std::vector<Element> elements = fill(sources_);
    // Objects decoded into elements that a later list dropped, and those of
    // dropped lists, are still read for their errors, through the first
    // element.
    std::set<const Value*> kept;
    // Objects are told apart by address, as each one is a single node of the parsed tree.
    for (const auto& element : elements)
        for (const auto& source : element) kept.insert(source.value);
    std::vector<Source> ghosts;
    for (const auto& source : decoded)
        if (!kept.count(source.value)) ghosts.push_back(source);
    // Cleared so that the next fill collects only objects found under ghosts. Its elements are
    // ignored, because none of them belongs to the result.
    decoded.clear();
    fill(ghosts_);
    ghosts.insert(ghosts.end(), decoded.begin(), decoded.end());

    std::vector<Fields> out;
    // All elements share this path, which has no index, so an error message doesn't tell which
    // element it came from.
    const std::string path = path_ + std::string(key) + ".";
    for (auto& element : elements) out.push_back(Fields(std::move(element), shortName(goType), path, state_));
    if (!out.empty()) out.front().ghosts_ = std::move(ghosts);
    return out;
}

// Returns the converted copy together with the error: refused numbers are null in the copy, and
// the error names the first one in document order.
Result<Value> AsAny(const Value& v) {
    Value copy = v;
    Error first;
    auto fail = [&](const std::string& what, const std::vector<std::uint32_t>&) {
        if (!first) first = Error::New("json: cannot unmarshal " + what + " into Go value of type float64");
    };
    std::vector<std::uint32_t> at;
    toAny(copy, at, fail);
    return {std::move(copy), first};
}

Result<Value> ParseObject(std::string_view data, std::string_view goType) {
    auto parsed = Parse(data);
    if (!parsed.ok()) return parsed;
    // Used only for its check of the top-level kind. An object or null passes; another kind
    // returns the parsed value along with the error.
    Fields check(parsed.value, goType);
    if (check.err()) return {std::move(parsed.value), check.err()};
    return parsed;
}

}  // namespace roamwise::gocompat::json
