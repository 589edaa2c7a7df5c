// The job-list reader beside the parsers it is measured against, on one body of
// 1000 jobs with 2 KiB payloads:
//   ReadJobList     read_job_list: nlohmann SAX + the Job state machine + copies
//   NlohmannSaxBare nlohmann's SAX parse of the same bytes with a handler that does nothing
//   SimdjsonDom     simdjson's DOM parse, the field's ceiling
// Compare bytes_per_second; the reader's goal is >= 0.9 x NlohmannSaxBare. Run each
// one alone (--benchmark_filter=NAME): in one process a run inherits the heap left by
// the one before it, which moves the figures by up to a third.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "cloud/job.h"

namespace {

std::string make_body() {
    std::string payload;
    for (std::size_t i = 0; payload.size() < 2048; ++i) {
        payload += "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo0NTY3ODkwYWJj"[i % 48];
    }
    std::string body = "[";
    for (int i = 0; i < 1000; ++i) {
        body += (i ? ",\n" : "\n") + std::string(R"(  {"id":)") + std::to_string(1000000 + i) +
                R"(,"alias":"POS-Printer-)" + std::to_string(i % 7) + R"(","ip":"192.168.1.)" +
                std::to_string(i % 250) + R"(","port":9100,"contentType":"text/plain","base64":")" +
                payload + R"(","copies":)" + std::to_string(1 + i % 3) + "}";
    }
    return body + "\n]";
}

const std::string& body() {
    static const std::string b = make_body();
    return b;
}

struct EmptyHandler {
    using json = nlohmann::json;
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(json::number_integer_t) { return true; }
    bool number_unsigned(json::number_unsigned_t) { return true; }
    bool number_float(json::number_float_t, const json::string_t&) { return true; }
    bool string(json::string_t&) { return true; }
    bool binary(json::binary_t&) { return true; }
    bool start_object(std::size_t) { return true; }
    bool key(json::string_t&) { return true; }
    bool end_object() { return true; }
    bool start_array(std::size_t) { return true; }
    bool end_array() { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }
};

void ReadJobList(benchmark::State& state) {
    const std::string& b = body();
    for (auto _ : state) {
        auto jobs = tarvio::cloud::read_job_list(b);
        if (!jobs || jobs.value().size() != 1000) {
            state.SkipWithError("read_job_list failed");
            break;
        }
        benchmark::DoNotOptimize(jobs);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

void NlohmannSaxBare(benchmark::State& state) {
    const std::string& b = body();
    for (auto _ : state) {
        EmptyHandler handler;
        const bool ok = nlohmann::json::sax_parse(b.data(), b.data() + b.size(), &handler);
        if (!ok) {
            state.SkipWithError("sax_parse failed");
            break;
        }
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

void SimdjsonDom(benchmark::State& state) {
    const simdjson::padded_string padded(body());
    simdjson::dom::parser parser;
    for (auto _ : state) {
        simdjson::dom::element doc;
        if (parser.parse(padded).get(doc) != simdjson::SUCCESS) {
            state.SkipWithError("simdjson failed");
            break;
        }
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * padded.size()));
}

BENCHMARK(ReadJobList);
BENCHMARK(NlohmannSaxBare);
BENCHMARK(SimdjsonDom);

}  // namespace

BENCHMARK_MAIN();
