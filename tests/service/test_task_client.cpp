// The task client against a real HTTP server on 127.0.0.1.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.hpp"
#include "base/interrupt.hpp"
#include "service/http.hpp"
#include "service/task_client.hpp"
#include "tests/support/e2e.hpp"
#include "tests/support/error_kind.hpp"
#include "tests/support/http_server.hpp"

namespace diffzop {
namespace {

namespace fs = std::filesystem;
using testing::bytes_to_string;
using testing::RefusingPort;
using testing::Route;
using testing::string_to_bytes;
using testing::TestHttpServer;

// Reads the file byte for byte. Binary mode keeps line ends as they are, and a file that cannot be
// opened gives an empty string rather than an error.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class TaskClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every request of these tests goes straight to 127.0.0.1.
        for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
            unsetenv(v);
        }
        setenv("DIFFZOP_HTTP_STALL_SECONDS", "1", 1);
        unsetenv("DIFFZOP_TASK_HOST");
        url_ = server_.url("/task/process/update");
    }
    void TearDown() override {
        unsetenv("DIFFZOP_HTTP_STALL_SECONDS");
        unsetenv("DIFFZOP_HTTP_MAX_BYTES");
        unsetenv("DIFFZOP_HTTP_RATE_WINDOW_SECONDS");
        unsetenv("DIFFZOP_HTTP_DEADLINE_SECONDS");
        unsetenv("DIFFZOP_TASK_HOST");
        request_interrupt(0);
    }

    // The limits and the client of a run that starts now, from the
    // environment these tests change between requests.
    static HttpLimits limits() { return http_limits(Settings::from_environment()); }
    static TaskClient client(std::int64_t counter = 0) {
        TaskClient c(Settings::from_environment());
        c.format_diff_progress = counter;
        return c;
    }

    TestHttpServer server_;
    std::string url_;  // where the poster posts
    // Must stay above dir_, which is initialized from it; members are built in the order of their
    // declaration.
    diffzop::testing::TempDir tmp_{"diffzop-tc"};
    fs::path dir_ = tmp_.path();
};

// Progress is the fraction done of part number part out of all parts: (7, 3, 2, 1) means that task
// 7 has finished the second of three parts, which the poster reports as 66.
DiffProgress progress_of(std::int64_t task, std::int64_t all, std::int64_t part, double progress) {
    DiffProgress p;
    p.task_id = task;
    p.all_part_num = all;
    p.part_num = part;
    p.progress = progress;
    return p;
}

// The same n gives the same bytes, so a test may call this again instead of keeping a copy.
Bytes sample_body(std::size_t n) {
    Bytes b(n);
    // The first term alone repeats every 256 bytes. Adding i / 977 shifts the pattern by one every
    // 977 bytes, so blocks that are lost or swapped are more likely to show. For i = 2 the value
    // is 262 & 0xFF = 6; for i = 977 it is 127988 & 0xFF = 244, where the first term alone would
    // give 243.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + i / 977) & 0xFF);
    return b;
}

TEST_F(TaskClientTest, GetReturnsTheWholeBodyWhateverTheStatus) {
    Bytes big = sample_body(300000);
    server_.serve("/big.bin", big);
    EXPECT_EQ(http_get(server_.url("/big.bin"), limits()), big);

    server_.on_get("/err", Route::answer(500, "internal trouble"));
    EXPECT_EQ(bytes_to_string(http_get(server_.url("/err"), limits())), "internal trouble");

    server_.on_get("/empty", Route::answer(200, ""));
    EXPECT_TRUE(http_get(server_.url("/empty"), limits()).empty());
}

TEST_F(TaskClientTest, PostSendsJsonHeaderAndBodyAndReturnsAnswerOfAnyStatus) {
    server_.on_post("/p", Route::answer(500, "{\"error\": \"boom\"}"));
    Bytes answer = http_post_json(server_.url("/p"), "{\"taskId\": 7, \"process\": 45}", limits());
    EXPECT_EQ(bytes_to_string(answer), "{\"error\": \"boom\"}");
    auto posts = server_.posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].path, "/p");
    EXPECT_EQ(posts[0].content_type, "application/json");
    EXPECT_EQ(posts[0].body, "{\"taskId\": 7, \"process\": 45}");
}

