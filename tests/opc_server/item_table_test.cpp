/*
 * Checks that the item table stays sorted by handle through inserts, lookups and removals.
 */
#include "fxl/opc/group/item_table.h"
#include "fxl/opc/group/group_item.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using fxl::opc::GroupItem;
using fxl::opc::ItemTable;

std::vector<OPCHANDLE> handlesOf(const ItemTable& table)
{
    std::vector<OPCHANDLE> out;
    for (const auto& [handle, item] : table)
        out.push_back(handle);
    return out;
}

// Walks, finds and removals keep handle order, whatever order the handles came in.
TEST(ItemTable, keepsHandleOrderAndRefusesATakenHandle)
{
    ItemTable table;
    for (OPCHANDLE h : {5u, 9u, 2u, 7u, 12u})
        EXPECT_TRUE(table.emplace(h, std::make_unique<GroupItem>()).second) << h;
    // As with a standard map, emplace reports a taken handle through the bool of its result and
    // adds nothing.
    EXPECT_FALSE(table.emplace(7, std::make_unique<GroupItem>()).second);
    EXPECT_EQ(handlesOf(table), (std::vector<OPCHANDLE>{2, 5, 7, 9, 12}));

    struct Case {
        OPCHANDLE handle;
        bool found;
    };
    // The misses lie below the first handle (1), in a gap (8) and above the last (13), where an
    // ordered search could stop at the wrong item.
    for (const Case c : {Case{2, true}, Case{12, true}, Case{7, true}, Case{1, false}, Case{8, false}, Case{13, false}})
        EXPECT_EQ(table.find(c.handle) != table.end(), c.found) << c.handle;

    // Removes one handle from the middle and then the first.
    table.erase(table.find(7));
    table.erase(table.find(2));
    EXPECT_EQ(handlesOf(table), (std::vector<OPCHANDLE>{5, 9, 12}));
    EXPECT_EQ(table.find(7), table.end());
    EXPECT_EQ(table.size(), 3u);
}

} // namespace
