/*
 * Turns JSON text into a Record and back. readRecord parses the whole object first, then pulls
 * each member through json::Fields and asks for the collected error once, at the end. recordJSON
 * builds a tree of json::Value from the same members and marshals it.
 */
#include "roamwise/internal/gocompat/testing/record.h"

namespace roamwise::gocompat::testing {

Error readRecord(std::string_view data, Record& r) {
    auto doc = json::ParseObject(data, "main.Record");
    // Text that does not parse as an object leaves r untouched; after this point r may be partly
    // filled even when an error is returned.
    if (!doc.ok()) return doc.err;
    json::Fields f(doc.value, "main.Record");
    // Not in the document's order: errors must still come out in it.
    f.read("tags", r.tags);
    for (auto& itemFields : f.objects("items", "main.Item")) {
        Item item;
        itemFields.read("n", item.n, "int");
        itemFields.read("a", item.a);
        // Appends to what r.items already holds, so pass a fresh Record.
        r.items.push_back(std::move(item));
    }
    auto sub = f.object("sub", "main.Inner");
    sub.read("l", r.sub.l);
    sub.read("s", r.sub.s);
    sub.read("x", r.sub.x);
    f.read("extra", r.extra);
    f.read("opt", r.opt);
    f.read("list", r.list);
    f.read("rate", r.rate);
    f.read("on", r.on);
    f.read("size", r.size);
    f.read("count", r.count, "int");
    f.read("ts", r.ts);
    f.read("name", r.name);
    return f.err();
}

std::string recordJSON(const Record& r) {
    using json::Value;
    Value sub = Value::Object();
    sub.set("x", Value::Int(r.sub.x)).set("s", r.sub.s).set("l", Value::Strings(r.sub.l, false));
    Value items = Value::Array();
    for (const auto& i : r.items) items.push(Value::Object().set("a", i.a).set("n", Value::Int(i.n)));
    std::map<std::string, Value> tags;
    for (const auto& [k, v] : r.tags) tags[k] = Value::String(v);
    Value v = Value::Object();
    // Members are set in the order in which Record declares them, not the order readRecord uses.
    v.set("name", r.name)
        .set("ts", Value::Int(r.ts))
        .set("count", Value::Int(r.count))
        .set("size", Value::Uint(r.size))
        .set("on", Value::Bool(r.on))
        .set("rate", Value::Float(r.rate))
        .set("list", Value::Strings(r.list, false))
        .set("opt", r.opt ? Value::String(*r.opt) : Value::Null())
        .set("extra", r.extra)
        .set("sub", std::move(sub))
        .set("items", std::move(items))
        .set("tags", Value::Map(tags));
    auto out = json::Marshal(v);
    // A failure comes back as text in place of the JSON, for example when rate is NaN: "marshal:
    // json: unsupported value: NaN".
    return out.ok() ? out.value : "marshal: " + out.err.text();
}

}  // namespace roamwise::gocompat::testing
