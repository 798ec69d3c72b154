#include "shell/embedded_assets.h"
#include "shell/renderer_limit.h"
#include "shell/request_guard.h"
#include "shell/web_page.h"

#include <gtest/gtest.h>

using namespace lumedrix;

TEST(RequestGuard, AppPageReachesOnlyItselfTheServiceAndLocalData)
{
    struct Case {
        char const* service;
        char const* initiator;
        char const* url;
        bool sub_frame;
        bool allowed;
    };
    Case const cases[] = {
        { "https://exams.example.edu/api", "app://lumedrix", "app://lumedrix/models/a.bin", false, true },
        { "https://exams.example.edu/api", "app://lumedrix", "https://exams.example.edu/api/exams", false,
            true },
        { "https://exams.example.edu/api", "app://lumedrix", "wss://exams.example.edu/api/ws", false, true },
        { "https://exams.example.edu/api", "app://lumedrix", "https://EXAMS.example.edu:443/x", false, true },
        { "https://exams.example.edu/api", "app://lumedrix", "http://exams.example.edu/api/exams", false,
            false },
        { "https://exams.example.edu/api", "app://lumedrix", "ws://exams.example.edu/api/ws", false, false },
        { "https://exams.example.edu/api", "app://lumedrix", "https://exams.example.edu:8443/x", false,
            false },
        { "https://exams.example.edu/api", "app://lumedrix", "https://cdn.jsdelivr.net/npm/x.wasm", false,
            false },
        { "https://exams.example.edu/api", "app://lumedrix", "https://exams.example.edu.evil.com/", false,
            false },
        { "https://exams.example.edu/api", "app://lumedrix", "data:text/plain,x", false, true },
        { "https://exams.example.edu/api", "app://lumedrix", "blob:app://lumedrix/123", false, true },
        // Loading the exam page into its frame, and the exam page's own traffic, are not the app's.
        { "https://exams.example.edu/api", "app://lumedrix", "https://quiz.example.org/q1", true, true },
        { "https://exams.example.edu/api", "https://quiz.example.org", "https://cdn.example.org/x.js", false,
            true },
        { "http://127.0.0.1:8787", "app://lumedrix", "http://127.0.0.1:8787/auth/login", false, true },
        { "http://127.0.0.1:8787", "app://lumedrix", "ws://127.0.0.1:8787/ws", false, true },
        { "http://127.0.0.1:8787", "app://lumedrix", "http://127.0.0.1:9000/", false, false },
        { "http://127.0.0.1:8787", "app://lumedrix", "http://localhost:8787/", false, false },
        // A page of another origin in the top frame is not the app either way.
        { "http://127.0.0.1:8787", "app://other", "http://127.0.0.1:9000/", false, true },
        // Only the app frames its own documents: not the exam page, nor a sandboxed frame of it (opaque).
        { "http://127.0.0.1:8787", "https://quiz.example.org", "app://lumedrix/login", true, false },
        { "http://127.0.0.1:8787", "null", "app://lumedrix/index.html", true, false },
        { "http://127.0.0.1:8787", "", "app://lumedrix/login", true, false },
        { "http://127.0.0.1:8787", "app://lumedrix", "app://lumedrix/login", true, true },
        // The exam page's images of ours are no frame.
        { "http://127.0.0.1:8787", "https://quiz.example.org", "app://lumedrix/logo-light.png", false, true },
    };
    for (auto const& c : cases) {
        RequestGuard guard(QUrl(QString::fromLatin1(c.service)), nullptr);
        EXPECT_EQ(guard.allows(
                      QUrl(QString::fromLatin1(c.initiator)), QUrl(QString::fromLatin1(c.url)), c.sub_frame),
            c.allowed)
            << c.service << " " << c.initiator << " -> " << c.url;
    }
}

