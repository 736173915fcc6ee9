// (b) Range reads: from the viewer's "READ" to the viewer holding the bytes,
// against a raw socket round trip that brings the same number of bytes, the
// browser's own fetch of them and the window check of each chunk written.
// (c) A page script's postMessage to the viewer and its answer, against a raw
// round trip of 76 bytes; and a viewer's message of many strings, against the
// same strings in many small messages.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Benchmarks.h"
#include "Host.h"
#include "Runtime.h"

namespace bench {
namespace {

constexpr size_t kRangeDocument = 64 * kMiB;
constexpr size_t kReadRequest = 64;  // about the size of a "READ" frame of one range
// The plug-in asks the browser for a lone range as its two halves, and each
// is written to it on its own: two chunks, each with its window check.
constexpr int kChunksPerRead = 2;
// Reads fall in slots of their own: the plug-in cuts an answer where a range
// it asked for before ends, so a read must not overlap an earlier one.
constexpr size_t kSlot = 64 * kKiB + 512;
constexpr int kSlots = int(kRangeDocument / kSlot) - 1;

double Micro(Clock::time_point start)
{
    return Seconds(Clock::now() - start) * 1e6;
}

// Where the i-th read begins: in its own slot, spread over the document.
size_t OffsetOf(int i)
{
    return size_t((i * 389) % kSlots) * kSlot + 7;
}

// Median microseconds of a round trip bringing back `answer` bytes for a
// request of `request` bytes, over a Unix socket to another process.
double RawRoundTrip(size_t request, size_t answer, int samples)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        Fail("socketpair");
    pid_t responder = StartResponder(pair, request, answer);
    std::vector<char> out(request, 'r'), in(answer);
    std::vector<double> times;
    for (int i = 0; i < samples + 10; ++i) {
        Clock::time_point start = Clock::now();
        if (write(pair[0], out.data(), request) != ssize_t(request))
            Fail("round trip: write");
        for (size_t got = 0; got < answer;) {
            ssize_t n = read(pair[0], in.data() + got, answer - got);
            if (n <= 0)
                Fail("round trip: read");
            got += size_t(n);
        }
        if (i >= 10)
            times.push_back(Micro(start));
    }
    close(pair[0]);
    waitpid(responder, nullptr, 0);
    return Median(times);
}

size_t Collect(char*, size_t size, size_t count, void*)
{
    return size * count;
}

// Median microseconds of the browser's own fetch of `length` bytes: a read
// of the file, or a range request on a kept connection to the server.
double OwnFetch(const Setup& setup, const std::string& scheme, size_t length, int samples)
{
    std::vector<double> times;
    if (scheme == "file") {
        int file = open(setup.Path(kRangeDocument).c_str(), O_RDONLY | O_CLOEXEC);
        std::vector<char> buffer(length);
        for (int i = 0; i < samples; ++i) {
            Clock::time_point start = Clock::now();
            if (pread(file, buffer.data(), length, off_t(OffsetOf(i))) != ssize_t(length))
                Fail("cannot read the document");
            times.push_back(Micro(start));
        }
        close(file);
        return Median(times);
    }
    CURL* easy = curl_easy_init();
    std::string url = setup.Url(scheme, kRangeDocument);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    for (int i = 0; i < samples + 5; ++i) {
        size_t first = OffsetOf(i);
        std::string range = std::to_string(first) + "-" + std::to_string(first + length - 1);
        curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
        Clock::time_point start = Clock::now();
        if (curl_easy_perform(easy) != CURLE_OK)
            Fail("cannot fetch " + url);
        if (i >= 5)  // the connection is made by then
            times.push_back(Micro(start));
    }
    curl_easy_cleanup(easy);
    return Median(times);
}

double WindowChecks(int samples)
{
    WindowCheck check;
    std::vector<double> times;
    for (int i = 0; i < samples; ++i) {
        Clock::time_point start = Clock::now();
        check.Run();
        times.push_back(Micro(start));
    }
    return Median(times);
}

// Medians of the viewer's "read ... !wait" of `length` bytes and of its
// "ping", with the document of `url` loaded.
std::string ProductReads(const std::string& url, size_t length, int samples)
{
    Browser browser;
    browser.Load(url);
    std::vector<double> reads, pings;
    browser.WhileServing([&] {
        for (int i = 0; i < samples + 10; ++i) {
            size_t at = OffsetOf(i);
            Clock::time_point start = Clock::now();
            std::string answer = browser.Control().Command("read 2 owner:docstream " + std::to_string(at) + ":" +
                                                           std::to_string(length) + " !wait");
            double read = Micro(start);
            start = Clock::now();
            browser.Control().Command("ping");
            double ping = Micro(start);
            if (answer != "ok")
                Fail("read: " + answer);
            if (i >= 10) {
                reads.push_back(read);
                pings.push_back(ping);
            }
        }
    });
    return std::to_string(Median(reads)) + " " + std::to_string(Median(pings));
}

// Milliseconds from the viewer's "psmg" of one-character strings, `count` to
// a message, to its answer: the median of `samples` turns, each of
// `messages` messages. The plug-in's queue keeps them (the page sets no
// handler), so few enough are sent to stay within its budget.
double ViewerStrings(int count, int messages, int samples)
{
    Browser browser;
    std::string command = "psmg 2";
    for (int i = 0; i < count; ++i)
        command += " a";
    std::vector<double> times;
    browser.WhileServing([&] {
        for (int i = 0; i < samples + 1; ++i) {
            Clock::time_point start = Clock::now();
            for (int m = 0; m < messages; ++m) {
                const std::string answer = browser.Control().Command(command);
                if (answer != "ok 32 PMRS:00000000")
                    Fail("psmg: " + answer);
            }
            if (i >= 1)
                times.push_back(Seconds(Clock::now() - start) * 1e3);
        }
    });
    return Median(times);
}

}  // namespace

