/*
 * Checks how an ordered list of children, each with an object type, an address and a width in
 * registers, is grouped into read requests. One table pairs lists of children with the requests
 * expected, and the runs returned by groupRuns are copied into a local type that can be compared
 * and printed. Small helpers build the long lists for the cases around the limits of one read.
 */
#include "ferrox/modbus/read_runs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace ferrox::modbus;

// The members are positions in the list of children, not addresses, so a child that is skipped
// still uses up an index.
struct Request {
    int function;
    int start;
    int quantity;
    std::vector<std::size_t> members;
    bool operator==(const Request&) const = default;
};

// gtest finds this operator through the namespace of Request, so it has to stay beside that type
// for failures to be readable.
std::ostream& operator<<(std::ostream& os, const Request& r)
{
    os << "{fc " << r.function << " start " << r.start << " qty " << r.quantity << " members";
    for (auto m : r.members)
        os << ' ' << m;
    return os << '}';
}

// The object types equal the function codes that read them. A child node has type 0: it gets no
// request and also ends the run before it.
constexpr int coil = 1, input = 2, holding = 3, inputRegister = 4, childNode = 0;

// Both ends are included, so 0 to 124 makes 125 children.
std::vector<RunChild> range(int type, int from, int to)
{
    std::vector<RunChild> children;
    for (int a = from; a <= to; ++a)
        children.push_back({type, a});
    return children;
}

// `count` values of 2 registers each from `from` on.
std::vector<RunChild> floats(int from, int count)
{
    // The addresses go up by 2, so the values touch without overlapping. 63 of them cover 126
    // registers: 62 fill 124, and the last would need registers 124 and 125, one more than a read
    // of 125 holds, so it moves whole to a second request.
    std::vector<RunChild> children;
    for (int i = 0; i < count; ++i)
        children.push_back({holding, from + 2 * i, 2});
    return children;
}

// Both ends are included here too, matching range.
std::vector<std::size_t> indexes(std::size_t from, std::size_t to)
{
    std::vector<std::size_t> v;
    for (std::size_t i = from; i <= to; ++i)
        v.push_back(i);
    return v;
}

TEST(GroupRuns, askForEachRunFromItsLowestToItsHighestAddressWithinOneRead)
{
    struct Case {
        std::string name;
        std::vector<RunChild> children;
        std::vector<Request> requests;
    };
    // A child joins the current run when it has the same type and touches or overlaps the range so
    // far, on either side. From 10, a value of 4 registers at 6 covers 6 to 9 and gives start 6,
    // quantity 5. Runs are not merged again later: a coil between registers 0 and 1 leaves two
    // register requests. Addresses count modulo 65536, and a value at 65534 with 4 registers is
    // cut to 2.
    const Case cases[] = {
        {"0 1 2 3 in one request", {{holding, 0}, {holding, 1}, {holding, 2}, {holding, 3}}, {{3, 0, 4, {0, 1, 2, 3}}}},
        {"5 4 6 from the lowest", {{holding, 5}, {holding, 4}, {holding, 6}}, {{3, 4, 3, {0, 1, 2}}}},
        {"10 and 12 are apart", {{holding, 10}, {holding, 12}}, {{3, 10, 1, {0}}, {3, 12, 1, {1}}}},
        {"the range grows both ways", {{inputRegister, 7}, {inputRegister, 6}, {inputRegister, 8}, {inputRegister, 5}, {inputRegister, 9}},
         {{4, 5, 5, {0, 1, 2, 3, 4}}}},
        {"a coil and a register at 5", {{coil, 5}, {holding, 5}}, {{1, 5, 1, {0}}, {3, 5, 1, {1}}}},
        {"register, coil, register", {{holding, 0}, {coil, 0}, {holding, 1}}, {{3, 0, 1, {0}}, {1, 0, 1, {1}}, {3, 1, 1, {2}}}},
        {"a child node ends the run", {{holding, 0}, {childNode, 0}, {holding, 1}}, {{3, 0, 1, {0}}, {3, 1, 1, {2}}}},
        {"same address shares one object", {{holding, 3}, {holding, 3}, {holding, 4}}, {{3, 3, 2, {0, 1, 2}}}},
        {"discrete inputs", {{input, 1}, {input, 0}}, {{2, 0, 2, {0, 1}}}},
        {"address 0 at the bottom", {{coil, 1}, {coil, 0}, {coil, 65535}}, {{1, 0, 2, {0, 1}}, {1, 65535, 1, {2}}}},
        {"only the low 16 bits count", {{holding, 65536 + 2}, {holding, 3}}, {{3, 2, 2, {0, 1}}}},
        {"unknown object types are not sent", {{7, 0}, {-1, 1}, {childNode, 2}}, {}},
        {"no children", {}, {}},
        // never more than one read may ask for
        {"125 registers fit", range(holding, 0, 124), {{3, 0, 125, indexes(0, 124)}}},
        {"126 registers take two", range(inputRegister, 10, 135),
         {{4, 10, 125, indexes(0, 124)}, {4, 135, 1, {125}}}},
        {"2000 coils fit", range(coil, 0, 1999), {{1, 0, 2000, indexes(0, 1999)}}},
        {"2001 inputs take two", range(input, 0, 2000), {{2, 0, 2000, indexes(0, 1999)}, {2, 2000, 1, {2000}}}},
        // values over several registers
        {"a float and the word after it", {{holding, 0, 2}, {holding, 2}}, {{3, 0, 3, {0, 1}}}},
        {"a double that ends where the run starts", {{holding, 10}, {holding, 6, 4}}, {{3, 6, 5, {0, 1}}}},
        {"a gap after a float", {{holding, 0, 2}, {holding, 3}}, {{3, 0, 2, {0}}, {3, 3, 1, {1}}}},
        {"values that overlap", {{holding, 0, 4}, {holding, 2, 2}, {holding, 1}}, {{3, 0, 4, {0, 1, 2}}}},
        {"a value never split", floats(0, 63), {{3, 0, 124, indexes(0, 61)}, {3, 124, 2, {62}}}},
        {"a text of 125 registers fills a read", {{inputRegister, 0, 125}, {inputRegister, 125}},
         {{4, 0, 125, {0}}, {4, 125, 1, {1}}}},
        {"a mixed table in one read",
         {{holding, 0, 2}, {holding, 2}, {holding, 3, 4}, {holding, 7}, {holding, 7}, {holding, 8, 4}, {holding, 12, 2}},
         {{3, 0, 14, indexes(0, 6)}}},
        {"a value cut at the last address", {{holding, 65534, 4}}, {{3, 65534, 2, {0}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Request> got;
        for (const ReadRun& r : groupRuns(c.children))
            got.push_back({r.function, r.start, r.quantity, r.members});
        // The order of the requests and of their members is compared too, not just their content.
        EXPECT_EQ(got, c.requests);
    }
}

} // namespace
