/*
 * Drives ConnectionGate and LateDrop without opening a socket: connections are only address
 * strings and drop callbacks, and time is a manual clock that moves when a test advances it. The
 * gate's rules run as a table of scripted arrivals and events, checked against the drops, refusals
 * and open places they must lead to. Drops made for a newcomer run on the test's own thread and
 * are checked directly. Drops for an overrun opening limit come from the gate's sequence on
 * another thread, so those tests wait for them and count with atomics.
 */
#include "HostCore/Core/ListenSocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <variant>
#include <vector>

#include "common/Clock.h"
#include "common/testing/WaitFor.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

// Two addresses share a group when their first 64 bits match, so fe80::1 and fe80::2 count
// together, and so do ::1 and ::2. IPv4 neighbours stay apart, and the two loopback addresses are
// different groups.
TEST(ConnectionGate, AddressGroups) {
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"192.168.1.20", "192.168.1.20", true},
        {"192.168.1.20", "192.168.1.21", false},
        {"2001:db8:1:2::5", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"2001:db8:1:2::5", "2001:db8:1:3::5", false},
        {"fe80::1", "fe80::2", true},
        {"::1", "::2", true},
        {"::1", "127.0.0.1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(admissionGroup(c.a) == admissionGroup(c.b), c.same) << c.a << " " << c.b;
    }
    // The group's text is fixed too: IPv4 comes back unchanged, and IPv6 loses its last four parts
    // and gains the prefix length.
    EXPECT_EQ(admissionGroup("10.0.0.1"), "10.0.0.1");
    EXPECT_EQ(admissionGroup("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
}

// One step of a scenario: a connection named by a letter and a number
// ("a1": the first from address a) arrives, proves itself, or time passes.
struct Arrive {
    // The name picks the address through addressOf and is also the key of the slot, so a scenario
    // uses each name for one arrival.
    std::string name;
    bool admitted = true;
};
struct Busy {
    std::string name;
};
struct Paired {
    std::string name;
};
struct Opened {
    std::string name;
};
struct Answered {
    std::string name;
};
// Moves the manual clock, which is what ends a grace and refills allowances. Steps with no Wait
// between them happen at the same instant.
struct Wait {
    common::Duration by;
};
using Step = std::variant<Arrive, Busy, Paired, Opened, Answered, Wait>;

struct Scenario {
    const char* what;
    ConnectionLimits limits;
    std::vector<Step> steps;
    // The connections that were dropped to make room, in order.
    std::vector<std::string> dropped;
};

// Limits small enough to reach in a few steps. With a burst of 3 at one a second, a fourth
// unproven connection from one address at the same instant is refused. A reserve of 0 lets
// connections pass their opening without making room, so scenarios that need the reserve ask for
// it with withReserve.
ConnectionLimits small(int total, int perAddress) {
    ConnectionLimits l;
    l.total = total;
    l.perAddress = perAddress;
    l.opening = 1h;  // the opening limit is not under test here
    l.grace = 200ms;
    l.acceptBurst = 3;
    l.acceptsPerSecond = 1;
    l.openingReserve = 0;
    return l;
}

// With 4 places and a reserve of 1, three connections may be past their opening. In the scenario
// below d1 would be the fourth while the others are still within their grace, so d1 itself goes.
// Then e1 proves paired and a1 makes room at once, with no wait for its grace.
ConnectionLimits withReserve(ConnectionLimits l, int reserve) {
    l.openingReserve = reserve;
    return l;
}

// "a1" comes from 10.0.0.1, "b2" from 10.0.0.2, "x1"/"y1" from one IPv6 /64
// (two machines of one network), "z1" from another /64.
std::string addressOf(const std::string& name) {
    // Only the first digit after the letter is read: x1 becomes 2001:db8:0:1::11 and y1 becomes
    // 2001:db8:0:1::21. For z and the IPv4 letters the number is ignored, so a1 and a2 come from
    // the very same address.
    switch (name[0]) {
        case 'x': return "2001:db8:0:1::" + std::to_string(name[1] - '0' + 10);
        case 'y': return "2001:db8:0:1::" + std::to_string(name[1] - '0' + 20);
        case 'z': return "2001:db8:0:2::1";
        default: return "10.0.0." + std::to_string(name[0] - 'a' + 1);
    }
}

TEST(ConnectionGate, FairAdmission) {
    // In the first scenario b1, a1, a2 and c1 fill all 4 places and outlive the 200 ms grace.
    // Address a holds two, the most, so its older a1 goes although b1 came first. In the fourth, 8
    // places over 3 addresses make a share of about 2.7; c holds one, and a and b are all busy, so
    // d1 is refused.
    const Scenario scenarios[] = {
        {"a full listener takes from the address with the most, not the oldest connection",
         small(4, 3),
         {Arrive{"b1"}, Arrive{"a1"}, Arrive{"a2"}, Arrive{"c1"}, Wait{1s}, Arrive{"d1"}},
         {"a1"}},
        {"a new connection keeps its place for its grace",
         small(4, 3),
         {Arrive{"a1"}, Arrive{"a2"}, Arrive{"b1"}, Arrive{"c1"}, Wait{100ms}, Arrive{"d1", false}, Wait{100ms},
          Arrive{"d2"}},
         {"a1"}},
        {"an address holding no more than the newcomer's gives nothing: the newcomer's own makes room",
         small(4, 3),
         {Arrive{"a1"}, Arrive{"b1"}, Arrive{"c1"}, Arrive{"d1"}, Wait{1s}, Arrive{"d2"}, Arrive{"e1"}},
         {"d1", "a1"}},
        {"no address under its share gives way, even when the larger ones cannot",
         small(8, 8),
         {Arrive{"a1"}, Arrive{"a2"}, Arrive{"a3"}, Busy{"a1"}, Busy{"a2"}, Busy{"a3"}, Arrive{"a4"}, Arrive{"a5"},
          Busy{"a4"}, Busy{"a5"}, Arrive{"b1"}, Arrive{"b2"}, Busy{"b1"}, Busy{"b2"}, Arrive{"c1"}, Wait{1s},
          Arrive{"d1", false}},
         {}},
        {"paired and busy connections are never dropped for a newcomer",
         small(3, 3),
         {Arrive{"a1"}, Arrive{"a2"}, Arrive{"b1"}, Paired{"a1"}, Busy{"a2"}, Wait{1s}, Arrive{"c1"}, Busy{"c1"},
          Wait{1s}, Arrive{"d1", false}},
         {"b1"}},
        {"an address at its limit makes room among its own",
         small(8, 2),
         {Arrive{"a1"}, Arrive{"a2"}, Arrive{"b1"}, Wait{1s}, Arrive{"a3"}, Busy{"a3"}, Paired{"a2"}, Wait{1s},
          Arrive{"a4", false}},
         {"a1"}},
        {"an address that opens connections it never uses is held to its allowance",
         small(16, 16),
         {Arrive{"a1"}, Arrive{"a2"}, Arrive{"a3"}, Arrive{"a4", false}, Wait{1s}, Arrive{"a5"}, Arrive{"a6", false},
          Busy{"a5"}, Arrive{"a7"}, Paired{"a7"}, Arrive{"a8"}, Arrive{"b1"}},
         {}},
        {"a paired client's address does not wait for strangers' grace",
         small(4, 4),
         {Arrive{"a1"}, Paired{"a1"}, Arrive{"b1"}, Arrive{"c1"}, Arrive{"d1"}, Arrive{"a2"}, Arrive{"e1", false}},
         {"b1"}},
        {"a paired client's address keeps a connection still in its handshake past the grace",
         small(4, 4),
         {Arrive{"a1"}, Paired{"a1"}, Arrive{"b1"}, Arrive{"c1"}, Arrive{"a2"}, Wait{1s}, Arrive{"d1"}},
         {"b1"}},
        {"a stranger's answered connection gives its place at once, a paired client's never",
         small(3, 3),
         {Arrive{"a1"}, Arrive{"b1"}, Arrive{"c1"}, Paired{"a1"}, Busy{"a1"}, Answered{"a1"}, Busy{"b1"},
          Answered{"b1"}, Arrive{"d1"}, Arrive{"e1", false}},
         {"b1"}},
        {"connections past their opening leave places to those still opening",
         withReserve(small(4, 4), 1),
         {Arrive{"a1"}, Arrive{"b1"}, Arrive{"c1"}, Opened{"a1"}, Opened{"b1"}, Opened{"c1"}, Arrive{"d1"},
          Opened{"d1"}, Arrive{"e1"}, Paired{"e1"}, Wait{1s}, Arrive{"f1"}, Opened{"f1"}},
         {"d1", "a1", "b1"}},
        {"one IPv6 network counts as one address",
         small(4, 3),
         {Arrive{"x1"}, Arrive{"y1"}, Arrive{"x2"}, Arrive{"y2", false}, Arrive{"z1"}, Wait{1s}, Arrive{"a1"}},
         {"x1"}},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.what);
        // A fresh clock and gate for each scenario, so no allowance or paired address carries over
        // from the one before.
        common::ManualClock clock;
        common::ManualScheduler scheduler{clock};
        ConnectionGate gate(s.limits, scheduler, "test");
        // Declared after the gate, so slots left by a failed assertion are destroyed before it.
        std::map<std::string, std::unique_ptr<ConnectionGate::Slot>> slots;
        std::vector<std::string> dropped;
        std::uint64_t refusedFull = 0, refusedRate = 0;
        for (const auto& step : s.steps) {
            if (const auto* a = std::get_if<Arrive>(&step)) {
                // The callback stands in for the connection's end: it records the name and
                // destroys the slot. The order in `dropped` is compared without waiting, so this
                // relies on admit() running the victim's drop before it returns.
                auto slot = gate.admit(addressOf(a->name), [&, name = a->name] {
                    dropped.push_back(name);
                    slots.erase(name);
                });
                EXPECT_EQ(slot != nullptr, a->admitted) << a->name;
                // A refused arrival must leave no entry, because the size of the map is later
                // compared with the gate's open count.
                if (slot) slots[a->name] = std::move(slot);
            } else if (const auto* b = std::get_if<Busy>(&step)) {
                // Checked first because operator[] would insert a null slot for a name that was
                // refused or already dropped, and the call would go through it.
                ASSERT_TRUE(slots.count(b->name)) << b->name;
                slots[b->name]->busy();
            } else if (const auto* p = std::get_if<Paired>(&step)) {
                ASSERT_TRUE(slots.count(p->name)) << p->name;
                if (auto drop = slots[p->name]->paired()) drop();
            } else if (const auto* o = std::get_if<Opened>(&step)) {
                ASSERT_TRUE(slots.count(o->name)) << o->name;
                // The returned drop may be for this very connection, as for d1 in the reserve
                // scenario. It erases the slot, so it may run only after opened() has returned.
                if (auto drop = slots[o->name]->opened()) drop();
            } else if (const auto* an = std::get_if<Answered>(&step)) {
                ASSERT_TRUE(slots.count(an->name)) << an->name;
                slots[an->name]->answered();
            } else {
                clock.advance(std::get<Wait>(step).by);
            }
            refusedFull = gate.refused().full;
            refusedRate = gate.refused().rateLimited;
        }
        EXPECT_EQ(dropped, s.dropped);
        EXPECT_EQ(gate.dropped(), s.dropped.size());
        // Places and slots must agree: a drop frees one place, not two, even though the callback
        // also destroys the slot.
        EXPECT_EQ(gate.open(), static_cast<int>(slots.size()));
        std::size_t refusals = 0;
        for (const auto& step : s.steps) {
            if (const auto* a = std::get_if<Arrive>(&step); a && !a->admitted) ++refusals;
        }
        // Only the sum is compared, since a scenario says that an arrival is refused but not for
        // which of the two reasons.
        EXPECT_EQ(refusedFull + refusedRate, refusals);
        slots.clear();
        EXPECT_EQ(gate.open(), 0);
    }
}

