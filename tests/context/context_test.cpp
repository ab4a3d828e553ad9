/*
 * Tests how the application context is assembled from packaged data, how a throwing builder is
 * reported, and how the frosted frame changes windows and page scripts. `create_context` runs a
 * builder, by default or passed in, and returns either the context or an error text;
 * `create_context_or_exit` ends the process instead. The frame tests go from a build number to an
 * on/off flag, and from that flag to edited window records and extra script lines.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <stdexcept>

#include "context/context.hpp"
#include "context/frosted_frame.hpp"

namespace ombrix::context {
const AssetTableData& test_pages();

namespace {

TEST(Context, IsBuiltFromThePackagedData) {
    auto context = create_context(AssetSet{&test_pages()});
    ASSERT_TRUE(context.has_value()) << context.error();
    EXPECT_EQ(context->package.version.to_string(), "2026.1.1");
    EXPECT_EQ(context->package.name, "Ombrix Divude");
    EXPECT_EQ(context->package.package_name, "ombrix-studio");
    EXPECT_TRUE(context->package.version.pre.empty());
    EXPECT_TRUE(context->default_window_icon->has_value());
    EXPECT_EQ(context->manifests->size(), 20u);
    EXPECT_EQ(context->capability->allowed.size(), 132u);
    EXPECT_EQ(context->script_hashes.size(), 2u);
    EXPECT_TRUE(context->assets.find("/").has_value());

    const Config& config = context->config;
    EXPECT_EQ(config.identifier, "studio.ombrix");
    ASSERT_EQ(config.windows.size(), 1u);
    const WindowRecord& main = config.windows.front();
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.title, "Ombrix Divude");
    EXPECT_EQ(main.width, 1280.0);
    EXPECT_EQ(main.height, 800.0);
    EXPECT_FALSE(main.visible);
    EXPECT_TRUE(main.create);
    EXPECT_FALSE(main.transparent);
    EXPECT_FALSE(main.effects.has_value());
    EXPECT_FALSE(config.security.content_security_policy.has_value());
    EXPECT_TRUE(config.security.asset_scope.empty());
    EXPECT_EQ(config.plugins["deep-link"]["desktop"]["schemes"], nlohmann::json({"ombrix"}));
    EXPECT_TRUE(config.plugins["updater"]["endpoints"][0].get<std::string>().ends_with("/studio/stable/latest.json"));
}

TEST(Context, IsBuiltOnAThreadWithAnEightMebibyteStack) {
    size_t stack = 0;
    // The builder measures the stack of the thread it is called on and then does the normal work.
    // It writes to a local of the test by reference, which is read only after `create_context` has
    // returned.
    auto context = create_context(AssetSet{&test_pages()}, [&](AssetSet assets) {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        // `pthread_getattr_np` fills in an attribute object that has to be destroyed after use.
        pthread_attr_destroy(&attr);
        return generate_context(assets);
    });
    ASSERT_TRUE(context.has_value());
    // At least, not exactly, the requested size, as the system may round a thread's stack up.
    EXPECT_GE(stack, kContextStackSize);
}

TEST(Context, AFailingBuilderIsReportedAsAValue) {
    auto context = create_context(AssetSet{&test_pages()},
                                  [](AssetSet) -> Context { throw std::runtime_error("broken data"); });
    ASSERT_FALSE(context.has_value());
    // The exception's own text, "broken data", does not reach the caller; the fixed message takes
    // its place.
    EXPECT_EQ(context.error(), kContextFailedText);
}

TEST(ContextDeathTest, AFailingBuilderEndsStartUpWithExitCode101AndOneLine) {
    // The call ends the process, so the statement runs in a child process. The pattern is anchored
    // at both ends, so any further output on standard error fails the test.
    EXPECT_EXIT(create_context_or_exit(AssetSet{&test_pages()},
                                       [](AssetSet) -> Context { throw std::logic_error("broken data"); }),
                testing::ExitedWithCode(101), "^the generated application context panicked during creation\n$");
}

TEST(FrostedFrame, IsOnFromBuild22621AndNeverWithoutABuildNumber) {
    for (auto [build, on] : {std::pair{std::optional<std::uint32_t>{}, false}, {22000u, false}, {22620u, false},
                             {22621u, true}, {26100u, true}}) {
        // A missing build number shows as 0 in the trace; the function itself still receives the
        // empty optional.
        SCOPED_TRACE(build.value_or(0));
        EXPECT_EQ(frosted_frame(build), on);
    }
    EXPECT_FALSE(frosted_frame(frosted_frame_build_number()));
}

TEST(FrostedFrame, EditsEveryRecordOnlyWhenOn) {
    std::vector<WindowRecord> records{packaged_config().windows.front(), packaged_config().windows.front()};
    // A different label lets the test see later that editing a record leaves its other fields
    // alone.
    records[1].label = "second";
    auto packaged = records;

    adapt_window_records(records, frosted_frame(22620));
    EXPECT_EQ(records, packaged);
    // The capture line is present with the frame off as well as on; the frame only adds a second
    // line after it.
    EXPECT_EQ(page_lines(frosted_frame(22620)), std::vector<std::string>{"\nwindow.__OMBRIX_CAPTURE__ = true;"});

    adapt_window_records(records, frosted_frame(22621));
    for (const auto& r : records) {
        EXPECT_TRUE(r.transparent);
        EXPECT_EQ(r.effects, (WindowEffects{{WindowEffect::Mica}, std::nullopt, std::nullopt}));
    }
    EXPECT_EQ(records[1].label, "second");
    EXPECT_EQ(page_lines(true), (std::vector<std::string>{"\nwindow.__OMBRIX_CAPTURE__ = true;",
                                                          "\nwindow.__OMBRIX_FROSTED_FRAME__ = true;"}));

    std::vector<WindowRecord> none;
    adapt_window_records(none, true);
    EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace ombrix::context
