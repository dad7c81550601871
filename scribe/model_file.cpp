/*
 * Checks a downloaded model file and grows a partial download, both working from paths and sizes
 * in Settings and returning an empty string, a fixed reply or a text from messages. checkModelFile
 * compares the file's size and its SHA-256 digest with the expected values, reading the file
 * through BCrypt in 1 MiB blocks. appendModelPiece first confirms the partial file still has the
 * expected size, then copies the piece onto its end in 64 KiB blocks. Both read the shared
 * generation counter between blocks and stop once it no longer equals v, so a newer command ends
 * them within one block.
 */
#include "model_file.h"

#include "digest_text.h"
#include "messages.h"

#include "common/unique_handle.h"
#include "common/utf16.h"

#include <windows.h>
#include <bcrypt.h>

#include <memory>
#include <new>

namespace scribe {
namespace {

constexpr DWORD kHashBlock = 1 << 20;
constexpr DWORD kCopyBlock = 1 << 16;
// Opening with every share flag leaves other handles free to read, write, delete or rename the
// file while it is checked or copied.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Must free with the same 32-byte alignment that zeroedBlock allocates with, since an aligned
// delete has to match its aligned new.
struct AlignedDelete {
    void operator()(std::byte* block) const { ::operator delete[](block, std::align_val_t{32}); }
};
using AlignedBlock = std::unique_ptr<std::byte[], AlignedDelete>;

AlignedBlock zeroedBlock(size_t size) {
    AlignedBlock block(static_cast<std::byte*>(::operator new[](size, std::align_val_t{32})));
    ZeroMemory(block.get(), size);
    return block;
}

// These describe to qv::UniqueResource how to recognise and close a BCrypt algorithm provider;
// HashTraits does the same for a hash object.
struct AlgorithmTraits {
    using Value = BCRYPT_ALG_HANDLE;
    static Value invalid() { return nullptr; }
    static bool isValid(Value value) { return value != nullptr; }
    static void close(Value value) { BCryptCloseAlgorithmProvider(value, 0); }
};
struct HashTraits {
    using Value = BCRYPT_HASH_HANDLE;
    static Value invalid() { return nullptr; }
    static bool isValid(Value value) { return value != nullptr; }
    static void close(Value value) { BCryptDestroyHash(value); }
};

// Size from the file's attributes; nothing when the query fails or names a folder.
std::optional<uint64_t> fileSize(const std::wstring& path, DWORD* error) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        *error = GetLastError();
        return std::nullopt;
    }
    *error = 0;
    // A folder gives nothing with *error left at 0, so isNotFound does not treat it as absent, and
    // appendModelPiece then refuses it with kPartialChanged.
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return std::nullopt;
    return (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// These errors mean nothing exists at the path yet, including an absent parent folder, as opposed
// to a file that exists but cannot be queried.
bool isNotFound(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_BAD_NETPATH:
        case ERROR_NETNAME_DELETED:
        case ERROR_INVALID_NAME:
        case ERROR_DIRECTORY:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string checkModelFile(const Settings& settings, const std::atomic<uint32_t>& generation, uint32_t v) {
    const std::wstring path = qv::utf8ToUtf16(settings.modelPath);
    DWORD error = 0;
    // An empty path is never queried and counts as missing.
    const auto size = path.empty() ? std::nullopt : fileSize(path, &error);
    // A size that differs by even one byte, or a digest text of the wrong length, gives
    // kModelMissing before the file is opened, so only a file of the right size is ever hashed.
    if (!size || *size != settings.modelSize || settings.modelCheck.size() != kDigestTextBytes) {
        return messages::kModelMissing;
    }

    qv::UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) return messages::kModelUnreadable;

    AlignedBlock block = zeroedBlock(kHashBlock);

    qv::UniqueResource<AlgorithmTraits> provider;
    {
        BCRYPT_ALG_HANDLE handle = nullptr;
        // BCrypt returns an NTSTATUS, and negative values are failures.
        if (BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) {
            return messages::kCheckUnavailable;
        }
        provider.reset(handle);
    }
    qv::UniqueResource<HashTraits> hash;
    {
        BCRYPT_HASH_HANDLE handle = nullptr;
        if (BCryptCreateHash(provider.get(), &handle, nullptr, 0, nullptr, 0, 0) < 0) {
            return messages::kCheckCouldNotStart;
        }
        hash.reset(handle);
    }

    bool failed = false;
    bool readError = false;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), block.get(), kHashBlock, &got, nullptr)) {
            readError = true;
            break;
        }
        if (got == 0) break;
        if (BCryptHashData(hash.get(), reinterpret_cast<PUCHAR>(block.get()), got, 0) < 0) failed = true;
        // This is checked after every block, so a newer command stops the hash part-way and the
        // result becomes kModelFailedCheck.
        if (generation.load() != v) {
            failed = true;
            break;
        }
    }

    unsigned char digest[kDigestBytes] = {};
    if (BCryptFinishHash(hash.get(), digest, sizeof digest, 0) < 0) failed = true;
    // The hash object is destroyed before the provider it was created from.
    hash.reset();
    provider.reset();

    if (readError || failed || !digestMatches(settings.modelCheck, digest)) {
        return messages::kModelFailedCheck;
    }
    return {};
}