TEST(ConnectionGate, CountsPerGroupAndFreesPlacesWithTheirSlots) {
    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    ConnectionGate gate(small(8, 8), scheduler, "test");
    auto a = gate.admit("2001:db8:0:1::1", [] {});
    auto b = gate.admit("2001:db8:0:1::2", [] {});
    auto c = gate.admit("10.0.0.1", [] {});
    // The address asked about need not be connected itself: ::99 lies in the same /64 as a and b,
    // so both are counted.
    EXPECT_EQ(gate.openFrom("2001:db8:0:1::99"), 2);
    EXPECT_EQ(gate.openFrom("10.0.0.1"), 1);
    b.reset();
    EXPECT_EQ(gate.openFrom("2001:db8:0:1::1"), 1);
    EXPECT_EQ(gate.open(), 2);
    // The opening limit drops a silent connection; one that talked stays.
    // The limits run out on the gate's sequence.
    std::atomic<bool> dDropped = false, eDropped = false;
    auto d = gate.admit("10.0.0.2", [&] { dDropped = true; });
    auto e = gate.admit("10.0.0.3", [&] { eDropped = true; });
    // Nothing has to be dropped, as small() keeps no reserve. The call also ends e's opening
    // limit, which is why e survives the hour.
    EXPECT_FALSE(e->opened());
    // Exactly the opening limit of small(). It runs out for a, c and d, which makes the three
    // drops awaited below.
    clock.advance(1h);
    // a and c never talked either.
    EXPECT_TRUE(common::testing::waitFor([&] { return dDropped && gate.dropped() == 3u; }));
    EXPECT_FALSE(eDropped);
    // Only e is counted, although the slots of a, c and d still exist here: the drop itself gave
    // their places back.
    EXPECT_EQ(gate.open(), 1);
}

