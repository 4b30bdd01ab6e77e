#include "roamwise/internal/gocompat/json.h"

#include <cmath>

#include "roamwise/internal/gocompat/strconv.h"
#include "roamwise/internal/gocompat/utf8.h"

namespace roamwise::gocompat::json {

// ---- Value ----------------------------------------------------------------

Value::~Value() {
    // Deep documents are taken apart without recursion.
    if (items_.empty() && members_.empty()) return;
    std::vector<Value> work;
    for (auto& v : items_) work.push_back(std::move(v));
    for (auto& m : members_) work.push_back(std::move(m.second));
    items_.clear();
    members_.clear();
    while (!work.empty()) {
        Value v = std::move(work.back());
        work.pop_back();
        for (auto& c : v.items_) work.push_back(std::move(c));
        for (auto& m : v.members_) work.push_back(std::move(m.second));
        v.items_.clear();
        v.members_.clear();
    }
}

Value Value::Bool(bool b) {
    Value v;
    v.kind_ = Kind::Bool;
    v.b_ = b;
    return v;
}

Value Value::Int(std::int64_t i) { return Number(std::to_string(i)); }
Value Value::Uint(std::uint64_t u) { return Number(std::to_string(u)); }

Value Value::Float(double f) {
    Value v;
    v.kind_ = Kind::Number;
    if (std::isnan(f) || std::isinf(f)) {
        v.unsupported_ = true;
        v.s_ = strconv::FormatFloat(f, 'g', -1);
        return v;
    }
    const double a = std::fabs(f);
    const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
    std::string s = strconv::FormatFloat(f, exp ? 'e' : 'f', -1);
    if (exp) {
        const std::size_t n = s.size();
        if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    }
    v.s_ = std::move(s);
    return v;
}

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
    if (items.empty() && emptyAsNull) return Null();
    Value v = Array();
    v.items_.reserve(items.size());
    for (const auto& s : items) v.items_.push_back(String(s));
    return v;
}

Value Value::Map(const std::map<std::string, Value>& members) {
    Value v = Object();
    for (const auto& [k, m] : members) v.members_.emplace_back(k, m);
    return v;
}

double Value::asFloat() const {
    if (kind_ != Kind::Number) return 0;
    return strconv::ParseFloat(s_).value;
}

Value& Value::set(std::string key, Value v) {
    kind_ = Kind::Object;
    members_.emplace_back(std::move(key), std::move(v));
    return *this;
}

Value& Value::setOmitEmpty(std::string key, Value v) {
    if (v.isEmpty()) {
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
        if (r == 0x17F) out.push_back('S');
        else if (r == 0x212A) out.push_back('K');
        else out.append(s.substr(0, n));
        s.remove_prefix(n);
    }
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
    if (a == b) return true;
    std::string fa, fb;
    appendFolded(fa, a);
    appendFolded(fb, b);
    return fa == fb;
}

const Value* Value::find(std::string_view key) const {
    for (auto it = members_.rbegin(); it != members_.rend(); ++it)
        if (EqualFold(it->first, key)) return &it->second;
    return nullptr;
}

// ---- writing --------------------------------------------------------------

