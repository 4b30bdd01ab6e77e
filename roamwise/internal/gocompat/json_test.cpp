// Golden values: what the reference standard library prints for the same
// input (escapes of \b and \f as current releases write them).

#include "roamwise/internal/gocompat/json.h"

#include <gtest/gtest.h>

#include "common/testing/SmallStack.h"
#include "roamwise/internal/gocompat/fmt.h"
#include "roamwise/internal/gocompat/testing/record.h"

namespace roamwise::gocompat::json {
namespace {

// One row of the escape table. `in` is a string_view so that a row can hold a NUL byte: the row of
// control bytes passes its length, 4, because a length taken from a C string would stop at the
// first byte.
struct StringCase {
    std::string_view in;
    const char* out;
};

const StringCase stringCases[] = {
{"plain", "\042plain\042"},
{"a\042b\134c", "\042a\134\042b\134\134c\042"},
{"<tag>&amp;", "\042\134u003ctag\134u003e\134u0026amp;\042"},
{std::string_view("\000\001\037\177", 4), "\042\134u0000\134u0001\134u001f\177\042"},
{"\011\012\015", "\042\134t\134n\134r\042"},
{"\342\200\250\342\200\251", "\042\134u2028\134u2029\042"},
{"\303\251\342\202\254\360\237\230\200", "\042\303\251\342\202\254\360\237\230\200\042"},
{"bad\377byte", "\042bad\134ufffdbyte\042"},
{"\342\202", "\042\134ufffd\134ufffd\042"},
{"\355\240\200", "\042\134ufffd\134ufffd\134ufffd\042"},
{"\300\257", "\042\134ufffd\134ufffd\042"},
{"\364\220\200\200", "\042\134ufffd\134ufffd\134ufffd\134ufffd\042"},
{"/slash", "\042/slash\042"},
    {"\b\f", "\"\\b\\f\""},
};

// The expected text labels a failure instead of the input, since inputs hold control bytes and
// broken UTF-8 while the escaped form is readable.
TEST(Json, StringEscapesGolden) {
    for (const auto& c : stringCases) EXPECT_EQ(Marshal(Value::String(std::string(c.in))).value, c.out) << c.out;
}

// A row for the reader. `in` is read up to its terminator, so a document with a NUL byte cannot be
// written here; `compact` is compared just for rows that parse.
struct JSONParseCase {
    const char* in;
    const char* compact;  // the value written back, when it parses
    const char* err;
};

// Where the input ends decides the error. Inside an object, array or string it is "unexpected end
// of JSON input"; inside a literal or number the end counts as a space, so "tru" fails with ' '
// where 'e' was expected. In "01" the 0 is already a whole number, which makes the 1 a character
// after the value. An escaped surrogate pair becomes one character, while the same halves in the
// wrong order become two U+FFFD.
const JSONParseCase jsonParseCases[] = {
{"", "", "unexpected end of JSON input"},
{" ", "", "unexpected end of JSON input"},
{"{", "", "unexpected end of JSON input"},
{"{\042a\042", "", "unexpected end of JSON input"},
{"{\042a\042:", "", "unexpected end of JSON input"},
{"{\042a\042:1", "", "unexpected end of JSON input"},
{"{\042a\042:1,", "", "unexpected end of JSON input"},
{"{\042a\042:1,}", "", "invalid character '}' looking for beginning of object key string"},
{"{,}", "", "invalid character ',' looking for beginning of object key string"},
{"{\042a\042 1}", "", "invalid character '1' after object key"},
{"{\042a\042:1 \042b\042:2}", "", "invalid character '\042' after object key:value pair"},
{"[", "", "unexpected end of JSON input"},
{"[1", "", "unexpected end of JSON input"},
{"[1,", "", "unexpected end of JSON input"},
{"[1,]", "", "invalid character ']' looking for beginning of value"},
{"[1 2]", "", "invalid character '2' after array element"},
{"]", "", "invalid character ']' looking for beginning of value"},
{"x", "", "invalid character 'x' looking for beginning of value"},
{"tru", "", "invalid character ' ' in literal true (expecting 'e')"},
{"trux", "", "invalid character 'x' in literal true (expecting 'e')"},
{"nul", "", "invalid character ' ' in literal null (expecting 'l')"},
{"nulx", "", "invalid character 'x' in literal null (expecting 'l')"},
{"fals", "", "invalid character ' ' in literal false (expecting 'e')"},
{"-", "", "invalid character ' ' in numeric literal"},
{"-x", "", "invalid character 'x' in numeric literal"},
{"01", "", "invalid character '1' after top-level value"},
{"1.", "", "invalid character ' ' after decimal point in numeric literal"},
{"1.x", "", "invalid character 'x' after decimal point in numeric literal"},
{"1e", "", "invalid character ' ' in exponent of numeric literal"},
{"1ex", "", "invalid character 'x' in exponent of numeric literal"},
{"1e+", "", "invalid character ' ' in exponent of numeric literal"},
{"1e+x", "", "invalid character 'x' in exponent of numeric literal"},
{"\042abc", "", "unexpected end of JSON input"},
{"\042a\012b\042", "", "invalid character '\134n' in string literal"},
{"\042\134x\042", "", "invalid character 'x' in string escape code"},
{"\042\134u12x4\042", "", "invalid character 'x' in \134u hexadecimal character escape"},
{"1 2", "", "invalid character '2' after top-level value"},
{"{} x", "", "invalid character 'x' after top-level value"},
{"\377", "", "invalid character '\303\277' looking for beginning of value"},
{"'a'", "", "invalid character '\134'' looking for beginning of value"},
{"[\042\134u00e9\042]", "[\042\303\251\042]", ""},
{"\042\134ud83d\134ude00\042", "\042\360\237\230\200\042", ""},
{"\042\134ud83d\042", "\042\357\277\275\042", ""},
{"\042\134ude00\134ud83d\042", "\042\357\277\275\357\277\275\042", ""},
{"\042a\377b\042", "\042a\357\277\275b\042", ""},
{"  {\042k\042: [1, 2.5, -0, 1e3, true, false, null]}  ", "{\042k\042:[1,2.5,-0,1000,true,false,null]}", ""},
};

// Values go through AsAny before they are written, which is why 1e3 is expected back as 1000.
// Marshal on the parsed tree alone would repeat the literal 1e3.
TEST(Json, ParseGolden) {
    for (const auto& c : jsonParseCases) {
        auto r = Parse(c.in);
        EXPECT_EQ(r.err.text(), c.err) << c.in;
        // A row that should fail but parses is already reported by the comparison of error texts;
        // it then fails here as well, because its `compact` does not match.
        if (r.ok()) {
            EXPECT_EQ(Marshal(AsAny(r.value).value).value, c.compact) << c.in;
        }
    }
}

// Checks both sides of the limit: 10000 open brackets parse, and with 10001 the error names the
// bracket that goes one level too far.
TEST(Json, NestingLimit) {
    std::string deep(10000, '[');
    deep += std::string(10000, ']');
    ASSERT_TRUE(Parse(deep).ok());
    std::string tooDeep(10001, '[');
    tooDeep += std::string(10001, ']');
    EXPECT_EQ(Parse(tooDeep).err.text(), "invalid character '[' exceeded max depth");
    // A deep document that is taken apart again does not overflow the stack.
    std::string objects;
    // Each round opens one object as the value of the previous one, so the 1 ends up inside 10000
    // levels, exactly the number the reader takes.
    for (int i = 0; i < 10000; ++i) objects += "{\"a\":";
    objects += "1" + std::string(10000, '}');
    // The result is a temporary, so the whole tree is destroyed at the end of this statement. A
    // destructor that called itself once per level would use 10000 nested calls here.
    EXPECT_TRUE(Parse(objects).ok());
}

// Parsing happens on the normal stack and the copies are made on the small one, so a failure
// points at copying, assigning or destroying a Value and not at the reader.
TEST(Json, DeepestDocumentsAreCopiedWithoutRecursion) {
    // Arrays, objects and both mixed, as deep as the reader takes them; a
    // copy made on a 256 KiB stack holds the whole document.
    std::string arrays = std::string(10000, '[') + std::string(10000, ']');
    std::string objects, mixed;
    for (int i = 0; i < 10000; ++i) objects += "{\"a\":";
    objects += "1" + std::string(10000, '}');
    // A round opens two containers, an array and an object in it, so 5000 rounds reach the same
    // 10000 levels as the other two documents. The closing loop writes "}]" to undo them in
    // reverse order.
    for (int i = 0; i < 5000; ++i) mixed += "[{\"k\":";
    mixed += "\"x\"";
    for (int i = 0; i < 5000; ++i) mixed += "}]";
    for (const std::string* doc : {&arrays, &objects, &mixed}) {
        const auto parsed = Parse(*doc);
        ASSERT_TRUE(parsed.ok()) << parsed.err.text();
        // The depths are kept outside the lambda so they can be checked after it returns. The
        // copies themselves stay inside it, so their destructors also run on the small stack.
        std::size_t copiedDepth = 0, assignedDepth = 0;
        ASSERT_TRUE(common::testing::runOnSmallStack(256 * 1024, [&] {
            const Value copy = parsed.value;
            // Starting from a number makes the assignment replace a value of another kind, a
            // different path from the copy construction above.
            Value assigned = Value::Int(1);
            assigned = copy;
            // Containers from the top down the first elements.
            const auto depth = [](const Value& v) {
                std::size_t n = 0;
                // The count goes up after the body, even when the body has just set `at` to null.
                // The innermost "[]" of the arrays document is therefore counted, while the 1 or
                // "x" at the bottom of the other two ends the loop uncounted. Walking in a loop
                // keeps this check itself from needing a deep stack.
                for (const Value* at = &v; at && (at->isArray() || at->isObject()); ++n) {
                    if (at->isArray())
                        at = at->items().empty() ? nullptr : &at->items().front();
                    else
                        at = at->members().empty() ? nullptr : &at->members().front().second;
                }
                return n;
            };
            copiedDepth = depth(copy);
            assignedDepth = depth(assigned);
        }));
        EXPECT_EQ(copiedDepth, 10000u);
        EXPECT_EQ(assignedDepth, 10000u);
    }
    // A copy is the same document and owns its members.
    Value original = Parse(R"({"a":[1,{"b":"c"}],"d":null,"e":true})").value;
    Value copy = original;
    // Empties the array under "a" in the original. If the copy shared its items, the next check
    // would show "a":[].
    original.members().front().second.items().clear();
    EXPECT_EQ(Marshal(copy).value, R"({"a":[1,{"b":"c"}],"d":null,"e":true})");
    // The source is a part of the target, so the assignment has to take its copy before it drops
    // the old members. Releasing them first would leave it reading a destroyed array.
    copy = copy.members().front().second;
    EXPECT_EQ(Marshal(copy).value, R"([1,{"b":"c"}])");
}

// One object with every shape the indenter treats differently: a filled object and list, an empty
// array, an empty object, a null, and a list that was never filled ("nil"), which also becomes
// null. Keys are added out of order, and the output is expected as a, in, m, n, nil, z.
Value sample() {
    Value in = Value::Object();
    in.set("c", Value::Strings({"x", "y"}));
    std::map<std::string, Value> m;
    m["z"] = Value::Int(1);
    m["a"] = Value::Array();
    m["m"] = Value::Object();
    m["n"] = Value::Null();
    m["in"] = in;
    m["nil"] = Value::Strings({});
    return Value::Map(m);
}

// Empty containers stay on one line as [] and {}, with no line break inside.
TEST(Json, IndentGolden) {
    EXPECT_EQ(MarshalIndent(sample(), "", "  ").value,
              "{\012  \042a\042: [],\012  \042in\042: {\012    \042c\042: [\012      \042x\042,\012      \042y\042\012    ]\012  },\012  \042m\042: {},\012  \042n\042: null,\012  \042nil\042: null,\012  \042z\042: 1\012}");
    // The prefix follows each line break and comes before the indent, so the first line has none:
    // the output starts with "{" and ends with a new line holding ">}". At depth two a line starts
    // with ">" and two tabs.
    EXPECT_EQ(MarshalIndent(sample(), ">", "\t").value,
              "{\012>\011\042a\042: [],\012>\011\042in\042: {\012>\011\011\042c\042: [\012>\011\011\011\042x\042,\012>\011\011\011\042y\042\012>\011\011]\012>\011},\012>\011\042m\042: {},\012>\011\042n\042: null,\012>\011\042nil\042: null,\012>\011\042z\042: 1\012>}");
    EXPECT_EQ(Marshal(sample()).value, "{\042a\042:[],\042in\042:{\042c\042:[\042x\042,\042y\042]},\042m\042:{},\042n\042:null,\042nil\042:null,\042z\042:1}");
}

// Members keep the order of the calls, so "zeta" stays ahead of "alpha", unlike the sorted members
// of Value::Map. The same empty list is treated in three ways: setOmitEmpty drops "l", set writes
// "local" as null, and emptyAsNull = false makes "empty" [].
TEST(Json, RecordMembersInOrderAndOmitEmpty) {
    Value v = Value::Object();
    v.set("zeta", "z")
        .setOmitEmpty("token", "")
        .setOmitEmpty("n", Value::Int(0))
        .setOmitEmpty("b", Value::Bool(false))
        .setOmitEmpty("f", Value::Float(0))
        .setOmitEmpty("l", Value::Strings({}))
        .set("local", Value::Strings({}))
        .set("empty", Value::Strings({}, false))
        .setOmitEmpty("kept", Value::Int(2))
        .set("alpha", Value::Bool(true));
    EXPECT_EQ(Marshal(v).value, R"({"zeta":"z","local":null,"empty":[],"kept":2,"alpha":true})");
    EXPECT_EQ(Marshal(Value::Object()).value, "{}");
    EXPECT_EQ(MarshalIndent(Value::Object(), "", "  ").value, "{}");
}

// The record nested in Rec under "sub". A type error in it names this type first and then the path
// from the outer record, as in "Sub.sub.x".
struct Sub {
    std::int64_t x = 0;
};

// A target for the typed readers. `name` and `l` start with contents, so a row can tell a field
// left alone ("init", "keep") from one that was overwritten or emptied.
struct Rec {
    std::string name = "init";
    std::int64_t n = 0;
    std::uint64_t u = 0;
    double f = 0;
    bool b = false;
    std::vector<std::string> l{"keep"};
    std::optional<std::string> p;
    Sub sub;
    std::int64_t ts = 0;