TEST(RequestGuard, VisionFilesThatAreNotEmbeddedLoadOnlyFromTheirLocation)
{
    struct Case {
        char const* url;
        bool allowed;
    };
    Case const cases[] = {
        { "https://storage.googleapis.com/mediapipe-models/face_detector/blaze_face_short_range/float16/1/"
          "blaze_face_short_range.tflite",
            true },
        { "https://STORAGE.googleapis.com:443/mediapipe-models/object_detector/efficientdet_lite0/int8/1/"
          "efficientdet_lite0.tflite",
            true },
        { "https://storage.googleapis.com/mediapipe-models-evil/x.tflite", false },
        { "https://storage.googleapis.com/mediapipe-models", false },
        { "https://storage.googleapis.com/other-bucket/x.tflite", false },
        { "https://storage.googleapis.com/mediapipe-models/x.tflite?usage=1", false },
        { "http://storage.googleapis.com/mediapipe-models/x.tflite", false },
        { "https://storage.googleapis.com:8443/mediapipe-models/x.tflite", false },
        { "https://odml.pa.googleapis.com/v1/log", false },
        { "https://cdn.jsdelivr.net/npm/@mediapipe/tasks-vision/wasm/vision_wasm_internal.wasm", false },
        // The exam service stays reachable beside them.
        { "https://exams.example.edu/api/flags", true },
    };
    RequestGuard guard(QUrl(QStringLiteral("https://exams.example.edu/api")), nullptr,
        { QUrl(QStringLiteral("https://storage.googleapis.com/mediapipe-models")) });
    for (auto const& c : cases)
        EXPECT_EQ(
            guard.allows(QUrl(QStringLiteral("app://lumedrix")), QUrl(QString::fromLatin1(c.url)), false),
            c.allowed)
            << c.url;
    // Without a location nothing of the model storage is admitted.
    RequestGuard embedded(QUrl(QStringLiteral("https://exams.example.edu/api")), nullptr);
    EXPECT_FALSE(embedded.allows(QUrl(QStringLiteral("app://lumedrix")),
        QUrl(QStringLiteral("https://storage.googleapis.com/mediapipe-models/x.tflite")), false));
}

// A clip's upload address on another origin is admitted once it is announced: one PUT (and its preflight)
// to exactly that address, within the window; nothing else of that origin, and nothing after.
TEST(RequestGuard, AnnouncedUploadsAdmitOnePutToTheirAddress)
{
    using namespace std::chrono_literals;
    QUrl const app(QStringLiteral("app://lumedrix"));
    auto const t0 = RequestGuard::Clock::time_point {} + 1h;

    struct Step {
        char const* what;
        char const* url;
        char const* method;
        std::chrono::seconds at;
        bool admitted;
    };
    struct Case {
        char const* name;
        char const* announced; // nothing announced when null
        std::vector<Step> steps;
    };
    char const* const clip = "https://storage.example.com/clips/abc?sig=1%2B2";
    Case const cases[] = {
        { "not announced", nullptr,
            { { "put", "https://storage.example.com/clips/abc?sig=1%2B2", "PUT", 1s, false } } },
        { "preflight, then the put, then no second put", clip,
            { { "preflight", "https://storage.example.com/clips/abc?sig=1%2B2", "OPTIONS", 1s, true },
                { "put", "https://storage.example.com/clips/abc?sig=1%2B2", "PUT", 2s, true },
                { "second put", "https://storage.example.com/clips/abc?sig=1%2B2", "PUT", 3s, false } } },
        { "other methods and addresses stay blocked", clip,
            { { "get", "https://storage.example.com/clips/abc?sig=1%2B2", "GET", 1s, false },
                { "post", "https://storage.example.com/clips/abc?sig=1%2B2", "POST", 1s, false },
                { "other query", "https://storage.example.com/clips/abc?sig=2", "PUT", 1s, false },
                { "other path", "https://storage.example.com/clips/abd?sig=1%2B2", "PUT", 1s, false },
                { "the put", "https://storage.example.com/clips/abc?sig=1%2B2", "PUT", 1s, true } } },
        { "too late", clip,
            { { "put", "https://storage.example.com/clips/abc?sig=1%2B2", "PUT", 91s, false } } },
        // The engine asks for it without either.
        { "announced with a default port and a fragment",
            "https://Storage.Example.com:443/clips/abc?sig=1%2B2#part",
            { { "put", "https://storage.example.com/clips/abc?sig=1%2B2", "PUT", 1s, true } } },
    };
    for (auto const& c : cases) {
        RequestGuard guard(QUrl(QStringLiteral("https://exams.example.edu/api")), nullptr);
        if (c.announced) {
            ASSERT_TRUE(guard.allow_upload(QUrl(QString::fromLatin1(c.announced)), t0)) << c.name;
        }
        for (auto const& step : c.steps)
            EXPECT_EQ(
                guard.admits(app, QUrl(QString::fromLatin1(step.url)), false, step.method, t0 + step.at),
                step.admitted)
                << c.name << ": " << step.what;
    }

    // Announcements are bounded: past the limit the oldest goes, the newest still works.
    RequestGuard guard(QUrl(QStringLiteral("https://exams.example.edu/api")), nullptr);
    auto clip_number
        = [](std::size_t n) { return QUrl(QStringLiteral("https://storage.example.com/clips/%1").arg(n)); };
    for (std::size_t n = 0; n <= RequestGuard::max_uploads; ++n)
        ASSERT_TRUE(guard.allow_upload(clip_number(n), t0));
    EXPECT_FALSE(guard.admits(app, clip_number(0), false, "PUT", t0));
    EXPECT_TRUE(guard.admits(app, clip_number(RequestGuard::max_uploads), false, "PUT", t0));
    EXPECT_TRUE(guard.admits(app, clip_number(1), false, "PUT", t0));

    // The service's own addresses need no announcement; on a plain-http service, http uploads may be
    // announced.
    RequestGuard local(QUrl(QStringLiteral("http://127.0.0.1:8787")), nullptr);
    EXPECT_TRUE(local.allow_upload(QUrl(QStringLiteral("http://127.0.0.1:8787/clips/x")), t0));
    EXPECT_TRUE(local.admits(app, QUrl(QStringLiteral("http://127.0.0.1:8787/clips/x")), false, "PUT", t0));
    ASSERT_TRUE(local.allow_upload(QUrl(QStringLiteral("http://localhost:8787/clips/y")), t0));
    EXPECT_TRUE(local.admits(app, QUrl(QStringLiteral("http://localhost:8787/clips/y")), false, "PUT", t0));
}

