// The payload pipeline (decode, repair, fold, frame) beside its base64 decoder
// alone and memcpy, on receipt-like text. Throughput is counted in bytes of
// base64 text for the first two and bytes copied for memcpy.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

#include "printing/payload.h"

namespace {

using tarvio::printing::Framing;

// A receipt: mostly ASCII, a few Turkish letters per line.
std::string receipt_text(std::size_t size) {
    static const char* const kLines[] = {
        "Masa 12            Garson: Ayşe\n",  "2 x Çay                    30,00\n",
        "1 x Döner dürüm           145,00\n", "1 x Ayran                  25,00\n",
        "Toplam                    200,00\n", "Teşekkür ederiz, yine bekleriz\n",
    };
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i) {
        text += kLines[i % std::size(kLines)];
    }
    text.resize(size);
    // A cut in the middle of a letter would leave invalid UTF-8 at the end.
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0x80) != 0) {
        text.back() = '.';
    }
    return text;
}

std::string encode(const std::string& raw) {
    std::string out(sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                      raw.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
}

void BM_Pipeline(benchmark::State& state) {
    const std::string payload = encode(receipt_text(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        auto framed = tarvio::printing::prepare_payload(payload, Framing::Network);
        benchmark::DoNotOptimize(framed);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}

void BM_DecoderAlone(benchmark::State& state) {
    const std::string payload = encode(receipt_text(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        auto decoded = tarvio::printing::decode_base64(payload);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}

// For comparison only: libsodium's constant-time decoder, which the pipeline does
// not use (it takes bytes above 0x7F for letters).
void BM_SodiumDecoder(benchmark::State& state) {
    const std::string payload = encode(receipt_text(static_cast<std::size_t>(state.range(0))));
    std::vector<unsigned char> target(payload.size());
    for (auto _ : state) {
        std::size_t written = 0;
        sodium_base642bin(target.data(), target.size(), payload.data(), payload.size(), nullptr,
                          &written, nullptr, sodium_base64_VARIANT_ORIGINAL);
        benchmark::DoNotOptimize(written);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}

void BM_Memcpy(benchmark::State& state) {
    const std::string payload = encode(receipt_text(static_cast<std::size_t>(state.range(0))));
    std::vector<char> target(payload.size());
    for (auto _ : state) {
        std::memcpy(target.data(), payload.data(), payload.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}

BENCHMARK(BM_Pipeline)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(BM_DecoderAlone)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(BM_SodiumDecoder)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(BM_Memcpy)->Arg(4 << 10)->Arg(1 << 20);

}  // namespace