TEST_F(TaskClientTest, GetFollowsAtMostFiveRedirectsAndOnlyToHttp) {
    server_.serve("/r0", string_to_bytes("landed"));
    for (int i = 1; i <= 6; ++i) {
        server_.on_get("/r" + std::to_string(i),
                       Route::redirect(server_.url("/r" + std::to_string(i - 1))));
    }
    EXPECT_EQ(bytes_to_string(http_get(server_.url("/r5"), limits())), "landed");
    try {
        http_get(server_.url("/r6"), limits());
        FAIL() << "six redirects were followed";
    } catch (const ConnectionError&) {
        FAIL() << "too many redirects is no connection failure";
    } catch (const std::runtime_error&) {
    }

    server_.on_get("/to-file", Route::redirect("file:///etc/hostname"));
    try {
        http_get(server_.url("/to-file"), limits());
        FAIL() << "a redirect to file: was followed";
    } catch (const ConnectionError&) {
        FAIL() << "a refused redirect is no connection failure";
    } catch (const std::runtime_error&) {
    }
}

// A URL of another scheme is answered as a redirect to one is: a transfer
// that brought nothing usable, which a run reports as REQUEST_BIN_ERR.
TEST_F(TaskClientTest, OnlyHttpAndHttpsUrlsAreAccepted) {
    for (std::string url : {"file:///etc/hostname", "ftp://127.0.0.1/x", "127.0.0.1/x", "", "gopher://h/"}) {
        try {
            http_get(url, limits());
            FAIL() << url << " was fetched";
        } catch (const TransferError& e) {
            EXPECT_NE(std::string(e.what()).find("'" + url + "'"), std::string::npos) << e.what();
        }
        EXPECT_THROW(http_post_json(url, "{}", limits()), TransferError);
    }
}

