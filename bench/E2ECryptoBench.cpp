// Sealing and opening 64 KiB, the size of a large relay packet or a small
// video frame; bench/e2e_crypto.sh sets the numbers beside `openssl speed`.
#include <benchmark/benchmark.h>

#include "shared/crypto/E2ECrypto.hpp"

namespace {

constexpr std::size_t kSize = 64 * 1024;

struct Session {
    bexil::E2ECrypto mac;
    bexil::E2ECrypto phone;
    bexil::Bytes plaintext = bexil::Bytes(kSize, 0x5a);
    Session() {
        mac.deriveSharedSecret(phone.publicKeyBase64());
        phone.deriveSharedSecret(mac.publicKeyBase64());
    }
};

Session& session() {
    static Session s;
    return s;
}

void BM_Seal64KiB(benchmark::State& state) {
    auto& s = session();
    for (auto _ : state) benchmark::DoNotOptimize(s.mac.encrypt(s.plaintext));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_Seal64KiB);

void BM_Open64KiB(benchmark::State& state) {
    auto& s = session();
    auto sealed = *s.mac.encrypt(s.plaintext);
    for (auto _ : state) benchmark::DoNotOptimize(s.phone.decrypt(sealed));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_Open64KiB);

// One packet's whole trip: sealed on one end, opened on the other.
void BM_SealOpen64KiB(benchmark::State& state) {
    auto& s = session();
    for (auto _ : state) benchmark::DoNotOptimize(s.phone.decrypt(*s.mac.encrypt(s.plaintext)));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_SealOpen64KiB);

void BM_DeriveSharedSecret(benchmark::State& state) {
    bexil::E2ECrypto mac;
    bexil::E2ECrypto phone;
    auto key = phone.publicKeyBase64();
    for (auto _ : state) benchmark::DoNotOptimize(mac.deriveSharedSecret(key));
}
BENCHMARK(BM_DeriveSharedSecret);

}  // namespace

BENCHMARK_MAIN();