// The top document: the app's page once, and after that only reloads of it.
TEST(WebPage, TheTopDocumentLoadsOnceAndThenOnlyReloads)
{
    using Type = QWebEnginePage::NavigationType;
    struct Case {
        char const* url;
        Type type;
        bool loaded_once;
        bool accepted;
    };
    Case const cases[] = {
        { "app://lumedrix/index.html", Type::NavigationTypeTyped, false, true },
        { "app://lumedrix/exam", Type::NavigationTypeReload, true, true },
        // A dropped image or link, a script's location change, a typed address.
        { "app://lumedrix/logo.png", Type::NavigationTypeTyped, true, false },
        { "app://lumedrix/index.html", Type::NavigationTypeLinkClicked, true, false },
        { "app://lumedrix/exams", Type::NavigationTypeOther, true, false },
        { "app://lumedrix/index.html", Type::NavigationTypeBackForward, true, false },
        // Never another origin, not even first.
        { "https://quiz.example.org/", Type::NavigationTypeTyped, false, false },
        { "https://quiz.example.org/", Type::NavigationTypeReload, true, false },
        { "file:///etc/passwd", Type::NavigationTypeTyped, false, false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(WebPage::accepts_main_frame(QUrl(QString::fromLatin1(c.url)), c.type, c.loaded_once), c.accepted)
            << c.url << " type " << int(c.type) << (c.loaded_once ? " after the first load" : " first");
}

// A renderer that keeps dying: at once three times a minute, then after a pause that doubles up to a minute,
// and at once again once the deaths are a minute old. Never "not again": that left a grey window.
TEST(WebPage, ARendererThatKeepsDyingIsLoadedAgainAfterAGrowingPause)
{
    using namespace std::chrono;
    std::deque<WebPage::Clock::time_point> deaths;
    auto const t0 = WebPage::Clock::time_point {} + hours(1);
    std::vector<long long> pauses;
    for (int n = 0; n < 10; ++n)
        pauses.push_back(WebPage::recovery_pause(deaths, t0 + seconds(n)).count());
    EXPECT_EQ(pauses, (std::vector<long long> { 0, 0, 0, 2000, 4000, 8000, 16000, 32000, 60000, 60000 }));
    EXPECT_EQ(WebPage::recovery_pause(deaths, t0 + minutes(3)).count(), 0);
}

// The exam page's memory cap: a quarter of the machine, within 512 MiB and 2 GiB; the resident size as
// /proc says it, and nothing for a text that does not say it.
TEST(RendererLimit, AQuarterOfTheMachineWithinBoundsAndTheResidentSizeAsProcSaysIt)
{
    constexpr std::uint64_t mib = 1024 * 1024;
    EXPECT_EQ(RendererLimit::limit_for(16384 * mib), 2048 * mib);
    EXPECT_EQ(RendererLimit::limit_for(4096 * mib), 1024 * mib);
    EXPECT_EQ(RendererLimit::limit_for(1024 * mib), 512 * mib);
    EXPECT_EQ(RendererLimit::limit_for(0), 512 * mib);
    EXPECT_EQ(RendererLimit::resident_bytes("Name:\tQtWebEngineProc\nVmHWM:\t  900 kB\nVmRSS:\t  123456 kB\nRssAnon: 1 kB\n"),
        std::optional<std::uint64_t>(123456ull * 1024));
    EXPECT_EQ(RendererLimit::resident_bytes("Name:\tzombie\nState:\tZ\n"), std::nullopt);
    EXPECT_EQ(RendererLimit::resident_bytes("VmRSS:\t12 MB\n"), std::nullopt);
    EXPECT_EQ(RendererLimit::resident_bytes("VmRSS:\n"), std::nullopt);
}

// The hang watch reads the page thread's CPU time (utime + stime) from its stat line, whatever the command
// name holds; a line cut short gives nothing.
TEST(RendererLimit, TheThreadsCpuTimeAsItsStatLineSaysIt)
{
    EXPECT_EQ(RendererLimit::cpu_ticks("4242 (QtWebEngineProc) R 1 2 3 4 5 6 7 8 9 10 250 30 0 0 20 0 1 0 99"),
        std::optional<std::uint64_t>(280));
    EXPECT_EQ(RendererLimit::cpu_ticks("4242 (a) b) c) S 1 2 3 4 5 6 7 8 9 10 7 5 0 0"), std::optional<std::uint64_t>(12));
    EXPECT_EQ(RendererLimit::cpu_ticks("4242 (QtWebEngineProc) R 1 2 3 4 5 6 7 8 9 10"), std::nullopt);
    EXPECT_EQ(RendererLimit::cpu_ticks("no parenthesis"), std::nullopt);
    EXPECT_EQ(RendererLimit::cpu_ticks(""), std::nullopt);
}

TEST(EmbeddedAssets, RoutesServeThePageAndFilesServeThemselves)
{
    struct Case {
        char const* request;
        char const* asset;
    };
    Case const cases[] = {
        { "/", "/index.html" },
        { "", "/index.html" },
        { "/exams", "/index.html" },
        { "/identity-check", "/index.html" },
        { "/assets/", "/index.html" },
        { "/index.html", "/index.html" },
        { "/assets/index-abc.js", "/assets/index-abc.js" },
        { "/logo.png", "/logo.png" },
        { "/etc/ld.so.conf", "/etc/ld.so.conf" },
        { "/v1.2/exams", "/index.html" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(asset_path_for_request(c.request), c.asset) << c.request;
}

TEST(EmbeddedAssets, ContentTypesComeFromTheFileName)
{
    struct Case {
        char const* path;
        char const* type;
    };
    Case const cases[] = {
        { "/index.html", "text/html; charset=utf-8" },
        { "/assets/index-abc.js", "text/javascript; charset=utf-8" },
        { "/assets/index-abc.css", "text/css; charset=utf-8" },
        { "/logo.png", "image/png" },
        { "/models/face/manifest.json", "application/json" },
        { "/vision/runtime.wasm", "application/wasm" },
        { "/vision/wasm/vision_wasm_internal.wasm", "application/wasm" },
        { "/vision/wasm/vision_wasm_internal.js", "text/javascript; charset=utf-8" },
        { "/vision/models/face_landmarker/face_landmarker/float16/1/face_landmarker.task",
            "application/octet-stream" },
        { "/models/shard1", "application/octet-stream" },
        { "/a.b/shard1", "application/octet-stream" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}
