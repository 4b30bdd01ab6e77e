#pragma once
// A record with a field of every kind the typed JSON reader fills, read and
// written back as Go's json.Unmarshal and json.Marshal would with its twin
// in testing/godiff/main.go (type Record). Shared by the golden tests and
// the differential test against Go.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "roamwise/internal/gocompat/json.h"

namespace roamwise::gocompat::testing {

struct Inner {
    std::int64_t x = 0;
    std::string s;
    std::vector<std::string> l;
};
struct Item {
    std::string a;
    std::int64_t n = 0;  // Go's int
};
struct Record {
    std::string name;
    std::int64_t ts = 0;
    std::int64_t count = 0;  // Go's int
    std::uint64_t size = 0;
    bool on = false;
    double rate = 0;
    std::vector<std::string> list;
    std::optional<std::string> opt;
    json::Value extra;
    Inner sub;
    std::vector<Item> items;
    std::map<std::string, std::string> tags;
};

// Reads `data` as json.Unmarshal into a main.Record would; the fields are
// read in an order of their own, not the document's.
Error readRecord(std::string_view data, Record& r);
// The record as json.Marshal writes main.Record (lists and maps that are
// empty as [] and {}).
std::string recordJSON(const Record& r);

}  // namespace roamwise::gocompat::testing
