#pragma once
// One table of members per JSON record, driving both its writing (with Go's
// encoding/json rules: members in table order, `omitempty` leaving out an
// empty text, 0, false or an empty list) and its reading through
// json::Fields, so that each member is named once.
//
//   const table::Table<Auth>& authMembers() {
//       static const table::Table<Auth> t{table::member("tb", &Auth::TB, table::omitEmpty), ...};
//       return t;
//   }
//   json::Value ToJSON(const Auth& a) { return table::write(authMembers(), a); }
//   void ReadJSON(json::Fields& f, Auth& a) { table::read(authMembers(), f, a); }

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "roamwise/internal/gocompat/json.h"

namespace roamwise::wire::table {

namespace json = gocompat::json;

enum Omit : bool { always = false, omitEmpty = true };

template <class R>
struct Member {
    std::function<void(json::Value& object, const R& record)> write;
    std::function<void(json::Fields& fields, R& record)> read;
};

template <class R>
using Table = std::vector<Member<R>>;

// The JSON value of a member as encoding/json writes its Go type.
inline json::Value valueOf(const std::string& v) { return json::Value::String(v); }
inline json::Value valueOf(std::int64_t v) { return json::Value::Int(v); }
inline json::Value valueOf(int v) { return json::Value::Int(v); }
inline json::Value valueOf(std::uint64_t v) { return json::Value::Uint(v); }
inline json::Value valueOf(bool v) { return json::Value::Bool(v); }
// A nil slice: null when empty.
inline json::Value valueOf(const std::vector<std::string>& v) { return json::Value::Strings(v); }
// A pointer: null when absent.
inline json::Value valueOf(const std::optional<std::string>& v) {
    return v ? json::Value::String(*v) : json::Value::Null();
}

// The member `name`, held in `field`.
template <class R, class T>
Member<R> member(std::string_view name, T R::*field, Omit omit = always) {
    return {[name, field, omit](json::Value& o, const R& r) {
                if (omit == omitEmpty) {
                    o.setOmitEmpty(std::string(name), valueOf(r.*field));
                } else {
                    o.set(std::string(name), valueOf(r.*field));
                }
            },
            [name, field](json::Fields& f, R& r) { f.read(name, r.*field); }};
}

// The members of an embedded record, in its place (a Go struct embedded
// without a name). `members` must outlive the table.
template <class R, class E>
Member<R> embedded(E R::*field, const Table<E>& members) {
    return {[field, &members](json::Value& o, const R& r) {
                for (const auto& m : members) m.write(o, r.*field);
            },
            [field, &members](json::Fields& f, R& r) {
                for (const auto& m : members) m.read(f, r.*field);
            }};
}

template <class R>
json::Value write(const Table<R>& members, const R& record) {
    json::Value o = json::Value::Object();
    for (const auto& m : members) m.write(o, record);
    return o;
}

template <class R>
void read(const Table<R>& members, json::Fields& fields, R& record) {
    for (const auto& m : members) m.read(fields, record);
}

}  // namespace roamwise::wire::table