std::string appendModelPiece(const Settings& settings, const std::atomic<uint32_t>& generation, uint32_t v) {
    const std::wstring partialPath = qv::utf8ToUtf16(settings.modelPath);
    const std::wstring piecePath = qv::utf8ToUtf16(settings.modelCheck);

    // This starts at 0, so an empty partial path passes the size check only when
    // settings.modelSize is 0, and the open below then fails with kPieceNotSaved.
    std::optional<uint64_t> current = 0;
    if (!partialPath.empty()) {
        DWORD error = 0;
        current = fileSize(partialPath, &error);
        // A partial file that does not exist yet counts as 0 bytes, so the first piece can create
        // it. Example: a path in a missing folder reports ERROR_PATH_NOT_FOUND, passes as 0, and
        // then fails when it is opened.
        if (!current && isNotFound(error)) current = 0;
    }
    // A different size means the partial file already holds bytes that the game does not expect,
    // for example from an earlier or interrupted append.
    if (!current || *current != settings.modelSize) return messages::kPartialChanged;

    qv::UniqueHandle piece;
    if (!piecePath.empty()) {
        piece.reset(CreateFileW(piecePath.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    }
    qv::UniqueHandle partial;
    if (!partialPath.empty()) {
        // Append-only access: every write lands at the end whatever else writes the file.
        partial.reset(CreateFileW(partialPath.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    }
    if (!piece || !partial) return messages::kPieceNotSaved;
    // The partial file named as its own piece (under any spelling) would grow for as long
    // as it is read, until the disk is full.
    BY_HANDLE_FILE_INFORMATION pieceInfo{}, partialInfo{};
    // The volume serial and file index identify one file whatever path names it, so a path that
    // differs in case or has extra dot components still matches.
    if (GetFileInformationByHandle(piece.get(), &pieceInfo) && GetFileInformationByHandle(partial.get(), &partialInfo) &&
        pieceInfo.dwVolumeSerialNumber == partialInfo.dwVolumeSerialNumber &&
        pieceInfo.nFileIndexHigh == partialInfo.nFileIndexHigh && pieceInfo.nFileIndexLow == partialInfo.nFileIndexLow) {
        return messages::kPieceNotSaved;
    }

    AlignedBlock block = zeroedBlock(kCopyBlock);
    bool failed = false;
    // The generation is read before each 64 KiB block. A newer command ends the loop without
    // setting failed, and the bytes already written stay in the partial file.
    while (generation.load() == v) {
        DWORD got = 0;
        if (!ReadFile(piece.get(), block.get(), kCopyBlock, &got, nullptr)) {
            failed = true;
            break;
        }
        if (got == 0) break;
        DWORD written = 0;
        if (!WriteFile(partial.get(), block.get(), got, &written, nullptr) || written != got) {
            failed = true;
            break;
        }
    }
    // WriteFile keeps no buffer of ours, so every byte has reached the system here.
    piece.reset();
    partial.reset();
    return failed ? messages::kDownloadNotSaved : messages::kAppended;
}

}  // namespace scribe
