// VerifyFirmwarePackage on the Windows process services, in the cases a whole run on the simulated
// machine cannot reach: a damaged package, a verifier that refuses, one that cannot start, a
// temporary folder with blanks or one that does not exist. The package is the real embedded one
// (RCDATA 101); the verifier is the embedded one (RCDATA 104) or a stand-in program served in its
// place. After every case neither FW.bin nor PKGAUTH.EXE may be left in the temporary folder.
//
// Prints one line per case and exits with 1 when any case failed.
#include <windows.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "platform/hooks.h"
#include "platform/process.h"
#include "updater/updater.h"

namespace {

enum class Folder { Plain, WithBlanks, Missing };

struct Case {
    const char *name;
    void (*damage)(std::vector<uint8_t> &package);  // nullptr: the package as embedded
    uint32_t cutTo;                                   // 0: the whole package
    const wchar_t *verifier;                          // stand-in program, nullptr: the embedded verifier
    Folder folder;
    uint8_t verdict;                                  // expected: non-zero authentic
};

void FlipImageByte(std::vector<uint8_t> &package) { package[IMAGE_OFFSET + 0x12345] ^= 0x01; }
void FlipSignatureByte(std::vector<uint8_t> &package) { package[PACKAGE_SIZE - 10] ^= 0x80; }
void ZeroLengthField(std::vector<uint8_t> &package) { package[0] = package[1] = package[2] = package[3] = 0; }

const Case kCases[] = {
    {"shipped package, embedded verifier", nullptr, 0, nullptr, Folder::Plain, 1},
    {"shipped package, temporary folder with blanks", nullptr, 0, nullptr, Folder::WithBlanks, 1},
    {"one image byte changed", FlipImageByte, 0, nullptr, Folder::Plain, 0},
    {"one signature byte changed", FlipSignatureByte, 0, nullptr, Folder::Plain, 0},
    {"length field zero", ZeroLengthField, 0, nullptr, Folder::Plain, 0},
    {"package cut after the image", nullptr, IMAGE_OFFSET + IMAGE_LENGTH, nullptr, Folder::Plain, 0},
    {"damaged package, temporary folder with blanks", FlipImageByte, 0, nullptr, Folder::WithBlanks, 0},
    {"verifier exits with 1", nullptr, 0, L"kx28t-fake-verifier-1.exe", Folder::Plain, 0},
    {"verifier exits with 256 (low byte 0)", nullptr, 0, L"kx28t-fake-verifier-256.exe", Folder::Plain, 0},
    {"verifier exits with 0 on a damaged package", FlipImageByte, 0, L"kx28t-fake-verifier-0.exe", Folder::Plain, 1},
    {"verifier is not a program", nullptr, 0, L"", Folder::Plain, 0},
    {"temporary folder does not exist", nullptr, 0, nullptr, Folder::Missing, 0},
};

std::wstring ProgramFolder()
{
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(NULL, path, MAX_PATH);
    std::wstring folder(path, n);
    return folder.substr(0, folder.find_last_of(L'\\') + 1);
}

bool ReadWholeFile(const std::wstring &path, std::vector<uint8_t> &out)
{
    FILE *f = _wfopen(path.c_str(), L"rb");
    if (f == NULL) {
        return false;
    }
    uint8_t piece[65536];
    size_t n;
    while ((n = fread(piece, 1, sizeof(piece), f)) > 0) {
        out.insert(out.end(), piece, piece + n);
    }
    fclose(f);
    return true;
}

bool Exists(const std::wstring &path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void SetTempFolder(const std::wstring &folder)
{
    SetEnvironmentVariableW(L"TMP", folder.c_str());
    SetEnvironmentVariableW(L"TEMP", folder.c_str());
}

}  // namespace

int main()
{
    PlatProcessInit();

    uint32_t embeddedSize = 0;
    const uint8_t *embedded = (const uint8_t *)PlatFindEmbeddedData(PACKAGE_RESOURCE_ID, &embeddedSize);
    if (embedded == NULL || embeddedSize != PACKAGE_SIZE) {
        printf("FAIL: embedded package: %s, %lu bytes\n", embedded ? "found" : "missing", (unsigned long)embeddedSize);
        return 1;
    }

    wchar_t systemTemp[MAX_PATH];
    GetTempPathW(MAX_PATH, systemTemp);
    const std::wstring base = std::wstring(systemTemp) + L"kx28t-verify-" + std::to_wstring(GetCurrentProcessId()) + L"\\";
    CreateDirectoryW(base.c_str(), NULL);
    const std::wstring programs = ProgramFolder();

    int failures = 0;
    int index = 0;
    for (const Case &c : kCases) {
        index++;
        std::vector<uint8_t> package(embedded, embedded + embeddedSize);
        if (c.damage != nullptr) {
            c.damage(package);
        }
        if (c.cutTo != 0) {
            package.resize(c.cutTo);
        }

        std::vector<uint8_t> verifier;
        if (c.verifier != nullptr) {
            if (c.verifier[0] == L'\0') {
                verifier.assign(4096, 0x5A);
            } else if (!ReadWholeFile(programs + c.verifier, verifier)) {
                printf("FAIL: %s: stand-in verifier %ls not found next to this program\n", c.name, c.verifier);
                failures++;
                continue;
            }
            PlatSetEmbeddedDataOverride(VERIFIER_RESOURCE_ID, verifier.data(), (uint32_t)verifier.size());
        }

        std::wstring folder = base + (c.folder == Folder::WithBlanks ? L"with blanks " : L"case") + std::to_wstring(index) + L"\\";
        if (c.folder != Folder::Missing) {
            CreateDirectoryW(folder.c_str(), NULL);
        }
        SetTempFolder(folder);

        uint8_t verdict = VerifyFirmwarePackage(package.data(), (uint32_t)package.size());

        SetTempFolder(systemTemp);
        if (c.verifier != nullptr) {
            // A null override gives the embedded verifier back.
            uint32_t realSize = 0;
            PlatSetEmbeddedDataOverride(VERIFIER_RESOURCE_ID, NULL, 0);
            const void *real = PlatFindEmbeddedData(VERIFIER_RESOURCE_ID, &realSize);
            if (real == NULL) {
                printf("FAIL: %s: embedded verifier no longer found\n", c.name);
                failures++;
            }
        }

        std::string problems;
        if ((verdict != 0) != (c.verdict != 0)) {
            problems += std::string(" verdict ") + (verdict ? "authentic" : "refused") + ", expected " +
                        (c.verdict ? "authentic" : "refused") + ";";
        }
        for (const wchar_t *leftover : {L"FW.bin", L"PKGAUTH.EXE"}) {
            if (Exists(folder + leftover)) {
                char name[32];
                snprintf(name, sizeof(name), "%ls", leftover);
                problems += std::string(" ") + name + " left in the temporary folder;";
                DeleteFileW((folder + leftover).c_str());
            }
        }
        if (c.folder == Folder::Missing && Exists(folder)) {
            problems += " the missing temporary folder was created;";
        }
        RemoveDirectoryW(folder.c_str());

        if (problems.empty()) {
            printf("ok: %s\n", c.name);
        } else {
            printf("FAIL: %s:%s\n", c.name, problems.c_str());
            failures++;
        }
    }
    RemoveDirectoryW(base.c_str());
    printf("%d of %d cases failed\n", failures, (int)(sizeof(kCases) / sizeof(kCases[0])));
    fflush(stdout);
    return failures == 0 ? 0 : 1;
}