TEST_F(TaskClientTest, UnreachableStalledAndCutTransfersAreConnectionFailures) {
    RefusingPort refusing;
    std::string body(20000, 'x');
    server_.on_get("/stall-before", Route::stalled());
    server_.on_get("/stall-middle", Route::cut(body, 5000, true));
    server_.on_get("/cut", Route::cut(body, 5000));
    server_.on_post("/stall-post", Route::stalled());
    struct Case {
        const char* name;
        std::string url;
        bool post;
    };
    std::vector<Case> cases = {
        {"refused GET", refusing.url("/a.bin"), false},
        {"refused POST", refusing.url("/task/process/update"), true},
        {"no answer", server_.url("/stall-before"), false},
        {"stall mid-body", server_.url("/stall-middle"), false},
        {"body cut short", server_.url("/cut"), false},
        {"POST without answer", server_.url("/stall-post"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(c.post ? http_post_json(c.url, "{}", limits()) : http_get(c.url, limits()), ConnectionError);
    }
}

TEST_F(TaskClientTest, SignalEndsAStalledTransfer) {
    setenv("DIFFZOP_HTTP_STALL_SECONDS", "60", 1);
    server_.on_get("/stall", Route::stalled());
    std::thread raiser([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        request_interrupt(SIGTERM);
    });
    EXPECT_THROW(http_get(server_.url("/stall"), limits()), Interrupted);
    raiser.join();
}

TEST_F(TaskClientTest, AnswersLargerThanTheLimitAreRefusedWithoutFillingMemory) {
    server_.serve("/big.bin", sample_body(5000));
    server_.on_post("/task/rt/update", Route::answer(200, std::string(5000, 'x')));
    setenv("DIFFZOP_HTTP_MAX_BYTES", "5000", 1);
    EXPECT_EQ(http_get(server_.url("/big.bin"), limits()).size(), 5000u);
    setenv("DIFFZOP_HTTP_MAX_BYTES", "4999", 1);
    auto expect_too_large = [](const std::function<void()>& request) {
        try {
            request();
            ADD_FAILURE() << "no error";
        } catch (const ConnectionError&) {
            ADD_FAILURE() << "an oversized answer is no connection failure";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("larger than 4999 bytes"), std::string::npos) << e.what();
        }
    };
    expect_too_large([&] { http_get(server_.url("/big.bin"), limits()); });
    expect_too_large([&] { http_post_json(server_.url("/task/rt/update"), "{}", limits()); });
    setenv("DIFFZOP_HTTP_MAX_BYTES", "0", 1);
    EXPECT_RAISES(http_limits(Settings::from_environment()), ErrKind::bad_value);
    unsetenv("DIFFZOP_HTTP_MAX_BYTES");
    const HttpLimits d = http_limits(Settings::from_environment());
    EXPECT_EQ(d.max_get_bytes, std::size_t{1} << 30);
    EXPECT_EQ(d.max_post_answer_bytes, std::size_t{1} << 20);
}

TEST_F(TaskClientTest, DripBelowTheMinimumRateOrPastTheDeadlineIsAConnectionFailure) {
    // 200 bytes every 250 ms never stall, but stay far below 1 KiB/s; 8 KiB
    // every 100 ms keeps the rate, so only the deadline ends it.
    server_.on_get("/drip-slow", Route::drip(200, std::chrono::milliseconds(250)));
    server_.on_get("/drip-fast", Route::drip(8192, std::chrono::milliseconds(100)));
    struct Case {
        const char* name;
        const char* path;
        const char* window;
        const char* deadline;
        const char* says;
    };
    for (const auto& c : {Case{"below the rate", "/drip-slow", "2", "60", "less than 1024 bytes per second over 2 s"},
                          Case{"past the deadline", "/drip-fast", "2", "3", "not done within 3 s"}}) {
        SCOPED_TRACE(c.name);
        setenv("DIFFZOP_HTTP_RATE_WINDOW_SECONDS", c.window, 1);
        setenv("DIFFZOP_HTTP_DEADLINE_SECONDS", c.deadline, 1);
        auto start = std::chrono::steady_clock::now();
        try {
            http_get(server_.url(c.path), limits());
            ADD_FAILURE() << "no error";
        } catch (const ConnectionError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    }
}

TEST_F(TaskClientTest, TimeSettingsMustBeWholePositiveSeconds) {
    EXPECT_EQ(http_limits(Settings::from_environment()).stall_seconds, 1);
    unsetenv("DIFFZOP_HTTP_STALL_SECONDS");
    const HttpLimits d = http_limits(Settings::from_environment());
    EXPECT_EQ(d.connect_seconds, 10);
    EXPECT_EQ(d.stall_seconds, 60);
    EXPECT_EQ(d.min_rate_bytes, 1024);
    EXPECT_EQ(d.rate_window_seconds, 60);
    EXPECT_EQ(d.deadline_seconds, 1800);
    for (const char* name : {"DIFFZOP_HTTP_STALL_SECONDS", "DIFFZOP_HTTP_RATE_WINDOW_SECONDS",
                             "DIFFZOP_HTTP_DEADLINE_SECONDS"}) {
        for (const char* v : {"0", "-3", "1.5", "ten"}) {
            setenv(name, v, 1);
            EXPECT_RAISES(http_limits(Settings::from_environment()), ErrKind::bad_value) << name << "=" << v;
        }
        setenv(name, "7", 1);
        EXPECT_NO_THROW(http_limits(Settings::from_environment()));
        unsetenv(name);
    }
    setenv("DIFFZOP_HTTP_DEADLINE_SECONDS", "7", 1);
    EXPECT_EQ(http_limits(Settings::from_environment()).deadline_seconds, 7);
}

// A run's limits come from its own settings: read at each request until
// settled, fixed after; a malformed setting leaves the built-in values.
TEST_F(TaskClientTest, ClientSettlesItsLimitsOnceFromItsSettings) {
    Settings settings;
    settings.set("DIFFZOP_HTTP_DEADLINE_SECONDS", "7");
    TaskClient client(settings);
    EXPECT_EQ(client.limits().deadline_seconds, 7);
    EXPECT_EQ(client.limits().stall_seconds, 60) << "the environment's stall setting is no setting of this client";
    client.settle_http_limits();
    EXPECT_EQ(client.limits().deadline_seconds, 7);

    settings.set("DIFFZOP_HTTP_DEADLINE_SECONDS", "soon");
    TaskClient malformed(settings);
    EXPECT_RAISES(malformed.limits(), ErrKind::bad_value);
    EXPECT_RAISES(malformed.settle_http_limits(), ErrKind::bad_value);
    EXPECT_EQ(malformed.limits().deadline_seconds, 1800);
    EXPECT_NO_THROW(malformed.settle_http_limits());
}

TEST_F(TaskClientTest, TaskHostSettingFormsBothEndpoints) {
    EXPECT_EQ(progress_url(Settings::from_environment()), "http://127.0.0.1:9449/task/process/update");
    EXPECT_EQ(result_url(Settings::from_environment()), "http://127.0.0.1:9449/task/rt/update");
    struct Case {
        const char* setting;
        const char* base;
    };
    for (auto c : {Case{"", "http://127.0.0.1:9449"}, Case{"tasks.local", "http://tasks.local:9449"},
                   Case{"127.0.0.1:18080", "http://127.0.0.1:18080"}, Case{"[::1]:9000", "http://[::1]:9000"},
                   Case{"[::1]", "http://[::1]:9449"}}) {
        setenv("DIFFZOP_TASK_HOST", c.setting, 1);
        EXPECT_EQ(task_service_base_url(Settings::from_environment()), c.base) << c.setting;
    }
    for (const char* bad : {"h:0", "h:65536", "h:", "h:8a", "a/b", "h:80/x", "user@h", "[::1", "[::1]x", ":80",
                            "h?x"}) {
        setenv("DIFFZOP_TASK_HOST", bad, 1);
        try {
            task_service_base_url(Settings::from_environment());
            FAIL() << bad << " was accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrKind::bad_value);
            EXPECT_NE(std::string(e.what()).find(bad), std::string::npos) << e.what();
        }
    }
}

TEST(TaskClientJson, BodiesHaveTheExactWireForm) {
    EXPECT_EQ(progress_body(Requestrogress{7, 45}), "{\"taskId\": 7, \"process\": 45}");
    // A request that was never filled in is recognizable by the task id -1.
    EXPECT_EQ(progress_body(Requestrogress{}), "{\"taskId\": -1, \"process\": 0}");
    EXPECT_EQ(result_body(RequestDiffRst{7, 3, "PATCH_LEN_OVER_ERR"}),
              "{\"taskId\": 7, \"taskRt\": 3, \"taskErrorCode\": \"PATCH_LEN_OVER_ERR\"}");
    // The text form of the payload map uses single quotes and is not JSON; the bodies above use
    // double quotes.
    EXPECT_EQ(to_text(result_payload_map(RequestDiffRst{7, 2, "OK"})),
              "{'taskId': 7, 'taskRt': 2, 'taskErrorCode': 'OK'}");
    EXPECT_EQ(to_text(progress_payload_map(Requestrogress{7, 45})), "{'taskId': 7, 'process': 45}");
}

TEST(TaskClientJson, StringsAreEscapedToAscii) {
    struct Case {
        std::string in;
        std::string out;
    };
    for (const auto& c : std::vector<Case>{
             {"OK", "\"OK\""},
             {"a\"b\\c", "\"a\\\"b\\\\c\""},
             {"\n\r\t\b\f\x01\x1f", "\"\\n\\r\\t\\b\\f\\u0001\\u001f\""},
             {"~\x7f", "\"~\\u007f\""},
             {"caf\xC3\xA9", "\"caf\\u00e9\""},
             {"\xE2\x82\xAC", "\"\\u20ac\""},
             {"\xF0\x9F\x98\x80", "\"\\ud83d\\ude00\""},
             {"x\xFFy", "\"x\\ufffdy\""},
             {"\xC0\xAF", "\"\\ufffd\\ufffd\""},  // overlong "/"
             {std::string("a\0b", 3), "\"a\\u0000b\""},
         }) {
        EXPECT_EQ(json_quote(c.in), c.out);
    }
    // Unlike json_quote, body_text keeps valid UTF-8 as it is and replaces just the bad byte, here
    // with the three bytes of U+FFFD.
    EXPECT_EQ(body_text(string_to_bytes("ok \xC3\xA9 \xFE")), "ok \xC3\xA9 \xEF\xBF\xBD");
}

TEST_F(TaskClientTest, PosterPostsOnMultiplesOfFiveAndAtTheEnds) {
    struct Case {
        std::int64_t counter;
        double progress;
        int percent;
        bool posted;
    };
    for (auto c : {Case{10, 0.375, 37, true}, Case{11, 0.375, 37, false}, Case{11, 1.0, 100, true},
                   Case{11, 0.0, 0, true}, Case{0, 0.29, 28, true}, Case{13, 0.29, 28, false}}) {
        SCOPED_TRACE(c.counter);
        for (std::int64_t task : {7, 1, 0, -3}) {
            std::size_t before = server_.posts().size();
            DiffProgress p = progress_of(task, 1, 1, c.progress);
            EXPECT_EQ(get_diff_progress_test(client(c.counter), p, url_), c.percent);
            auto posts = server_.posts();
            if (task >= 2 && c.posted) {
                ASSERT_EQ(posts.size(), before + 1);
                EXPECT_EQ(posts.back().path, "/task/process/update");
                EXPECT_EQ(posts.back().content_type, "application/json");
                EXPECT_EQ(posts.back().body, "{\"taskId\": 7, \"process\": " + std::to_string(c.percent) + "}");
            } else {
                EXPECT_EQ(posts.size(), before) << "task " << task;
            }
        }
    }
}

TEST_F(TaskClientTest, PosterSpreadsZonesOverTheWhole) {
    for (auto [k, want] : {std::pair{1, 33}, std::pair{2, 66}, std::pair{3, 100}}) {
        EXPECT_EQ(get_diff_progress_test(client(5), progress_of(7, 3, k, 1), url_), want);
    }
    auto posts = server_.posts();
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_EQ(posts[0].body, "{\"taskId\": 7, \"process\": 33}");
    EXPECT_EQ(posts[2].body, "{\"taskId\": 7, \"process\": 100}");
    EXPECT_RAISES(get_diff_progress_test(client(), progress_of(7, 0, 1, 1), url_), ErrKind::bad_value);
}

TEST_F(TaskClientTest, PosterConnectionFailureIsRaisedAndErrorStatusIsNot) {
    server_.on_post("/task/process/update", Route::answer(500, "down for maintenance"));
    EXPECT_EQ(get_diff_progress_test(client(), progress_of(7, 1, 1, 0), url_), 0);
    RefusingPort refusing;
    url_ = refusing.url("/task/process/update");
    EXPECT_THROW(get_diff_progress_test(client(), progress_of(7, 1, 1, 0), url_), ConnectionError);
    // A task id below 2 never touches the network.
    EXPECT_EQ(get_diff_progress_test(client(), progress_of(1, 1, 1, 1), url_), 100);
}

TEST_F(TaskClientTest, FetchWritesBothInputsAfterBothArrived) {
    Bytes src = sample_body(70000), dst = sample_body(90000);
    server_.serve("/fw/src.bin", src);
    server_.serve("/fw/dst.bin", dst);
    fs::path s = dir_ / "src.bin", d = dir_ / "dst.bin";
    {
        std::ofstream old(s, std::ios::binary);
        old << std::string(200000, 'o');  // a longer leftover is emptied first
    }
    fetch_inputs(client(), server_.url("/fw/src.bin"), server_.url("/fw/dst.bin"), s.string(), d.string());
    EXPECT_EQ(read_file(s), bytes_to_string(src));
    EXPECT_EQ(read_file(d), bytes_to_string(dst));

    // An error page is stored as the input.
    server_.on_get("/fw/missing.bin", Route::answer(500, "<html>oops</html>"));
    fetch_inputs(client(), server_.url("/fw/missing.bin"), server_.url("/fw/dst.bin"), s.string(), d.string());
    EXPECT_EQ(read_file(s), "<html>oops</html>");
}

TEST_F(TaskClientTest, FetchConnectionFailureWritesNothing) {
    RefusingPort refusing;
    server_.serve("/fw/src.bin", sample_body(1000));
    server_.on_get("/fw/cut.bin", Route::cut(std::string(50000, 'c'), 20000));
    fs::path s = dir_ / "src.bin", d = dir_ / "dst.bin";
    struct Case {
        const char* name;
        std::string src, dst;
        std::size_t dst_gets;
    };
    for (const auto& c : std::vector<Case>{{"SRC refused", refusing.url("/s.bin"), server_.url("/fw/src.bin"), 0},
                                           {"DST refused", server_.url("/fw/src.bin"), refusing.url("/d.bin"), 0},
                                           {"DST cut", server_.url("/fw/src.bin"), server_.url("/fw/cut.bin"), 1}}) {
        SCOPED_TRACE(c.name);
        std::size_t cut_before = server_.get_count("/fw/cut.bin");
        EXPECT_THROW(fetch_inputs(client(), c.src, c.dst, s.string(), d.string()), ConnectionError);
        EXPECT_FALSE(fs::exists(s));
        EXPECT_FALSE(fs::exists(d));
        EXPECT_EQ(server_.get_count("/fw/cut.bin") - cut_before, c.dst_gets);
    }
}

TEST_F(TaskClientTest, FetchIntoAMissingFolderIsNoConnectionFailure) {
    server_.serve("/a.bin", sample_body(10));
    fs::path s = dir_ / "no-such-dir" / "a.bin";
    try {
        fetch_inputs(client(), server_.url("/a.bin"), server_.url("/a.bin"), s.string(), (dir_ / "b.bin").string());
        FAIL() << "wrote into a missing folder";
    } catch (const ConnectionError&) {
        FAIL() << "a file error is no connection failure";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(s.string()), std::string::npos) << e.what();
    }
}

TEST_F(TaskClientTest, ResultPostCarriesCodeNameAndReturnsAnswer) {
    server_.on_post("/task/rt/update", Route::answer(500, "saved?"));
    RequestDiffRst payload;
    EXPECT_EQ(post_result(client(), server_.url("/task/rt/update"), 7, ErrCode::OK, payload), "saved?");
    EXPECT_EQ(payload.taskId, 7);
    EXPECT_EQ(payload.taskRt, 2);
    EXPECT_EQ(payload.taskErrorCode, "OK");
    EXPECT_EQ(post_result(client(), server_.url("/task/rt/update"), 9, ErrCode::PATCH_LEN_OVER_ERR, payload), "saved?");
    auto posts = server_.posts();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].body, "{\"taskId\": 7, \"taskRt\": 2, \"taskErrorCode\": \"OK\"}");
    EXPECT_EQ(posts[1].body, "{\"taskId\": 9, \"taskRt\": 3, \"taskErrorCode\": \"PATCH_LEN_OVER_ERR\"}");
    EXPECT_EQ(posts[1].content_type, "application/json");
    RefusingPort refusing;
    EXPECT_THROW(post_result(client(), refusing.url("/task/rt/update"), 7, ErrCode::OK, payload), ConnectionError);
}

}  // namespace
}  // namespace diffzop
