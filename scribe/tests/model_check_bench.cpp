// Prints how fast the model check hashes a large file beside a bare BCrypt SHA-256 loop
// over the same file with the same block size (the floor for any check built on BCrypt).
// Run by bench_model_check.sh, which adds sha256sum on the Linux side and the ratios.
//   scribe_model_check_bench.exe FILE DIGEST [ROUNDS]

#include "model_file.h"

#include <windows.h>
#include <bcrypt.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The bare loop: open, read 1 MiB blocks, hash, finish. No size query, no comparison.
bool bareBcrypt(const std::wstring& path, unsigned char digest[32]) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    BCRYPT_ALG_HANDLE provider = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    BCryptOpenAlgorithmProvider(&provider, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0);
    std::vector<unsigned char> block(1 << 20);
    DWORD got = 0;
    while (ReadFile(file, block.data(), static_cast<DWORD>(block.size()), &got, nullptr) && got > 0) {
        BCryptHashData(hash, block.data(), got, 0);
    }
    BCryptFinishHash(hash, digest, 32, 0);
    BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(provider, 0);
    CloseHandle(file);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s FILE DIGEST [ROUNDS]\n", argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    const std::wstring widePath(path.begin(), path.end());
    if (!GetFileAttributesExW(widePath.c_str(), GetFileExInfoStandard, &data)) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 2;
    }
    scribe::Settings settings;
    settings.modelPath = path;
    settings.modelSize = (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    settings.modelCheck = argv[2];
    const double megabytes = double(settings.modelSize) / 1e6;
    std::atomic<uint32_t> generation{1};

    double bestOurs = 1e9, bestBare = 1e9;
    for (int round = 0; round < rounds; ++round) {
        // Alternating, so both meet the same cache and the same neighbours' load.
        auto start = std::chrono::steady_clock::now();
        const std::string outcome = scribe::checkModelFile(settings, generation, 1);
        bestOurs = std::min(bestOurs, seconds(std::chrono::steady_clock::now() - start));
        if (!outcome.empty()) {
            std::fprintf(stderr, "the model check failed: %s\n", outcome.c_str());
            return 1;
        }
        unsigned char digest[32];
        start = std::chrono::steady_clock::now();
        if (!bareBcrypt(widePath, digest)) return 1;
        bestBare = std::min(bestBare, seconds(std::chrono::steady_clock::now() - start));
    }
    std::printf("model check   %.3f s  %.0f MB/s\n", bestOurs, megabytes / bestOurs);
    std::printf("bare BCrypt   %.3f s  %.0f MB/s\n", bestBare, megabytes / bestBare);
    std::printf("model check / bare BCrypt time: %.3f\n", bestOurs / bestBare);
    return 0;
}