void RangeLatency(const Setup& setup)
{
    int samples = std::min(setup.samples, kSlots - 10);
    std::printf("\n(b) range read latency: READ to the viewer holding the bytes (us, median of %d x %d)\n",
                setup.runs, samples);
    std::vector<double> controls;
    for (const char* scheme : {"file", "http"}) {
        std::string url = setup.Url(scheme, kRangeDocument);
        for (size_t length : {4 * kKiB, 64 * kKiB}) {
            std::vector<double> trips, fetches, checks;
            Turns turns = TakeTurns(
                setup.runs,
                [&] {
                    std::vector<double> product = Numbers(InChild([&] { return ProductReads(url, length, samples); }));
                    controls.push_back(product[1]);
                    return product[0] - product[1];
                },
                [&] {
                    std::vector<double> parts = Numbers(InChild([&] {
                        return std::to_string(RawRoundTrip(kReadRequest, length, samples)) + " " +
                               std::to_string(OwnFetch(setup, scheme, length, samples)) + " " +
                               std::to_string(kChunksPerRead * WindowChecks(samples));
                    }));
                    trips.push_back(parts[0]);
                    fetches.push_back(parts[1]);
                    checks.push_back(parts[2]);
                    return parts[0] + parts[1] + parts[2];
                });
            Print({std::string(scheme) + ": " + std::to_string(length / kKiB) + " KiB", turns.product, turns.baseline,
                   "us", "<= 2"});
            Note("baseline: round trip " + std::to_string(int(Median(trips))) + " us + own fetch " +
                 std::to_string(int(Median(fetches))) + " us + window check " +
                 std::to_string(int(Median(checks) / kChunksPerRead)) +
                 " us x " + std::to_string(kChunksPerRead) + " chunks");
        }
    }
    Note("product: the viewer's \"read ... !wait\" less its control round trip (\"ping\", " +
         std::to_string(int(Median(controls))) + " us)");
}

void ScriptRoundTrip(const Setup& setup)
{
    std::printf("\n(c) page script round trip: postMessage to the viewer and its answer (us, median of %d x %d)\n",
                setup.runs, setup.samples);
    Turns turns = TakeTurns(
        setup.runs,
        [&] {
            return Numbers(InChild([&] {
                Browser browser;
                // The viewer takes each message (MESSAGE_SEND_OK), as a viewer does.
                if (browser.Control().Command("reply PSMG PMRS:u32:0") != "ok")
                    Fail("the viewer does not take the answer");
                tavohost::Page page(browser.Instance());
                std::vector<double> times;
                for (int i = 0; i < setup.samples + 10; ++i) {
                    Clock::time_point start = Clock::now();
                    if (!page.postMessage({"benchmark message"}))
                        Fail("postMessage failed");
                    if (i >= 10)
                        times.push_back(Micro(start));
                }
                return std::to_string(Median(times));
            }))[0];
        },
        [&] { return Numbers(InChild([&] { return std::to_string(RawRoundTrip(76, 76, setup.samples)); }))[0]; });
    Print({"postMessage", turns.product, turns.baseline, "us", "<= 1.3"});
    Note("baseline: 76 bytes to another process over a Unix socket and 76 back");

    // Reading a message's strings grows with their number: one message of
    // many strings takes no longer than the same strings in small messages.
    constexpr int kMany = 60000, kFew = 1000, kSamples = 5;
    Turns strings = TakeTurns(
        setup.runs,
        [&] { return Numbers(InChild([&] { return std::to_string(ViewerStrings(kMany, 1, kSamples)); }))[0]; },
        [&] {
            return Numbers(InChild([&] { return std::to_string(ViewerStrings(kFew, kMany / kFew, kSamples)); }))[0];
        });
    Print({"viewer message of 60000 strings", strings.product, strings.baseline, "ms", "<= 1.5"});
    Note("baseline: the same strings as 60 messages of 1000; each answered by the plug-in, from the "
         "viewer's control command to its answer (median of " + std::to_string(setup.runs) + " x " +
         std::to_string(kSamples) + ")");
}

}  // namespace bench
