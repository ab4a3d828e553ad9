// The windows' resource tables: entries by random id per window, looked up by type, closed one by one,
// by window or all at once, and never sharing an id with the counted resources of fs and http.

#include "framework/plugins/resources/resource_table.hpp"

#include <gtest/gtest.h>

#include <set>

namespace ombrix::plugins {
namespace {

TEST(WindowResources, EntriesBelongToTheirWindowAndType) {
    WindowResources tables;
    auto first = tables.add<std::string>("main", std::make_shared<const std::string>("first"));
    auto second = tables.add<std::string>("main", std::make_shared<const std::string>("second"));
    EXPECT_NE(first, second);
    EXPECT_NE(first, 0u);
    EXPECT_EQ(*tables.get<std::string>("main", first), "first");
    EXPECT_EQ(*tables.get<std::string>("main", second), "second");
    // Another window, another type, or an id never given: nothing.
    EXPECT_EQ(tables.get<std::string>("window-1", first), nullptr);
    EXPECT_EQ(tables.get<int>("main", first), nullptr);
    EXPECT_EQ(tables.get<std::string>("main", first ^ 1u), nullptr);

    // A looked-up entry stays in the table, and stays usable by its holder after it is closed.
    auto held = tables.get<std::string>("main", first);
    EXPECT_TRUE(tables.close("main", first));
    EXPECT_FALSE(tables.close("main", first));
    EXPECT_EQ(tables.get<std::string>("main", first), nullptr);
    EXPECT_EQ(*held, "first");
    EXPECT_EQ(tables.ids("main"), std::vector<std::uint32_t>{second});
}

TEST(WindowResources, AWindowsTableEndsWithItAndAllTablesCloseAtOnce) {
    WindowResources tables;
    auto main_id = tables.add<int>("main", std::make_shared<const int>(1));
    auto other_id = tables.add<int>("window-2", std::make_shared<const int>(2));
    EXPECT_FALSE(tables.close("window-2", main_id));
    tables.remove_window("main");
    EXPECT_TRUE(tables.ids("main").empty());
    EXPECT_NE(tables.get<int>("window-2", other_id), nullptr);
    tables.add<int>("main", std::make_shared<const int>(3));
    tables.close_all();
    EXPECT_TRUE(tables.ids("main").empty());
    EXPECT_TRUE(tables.ids("window-2").empty());
}

TEST(ResourceIds, DrawnIdsNeverMeetCountedOnesWhileHeld) {
    auto ids = std::make_shared<ResourceIds>();
    std::set<std::uint32_t> counted;
    for (int i = 0; i < 100; ++i) counted.insert(ids->next());
    std::set<std::uint32_t> drawn;
    for (int i = 0; i < 1000; ++i) drawn.insert(ids->draw());
    EXPECT_EQ(drawn.size(), 1000u);
    for (auto id : drawn) {
        EXPECT_FALSE(counted.contains(id)) << id;
        EXPECT_GT(id, 100u);
    }
    // Ids drawn at random are spread over the whole range, not handed out in order.
    EXPECT_GT(*drawn.rbegin() - *drawn.begin(), 1u << 30);
}

}  // namespace
}  // namespace ombrix::plugins
