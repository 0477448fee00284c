/*
 * These tests feed status lines, header lines and body bytes to a ResponseBuilder and check either
 * the Response that Finish gives or the error thrown on the way. An answer is fed in a fixed
 * order: status line or BeginAnswer, headers, the blank line that ends them, body, Finish. Cases
 * that only need the end result go through Build. Where it matters which call throws, the test
 * drives a builder itself, so that the earlier calls stay outside the expectation.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/Errors.h"
#include "http/ResponseBuilder.h"

namespace {

using Http::ResponseBuilder;

// 1 << 30 is 1073741824, which still fits an int and is far above any size or announced length
// used with it here.
constexpr std::size_t NoLimit = 1 << 30;

// Body is handed over in one AddBody call, even when empty. An exception from any step leaves this
// function unchanged, so a throw seen through Build doesn't show which step refused.
Http::Response Build(const std::vector<std::string>& lines, const std::string& body = "",
                     std::size_t maxHeader = NoLimit, std::size_t maxBody = NoLimit,
                     bool expectBody = true) {
    ResponseBuilder builder(maxHeader, maxBody, expectBody);
    for (const auto& line : lines) {
        builder.AddLine(line);
    }
    builder.AddBody(body);
    return builder.Finish();
}

TEST(ResponseBuilder, TakesTheReasonPhraseExactlyAfterTheCodeAndOneBlank) {
    // Only the first blank after the code is a separator; the rest belongs to the phrase. "500"
    // followed by three blanks therefore gives two blanks, and "503" followed by two gives a
    // phrase that starts with one. A missing separator is accepted as an empty phrase.
    const std::pair<const char*, const char*> cases[] = {
        {"HTTP/1.1 200 OK\r\n", "OK"},
        {"HTTP/1.1 404 Not Found\r\n", "Not Found"},
        {"HTTP/1.1 500\r\n", ""},
        {"HTTP/1.1 500 \r\n", ""},
        {"HTTP/1.1 500   \r\n", "  "},
        {"HTTP/1.1 503  Leading blank\r\n", " Leading blank"},
        {"HTTP/1.1 200 Caf\xE9 \xA0!\r\n", "Caf\xC3\xA9 \xC2\xA0!"},  // ISO-8859-1 as UTF-8
        {"HTTP/1.0 204 No Content\n", "No Content"},
    };
    for (const auto& [statusLine, reason] : cases) {
        SCOPED_TRACE(statusLine);
        // The blank line is needed even though only the status line is under test: Finish throws
        // while the headers are incomplete.
        auto response = Build({statusLine, "\r\n"});
        EXPECT_EQ(response.reasonPhrase, reason);
    }
}

TEST(ResponseBuilder, RefusesMalformedStatusLines) {
    // The code must have exactly three digits, so 20 and 2000 fail. 099 has three digits but is
    // refused as well.
    for (const char* line : {"HTTP/1.1 20 OK\r\n", "HTTP/1.1 2000 OK\r\n", "HTTP/1.1 abc OK\r\n",
                             "ICY 200 OK\r\n", "HTTP/1.1\r\n", "HTTP/1.1 099 Low\r\n"}) {
        SCOPED_TRACE(line);
        ResponseBuilder builder(NoLimit, NoLimit, true);
        EXPECT_THROW(builder.AddLine(line), Http::HttpRequestError);
    }
}

TEST(ResponseBuilder, KeepsTheFinalAnswersHeadersInOrder) {
    // The blank line after the 100 answer doesn't end the exchange: the next status line starts
    // afresh and X-Interim is dropped. The line starting with a tab continues X-Folded, its
    // leading white space becoming one blank. The line after the final blank line is ignored,
    // which leaves four headers, not five.
    auto response =
        Build({"HTTP/1.1 100 Continue\r\n", "X-Interim: 1\r\n", "\r\n", "HTTP/1.1 201 Created\r\n",
               "Set-Cookie: a=1\r\n", "Content-Type:text/plain \r\n", "X-Folded: one\r\n",
               "\t two\r\n", "set-cookie: b=2\r\n", "\r\n", "Trailer-Like: ignored\r\n"},
              "body");
    EXPECT_EQ(response.status, 201);
    ASSERT_EQ(response.headers.size(), 4u);
    EXPECT_EQ(response.headers[0].name, "Set-Cookie");
    EXPECT_EQ(response.headers[1].value, "text/plain");
    EXPECT_EQ(response.headers[2].value, "one two");
    EXPECT_EQ(response.headers[3].name, "set-cookie");
    // Lookup ignores case and gives the first match, so a=1 wins over the later b=2, while the
    // list itself keeps both cookies and their spelling.
    EXPECT_EQ(response.FindHeader("SET-COOKIE"), "a=1");
    EXPECT_FALSE(response.FindHeader("X-Interim").has_value());
    EXPECT_EQ(response.body, "body");
}

TEST(ResponseBuilder, RefusesMalformedHeaderLines) {
    for (const char* line : {"NoColon\r\n", ": empty name\r\n", "Bad Name: x\r\n"}) {
        SCOPED_TRACE(line);
        ResponseBuilder builder(NoLimit, NoLimit, true);
        // The valid status line stays outside EXPECT_THROW, so a refusal can only come from the
        // header line.
        builder.AddLine("HTTP/1.1 200 OK\r\n");
        EXPECT_THROW(builder.AddLine(line), Http::HttpRequestError);
    }
}

TEST(ResponseBuilder, AnAnswerWithoutCompleteHeadersIsMalformed) {
    ResponseBuilder builder(NoLimit, NoLimit, true);
    EXPECT_THROW(builder.Finish(), Http::HttpRequestError);
    // The builder still accepts lines after the failed Finish; a status line alone is not enough
    // either.
    builder.AddLine("HTTP/1.1 200 OK\r\n");
    EXPECT_THROW(builder.Finish(), Http::HttpRequestError);
}

TEST(ResponseBuilder, LimitsTheHeaderBytesOfEachAnswer) {
    const std::string status = "HTTP/1.1 200 OK\r\n";  // 17 bytes
    const std::string field = "X: 123\r\n";            // 8 bytes
    // 17 + 8 + 2 = 27 bytes: fits a limit of 27 exactly, not one of 26.
    EXPECT_NO_THROW(Build({status, field, "\r\n"}, "", 27));
    try {
        Build({status, field, "\r\n"}, "", 26);
        // FAIL returns from the test instead of throwing, so the catch below can't swallow it.
        FAIL();
    } catch (const Http::HttpRequestError& e) {
        EXPECT_STREQ(e.what(),
                     "The HTTP response headers length exceeded the set limit of 26 bytes.");
    }
    // An interim answer is counted on its own.
    EXPECT_NO_THROW(Build({"HTTP/1.1 100 Continue\r\n", "\r\n", status, field, "\r\n"}, "", 27));
}

TEST(ResponseBuilder, LimitsTheBody) {
    const std::vector<std::string> head = {"HTTP/1.1 200 OK\r\n", "\r\n"};
    // Ten bytes under a limit of 10 are accepted: the limit itself is still allowed.
    EXPECT_EQ(Build(head, "0123456789", NoLimit, 10).body, "0123456789");
    ResponseBuilder builder(NoLimit, 10, true);
    for (const auto& line : head) {
        builder.AddLine(line);
    }
    // The limit applies to the sum over calls: 6 bytes fit, 6 + 5 = 11 do not, though each piece
    // alone would.
    builder.AddBody("012345");
    try {
        builder.AddBody("6789X");
        FAIL();
    } catch (const Http::ResponseBodyTooLargeError& e) {
        EXPECT_STREQ(
            e.what(),
            "Cannot write more bytes to the buffer than the configured maximum buffer size: 10.");
    }
}

TEST(ResponseBuilder, RefusesAnAnnouncedLengthOverTheLimitBeforeAnyBody) {
    const std::string limit = std::to_string(2147483647);
    // Leading zeros don't make a length larger, and a number too big for 64 bits must count as
    // over the limit rather than wrap to a small one.
    const std::pair<const char*, bool> cases[] = {
        {"2147483647", false},
        {"2147483648", true},
        {"0002147483647", false},
        {"99999999999999999999999999", true},
    };
    for (const auto& [length, refused] : cases) {
        SCOPED_TRACE(length);
        ResponseBuilder builder(NoLimit, 2147483647, true);
        builder.AddLine("HTTP/1.1 200 OK\r\n");
        // Outside the try on purpose: the header line itself is accepted, and the refusal comes
        // with the blank line that completes the headers.
        builder.AddLine(std::string("Content-Length: ") + length + "\r\n");
        if (refused) {
            try {
                builder.AddLine("\r\n");
                FAIL();
            } catch (const Http::ResponseBodyTooLargeError& e) {
                EXPECT_STREQ(e.what(),
                             "Cannot write more bytes to the buffer than the configured "
                             "maximum buffer size: 2147483647.");
            }
        } else {
            EXPECT_NO_THROW(builder.AddLine("\r\n"));
        }
    }
}

TEST(ResponseBuilder, AnAnnouncedLengthWithoutABodyIsNotRefused) {
    // A HEAD answer, 204 and 304 carry no body, whatever their Content-Length says.
    EXPECT_NO_THROW(
        Build({"HTTP/1.1 200 OK\r\n", "Content-Length: 5000\r\n", "\r\n"}, "", NoLimit, 10, false));
    // expectBody keeps its default of true here, so the builder has to conclude from the status
    // 304 that no body follows.
    EXPECT_NO_THROW(Build({"HTTP/1.1 304 Not Modified\r\n", "Content-Length: 5000\r\n", "\r\n"}, "",
                          NoLimit, 10));
}

// Where the body ends must be beyond doubt: lengths that differ, or a length beside a transfer
// coding, make the answer malformed before any of its body is taken.
TEST(ResponseBuilder, RefusesAnswersWhoseLengthIsInDoubt) {
    const std::string differ =
        "The server returned an invalid or unrecognized response: the answer's Content-Length "
        "values differ.";
    const std::string both =
        "The server returned an invalid or unrecognized response: the answer has both "
        "Content-Length and Transfer-Encoding.";
    struct Case {
        std::vector<std::string> headers;
        std::string refusal;  // empty: accepted
    };
    // Lengths are compared as numbers, so 3 and 003 agree, and a list in one header counts like
    // repeated headers. The empty element in "3," is tolerated, but "abc" beside 3 counts as
    // differing.
    const Case cases[] = {
        {{"Content-Length: 3", "Content-Length: 11"}, differ},
        {{"Content-Length: 11", "content-length: 3"}, differ},
        {{"Content-Length: 3, 11"}, differ},
        {{"Content-Length: 3", "X-Between: 1", "Content-Length: 3, 4"}, differ},
        {{"Content-Length: 3", "Content-Length: abc"}, differ},
        {{"Content-Length: 3", "Transfer-Encoding: chunked"}, both},
        {{"transfer-encoding: chunked", "content-length: 3"}, both},
        {{"Content-Length: 3", "Content-Length: 3"}, ""},
        {{"Content-Length: 3, 3"}, ""},
        {{"Content-Length: 3", "Content-Length: 003"}, ""},
        {{"Content-Length: 3,"}, ""},
        {{"Transfer-Encoding: chunked"}, ""},
        {{"Content-Length: 3"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.headers));
        // 204 carries no body, yet a doubtful length is refused there too.
        for (int status : {200, 204, 404}) {
            ResponseBuilder builder(NoLimit, NoLimit, true);
            builder.AddLine("HTTP/1.1 " + std::to_string(status) + " Any\r\n");
            for (const auto& header : c.headers) {
                builder.AddLine(header + "\r\n");
            }
            if (c.refusal.empty()) {
                EXPECT_NO_THROW(builder.AddLine("\r\n"));
                continue;
            }
            try {
                builder.AddLine("\r\n");
                // ADD_FAILURE records the failure and goes on, so the remaining statuses and cases
                // still run.
                ADD_FAILURE() << "accepted with status " << status;
            } catch (const Http::HttpRequestError& e) {
                EXPECT_EQ(e.what(), c.refusal);
            }
        }
    }
}

TEST(ResponseBuilder, TransportsThatParseTheStatusThemselvesStartTheAnswer) {
    ResponseBuilder builder(NoLimit, NoLimit, true);
    // Takes the place of the status line; headers, blank line and body then follow as usual.
    builder.BeginAnswer(404, "Not Found");
    builder.AddLine("Content-Type: text/plain\r\n");
    builder.AddLine("\r\n");
    builder.AddBody("missing");
    auto response = builder.Finish();
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.reasonPhrase, "Not Found");
    EXPECT_EQ(response.FindHeader("content-type"), "text/plain");
    EXPECT_EQ(response.body, "missing");
}

}  // namespace
