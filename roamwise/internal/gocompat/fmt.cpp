/*
 * Builds the text of a double and of a JSON value, the latter by a recursive walk in which array
 * items and object members call V again and numbers go through the double form.
 */
#include "roamwise/internal/gocompat/fmt.h"

#include <map>

namespace roamwise::gocompat::fmt {

std::string V(double f) {
    // The shortest %g: "1e+06", "123456", "1.5e-05".
    return strconv::FormatFloat(f, 'g', -1);
}

std::string V(const json::Value& v) {
    switch (v.kind()) {
    case json::Value::Kind::Null: return "<nil>";
    case json::Value::Kind::Bool: return v.asBool() ? "true" : "false";
    case json::Value::Kind::Number: return V(v.asFloat());
    case json::Value::Kind::String: return v.text();
    case json::Value::Kind::Array: {
        std::string out = "[";
        bool first = true;
        for (const auto& item : v.items()) {
            if (!first) out.push_back(' ');
            first = false;
            out += V(item);
        }
        return out + "]";
    }
    case json::Value::Kind::Object: {
        std::map<std::string, const json::Value*> sorted;
        // Assignment lets the last of several equal keys win: {"a":1,"a":2} gives "map[a:2]". The
        // pointers spare copying whole subtrees.
        for (const auto& [k, m] : v.members()) sorted[k] = &m;
        std::string out = "map[";
        bool first = true;
        for (const auto& [k, m] : sorted) {
            if (!first) out.push_back(' ');
            first = false;
            out += k + ":" + V(*m);
        }
        return out + "]";
    }
    }
    // Reached only by a kind without a case above.
    return {};
}

}  // namespace roamwise::gocompat::fmt