namespace {

const char* hexDigits = "0123456789abcdef";

void writeString(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t start = 0, i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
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
        if (r == utf8::RuneError && size == 1) {
            out.append(s.substr(start, i - start));
            out += "\\ufffd";
            start = ++i;
            continue;
        }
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
    Error err;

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
            if (v.text().empty() || v.text() == "NaN" || v.text() == "+Inf" || v.text() == "-Inf") {
                if (!err) err = Error::New("json: unsupported value: " + (v.text().empty() ? "0" : v.text()));
                return;
            }
            out += v.text();
            return;
        case Value::Kind::String: writeString(out, v.text()); return;
        case Value::Kind::Array: {
            out.push_back('[');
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

std::string shortName(std::string_view goType) {
    const auto dot = goType.rfind('.');
    return std::string(dot == std::string_view::npos ? goType : goType.substr(dot + 1));
}

}  // namespace

Fields::Fields(const Value& value, std::string_view goType)
    : Fields(&value, shortName(goType), "", std::make_shared<State>()) {
    if (!value.isNull() && !value.isObject())
        fail(Error::New(std::string("json: cannot unmarshal ") + kindName(value) + " into Go value of type " +
                        std::string(goType)));
}

Fields::Fields(const Value* value, std::string structName, std::string path, std::shared_ptr<State> state)
    : value_(value), struct_(std::move(structName)), path_(std::move(path)), state_(std::move(state)) {}

const Value* Fields::member(std::string_view key) const {
    if (!value_ || !value_->isObject()) return nullptr;
    return value_->find(key);
}

bool Fields::present(std::string_view key) const { return member(key) != nullptr; }

void Fields::fail(Error e) {
    if (!state_->err) state_->err = std::move(e);
}

void Fields::typeError(std::string_view key, const Value& got, std::string_view goType) {
    typeError(key, kindName(got), goType);
}

void Fields::typeError(std::string_view key, std::string_view what, std::string_view goType) {
    fail(Error::New("json: cannot unmarshal " + std::string(what) + " into Go struct field " + struct_ + "." +
                    path_ + std::string(key) + " of type " + std::string(goType)));
}

template <class Fn>
void Fields::each(std::string_view key, Fn&& fn) {
    if (!value_ || !value_->isObject()) return;
    for (const auto& [k, v] : value_->members())
        if (EqualFold(k, key)) fn(v);
}

void Fields::read(std::string_view key, std::string& out) {
    each(key, [&](const Value& v) {
        if (v.isNull()) return;
        if (!v.isString()) return typeError(key, v, "string");
        out = v.text();
    });
}

void Fields::read(std::string_view key, std::int64_t& out) {
    each(key, [&](const Value& v) {
        if (v.isNull()) return;
        if (!v.isNumber()) return typeError(key, v, "int64");
        const auto r = strconv::ParseInt(v.text(), 10, 64);
        if (!r.ok()) return typeError(key, "number " + v.text(), "int64");
        out = r.value;
    });
}

void Fields::read(std::string_view key, int& out) {
    each(key, [&](const Value& v) {
        if (v.isNull()) return;
        if (!v.isNumber()) return typeError(key, v, "int");
        // The field is narrower than 64 bits: values past it are refused.
        const auto r = strconv::ParseInt(v.text(), 10, 32);
        if (!r.ok()) return typeError(key, "number " + v.text(), "int");
        out = int(r.value);
    });
}

void Fields::read(std::string_view key, std::uint64_t& out) {
    each(key, [&](const Value& v) {
        if (v.isNull()) return;
        if (!v.isNumber()) return typeError(key, v, "uint64");
        const auto r = strconv::ParseUint(v.text(), 10, 64);
        if (!r.ok()) return typeError(key, "number " + v.text(), "uint64");
        out = r.value;
    });
}

void Fields::read(std::string_view key, bool& out) {
    each(key, [&](const Value& v) {
        if (v.isNull()) return;
        if (!v.isBool()) return typeError(key, v, "bool");
        out = v.asBool();
    });
}

void Fields::read(std::string_view key, double& out) {
    each(key, [&](const Value& v) {
        if (v.isNull()) return;
        if (!v.isNumber()) return typeError(key, v, "float64");
        const auto r = strconv::ParseFloat(v.text());
        if (!r.ok()) return typeError(key, "number " + v.text(), "float64");
        out = r.value;
    });
}

void Fields::read(std::string_view key, std::vector<std::string>& out) {
    each(key, [&](const Value& v) {
        if (v.isNull()) {
            out.clear();
            return;
        }
        if (!v.isArray()) return typeError(key, v, "[]string");
        out.clear();
        out.reserve(v.items().size());
        for (const auto& item : v.items()) {
            if (item.isString()) {
                out.push_back(item.text());
            } else {
                if (!item.isNull()) typeError(key, item, "string");
                out.emplace_back();
            }
        }
    });
}

void Fields::read(std::string_view key, std::optional<std::string>& out) {
    each(key, [&](const Value& v) {
        if (v.isNull()) {
            out.reset();
            return;
        }
        if (!v.isString()) return typeError(key, v, "*string");
        out = v.text();
    });
}

void Fields::read(std::string_view key, Value& out) {
    each(key, [&](const Value& v) {
        auto any = AsAny(v);
        if (!any.ok()) return fail(any.err);
        out = std::move(any.value);
    });
}

void Fields::read(std::string_view key, std::map<std::string, std::string>& out) {
    each(key, [&](const Value& v) {
        if (v.isNull()) {
            out.clear();
            return;
        }
        if (!v.isObject()) return typeError(key, v, "map[string]string");
        for (const auto& [k, item] : v.members()) {
            if (item.isString()) out[k] = item.text();
            else if (item.isNull()) out[k];
            else typeError(key, item, "string");
        }
    });
}

Fields Fields::object(std::string_view key, std::string_view goType) {
    const Value* v = member(key);
    const std::string path = path_ + std::string(key) + ".";
    if (v && !v->isNull() && !v->isObject()) {
        typeError(key, *v, goType);
        v = nullptr;
    }
    if (v && v->isNull()) v = nullptr;
    return Fields(v, shortName(goType), path, state_);
}

std::vector<Fields> Fields::objects(std::string_view key, std::string_view goType) {
    std::vector<Fields> out;
    const Value* v = member(key);
    if (!v || v->isNull()) return out;
    if (!v->isArray()) {
        typeError(key, *v, "[]" + std::string(goType));
        return out;
    }
    const std::string path = path_ + std::string(key) + ".";
    for (const auto& item : v->items()) {
        const Value* p = &item;
        if (!item.isNull() && !item.isObject()) {
            typeError(key, item, goType);
            p = nullptr;
        }
        if (p && p->isNull()) p = nullptr;
        out.push_back(Fields(p, shortName(goType), path, state_));
    }
    return out;
}

namespace {

Error toAny(Value& v) {
    switch (v.kind()) {
    case Value::Kind::Number: {
        const auto f = strconv::ParseFloat(v.text());
        if (!f.ok()) return Error::New("json: cannot unmarshal number " + v.text() + " into Go value of type float64");
        v = Value::Float(f.value);
        return {};
    }
    case Value::Kind::Array:
        for (auto& item : v.items())
            if (Error e = toAny(item)) return e;
        return {};
    case Value::Kind::Object: {
        // A map: one member per key (the last one written), sorted.
        std::map<std::string, Value> sorted;
        for (auto& m : v.members()) {
            if (Error e = toAny(m.second)) return e;
            sorted[m.first] = std::move(m.second);
        }
        v = Value::Map(sorted);
        return {};
    }
    default: return {};
    }
}

}  // namespace

Result<Value> AsAny(const Value& v) {
    Value copy = v;
    if (Error e = toAny(copy)) return {Value(), e};
    return copy;
}

Result<Value> ParseObject(std::string_view data, std::string_view goType) {
    auto parsed = Parse(data);
    if (!parsed.ok()) return parsed;
    Fields check(parsed.value, goType);
    if (check.err()) return {std::move(parsed.value), check.err()};
    return parsed;
}

}  // namespace roamwise::gocompat::json