    // Text that does not parse returns before a field is touched, so the record keeps its starting
    // values. After a type error the other fields are still read, and the error is returned at the
    // end. Fields refers to the parsed tree by pointer, so `parsed` has to outlive it.
    Error read(std::string_view data) {
        auto parsed = Parse(data);
        if (!parsed.ok()) return parsed.err;
        // The top-level kind is not checked beforehand. For a document such as [] the error
        // "cannot unmarshal array into Go value of type main.Rec" comes out of Fields itself.
        Fields fields(parsed.value, "main.Rec");
        fields.read("name", name);
        fields.read("n", n);
        fields.read("u", u);
        fields.read("f", f);
        fields.read("b", b);
        fields.read("l", l);
        fields.read("p", p);
        // The nested reader shares its error state with `fields`, so a bad "x" shows up in
        // fields.err() below.
        Fields s = fields.object("sub", "main.Sub");
        s.read("x", sub.x);
        fields.read("ts", ts);
        return fields.err();
    }

    // Puts the remaining fields in one line, in the order u, f, b, l, p, sub.x, ts; `name` and `n`
    // have their own columns in the table. List elements are quoted so that their bounds show: an
    // untouched record gives 0|0|false|["keep"]|<nil>|0|0.
    std::string summary() const {
        std::string list = "[";
        for (std::size_t i = 0; i < l.size(); ++i) list += (i ? " " : "") + fmt::Q(l[i]);
        list += "]";
        return fmt::V(u) + "|" + fmt::V(f) + "|" + fmt::V(b) + "|" + list + "|" + (p ? *p : "<nil>") + "|" +
               fmt::V(sub.x) + "|" + fmt::V(ts);
    }
};

// A row holds the state of the record as well as the error, because a failed read still changes
// the fields that did fit.
struct UnmarshalCase {
    const char* in;
    const char* name;
    long long n;
    const char* summary;
    const char* err;
};

// An integer field takes no fraction or exponent: 1e3 is refused although it is whole, while -0 is
// read as 0. 9223372036854775808 is one past the largest int64. For [1,"a"] read over the list
// {"keep"}, the number is an error and leaves "keep" in place, then "a" is appended. The key
// spelled with a long s reaches "ts" through case folding.
const UnmarshalCase unmarshalCases[] = {
{"{\042name\042:\042a\042,\042NAME\042:\042b\042}", "b", 0LL, "0|0|false|[\042keep\042]|<nil>|0|0", ""},
{"{\042Name\042:\042x\042}", "x", 0LL, "0|0|false|[\042keep\042]|<nil>|0|0", ""},
{"{\042nAmE\042:\042y\042,\042unknown\042:1}", "y", 0LL, "0|0|false|[\042keep\042]|<nil>|0|0", ""},
{"{\042n\042:1.5}", "init", 0LL, "0|0|false|[\042keep\042]|<nil>|0|0", "json: cannot unmarshal number 1.5 into Go struct field Rec.n of type int64"},
{"{\042n\042:\0425\042}", "init", 0LL, "0|0|false|[\042keep\042]|<nil>|0|0", "json: cannot unmarshal string into Go struct field Rec.n of type int64"},
{"{\042n\042:1e3}", "init", 0LL, "0|0|false|[\042keep\042]|<nil>|0|0", "json: cannot unmarshal number 1e3 into Go struct field Rec.n of type int64"},
{"{\042n\042:9223372036854775808}", "init", 0LL, "0|0|false|[\042keep\042]|<nil>|0|0", "json: cannot unmarshal number 9223372036854775808 into Go struct field Rec.n of type int64"},
{"{\042u\042:-1}", "init", 0LL, "0|0|false|[\042keep\042]|<nil>|0|0", "json: cannot unmarshal number -1 into Go struct field Rec.u of type uint64"},
{"{\042f\042:\042x\042}", "init", 0LL, "0|0|false|[\042keep\042]|<nil>|0|0", "json: cannot unmarshal string into Go struct field Rec.f of type float64"},
{"{\042f\042:1e400}", "init", 0LL, "0|0|false|[\042keep\042]|<nil>|0|0", "json: cannot unmarshal number 1e400 into Go struct field Rec.f of type float64"},
{"{\042b\042:1}", "init", 0LL, "0|0|false|[\042keep\042]|<nil>|0|0", "json: cannot unmarshal number into Go struct field Rec.b of type bool"},
{"{\042l\042:\042x\042}", "init", 0LL, "0|0|false|[\042keep\042]|<nil>|0|0", "json: cannot unmarshal string into Go struct field Rec.l of type []string"},
{"{\042l\042:[1,\042a\042]}", "init", 0LL, "0|0|false|[\042keep\042 \042a\042]|<nil>|0|0", "json: cannot unmarshal number into Go struct field Rec.l of type string"},
{"{\042l\042:null}", "init", 0LL, "0|0|false|[]|<nil>|0|0", ""},
{"{\042p\042:null}", "init", 0LL, "0|0|false|[\042keep\042]|<nil>|0|0", ""},
{"{\042name\042:null}", "init", 0LL, "0|0|false|[\042keep\042]|<nil>|0|0", ""},
{"{\042sub\042:{\042x\042:\042s\042}}", "init", 0LL, "0|0|false|[\042keep\042]|<nil>|0|0", "json: cannot unmarshal string into Go struct field Sub.sub.x of type int64"},
{"{\042sub\042:[]}", "init", 0LL, "0|0|false|[\042keep\042]|<nil>|0|0", "json: cannot unmarshal array into Go struct field Rec.sub of type main.Sub"},
{"[]", "init", 0LL, "0|0|false|[\042keep\042]|<nil>|0|0", "json: cannot unmarshal array into Go value of type main.Rec"},
{"\042s\042", "init", 0LL, "0|0|false|[\042keep\042]|<nil>|0|0", "json: cannot unmarshal string into Go value of type main.Rec"},
{"null", "init", 0LL, "0|0|false|[\042keep\042]|<nil>|0|0", ""},
{"{\042t\305\277\042:5}", "init", 0LL, "0|0|false|[\042keep\042]|<nil>|0|5", ""},
{"{\042name\042:1}", "init", 0LL, "0|0|false|[\042keep\042]|<nil>|0|0", "json: cannot unmarshal number into Go struct field Rec.name of type string"},
{"{\042name\042:true}", "init", 0LL, "0|0|false|[\042keep\042]|<nil>|0|0", "json: cannot unmarshal bool into Go struct field Rec.name of type string"},
{"{\042b\042:\042true\042}", "init", 0LL, "0|0|false|[\042keep\042]|<nil>|0|0", "json: cannot unmarshal string into Go struct field Rec.b of type bool"},
{"{\042n\042:-0}", "init", 0LL, "0|0|false|[\042keep\042]|<nil>|0|0", ""},
{"{\042n\042:\042x\042,\042name\042:\042after\042}", "after", 0LL, "0|0|false|[\042keep\042]|<nil>|0|0", "json: cannot unmarshal string into Go struct field Rec.n of type int64"},
};

TEST(Json, UnmarshalGolden) {
    for (const auto& c : unmarshalCases) {
        // A fresh record for each row, since the readers leave fields unchanged when their member
        // is missing or null.
        Rec r;
        const Error err = r.read(c.in);
        EXPECT_EQ(err.text(), c.err) << c.in;
        EXPECT_EQ(r.name, c.name) << c.in;
        EXPECT_EQ(r.n, c.n) << c.in;
        EXPECT_EQ(r.summary(), c.summary) << c.in;
    }
}

// What json.Unmarshal (Go 1.19) gives for the record of testing/record.h:
// the record written back, "|", and the error.
TEST(Json, FieldsReadAsUnmarshalDoes) {
    const std::string empty = R"({"name":"","ts":0,"count":0,"size":0,"on":false,"rate":0,"list":[],"opt":null,)"
                              R"("extra":null,"sub":{"x":0,"s":"","l":[]},"items":[],"tags":{}})";
    // The empty record with one member changed.
    const auto with = [&](std::string_view key, std::string_view value) {
        // Swaps the value after the first `"key":` in the empty record. The key must be present
        // there, as the search result is used unchecked.
        std::string out = empty;
        // The 3 covers the two quotes and the colon, so `at` is the first character of the value.
        const auto at = out.find("\"" + std::string(key) + "\":") + key.size() + 3;
        const char open = out[at];
        // The value ends at the first closing bracket of its own kind, or before the next comma or
        // brace for a plain value. That is enough because no object or list in the empty record
        // holds another of the same kind: "sub" contains a list but no object.
        const auto end = open == '{' ? out.find('}', at) + 1 : open == '[' ? out.find(']', at) + 1 : out.find_first_of(",}", at);
        return out.replace(at, end - at, value);
    };
    // `want` is a std::string because it is put together at run time: the record written back, a
    // bar, then the error text.
    const struct {
        const char* doc;
        std::string want;
    } cases[] = {
        // The first error in document order, whatever order the fields are read in.
        {R"({"ts":"x","name":1})", empty + "|json: cannot unmarshal string into Go struct field Record.ts of type int64"},
        // A nested record is decoded into once per occurrence.
        {R"({"sub":{"x":1},"sub":{}})", with("sub", R"({"x":1,"s":"","l":[]})") + "|"},
        {R"({"items":[{"a":"x"},{"a":"y"}],"items":[{"n":1}]})", with("items", R"([{"a":"x","n":1}])") + "|"},
        // An optional text given a number: the type is string, and it is set.
        {R"({"opt":5})", with("opt", R"("")") + "|json: cannot unmarshal number into Go struct field Record.opt of type string"},
        {R"({"opt":"a","opt":[1]})", with("opt", R"("a")") + "|json: cannot unmarshal array into Go struct field Record.opt of type string"},
        // List elements given null or the wrong type keep what they held,
        // even what a longer earlier list left past the end.
        {R"({"list":["a","b"],"list":[null,1]})", with("list", R"(["a","b"])") + "|json: cannot unmarshal number into Go struct field Record.list of type string"},
        {R"({"list":["a","b","c"],"list":["z"],"list":[null,null]})", with("list", R"(["z","b"])") + "|"},
        // Go's int is 64 bits wide.
        {R"({"count":2147483648})", with("count", "2147483648") + "|"},
        // A map member that is null or of the wrong type stores "".
        {R"({"tags":{"k":"v","j":"w"},"tags":{"k":1,"j":null}})", with("tags", R"({"j":"","k":""})") + "|json: cannot unmarshal number into Go struct field Record.tags of type string"},
        // An any field: a number past float64 is null inside, and on its own leaves the field.
        {R"({"extra":[1,1e400,{"a":-1e999}]})", with("extra", R"([1,null,{"a":null}])") + "|json: cannot unmarshal number 1e400 into Go struct field Record.extra of type float64"},
        {R"({"extra":"keep","extra":1e400})", with("extra", R"("keep")") + "|json: cannot unmarshal number 1e400 into Go struct field Record.extra of type float64"},
    };
    for (const auto& c : cases) {
        testing::Record r;
        // Reading has to come before the comparison, which writes `r` back and so sees what the
        // read left in it, whether or not it failed.
        const Error e = testing::readRecord(c.doc, r);
        EXPECT_EQ(testing::recordJSON(r) + "|" + e.text(), c.want) << c.doc;
    }
}

// `f` refers to the tree in `parsed`, which stays alive for the whole test.
TEST(Json, NullableAndAnyMembers) {
    auto parsed = Parse(R"({"name":"n","p":"text","any":{"k":[1]},"list":[{"x":1},null,{"x":"bad"}]})");
    ASSERT_TRUE(parsed.ok());
    Fields f(parsed.value, "main.Rec");
    std::optional<std::string> p;
    f.read("p", p);
    EXPECT_EQ(p, "text");
    Value any;
    // The member is spelled "any" in the document, so the "any" reader matches keys without regard
    // to case too.
    f.read("ANY", any);
    EXPECT_EQ(Marshal(any).value, R"({"k":[1]})");
    // Numbers taken as any value are floats, as they are written back.
    EXPECT_EQ(Marshal(AsAny(Parse("[1e3, 1.50, 12345678901234567890]").value).value).value,
              "[1000,1.5,12345678901234567000]");
    // The first "b" is dropped in favour of the last one, and the result is sorted, so "a" comes
    // first although it stands second in the document.
    EXPECT_EQ(Marshal(AsAny(Parse(R"({"b":1,"a":2,"b":3})").value).value).value, R"({"a":2,"b":3})");
    // Called directly, AsAny knows no record or field, so the text says "Go value" where the same
    // number read through Fields names the struct field.
    EXPECT_EQ(AsAny(Parse("[1e400]").value).err.text(),
              "json: cannot unmarshal number 1e400 into Go value of type float64");
    // The null element still gets a reader, one that finds nothing, so there are three and their
    // indexes match the document. The size is asserted because the lines below index into the
    // list.
    auto items = f.objects("list", "main.Sub");
    ASSERT_EQ(items.size(), 3u);
    std::int64_t x = 0;
    items[0].read("x", x);
    EXPECT_EQ(x, 1);
    EXPECT_FALSE(items[1].present("x"));
    items[2].read("x", x);
    // The element readers report into the state of `f`, so the error of the third element is found
    // here. Its path is "list.x", without the element's index.
    EXPECT_EQ(f.err().text(), "json: cannot unmarshal string into Go struct field Sub.list.x of type int64");
    EXPECT_EQ(ParseObject("[1]", "wire.Register").err.text(),
              "json: cannot unmarshal array into Go value of type wire.Register");
    EXPECT_TRUE(ParseObject("null", "wire.Register").ok());
}

struct VCase {
    const char* in;
    const char* out;
};

// %v switches to an exponent much earlier than the JSON writer: 1234567 becomes 1.234567e+06,
// while the test above expects 12345678901234567000 written out in full. Texts appear without
// quotes, and map keys are sorted, so "a" is printed before "b".
const VCase vCases[] = {
{"null", "<nil>"},
{"true", "true"},
{"12.35", "12.35"},
{"100", "100"},
{"1234567", "1.234567e+06"},
{"\042text\042", "text"},
{"[1,\042a\042,null]", "[1 a <nil>]"},
{"{\042b\042:1,\042a\042:{\042c\042:[true]}}", "map[a:map[c:[true]] b:1]"},
{"{}", "map[]"},
{"[]", "[]"},
{"0.00001", "1e-05"},
};

TEST(Json, PercentVOfDecodedValuesGolden) {
    // The parsed value is passed without AsAny, so formatting must itself treat a number's literal
    // as a float: 0.00001 has to print as 1e-05, not as it was written.
    for (const auto& c : vCases) EXPECT_EQ(fmt::V(Parse(c.in).value), c.out) << c.in;
    // The cast gives the null pointer its type, so the call is made for a pointer to a Value.
    EXPECT_EQ(fmt::V(static_cast<const Value*>(nullptr)), "<nil>");
}

// An Error is true when it holds one, so EXPECT_FALSE means that the read succeeded. Each field is
// given twice, partly with keys that differ in case.
TEST(Json, DuplicateMembersApplyInOrder) {
    Rec r;
    EXPECT_FALSE(r.read(R"({"name":"a","NAME":null,"l":["x"],"L":null,"n":1,"n":2})"));
    EXPECT_EQ(r.name, "a");  // a later null does not undo the value
    EXPECT_TRUE(r.l.empty());  // a null list empties it
    // Both members apply in turn, 1 and then 2, so the last one stays.
    EXPECT_EQ(r.n, 2);
}

// The folded characters take more bytes than the letters they match: the long s is two bytes and
// the Kelvin sign three. Texts of different byte length can thus be equal, and comparing lengths
// first would reject them.
TEST(Json, KeysMatchIgnoringCase) {
    EXPECT_TRUE(EqualFold("peer_KEY", "Peer_key"));
    EXPECT_TRUE(EqualFold("t\xC5\xBF", "TS"));        // long s
    // The literal is split because a hex escape takes every hex digit after it, and the "e" of
    // "ey" is one.
    EXPECT_TRUE(EqualFold("\xE2\x84\xAA" "ey", "key"));  // Kelvin sign
    EXPECT_FALSE(EqualFold("tb", "ts"));
    // A key that is merely the start of the other does not match.
    EXPECT_FALSE(EqualFold("t", "ts"));
}

}  // namespace
}  // namespace roamwise::gocompat::json
