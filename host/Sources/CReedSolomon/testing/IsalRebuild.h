#pragma once
// Rebuilds lost shards with Intel ISA-L's decoder, as an independent check of
// our parity: the encoding matrix is the identity over the data shards with
// our parity rows below it, in the same field (0x11D). For tests and
// benchmarks only.

#include <isa-l/erasure_code.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace creedsolomon::testing {

using Shard = std::vector<uint8_t>;

// `shards` holds all ds + ps shards (the lost ones may hold anything);
// `parityMatrix` is ps rows of ds coefficients. Returns the rebuilt shards in
// the order of `lost`, or nothing when the surviving rows do not invert.
inline std::optional<std::vector<Shard>> isalRebuild(const uint8_t* parityMatrix, int ds, int ps,
                                                     const std::vector<const uint8_t*>& shards,
                                                     const std::vector<int>& lost, int len) {
    const int ts = ds + ps;
    std::vector<uint8_t> encode(static_cast<size_t>(ts) * ds, 0);
    for (int i = 0; i < ds; ++i) encode[i * ds + i] = 1;
    for (int i = 0; i < ps * ds; ++i) encode[ds * ds + i] = parityMatrix[i];

    std::vector<bool> isLost(ts, false);
    for (int e : lost) isLost[e] = true;
    std::vector<int> survivors;
    for (int i = 0; i < ts && static_cast<int>(survivors.size()) < ds; ++i)
        if (!isLost[i]) survivors.push_back(i);
    if (static_cast<int>(survivors.size()) < ds) return std::nullopt;

    std::vector<uint8_t> chosen(static_cast<size_t>(ds) * ds), inverse(static_cast<size_t>(ds) * ds);
    for (int r = 0; r < ds; ++r)
        for (int c = 0; c < ds; ++c) chosen[r * ds + c] = encode[survivors[r] * ds + c];
    if (gf_invert_matrix(chosen.data(), inverse.data(), ds) != 0) return std::nullopt;

    const int n = static_cast<int>(lost.size());
    std::vector<uint8_t> decode(static_cast<size_t>(n) * ds, 0);
    for (int e = 0; e < n; ++e) {
        const int index = lost[e];
        for (int c = 0; c < ds; ++c) {
            if (index < ds) {
                decode[e * ds + c] = inverse[index * ds + c];
            } else {
                uint8_t acc = 0;
                for (int j = 0; j < ds; ++j) acc ^= gf_mul(encode[index * ds + j], inverse[j * ds + c]);
                decode[e * ds + c] = acc;
            }
        }
    }

    std::vector<uint8_t> tables(static_cast<size_t>(32) * ds * n);
    ec_init_tables(ds, n, decode.data(), tables.data());
    std::vector<uint8_t*> sources;
    for (int s : survivors) sources.push_back(const_cast<uint8_t*>(shards[s]));
    std::vector<Shard> rebuilt(n, Shard(len));
    std::vector<uint8_t*> outputs;
    for (auto& r : rebuilt) outputs.push_back(r.data());
    ec_encode_data(len, ds, n, tables.data(), sources.data(), outputs.data());
    return rebuilt;
}

}  // namespace creedsolomon::testing