// More address groups than the gate remembers allowances for: an address
// that spent its allowance stays held to it, however many others come.
TEST(ConnectionGate, AFloodOfAddressesRefillsNobodyElsesAllowance) {
    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    ConnectionGate gate(small(8, 8), scheduler, "test");
    const ConnectionLimits limits = gate.limits();
    // Each slot is destroyed at the end of its statement, so the place is free again at once but
    // the allowance stays spent. Three rounds use up the burst of 3.
    for (int i = 0; i < limits.acceptBurst; ++i) EXPECT_TRUE(gate.admit("192.0.2.1", [] {})) << i;
    // Refused with no connection open at all, so this is the allowance and not a lack of places.
    EXPECT_FALSE(gate.admit("192.0.2.1", [] {}));
    // Each newcomer opens one connection (and closes it) and so keeps an
    // allowance that is not full.
    for (std::size_t i = 0; i < ConnectionGate::maxAllowances + 500; ++i) {
        const std::string address = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                                    std::to_string(i % 256);
        ASSERT_TRUE(gate.admit(address, [] {})) << address;
    }
    // Had its record been forgotten, the address would start again with a full burst and be let in
    // here.
    EXPECT_FALSE(gate.admit("192.0.2.1", [] {}));
    EXPECT_EQ(gate.refused().rateLimited, 2u);
    // Time still gives it back (one a second here).
    clock.advance(1s);
    EXPECT_TRUE(gate.admit("192.0.2.1", [] {}));
}

