#pragma once
// The agent's JSON: writing with Go's encoding/json rules (members in the
// order they are added, map keys sorted, HTML-safe escapes, shortest
// round-trip numbers, two-space indentation) and reading into a tree that
// typed field readers (Fields) turn into records with the same rules as
// Go's json.Unmarshal (case-insensitive keys, duplicate keys applied in
// turn, unknown keys ignored, nothing but white space after the value).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "roamwise/internal/gocompat/errors.h"

namespace roamwise::gocompat::json {

class Value {
public:
    enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
    using Member = std::pair<std::string, Value>;

    Value() = default;  // null
    // Copying and destroying take a document of any depth without recursion.
    ~Value();
    Value(const Value& other);
    Value(Value&&) noexcept = default;
    Value& operator=(const Value& other);
    Value& operator=(Value&&) noexcept = default;

    static Value Null() { return Value(); }
    static Value Bool(bool b);
    static Value Int(std::int64_t v);
    static Value Uint(std::uint64_t v);
    // NaN and infinities are kept but refused by Marshal, as Go does.
    static Value Float(double v);
    // A number written exactly as given (read from a document).
    static Value Number(std::string literal);
    static Value String(std::string s);
    static Value Array(std::vector<Value> items = {});
    // An empty object; add members with set().
    static Value Object();
    // A list of texts. Empty: null when emptyAsNull (a list that was never
    // filled), [] otherwise.
    static Value Strings(const std::vector<std::string>& items, bool emptyAsNull = true);
    // An object from a map: members sorted by key bytes.
    static Value Map(const std::map<std::string, Value>& members);

    Kind kind() const { return kind_; }
    bool isNull() const { return kind_ == Kind::Null; }
    bool isObject() const { return kind_ == Kind::Object; }
    bool isArray() const { return kind_ == Kind::Array; }
    bool isString() const { return kind_ == Kind::String; }
    bool isNumber() const { return kind_ == Kind::Number; }
    bool isBool() const { return kind_ == Kind::Bool; }

    bool asBool() const { return b_; }
    // The text of a string, or the literal of a number.
    const std::string& text() const { return s_; }
    // The number as a float (0 when not a number).
    double asFloat() const;
    const std::vector<Value>& items() const { return items_; }
    const std::vector<Member>& members() const { return members_; }
    std::vector<Value>& items() { return items_; }
    std::vector<Member>& members() { return members_; }

    // Object building: appends a member, keeping the order of calls.
    Value& set(std::string key, Value v);
    // Leaves the member out when `v` is empty: null, false, 0, "", [] or {}.
    Value& setOmitEmpty(std::string key, Value v);
    // Convenience forms.
    Value& set(std::string key, std::string_view s) { return set(std::move(key), String(std::string(s))); }
    Value& set(std::string key, const char* s) { return set(std::move(key), String(s)); }
    Value& setOmitEmpty(std::string key, std::string_view s) {
        return s.empty() ? *this : set(std::move(key), s);
    }
    // Appends to an array.
    Value& push(Value v);

    // The value a decoder would take for `key`: the last member whose key
    // equals it ignoring case; nullptr when none. Only for objects.
    const Value* find(std::string_view key) const;

