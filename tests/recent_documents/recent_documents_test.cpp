// The recent-documents list on GTK's default recent manager, kept in a data folder of this test.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include "base/main_thread.hpp"
#include "framework/recent_documents.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/limits.hpp"

namespace {

namespace fs = std::filesystem;

// A data folder of this run, made before GTK first asks for the user's data folder, so that the
// real list is never read or written; removed with everything in it when the tests end. Made when the
// tests run, not when they are only listed.
class DataHome : public ::testing::Environment {
public:
    void SetUp() override {
        m_folder.emplace();
        setenv("XDG_DATA_HOME", m_folder->path().c_str(), 1);
    }
    void TearDown() override { m_folder.reset(); }
    const fs::path& path() const { return m_folder->path(); }

private:
    std::optional<ombrix::testing::TempFolder> m_folder;
};

DataHome* const kDataHome = static_cast<DataHome*>(::testing::AddGlobalTestEnvironment(new DataHome));

struct ThisThread : ombrix::MainThread {
    std::thread::id id = std::this_thread::get_id();
    void post(std::move_only_function<void()> fn) override { fn(); }
    bool is_current() const override { return std::this_thread::get_id() == id; }
};

std::string read_text(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(RecentDocuments, ANotedPathIsListedWithTheProgramsNameAndSavedInTheDataFolder) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    ThisThread main;
    ombrix::set_main_thread(&main);

    fs::path log = kDataHome->path() / "run 7.wpilog";
    std::ofstream(log) << "log";
    ombrix::framework::add_recent_document("Ombrix Divude", log.string());

    gchar* uri = g_filename_to_uri(log.c_str(), nullptr, nullptr);
    ASSERT_TRUE(uri);
    std::string expected_uri = uri;
    g_free(uri);
    EXPECT_NE(expected_uri.find("run%207.wpilog"), std::string::npos);

    GtkRecentManager* manager = gtk_recent_manager_get_default();
    GtkRecentInfo* info = gtk_recent_manager_lookup_item(manager, expected_uri.c_str(), nullptr);
    ASSERT_TRUE(info);
    EXPECT_TRUE(gtk_recent_info_has_application(info, "Ombrix Divude"));
    gtk_recent_info_unref(info);

    // GTK writes the list from its main loop a moment later.
    fs::path saved = kDataHome->path() / "recently-used.xbel";
    auto deadline = std::chrono::steady_clock::now() + ombrix::testing::kWorkLimit;
    while (read_text(saved).find(expected_uri) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        while (g_main_context_iteration(nullptr, FALSE)) {}
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(read_text(saved).find(expected_uri), std::string::npos);

    ombrix::set_main_thread(nullptr);
}

}  // namespace