TEST(ConnectionGate, AnOpeningLimitDueAfterTheGateIsGoneDropsNothing) {
    common::ManualClock clock;
    common::ManualScheduler scheduler{clock};
    std::atomic<int> drops = 0;
    // Declared outside the block so that they outlive the gate.
    std::unique_ptr<ConnectionGate::Slot> kept, silent;
    {
        ConnectionGate gate(small(8, 8), scheduler, "test");
        kept = gate.admit("10.0.0.1", [&] { ++drops; });
        silent = gate.admit("10.0.0.2", [&] { ++drops; });
        ASSERT_TRUE(kept && silent);
        clock.advance(2h);  // a gate that lives drops a silent connection
        // Both drops must have run before the gate goes, since a limit still waiting on its
        // sequence would then be discarded and the count would stay below 2.
        ASSERT_TRUE(common::testing::waitFor([&] { return drops == 2; }));
        // Admitted at two hours, so its limit falls due at three, after the gate is gone. The old
        // slot it replaces was already dropped.
        kept = gate.admit("10.0.0.3", [&] { ++drops; });
        ASSERT_TRUE(kept);
    }
    // The slot outlives its gate; its limit passes and nothing is called.
    clock.advance(2h);
    // A drop that must not happen cannot be waited for, so a wrong one gets a little real time to
    // show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(drops, 2);
    kept.reset();
    silent.reset();
    // No timer may stay behind in the scheduler once the gate and both slots are gone.
    EXPECT_EQ(scheduler.pending(), 0u);
}

// A connection admitted before it is made is ended by its drop whether the
// drop comes before the connection is attached or after, once, and not at
// all without a drop.
TEST(LateDrop, EndsTheConnectionWhenEverTheDropComes) {
    enum class Drop { none, beforeAttach, afterAttach };
    struct Case {
        const char* name;
        Drop drop;
        // The count right after attach() tells whether the cancel ran inside it; the count at the
        // end shows that it ran no second time.
        int cancelsAtAttach;
        int cancelsAtEnd;
    };
    const Case cases[] = {
        {"no drop", Drop::none, 0, 0},
        {"dropped before it is made", Drop::beforeAttach, 1, 1},
        {"dropped once it runs", Drop::afterAttach, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LateDrop late;
        // Taken before anything is attached, as a server does when it asks the gate first. It
        // still reaches the cancel attached later because both share one target.
        const auto drop = late.drop();
        int cancels = 0;
        if (c.drop == Drop::beforeAttach) drop();
        late.attach([&] { ++cancels; });
        EXPECT_EQ(cancels, c.cancelsAtAttach);
        if (c.drop == Drop::afterAttach) drop();
        EXPECT_EQ(cancels, c.cancelsAtEnd);
    }
}

// The gate drops from its own sequence while the accepting thread attaches:
// every connection whose drop came is ended exactly once.
TEST(LateDrop, ADropRacingTheAttachmentEndsTheConnectionOnce) {
    // Many rounds, to give both orders a chance: the cancel runs inside attach() when the drop
    // came first, otherwise on the dropper thread.
    for (int i = 0; i < 200; ++i) {
        LateDrop late;
        std::atomic<int> cancels{0};
        std::thread dropper([drop = late.drop()] { drop(); });
        late.attach([&] { ++cancels; });
        // The join comes before the count is read, and before `cancels`, which the dropper may
        // still be using, goes out of scope.
        dropper.join();
        ASSERT_EQ(cancels.load(), 1) << "round " << i;
    }
}

}  // namespace
}  // namespace tolvane
