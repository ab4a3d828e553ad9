// A page of the program that goes to an outside page and comes back with history.back() is restored
// from the back/forward cache, and can still call the host through the web process extension; the
// outside page can call it by no route.

#include <atomic>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "tests/page_life/support.hpp"
#include "tests/support/http_server.hpp"

namespace ombrix::page_life_test {
namespace {

// The outside page: it looks for the app's ways to the host and tries each to write `target`, tells
// the test server what it saw, and goes back.
std::string outside_page(const std::string& target_header) {
    return R"(<!doctype html><html><head><meta charset="utf-8"><title>outside</title></head><body><script>
(async () => {
  const path = )" + json(target_header).dump() + R"(;
  const seen = { pipe: typeof window.__ombrix_pipe__, global: typeof window.__OMBRIX__ };
  try {
    const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.__ombrix_ipc__;
    seen.message = handler
      ? String(await handler.postMessage(JSON.stringify({ cmd: 'save_live_export', key: 'guess', raw: btoa('outside'), headers: { path } })))
      : 'none';
  } catch (e) { seen.message = 'threw: ' + e; }
  try {
    const response = await fetch('ombrix://localhost/__ombrix_ipc__/save_live_export', {
      method: 'POST', body: new TextEncoder().encode('outside'),
      headers: { 'Content-Type': 'application/octet-stream', 'Ombrix-Invoke-Key': 'guess', path } });
    seen.fetch = response.status + ' ' + await response.text();
  } catch (e) { seen.fetch = 'threw: ' + e; }
  await fetch('/report', { method: 'POST', body: JSON.stringify(seen) });
  history.back();
})();
</script></body></html>)";
}

TEST(BackForward, APageBackFromAnOutsidePageStillCallsAndTheOutsidePageCannot) {
    Program program;
    ASSERT_TRUE(program.started());
    json first = program.page_when_ready();
    ASSERT_TRUE(first.is_object()) << "the page did not answer; the program wrote:\n" << program.errors();

    const fs::path target = program.sandbox().path("tmp") / "written-from-outside";
    const std::string header = base64::encode(target.string());
    std::mutex mutex;
    std::string report;
    std::atomic<bool> reported{false};
    testing::HttpServer outside(
        [&](const testing::HttpRequestSeen& request, testing::HttpServer&, int fd) {
            if (request.target == "/report") {
                {
                    std::lock_guard lock(mutex);
                    report = request.body;
                }
                reported = true;
                testing::HttpServer::send_all(fd, testing::HttpServer::response(204, "No Content", ""));
                return;
            }
            testing::HttpServer::send_all(
                fd, testing::HttpServer::response(200, "OK", outside_page(header), "Content-Type: text/html\r\n"));
        },
        testing::HttpServer::Connections::Concurrent);

    json went = program.run("page:go", {{"url", outside.url("/outside.html")}});
    ASSERT_EQ(went, json({{"ok", true}})) << went;
    ASSERT_TRUE(wait_until([&] { return reported.load(); }, 60s)) << "the outside page did not report";

    json seen;
    {
        std::lock_guard lock(mutex);
        seen = json::parse(report, nullptr, false);
    }
    ASSERT_TRUE(seen.is_object()) << report;
    EXPECT_EQ(seen["pipe"], "undefined");
    EXPECT_EQ(seen["global"], "undefined");
    // The message route answers with the host's refusal; the scheme's answer never reaches another
    // origin, or is a refusal too.
    EXPECT_NE(seen["message"].get<std::string>().find(R"("kind":"error")"), std::string::npos) << seen;
    const std::string fetched = seen["fetch"];
    EXPECT_TRUE(fetched.starts_with("threw:") || fetched.find("\"kind\":\"error\"") != std::string::npos ||
                fetched.starts_with("404"))
        << seen;

    // Back on the app's page, the very document that left: it calls as before, through the extension.
    json back = program.page_when_ready();
    ASSERT_TRUE(back.is_object()) << "the page did not answer after going back; the program wrote:\n" << program.errors();
    EXPECT_EQ(back["mark"], first["mark"]) << "the page was loaded anew rather than restored: " << back;
    EXPECT_TRUE(back["restored"].get<bool>()) << back;

    program.expect_calls_through_the_extension();

    // Nothing the outside page tried was carried out.
    EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace ombrix::page_life_test