    // True for the values omitempty leaves out.
    bool isEmpty() const;

private:
    Kind kind_ = Kind::Null;
    bool b_ = false;
    bool unsupported_ = false;  // NaN or an infinity
    std::string s_;
    std::vector<Value> items_;
    std::vector<Member> members_;
};

// Compact, as json.Marshal writes it. Fails for NaN and infinities
// ("json: unsupported value: NaN").
Result<std::string> Marshal(const Value& v);
// As json.MarshalIndent(v, prefix, indent): a newline and prefix before
// each member and element, the indent repeated per level, "{}" and "[]"
// for empty containers.
Result<std::string> MarshalIndent(const Value& v, std::string_view prefix, std::string_view indent);

// Case folding used to match keys: ASCII letters fold to upper case, and
// U+017F and U+212A fold to S and K.
bool EqualFold(std::string_view a, std::string_view b);

// Reads one JSON value; the error texts are those of Go's scanner
// ("unexpected end of JSON input", "invalid character 'x' after top-level
// value", ...). Strings with invalid UTF-8 or lone surrogate escapes get
// U+FFFD in their place. At most 10000 levels of nesting.
Result<Value> Parse(std::string_view data);

// The value as a record field of "any" type holds it: numbers become
// floats ("1e3" is written back as 1000), objects become maps (one member
// per key, the last one given, sorted by key). A number too large for a
// float becomes null, and the first one is the error (with the rest of the
// value converted).
Result<Value> AsAny(const Value& v);

// Typed reading of one object into record fields, with the rules of
// json.Unmarshal into a struct: every member whose key matches (ignoring
// case) applies in document order, so the last of duplicate keys wins for
// plain fields while a nested record or list is decoded into once per
// occurrence; a member missing or null leaves the field unchanged (a null
// list or map empties it); a member of the wrong JSON type records an error
// ("json: cannot unmarshal string into Go struct field Register.local of
// type []string") and reading goes on. The error kept is the first in
// document order, whatever order the fields are read in.
class Fields {
public:
    // `value`: the object (null reads nothing); `goType`: the record's type
    // name as errors show it, such as "wire.Register".
    Fields(const Value& value, std::string_view goType);

    void read(std::string_view key, std::string& out);
    // A 64-bit integer: Go's int64, or (with goType "int") Go's int.
    void read(std::string_view key, std::int64_t& out, std::string_view goType = "int64");
    void read(std::string_view key, std::uint64_t& out);
    // Go's int32.
    void read(std::string_view key, int& out);
    void read(std::string_view key, bool& out);
    void read(std::string_view key, double& out);
    // A list decoded into in place: an element given null or a value of
    // the wrong type keeps what it held.
    void read(std::string_view key, std::vector<std::string>& out);
    // A field that may hold null (a pointer in the record): null resets it;
    // a value of the wrong type leaves it set (empty when it was not).
    void read(std::string_view key, std::optional<std::string>& out);
    // Any JSON value, as AsAny gives it (null when absent or null); a number
    // too large for a float is an error and null in the value.
    void read(std::string_view key, Value& out);

    // A nested record: every object given for it, in turn. Absent or null:
    // a Fields that reads nothing.
    Fields object(std::string_view key, std::string_view goType);
    // A list of records, decoded into in place as Go fills a slice (so an
    // element of a repeated list reads every object given for it); absent
    // or null gives none.
    std::vector<Fields> objects(std::string_view key, std::string_view goType);
    // A map of texts to texts (keys as written); a member that is null or
    // of the wrong type stores "".
    void read(std::string_view key, std::map<std::string, std::string>& out);

    bool present(std::string_view key) const;
    const Error& err() const { return state_->err; }

private:
    // Where a value stands in the document: member and element indexes from
    // the top; errors are ranked by it.
    using Place = std::vector<std::uint32_t>;
    struct Source {
        const Value* value;  // an object
        Place at;
    };
    struct State {
        Error err;
        Place at;  // where err was found
    };
    Fields(std::vector<Source> sources, std::string structName, std::string path, std::shared_ptr<State> state);
    static Place placeOf(const Place& outer, std::size_t index);
    // Calls fn(value, place) for every member of the sources matching key,
    // in document order.
    template <class Fn>
    void each(const std::vector<Source>& sources, std::string_view key, Fn&& fn);
    // decode(target, value, place) for every matching member: into a
    // scratch T for the ghosts, then into out.
    template <class T, class Decode>
    void apply(std::string_view key, T& out, Decode&& decode);
    void typeError(std::string_view key, std::string_view what, std::string_view goType, const Place& at);
    void fail(Error e, const Place& at);

    std::vector<Source> sources_;
    // Objects decoded into list elements that a later occurrence of the list
    // dropped: read only for their errors.
    std::vector<Source> ghosts_;
    std::string struct_;
    std::string path_;
    std::shared_ptr<State> state_;
};

// Parses `data` and checks that it holds an object (or null) for a record
// of `goType`; the error otherwise reads "json: cannot unmarshal array into
// Go value of type wire.Register".
Result<Value> ParseObject(std::string_view data, std::string_view goType);

}  // namespace roamwise::gocompat::json
